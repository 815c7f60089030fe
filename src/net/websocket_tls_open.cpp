// The connection and upgrade over TLS, apart from the frame operations.
#include "net/websocket_stream_ops.hpp"
#include "net/websocket_tls.hpp"

namespace parlox::net::detail {

template runtime::Task<error_code> TlsStreamLink::open(const std::string&, const std::string&, const std::string&,
                                                       const Headers&, unsigned&);

}  // namespace parlox::net::detail
