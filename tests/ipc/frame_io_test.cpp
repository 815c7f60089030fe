// Frames over real sockets, through the one codec and both of its faces: the
// limit is tested before the body is read, short frames are "early eof",
// nothing after the first frame is read, and each phase keeps its time limit.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ipc/command.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/frame_stream.hpp"
#include "print.hpp"
#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

namespace parlox::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives FrameReader and FrameWriter over connected socket pairs, where a frame is a four-byte
// big-endian length followed by the body. The first tests call advance() by hand and look at each
// step. The Faces suite then runs the same expectations through run_blocking and through
// FrameStream on a runtime loop. Tests write raw bytes into end a of a SocketPair to make split,
// cut-off or oversized frames, and read from end b. Whatever the reader leaves on the socket is
// checked with pending().
struct SocketPair {
    UniqueFd a;  // the writer's end
    UniqueFd b;  // the reader's end
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a.reset(fds[0]);
            b.reset(fds[1]);
        }
    }
    void send(std::string_view bytes) const {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the whole test program.
        ASSERT_EQ(::send(a.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Shuts only the sending direction: the reader first gets the bytes already sent and then the
    // end of the stream.
    void send_and_end(std::string_view bytes) const {
        send(bytes);
        ::shutdown(a.get(), SHUT_WR);
    }
};

std::string prefix(std::uint32_t n) {
    const auto p = encode_frame_length(n);
    // The length is given explicitly because the prefix usually contains zero bytes. Built as a C
    // string, the prefix of 3 would come out empty.
    return std::string(reinterpret_cast<const char*>(p.data()), 4);
}

// What is still waiting on the socket, without blocking.
std::string pending(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Stops both at the end of the stream, where recv gives 0, and when nothing more is
        // waiting, where it gives -1.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A request body of exactly `size` bytes.
std::string speak_text_body(std::size_t size) {
    const std::string head = R"({"cmd":"speak-text","text":")";
    const std::string tail = R"("})";
    // The wrapping takes 28 + 2 = 30 bytes, so size must be at least 30: the subtraction is
    // unsigned and would wrap around below that. A size of 70000 gives 69970 times 'x'.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(FrameLength, BigEndianPrefix) {
    EXPECT_EQ(prefix(0x1E), std::string("\x00\x00\x00\x1e", 4));
    EXPECT_EQ(prefix(0x01020304), "\x01\x02\x03\x04");
    const unsigned char p[4] = {0x00, 0x10, 0x00, 0x01};
    // The bytes 00 10 00 01 are 1 * 65536 * 16 + 1 = 1048577, one more than the largest body
    // allowed.
    EXPECT_EQ(decode_frame_length(p), 1048577u);
    // The limit itself is still accepted; the first refused length is one above it.
    EXPECT_TRUE(check_frame_length(kMaxFrameBody).has_value());
    ASSERT_FALSE(check_frame_length(kMaxFrameBody + 1).has_value());
    EXPECT_EQ(check_frame_length(kMaxFrameBody + 1).error().message(), "message too large: 1048577 bytes");
    // The largest 32-bit length must be printed as unsigned, not as -1.
    EXPECT_EQ(check_frame_length(0xFFFFFFFFu).error().message(), "message too large: 4294967295 bytes");
}

TEST(FrameEncode, StatusRequestFrame) {
    auto frame = encode_command(cmd::Status{});
    ASSERT_TRUE(frame.has_value());
    // The body is 16 bytes long, hence 0x10 in the last byte of the prefix.
    EXPECT_EQ(*frame, std::string("\x00\x00\x00\x10", 4) + R"({"cmd":"status"})");
    EXPECT_EQ(make_frame(""), std::string(4, '\0'));
}

// ---------------------------------------------------------------- the core

