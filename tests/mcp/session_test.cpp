// The JSON-RPC session over pipes: the handshake and its failures, framing,
// errors, calls that run side by side, cancellation, a client that goes, and
// one that writes faster than it reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/session.hpp"
#include "runtime/runtime.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace parlox::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A session on its own runtime and thread, fed and read through pipes.
class Peer {
public:
    // `held`: the session's blocking pool has one thread, which a job of the
    // test holds until release_pool(), so every tool body waits behind it.
    explicit Peer(std::optional<fs::path> root, int input = -1, SessionLimits limits = {}, bool held = false) {
        // Without this a write to a pipe whose reader has gone would kill the test process;
        // ignored, the write fails with EPIPE, which the last tests rely on. It holds for the
        // whole process.
        std::signal(SIGPIPE, SIG_IGN);
        int to[2], from[2];
        EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
        // A descriptor given here replaces the pipe's read end and is owned by the session thread
        // from now on, which closes it.
        if (input >= 0) {
            ::close(to[0]);
            to[0] = input;
        }
        writer_ = to[1];
        reader_ = from[0];
        const int in = to[0], out = from[1];
        // A shared future can be copied, so the session thread and the job on its pool can both
        // hold one while the promise stays in Peer.
        std::shared_future<void> pool_held = held_.get_future().share();
        if (!held) release_pool();
        done_ = std::async(std::launch::async, [root = std::move(root), in, out, limits, held, pool_held] {
            // One thread, so that a single waiting job fills the pool; the job is posted before
            // the session starts and so is ahead of every tool body.
            runtime::Runtime rt(runtime::Runtime::Options{.blocking_threads = held ? 1u : 4u});
            if (held) rt.blocking().post([pool_held](std::stop_token) { pool_held.wait(); });
            Status s =
                rt.block_on(serve_session(std::make_shared<const McpServer>(root), in, out, rt.blocking(), limits));
            ::close(in);
            ::close(out);
            // Both ends are closed before the status is handed over: after the last answer the
            // client reads end of file, and its writes fail with EPIPE.
            return s;
        });
    }
    // The order matters. A job still held would keep the session thread from ending, so the pool
    // is released first; the closed input then tells the session to stop, and the closed reader
    // makes a blocked write fail. Only then can the wait come to an end. After finish() or wait()
    // the future is no longer valid.
    ~Peer() {
        release_pool();
        close_input();
        if (reader_ >= 0) ::close(reader_);
        if (done_.valid()) done_.wait();
    }

    // Adds the line feed that ends a message. A failed ASSERT leaves only this method, and the
    // calling test goes on.
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Blocks while the pipe is full, so it comes back only if the session keeps reading.
    void send_raw(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(writer_, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }

    // The next line the server wrote, within a generous limit.
    std::string line() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            // One read may bring several lines; the rest stays in buffer_ and is served before the
            // pipe is polled again.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{reader_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no line from the server";
                return {};
            }
            char chunk[65536];
            const ssize_t n = ::read(reader_, chunk, sizeof chunk);
            // No failure is recorded here: the caller gets an empty string, which then fails its
            // comparison, or its parsing in message().
            if (n <= 0) return {};  // the server closed its output
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    nlohmann::json message() { return nlohmann::json::parse(line()); }

    void handshake() {
        send(kInitialize);
        EXPECT_EQ(message()["result"]["protocolVersion"], "2025-06-18");
        send(kInitialized);
    }

    // A promise can be set only once, and both a test and the destructor call this; the flag makes
    // later calls do nothing.
    void release_pool() {
        if (!pool_released_) held_.set_value();
        pool_released_ = true;
    }
    // The client's end of the session's input.
    int input() const { return writer_; }
    void close_input() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }
    void close_output() {
        ::close(reader_);
        reader_ = -1;
    }
    Status finish() {
        close_input();
        return wait();
    }
    // The end of the session, the input left as it is.
    Status wait() {
        // get() has no time limit, so a session that overruns is first given the end of its input.
        // get() also empties the future, so a test calls finish() or wait() once.
        if (done_.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            close_input();
        }
        return done_.get();
    }

private:
    std::promise<void> held_;
    bool pool_released_ = false;
    int writer_ = -1, reader_ = -1;
    std::string buffer_;
    std::future<Status> done_;
};

// Put together by hand because answers are compared byte for byte, and nlohmann::json would sort
// the keys. The id is JSON text already: a number, null, or a string with its quotes. Only the
// message is quoted and escaped here.
std::string error_line(const std::string& id, int code, const std::string& message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" +
           nlohmann::json(message).dump() + "}}";
}

