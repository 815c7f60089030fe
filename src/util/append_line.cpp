/*
 * Adds one line to a file under an exclusive lock. The size, the last byte, the write and any cut
 * back all happen while the lock is held, so no other append_line call can move the end of the
 * file in between. The lock goes when the descriptor is closed, on every return path.
 */
#include "util/append_line.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/unique_fd.hpp"

namespace parlox {

namespace {

Error write_error(const std::filesystem::path& path, int err) { return Error::from_errno("cannot write " + path.string(), err); }

// A write may take just part of the bytes, so the loop continues with the rest. A zero return
// becomes EIO, as retrying it could spin forever.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(write_error(path, errno));
        }
        if (n == 0) return std::unexpected(write_error(path, EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status append_line(const std::filesystem::path& path, std::string_view line) {
    // Reading is needed too, for the look at the last byte. O_NOFOLLOW makes a symlink at the path
    // an error.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(Error::from_errno("cannot open " + path.string(), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(Error::from_errno("cannot lock " + path.string(), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno("cannot read " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error::from_errno("cannot write " + path.string(), EINVAL));
    const off_t before = st.st_size;

    std::string bytes;
    bytes.reserve(line.size() + 2);
    char last = '\n';
    if (before > 0 && ::pread(fd.get(), &last, 1, before - 1) != 1) {
        return std::unexpected(Error::from_errno("cannot read " + path.string(), errno));
    }
    // For a file holding "a\nb" the last byte is 'b', so "\nline\n" is written and "b" stays a
    // line of its own. An empty file keeps the preset '\n' and gets no extra newline.
    if (last != '\n') bytes.push_back('\n');
    bytes.append(line);
    bytes.push_back('\n');

    auto written = write_all(fd.get(), bytes, path);
    if (!written) {
        // What got in of the line goes again: the file ends where it did.
        (void)::ftruncate(fd.get(), before);
        return written;
    }
    if (::close(fd.release()) != 0) return std::unexpected(write_error(path, errno));
    return {};
}

}  // namespace parlox
