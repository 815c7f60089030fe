// The one daemon client, in both faces, against servers on a Unix socket in a
// test's own folder: what reaches the server, and how far each failure got.

#include "ipc/client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/frame_io.hpp"
#include "print.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace parlox::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = ClientError::Stage;
using Kind = ClientError::Kind;
using Limit = std::optional<std::chrono::milliseconds>;

// A listening socket at `path`, bound by this process.
UniqueFd bound_socket(const fs::path& path) {
    // The socket is bound but not listening, so a caller can listen later or leave it as a dead
    // socket file. If socket() fails, bind fails on the bad descriptor too, and both cases return
    // an empty UniqueFd.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even when
    // strncpy fills the rest.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

// Blocks until the client has closed its end (or 5 s passed).
void hold_until_client_leaves(int fd) {
    // No events are asked for, because poll reports a hang-up anyway. The client shutting only its
    // writing side is no hang-up, so the wait goes on until it closes the socket.
    pollfd p{fd, 0, 0};
    ::poll(&p, 1, 5000);
}

// A server that hands each connection to `serve` on its own thread, one after
// another, and keeps what it read.
class Server {
public:
    using Serve = std::function<void(int fd, Server& self)>;

    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; the connection waits in the backlog until the loop accepts it. The thread starts in
    // the body, when all the members it uses are built.
    Server(const fs::path& path, Serve serve) : listener_(bound_socket(path)), serve_(std::move(serve)) {
        if (!listener_ || ::listen(listener_.get(), 4) != 0) throw std::runtime_error("cannot listen on " + path.string());
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_.get(), POLLIN, 0};
                // The wait is cut into 20 ms turns so that the loop sees stop_; a plain accept
                // would block the join in the destructor when no client comes.
                if (::poll(&p, 1, 20) != 1) continue;
                // The connection closes at the end of each turn, so a serve function ends it
                // simply by returning.
                const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client) serve_(client.get(), *this);
            }
        });
    }
    // The join waits for a serve function still running, so the objects it captured must outlive
    // the server. The socket file stays behind, and a second server on the same path needs it
    // removed first.
    ~Server() {
        stop_ = true;
        thread_.join();
    }

    // One request frame, as the daemon reads it.
    std::optional<std::string> read_request(int fd) {
        // A request that fails to arrive whole within 5 s is not recorded, and the serve function
        // gets nullopt.
        auto body = read_frame(fd, {"reading the request", 5s});
        if (!body) return std::nullopt;
        std::lock_guard lock(mutex_);
        requests_.push_back(*body);
        return *body;
    }
    // Every byte the client sends, until it shuts its writing side.
    void drain(int fd) {
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) == 1) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            bytes_ += static_cast<std::size_t>(n);
        }
    }
    std::vector<std::string> requests() const {
        // The lock and the copy let a test look at the requests while the serving thread may still
        // be adding one.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t bytes() const { return bytes_; }

private:
    UniqueFd listener_;
    Serve serve_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The client may already be gone when the answer is sent. MSG_NOSIGNAL turns that into an error,
// ignored here, where SIGPIPE would end the whole test program.
void send_bytes(int fd, const std::string& bytes) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads the request, answers with `bytes` and closes.
Server::Serve answer(std::string bytes) {
    return [bytes](int fd, Server& s) {
        if (s.read_request(fd)) send_bytes(fd, bytes);
    };
}

// One way of calling the client, so that every test below runs the same checks on both and their
// results and error texts cannot drift apart.
struct Face {
    const char* name;
    std::function<ClientResult(const fs::path&, const Command&, Limit)> request;
};

const Face kFaces[] = {
    {"blocking", [](const fs::path& p, const Command& c, Limit l) { return request_blocking(p, c, l); }},
    {"async",
     [](const fs::path& p, const Command& c, Limit l) {
         // Each call gets a runtime of its own and blocks until the request is done, which gives
         // the async face the same signature as the blocking one.
         runtime::Runtime rt;
         return rt.block_on(request(p, c, l));
     }},
};

class Client : public ::testing::TestWithParam<Face> {
protected:
    // Inside the fixture this name hides the free function request, so the tests go through the
    // face under test.
    ClientResult request(const Command& command, Limit limit = 2s) { return GetParam().request(sock, command, limit); }
    static void expect_failure(const ClientResult& r, Stage stage, Kind kind, const std::string& text) {
        // A failed ASSERT returns from this helper only, not from the test; it keeps the lines
        // below from reading an error that is not there.
        ASSERT_FALSE(r) << debug_string(*r);
        EXPECT_EQ(r.error().stage, stage);
        EXPECT_EQ(r.error().kind, kind);
        EXPECT_EQ(r.error().text, text);
    }

    parlox::testing::TempDir dir;
    // Built from dir, which must therefore stay declared above it.
    fs::path sock = dir / "parlox.sock";
};

INSTANTIATE_TEST_SUITE_P(Faces, Client, ::testing::ValuesIn(kFaces),
                         [](const ::testing::TestParamInfo<Face>& info) { return std::string(info.param.name); });

TEST_P(Client, SendsOneFrameShutsItsWritingSideAndDecodesTheReply) {
    bool saw_eof = false;
    Server server(sock, [&](int fd, Server& s) {
        if (!s.read_request(fd)) return;
        pollfd p{fd, POLLIN, 0};
        char c;
        // A readable socket that gives 0 bytes means the client has shut its writing side, while
        // it can still receive the reply sent next.
        saw_eof = ::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 0;
        // The added bytes must not disturb the decoding: the client has to stop at the length the
        // prefix gives.
        send_bytes(fd, make_frame(R"({"status":"ok","state":"recording"})") + "bytes after the frame");
    });
    const auto reply = request(cmd::Toggle{"pt-BR"});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, ok_reply(ActivityState::Recording));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{R"({"cmd":"toggle","language":"pt-BR"})"}));
    EXPECT_TRUE(saw_eof);
}

