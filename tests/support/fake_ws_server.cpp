/*
 * Runs a scripted WebSocket server with one accepting thread and one worker thread per connection.
 * A connection goes from accept_loop() to serve(), which adds TLS when set, then through upgrade()
 * for the HTTP handshake and converse() for the frames, where fire() plays the actions of matching
 * rules. Workers store what they see through record(), under the mutex that sessions() and
 * wait_until() also take, so a test can look on while connections are live. The I/O blocks, so the
 * destructor has to wake the workers before it joins them.
 */
#include "support/fake_ws_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "support/test_ca.hpp"

namespace parlox::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Parsing with exceptions off turns bad JSON into a value that is not an object, so malformed
// text, a missing type and a type that is not a string all give the empty string.
std::string type_of(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return {};
    return j["type"].get<std::string>();
}

}  // namespace

// The mutex guards sessions, open_fds and workers; `changed` is notified after a session is
// updated and when the server stops.
struct FakeWsServer::Impl {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Session> sessions;
    std::vector<int> open_fds;
    std::atomic<bool> stopping{false};

    std::thread accept_thread;
    std::vector<std::thread> workers;  // guarded by mutex

    // Takes an index, not a reference, since a new connection can make the sessions vector
    // reallocate. The callback runs with the mutex held and must not lock it again.
    void record(std::size_t index, const std::function<void(Session&)>& f) {
        std::lock_guard lk(mutex);
        f(sessions[index]);
        changed.notify_all();
    }

    // Holds a stalled worker until the destructor runs. The flag is set under the same mutex, so
    // the wake-up cannot fall between the check and the wait.
    void wait_for_stop() {
        std::unique_lock lk(mutex);
        changed.wait(lk, [&] { return stopping.load(); });
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{acceptor.native_handle(), POLLIN, 0};
            // The 50 ms limit brings the loop back to `stopping` even when no client comes; a
            // blocking accept would keep the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0) continue;
            error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec) continue;
            std::lock_guard lk(mutex);
            // Checked again under the lock: once the destructor has shut down the listed sockets,
            // a connection added here would be missed and its worker could block for good.
            if (stopping) break;
            open_fds.push_back(socket.native_handle());
            sessions.emplace_back();
            const std::size_t index = sessions.size() - 1;
            workers.emplace_back([this, index, s = std::move(socket)]() mutable { serve(std::move(s), index); });
        }
    }

    void serve(tcp::socket socket, std::size_t index) {
        if (tls) {
            beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
            error_code ec;
            stream.handshake(ssl::stream_base::server, ec);
            // A failed handshake skips the upgrade, which leaves a session with no target or
            // headers but still marked as ended.
            if (!ec) upgrade(stream, index);
            error_code ignored;
            beast::get_lowest_layer(stream).close(ignored);
        } else {
            upgrade(socket, index);
            error_code ignored;
            socket.close(ignored);
        }
        // Set here, after the close, so that every way out of upgrade() passes through it.
        record(index, [](Session& s) { s.ended = true; });
    }

    template <typename Stream>
    void upgrade(Stream& stream, std::size_t index) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        error_code ec;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        // Recorded before any answer, so stalled and refused upgrades also show their target and
        // headers.
        record(index, [&](Session& s) {
            s.target = std::string(req.target());
            for (const auto& f : req) s.header_lines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
        });
        if (options.stall_upgrade) return wait_for_stop();
        if (options.refuse_status != 0) {
            // The 11 means HTTP/1.1.
            http::response<http::string_body> res{static_cast<http::status>(options.refuse_status), 11};
            res.body() = "refused";
            res.prepare_payload();
            http::write(stream, res, ec);
            return;
        }
        // The WebSocket stream borrows the connection by reference; serve() still owns it and
        // closes it afterwards. The request has already been read, so it is handed to accept().
        websocket::stream<Stream&> ws(stream);
        ws.accept(req, ec);
        if (ec) return;
        converse(ws, index);
    }

    // False when the script ended the connection.
    template <typename Ws>
    bool fire(Ws& ws, const std::string& on, int count) {
        // Several rules may match the same key and count. They run in list order until an action
        // ends the connection, which skips whatever actions and rules remain.
        for (const WsRule& rule : options.rules) {
            if (rule.on != on || rule.nth != count) continue;
            for (const WsAction& a : rule.actions) {
                error_code ec;
                switch (a.kind) {
                    case WsAction::Kind::Send:
                        ws.text(true);
                        // A write error does not stop the script; the actions that follow still
                        // run.
                        ws.write(asio::buffer(a.text), ec);
                        break;
                    case WsAction::Kind::Pause:
                        // Blocks this connection's worker alone. Nothing wakes it early, so a long
                        // pause also holds up the destructor.
                        std::this_thread::sleep_for(a.pause);
                        break;
                    case WsAction::Kind::Close:
                        // Sends the close frame and waits for the client's. Frames that arrive
                        // during this wait are discarded, not recorded.
                        ws.close(websocket::close_code::normal, ec);
                        return false;
                    case WsAction::Kind::Drop:
                        // Acts on the TCP socket beneath WebSocket and TLS, so the client gets no
                        // closing message from either layer.
                        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
                        beast::get_lowest_layer(ws).close(ec);
                        return false;
                    case WsAction::Kind::Stall:
                        wait_for_stop();
                        return false;
                }
            }
        }
        return true;
    }

    template <typename Ws>
    void converse(Ws& ws, std::size_t index) {
        // Counts are kept per key and per connection. Text frames of type a, b, a call fire() with
        // (a, 1), (b, 1), (a, 2), so a rule on a with nth 2 fires at the third frame.
        std::map<std::string, int> counts;
        if (!fire(ws, "", 1)) return;
        for (;;) {
            beast::flat_buffer buffer;
            error_code ec;
            ws.read(buffer, ec);
            // This error means the client sent a close frame. Code `none` tells a frame without a
            // status code from one that carried it.
            if (ec == websocket::error::closed) {
                const auto reason = ws.reason();
                record(index, [&](Session& s) {
                    s.frames.push_back({WsFrame::Kind::Close, std::string(reason.reason.c_str()),
                                        reason.code != websocket::close_code::none});
                });
                return;
            }
            // The connection broke without a close frame, as it also does when the destructor
            // shuts the socket down, so no frame is recorded.
            if (ec) return;
            WsFrame frame{ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                          beast::buffers_to_string(buffer.data()), false};
            const std::string key = frame.kind == WsFrame::Kind::Text ? type_of(frame.data) : "binary";
            // Recorded before the rules run: a client that has seen the answer can rely on its
            // frame being in sessions().
            record(index, [&](Session& s) { s.frames.push_back(frame); });
            if (!fire(ws, key, ++counts[key])) return;
        }
    }
};

