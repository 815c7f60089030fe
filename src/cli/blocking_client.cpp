#include "cli/blocking_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "config/profile_names.hpp"
#include "config/profile_switch.hpp"
#include "ipc/framing.hpp"
#include "ipc/socket_path.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return std::strerror(e); }

IpcError classify_io_error(int e) {
    if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) return {IpcError::Kind::TimedOut, {}};
    return {IpcError::Kind::Io, errno_text(e)};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly n bytes: 0 when all came, -1 with errno on a failure, or the
// count read so far when the stream ended early.
long read_exact(int fd, char* buf, std::size_t n, int& err) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return -1;
        }
        if (r == 0) return static_cast<long>(got) + 1;  // +1 so that 0 means complete
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

std::expected<ipc::Response, IpcError> read_response(int fd) {
    unsigned char prefix[4];
    int err = 0;
    const long p = read_exact(fd, reinterpret_cast<char*>(prefix), 4, err);
    if (p < 0) {
        if (err == ECONNRESET) return std::unexpected(IpcError{IpcError::Kind::Closed, {}});
        return std::unexpected(classify_io_error(err));
    }
    if (p > 0) return std::unexpected(IpcError{IpcError::Kind::Closed, {}});
    const std::uint32_t n = ipc::decode_frame_length(prefix);
    if (n > ipc::kMaxFrameBody) return std::unexpected(IpcError{IpcError::Kind::Io, ipc::message_too_large(n)});
    std::string body(n, '\0');
    const long b = read_exact(fd, body.data(), n, err);
    if (b < 0) return std::unexpected(classify_io_error(err));
    if (b > 0) return std::unexpected(IpcError{IpcError::Kind::Io, std::string(ipc::kEarlyEof)});
    auto decoded = ipc::decode_response(body);
    if (!decoded) return std::unexpected(IpcError{IpcError::Kind::Io, decoded.error().text()});
    return std::move(*decoded);
}

IpcError unexpected_answer(const char* to) {
    return {IpcError::Kind::Io, std::string("unexpected answer to ") + to};
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string IpcError::text() const {
    switch (kind) {
        case Kind::NotRunning: return "parloxd is not running (" + detail + ")";
        case Kind::Closed: return "parloxd closed the connection without answering";
        case Kind::TimedOut: return "parloxd did not answer in time";
        case Kind::Daemon: return detail;
        case Kind::Io: return "IPC error: " + detail;
    }
    return detail;
}

std::expected<ipc::Response, IpcError> send_command_blocking(const fs::path& socket, const ipc::Command& command,
                                                             TimeLimit limit) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(IpcError{IpcError::Kind::NotRunning, errno_text(errno)});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    if (path.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(IpcError{IpcError::Kind::NotRunning, errno_text(ENAMETOOLONG)});
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(IpcError{IpcError::Kind::NotRunning, errno_text(errno)});
    }
    timeval tv{};
    if (limit) {
        tv.tv_sec = static_cast<time_t>(limit->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limit->count() % 1000) * 1000);
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(IpcError{IpcError::Kind::Io, errno_text(errno)});
    }
    auto body = ipc::encode_command_body(command);
    if (!body) return std::unexpected(IpcError{IpcError::Kind::Io, body.error().text()});
    const std::string frame = ipc::make_frame(*body);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t w = ::send(fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(classify_io_error(errno));
        }
        sent += static_cast<std::size_t>(w);
    }
    if (::shutdown(fd.get(), SHUT_WR) != 0) return std::unexpected(classify_io_error(errno));
    return read_response(fd.get());
}

std::expected<ipc::ActivityState, IpcError> query_status(const fs::path& socket, TimeLimit limit) {
    auto r = send_command_blocking(socket, ipc::cmd::Status{}, limit);
    if (!r) return std::unexpected(r.error());
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return ok->state;
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    return std::unexpected(unexpected_answer("status"));
}

