/*
 * Opens a ws or wss connection and splits it into a sending half and a channel of events.
 * connect_websocket checks the request, opens the Link under a Watchdog, then starts read_loop,
 * which reads until the first error, and returns the sender with the receiving end. Time limits
 * work by closing the socket: the pending operation then fails, and fired() tells a timeout from
 * an ordinary error. Data and close frames take turns through the link's write_lock, and the
 * closing flag decides whether the last sender to go closes the socket itself.
 */
#include "net/websocket_client.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "net/http_client.hpp"
#include "net/websocket_link.hpp"
#include "runtime/asio.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/url.hpp"

namespace parlox::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using detail::error_code;
using detail::Link;

namespace {

// operation_aborted and bad_descriptor belong here because a pending read can see them when this
// side closes the socket, so our own closing shows up as WsEnd and not as an Error.
bool ends_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::not_connected || ec == ssl::error::stream_truncated || ec == beast::error::timeout ||
           ec == http::error::end_of_stream;
}

// The peer was never reached: its name did not resolve, or nothing accepted
// the connection. A failure later in the opening (TLS, the upgrade) is not one.
bool unreached(const error_code& ec) {
    return ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category() ||
           ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable;
}

// The length 3 is spelled out because a view built from the bare literal would stop before the
// NUL.
bool unsafe_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string target_of(const Url& url) {
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    return target;
}

