#pragma once

// The one WebSocket client (ws and wss). A connection is two halves: a
// sender any task may write through, and a channel of events that one
// reader coroutine of the connection fills, so a caller waits for the next
// event with its own limit while the read itself is never cancelled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "net/http_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::net {

struct WsLimits {
    // Name lookup, TCP, TLS and the upgrade together.
    std::chrono::milliseconds connect{30'000};
    // Each frame written.
    std::chrono::milliseconds write{30'000};
    // The closing frame and the peer's answer to it (Beast reads that answer
    // in the same operation); the socket closes when this passes.
    std::chrono::milliseconds close{1'000};
};

struct WsRequest {
    std::string url;  // ws:// or wss://, path and query included
    // The upgrade request's fields, exactly these and in this order. The
    // value given for "Sec-WebSocket-Key" is replaced by the client's own
    // fresh key. A value holding CR, LF or NUL is refused before connecting.
    Headers headers;
    WsLimits limits;
    std::size_t event_capacity = 64;
};

// "Sec-WebSocket-Key", "Sec-WebSocket-Version: 13", "Connection: Upgrade",
// "Upgrade: websocket": the fields every upgrade starts with.
Headers websocket_upgrade_headers();

struct WsText {
    std::string text;
};
struct WsBinary {
    std::string bytes;
};
// The peer sent a close frame.
struct WsClose {};
// The connection ended without one: end of stream, reset, TLS truncation.
struct WsEnd {};
// Anything else that ended the reading is an Error.
using WsEvent = std::variant<WsText, WsBinary, WsClose, WsEnd, Error>;

// Along the cause chain when the server answered the upgrade with another
// status than 101.
struct WsUpgradeRefused : ErrorDetail {
    std::uint16_t status = 0;
    explicit WsUpgradeRefused(std::uint16_t s) : status(s) {}
};

struct WebSocket;
runtime::Task<Result<WebSocket>> connect_websocket(WsRequest request);

// The writing half; copies share the connection, which closes (without a
// close frame) once every copy is gone.
class WsSender {
public:
    WsSender() = default;

    // Each frame waits for the one before; a write that takes longer than the
    // write limit ends the connection with a "timed out" error.
    runtime::Task<Status> send_text(std::string text) const;
    runtime::Task<Status> send_binary(std::string bytes) const;
    // Sends a close frame without a status code and ends the connection,
    // within the close limit; the outcome is not reported.
    runtime::Task<void> close() const;

    struct Connection;

private:
    friend runtime::Task<Result<WebSocket>> connect_websocket(WsRequest request);
    explicit WsSender(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
    std::shared_ptr<Connection> conn_;
};

struct WebSocket {
    WsSender sender;
    // Messages in order, then one WsClose, WsEnd or Error, then the end.
    runtime::Receiver<WsEvent> events;
};

// Connects and upgrades. A wss peer must present a certificate for the
// URL's host that the default trust store (SSL_CERT_FILE honoured) verifies.
runtime::Task<Result<WebSocket>> connect_websocket(WsRequest request);

}  // namespace parlox::net
