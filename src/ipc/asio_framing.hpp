#pragma once

// Frame reading and writing on an Asio Unix stream socket, as C++20 coroutines.
// Same rules and error texts as the blocking helpers of
// ipc/framing.hpp; no exception leaves these functions. Time limits are the
// caller's (runtime's with_timeout, or cancelling the socket).

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/command.hpp"
#include "ipc/framing.hpp"
#include "ipc/response.hpp"
#include "util/error.hpp"

namespace parlox::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// Reads one frame's body: 4 prefix bytes, the limit check (before any body byte
// is read), then exactly N bytes. "early eof" when the stream ends first;
// "message too large: N bytes" over the limit; otherwise the socket's error.
boost::asio::awaitable<Result<std::string>> async_read_frame(UnixSocket& socket);
// Writes the whole frame, then shuts down the sending direction.
boost::asio::awaitable<Status> async_write_frame(UnixSocket& socket, std::string_view frame);

// Convenience: one frame, decoded.
boost::asio::awaitable<Result<Command>> async_read_command(UnixSocket& socket);
boost::asio::awaitable<Result<Response>> async_read_response(UnixSocket& socket);

}  // namespace parlox::ipc