TEST(FrameReader, APrefixArrivingByteByByteIsCheckedTheMomentItIsWhole) {
    SocketPair s;
    FrameReader reader;
    const std::string wire = prefix(3) + "abc";
    // The wire holds 4 + 3 = 7 bytes. After each of the first six the reader must ask for more,
    // and received() counts prefix and body bytes alike.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        s.send(wire.substr(i, 1));
        EXPECT_EQ(reader.advance(s.b.get()), Progress::WouldBlock) << "after byte " << i;
        EXPECT_EQ(reader.received(), i + 1);
    }
    s.send(wire.substr(wire.size() - 1));
    EXPECT_EQ(reader.advance(s.b.get()), Progress::Done);
    EXPECT_EQ(reader.take_body(), "abc");

    SocketPair over;
    FrameReader refusing;
    over.send(prefix(kMaxFrameBody + 1).substr(0, 3));
    // With three of the four prefix bytes the length is not known yet, so there is nothing to
    // refuse.
    EXPECT_EQ(refusing.advance(over.b.get()), Progress::WouldBlock);
    over.send(prefix(kMaxFrameBody + 1).substr(3) + "body");
    auto r = refusing.advance(over.b.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message too large: 1048577 bytes");
    EXPECT_EQ(refusing.received(), kFramePrefixSize);
    // The last prefix byte arrived together with the body, yet the body is still on the socket.
    // The reader must therefore ask for no more than the rest of the prefix before it has checked
    // the length.
    EXPECT_EQ(pending(over.b.get()), "body");
}

