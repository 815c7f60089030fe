#include "net/websocket_stream_ops.hpp"

namespace parlox::net::detail {
namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;

struct NoTls {
    runtime::Task<error_code> operator()(PlainWs&, const std::string&) const { co_return error_code(); }
};

}  // namespace

template struct StreamLink<PlainWs, NoTls>;

std::shared_ptr<Link> make_plain_link(runtime::Executor ex, WsLimits limits) {
    return std::make_shared<StreamLink<PlainWs, NoTls>>(std::move(ex), limits, NoTls{});
}

}  // namespace parlox::net::detail
