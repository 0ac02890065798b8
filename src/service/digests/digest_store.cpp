/*
 * Keeps digests in a map keyed by device and inode and mirrors the whole map to a JSON file.
 * Loading replaces the map with the file's content, lookups read memory alone, and remembering a
 * digest changes the map first and then writes out a full snapshot. One mutex covers the map and
 * the snapshot's version number; a second puts the file writes in order, so a slow write does not
 * hold up lookups.
 */
#include "service/digests/digest_store.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/atomic_file.hpp"
#include "base/md5_digest.hpp"
#include "service/state_file.hpp"

namespace vmr::service {
namespace {

using nlohmann::json;

// Far above the digests of any templates directory: a larger file is no state of ours.
constexpr std::size_t kMostStateBytes = 64 << 20;

// A JSON number as the type the state file stores; nlohmann would wrap -1 into a huge unsigned value.
template <typename Number>
Number number_of(const json& item, const char* key) {
    const json& value = item.at(key);
    // For an unsigned Number, -1 counts as an integer but not as unsigned, so it throws here; for
    // int64_t it passes. A fraction such as 1.5 throws for either type, and a missing key has
    // already thrown in at().
    if (!value.is_number_integer() || (std::is_unsigned_v<Number> && !value.is_number_unsigned()))
        throw std::runtime_error(std::string("\"") + key + "\" is not a whole number in range");
    return value.get<Number>();
}

}  // namespace

DigestStore::DigestStore(std::string state_file) : state_file_(std::move(state_file)) {}

std::expected<void, DigestStore::LoadProblem> DigestStore::load() {
    const auto problem = [&](const std::string& what, bool fatal = false) {
        return std::unexpected(LoadProblem{"state file " + state_file_ + " " + what, fatal});
    };
    const auto read = read_state_file(state_file_, kMostStateBytes);
    if (!read)
        return problem(read.error().message + (read.error().fatal ? "" : "; starting without known digests"),
                       read.error().fatal);
    // The read succeeded but holds no text: there is nothing to parse, and the map stays as it
    // was.
    if (!*read) return {};
    const std::string& text = **read;
    std::lock_guard lock(mutex_);
    entries_.clear();
    try {
        const json state = json::parse(text);
        for (const auto& item : state.at("digests")) {
            Entry entry{FileIdentity{number_of<uint64_t>(item, "device"), number_of<uint64_t>(item, "inode"),
                                     number_of<uint64_t>(item, "size"), number_of<int64_t>(item, "mtime_ns")},
                        item.at("path").get<std::string>(), item.at("md5").get<std::string>()};
            if (!is_md5_hex(entry.md5)) throw std::runtime_error("a digest is not 32 lowercase hexadecimal characters");
            // If the file lists a device and inode twice, the later entry wins.
            entries_[{entry.identity.device, entry.identity.inode}] = std::move(entry);
        }
    } catch (const std::exception& e) {
        // Entries ahead of the bad one are already in the map; dropping them keeps a load all or
        // nothing.
        entries_.clear();
        return problem("is not usable (" + std::string(e.what()) + "); starting without known digests");
    }
    return {};
}

void DigestStore::remove_leftovers() const { remove_replacement_leftovers(state_file_); }

std::optional<std::string> DigestStore::find(const FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({identity.device, identity.inode});
    // An inode number can be reused or its file rewritten, so a matching key is not enough: the
    // full identity must match too.
    if (it == entries_.end() || !(it->second.identity == identity)) return std::nullopt;
    return it->second.md5;
}

Result<> DigestStore::remember(const FileIdentity& identity, const std::string& real_path, const std::string& md5) {
    std::string text;
    uint64_t version;
    {
        std::lock_guard lock(mutex_);
        entries_[{identity.device, identity.inode}] = Entry{identity, real_path, md5};
        // Numbered under the same lock that builds the text, so a higher version always includes
        // the changes of the lower ones.
        version = ++version_;
        json digests = json::array();
        for (const auto& [key, entry] : entries_)
            digests.push_back({{"path", entry.path},
                               {"device", entry.identity.device},
                               {"inode", entry.identity.inode},
                               {"size", entry.identity.size},
                               {"mtime_ns", entry.identity.mtime_ns},
                               {"md5", entry.md5}});
        text = json{{"digests", digests}}.dump(1) + "\n";
    }
    // Lookups go on while the file is written and synced.
    std::lock_guard lock(write_mutex_);
    // Say versions 1 and 2 are built and 2 gets this lock first: 1 then finds 1 < 2 and skips its
    // write, as the text of 2 already includes its digest.
    if (version < written_version_) return {};  // a newer state is already on disk
    written_version_ = version;
    return write(text);
}

Result<> DigestStore::write(const std::string& text) const {
    // Readers, and the next start after a crash, see the old state or the new one, never a mix.
    if (auto written = replace_file_atomically(state_file_, text, 0640); !written)
        return fail("state file " + state_file_ + ": " + written.error().message);
    return {};
}

}  // namespace vmr::service
