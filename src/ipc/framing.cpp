/*
 * Blocking codec for length-prefixed frames on a file descriptor. Reading takes the prefix,
 * decodes it, checks the limit and only then takes the body; writing sends a buffer that already
 * carries its prefix, then ends the outgoing stream. Nothing is kept between calls, so after an
 * error in mid-frame the descriptor is no longer at a frame boundary.
 */
#include "ipc/framing.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace parlox::ipc {

namespace {

// Reads exactly `len` bytes, continuing after short reads.
Status read_exact(int fd, char* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The error is the same whether the stream ended before the first byte or halfway
            // through.
            return std::unexpected(Error(std::string(kEarlyEof), ErrorKind::Io));
        } else if (errno != EINTR) {
            // EINTR falls through to another round with `done` unchanged; any other errno ends the
            // read.
            return std::unexpected(Error::from_errno("failed to read the frame", errno));
        }
    }
    return {};
}

}  // namespace

std::string message_too_large(std::uint64_t n) { return "message too large: " + std::to_string(n) + " bytes"; }

std::array<unsigned char, 4> encode_frame_length(std::uint32_t n) {
    // 258 becomes 00 00 01 02, whatever the byte order of the host.
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

std::uint32_t decode_frame_length(const unsigned char prefix[4]) {
    // Widened before shifting: a byte of 0x80 or more, promoted to int, would reach the sign bit
    // at << 24.
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
           std::uint32_t{prefix[3]};
}

Status check_frame_length(std::uint32_t n) {
    if (n > kMaxFrameBody) return std::unexpected(Error(message_too_large(n), ErrorKind::Protocol));
    return {};
}

std::string make_frame(std::string_view body) {
    std::string frame;
    frame.resize(kFramePrefixSize + body.size());
    const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    std::memcpy(frame.data(), prefix.data(), prefix.size());
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!body.empty()) std::memcpy(frame.data() + kFramePrefixSize, body.data(), body.size());
    return frame;
}

Result<std::string> read_frame(int fd) {
    unsigned char prefix[4];
    if (auto s = read_exact(fd, reinterpret_cast<char*>(prefix), sizeof prefix); !s) return std::unexpected(s.error());
    const std::uint32_t n = decode_frame_length(prefix);
    // Must precede the resize: the peer chooses this number, and it sizes the allocation.
    if (auto s = check_frame_length(n); !s) return std::unexpected(s.error());
    std::string body;
    if (n == 0) return body;
    body.resize(n);
    if (auto s = read_exact(fd, body.data(), n); !s) return std::unexpected(s.error());
    return body;
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    bool use_send = true;
    while (done < bytes.size()) {
        ssize_t n;
        if (use_send) {
            n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) {
                // Not a socket, a pipe for instance. Nothing was sent, so write() carries on from
                // the same offset.
                use_send = false;
                continue;
            }
        } else {
            n = ::write(fd, bytes.data() + done, bytes.size() - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(Error("failed to write whole buffer", ErrorKind::Io));
        } else if (errno != EINTR) {
            return std::unexpected(Error::from_errno("failed to write the frame", errno));
        }
    }
    return {};
}

Status write_frame(int fd, std::string_view frame) {
    if (auto s = write_all(fd, frame); !s) return s;
    // A descriptor that is not a socket has no writing side to shut, so ENOTSOCK counts as
    // success.
    if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTSOCK) {
        return std::unexpected(Error::from_errno("failed to shut down the writing side", errno));
    }
    return {};
}

}  // namespace parlox::ipc
