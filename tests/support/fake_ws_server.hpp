#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::testing {

class TestCa;

// One frame a client sent.
struct WsFrame {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string data;             // the text, the bytes, or a close frame's reason
    bool close_has_code = false;  // a close frame carried a status code
};

// What the server does when a rule fires, in order.
struct WsAction {
    enum class Kind { Send, Pause, Close, Drop, Stall };
    Kind kind = Kind::Send;
    std::string text;
    std::chrono::milliseconds pause{0};

    static WsAction send(std::string text) { return {Kind::Send, std::move(text), {}}; }
    static WsAction wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
    static WsAction close() { return {Kind::Close, {}, {}}; }    // a close frame
    static WsAction drop() { return {Kind::Drop, {}, {}}; }      // the TCP connection, without a close frame
    static WsAction stall() { return {Kind::Stall, {}, {}}; }    // read and answer nothing more
};

// Fires on the `nth` text frame whose JSON "type" is `on`; "binary" counts
// binary frames, and "" fires once, right after the upgrade.
struct WsRule {
    std::string on;
    int nth = 1;
    std::vector<WsAction> actions;
};

// A WebSocket server on 127.0.0.1 (ws, or wss with a test CA's server
// certificate) that records what each client sent and answers by script.
class FakeWsServer {
public:
    struct Options {
        const TestCa* tls = nullptr;
        std::uint16_t refuse_status = 0;  // answer every upgrade with this HTTP status
        bool stall_upgrade = false;       // read the upgrade request and never answer
        std::vector<WsRule> rules;
    };
    struct Session {
        std::string target;
        std::vector<std::string> header_lines;  // "Name: value", as sent and in order
        std::vector<WsFrame> frames;
        bool ended = false;  // the client went or the script ended the connection
    };

    explicit FakeWsServer(Options options);
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port><path>" (wss with TLS).
    std::string url(std::string_view path = "/") const;

    std::vector<Session> sessions() const;
    // Waits until `done` holds for the sessions so far.
    bool wait_until(const std::function<bool(const std::vector<Session>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text frames of a session, in order.
std::vector<std::string> text_frames(const FakeWsServer::Session& session);

}  // namespace parlox::testing