// On a socket that passes credentials the reader names who wrote the frame:
// the first writer, and a later one of another user (a descriptor handed on
// between the prefix and the body). Elsewhere it names nobody.
TEST(FrameReader, NamesTheWritersOfAFrameWhereTheSocketPassesCredentials) {
    for (const bool passing : {true, false}) {
        SCOPED_TRACE(passing ? "passing credentials" : "not passing");
        SocketPair s;
        const int on = passing ? 1 : 0;
        // The option belongs to the receiving end and is set before anything is written, because
        // the kernel attaches the credentials when the bytes are sent.
        ASSERT_EQ(::setsockopt(s.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        FrameReader reader;
        // Called before the first advance(), so that the writer of the prefix is noted too.
        reader.collect_senders();
        s.send_and_end(prefix(3) + "abc");
        EXPECT_EQ(reader.advance(s.b.get()), Progress::Done);
        EXPECT_EQ(reader.take_body(), "abc");
        EXPECT_FALSE(reader.senders().other);
        if (!passing) {
            EXPECT_FALSE(reader.senders().first);
            continue;
        }
        ASSERT_TRUE(reader.senders().first);
        EXPECT_EQ(reader.senders().first->uid, ::getuid());
        EXPECT_EQ(reader.senders().first->pid, ::getpid());
    }

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
    SocketPair s;
    const int on = 1;
    ASSERT_EQ(::setsockopt(s.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    FrameReader reader;
    reader.collect_senders();
    s.send(prefix(3));
    EXPECT_EQ(reader.advance(s.b.get()), Progress::WouldBlock);
    // The child inherits the writing end and sends the body, so one frame has two writers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The ids change before the send, since the credentials are those the process has while
        // sending. Exit codes 10 and 11 tell a failed change of user from a failed write, and
        // _exit keeps the child from running the parent's cleanup.
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        ::_exit(::send(s.a.get(), "abc", 3, MSG_NOSIGNAL) == 3 ? 0 : 11);
    }
    int status = 0;
    // Once the child has exited with 0 the body is on the socket, so a single advance() must
    // finish the frame.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reader.advance(s.b.get()), Progress::Done);
    ASSERT_TRUE(reader.senders().first);
    EXPECT_EQ(reader.senders().first->uid, ::getuid());
    // The writer of the prefix stays first, and the child appears separately as the other one.
    ASSERT_TRUE(reader.senders().other);
    EXPECT_EQ(reader.senders().other->uid, 65534u);
    EXPECT_EQ(reader.senders().other->pid, child);
}

// Neither end blocks: a frame far larger than the socket's buffer still
// crosses on one thread, each side saying when it has to wait.
TEST(FrameReader, WriterAndReaderTakeTurnsOnOneThread) {
    SocketPair s;
    const std::string body = speak_text_body(kMaxFrameBody);
    FrameWriter writer(make_frame(body));
    FrameReader reader;
    bool wrote = false;
    bool read = false;
    int writer_waits = 0;
    // The writer goes first in each round and is left alone once it is done, while the reader goes
    // on until the frame is complete. If either call blocked, this single thread would hang.
    while (!read) {
        if (!wrote) {
            auto w = writer.advance(s.a.get());
            ASSERT_TRUE(w) << w.error().full_text();
            wrote = *w == Progress::Done;
            writer_waits += wrote ? 0 : 1;
        }
        auto r = reader.advance(s.b.get());
        ASSERT_TRUE(r) << r.error().full_text();
        read = *r == Progress::Done;
    }
    EXPECT_TRUE(wrote);
    // At least one wait shows that the frame did not fit the buffer in one go, so resuming a
    // partial write was really exercised.
    EXPECT_GT(writer_waits, 0);
    EXPECT_EQ(writer.sent(), body.size() + kFramePrefixSize);
    EXPECT_EQ(reader.take_body(), body);
    char c;
    EXPECT_EQ(::read(s.b.get(), &c, 1), 0);  // the writing side was shut after the frame
}

// ---------------------------------------------------------------- both faces

// One face of the codec: how it drives a reader or a writer to the end.
struct FrameFace {
    const char* name;
    std::function<Status(FrameReader&, int, const Phase&)> read;
    std::function<Status(FrameWriter&, int, const Phase&)> write;
};

// On a runtime loop of its own; the stream works on a duplicate of the
// descriptor, so the test keeps its end.
template <typename Codec>
Status on_loop(Codec& codec, int fd, const Phase& phase) {
    runtime::Runtime rt;
    // The codec is passed by reference, so its byte counts and body remain in the caller's object
    // and can be checked after the loop has finished. block_on returns only then, which keeps the
    // reference valid.
    return rt.block_on([](Codec& c, int fd, Phase p) -> runtime::Task<Status> {
        // Shutting the writing side through the duplicate still reaches the peer, because both
        // descriptors refer to the same socket.
        FrameStream stream(co_await runtime::this_executor(), UniqueFd(::dup(fd)));
        const Status done = co_await stream.run(c, p);
        co_return done;
    }(codec, fd, phase));
}

const FrameFace kFrameFaces[] = {
    {"blocking", [](FrameReader& r, int fd, const Phase& p) { return run_blocking(r, fd, p); },
     [](FrameWriter& w, int fd, const Phase& p) { return run_blocking(w, fd, p); }},
    {"async", [](FrameReader& r, int fd, const Phase& p) { return on_loop(r, fd, p); },
     [](FrameWriter& w, int fd, const Phase& p) { return on_loop(w, fd, p); }},
};

class Faces : public ::testing::TestWithParam<FrameFace> {
protected:
    const FrameFace& face = GetParam();

    // Each call uses a fresh reader and returns either its error or the body. Tests that also need
    // received() or stream_ended() keep a reader of their own.
    Result<std::string> read(int fd, const Phase& phase = {}) {
        FrameReader reader;
        if (auto done = face.read(reader, fd, phase); !done) return std::unexpected(done.error());
        return reader.take_body();
    }
};

// Uses the face's name as the suffix of the test name, so a failure says "blocking" or "async"
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Codec, Faces, ::testing::ValuesIn(kFrameFaces),
                         [](const ::testing::TestParamInfo<FrameFace>& info) { return std::string(info.param.name); });

TEST_P(Faces, BodiesOfEverySizeCrossAndTheWritingSideIsShut) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{70'000}, std::size_t{kMaxFrameBody}}) {
        SCOPED_TRACE(size);
        SocketPair s;
        // speak_text_body cannot make an empty body, so size 0 is handled apart.
        const std::string body = size == 0 ? std::string() : speak_text_body(size);
        Status wrote;
        // The writer needs its own thread: in the blocking face, a frame larger than the socket's
        // buffer would wait forever for a reader on the same thread.
        std::thread writer([&] {
            FrameWriter w(make_frame(body));
            wrote = face.write(w, s.a.get(), {});
        });
        auto got = read(s.b.get());
        // Joined before any assertion, because returning with the thread still running would end
        // the program, and because wrote may be read only after the thread is finished.
        writer.join();
        EXPECT_TRUE(wrote) << wrote.error().full_text();
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(*got, body);
        char c;
        EXPECT_EQ(::read(s.b.get(), &c, 1), 0);
    }
}

// A length of zero is valid for the frame layer. The refusal comes later, from decode_command,
// which finds no JSON value.
TEST_P(Faces, AnEmptyBodyIsAFrameButNoRequest) {
    SocketPair s;
    s.send(make_frame(""));
    auto got = read(s.b.get());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    auto c = decode_command(*got);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "EOF while parsing a value at line 1 column 0");
}

TEST_P(Faces, OverTheLimitIsRefusedBeforeAnyBodyByte) {
    SocketPair s;
    s.send(prefix(kMaxFrameBody + 1) + "abcdefghij");
    auto got = read(s.b.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "message too large: 1048577 bytes");
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(pending(s.b.get()), "abcdefghij");
}

