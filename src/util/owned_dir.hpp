#pragma once

// A folder of our own (a recording's folder), opened once and worked in
// through its descriptor: nothing below it is reached through a symbolic
// link. A link found on the way is refused with a text that names it, so a
// link planted in the folder can neither make us read, write nor delete
// what lies outside it. Blocking file operations.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox {

enum class EntryType : std::uint8_t { Missing, File, Folder, Link, Other };

// What tells one version of a file from the next: a file replaced by a
// rename is another inode; one written in place has another size or time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity in a file's metadata.
FileIdentity identity_of(const struct stat& st);

// "<path> is a symbolic link; links inside parlox's own folders are not followed"
Error link_refusal(const std::filesystem::path& link);
// "<path> has <n> hard links; a file inside parlox's own folders that has
// other names is not rewritten": a second name may lie outside the folder.
Error hard_link_refusal(const std::filesystem::path& file, std::uint64_t links);

// The identity of the file at `path` itself, in one call for a caller that
// only compares it (a link there is refused; folders above it are followed,
// so what it reads must still be read through an OwnedDir).
Result<FileIdentity> file_identity(const std::filesystem::path& path);
// The same for `relative` in the open folder `dir_fd`; `shown` names it.
Result<FileIdentity> file_identity_at(int dir_fd, const std::string& relative, const std::filesystem::path& shown);

// `path` opened to be written anew (O_WRONLY, created 0600, cut to empty,
// its mode made 0600), for a file of ours reached by its path: a link at it
// is not followed, and a file with other hard links is refused before it is
// cut. "failed to create <path>" with the cause.
Result<UniqueFd> create_own_file(const std::filesystem::path& path);

class OwnedDir {
public:
    // `path` itself must be a folder, not a link to one (the folders above it
    // may be links).
    static Result<OwnedDir> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // `relative` as a path, for texts.
    std::filesystem::path path_of(std::string_view relative) const { return path_ / std::string(relative); }

    // `relative` is one or more plain names joined by "/": never empty, "."
    // or "..". A link anywhere on the way is refused.

    // What `relative` is, its last name not followed (a link there is Link);
    // Missing when it or a folder on the way is missing.
    Result<EntryType> type_of(std::string_view relative) const;
    // The first link on the way to `relative` (a folder on the way or
    // `relative` itself), as its refusal; none when there is none, also when
    // the way ends at something missing.
    std::optional<Error> link_on_way(std::string_view relative) const;
    // The folder `relative`; with `create`, missing folders on the way are
    // made (0700).
    Result<OwnedDir> folder(std::string_view relative, bool create = false) const;
    // The file `relative` opened with open(2)'s `flags` (O_NOFOLLOW and
    // O_CLOEXEC added) and `mode` for a file it creates. Opened for writing,
    // a file with more than one hard link is refused (before O_TRUNC cuts it).
    Result<UniqueFd> open_file(std::string_view relative, int flags, mode_t mode = 0600) const;
    // The file's whole contents through the bounded reader (util/file_bytes):
    // a regular file of at most `max_bytes`; "failed to read <path>" with the
    // cause.
    Result<std::string> read(std::string_view relative, std::uint64_t max_bytes) const;
    Result<FileIdentity> identity(std::string_view relative) const;
    // The names in this folder ("." and ".." left out), in no order.
    Result<std::vector<std::string>> names() const;
    // Replaces the file `name` in this folder (0600) through `temp_name` and
    // a rename, then syncs the folder; a link at `name` is refused, not
    // replaced. Texts as store writes give them: "failed to open <temp>",
    // "failed to write <temp>", "failed to rename <temp> into place".
    Status replace(std::string_view name, std::string_view temp_name, std::string_view bytes) const;
    // Deletes the entry `name` and, for a folder, all it holds; a link is
    // deleted itself, never what it points to. A missing entry is no error.
    Status remove_tree(std::string_view name) const;

private:
    OwnedDir(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace parlox
