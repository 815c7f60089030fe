#include "util/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"

namespace parlox {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees are not ours: nothing we write nests more than twice.
constexpr int kMaxRemoveDepth = 32;

std::int64_t stat_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool is_link_at(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The names of `relative`, or none when one is empty, "." or "..".
std::optional<std::vector<std::string>> split_names(std::string_view relative) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        std::string_view name = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
        names.emplace_back(name);
        if (end == std::string_view::npos) return names;
        start = end + 1;
    }
}

// Why a step of a walk failed: the system's error, and the link that was
// refused when that was the reason.
struct WalkFailure {
    int err = 0;
    std::optional<fs::path> link;
};

Error walk_error(const WalkFailure& f, const std::string& verb, const fs::path& path) {
    if (f.link) {
        Error e(verb + " " + path.string(), ErrorKind::Io);
        e.with_cause(link_refusal(*f.link));
        return e;
    }
    return Error::from_errno(verb + " " + path.string(), f.err);
}

// A folder reached on a walk: this dir's own descriptor or one opened for it.
struct Cursor {
    int borrowed = -1;
    UniqueFd owned;
    int get() const { return owned ? owned.get() : borrowed; }
};

// The names in the open folder `fd`, read through a descriptor of its own.
Result<std::vector<std::string>> list_names(int fd, const fs::path& shown) {
    const int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        const int err = errno;
        if (listing >= 0) ::close(listing);
        return std::unexpected(Error::from_errno("failed to read " + shown.string(), err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(Error::from_errno("failed to read " + shown.string(), err));
    return names;
}

Status remove_at(int dir_fd, const std::string& name, const fs::path& shown, int depth) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(Error::from_errno("failed to delete " + shown.string(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxRemoveDepth) return fail("failed to delete " + shown.string() + ": it is nested too deeply");
        UniqueFd fd(::openat(dir_fd, name.c_str(), kFolderFlags));
        if (!fd) return std::unexpected(Error::from_errno("failed to delete " + shown.string(), errno));
        auto entries = list_names(fd.get(), shown);
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (const std::string& entry : *entries) {
            if (Status removed = remove_at(fd.get(), entry, shown / entry, depth + 1); !removed) return removed;
        }
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return std::unexpected(Error::from_errno("failed to delete " + shown.string(), errno));
        }
        return {};
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(Error::from_errno("failed to delete " + shown.string(), errno));
    }
    return {};
}

}  // namespace

namespace {

}  // namespace

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), stat_ns(st.st_mtim), stat_ns(st.st_ctim)};
}

Result<FileIdentity> file_identity_at(int dir_fd, const std::string& relative, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(dir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::from_errno("failed to read " + shown.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) {
        Error e("failed to read " + shown.string(), ErrorKind::Io);
        e.with_cause(link_refusal(shown));
        return std::unexpected(std::move(e));
    }
    return identity_of(st);
}

Result<FileIdentity> file_identity(const fs::path& path) { return file_identity_at(AT_FDCWD, path.string(), path); }

Error link_refusal(const fs::path& link) {
    return Error(link.string() + " is a symbolic link; links inside parlox's own folders are not followed", ErrorKind::Io);
}

Error hard_link_refusal(const fs::path& file, std::uint64_t links) {
    return Error(file.string() + " has " + std::to_string(links) +
                     " hard links; a file inside parlox's own folders that has other names is not rewritten",
                 ErrorKind::Io);
}

Result<UniqueFd> create_own_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(Error::from_errno("failed to create " + path.string(), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno("failed to create " + path.string(), errno));
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        Error e("failed to create " + path.string(), ErrorKind::Io);
        e.with_cause(hard_link_refusal(path, static_cast<std::uint64_t>(st.st_nlink)));
        return std::unexpected(std::move(e));
    }
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
        return std::unexpected(Error::from_errno("failed to create " + path.string(), errno));
    }
    return fd;
}