TEST_P(Client, NobodyToTalkToFailsAtConnect) {
    // 200 characters do not fit into sun_path, which holds 108 bytes on Linux, so this fails
    // before any server matters.
    const fs::path too_long = dir / std::string(200, 'x');
    // Has to come before the bind below, which creates the file whose absence is tested here.
    expect_failure(request(cmd::Status{}), Stage::Connect, Kind::NotRunning, "No such file or directory");
    const UniqueFd stale = bound_socket(sock);  // bound, never listening
    expect_failure(request(cmd::Status{}), Stage::Connect, Kind::NotRunning, "Connection refused");
    expect_failure(GetParam().request(too_long, cmd::Status{}, 2s), Stage::Connect, Kind::NotRunning,
                   "File name too long");
}

TEST_P(Client, HowTheReplyWentWrong) {
    struct Case {
        const char* name;
        Server::Serve serve;
        Kind kind;
        std::string text;
    };
    // The same "early eof" has two kinds: Closed when the connection ends before the 4-byte prefix
    // is whole, Io when it ends in the body. The cut at 12 bytes leaves the prefix and 8 bytes of
    // the body.
    const std::vector<Case> cases = {
        {"closed after reading", [](int fd, Server& s) { s.read_request(fd); }, Kind::Closed, "early eof"},
        {"part of the prefix", answer(std::string("\0\0", 2)), Kind::Closed, "early eof"},
        // Unread bytes at close reset the connection.
        {"reset unread",
         [](int fd, Server&) {
             char peek[64];
             pollfd p{fd, POLLIN, 0};
             // Peeks until all 20 bytes of the request (4 of prefix, 16 of body) have arrived and
             // leaves them unread. Closing earlier could fail the client while it is still
             // sending, which is another stage.
             while (::poll(&p, 1, 2000) == 1 &&
                    ::recv(fd, peek, sizeof peek, MSG_PEEK) < static_cast<ssize_t>(4 + std::strlen(R"({"cmd":"status"})"))) {
                 std::this_thread::sleep_for(1ms);
             }
         },
         Kind::Closed, "failed to read the frame: Connection reset by peer"},
        {"cut inside the body", answer(make_frame(R"({"status":"ok","state":"idle"})").substr(0, 12)), Kind::Io,
         "early eof"},
        // Only the prefix, and the connection stays open: reading any body
        // byte would hang the client.
        {"over the limit",
         [](int fd, Server& s) {
             if (!s.read_request(fd)) return;
             // The prefix is big-endian: 0x00100001 is 1048577, one more than 1 MiB. The length 4
             // is given because the bytes begin with a zero, which would end a C string.
             send_bytes(fd, std::string("\x00\x10\x00\x01", 4));
             hold_until_client_leaves(fd);
         },
         Kind::TooLarge, "message too large: 1048577 bytes"},
        {"trailing characters", answer(make_frame(R"({"status":"ok","state":"idle"} x)")), Kind::Decode,
         "trailing characters at line 1 column 32"},
        {"unknown reply", answer(make_frame(R"({"status":"later"})")), Kind::Decode,
         "unknown variant `later`, expected one of `ok`, `error`, `history`, `recording`, `agents`, `info`, "
         "`profile`, `transcript` at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(sock, c.serve);
        const auto started = std::chrono::steady_clock::now();
        expect_failure(request(cmd::Status{}, 3s), Stage::AfterSend, c.kind, c.text);
        // Well under the request's 3 s limit, so the failure came from what the server did and not
        // from the time running out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        // Frees the path for the next case's server, whose bind would fail on an existing file.
        fs::remove(sock);
    }
}

TEST_P(Client, AnErrorReplyIsAReply) {
    Server server(sock, answer(make_frame(R"({"status":"error","message":"busy"})")));
    const auto reply = request(cmd::Toggle{});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, error_reply("busy"));
}