std::expected<InfoReply, IpcError> query_info(const fs::path& socket, TimeLimit limit) {
    auto r = send_command_blocking(socket, ipc::cmd::Info{}, limit);
    // A daemon older than `info` hangs up on it.
    if (!r && r.error().kind == IpcError::Kind::Closed) r = send_command_blocking(socket, ipc::cmd::Status{}, limit);
    if (!r) return std::unexpected(r.error());
    if (auto* info = std::get_if<ipc::reply::Info>(&*r)) return InfoReply{info->info};
    if (auto* ok = std::get_if<ipc::reply::Ok>(&*r)) return InfoReply{ok->state};
    if (auto* e = std::get_if<ipc::reply::Error>(&*r)) return std::unexpected(IpcError{IpcError::Kind::Daemon, e->message});
    return std::unexpected(unexpected_answer("info"));
}

std::expected<InfoReply, IpcError> daemon_info(TimeLimit limit) { return query_info(ipc::socket_path(), limit); }

RestartWait wait_for_restart(const fs::path& socket, const fs::path& active_profile_file,
                             const RestartPolling& polling) {
    if (!path_exists(ipc::restart_marker_path_for(socket))) {
        struct stat st {};
        if (::stat(active_profile_file.c_str(), &st) != 0) return RestartWait::NotRestarting;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = std::chrono::system_clock::now();
        if (changed > now) return RestartWait::NotRestarting;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - changed).count() > 4) {
            return RestartWait::NotRestarting;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + polling.deadline;
    for (;;) {
        if (send_command_blocking(socket, ipc::cmd::Status{}, polling.attempt_limit)) return RestartWait::Back;
        if (std::chrono::steady_clock::now() >= deadline) return RestartWait::StillRestarting;
        std::this_thread::sleep_for(polling.interval);
    }
}

namespace {

std::expected<std::string, std::string> switch_outcome(const ipc::Response& r) {
    if (auto* p = std::get_if<ipc::reply::Profile>(&r)) {
        if (!p->switching) return "already on " + p->active;
        return config::switch_notice(p->active, p->skipped);
    }
    if (auto* e = std::get_if<ipc::reply::Error>(&r)) return std::unexpected(e->message);
    return std::unexpected("unexpected daemon response: " + ipc::debug_string(r));
}

std::string switch_failure(const IpcError& e) {
    switch (e.kind) {
        case IpcError::Kind::NotRunning: return kStillRestarting;
        case IpcError::Kind::Closed:
            return "parloxd closed the connection without answering. It may be older than this parlox and not know "
                   "this command: restart it (parlox restart).";
        default: return e.text();
    }
}

}  // namespace

std::expected<std::string, std::string> request_profile_switch(const config::ProfilePaths& paths,
                                                               const fs::path& socket,
                                                               const std::optional<std::string>& target,
                                                               const RestartPolling& polling) {
    const ipc::Command request = ipc::cmd::SwitchProfile{target};
    constexpr auto kLimit = std::chrono::seconds(10);
    auto r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    if (r.error().kind != IpcError::Kind::NotRunning) return std::unexpected(switch_failure(r.error()));
    switch (wait_for_restart(socket, paths.state, polling)) {
        case RestartWait::NotRestarting: return profile_switch_offline(paths, target);
        case RestartWait::StillRestarting: return std::unexpected(std::string(kStillRestarting));
        case RestartWait::Back: break;
    }
    r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    return std::unexpected(switch_failure(r.error()));
}

std::expected<std::string, std::string> profile_switch_offline(const config::ProfilePaths& paths,
                                                               const std::optional<std::string>& target) {
    auto listing = config::list_profiles(paths.profiles);
    if (!listing) {
        return std::unexpected("cannot read " + paths.profiles.string() + ": " +
                               (listing.error().cause() ? listing.error().cause()->text() : listing.error().text()));
    }
    auto current = config::read_active_profile(paths.state);
    const std::optional<std::string> now = current ? *current : std::nullopt;
    auto chosen = config::choose_switch_target(listing->profiles, now, target);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string label = chosen->value_or("base");
    if (current && *current == *chosen) return "already on " + label + " (parloxd is not running)";
    if (auto written = config::write_active_profile(paths.state, *chosen); !written) {
        return std::unexpected("cannot write " + paths.state.string() + ": " +
                               (written.error().cause() ? written.error().cause()->text() : written.error().text()));
    }
    return "parloxd is not running; " + label + " applies when it starts";
}

}  // namespace parlox::cli