Result<OwnedDir> OwnedDir::open(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), kFolderFlags));
    if (!fd) {
        const int err = errno;
        if (is_link_at(AT_FDCWD, path.c_str())) return std::unexpected(link_refusal(path));
        return std::unexpected(Error::from_errno("failed to open " + path.string(), err));
    }
    return OwnedDir(path, std::move(fd));
}

namespace {

// Walks the folders of `names` but the last from `dir`, making the missing
// ones with `create`. `shown` is the folder's path for the links it names.
std::expected<Cursor, WalkFailure> walk_parents(int dir, const fs::path& shown, const std::vector<std::string>& names,
                                                bool create) {
    Cursor cursor;
    cursor.borrowed = dir;
    fs::path at = shown;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string& name = names[i];
        at /= name;
        int fd = ::openat(cursor.get(), name.c_str(), kFolderFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(cursor.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(WalkFailure{errno, {}});
            fd = ::openat(cursor.get(), name.c_str(), kFolderFlags);
        }
        if (fd < 0) {
            const int err = errno;
            if (is_link_at(cursor.get(), name.c_str())) return std::unexpected(WalkFailure{ELOOP, at});
            return std::unexpected(WalkFailure{err, {}});
        }
        cursor.owned.reset(fd);
    }
    return cursor;
}

}  // namespace

Result<EntryType> OwnedDir::type_of(std::string_view relative) const {
    auto names = split_names(relative);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(relative));
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) {
        if (parent.error().err == ENOENT) return EntryType::Missing;
        if (parent.error().link) return std::unexpected(link_refusal(*parent.error().link));
        return std::unexpected(walk_error(parent.error(), "failed to read", path_of(relative)));
    }
    struct stat st {};
    if (::fstatat(parent->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryType::Missing;
        return std::unexpected(Error::from_errno("failed to read " + path_of(relative).string(), errno));
    }
    if (S_ISLNK(st.st_mode)) return EntryType::Link;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    return EntryType::Other;
}

std::optional<Error> OwnedDir::link_on_way(std::string_view relative) const {
    auto names = split_names(relative);
    if (!names) return std::nullopt;
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) {
        // Other failures are for the reader of the file to report.
        if (parent.error().link) return link_refusal(*parent.error().link);
        return std::nullopt;
    }
    if (is_link_at(parent->get(), names->back().c_str())) return link_refusal(path_of(relative));
    return std::nullopt;
}

Result<OwnedDir> OwnedDir::folder(std::string_view relative, bool create) const {
    auto names = split_names(relative);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(relative));
    // The folder itself is walked as a parent of a name below it.
    names->emplace_back(".");
    auto reached = walk_parents(fd_.get(), path_, *names, create);
    if (!reached) {
        if (reached.error().link) return std::unexpected(link_refusal(*reached.error().link));
        return std::unexpected(Error::from_errno("failed to open " + path_of(relative).string(), reached.error().err));
    }
    if (create && ::fchmod(reached->get(), 0700) != 0) {
        return std::unexpected(Error::from_errno("failed to make " + path_of(relative).string() + " private", errno));
    }
    UniqueFd own = std::move(reached->owned);
    return OwnedDir(path_of(relative), std::move(own));
}

Result<UniqueFd> OwnedDir::open_file(std::string_view relative, int flags, mode_t mode) const {
    auto names = split_names(relative);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(relative));
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) return std::unexpected(walk_error(parent.error(), "failed to open", path_of(relative)));
    const std::string& last = names->back();
    // A file opened for writing is truncated only once it is known to be
    // this folder's alone.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    UniqueFd fd(::openat(parent->get(), last.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        if (is_link_at(parent->get(), last.c_str())) {
            return std::unexpected(walk_error(WalkFailure{ELOOP, path_of(relative)}, "failed to open", path_of(relative)));
        }
        return std::unexpected(Error::from_errno("failed to open " + path_of(relative).string(), err));
    }
    if (!writes) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno("failed to open " + path_of(relative).string(), errno));
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        Error e("failed to open " + path_of(relative).string(), ErrorKind::Io);
        e.with_cause(hard_link_refusal(path_of(relative), static_cast<std::uint64_t>(st.st_nlink)));
        return std::unexpected(std::move(e));
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        return std::unexpected(Error::from_errno("failed to open " + path_of(relative).string(), errno));
    }
    return fd;
}

