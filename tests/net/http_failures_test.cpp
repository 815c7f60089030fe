/*
 * Checks how HttpClient reports transfers that go wrong, and that it gives up their connections.
 * Raw servers misbehave at a chosen point, such as resetting during the upload or staying silent,
 * and fake servers delay their replies or show a bad certificate. Each failure is then read back
 * from the Result: its message, its cause, and an HttpFailure detail with category, IoKind and
 * libcurl's own text. The tests that abort a task or destroy the client first wait until the
 * server has the request, so that they interrupt a transfer that is really under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http_fixture.hpp"
#include "runtime/spawn.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

using namespace parlox;
using namespace parlox::net;
using namespace parlox::net::testing;
using namespace std::chrono_literals;
using parlox::testing::FakeHttpServer;
using parlox::testing::RawHttpServer;
using parlox::testing::TestCa;

namespace {

// The three cases fail at successive stages: connecting, sending and reading the answer. Each
// stage has its own category and its own opening words in the message.
TEST(HttpFailures, EachWayOfFailingHasItsCategoryAndIoKind) {
    struct Case {
        const char* name;
        RawHttpServer::Mode mode;  // unused for "refused"
        bool refused;
        FailureCategory category;
        std::vector<IoKind> io;  // any of these
        const char* text_start;
    };
    const std::vector<Case> cases = {
        {"refused", RawHttpServer::Mode::Answer, true, FailureCategory::Connect, {IoKind::None}, "could not connect to "},
        // The upload is far larger than what the peer reads before it resets.
        {"reset during upload", RawHttpServer::Mode::ResetAfter, false, FailureCategory::Send,
         {IoKind::Reset, IoKind::BrokenPipe}, "failed to send the request to "},
        {"closed without answer", RawHttpServer::Mode::CloseWithoutAnswer, false, FailureCategory::Receive,
         {IoKind::UnexpectedEnd}, "failed to read the answer of "},
    };
    runtime::Runtime rt;
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made for the "refused" case too, though that one goes to a closed port instead and
        // leaves this server alone.
        RawHttpServer server({.mode = c.mode});
        const std::string url = c.refused ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/x" : server.url("/x");
        // 16 << 20 is 16 MiB, so the client is still writing when the peer resets. A small body
        // could be handed over whole before the reset, and the failure would then turn up while
        // reading the answer.
        auto answer = rt.block_on(client.send(post_bytes(url, 16 << 20)));
        ASSERT_FALSE(answer);
        const HttpFailure* f = failure_of(answer);
        ASSERT_NE(f, nullptr) << answer.error().full_text();
        EXPECT_EQ(f->category, c.category) << answer.error().full_text();
        // A reset during an upload can surface as either of two errors, depending on whether the
        // write meets the reset itself or a connection already known to be dead. The case
        // therefore lists both.
        EXPECT_NE(std::find(c.io.begin(), c.io.end(), f->io), c.io.end()) << answer.error().full_text();
        EXPECT_FALSE(f->certificate);
        EXPECT_TRUE(answer.error().text().starts_with(c.text_start)) << answer.error().text();
        // libcurl's own words come as the cause.
        ASSERT_NE(answer.error().cause(), nullptr);
        EXPECT_EQ(answer.error().cause()->text(), f->curl_text);
    }
}

TEST(HttpFailures, SilenceTimesOutWhileATrickleKeepsTheTransferAlive) {
    FakeHttpServer server;
    runtime::Runtime rt;
    HttpClient client;
    // The limit is well above the trickle's gaps: a loaded machine that runs
    // the server's thread late must not make a gap look like silence.
    const Limits limits{.connect = 2s, .inactivity = 1s};

    // The server would stay silent for 10 s, so an end between 1 s and 4 s has to come from the
    // client. The message ties it to the 1 s inactivity limit and not to the 2 s connect limit.
    server.queue({.silence = 10s});
    const auto start = std::chrono::steady_clock::now();
    auto silent = rt.block_on(client.send(get(server.url("/silent"), limits)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(silent);
    ASSERT_NE(failure_of(silent), nullptr);
    EXPECT_EQ(failure_of(silent)->category, FailureCategory::Timeout);
    EXPECT_EQ(silent.error().text(),
              "the request to " + server.url("/silent") + " timed out: nothing was sent or received for 1.00s");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);

    // Sixteen bytes, 100 ms apart: 1.5 s in all, never 1 s without one.
    server.queue({.content_type = "text/plain",
                  .chunks = std::vector<std::string>(16, "x"),
                  .chunk_interval = 100ms});
    // The whole answer takes longer than the 1 s limit, so this passes only if each byte that
    // arrives starts the inactivity clock again.
    auto trickle = rt.block_on(client.send(get(server.url("/trickle"), limits)));
    ASSERT_TRUE(trickle) << trickle.error().full_text();
    EXPECT_EQ(trickle->body, std::string(16, 'x'));
}

// A server that answers its head at once and then a byte every 200 ms is
// never silent for the inactivity limit; the total limit ends it, for whole
// answers and streamed ones alike, as a time-out.
TEST(HttpFailures, TheTotalLimitEndsATrickleThatInactivityWouldNot) {
    FakeHttpServer server;
    server.reply_with({.content_type = "text/plain",
                       .chunks = std::vector<std::string>(100, "x"),
                       .chunk_interval = 200ms});
    runtime::Runtime rt;
    HttpClient client;
    // The total of 1.5 s is shorter than the inactivity limit, and the 200 ms gaps are a tenth of
    // that limit. Only the total can end this transfer, long before its 100 bytes have taken their
    // 20 s.
    const Limits limits{.connect = 2s, .inactivity = 2s, .total = 1500ms};
    struct Case {
        const char* name;
        bool streamed;
    };
    for (const Case c : {Case{"whole answer", false}, Case{"stream", true}}) {
        SCOPED_TRACE(c.name);
        const std::string url = server.url(std::string("/trickle-") + (c.streamed ? "stream" : "whole"));
        const auto start = std::chrono::steady_clock::now();
        // Brings both ways of reading to one Result<std::string>, so the same checks serve both.
        // For the stream, the head arrives at once and open succeeds; the time-out then comes out
        // of drain, which shows that the total limit goes on counting after the stream is open.
        auto outcome = rt.block_on([](HttpClient& cl, Request request, bool streamed) -> runtime::Task<Result<std::string>> {
            if (!streamed) {
                auto sending = cl.send(std::move(request));
                auto sent = co_await std::move(sending);
                if (!sent) co_return std::unexpected(sent.error());
                co_return sent->body;
            }
            auto opening = cl.open(std::move(request));
            auto stream = co_await std::move(opening);
            if (!stream) co_return std::unexpected(stream.error());
            auto rest = drain(*stream);
            co_return co_await std::move(rest);
        }(client, get(url, limits), c.streamed));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(outcome);
        const auto* f = outcome.error().find_detail<HttpFailure>();
        ASSERT_NE(f, nullptr) << outcome.error().full_text();
        EXPECT_EQ(f->category, FailureCategory::Timeout);
        EXPECT_EQ(outcome.error().text(), "the request to " + url + " timed out: no complete answer within 1.50s");
        EXPECT_GE(took, 1500ms);
        EXPECT_LT(took, 10s) << "the trickle lasts 20 s";
    }
}

// The server sends "a" and holds "b", and nothing here releases it. The silence therefore begins
// in the middle of the body, and the 300 ms limit has to apply while drain waits for the next
// chunk.
TEST(HttpFailures, StreamsTimeOutOnSilenceToo) {
    FakeHttpServer server;
    server.reply_with({.content_type = "text/plain", .chunks = {"a", "b"}, .hold_after = 1});
    runtime::Runtime rt;
    HttpClient client;
    auto outcome = rt.block_on([](HttpClient& c, std::string url) -> runtime::Task<Result<std::string>> {
        auto opening = c.open(get(url, {.connect = 2s, .inactivity = 300ms}));
        auto stream = co_await std::move(opening);
        if (!stream) co_return std::unexpected(stream.error());
        auto rest = drain(*stream);
        co_return co_await std::move(rest);
    }(client, server.url("/held")));
    ASSERT_FALSE(outcome);
    ASSERT_NE(outcome.error().find_detail<HttpFailure>(), nullptr);
    EXPECT_EQ(outcome.error().find_detail<HttpFailure>()->category, FailureCategory::Timeout);
}

TEST(HttpFailures, CancellingTheAwaitingTaskEndsTheTransferAndClosesItsConnection) {
    RawHttpServer server({.mode = RawHttpServer::Mode::NeverAnswer});
    // The test thread goes on to block in wait_for_requests without driving the runtime, so the
    // spawned task needs a thread of the runtime's own to get its request out.
    runtime::Runtime rt(runtime::Runtime::Options{.own_thread = true});
    HttpClient client;
    // The closure is a temporary that is gone after this statement, while the task runs on. It
    // therefore captures nothing: the url is copied into the coroutine's frame, and the client is
    // held by reference and has to outlive the task.
    auto task = runtime::spawn_task(rt.executor(), "request", [](HttpClient& c, std::string url) -> runtime::Task<void> {
        auto sending = c.send(get(url));
        auto answer = co_await std::move(sending);
        // Reached only if the request finishes. An aborted task must not resume past the co_await,
        // so getting here is a failure whatever the answer is.
        ADD_FAILURE() << "the request ended by itself: " << (answer ? "answered" : answer.error().full_text());
    }(client, server.url("/hang")));
    ASSERT_TRUE(server.wait_for_requests(1));

    const auto start = std::chrono::steady_clock::now();
    // The peer does not answer, so without the abort the join below would last until one of the
    // request's limits ran out. The 1 s bound shows that the abort itself ends the wait.
    task.abort();
    auto joined = rt.block_on(task.join());
    const auto took = std::chrono::steady_clock::now() - start;
    // An aborted task has no result to hand over, so join gives an error. This differs from a task
    // that ran to its end and returned a failure.
    EXPECT_FALSE(joined);
    EXPECT_LT(took, 1s);  // at once, not at a time limit
    EXPECT_TRUE(server.wait_for_client_closes(1, 2s)) << "the connection stayed open";
}

// The server sends no head, so the abort arrives while open is still waiting and before the caller
// holds a stream. The connection has to close from that state as well.
TEST(HttpFailures, DroppingAStreamClosesItsConnection) {
    RawHttpServer server({.mode = RawHttpServer::Mode::NeverAnswer});
    runtime::Runtime rt(runtime::Runtime::Options{.own_thread = true});
    HttpClient client;
    auto task = runtime::spawn_task(rt.executor(), "stream", [](HttpClient& c, std::string url) -> runtime::Task<void> {
        auto opening = c.open(get(url));
        auto stream = co_await std::move(opening);
        ADD_FAILURE() << "the stream opened by itself";
    }(client, server.url("/hang")));
    ASSERT_TRUE(server.wait_for_requests(1));
    task.abort();
    EXPECT_FALSE(rt.block_on(task.join()));
    EXPECT_TRUE(server.wait_for_client_closes(1, 2s));
}

TEST(HttpFailures, TlsPeersAreVerified) {
    TestCa ca;
    TestCa stranger;
    struct Case {
        const char* name;
        TestCa::Leaf leaf;
        bool accepted;
        const char* curl_words;  // in the cause when refused
    };
    const std::vector<Case> cases = {
        {"our CA, right host", ca.server(), true, ""},
        {"unknown CA", stranger.server(), false, "certificate"},
        {"wrong host", ca.issue({"wrong.test"}), false, "certificate subject name"},
        {"expired", ca.issue({"127.0.0.1"}, /*expired=*/true), false, "expired"},
    };
    runtime::Runtime rt;
    HttpClient client(ClientOptions{.env = [](const std::string&) { return std::optional<std::string>(); }, .ca_file = ca.ca_file()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server(c.leaf);
        auto answer = rt.block_on(client.send(get(server.url("/tls"))));
        if (c.accepted) {
            ASSERT_TRUE(answer) << answer.error().full_text();
            EXPECT_EQ(answer->status, 200);
            continue;
        }
        ASSERT_FALSE(answer);
        const HttpFailure* f = failure_of(answer);
        ASSERT_NE(f, nullptr) << answer.error().full_text();
        // A bad certificate falls under Connect, the same category as a refused connection.
        // Callers tell the two apart by the certificate flag, which is false for the plain
        // failures tested above.
        EXPECT_EQ(f->category, FailureCategory::Connect);
        EXPECT_TRUE(f->certificate);
        EXPECT_TRUE(answer.error().text().starts_with("the TLS certificate of https://127.0.0.1:"));
        EXPECT_NE(f->curl_text.find(c.curl_words), std::string::npos) << f->curl_text;
        // The handshake fails before the request is written, so neither its path nor its headers
        // have reached the wrong peer.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpFailures, APlantedKeyIsInNoErrorOrLogLine) {
    const std::string key = "sk-planted-0123456789abcdef";
    // Set up before the runtime and the client, so that lines from their start are captured as
    // well, down to trace level.
    parlox::testing::LogCapture logs("trace");
    runtime::Runtime rt;
    HttpClient client;
    RawHttpServer reset({.mode = RawHttpServer::Mode::ResetAfter, .reset_after = 1024});
    const std::string refused = "http://user:" + key + "@127.0.0.1:" + std::to_string(closed_port());
    // The key sits in the URL's user part and in query strings, and the loop adds it to two
    // headers. The three URLs fail in different ways: a closed port, a reset during the upload,
    // and a scheme other than HTTP.
    const std::vector<std::string> urls = {refused + "/x?api_key=" + key, reset.url("/x?key=" + key),
                                           "ftp://127.0.0.1/file?key=" + key};
    for (const auto& url : urls) {
        Request r = post_bytes(url, 1 << 20);
        r.headers.add("Authorization", "Bearer " + key);
        r.headers.add("X-Api-Key", key);
        auto answer = rt.block_on(client.send(std::move(r)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().full_text().find(key), std::string::npos) << answer.error().full_text();
        // An error may come without an HttpFailure, for instance when a request is turned down
        // before any transfer starts. Only the text is checked then.
        if (const auto* f = failure_of(answer)) {
            EXPECT_EQ(f->curl_text.find(key), std::string::npos);
        }
    }
    // Without this check, a capture that recorded nothing would let the two below pass.
    EXPECT_FALSE(logs.lines().empty());
    EXPECT_FALSE(logs.contains(key)) << logs.joined_messages();
    // Looks for a piece from the middle of the key, so a shortened or partly masked key is caught
    // too.
    EXPECT_FALSE(logs.contains("planted")) << logs.joined_messages();
}

TEST(HttpFailures, ClientGoingAwayEndsItsTransfersAsCancelled) {
    RawHttpServer server({.mode = RawHttpServer::Mode::NeverAnswer});
    runtime::Runtime rt(runtime::Runtime::Options{.own_thread = true});
    auto client = std::make_unique<HttpClient>();
    auto task = runtime::spawn_task(rt.executor(), "request", [](HttpClient& c, std::string url) -> runtime::Task<Result<Response>> {
        auto sending = c.send(get(url));
        co_return co_await std::move(sending);
    }(*client, server.url("/hang")));
    ASSERT_TRUE(server.wait_for_requests(1));
    // Destroys the client while the task is suspended inside its send. The coroutine holds a
    // reference to that client, so after this it may only take the result and return, without
    // using c again.
    client.reset();
    auto joined = rt.block_on(task.join());
    // Two layers are checked: join succeeds because the task ran to its end, and the inner Result
    // carries the Cancelled failure. Aborting the task, as in the tests above, makes the join
    // itself fail instead.
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    ASSERT_NE(failure_of(*joined), nullptr);
    EXPECT_EQ(failure_of(*joined)->category, FailureCategory::Cancelled);
    EXPECT_TRUE(server.wait_for_client_closes(1, 2s));
}

}  // namespace
