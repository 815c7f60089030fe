/*
 * Builds the TLS link and performs its client handshake. make_tls_link creates a stream whose
 * context uses the default CA paths; StreamLink::open then calls TlsHandshake between the TCP
 * connection and the WebSocket upgrade, and it fails unless the certificate verifies for the host.
 */
#include "net/websocket_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/asio.hpp"

namespace parlox::net::detail {
namespace {

// Keeps the TLS context alive as long as the stream that uses it.
struct TlsContext {
    ssl::context ctx{ssl::context::tls_client};
};

// TlsContext is the first base so that ctx is built before the stream that refers to it and
// destroyed after it.
struct TlsLink final : TlsContext, TlsStreamLink {
    TlsLink(runtime::Executor e, WsLimits l) : TlsContext(), TlsStreamLink(e, l, TlsHandshake{}, prepared(ctx)) {}
    static ssl::context& prepared(ssl::context& c) {
        c.set_default_verify_paths();
        return c;
    }
};

}  // namespace

runtime::Task<error_code> TlsHandshake::operator()(TlsWs& ws, const std::string& host) const {
    auto& tls = ws.next_layer();
    error_code ip_ec;
    asio::ip::make_address(host, ip_ec);
    // A host that parses as an IP address leaves ip_ec clear and skips SNI, which carries DNS
    // names only.
    if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client,
                                              asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                                          runtime::use_task)));
    co_return hec;
}

std::shared_ptr<Link> make_tls_link(runtime::Executor ex, WsLimits limits) {
    return std::make_shared<TlsLink>(std::move(ex), limits);
}

}  // namespace parlox::net::detail