// The brackets only set an IPv6 address apart in a URL: "[::1]" becomes "::1", the form a resolver
// takes.
std::string bare_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Closes the socket when `limit` passes first; `fired` tells the waiter.
class Watchdog {
public:
    // The handler captures a weak link and the shared flag instead of this, because it can still
    // run after the Watchdog is gone: cancel() completes it too, with an error that makes it
    // return at once. The weak pointer keeps a waiting timer from holding the link open.
    Watchdog(const std::shared_ptr<Link>& link, std::chrono::milliseconds limit)
        : timer_(runtime::asio_executor(link->ex), limit), fired_(std::make_shared<bool>(false)) {
        timer_.async_wait([weak = std::weak_ptr<Link>(link), fired = fired_](error_code ec) {
            if (ec) return;
            *fired = true;
            if (auto l = weak.lock()) l->close_socket();
        });
    }
    ~Watchdog() { timer_.cancel(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const { return *fired_; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> fired_;
};

WsEvent event_for(const error_code& ec) {
    if (ec == websocket::error::closed) return WsClose{};
    if (ends_stream(ec)) return WsEnd{};
    return Error("WebSocket read failed: " + ec.message(), ErrorKind::Io);
}

// Awaiting the send before the next read means a reader that falls behind slows the peer down
// instead of filling memory. The first error is passed on as the last event; returning then drops
// out, which ends the channel. A send that is not taken means nobody listens any more.
runtime::Task<void> read_loop(std::shared_ptr<Link> link, runtime::Sender<WsEvent> out) {
    for (;;) {
        std::string data;
        bool text = false;
        auto read = link->read(data, text);
        const error_code ec = co_await std::move(read);
        WsEvent event = ec ? event_for(ec) : text ? WsEvent(WsText{std::move(data)}) : WsEvent(WsBinary{std::move(data)});
        auto send = out.send(std::move(event));
        const bool taken = co_await std::move(send);
        if (ec || !taken) co_return;
    }
}

runtime::Task<void> close_within_limit(std::shared_ptr<Link> link) {
    // Started before the lock is awaited, so the limit also covers a write that is stuck: closing
    // the socket makes that write fail and release the lock. In send_frame the timer starts after
    // the lock, so waiting in the queue does not count there.
    Watchdog dog(link, link->limits.close);
    auto lock = link->write_lock.lock();
    auto guard = co_await std::move(lock);
    auto frame = link->close_frame();
    co_await std::move(frame);
    link->close_socket();
}

runtime::Task<Status> send_frame(std::shared_ptr<Link> link, bool text, std::string data) {
    auto lock = link->write_lock.lock();
    auto guard = co_await std::move(lock);
    error_code ec;
    bool fired = false;
    {
        Watchdog dog(link, link->limits.write);
        auto write = link->write(text, std::move(data));
        ec = co_await std::move(write);
        fired = dog.fired();
    }
    // Tested before ec, because the Watchdog's closing makes the write fail too and the timeout
    // would read as an ordinary send failure.
    if (fired) co_return fail("WebSocket send " + runtime::timeout_message(link->limits.write), ErrorKind::Timeout);
    if (ec) co_return fail("WebSocket send failed: " + ec.message(), ErrorKind::Io);
    co_return Status{};
}

}  // namespace

// What the senders share: the last one to go closes the socket, unless a
// close frame is still on its way.
struct WsSender::Connection {
    explicit Connection(std::shared_ptr<Link> l) : link(std::move(l)) {}
    ~Connection() {
        // read_loop holds the link as well, so letting go of the pointer would not end the pending
        // read; closing the socket does.
        if (!link->closing) link->close_socket();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    std::shared_ptr<Link> link;
};

Headers websocket_upgrade_headers() {
    return Headers{{"Sec-WebSocket-Key", ""},
                   {"Sec-WebSocket-Version", "13"},
                   {"Connection", "Upgrade"},
                   {"Upgrade", "websocket"}};
}

runtime::Task<Status> WsSender::send_text(std::string text) const {
    if (!conn_) co_return fail("WebSocket is not connected");
    auto send = send_frame(conn_->link, true, std::move(text));
    co_return co_await std::move(send);
}

runtime::Task<Status> WsSender::send_binary(std::string bytes) const {
    if (!conn_) co_return fail("WebSocket is not connected");
    auto send = send_frame(conn_->link, false, std::move(bytes));
    co_return co_await std::move(send);
}

runtime::Task<void> WsSender::close() const {
    if (!conn_ || conn_->link->closing) co_return;
    // Set before the first wait, so a second close() returns at once and ~Connection leaves the
    // socket to close_within_limit, which keeps the link alive through its own pointer.
    conn_->link->closing = true;
    auto close = close_within_limit(conn_->link);
    co_await std::move(close);
}

runtime::Task<Result<WebSocket>> connect_websocket(WsRequest request) {
    auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(Error("invalid WebSocket URL").with_cause(url.error()));
    if (url->scheme != "ws" && url->scheme != "wss") co_return fail("WebSocket URL must use ws:// or wss://");
    if (!url->host || url->host->empty()) co_return fail("WebSocket URL has no host");
    for (const auto& [name, value] : request.headers.fields()) {
        if (unsafe_value(name) || unsafe_value(value)) {
            co_return fail(fmt::format("invalid value for the {} header: it holds a line break or NUL", name));
        }
    }
    const std::string host = bare_host(*url->host);
    const std::string port = std::to_string(url->port_or_known_default().value_or(url->scheme == "wss" ? 443 : 80));
    const std::string target = target_of(*url);

    const runtime::Executor ex = co_await runtime::this_executor();
    std::shared_ptr<Link> link;
    if (url->scheme == "wss") {
        link = detail::make_tls_link(ex, request.limits);
    } else {
        link = detail::make_plain_link(ex, request.limits);
    }

    unsigned status = 0;
    error_code ec;
    bool fired = false;
    {
        Watchdog dog(link, request.limits.connect);
        auto open = link->open(host, port, target, request.headers, status);
        ec = co_await std::move(open);
        fired = dog.fired();
    }
    if (fired) {
        link->close_socket();
        co_return fail("WebSocket connection " + runtime::timeout_message(request.limits.connect), ErrorKind::Timeout);
    }
    // status stays 0 unless open() fills it in, so a refusal is reported as one only with a real
    // HTTP status to show.
    if (ec == websocket::error::upgrade_declined && status != 0) {
        link->close_socket();
        Error e(fmt::format("WebSocket upgrade refused with HTTP status {}", status), ErrorKind::Protocol);
        e.with_detail(WsUpgradeRefused(static_cast<std::uint16_t>(status)));
        co_return std::unexpected(std::move(e));
    }
    if (ec) {
        link->close_socket();
        Error e("WebSocket connection failed: " + ec.message(), ErrorKind::Io);
        // Typed as the HTTP client types it, so callers word it alike.
        if (unreached(ec)) e.with_detail(HttpFailure(FailureCategory::Connect, IoKind::None, false, ec.message()));
        co_return std::unexpected(std::move(e));
    }

    auto [tx, rx] = runtime::make_channel<WsEvent>(request.event_capacity);
    // Started only once the upgrade is done. tx moves into the loop, so the channel has no other
    // sender, while link is copied because the WsSender needs it too.
    runtime::spawn_task(ex, "websocket reader", read_loop(link, std::move(tx)));
    co_return WebSocket{WsSender(std::make_shared<WsSender::Connection>(link)), std::move(rx)};
}

}  // namespace parlox::net
