// The function bodies of Asio (its TLS part included) and Beast, compiled once here instead of in
// every file that includes their headers: each of those files compiled for most of a minute.
// vmr_service_core's users get the macros that say so from its CMakeLists.txt.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
