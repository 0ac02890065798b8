# Unpacks Debian's ProFTPD with mod_tls into DEST for the tests that download from a real
# ProFTPD. The package conflicts with pure-ftpd, so its files are only extracted, never installed,
# with the few libraries of its own that a host of the tests does not have otherwise; the peer
# runs it with DEST's library directory first on its search path.
# Run as: cmake -DDEST=<dir> -P fetch_proftpd.cmake
# DEST serves every build tree of the machine: one unpacks, another that comes meanwhile waits.
set(packages proftpd-core proftpd-mod-crypto libmemcached11 libmemcachedutil2 libhashkit2 libpcre2-posix3)
get_filename_component(parent "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
file(LOCK "${DEST}.lock" GUARD PROCESS)
if(EXISTS "${DEST}/usr/sbin/proftpd" AND EXISTS "${DEST}/usr/lib/proftpd/mod_tls.so")
  return()
endif()
file(REMOVE_RECURSE "${DEST}.download")
file(MAKE_DIRECTORY "${DEST}.download")
execute_process(COMMAND apt-get download ${packages} WORKING_DIRECTORY "${DEST}.download" RESULT_VARIABLE downloaded
                ERROR_VARIABLE download_errors)
file(GLOB debs "${DEST}.download/*.deb")
list(LENGTH packages wanted)
list(LENGTH debs got)
if(NOT downloaded EQUAL 0 OR NOT got EQUAL wanted)
  message(FATAL_ERROR "apt-get download ${packages} failed: ${download_errors}")
endif()
file(REMOVE_RECURSE "${DEST}")
foreach(deb IN LISTS debs)
  execute_process(COMMAND dpkg-deb -x "${deb}" "${DEST}" RESULT_VARIABLE unpacked)
  if(NOT unpacked EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
  endif()
endforeach()
file(REMOVE_RECURSE "${DEST}.download")