// The handshake failures share one outer message; what went wrong is in the cause. The bracketed
// texts make a missing error or cause show up in the caller's comparison.
std::string cause_of(const Status& s) {
    if (s) return "(success)";
    EXPECT_EQ(s.error().message(), "the MCP session did not start");
    return s.error().cause() ? s.error().cause()->full_text() : "(no cause)";
}

std::string ping_line(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string ping_answer(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// A ping is answered even before initialize. The notification and the blank line get no answer, so
// the next message read must carry id 7.
TEST(McpSession, FramingAndTheProtocolsOwnAnswers) {
    Peer peer(std::nullopt);
    peer.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(peer.line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    peer.send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");  // asks nothing
    peer.send("  ");
    peer.send(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
    const nlohmann::json init = peer.message();
    EXPECT_EQ(init["id"], 7);
    // A protocol version the server does not support is not refused: the answer offers one of the
    // server's own, and the client can go on.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(init["result"]["serverInfo"], (nlohmann::json{{"name", "parlox"}, {"version", "0.2.3"}}));
    EXPECT_EQ(init["result"]["capabilities"], (nlohmann::json{{"tools", nlohmann::json::object()}}));
    peer.send(kInitialized);

    struct Case {
        std::string sent;
        std::string answer;
    };
    // 200 nested arrays are valid JSON but too deep: the parser gives up at the 128th bracket.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    // Ids come back as they were written: the escape in the string and the exponent in 1.5e0
    // survive. Of two ids the first counts. A text that does not parse is answered under null even
    // though an id stands in it; its column 40 is the length of the cut-off message.
    const Case cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":\"a\\u0041\",\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":\"a\\u0041\",\"result\":{}}"},
        {R"({"jsonrpc":"2.0","id":1.5e0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5e0,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
         error_line("2", -32600, "Invalid Request: the session is already initialized")},
        {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", error_line("3", -32601, "Method not found")},
        {R"({"jsonrpc":"2.0","id":4,"result":{}})", ""},  // a client's answer: nothing back
        {R"({"id":5,"method":"ping"})", error_line("5", -32600, "Invalid Request: \"jsonrpc\" must be \"2.0\"")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         error_line("null", -32600, "Invalid Request: \"id\" must be a string or a number")},
        {R"([1,2])", error_line("null", -32600, "Invalid Request: a message is a JSON object")},
        {R"({"jsonrpc":"2.0","id":6,"method":"ping",)", error_line("null", -32700, "Parse error: EOF while parsing a value at line 1 column 40")},
        {R"({"jsonrpc":"2.0","id":6,"id":8,"method":"ping"})", R"({"jsonrpc":"2.0","id":6,"result":{}})"},
        {deep, error_line("null", -32700, "Parse error: recursion limit exceeded at line 1 column 128")},
    };
    for (const Case& c : cases) {
        peer.send(c.sent);
        // There is nothing to wait for; an unwanted answer would be read by the next case and fail
        // it.
        if (c.answer.empty()) continue;
        EXPECT_EQ(peer.line(), c.answer) << c.sent;
    }
    // A line over 8 MiB is dropped; what follows is read as usual.
    peer.send_raw(R"({"jsonrpc":"2.0","id":9,"method":"ping","pad":")" + std::string(9 << 20, 'x') + "\"}\n");
    // The dropped line was a little over 9 MiB. Its id was not taken up, hence the null in its
    // error, and this ping shows that reading resumed at the right place.
    peer.send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
    EXPECT_EQ(peer.line(), error_line("null", -32700, "Parse error: the message is longer than 8 MiB"));
    EXPECT_EQ(peer.line(), R"({"jsonrpc":"2.0","id":10,"result":{}})");
    EXPECT_TRUE(peer.finish());
}

TEST(McpSession, AHandshakeThatDoesNotComplete) {
    {
        Peer peer(std::nullopt);
        EXPECT_EQ(cause_of(peer.finish()), "the input ended before the client sent \"initialize\"");
    }
    {
        Peer peer(std::nullopt);
        peer.send(kInitialize);
        peer.line();
        EXPECT_EQ(cause_of(peer.finish()), "the input ended before the client sent \"notifications/initialized\"");
    }
    {
        Peer peer(std::nullopt);
        peer.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        EXPECT_EQ(peer.line(), error_line("1", -32600, "Invalid Request: the session has not started; send \"initialize\" first"));
        EXPECT_EQ(cause_of(peer.finish()), "the first request was \"tools/list\", not \"initialize\"");
    }
    {
        Peer peer(std::nullopt, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(cause_of(peer.finish()), "the input ended before the client sent \"initialize\"");
    }
    {
        // A regular file holds a whole session; its last line needs no line feed.
        parlox::testing::TempDir dir;
        parlox::testing::write_file(dir / "in", std::string(kInitialize) + "\n" + kInitialized + "\n" +
                                                     R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
        Peer peer(std::nullopt, ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(peer.message()["id"], 0);
        EXPECT_EQ(peer.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
        EXPECT_TRUE(peer.finish());
    }
}

TEST(McpSession, ToolCallsAndTheirErrors) {
    // The answers below contain local times, so the zone is fixed.
    parlox::testing::ScopedTimeZone zone("UTC");
    parlox::testing::TempDir dir;
    testing::put(dir / "rec", testing::Record{.id = "a", .started_at = "2026-10-19T10:00:00Z"});
    Peer peer(dir / "rec");
    peer.handshake();
    struct Case {
        std::string params;
        std::string answer;
    };
    // Two kinds of failure are kept apart. Parameters that cannot be used, including an unknown
    // tool name, give a JSON-RPC error with code -32602; a tool that ran and failed gives a normal
    // result with isError true. Arguments of null count as none. A successful result's text
    // repeats structuredContent as escaped JSON.
    const Case cases[] = {
        {R"({"name":"list_recording"})", error_line("1", -32602, "tool not found")},
        {R"({"name":"get_recording"})", error_line("1", -32602, "failed to deserialize parameters: missing field `id`")},
        {R"({"name":"get_recording","arguments":{"id":7}})",
         error_line("1", -32602, "failed to deserialize parameters: invalid type: integer `7`, expected a string")},
        {R"({"name":"get_recording","arguments":[1]})",
         error_line("1", -32602, "failed to deserialize parameters: invalid type: sequence, expected a map")},
        {R"({"arguments":{}})", error_line("1", -32602, "failed to deserialize parameters: missing field `name`")},
        {R"({"name":"get_recording","arguments":{"id":"nope"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"no recording matches 'nope'"}],"isError":true}})"},
        {R"({"name":"list_recordings","arguments":null})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"more\":false,\"recordings\":[{\"duration_s\":null,\"has_summary\":false,\"id\":\"a\",\"speakers\":[],\"started_at\":\"2026-10-19T10:00:00+00:00\",\"status\":\"done\",\"title\":\"Recording 2026-10-19 10:00\"}]}"}],"structuredContent":{"more":false,"recordings":[{"duration_s":null,"has_summary":false,"id":"a","speakers":[],"started_at":"2026-10-19T10:00:00+00:00","status":"done","title":"Recording 2026-10-19 10:00"}]},"isError":false}})"},
    };
    for (const Case& c : cases) {
        peer.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}");
        EXPECT_EQ(peer.line(), c.answer) << c.params;
    }
    EXPECT_TRUE(peer.finish());
}

TEST(McpSession, WithoutADataFolderEveryCallSaysSo) {
    // The missing folder does not stop the handshake; it is reported by the call, as a tool's
    // failure rather than a protocol error.
    Peer peer(std::nullopt);
    peer.handshake();
    peer.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_recordings"}})");
    const nlohmann::json answer = peer.message();
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(answer["result"]["content"][0]["text"], "cannot find the data directory: set XDG_DATA_HOME or HOME");
    EXPECT_TRUE(peer.finish());
}

