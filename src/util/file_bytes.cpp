/*
 * Opens and reads regular files under a byte limit and explains a refusal with an error code and
 * words for the user. A path goes through open_regular_file to open_regular_file_at, which checks
 * the file's kind before and after opening it; read_open_file then checks the open descriptor
 * again and reads it to the end. Failures of system calls carry the errno, while rules kept here
 * use the FileRefusal codes in a category of their own.
 */
#include "util/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace parlox {

namespace {

class FileRefusalCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
            case FileRefusal::NotRegular: return "not a regular file";
            case FileRefusal::TooLarge: return "too large to read";
            case FileRefusal::Link: return "a symbolic link, which is not followed here";
        }
        // Reached for a value outside the enum, since an error_code can hold any int.
        return "not read";
    }
};

FileReadError os_failure(int err) { return FileReadError{std::error_code(err, std::generic_category()), os_error_text(err)}; }

const char* kind_words(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

// A folder keeps the system's own words, as every reader of these files said.
std::expected<void, FileReadError> check_kind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_failure(EISDIR));
    return std::unexpected(FileReadError{make_error_code(FileRefusal::NotRegular),
                                         std::string("not a regular file (") + kind_words(st.st_mode) + ")"});
}

// seen is the whole size when fstat gave it; with at_least it is just what had been read when the
// bound was passed.
FileReadError too_large(std::uint64_t bound, std::uint64_t seen, bool at_least) {
    return FileReadError{make_error_code(FileRefusal::TooLarge),
                         "larger than " + byte_bound_text(bound) + " (" + (at_least ? "at least " : "") +
                             std::to_string(seen) + " bytes)"};
}

}  // namespace

const std::error_category& file_refusal_category() {
    // Error categories compare by address, so every code must refer to this one object.
    static const FileRefusalCategory category;
    return category;
}

std::error_code make_error_code(FileRefusal refusal) {
    return {static_cast<int>(refusal), file_refusal_category()};
}

std::string byte_bound_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    // Only exact multiples take the larger unit, so the text never rounds: 4194304 gives 4 MiB,
    // 8192 gives 8 KiB, 1536 stays 1536 bytes.
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::expected<UniqueFd, FileReadError> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                            LinkRule links) {
    // Looked at before it is opened: opening a device can itself do something.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, links == LinkRule::Follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_failure(errno));
    }
    // Reached only under LinkRule::Refuse; with Follow, fstatat describes the link's target.
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(FileReadError{make_error_code(FileRefusal::Link),
                                             "a symbolic link, which is not followed for this file"});
    }
    if (auto kind = check_kind(st); !kind) return std::unexpected(std::move(kind.error()));
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place
    // since the check; O_NOCTTY keeps a terminal put there from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == LinkRule::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
    if (!fd) {
        const int err = errno;
        // O_NOFOLLOW reports a link put there after the check as ELOOP. Under Follow the same
        // errno means too many links, so it stays a system error.
        if (err == ELOOP && links == LinkRule::Refuse) {
            return std::unexpected(FileReadError{make_error_code(FileRefusal::Link),
                                                 "a symbolic link, which is not followed for this file"});
        }
        return std::unexpected(os_failure(err));
    }
    // What was opened is what counts: the path may have changed meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(errno));
    if (auto kind = check_kind(st); !kind) return std::unexpected(std::move(kind.error()));
    return fd;
}

std::expected<UniqueFd, FileReadError> open_regular_file(const std::filesystem::path& path, LinkRule links) {
    return open_regular_file_at(AT_FDCWD, path, links);
}

std::expected<std::string, FileReadError> read_open_file(int fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
    if (auto kind = check_kind(st); !kind) return std::unexpected(std::move(kind.error()));
    const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    // A file already over the bound is refused before any memory is reserved for it.
    if (size > max_bytes) return std::unexpected(too_large(max_bytes, size, false));
    std::string bytes;
    // Kernel files say 0 and have text all the same.
    bytes.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(errno));
        }
        if (n == 0) break;
        // Checked before the append, so bytes never holds more than max_bytes; a file of exactly
        // that size passes.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(too_large(max_bytes, bytes.size() + static_cast<std::size_t>(n), true));
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path, ReadLimit limit) {
    auto fd = open_regular_file(path, limit.links);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_open_file(fd->get(), limit.max_bytes);
}

std::string path_text(const std::filesystem::path& path) { return utf8::decode_lossy(path.string()); }

}  // namespace parlox