TEST_P(Faces, EndOfStreamAtEachPointIsEarlyEof) {
    // The stream ends before any byte, within the prefix, right after it and within the body. The
    // last case stops at 4 + 5 = 9 of 14 bytes.
    const std::string cases[] = {"", std::string("\x00\x00", 2), prefix(10), prefix(10) + "12345"};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        SocketPair s;
        s.send_and_end(bytes);
        FrameReader reader;
        auto done = face.read(reader, s.b.get(), {});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "early eof");
        EXPECT_EQ(done.error().kind(), ErrorKind::Io);
        EXPECT_TRUE(reader.stream_ended());
        EXPECT_EQ(reader.received(), bytes.size());
    }
}

TEST_P(Faces, APrefixSplitOverSeveralWritesIsWaitedFor) {
    SocketPair s;
    const std::string wire = make_frame(R"({"cmd":"status"})");
    std::thread trickle([&] {
        for (const char c : wire) {
            // The frame has 20 bytes, so it takes at least 40 ms to arrive, well inside the limit
            // of 5 seconds.
            std::this_thread::sleep_for(2ms);
            s.send(std::string(1, c));
        }
    });
    auto got = read(s.b.get(), {"reading", 5s});
    trickle.join();
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(*got, R"({"cmd":"status"})");
}

TEST_P(Faces, OnlyTheFirstFrameIsRead) {
    SocketPair s;
    const std::string second = make_frame(R"({"cmd":"cancel"})");
    // Both frames are on the socket before reading starts, so a reader that filled a larger buffer
    // would swallow part of the second.
    s.send(make_frame(R"({"cmd":"status"})") + second);
    auto got = read(s.b.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"cmd":"status"})");
    EXPECT_EQ(pending(s.b.get()), second);
}

// The limit runs from the start of the phase: a peer that sends nothing, one
// that keeps sending a byte now and then, and one that never reads all lose
// the same way.
TEST_P(Faces, EachPhaseEndsAtItsTimeLimit) {
    const Phase reading{"reading the request", 150ms};
    const auto within_limit = [](Clock::time_point started) {
        const auto took = Clock::now() - started;
        // The lower bound rules out giving up early. The upper one is wide enough for a slow
        // machine and still proves that the wait ended.
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 3s);
    };
    {
        SocketPair silent;
        const auto started = Clock::now();
        auto got = read(silent.b.get(), reading);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), "reading the request: timed out after 150 ms");
        EXPECT_EQ(got.error().kind(), ErrorKind::Timeout);
        within_limit(started);
    }
    {
        SocketPair slow;
        std::atomic<bool> stop{false};
        std::thread drip([&] {
            // The frame is 104 bytes and would take about 2 seconds at 20 ms each. A limit that
            // started anew with each byte would never expire, and the read would succeed.
            const std::string wire = make_frame(std::string(100, 'x'));
            for (std::size_t i = 0; i < wire.size() && !stop; ++i) {
                slow.send(wire.substr(i, 1));
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto started = Clock::now();
        FrameReader reader;
        auto done = face.read(reader, slow.b.get(), reading);
        // Stopped and joined before the assertions, so the thread is gone before the socket it
        // writes to is closed.
        stop = true;
        drip.join();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().full_text(), "reading the request: timed out after 150 ms");
        EXPECT_GT(reader.received(), 0u);
        within_limit(started);
    }
    {
        SocketPair deaf;  // never reads: the frame cannot all fit its buffer
        // The body is four times the reading limit. The writer does not refuse it for its length
        // here, so the write ends by time alone.
        FrameWriter writer(make_frame(std::string(4 * kMaxFrameBody, 'x')));
        const auto started = Clock::now();
        auto done = face.write(writer, deaf.a.get(), {"writing the reply", 150ms});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().full_text(), "writing the reply: timed out after 150 ms");
        EXPECT_GT(writer.sent(), 0u);
        within_limit(started);
    }
}

TEST_P(Faces, WritingToAPeerThatLeftFailsWithoutASignal) {
    SocketPair s;
    s.b.reset();
    FrameWriter writer(make_frame("{}"));
    auto done = face.write(writer, s.a.get(), {});
    ASSERT_FALSE(done);
    // The broken connection is reported as an ordinary error with its error number. SIGPIPE at its
    // default would have ended the test program instead.
    EXPECT_EQ(done.error().os_error(), EPIPE);
    EXPECT_EQ(done.error().full_text(), "failed to write the frame: Broken pipe");
}

}  // namespace
}  // namespace parlox::ipc