FakeWsServer::FakeWsServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.tls->server().cert_file.string());
        impl_->tls->use_private_key_file(impl_->options.tls->server().key_file.string(), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, read back below. The socket listens before the
    // constructor returns, so a client can connect at once.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // If a client goes away between poll and accept, accept then fails instead of blocking the
    // loop.
    impl_->acceptor.non_blocking(true);
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeWsServer::~FakeWsServer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(impl_->mutex);
        impl_->stopping = true;
        // Shutting the sockets down ends reads and writes the workers are blocked in; the notify
        // below wakes the stalled ones.
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
        impl_->changed.notify_all();
    }
    // Joined before the workers are collected, so that no new one can be added after the swap.
    impl_->accept_thread.join();
    {
        std::lock_guard lk(impl_->mutex);
        workers.swap(impl_->workers);
    }
    // Joined without the mutex, since each worker still needs it for its last record().
    for (auto& t : workers) t.join();
}

std::uint16_t FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<FakeWsServer::Session> FakeWsServer::sessions() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->sessions;
}

bool FakeWsServer::wait_until(const std::function<bool(const std::vector<Session>&)>& done,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mutex);
    // `done` runs with the mutex held, so it must use its argument and not call sessions(), which
    // would deadlock. False means the limit passed with `done` still not met.
    return impl_->changed.wait_for(lk, limit, [&] { return done(impl_->sessions); });
}

std::vector<std::string> text_frames(const FakeWsServer::Session& session) {
    std::vector<std::string> out;
    for (const auto& f : session.frames) {
        if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
    }
    return out;
}

}  // namespace parlox::testing