TEST_P(Client, AReplyOfExactlyTheLimitIsRead) {
    const std::string head = R"({"status":"error","message":")";
    // The 2 bytes subtracted are the closing quote and brace, so that the body comes out at the
    // limit exactly.
    const std::string body = head + std::string(kMaxFrameBody - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), kMaxFrameBody);
    Server server(sock, answer(make_frame(body)));
    const auto reply = request(cmd::Status{});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(std::get<reply::Error>(*reply).message.size(), kMaxFrameBody - head.size() - 2);
}

TEST_P(Client, ARequestOverTheLimitIsRefusedBeforeAnyByteIsSent) {
    Server server(sock, [](int fd, Server& s) { s.drain(fd); });
    // The text alone is as long as a whole body may be, so the JSON around it, 30 bytes, takes the
    // request over the limit.
    const Command big = cmd::SpeakText{std::string(kMaxFrameBody, 'a')};
    const std::size_t body_size = encode_command_body(big)->size();
    expect_failure(request(big), Stage::BeforeSend, Kind::TooLarge,
                   "message too large: " + std::to_string(body_size) + " bytes");
    EXPECT_EQ(server.bytes(), 0u);
}

TEST_P(Client, EachPhaseEndsAtTheLimit) {
    {
        // The scope ends this server, and joins its thread, before its socket file is removed for
        // the next one.
        Server silent(sock, [](int fd, Server& s) {
            if (s.read_request(fd)) hold_until_client_leaves(fd);
        });
        expect_failure(request(cmd::Status{}, 200ms), Stage::AfterSend, Kind::TimedOut,
                       "reading the reply: timed out after 200 ms");
    }
    fs::remove(sock);
    // A request larger than the socket's buffer, to a server that never reads.
    Server deaf(sock, [](int fd, Server&) { hold_until_client_leaves(fd); });
    const auto started = std::chrono::steady_clock::now();
    // With 30 bytes of JSON around the text the body is 70 bytes below the limit, so it passes the
    // size check and the send itself gets stuck. A request not sent whole counts as BeforeSend.
    expect_failure(request(cmd::SpeakText{std::string(kMaxFrameBody - 100, 'a')}, 200ms), Stage::BeforeSend,
                   Kind::TimedOut, "sending the request: timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A socket whose listener runs as another user gets nothing: it could be a
// stranger's process waiting for dictated text. The child binds as root in
// the test's folder and listens as `nobody`, so the credentials the client
// sees are nobody's.
TEST_P(Client, AServerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (CI runs as root)";
    // The child reports through this pipe: "L" once it listens, then "0" if it received nothing or
    // "+" if it received anything.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    UniqueFd from_child(report[0]);
    UniqueFd to_parent(report[1]);
    const UniqueFd listener = bound_socket(sock);
    ASSERT_TRUE(listener);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since setgid is no longer allowed once root is given up. Listening
        // comes last because the kernel records the credentials a client sees at that moment.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 1) != 0) ::_exit(3);
        (void)!::write(to_parent.get(), "L", 1);
        ::alarm(10);
        // The alarm set above ends the child if no client ever connects, so the parent's read and
        // waitpid cannot hang on it.
        const int c = ::accept(listener.get(), nullptr, nullptr);
        std::size_t got = 0;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
        (void)!::write(to_parent.get(), got == 0 ? "0" : "+", 1);
        ::_exit(0);
    }
    // With the parent's copy of the writing end closed, a child that dies early shows as an end of
    // file here and not as a read that blocks forever.
    to_parent.reset();
    char ready = 0;
    // Waits for the child's "L"; connecting sooner could be refused, since nobody would be
    // listening yet.
    ASSERT_EQ(::read(from_child.get(), &ready, 1), 1);
    const auto reply = request(cmd::SpeakText{"secret words"});
    char seen = 0;
    EXPECT_EQ(::read(from_child.get(), &seen, 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    expect_failure(reply, Stage::BeforeSend, Kind::ForeignPeer,
                   "the control socket " + sock.string() +
                       " belongs to user id 65534, not to you (0); nothing was sent. Check XDG_RUNTIME_DIR");
    EXPECT_EQ(seen, '0');
}

}  // namespace
}  // namespace parlox::ipc