// Calls as slow as the test wants: their bodies wait behind the test's job
// on the session's one pool thread until release_pool().
class HeldCalls : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* id : {"rec-a", "rec-b"}) testing::put(root, testing::Record{.id = id, .started_at = "2026-10-19T10:00:00Z"});
    }
    static std::string call(int id, const char* recording) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"get_recording","arguments":{"id":")" + recording + "\"}}}";
    }

    parlox::testing::ScopedTimeZone zone{"UTC"};
    parlox::testing::TempDir dir;
    fs::path root = dir / "rec";
};

TEST_F(HeldCalls, CallsWaitingDoNotHoldTheSessionAndAnswerUnderTheirOwnIds) {
    Peer peer(root, -1, {}, /*held=*/true);
    peer.handshake();
    peer.send(call(1, "rec-a"));
    peer.send(call(2, "rec-b"));
    // Both bodies wait; the session still answers.
    peer.send(ping_line(3));
    EXPECT_EQ(peer.line(), ping_answer(3));
    peer.release_pool();
    // Keyed by id, since the test does not ask in which order the two answers come; the recording
    // inside each shows that the ids were not swapped.
    std::map<int, std::string> answered;
    for (int i = 0; i < 2; ++i) {
        const nlohmann::json m = peer.message();
        answered[m["id"].get<int>()] = m["result"]["structuredContent"]["id"];
    }
    EXPECT_EQ(answered, (std::map<int, std::string>{{1, "rec-a"}, {2, "rec-b"}}));
    EXPECT_TRUE(peer.finish());
}

