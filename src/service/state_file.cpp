/*
 * Turns what read_small_file finds at a path into a file's text, an empty optional when nothing is
 * there, or a problem to report. A symbolic link and anything else that is no regular file are
 * marked fatal; a failed read and an oversized file leave that flag false.
 */
#include "service/state_file.hpp"

#include "base/small_file.hpp"

namespace vmr::service {

std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::string& path,
                                                                            std::size_t most_bytes) {
    auto read = read_small_file(path, most_bytes, SymbolicLinks::refuse);
    if (!read) return std::unexpected(StateFileProblem{read.error().message});
    switch (read->found) {
        case SmallFile::Found::contents: return std::move(read->contents);
        case SmallFile::Found::nothing: return std::nullopt;
        case SmallFile::Found::symbolic_link:
            return std::unexpected(StateFileProblem{"is a symbolic link; give the path of the file itself", true});
        case SmallFile::Found::not_regular_file: return std::unexpected(StateFileProblem{"is not a regular file", true});
        case SmallFile::Found::too_large: break;
    }
    return std::unexpected(StateFileProblem{"is larger than " + std::to_string(most_bytes) + " bytes"});
}

}  // namespace vmr::service
