#pragma once

// The Link over one Beast WebSocket stream type; included only by the units
// that build or instantiate it.

#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/websocket_link.hpp"
#include "runtime/asio.hpp"

namespace parlox::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Name lookup and the TCP connection, the same for every stream: compiled
// once, in websocket_plain.cpp.
runtime::Task<error_code> connect_tcp(tcp::resolver& resolver, beast::tcp_stream& stream, const std::string& host,
                                      const std::string& port);

// `Secure` opens the TLS layer between the TCP connection and the upgrade.
// The operations are defined in websocket_stream_ops.hpp and instantiated
// per stream in units of their own (each Beast operation over TLS is heavy
// to compile).
template <typename Ws, typename Secure>
struct StreamLink : Link {
    template <typename... A>
    StreamLink(runtime::Executor e, WsLimits l, Secure secure, A&&... stream_args)
        : Link(e, l),
          resolver(runtime::asio_executor(e)),
          ws(asio::make_strand(runtime::asio_executor(e)), std::forward<A>(stream_args)...),
          secure_(std::move(secure)) {}

    runtime::Task<error_code> open(const std::string& host, const std::string& port, const std::string& target,
                                   const Headers& headers, unsigned& status) override;
    runtime::Task<error_code> write(bool text, std::string data) override;
    runtime::Task<error_code> read(std::string& data, bool& text) override;
    runtime::Task<error_code> close_frame() override;

    void close_socket() override {
        resolver.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    tcp::resolver resolver;
    Ws ws;
    Secure secure_;
};

}  // namespace parlox::net::detail