TEST_F(HeldCalls, ACancelledCallIsNotAnswered) {
    Peer peer(root, -1, {}, /*held=*/true);
    peer.handshake();
    peer.send(call(1, "rec-a"));
    peer.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"no"}})");
    // A barrier: messages are read in order, so once this ping is answered the cancellation has
    // been taken in, while the body still waits.
    peer.send(ping_line(2));
    EXPECT_EQ(peer.line(), ping_answer(2));
    peer.release_pool();
    // The body runs to its end; its answer is dropped, so the next line is call 3's.
    peer.send(call(3, "rec-b"));
    EXPECT_EQ(peer.message()["id"], 3);
    EXPECT_TRUE(peer.finish());
}

TEST_F(HeldCalls, CallsRunningAtTheEndOfTheInputAreStillAnswered) {
    Peer peer(root, -1, {}, /*held=*/true);
    peer.handshake();
    peer.send(call(1, "rec-a"));
    peer.send(ping_line(2));
    EXPECT_EQ(peer.line(), ping_answer(2));
    // Closed before the pool is released, so the input ends while the call is still waiting.
    peer.close_input();
    peer.release_pool();
    EXPECT_EQ(peer.message()["id"], 1);
    EXPECT_TRUE(peer.finish());
}

TEST(McpSession, AtTheCallLimitTheNextRequestWaitsForARunningCall) {
    Peer peer(std::nullopt, -1, SessionLimits{.calls = 1}, /*held=*/true);
    peer.handshake();
    peer.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_recordings"}})");
    peer.send(ping_line(2));
    // The ping is read only once the call has ended: its answer comes second.
    peer.release_pool();
    EXPECT_EQ(peer.message()["id"], 1);
    EXPECT_EQ(peer.line(), ping_answer(2));
    EXPECT_TRUE(peer.finish());
}

TEST(McpSession, AnswersStillWaitingWhenTheInputEndsAreAllWritten) {
    Peer peer(std::nullopt);
    peer.handshake();
    // More answers than the pipe holds: most wait in the session when the input ends.
    constexpr int kPings = 5000;
    std::string pings;
    // Each answer takes about 40 bytes with its line feed, so 5000 of them make some 200 kB
    // against the usual 64 KiB of a Linux pipe.
    for (int id = 1; id <= kPings; ++id) pings += ping_line(id) + "\n";
    // No answer has been read yet, so this returns only because the session goes on taking in
    // pings while its answers wait.
    peer.send_raw(pings);
    peer.close_input();
    for (int id = 1; id <= kPings; ++id) {
        // Stops at the first mismatch, as each further one could wait out the time limit in
        // line().
        if (peer.line() != ping_answer(id)) {
            ADD_FAILURE() << "answer " << id;
            break;
        }
    }
    EXPECT_TRUE(peer.wait());
}

TEST(McpSession, AClientThatWritesButNeverReadsIsHeldBackThenLetGo) {
    // Small limits, so that what the session takes in before its output
    // stalls is little beside what an unbounded reading takes in the 2 s.
    const SessionLimits limits{.read_ahead = 64 * 1024, .unwritten = 64 * 1024, .write_stall = 2s};
    Peer peer(std::nullopt, -1, limits);
    peer.handshake();
    const int fd = peer.input();
    // With O_NONBLOCK a full pipe gives EAGAIN and the loop can watch its deadline; a blocking
    // write could sit past it.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    std::string pings;
    for (int id = 1; id <= 1000; ++id) pings += ping_line(id) + "\n";
    std::size_t taken = 0;
    int error = 0;
    // Pings round and round, none of their answers read, until the session's
    // end closes its input.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (error == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        // Continues where the last write stopped, even inside a line: the pings are 42,893 bytes,
        // so after 50,000 taken the next write starts at byte 7,107.
        const std::size_t at = taken % pings.size();
        const ssize_t n = ::write(fd, pings.data() + at, pings.size() - at);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = errno;
        }
    }
    // Set once the session thread has closed its input after the stall; running into the deadline
    // would leave 0.
    EXPECT_EQ(error, EPIPE);
    // Both pipes, the reading's piece and read-ahead, the unwritten answers:
    // well under a megabyte; 4 MiB leaves room for a slow machine.
    EXPECT_LT(taken, std::size_t{4} << 20);
    // The client that took nothing went away, as far as the session knows.
    EXPECT_TRUE(peer.wait());
}

TEST(McpSession, AClientThatStopsReadingEndsTheSession) {
    Peer peer(std::nullopt);
    peer.handshake();
    // Closed before the ping is sent, so the session's answer has no reader left and its write
    // fails.
    peer.close_output();
    peer.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The failed write ends it as the client's end, though the input is open.
    EXPECT_TRUE(peer.wait());
}

}  // namespace
}  // namespace parlox::mcp
