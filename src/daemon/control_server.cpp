#include "daemon/control_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/connection.hpp"
#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer.hpp"

namespace parlox::daemon {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr const char* kControlServerLog = "parloxd::server";

Error os_error(int err) {
    Error e(std::strerror(err), ErrorKind::Io);
    return e;
}

// Running out of descriptors or memory passes: the loop pauses instead of
// ending the daemon.
bool temporary_accept_failure(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

ControlServer::ControlServer(runtime::Executor ex, UniqueFd listener)
    : ex_(ex), listener_(std::move(listener)), connections_(std::move(ex), "connections") {}

ControlServer::~ControlServer() = default;

void ControlServer::start(SharedState state, SharedContext ctx) {
    loop_ = runtime::spawn_task(ex_, "accept loop", accept_loop(std::move(state), std::move(ctx)));
}

runtime::Task<void> ControlServer::stop(runtime::Deadline deadline) {
    loop_.abort();
    (void)co_await loop_.join();
    connections_.close();
    connections_.abort_all();
    co_await connections_.join(deadline);
}

runtime::Task<void> ControlServer::accept_loop(SharedState state, SharedContext ctx) {
    auto failed = [&ctx](Error e) { ctx->exit_requests.try_send(DaemonExit{.status = 1, .error = std::move(e)}); };
    Protocol::acceptor acceptor(runtime::asio_executor(ex_));
    boost::system::error_code ec;
    acceptor.assign(Protocol(), listener_.get(), ec);
    if (ec) {
        failed(Error(ec.message(), ErrorKind::Io));
        co_return;
    }
    const int fd = listener_.release();

    bool pausing = false;
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(Protocol::acceptor::wait_read, asio::as_tuple(runtime::use_task));
        if (wait_ec == asio::error::operation_aborted) co_return;
        if (wait_ec) {
            failed(Error(wait_ec.message(), ErrorKind::Io));
            co_return;
        }
        // One connection per wake: the next wait re-arms the listener (Asio
        // modifies its epoll entry each time), so a connection still queued
        // ends that wait at once. Draining until the listener says "none"
        // would cost every exchange a call that finds nothing.
        // accept4 gives the connection close-on-exec from the start.
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            const int err = errno;
            // None after all (a client that gave up before we took it), or a
            // signal: nothing is wrong, wait again.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
            if (temporary_accept_failure(err)) {
                if (!pausing) log::warn(kControlServerLog, "cannot accept a connection for now: {}", std::strerror(err));
                pausing = true;
                co_await runtime::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            failed(os_error(err));
            co_return;
        }
        pausing = false;
        // Refused once the server stops: the descriptor closes with the task.
        // Started here rather than posted: a request that is already there
        // is answered before the next wait, without a turn of the loop.
        connections_.spawn_now("connection", handle_client(UniqueFd(client), state, ctx));
    }
}

}  // namespace parlox::daemon
