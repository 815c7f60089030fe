/*
 * Writes whole files, either in place or through a temporary that is renamed over the target. The
 * write_atomic variants meet in replace_through, which takes a mutex for the path, makes a fresh
 * temporary, fills it with finish_fd and renames it. The contents are synced before the rename and
 * the folder after it. Of these writers, write_atomic alone first sweeps up temporaries whose
 * process is gone. finish_fd closes the descriptor it is given on success and failure alike, so
 * its callers must not close it again.
 */
#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace parlox {
namespace {

// Reads errno, so it must run before another system call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Mode 0600, every byte, fsync and close; the descriptor is closed either way.
IoStatus finish_fd(int fd, std::string_view bytes) {
    // The error is captured before close, which could overwrite errno.
    auto fail_close = [fd]() {
        const auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    };
    // The mode given to open affects new files alone and is subject to the umask; this sets the
    // bits on an existing file as well.
    if (::fchmod(fd, 0600) != 0) return fail_close();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_close();
        }
        if (n == 0) {
            // A zero return sets no errno, so one is supplied for fail_close to report.
            errno = EIO;
            return fail_close();
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before any rename. Otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd) != 0) return fail_close();
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Gives the mutex for a path, made on first use and kept for the life of the process. The key is
// absolute and normalised, so "x/../a" and "a" share one; symlinks are not resolved, so two names
// that meet through a link do not. registry_mutex guards the lookup and is released on return,
// which lets writes to different files run side by side.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    std::error_code ec;
    auto key = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) key = path.string();
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Supplies the name part of a temporary. The fallback does not change which file is written.
std::string file_name_or_default(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return "config.toml";
    return name;
}

// The pid in ".<name>.<pid>.tmp" for the given name.
std::optional<pid_t> temp_owner(std::string_view entry, std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    // The length test comes first: it keeps the indexing in range and demands at least one
    // character for the pid. With the name "a.toml", ".a.toml.42.tmp" has 14 characters, more than
    // 6 + 2 + 4, and the two from position 8 are "42".
    if (entry.size() <= name.size() + 2 + kTail.size() || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[1 + name.size()] != '.' || !entry.ends_with(kTail)) {
        return std::nullopt;
    }
    const std::string_view digits = entry.substr(name.size() + 2, entry.size() - name.size() - 2 - kTail.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The digits must be used up, so "42x" is refused. Values below 1 are refused because kill
    // would take them as process groups.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid < 1) return std::nullopt;
    return pid;
}

// Clean-up is best effort: a folder that cannot be opened or a file that cannot be removed is
// passed over silently, so it never fails a write.
template <typename Owner>
void remove_dead_writers_files(const std::filesystem::path& dir, Owner&& owner) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // On success the listing owns fd, and closedir closes it. Until then fd still serves the calls
    // relative to the folder.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves that it is
        // gone; EPERM means it lives under another user.
        const std::optional<pid_t> pid = owner(std::string_view(entry->d_name));
        // A live pid may be another writer of ours at work: its file stays.
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        stale.emplace_back(entry->d_name);
    }
    // Removal waits until the listing is finished, so the folder does not change under readdir.
    for (const std::string& entry : stale) ::unlinkat(fd, entry.c_str(), 0);
    ::closedir(listing);
}

// `name` replaced through `tmp`, both in the folder `dir_fd` (AT_FDCWD: both
// are paths as they stand); `lock_key` names the file for the lock.
std::expected<void, AtomicWriteError> replace_through(int dir_fd, const char* name, const char* tmp,
                                                      const std::filesystem::path& lock_key, std::string_view bytes) {
    const auto lock = lock_for(lock_key);
    std::lock_guard guard(*lock);
    // A temporary left by a crash, or something planted there, must not be
    // written through: it is removed and made afresh.
    ::unlinkat(dir_fd, tmp, 0);
    // O_EXCL makes the open fail if the name has reappeared since the unlink, rather than reuse
    // what is there.
    const int fd = ::openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_EXCL, 0600);
    if (fd < 0) return std::unexpected(AtomicWriteError{AtomicWriteStep::Open, last_error()});
    if (auto r = finish_fd(fd, bytes); !r) {
        ::unlinkat(dir_fd, tmp, 0);
        return std::unexpected(AtomicWriteError{AtomicWriteStep::Write, r.error()});
    }
    if (::renameat(dir_fd, tmp, dir_fd, name) != 0) {
        // Saved first, since the unlink below may change errno.
        const auto ec = last_error();
        ::unlinkat(dir_fd, tmp, 0);
        return std::unexpected(AtomicWriteError{AtomicWriteStep::Rename, ec});
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (dir_fd != AT_FDCWD) {
        ::fsync(dir_fd);
        return {};
    }
    // Without a folder descriptor the parent is opened for the sync; a bare file name has an empty
    // parent, which means the current folder.
    const auto parent = std::filesystem::path(name).parent_path();
    const auto dir = parent.empty() ? std::filesystem::path(".") : parent;
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, AtomicWriteError> replace_through(const std::filesystem::path& path,
                                                      const std::filesystem::path& tmp, std::string_view bytes) {
    return replace_through(AT_FDCWD, path.c_str(), tmp.c_str(), path, bytes);
}

}  // namespace

// Truncates in place, so a reader can meet a partial file and a failure loses the old contents.
// Unlike the atomic writers it follows a symlink and takes no lock.
IoStatus write_private(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    return finish_fd(fd, bytes);
}

void remove_stale_temporaries(const std::filesystem::path& dir, TemporaryOwner owner) {
    remove_dead_writers_files(dir, owner);
}

// For "d/a.toml" in process 42 this gives "d/.a.toml.42.tmp". Staying in the target's folder keeps
// the rename within one file system, and temp_owner must be able to read the same pattern back.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
    return path.parent_path() / ("." + file_name_or_default(path) + "." + std::to_string(::getpid()) + ".tmp");
}

IoStatus write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const std::string name = file_name_or_default(path);
    // This runs before the path's lock is taken. Files with this process's pid are skipped, so a
    // temporary that another thread is writing stays.
    remove_dead_writers_files(path.parent_path(), [&name](std::string_view entry) { return temp_owner(entry, name); });
    auto r = replace_through(path, atomic_temp_path(path), bytes);
    if (!r) return std::unexpected(r.error().code);
    return {};
}

// The fixed name carries no pid, so no sweep is done; replace_through removes a leftover of that
// name itself.
std::expected<void, AtomicWriteError> write_atomic_as(const std::filesystem::path& path, std::string_view temp_name,
                                                      std::string_view bytes) {
    return replace_through(path, path.parent_path() / std::filesystem::path(temp_name), bytes);
}

std::expected<void, AtomicWriteError> write_atomic_at(int dir_fd, const std::filesystem::path& dir, std::string_view name,
                                                      std::string_view temp_name, std::string_view bytes) {
    const std::string file(name);
    const std::string tmp(temp_name);
    // dir serves just to form the lock key, so a writer using the descriptor and one using the
    // same path wait for each other.
    return replace_through(dir_fd, file.c_str(), tmp.c_str(), dir / file, bytes);
}

}  // namespace parlox
