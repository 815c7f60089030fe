#pragma once

// Frames of the control socket: a 4-byte big-endian length N, then N bytes of
// JSON. Readers refuse N > 1,048,576 before reading any body byte.
//
// One codec, two faces. FrameReader and FrameWriter make progress on a stream
// socket without ever blocking (each attempt is MSG_DONTWAIT, whatever the
// descriptor's mode) and say when the socket has nothing (or no room) for now.
// The blocking face below waits for readiness with poll(); the async face on
// the runtime loop is ipc/frame_stream.hpp.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/peer.hpp"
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

// What one attempt came to when it did not fail.
enum class Progress : std::uint8_t { Done, WouldBlock };

// Who wrote a frame's bytes, as the kernel stamps each read on a socket that
// passes credentials (SO_PASSCRED): the writer of the first bytes, and the
// first later writer of another user, if any. Empty while nothing stamped
// was read.
struct FrameSenders {
    std::optional<Peer> first;
    std::optional<Peer> other;
};

// Reads one frame: the prefix, the limit check as soon as the prefix is
// whole, then exactly the body. Never reads past the frame. After an error the
// reader is spent.
class FrameReader {
public:
    // Also takes the writer of every read (senders()); for a socket that
    // passes credentials.
    void collect_senders() { collect_senders_ = true; }
    const FrameSenders& senders() const { return senders_; }

    // Takes what the socket holds now. Errors: "early eof" (ErrorKind::Io) when
    // the stream ends first, "message too large: N bytes" (ErrorKind::Protocol),
    // else the OS error ("failed to read the frame: ...").
    Result<Progress> advance(int fd);

    // Bytes taken so far, prefix included.
    std::size_t received() const { return received_; }
    // Whether the stream ended before the frame was whole.
    bool stream_ended() const { return stream_ended_; }
    // The body, once advance() said Done.
    std::string take_body() { return std::move(body_); }

private:
    ssize_t receive(int fd, char* at, std::size_t want);

    unsigned char prefix_[kFramePrefixSize] = {};
    std::uint32_t length_ = 0;
    std::string body_;
    std::size_t received_ = 0;
    bool stream_ended_ = false;
    bool collect_senders_ = false;
    FrameSenders senders_;
};

// Writes one whole frame, then shuts down the socket's writing side.
class FrameWriter {
public:
    explicit FrameWriter(std::string frame) : frame_(std::move(frame)) {}

    // Sends what the socket takes now; Done once all is out and the writing
    // side is shut. A peer that went away is EPIPE, never a signal.
    Result<Progress> advance(int fd);

    std::size_t sent() const { return sent_; }

private:
    std::string frame_;
    std::size_t sent_ = 0;
    bool shut_ = false;
};

// One phase of an exchange (reading a request, writing a reply, ...): what it
// is called in its timeout error, and its time limit, counted from the start
// of the phase (none: no limit).
struct Phase {
    std::string_view name;
    std::optional<std::chrono::steady_clock::duration> limit;
};
// "<name>: timed out after N ms" (ErrorKind::Timeout).
Error phase_timed_out(const Phase& phase);

// ---- The blocking face: clients on plain threads, tests. ----
// Drives the codec to the end, waiting with poll() within the phase's limit.
Status run_blocking(FrameReader& reader, int fd, const Phase& phase = {});
Status run_blocking(FrameWriter& writer, int fd, const Phase& phase = {});
// One frame's body.
Result<std::string> read_frame(int fd, const Phase& phase = {});
// The whole frame, then shutdown(SHUT_WR).
Status write_frame(int fd, std::string frame, const Phase& phase = {});

}  // namespace parlox::ipc
