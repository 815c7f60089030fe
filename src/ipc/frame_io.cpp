/*
 * Sends and receives frames made of a 4-byte big-endian length and a body, over sockets that may
 * deliver them in pieces. FrameReader and FrameWriter keep their byte counts between calls, so
 * advance can be called again after WouldBlock and continues where it stopped. run_with_poll
 * drives either of them, alternating advance with poll until the frame is done, an error occurs or
 * the phase's limit passes. read_frame and write_frame wrap this for a single frame.
 */
#include "ipc/frame_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/timeout.hpp"

namespace parlox::ipc {

std::string message_too_large(std::uint64_t n) { return "message too large: " + std::to_string(n) + " bytes"; }

// Most significant byte first: 258 becomes 0, 0, 1, 2.
std::array<unsigned char, 4> encode_frame_length(std::uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

std::uint32_t decode_frame_length(const unsigned char prefix[4]) {
    // Each byte is widened to unsigned before the shift; as a promoted int, a first byte of 128 or
    // more would be shifted into the sign bit.
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
           std::uint32_t{prefix[3]};
}

// A length equal to the limit still passes.
Status check_frame_length(std::uint32_t n) {
    if (n > kMaxFrameBody) return std::unexpected(Error(message_too_large(n), ErrorKind::Protocol));
    return {};
}

// The body's size must fit the 32-bit prefix. An empty body yields a frame of four zero bytes.
std::string make_frame(std::string_view body) {
    std::string frame;
    frame.resize(kFramePrefixSize + body.size());
    const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    std::memcpy(frame.data(), prefix.data(), prefix.size());
    if (!body.empty()) std::memcpy(frame.data() + kFramePrefixSize, body.data(), body.size());
    return frame;
}

// Both paths return what recv would: a byte count, 0 at end of stream, or -1 with errno set, which
// advance relies on.
ssize_t FrameReader::receive(int fd, char* at, std::size_t want) {
    if (!collect_senders_) return ::recv(fd, at, want, MSG_DONTWAIT);
    iovec iov{at, want};
    // Room for the credentials only: descriptors a peer passes along do not
    // fit, and the kernel drops them instead of giving them to us.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred))) {
            continue;
        }
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        const Peer writer{cred.uid, cred.pid};
        // Keeps the first writer and the first later one with a different uid: uids 1000, 1000, 0
        // leave 1000 and 0. A new pid under the same uid is not recorded.
        if (!senders_.first) {
            senders_.first = writer;
        } else if (!senders_.other && writer.uid != senders_.first->uid) {
            senders_.other = writer;
        }
    }
    return n;
}

Result<Progress> FrameReader::advance(int fd) {
    for (;;) {
        // received_ counts prefix and body together, so 10 means six body bytes are in. Asking
        // only for what is left of the current part keeps bytes after the frame in the socket.
        const bool in_prefix = received_ < kFramePrefixSize;
        char* at = nullptr;
        std::size_t want = 0;
        if (in_prefix) {
            at = reinterpret_cast<char*>(prefix_) + received_;
            want = kFramePrefixSize - received_;
        } else {
            const std::size_t got = received_ - kFramePrefixSize;
            // Checked before receiving, so an empty body completes at once; a zero-byte read would
            // return 0 and look like end of stream.
            if (got == length_) return Progress::Done;
            at = body_.data() + got;
            want = length_ - got;
        }
        const ssize_t n = receive(fd, at, want);
        if (n > 0) {
            received_ += static_cast<std::size_t>(n);
            if (in_prefix && received_ == kFramePrefixSize) {
                length_ = decode_frame_length(prefix_);
                // The length is checked before the body is allocated, so a peer cannot make the
                // reader reserve more than the limit.
                if (auto ok = check_frame_length(length_); !ok) return std::unexpected(ok.error());
                body_.resize(length_);
            }
        } else if (n == 0) {
            // End of stream before the frame is complete is an error, even with no byte received;
            // the flag tells it apart from other failures.
            stream_ended_ = true;
            return std::unexpected(Error(std::string(kEarlyEof), ErrorKind::Io));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::WouldBlock;
        } else if (errno != EINTR) {
            return std::unexpected(Error::from_errno("failed to read the frame", errno));
        }
    }
}

Result<Progress> FrameWriter::advance(int fd) {
    while (sent_ < frame_.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t n = ::send(fd, frame_.data() + sent_, frame_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(Error("failed to write whole buffer", ErrorKind::Io));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::WouldBlock;
        } else if (errno != EINTR) {
            return std::unexpected(Error::from_errno("failed to write the frame", errno));
        }
    }
    // Closing only the writing side lets the peer see the end of the request while a reply can
    // still be read. The flag keeps a further call after Done from shutting down again.
    if (!shut_) {
        if (::shutdown(fd, SHUT_WR) != 0) {
            return std::unexpected(Error::from_errno("failed to shut down the writing side", errno));
        }
        shut_ = true;
    }
    return Progress::Done;
}

Error phase_timed_out(const Phase& phase) {
    Error e(std::string(phase.name), ErrorKind::Timeout);
    e.with_cause(runtime::timeout_message(phase.limit.value_or(std::chrono::steady_clock::duration::zero())));
    return e;
}

namespace {

template <typename Codec>
Status run_with_poll(Codec& codec, int fd, short events, const Phase& phase) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // The deadline is fixed once, so partial progress and interrupted waits do not extend it.
    if (phase.limit) deadline = Clock::now() + *phase.limit;
    for (;;) {
        // Trying before waiting lets a frame that is already available finish without a poll, even
        // under a zero limit.
        auto step = codec.advance(fd);
        if (!step) return std::unexpected(step.error());
        if (*step == Progress::Done) return {};
        int wait_ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return std::unexpected(phase_timed_out(phase));
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. A longer
            // wait than an int holds is capped, and the loop then computes the rest.
            wait_ms = static_cast<int>(
                std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
        }
        pollfd p{fd, events, 0};
        // The returned events are not examined: after a timeout, a hangup or a signal, the next
        // advance or the deadline check settles the outcome.
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            return std::unexpected(Error::from_errno("failed to wait for the socket", errno));
        }
    }
}

}  // namespace

Status run_blocking(FrameReader& reader, int fd, const Phase& phase) { return run_with_poll(reader, fd, POLLIN, phase); }

Status run_blocking(FrameWriter& writer, int fd, const Phase& phase) {
    return run_with_poll(writer, fd, POLLOUT, phase);
}

Result<std::string> read_frame(int fd, const Phase& phase) {
    FrameReader reader;
    if (auto done = run_blocking(reader, fd, phase); !done) return std::unexpected(done.error());
    return reader.take_body();
}

// Expects the complete frame, prefix included, as make_frame builds it.
Status write_frame(int fd, std::string frame, const Phase& phase) {
    FrameWriter writer(std::move(frame));
    return run_blocking(writer, fd, phase);
}

}  // namespace parlox::ipc
