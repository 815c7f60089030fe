/*
 * Moves single length-prefixed frames over a Unix stream socket as coroutines that return failures
 * as values. The readers of commands and responses fetch one frame body and hand it to the
 * matching JSON decoder. The writer ends by closing its sending direction, so a socket can send
 * one frame and then only receive.
 */
#include "ipc/asio_framing.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace parlox::ipc {

namespace asio = boost::asio;

namespace {

Error io_error(const boost::system::error_code& ec, const char* what) {
    // Asio's eof has its own category, so it is matched before the errno test; `what` is dropped
    // in favour of the fixed text.
    if (ec == asio::error::eof) return Error(std::string(kEarlyEof), ErrorKind::Io);
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        // In these two categories the value is an errno on POSIX, so it can be kept as the error's
        // number.
        return Error::from_errno(what, ec.value());
    }
    Error e(what, ErrorKind::Io);
    e.with_cause(ec.message());
    return e;
}

}  // namespace

asio::awaitable<Result<std::string>> async_read_frame(UnixSocket& socket) {
    boost::system::error_code ec;
    unsigned char prefix[4];
    // redirect_error puts a failure into ec; plain use_awaitable would throw it.
    co_await asio::async_read(socket, asio::buffer(prefix, sizeof prefix), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec, "failed to read the frame"));
    const std::uint32_t n = decode_frame_length(prefix);
    if (auto s = check_frame_length(n); !s) co_return std::unexpected(s.error());
    std::string body;
    // A zero length is a successful read of an empty body; judging it is left to the decoder.
    if (n == 0) co_return body;
    body.resize(n);
    co_await asio::async_read(socket, asio::buffer(body.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec, "failed to read the frame"));
    co_return body;
}

asio::awaitable<Status> async_write_frame(UnixSocket& socket, std::string_view frame) {
    boost::system::error_code ec;
    const std::size_t written = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec, "failed to write the frame"));
    if (written != frame.size()) co_return std::unexpected(Error("failed to write whole buffer", ErrorKind::Io));
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return std::unexpected(io_error(ec, "failed to shut down the writing side"));
    co_return Status{};
}

asio::awaitable<Result<Command>> async_read_command(UnixSocket& socket) {
    auto body = co_await async_read_frame(socket);
    if (!body) co_return std::unexpected(body.error());
    co_return decode_command(*body);
}

asio::awaitable<Result<Response>> async_read_response(UnixSocket& socket) {
    auto body = co_await async_read_frame(socket);
    if (!body) co_return std::unexpected(body.error());
    co_return decode_response(*body);
}

}  // namespace parlox::ipc
