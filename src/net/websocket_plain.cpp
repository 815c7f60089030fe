/*
 * Builds the unencrypted link by instantiating StreamLink over a bare TCP stream with a security
 * step that does nothing, and holds the lookup and connect step that StreamLink::open runs for
 * plain and TLS streams alike.
 */
#include "net/websocket_stream_ops.hpp"

namespace parlox::net::detail {
namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;

struct NoTls {
    runtime::Task<error_code> operator()(PlainWs&, const std::string&) const { co_return error_code(); }
};

}  // namespace

runtime::Task<error_code> connect_tcp(tcp::resolver& resolver, beast::tcp_stream& stream, const std::string& host,
                                      const std::string& port) {
    auto [rec, results] = co_await resolver.async_resolve(host, port, uncancelled());
    if (rec) co_return rec;
    // Tries the resolved endpoints one after another until one accepts.
    auto [cec, endpoint] = co_await stream.async_connect(results, uncancelled());
    co_return cec;
}

template struct StreamLink<PlainWs, NoTls>;

std::shared_ptr<Link> make_plain_link(runtime::Executor ex, WsLimits limits) {
    return std::make_shared<StreamLink<PlainWs, NoTls>>(std::move(ex), limits, NoTls{});
}

}  // namespace parlox::net::detail
