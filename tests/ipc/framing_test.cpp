// Frames over real sockets: the limit is tested before the body is
// read, short frames are "early eof", nothing after the first frame is read.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "ipc/asio_framing.hpp"
#include "ipc/command.hpp"
#include "ipc/framing.hpp"
#include "print.hpp"

namespace parlox::ipc {
namespace {

namespace asio = boost::asio;

// Checks the frame code across a connected pair of Unix stream sockets, first through the blocking
// calls and then through the Asio coroutines. Frames from make_frame, or a prefix with a partial
// body put together by hand, go in at a; the tests then read from b and compare the result, the
// error text or what pending still finds in the socket. A pair serves one conversation, because
// write_frame shuts down the writing side once its bytes are out. The Asio tests drive their
// coroutines to completion on the test's own thread through run.
struct SocketPair {
    int a = -1;  // the writer's end
    int b = -1;  // the reader's end
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

std::string prefix(std::uint32_t n) {
    const auto p = encode_frame_length(n);
    // The count 4 is passed because a length such as 10 begins with zero bytes, where a C-string
    // constructor would stop.
    return std::string(reinterpret_cast<const char*>(p.data()), 4);
}

// What is still waiting on the socket, without blocking.
std::string pending(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // An empty socket (-1) and end of stream (0) both end the loop, so the result does not
        // tell whether the peer has shut down.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A request body of exactly `size` bytes.
std::string speak_text_body(std::size_t size) {
    const std::string head = R"({"cmd":"speak-text","text":")";
    const std::string tail = R"("})";
    // The head is 28 characters and the tail 2, so the text gets size - 30. A size below 30 would
    // wrap the unsigned subtraction to a huge count and make the string constructor throw.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(FrameLength, BigEndianPrefix) {
    EXPECT_EQ(prefix(0x1E), std::string("\x00\x00\x00\x1e", 4));
    EXPECT_EQ(prefix(0x01020304), "\x01\x02\x03\x04");
    const unsigned char p[4] = {0x00, 0x10, 0x00, 0x01};
    // 0x00100001 is 1048576 + 1, the first length past the limit.
    EXPECT_EQ(decode_frame_length(p), 1048577u);
    EXPECT_TRUE(check_frame_length(kMaxFrameBody).has_value());
    ASSERT_FALSE(check_frame_length(kMaxFrameBody + 1).has_value());
    EXPECT_EQ(check_frame_length(kMaxFrameBody + 1).error().message(), "message too large: 1048577 bytes");
    EXPECT_EQ(check_frame_length(0xFFFFFFFFu).error().message(), "message too large: 4294967295 bytes");
}

TEST(FrameEncode, StatusRequestFrame) {
    auto frame = encode_command(cmd::Status{});
    ASSERT_TRUE(frame.has_value());
    // The body `{"cmd":"status"}` has 16 bytes, hence 0x10 in the last prefix byte.
    EXPECT_EQ(*frame, std::string("\x00\x00\x00\x10", 4) + R"({"cmd":"status"})");
    EXPECT_EQ(make_frame(""), std::string(4, '\0'));
}

// ---------------------------------------------------------------- blocking

TEST(BlockingFrames, BodyOfExactlyTheLimitIsRead) {
    SocketPair s;
    ASSERT_GE(s.a, 0);
    const std::string body = speak_text_body(kMaxFrameBody);
    ASSERT_EQ(body.size(), 1048576u);
    // The write runs on its own thread because a frame of over a mebibyte may not fit in the
    // socket buffer; written first on this thread, it could block with nobody reading.
    std::thread writer([&] { EXPECT_TRUE(write_frame(s.a, make_frame(body)).has_value()); });
    auto got = read_frame(s.b);
    // Joins before the first ASSERT: an early return with the thread still joinable would end the
    // whole process through std::terminate.
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().full_text();
    EXPECT_EQ(got->size(), kMaxFrameBody);
    auto c = decode_command(*got);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(describe_command(*c), "SpeakText { " + std::to_string(kMaxFrameBody - 30) + " chars }");
}

TEST(BlockingFrames, OverTheLimitIsRefusedBeforeAnyBodyByte) {
    SocketPair s;
    ASSERT_TRUE(write_all(s.a, prefix(kMaxFrameBody + 1) + "abcdefghij").has_value());
    auto got = read_frame(s.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "message too large: 1048577 bytes");
    // Every body byte is still there.
    EXPECT_EQ(pending(s.b), "abcdefghij");
}

TEST(BlockingFrames, ShortPrefixIsEarlyEof) {
    SocketPair s;
    // write_frame sends the bytes as given, without checking that they form a frame, and its
    // shutdown is what lets the reader see the end instead of waiting for two more bytes.
    ASSERT_TRUE(write_frame(s.a, std::string("\x00\x00", 2)).has_value());
    auto got = read_frame(s.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "early eof");
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
}

TEST(BlockingFrames, ShortBodyIsEarlyEof) {
    SocketPair s;
    ASSERT_TRUE(write_frame(s.a, prefix(10) + "12345").has_value());
    auto got = read_frame(s.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "early eof");
}

TEST(BlockingFrames, NothingAtAllIsEarlyEof) {
    SocketPair s;
    ::shutdown(s.a, SHUT_WR);
    auto got = read_frame(s.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "early eof");
}

TEST(BlockingFrames, EmptyBodyIsReadButDoesNotDecode) {
    SocketPair s;
    ASSERT_TRUE(write_frame(s.a, make_frame("")).has_value());
    auto got = read_frame(s.b);
    ASSERT_TRUE(got.has_value());
    // A length of zero is a complete frame, unlike a closed stream; it is the decoder that refuses
    // the empty body.
    EXPECT_TRUE(got->empty());
    auto c = decode_command(*got);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "EOF while parsing a value at line 1 column 0");
}

