// Frames over TLS: written, read and the closing handshake.
#include "net/websocket_stream_ops.hpp"
#include "net/websocket_tls.hpp"

namespace parlox::net::detail {

template runtime::Task<error_code> TlsStreamLink::write(bool, std::string);
template runtime::Task<error_code> TlsStreamLink::read(std::string&, bool&);
template runtime::Task<error_code> TlsStreamLink::close_frame();

}  // namespace parlox::net::detail
