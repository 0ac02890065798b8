#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "service/digests/template_file.hpp"

namespace vmr::service {

// The digests computed so far, each valid for one file identity, kept in a small JSON state file
// that is replaced atomically on every change so a crash or SIGTERM never leaves half of it.
class DigestStore {
public:
    explicit DigestStore(std::string state_file);

    struct LoadProblem {
        std::string message;
        // The state file can never be replaced as it is (no regular file): the service must not start.
        bool fatal = false;
    };
    // Reads the state file; a missing file is an empty store. A file that cannot be read or parsed
    // is a problem, and the store then starts empty. Never waits on what is at the path (a FIFO,
    // a device).
    std::expected<void, LoadProblem> load();

    // Removes what a killed service left of its state file's replacements. Only once no other
    // instance can be writing the same file.
    void remove_leftovers() const;

    std::optional<std::string> find(const FileIdentity& identity) const;

    // Records a digest (replacing any older one for the same device and inode) and rewrites the
    // state file. Fails when the file could not be written; the digest is kept in memory either way.
    Result<> remember(const FileIdentity& identity, const std::string& real_path, const std::string& md5);

private:
    struct Entry {
        FileIdentity identity;
        std::string path;  // for the operator reading the file; lookups go by identity
        std::string md5;
    };
    Result<> write(const std::string& text) const;

    std::string state_file_;
    mutable std::mutex mutex_;  // guards the entries; never held while the file is written
    std::map<std::pair<uint64_t, uint64_t>, Entry> entries_;  // by device and inode
    uint64_t version_ = 0;
    std::mutex write_mutex_;  // one writer at a time, and never an older state after a newer one
    uint64_t written_version_ = 0;
};

}  // namespace vmr::service
