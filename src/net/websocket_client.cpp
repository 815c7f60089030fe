#include "net/websocket_client.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "util/url.hpp"

namespace parlox::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completion without exceptions, and deaf to the awaiting task's
// cancellation: a Beast operation is never cancelled half-way; only the
// watchdogs below end one, by closing the socket.
auto uncancelled() { return asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)); }

bool ends_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::not_connected || ec == ssl::error::stream_truncated || ec == beast::error::timeout ||
           ec == http::error::end_of_stream;
}

bool unsafe_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string target_of(const Url& url) {
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    return target;
}

std::string bare_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// One connection's socket, shared by the reader coroutine and the senders.
struct Link {
    explicit Link(runtime::Executor e, WsLimits l) : ex(std::move(e)), limits(l) {}
    virtual ~Link() = default;

    virtual runtime::Task<error_code> open(const std::string& host, const std::string& port, const std::string& target,
                                           const Headers& headers, unsigned& status) = 0;
    virtual runtime::Task<error_code> write(bool text, std::string data) = 0;
    virtual runtime::Task<error_code> read(beast::flat_buffer& buffer, bool& text) = 0;
    virtual runtime::Task<error_code> close_frame() = 0;
    // Ends every pending operation of the socket with an error.
    virtual void close_socket() = 0;

    runtime::Executor ex;
    WsLimits limits;
    runtime::AsyncMutex write_lock;
    bool closing = false;  // a close frame is on its way: the socket stays for it
};

namespace {

// Closes the socket when `limit` passes first; `fired` tells the waiter.
class Watchdog {
public:
    Watchdog(const std::shared_ptr<Link>& link, std::chrono::milliseconds limit)
        : timer_(link->ex, limit), fired_(std::make_shared<bool>(false)) {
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

void set_fields(websocket::request_type& req, const Headers& headers) {
    const std::string key(req[http::field::sec_websocket_key]);
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);
    for (const auto& [name, value] : headers.fields()) {
        req.insert(name, beast::iequals(name, "Sec-WebSocket-Key") ? std::string_view(key) : std::string_view(value));
    }
}

template <typename Ws>
struct LinkOf : Link {
    template <typename... A>
    LinkOf(runtime::Executor e, WsLimits l, A&&... stream_args)
        : Link(e, l), resolver(e), ws(asio::make_strand(e), std::forward<A>(stream_args)...) {}

    static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

    runtime::Task<error_code> open(const std::string& host, const std::string& port, const std::string& target,
                                   const Headers& headers, unsigned& status) override {
        auto [rec, results] = co_await resolver.async_resolve(host, port, uncancelled());
        if (rec) co_return rec;
        auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(results, uncancelled());
        if (cec) co_return cec;
        if constexpr (kTls) {
            auto& tls = ws.next_layer();
            error_code ip_ec;
            asio::ip::make_address(host, ip_ec);
            // Names get SNI; addresses are checked against the certificate's IP entries.
            if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
                co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            }
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(host));
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, uncancelled());
            if (hec) co_return hec;
        }
        ws.set_option(websocket::stream_base::decorator(
            [headers](websocket::request_type& req) { set_fields(req, headers); }));
        websocket::response_type response;
        auto [wec] = co_await ws.async_handshake(response, host, target, uncancelled());
        status = response.result_int();
        co_return wec;
    }

    runtime::Task<error_code> write(bool text, std::string data) override {
        ws.text(text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data), uncancelled());
        co_return ec;
    }

    runtime::Task<error_code> read(beast::flat_buffer& buffer, bool& text) override {
        auto [ec, n] = co_await ws.async_read(buffer, uncancelled());
        text = ws.got_text();
        co_return ec;
    }

    runtime::Task<error_code> close_frame() override {
        auto [ec] = co_await ws.async_close(websocket::close_reason(), uncancelled());
        co_return ec;
    }

    void close_socket() override {
        resolver.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    tcp::resolver resolver;
    Ws ws;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Keeps the TLS context alive as long as the stream that uses it.
struct TlsLink {
    ssl::context ctx{ssl::context::tls_client};
};

struct TlsLinkOf final : TlsLink, LinkOf<TlsWs> {
    TlsLinkOf(runtime::Executor e, WsLimits l) : TlsLink(), LinkOf<TlsWs>(e, l, prepared(ctx)) {}
    static ssl::context& prepared(ssl::context& c) {
        c.set_default_verify_paths();
        return c;
    }
};

WsEvent event_for(const error_code& ec) {
    if (ec == websocket::error::closed) return WsClose{};
    if (ends_stream(ec)) return WsEnd{};
    return Error("WebSocket read failed: " + ec.message(), ErrorKind::Io);
}

runtime::Task<void> read_loop(std::shared_ptr<Link> link, runtime::Sender<WsEvent> out) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        bool text = false;
        auto read = link->read(buffer, text);
        const error_code ec = co_await std::move(read);
        WsEvent event = ec ? event_for(ec)
                      : text ? WsEvent(WsText{beast::buffers_to_string(buffer.data())})
                             : WsEvent(WsBinary{beast::buffers_to_string(buffer.data())});
        auto send = out.send(std::move(event));
        const bool taken = co_await std::move(send);
        if (ec || !taken) co_return;
    }
}

runtime::Task<void> close_within_limit(std::shared_ptr<Link> link) {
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

    const runtime::Executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Link> link;
    if (url->scheme == "wss") {
        link = std::make_shared<TlsLinkOf>(ex, request.limits);
    } else {
        link = std::make_shared<LinkOf<PlainWs>>(ex, request.limits);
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
    if (ec == websocket::error::upgrade_declined && status != 0) {
        link->close_socket();
        Error e(fmt::format("WebSocket upgrade refused with HTTP status {}", status), ErrorKind::Protocol);
        e.with_detail(WsUpgradeRefused(static_cast<std::uint16_t>(status)));
        co_return std::unexpected(std::move(e));
    }
    if (ec) {
        link->close_socket();
        co_return fail("WebSocket connection failed: " + ec.message(), ErrorKind::Io);
    }

    auto [tx, rx] = runtime::make_channel<WsEvent>(request.event_capacity);
    runtime::spawn_task(ex, "websocket reader", read_loop(link, std::move(tx)));
    co_return WebSocket{WsSender(std::make_shared<WsSender::Connection>(link)), std::move(rx)};
}

}  // namespace parlox::net