TEST(BlockingFrames, OnlyTheFirstFrameIsRead) {
    SocketPair s;
    const std::string second = make_frame(R"({"cmd":"cancel"})");
    ASSERT_TRUE(write_frame(s.a, make_frame(R"({"cmd":"status"})") + second).has_value());
    auto got = read_frame(s.b);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"cmd":"status"})");
    EXPECT_EQ(pending(s.b), second);
}

TEST(BlockingFrames, WriteFrameShutsDownTheWritingSide) {
    SocketPair s;
    ASSERT_TRUE(write_frame(s.a, make_frame("{}")).has_value());
    ASSERT_TRUE(read_frame(s.b).has_value());
    char c;
    EXPECT_EQ(::read(s.b, &c, 1), 0);  // end of stream
}

TEST(BlockingFrames, ReadTimeLimitIsAnOsError) {
    SocketPair s;
    // 50,000 microseconds is 50 ms. Nothing is ever written, so the read can end only through this
    // timeout.
    timeval tv{0, 50'000};
    ASSERT_EQ(::setsockopt(s.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    auto got = read_frame(s.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().os_error() == EAGAIN || got.error().os_error() == EWOULDBLOCK);
}

TEST(BlockingFrames, WriteToAClosedPeerFailsWithoutSignal) {
    SocketPair s;
    ::close(s.b);
    // Keeps the destructor from closing the same descriptor number a second time, when it may
    // already belong to something else.
    s.b = -1;
    auto r = write_frame(s.a, make_frame("{}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_error(), EPIPE);
}

// ---------------------------------------------------------------- Asio

struct AsioPair {
    // Declared before the sockets so that it is built first and destroyed last; both sockets refer
    // to it.
    asio::io_context ctx;
    UnixSocket a{ctx};
    UnixSocket b{ctx};
    AsioPair() { asio::local::connect_pair(a, b); }
};

// Runs one coroutine to its end and returns its value, or nullopt if it threw. Anything else
// already spawned on ctx runs as well, and ctx.run returns only when all of it has finished.
template <typename T>
std::optional<T> run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&out](std::exception_ptr e, T value) {
        if (!e) out = std::move(value);
    });
    ctx.run();
    // A context that has run out of work stays stopped, and a later run on it would return at
    // once; restart makes a second call on the same pair possible.
    ctx.restart();
    return out;
}

TEST(AsioFrames, BodyOfExactlyTheLimitIsRead) {
    AsioPair p;
    const std::string frame = make_frame(speak_text_body(kMaxFrameBody));
    std::optional<Status> wrote;
    // Only queues the writer. It makes progress inside the run call below, interleaved with the
    // reader, which is what stops a full socket buffer from stalling this single thread.
    asio::co_spawn(p.ctx, async_write_frame(p.a, frame), [&wrote](std::exception_ptr, Status s) { wrote = s; });
    auto got = run(p.ctx, async_read_command(p.b));
    ASSERT_TRUE(got.has_value());
    // The outer optional tells whether the coroutine ended without an exception, the inner result
    // whether the read and decode succeeded.
    ASSERT_TRUE(got->has_value()) << got->error().message();
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(wrote->has_value());
    EXPECT_EQ(std::get<cmd::SpeakText>(**got).text.size(), kMaxFrameBody - 30);
}

TEST(AsioFrames, OverTheLimitIsRefusedBeforeAnyBodyByte) {
    AsioPair p;
    ASSERT_TRUE(write_all(p.a.native_handle(), prefix(kMaxFrameBody + 1) + "abcdefghij").has_value());
    auto got = run(p.ctx, async_read_frame(p.b));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message(), "message too large: 1048577 bytes");
    EXPECT_EQ(pending(p.b.native_handle()), "abcdefghij");
}

TEST(AsioFrames, ShortFramesAreEarlyEof) {
    // Two prefix bytes, half of a ten-byte body, and nothing at all. Each case needs a fresh pair
    // because write_frame ends the stream.
    for (const std::string& bytes : {std::string("\x00\x00", 2), prefix(10) + "12345", std::string()}) {
        AsioPair p;
        ASSERT_TRUE(write_frame(p.a.native_handle(), bytes).has_value());
        auto got = run(p.ctx, async_read_frame(p.b));
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().message(), "early eof");
    }
}

