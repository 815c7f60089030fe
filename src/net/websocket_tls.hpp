#pragma once

// The wss stream and its TLS handshake, for the units that build the TLS
// link (websocket_tls.cpp) and instantiate its operations
// (websocket_tls_open.cpp, websocket_tls_io.cpp).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_stream_link.hpp"

namespace parlox::net::detail {

namespace ssl = asio::ssl;

// Asio's TLS stream rather than Beast's ssl_stream: Beast 1.81 declares the
// latter's async_teardown twice in ways clang takes for two functions.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Names get SNI; addresses are checked against the certificate's IP entries.
struct TlsHandshake {
    runtime::Task<error_code> operator()(TlsWs& ws, const std::string& host) const;
};

using TlsStreamLink = StreamLink<TlsWs, TlsHandshake>;

}  // namespace parlox::net::detail
