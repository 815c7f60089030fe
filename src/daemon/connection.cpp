#include "daemon/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "daemon/dispatcher.hpp"
#include "ipc/framing.hpp"
#include "log/log.hpp"
#include "runtime/timeout.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kTarget = "parloxd::server";

void connection_error(const Error& e) { log::error(kTarget, "connection error: {}", e.full_text()); }

// Safety: the socket file is 0600, but a process of another user that was
// handed a descriptor, or root, could still reach us; only our own uid talks
// to the daemon.
bool peer_is_own_user(ipc::UnixSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log::warn(kTarget, "closing a connection whose peer cannot be identified: {}", std::strerror(errno));
        return false;
    }
    if (cred.uid != ::geteuid()) {
        log::warn(kTarget, "closing a connection from uid {} (pid {}): the daemon serves only uid {}", cred.uid,
                  cred.pid, ::geteuid());
        return false;
    }
    return true;
}

bool logs_at_debug(const ipc::Command& command) {
    if (std::holds_alternative<ipc::cmd::Info>(command)) return true;
    const auto* rec = std::get_if<ipc::cmd::Recording>(&command);
    return rec && rec->action == ipc::RecordingAction::Status;
}

// The connection's socket with a time limit on each phase. Reads and writes
// are tried at once and wait for readiness only when the socket has nothing
// (or no room): a request usually sits in the socket by the time it is
// accepted, and the reply always fits, so the common path never suspends.
// That matters: each suspension may move the task to another thread, and
// those hand-overs cost more than the whole request.
class Stream {
public:
    Stream(runtime::Executor strand, ipc::UnixSocket socket, std::chrono::steady_clock::duration limit)
        : state_(std::make_shared<State>(std::move(socket))), timer_(std::move(strand)), limit_(limit) {
        boost::system::error_code ignored;
        state_->socket.non_blocking(true, ignored);
    }
    ~Stream() { timer_.cancel(); }

    // Starts a phase: the time limit applies from here.
    void begin_phase() {
        phase_start_ = std::chrono::steady_clock::now();
        armed_ = false;
    }

    runtime::Task<Status> read_exact(char* buf, std::size_t len) {
        std::size_t done = 0;
        while (done < len) {
            boost::system::error_code ec;
            done += state_->socket.read_some(boost::asio::buffer(buf + done, len - done), ec);
            if (ec == boost::asio::error::eof) co_return std::unexpected(Error(std::string(ipc::kEarlyEof), ErrorKind::Io));
            if (ec == boost::asio::error::would_block) {
                if (auto waited = co_await wait(ipc::UnixSocket::wait_read, "reading the request"); !waited) {
                    co_return waited;
                }
            } else if (ec && ec != boost::asio::error::interrupted) {
                co_return std::unexpected(Error::from_errno("failed to read the frame", ec.value()));
            }
        }
        co_return Status{};
    }

    runtime::Task<Status> write_all(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            boost::system::error_code ec;
            const std::size_t n = state_->socket.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
            done += n;
            if (ec == boost::asio::error::would_block) {
                if (auto waited = co_await wait(ipc::UnixSocket::wait_write, "writing the reply"); !waited) {
                    co_return waited;
                }
            } else if (ec && ec != boost::asio::error::interrupted) {
                co_return std::unexpected(Error::from_errno("failed to write the frame", ec.value()));
            } else if (!ec && n == 0) {
                co_return std::unexpected(Error("failed to write whole buffer", ErrorKind::Io));
            }
        }
        co_return Status{};
    }

    Status shutdown_send() {
        boost::system::error_code ec;
        state_->socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
        if (ec) return std::unexpected(Error::from_errno("failed to shut down the writing side", ec.value()));
        return {};
    }

private:
    struct State {
        explicit State(ipc::UnixSocket s) : socket(std::move(s)) {}
        ipc::UnixSocket socket;
        bool expired = false;  // touched on the connection's strand only
    };

    // Waits for readiness within what is left of the phase's limit.
    runtime::Task<Status> wait(ipc::UnixSocket::wait_type what, const char* phase) {
        if (!armed_) {
            armed_ = true;
            state_->expired = false;
            timer_.expires_at(phase_start_ + limit_);
            timer_.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
                auto s = weak.lock();
                if (ec || !s) return;
                s->expired = true;
                boost::system::error_code ignored;
                s->socket.cancel(ignored);
            });
        }
        boost::system::error_code ec;
        co_await state_->socket.async_wait(what, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (state_->expired) co_return std::unexpected(Error(phase).with_cause(runtime::timeout_message(limit_)));
        if (ec) co_return std::unexpected(Error::from_errno("failed to wait for the socket", ec.value()));
        co_return Status{};
    }

    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration limit_;
    std::chrono::steady_clock::time_point phase_start_ = std::chrono::steady_clock::now();
    bool armed_ = false;
};

// One request frame, by the protocol's rules: the length, its limit before
// any body byte is read, the body, the strict decoder.
runtime::Task<Result<ipc::Command>> read_request(Stream& stream) {
    unsigned char prefix[ipc::kFramePrefixSize];
    if (auto r = co_await stream.read_exact(reinterpret_cast<char*>(prefix), sizeof prefix); !r) {
        co_return std::unexpected(r.error());
    }
    const std::uint32_t n = ipc::decode_frame_length(prefix);
    if (auto ok = ipc::check_frame_length(n); !ok) co_return std::unexpected(ok.error());
    std::string body(n, '\0');
    if (n > 0) {
        if (auto r = co_await stream.read_exact(body.data(), n); !r) co_return std::unexpected(r.error());
    }
    co_return ipc::decode_command(body);
}

}  // namespace

bool republishes_state(const ipc::Command& command) {
    if (std::holds_alternative<ipc::cmd::Status>(command) || std::holds_alternative<ipc::cmd::Info>(command) ||
        std::holds_alternative<ipc::cmd::Log>(command) || std::holds_alternative<ipc::cmd::SwitchProfile>(command)) {
        return false;
    }
    const auto* rec = std::get_if<ipc::cmd::Recording>(&command);
    return !(rec && rec->action == ipc::RecordingAction::Status);
}

runtime::Task<void> handle_client(ipc::UnixSocket socket, SharedState state, SharedContext ctx,
                                  ConnectionOptions options) {
    if (!peer_is_own_user(socket)) co_return;
    // The limits on reading and writing differ from unlimited waits on
    // purpose: a client that connects and sends nothing, or never reads its
    // reply, must not hold its task for ever.
    Stream stream(co_await boost::asio::this_coro::executor, std::move(socket), options.io_limit);

    stream.begin_phase();
    auto read = co_await read_request(stream);
    if (!read) {
        connection_error(read.error());
        co_return;
    }
    ipc::Command command = std::move(*read);

    if (logs_at_debug(command)) {
        log::debug(kTarget, "received command: {}", ipc::describe_command(command));
    } else {
        log::info(kTarget, "received command: {}", ipc::describe_command(command));
    }
    const bool republish = republishes_state(command);

    // The dispatcher's own wait has no limit.
    ipc::Response response = co_await handle_command(std::move(command), state, ctx);

    if (republish) {
        auto locked = co_await state->lock();
        set_state(ctx->publisher, *locked);
    }

    auto frame = ipc::encode_response(response);
    if (!frame) {
        connection_error(frame.error());
        co_return;
    }
    stream.begin_phase();
    auto written = co_await stream.write_all(*frame);
    if (written) written = stream.shutdown_send();
    if (!written) connection_error(written.error());
}

}  // namespace parlox::daemon
