#include "daemon/accept_loop.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/connection.hpp"
#include "log/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"

namespace parlox::daemon {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr const char* kTarget = "parloxd::server";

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

runtime::Task<Status> accept_loop(UniqueFd listener, SharedState state, SharedContext ctx) {
    // The io_context's executor, not this task's strand: every connection
    // runs on a strand of its own.
    const runtime::Executor ex = ctx->executor;
    Protocol::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(Protocol(), listener.get(), ec);
    if (ec) co_return std::unexpected(Error(ec.message(), ErrorKind::Io));
    const int fd = listener.release();

    bool pausing = false;
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(Protocol::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return std::unexpected(Error(wait_ec.message(), ErrorKind::Io));
        // Readiness is edge-triggered: take connections until none is pending.
        for (;;) {
            // accept4 gives the connection close-on-exec from the start.
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                // A client that gave up before we took it, or a signal: nothing is wrong.
                if (err == EINTR || err == ECONNABORTED) continue;
                if (temporary_accept_failure(err)) {
                    if (!pausing) log::warn(kTarget, "cannot accept a connection for now: {}", std::strerror(err));
                    pausing = true;
                    co_await runtime::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                co_return std::unexpected(os_error(err));
            }
            pausing = false;
            runtime::spawn(ex, "connection", handle_client(UniqueFd(client), state, ctx));
        }
    }
}

}  // namespace parlox::daemon
