#pragma once

// Inside the WebSocket client: one connection's socket as the connection
// logic sees it. The Beast streams behind it (plain and TLS) are built in
// websocket_plain.cpp and websocket_tls.cpp, each its own unit, so that no
// file instantiates both.

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "net/websocket_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace parlox::net::detail {

using boost::system::error_code;

// Shared by the reader coroutine and the senders.
struct Link {
    Link(runtime::Executor e, WsLimits l) : ex(std::move(e)), limits(l) {}
    virtual ~Link() = default;

    // Name lookup, TCP, TLS (with SNI and host verification) and the upgrade
    // with exactly `headers`; `status` is the HTTP status of the answer.
    virtual runtime::Task<error_code> open(const std::string& host, const std::string& port,
                                           const std::string& target, const Headers& headers, unsigned& status) = 0;
    virtual runtime::Task<error_code> write(bool text, std::string data) = 0;
    // One whole message into `data`.
    virtual runtime::Task<error_code> read(std::string& data, bool& text) = 0;
    virtual runtime::Task<error_code> close_frame() = 0;
    // Ends every pending operation of the socket with an error.
    virtual void close_socket() = 0;

    runtime::Executor ex;
    WsLimits limits;
    runtime::AsyncMutex write_lock;
    bool closing = false;  // a close frame is on its way: the socket stays for it
};

std::shared_ptr<Link> make_plain_link(runtime::Executor ex, WsLimits limits);
std::shared_ptr<Link> make_tls_link(runtime::Executor ex, WsLimits limits);

}  // namespace parlox::net::detail
