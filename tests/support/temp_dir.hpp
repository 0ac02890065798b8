#pragma once

#include <filesystem>
#include <string>

namespace vmr::test {

// A fresh directory under /tmp (or `parent`), removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace vmr::test
