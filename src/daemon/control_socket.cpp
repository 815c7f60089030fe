#include "daemon/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/timeout.hpp"

namespace parlox::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kControlSocketLog = "parloxd::socket";

// Safety: a file at the socket path is only probed and removed when it is our
// own and not a symbolic link. This matters for the /tmp fallback, where
// another user could plant a link or a socket of their own.
Status check_replaceable(const fs::path& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return fail("refusing to replace " + path.string() +
                    ": it is a symbolic link; remove it yourself if nothing uses it");
    }
    if (st.st_uid != ::geteuid()) {
        return fail("refusing to replace " + path.string() + ": it belongs to uid " + std::to_string(st.st_uid) +
                    "; set XDG_RUNTIME_DIR to a private folder or remove the file");
    }
    return {};
}

}  // namespace

runtime::Task<bool> control_socket_served(const fs::path& path, std::chrono::steady_clock::duration limit) {
    using Protocol = asio::local::stream_protocol;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return false;
    Protocol::socket probe(runtime::asio_executor(co_await runtime::this_executor()));
    boost::system::error_code ec;
    probe.assign(Protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return false;
    }
    // The time limit differs from an unlimited probe on purpose: a hung daemon
    // must not stall this start for ever, and it still counts as running.
    // Named locals: g++ 12 destroys temporaries inside a co_await expression twice.
    const Protocol::endpoint endpoint(path.string());
    auto connect = [](Protocol::socket& s, Protocol::endpoint ep) -> runtime::Task<boost::system::error_code> {
        boost::system::error_code e;
        co_await s.async_connect(ep, asio::redirect_error(runtime::use_task, e));
        co_return e;
    }(probe, endpoint);
    auto connected = co_await runtime::with_timeout(limit, std::move(connect));
    if (!connected) co_return true;  // no answer in time: hung, not stale
    co_return !*connected;
}

runtime::Task<Status> clear_socket_path(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        if (!fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) {
                co_return std::unexpected(Error::from_errno("failed to create directory " + parent.string(),
                                                            ec.value()));
            }
        }
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (auto ok = check_replaceable(path, st); !ok) co_return ok;
        if (co_await control_socket_served(path)) co_return fail("another parloxd instance is already running");
        log::warn(kControlSocketLog, "removing stale socket at {}", path.string());
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            co_return std::unexpected(Error::from_errno("failed to remove stale socket", errno));
        }
    }
    co_return Status{};
}

runtime::Task<Result<UniqueFd>> prepare_control_socket(const fs::path& path) {
    if (auto cleared = co_await clear_socket_path(path); !cleared) co_return std::unexpected(cleared.error());
    co_return bind_control_socket(path);
}

Result<UniqueFd> bind_control_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error::from_errno("failed to bind Unix socket", errno));
    // Accepted connections inherit it: every read then says who wrote it,
    // which spares each connection a call to ask who opened it. Without it
    // the connections ask instead.
    const int pass = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &pass, sizeof pass);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(Error::from_errno("failed to bind Unix socket", ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    // Bound under umask 0177 so that the file is never reachable by others,
    // not even between bind and chmod. umask is process-wide; nothing else
    // creates files at this point of the start.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return std::unexpected(Error::from_errno("failed to bind Unix socket", bind_errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        const int e = errno;
        ::unlink(p.c_str());
        return std::unexpected(Error::from_errno("failed to bind Unix socket", e));
    }
    if (::chmod(p.c_str(), 0600) != 0) {
        const int e = errno;
        ::unlink(p.c_str());
        return std::unexpected(Error::from_errno("failed to restrict " + p, e));
    }
    return fd;
}

}  // namespace parlox::daemon
