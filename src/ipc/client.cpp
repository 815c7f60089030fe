/*
 * Carries out one request and reply with the daemon over a Unix socket, once as a coroutine and
 * once blocking a thread. Both variants share the steps and differ in how they wait: Dialer makes
 * single connection attempts, prepare checks the server's user and builds the frame, and a writer
 * and then a reader run over the descriptor. The order matters, because the user check must come
 * before the first byte is sent. Failures are turned into a ClientError that records how far the
 * exchange got.
 */
#include "ipc/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ipc/frame_io.hpp"
#include "ipc/frame_stream.hpp"
#include "ipc/peer.hpp"
#include "runtime/timer.hpp"
#include "util/unique_fd.hpp"

namespace parlox::ipc {
namespace {

namespace fs = std::filesystem;
using Stage = ClientError::Stage;
using Kind = ClientError::Kind;
using Limit = std::optional<std::chrono::milliseconds>;

// How long to wait before trying again to connect to a daemon whose queue of
// pending connections is full.
constexpr std::chrono::milliseconds kRetryPause{10};

std::unexpected<ClientError> failure(Stage stage, Kind kind, std::string text, int os_error = 0) {
    return std::unexpected(ClientError{stage, kind, std::move(text), os_error});
}

std::unexpected<ClientError> not_running(int err) {
    return failure(Stage::Connect, Kind::NotRunning, std::strerror(err), err);
}

Phase connect_phase(Limit limit) { return {"connecting", limit}; }
Phase send_phase(Limit limit) { return {"sending the request", limit}; }
Phase reply_phase(Limit limit) { return {"reading the reply", limit}; }

// The connect stage, one attempt at a time, so that each face waits its own
// way between attempts.
class Dialer {
public:
    // Creates the socket and address without connecting; attempt does that. Both failures here
    // count as NotRunning, since no exchange can start.
    static std::expected<Dialer, ClientError> open(const fs::path& socket, const Phase& phase) {
        // Close-on-exec from the start: a child started meanwhile must not inherit it.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return not_running(errno);
        Dialer d(std::move(fd), phase);
        const std::string& path = socket.native();
        // One byte must stay free for the terminating zero, which the copy below includes. With
        // Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
        if (path.size() >= sizeof d.addr_.sun_path) return not_running(ENAMETOOLONG);
        std::memcpy(d.addr_.sun_path, path.c_str(), path.size() + 1);
        return d;
    }

    // True once connected; false when the daemon's queue is full for now.
    std::expected<bool, ClientError> attempt() {
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0) return true;
        const int err = errno;
        // An interrupted call is reported like a full queue, so the caller pauses and tries again.
        if (err == EINTR) return false;
        if (err != EAGAIN) return not_running(err);
        // The limit is looked at only after a failed try, so even a limit of 0 gets one attempt.
        // With 25 ms and pauses of 10 ms, tries fall at about 0, 10, 20 and 30 ms, and the last
        // one gives up.
        if (phase_.limit && std::chrono::steady_clock::now() - start_ >= *phase_.limit) {
            return failure(Stage::Connect, Kind::TimedOut, phase_timed_out(phase_).full_text());
        }
        return false;
    }

    // Hands over ownership of the descriptor, so attempt must not be called afterwards.
    UniqueFd take() { return std::move(fd_); }

private:
    Dialer(UniqueFd fd, const Phase& phase) : fd_(std::move(fd)), phase_(phase) { addr_.sun_family = AF_UNIX; }

