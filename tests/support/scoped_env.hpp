#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace vmr::test {

// Sets an environment variable of this process for the life of the object, then puts back what
// was there before. Children started meanwhile inherit the new value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) previous_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Writes a small /bin/sh script that stands in for a local program, executable unless told otherwise.
inline void write_script(const std::string& path, const std::string& body, bool executable = true) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

}  // namespace vmr::test
