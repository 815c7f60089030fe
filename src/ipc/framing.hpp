#pragma once

// Frames of the control socket: a 4-byte big-endian length N, then
// N bytes of JSON. Readers refuse N > 1,048,576 before reading the body.
// Blocking helpers over a file descriptor; the Asio versions are in
// ipc/asio_framing.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace parlox::ipc {

inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;
inline constexpr std::size_t kFramePrefixSize = 4;

// The error texts of the frame layer.
inline constexpr std::string_view kEarlyEof = "early eof";
// "message too large: N bytes"
std::string message_too_large(std::uint64_t n);

// The 4 prefix bytes for a body of `n` bytes.
std::array<unsigned char, 4> encode_frame_length(std::uint32_t n);
std::uint32_t decode_frame_length(const unsigned char prefix[4]);
// Checks the announced length against the limit ("message too large: N bytes").
Status check_frame_length(std::uint32_t n);

// prefix + body in one buffer. Writers do not test the limit.
std::string make_frame(std::string_view body);

// ---- Blocking variants (the client's blocking path, tests). ----
// Reads exactly one frame's body from `fd`: the prefix (continuing after short
// reads), the limit check, then exactly N bytes. End of stream before that:
// Error "early eof" (ErrorKind::Io). A failed read (a time limit included):
// the OS error. Nothing after the frame is read.
Result<std::string> read_frame(int fd);
// Writes all of `bytes`, repeating partial writes (EINTR retried). A write that
// accepts nothing is a failure.
Status write_all(int fd, std::string_view bytes);
// write_all, then shutdown(fd, SHUT_WR).
Status write_frame(int fd, std::string_view frame);

}  // namespace parlox::ipc