    UniqueFd fd_;
    sockaddr_un addr_{};
    Phase phase_;
    // Set once at construction, so the limit covers all attempts together and not each one.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Between connecting and sending: whose server this is, and the request's frame.
std::expected<std::string, ClientError> prepare(int fd, const fs::path& socket, const Command& command) {
    // A daemon of another user (or a socket planted by one) must not receive
    // our requests, which may carry dictated text.
    auto peer = socket_peer(fd);
    if (!peer) {
        const int err = peer.error().os_error();
        return failure(Stage::BeforeSend, Kind::ForeignPeer,
                       "cannot tell who listens on " + socket.string() + ": " + std::strerror(err) +
                           "; nothing was sent",
                       err);
    }
    if (!is_own_user(*peer)) {
        return failure(Stage::BeforeSend, Kind::ForeignPeer,
                       "the control socket " + socket.string() + " belongs to user id " + std::to_string(peer->uid) +
                           ", not to you (" + std::to_string(::geteuid()) +
                           "); nothing was sent. Check XDG_RUNTIME_DIR");
    }
    auto body = encode_command_body(command);
    if (!body) return failure(Stage::BeforeSend, Kind::Io, body.error().full_text());
    // The daemon would refuse it unread; say so here instead of sending it.
    if (body->size() > kMaxFrameBody) {
        return failure(Stage::BeforeSend, Kind::TooLarge, message_too_large(body->size()));
    }
    return make_frame(*body);
}

// Reported as BeforeSend even if part of the frame went out, as the request was not sent whole.
std::unexpected<ClientError> send_failure(const Error& e) {
    const Kind kind = e.kind() == ErrorKind::Timeout ? Kind::TimedOut : Kind::Io;
    return failure(Stage::BeforeSend, kind, e.full_text(), e.os_error());
}

ClientResult reply_of(FrameReader& reader, const Status& got) {
    if (!got) {
        const Error& e = got.error();
        Kind kind = Kind::Io;
        // Tested first, so that a silent server counts as TimedOut although no prefix byte came.
        if (e.kind() == ErrorKind::Timeout) {
            kind = Kind::TimedOut;
        } else if (reader.received() < kFramePrefixSize && (reader.stream_ended() || e.os_error() == ECONNRESET)) {
            // With a 4-byte prefix, 2 bytes and then end of stream give Closed; 4 bytes and then
            // end of stream fall through to the kinds below.
            kind = Kind::Closed;
        } else if (e.kind() == ErrorKind::Protocol) {
            kind = Kind::TooLarge;
        }
        return failure(Stage::AfterSend, kind, e.full_text(), e.os_error());
    }
    auto response = decode_response(reader.take_body());
    if (!response) return failure(Stage::AfterSend, Kind::Decode, response.error().full_text());
    return std::move(*response);
}

}  // namespace

// The limit starts anew for each phase: with 500 ms, connecting, sending and reading may take up
// to about 1.5 s together.
runtime::Task<ClientResult> request(const fs::path& socket, const Command& command, Limit limit) {
    auto dialer = Dialer::open(socket, connect_phase(limit));
    if (!dialer) co_return std::unexpected(std::move(dialer.error()));
    for (;;) {
        auto connected = dialer->attempt();
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        if (*connected) break;
        co_await runtime::sleep_for(kRetryPause);
    }
    FrameStream stream(co_await runtime::this_executor(), dialer->take());
    auto frame = prepare(stream.native_handle(), socket, command);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    FrameWriter writer(std::move(*frame));
    const Status sent = co_await stream.run(writer, send_phase(limit));
    if (!sent) co_return send_failure(sent.error());
    FrameReader reader;
    const Status got = co_await stream.run(reader, reply_phase(limit));
    co_return reply_of(reader, got);
}

ClientResult request_blocking(const fs::path& socket, const Command& command, Limit limit) {
    auto dialer = Dialer::open(socket, connect_phase(limit));
    if (!dialer) return std::unexpected(std::move(dialer.error()));
    for (;;) {
        auto connected = dialer->attempt();
        if (!connected) return std::unexpected(std::move(connected.error()));
        if (*connected) break;
        // Puts the whole thread to sleep, whereas request suspends only its own coroutine.
        std::this_thread::sleep_for(kRetryPause);
    }
    // Keeps the descriptor open until the reply is read; the calls below get only its number.
    const UniqueFd fd = dialer->take();
    auto frame = prepare(fd.get(), socket, command);
    if (!frame) return std::unexpected(std::move(frame.error()));
    FrameWriter writer(std::move(*frame));
    if (const Status sent = run_blocking(writer, fd.get(), send_phase(limit)); !sent) return send_failure(sent.error());
    FrameReader reader;
    const Status got = run_blocking(reader, fd.get(), reply_phase(limit));
    return reply_of(reader, got);
}

}  // namespace parlox::ipc
