#include "util/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace parlox {

namespace {

std::unexpected<std::error_code> errno_failure() { return std::unexpected(std::error_code(errno, std::generic_category())); }

}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_failure();
    return read_fd_bytes(fd.get());
}

std::expected<std::string, std::error_code> read_fd_bytes(int fd) {
    const auto failed = [] { return errno_failure(); };
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string path_text(const std::filesystem::path& path) { return utf8::decode_lossy(path.string()); }

}  // namespace parlox