Result<std::string> OwnedDir::read(std::string_view relative, std::uint64_t max_bytes) const {
    const fs::path shown = path_of(relative);
    auto names = split_names(relative);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(relative));
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) return std::unexpected(walk_error(parent.error(), "failed to read", shown));
    // The one bounded reader, from the folder the walk reached.
    const auto failed = [&shown](const FileReadError& why) -> Error {
        if (why.code == make_error_code(FileRefusal::Link)) return walk_error(WalkFailure{ELOOP, shown}, "failed to read", shown);
        if (why.code.category() == std::generic_category()) return Error::from_errno("failed to read " + shown.string(), why.code.value());
        Error e("failed to read " + shown.string(), ErrorKind::Io);
        e.with_cause(why.reason);
        return e;
    };
    auto fd = open_regular_file_at(parent->get(), names->back(), LinkRule::Refuse);
    if (!fd) return std::unexpected(failed(fd.error()));
    auto bytes = read_open_file(fd->get(), max_bytes);
    if (!bytes) return std::unexpected(failed(bytes.error()));
    return std::move(*bytes);
}

Result<FileIdentity> OwnedDir::identity(std::string_view relative) const {
    const fs::path shown = path_of(relative);
    auto names = split_names(relative);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(relative));
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) return std::unexpected(walk_error(parent.error(), "failed to read", shown));
    struct stat st {};
    if (::fstatat(parent->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::from_errno("failed to read " + shown.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(walk_error(WalkFailure{ELOOP, shown}, "failed to read", shown));
    return identity_of(st);
}

Result<std::vector<std::string>> OwnedDir::names() const { return list_names(fd_.get(), path_); }

Status OwnedDir::replace(std::string_view name, std::string_view temp_name, std::string_view bytes) const {
    const fs::path file = path_of(name);
    const fs::path temp = path_of(temp_name);
    if (!split_names(name) || name.find('/') != std::string_view::npos || !split_names(temp_name) ||
        temp_name.find('/') != std::string_view::npos) {
        return fail("not a name inside " + path_.string() + ": " + std::string(name));
    }
    if (is_link_at(fd_.get(), std::string(name).c_str())) {
        Error e("failed to write " + file.string(), ErrorKind::Io);
        e.with_cause(link_refusal(file));
        return std::unexpected(std::move(e));
    }
    auto written = write_atomic_at(fd_.get(), path_, name, temp_name, bytes);
    if (written) return {};
    const int err = written.error().code.value();
    switch (written.error().step) {
        case AtomicWriteStep::Open: return std::unexpected(Error::from_errno("failed to open " + temp.string(), err));
        case AtomicWriteStep::Write: return std::unexpected(Error::from_errno("failed to write " + temp.string(), err));
        case AtomicWriteStep::Rename:
            return std::unexpected(Error::from_errno("failed to rename " + temp.string() + " into place", err));
    }
    return std::unexpected(Error::from_errno("failed to write " + file.string(), err));
}

Status OwnedDir::remove_tree(std::string_view name) const {
    auto names = split_names(name);
    if (!names) return fail("not a name inside " + path_.string() + ": " + std::string(name));
    auto parent = walk_parents(fd_.get(), path_, *names, false);
    if (!parent) {
        if (parent.error().err == ENOENT) return {};
        return std::unexpected(walk_error(parent.error(), "failed to delete", path_of(name)));
    }
    return remove_at(parent->get(), names->back(), path_of(name), 0);
}

}  // namespace parlox
