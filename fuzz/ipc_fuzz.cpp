// Random bytes into the control protocol's readers: the frame reader fed in
// chunks over a socket, decode_command and decode_response. None may crash,
// hang or allocate without bound; whatever decodes must encode and decode
// again to the same value, and its frame must cross a socket through the
// writer and the reader unchanged.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/command.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/response.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace parlox::ipc;
using parlox::UniqueFd;

void check(bool ok) {
    if (!ok) std::abort();
}

struct SocketPair {
    UniqueFd writer;
    UniqueFd reader;
    SocketPair() {
        int fds[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        writer.reset(fds[0]);
        reader.reset(fds[1]);
    }
};

// The writer and the reader take turns on one thread: neither blocks, so a
// frame larger than the socket's buffer crosses too.
void frame_round_trip(const std::string& body) {
    SocketPair s;
    FrameWriter writer(make_frame(body));
    FrameReader reader;
    bool wrote = false;
    for (;;) {
        if (!wrote) {
            auto w = writer.advance(s.writer.get());
            check(w.has_value());
            wrote = *w == Progress::Done;
        }
        auto r = reader.advance(s.reader.get());
        check(r.has_value());
        if (*r == Progress::Done) break;
    }
    check(wrote && reader.take_body() == body);
}

void decode_both(std::string_view body) {
    if (auto c = decode_command(body)) {
        (void)describe_command(*c);
        (void)debug_string(*c);
        auto again = encode_command_body(*c);
        check(again.has_value());
        auto back = decode_command(*again);
        check(back.has_value() && *back == *c);
        frame_round_trip(*again);
    }
    if (auto r = decode_response(body)) {
        (void)debug_string(*r);
        auto again = encode_response_body(*r);
        check(again.has_value());
        auto back = decode_response(*again);
        check(back.has_value() && *back == *r);
        frame_round_trip(*again);
    }
}

// The whole input is the stream, so that a seed is a frame as it travels;
// the chunk size follows from the input's length (bytes after a frame change
// it). Each chunk is written only once the reader has taken everything before
// it, and the stream ends after the last.
void chunked_reader(const std::uint8_t* data, std::size_t size) {
    const std::size_t chunk = 1 + size % 16;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    SocketPair s;
    FrameReader reader;
    std::size_t written = 0;
    for (;;) {
        auto step = reader.advance(s.reader.get());
        if (!step) {
            // Refused on its length, or cut short: never after reading past what was sent.
            check(reader.received() <= written);
            check(!reader.stream_ended() || written == input.size());
            return;
        }
        if (*step == Progress::Done) {
            const std::string body = reader.take_body();
            check(body.size() <= kMaxFrameBody);
            check(reader.received() == kFramePrefixSize + body.size());
            check(input.substr(kFramePrefixSize, body.size()) == body);
            decode_both(body);
            return;
        }
        check(reader.received() == written);
        if (written == input.size()) {
            ::shutdown(s.writer.get(), SHUT_WR);
            continue;
        }
        const std::size_t n = std::min(chunk, input.size() - written);
        check(::send(s.writer.get(), input.data() + written, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
        written += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode_both(std::string_view(reinterpret_cast<const char*>(data), size));
    chunked_reader(data, size);
    return 0;
}
