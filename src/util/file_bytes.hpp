#pragma once

// The one reader of the files read at start or on a request: regular files
// only, a size bound per kind of file, opened without blocking so that a
// FIFO in a file's place never holds a thread, and a link followed only
// where that kind of file may be one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/unique_fd.hpp"

namespace parlox {

enum class LinkRule : std::uint8_t {
    Refuse,  // a symbolic link in the file's place is not read
    Follow,  // a link to a regular file is read
};

struct ReadLimit {
    std::uint64_t max_bytes = 0;
    LinkRule links = LinkRule::Refuse;
};

// Why a file was not read. `code` is the system's error, or one of
// FileRefusal below; `reason` is what a message shows after the file's name:
// the system's words ("Is a directory (os error 21)"), "not a regular file
// (a named pipe)", "larger than 1 MiB (314572800 bytes)".
struct FileReadError {
    std::error_code code;
    std::string reason;
    bool missing() const { return code == std::errc::no_such_file_or_directory; }
};

enum class FileRefusal { NotRegular = 1, TooLarge = 2, Link = 3 };
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal refusal);

// "4 MiB", "8 KiB", "100 bytes".
std::string byte_bound_text(std::uint64_t bytes);

// Opens a regular file for reading (close-on-exec, never the controlling
// terminal) after the checks above; a folder is refused with EISDIR.
std::expected<UniqueFd, FileReadError> open_regular_file(const std::filesystem::path& path, LinkRule links);
// The same for `name` in the open folder `dir_fd` (AT_FDCWD: a path as it
// stands), for readers that work from a folder's descriptor.
std::expected<UniqueFd, FileReadError> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                            LinkRule links);

// An open file's bytes, refused when it is not a regular file or holds more
// than the bound (also when it grew past it while read).
std::expected<std::string, FileReadError> read_open_file(int fd, std::uint64_t max_bytes);

// open_regular_file, then read_open_file.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path, ReadLimit limit);

// A path as a message shows it: its bytes, what is not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace parlox

template <>
struct std::is_error_code_enum<parlox::FileRefusal> : std::true_type {};