TEST(AsioFrames, ReplyRoundTripAndShutdown) {
    AsioPair p;
    auto frame = encode_response(ok_reply(ActivityState::Recording));
    ASSERT_TRUE(frame.has_value());
    auto wrote = run(p.ctx, async_write_frame(p.a, *frame));
    ASSERT_TRUE(wrote.has_value() && wrote->has_value());
    auto got = run(p.ctx, async_read_response(p.b));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, ok_reply(ActivityState::Recording));
    char c;
    EXPECT_EQ(::read(p.b.native_handle(), &c, 1), 0);
}

TEST(AsioFrames, OnlyTheFirstFrameIsRead) {
    AsioPair p;
    const std::string second = make_frame(R"({"cmd":"cancel"})");
    ASSERT_TRUE(write_all(p.a.native_handle(), make_frame(R"({"cmd":"status"})") + second).has_value());
    auto got = run(p.ctx, async_read_command(p.b));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, Command(cmd::Status{}));
    // An intact second frame shows that the coroutine reads no further than the length it was
    // given, with no read-ahead that would lose bytes.
    EXPECT_EQ(pending(p.b.native_handle()), second);
}

TEST(AsioFrames, DecodeFailureIsReported) {
    AsioPair p;
    ASSERT_TRUE(write_all(p.a.native_handle(), make_frame(R"({"cmd":"status"} {})")).has_value());
    auto got = run(p.ctx, async_read_command(p.b));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    // The object ends in column 16, a space follows, and the second object opens in column 18.
    EXPECT_EQ(got->error().message(), "trailing characters at line 1 column 18");
}

}  // namespace
}  // namespace parlox::ipc
