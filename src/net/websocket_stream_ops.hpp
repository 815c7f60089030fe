/*
 * Carries one WebSocket connection from connect to close over a stream type given as template
 * argument. open connects TCP, lets Secure add its layer and performs the upgrade; after that
 * write, read and close_frame each await one Beast operation. Beast allows one outstanding write
 * at a time, so callers must not let writes overlap.
 */
#pragma once

// The operations of StreamLink, for the units that instantiate them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/websocket.hpp>

#include "net/websocket_stream_link.hpp"
#include "runtime/asio.hpp"

namespace parlox::net::detail {

// Completion without exceptions, and deaf to the awaiting task's
// cancellation: a Beast operation is never cancelled half-way; only the
// client's watchdogs end one, by closing the socket.
inline auto uncancelled() {
    return asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), runtime::use_task));
}

inline void set_fields(websocket::request_type& req, const Headers& headers) {
    // Beast generated this key and checks the server's answer against it, so it is copied before
    // the fields are erased.
    const std::string key(req[http::field::sec_websocket_key]);
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);
    for (const auto& [name, value] : headers.fields()) {
        // The caller's headers have to include Sec-WebSocket-Key: the entry fixes its place and
        // spelling, while the value sent is Beast's. insert keeps repeated names as separate
        // fields.
        req.insert(name, beast::iequals(name, "Sec-WebSocket-Key") ? std::string_view(key) : std::string_view(value));
    }
}

template <typename Ws, typename Secure>
runtime::Task<error_code> StreamLink<Ws, Secure>::open(const std::string& host, const std::string& port,
                                                       const std::string& target, const Headers& headers,
                                                       unsigned& status) {
    if (auto cec = co_await connect_tcp(resolver, beast::get_lowest_layer(ws), host, port)) co_return cec;
    auto securing = secure_(ws, host);
    if (auto sec = co_await std::move(securing)) co_return sec;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) { set_fields(req, headers); }));
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, host, target, uncancelled());
    // Stored before the error is looked at: a refused upgrade, say with a 401, returns its status
    // along with wec.
    status = response.result_int();
    co_return wec;
}

template <typename Ws, typename Secure>
runtime::Task<error_code> StreamLink<Ws, Secure>::write(bool text, std::string data) {
    ws.text(text);
    // data is a by-value parameter, so it lives in the coroutine frame until the write has
    // finished.
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), uncancelled());
    co_return ec;
}

template <typename Ws, typename Secure>
runtime::Task<error_code> StreamLink<Ws, Secure>::read(std::string& data, bool& text) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, uncancelled());
    text = ws.got_text();
    // On an error data keeps its former content, though text has been set.
    if (!ec) data = beast::buffers_to_string(buffer.data());
    co_return ec;
}

template <typename Ws, typename Secure>
runtime::Task<error_code> StreamLink<Ws, Secure>::close_frame() {
    auto [ec] = co_await ws.async_close(websocket::close_reason(), uncancelled());
    co_return ec;
}

}  // namespace parlox::net::detail
