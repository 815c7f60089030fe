/*
 * Drives HttpClient against fake servers that each test owns, and checks both ends of an exchange:
 * what the caller gets back and what the server recorded. A test sets the server's reply first,
 * then waits for the client's task through Runtime::block_on. The send call gives the whole answer
 * in one piece, while open gives a stream that is read chunk by chunk until an empty optional
 * marks the end. A status such as 429 or 302 still counts as an answer; a Result without a value
 * means that the transfer failed or was refused. Recorded requests pile up in order of arrival, so
 * an empty list proves that nothing was sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/http_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_ca.hpp"

using namespace parlox;
using namespace parlox::net;
using namespace parlox::net::testing;
using namespace std::chrono_literals;
using parlox::testing::FakeHttpServer;
using parlox::testing::TestCa;

namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The audio runs through all 256 byte values again and again, so it holds NUL, CR and LF. A client
// that cut the part at a NUL or changed line ends would fail the comparison of the file part's
// data.
TEST(HttpClient, MultipartPartsArriveInOrderWithBinaryBytesIntact) {
    FakeHttpServer server;
    runtime::Runtime rt;
    HttpClient client;
    const auto audio = all_byte_values(300'000);
    Request r;
    r.method = Method::Post;
    r.url = server.url("/v1/audio/transcriptions");
    r.headers.add("Authorization", "Bearer k");
    r.body = MultipartBody{{Part::text("model", "whisper-large-v3"), Part::file("file", audio, "audio.flac", "audio/flac"),
                            Part::text("temperature", "0"), Part::text("response_format", "verbose_json")}};
    auto answer = rt.block_on(client.send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->status, 200);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/audio/transcriptions");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    // The upload must not ask for a go-ahead with an Expect header, which libcurl can add by
    // itself to larger posts and which costs a wait if the server does not reply to it.
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    const auto& parts = seen[0].parts;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "model");
    EXPECT_EQ(parts[0].data, "whisper-large-v3");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].file_name, "audio.flac");
    EXPECT_EQ(parts[1].content_type, "audio/flac");
    EXPECT_EQ(parts[1].data, text_of(audio));
    EXPECT_EQ(parts[2].name, "temperature");
    EXPECT_EQ(parts[3].name, "response_format");
    EXPECT_EQ(parts[3].data, "verbose_json");
}

// Threads of this process named "parlox-http".
std::size_t transfer_threads() {
    // Linux lists each thread of the process as a directory here, with its name in comm. The
    // kernel cuts names to 15 characters, which "parlox-http" fits with its 11. A thread that ends
    // during the walk leaves a file that cannot be read, so its name stays empty and is not
    // counted.
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "parlox-http") ++n;
    }
    return n;
}

// An idle daemon holds clients it may never use: no thread and no TLS set-up
// until the first request, and one that never sent goes without a wait.
TEST(HttpClient, TheTransferThreadStartsWithTheFirstRequest) {
    FakeHttpServer server;
    runtime::Runtime rt;
    {
        // Destroyed without a request, so the destructor also has to cope with a transfer thread
        // that was never started.
        HttpClient unused;
    }
    auto client = std::make_unique<HttpClient>();
    EXPECT_EQ(transfer_threads(), 0u);
    Request r;
    r.url = server.url("/ping");
    auto answer = rt.block_on(client->send(r));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(transfer_threads(), 1u);
    // The same request is sent again, so r was passed above without std::move. The count has to
    // stay at 1: the second request shares the thread that the first one started.
    auto again = rt.block_on(client->send(r));
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(transfer_threads(), 1u);
    client.reset();
    // Checked right after the destructor, with no wait. This holds only if destroying the client
    // waits for its thread to end; a detached thread could still be listed here.
    EXPECT_EQ(transfer_threads(), 0u);
}

// One standing reply serves all six requests, so each case checks the same answer but its own
// method, body and content type on the server's side. The 429 must arrive as a value with status,
// headers and body, not as an error.
TEST(HttpClient, BodiesMethodsAndAnswerHeaders) {
    FakeHttpServer server;
    server.reply_with({.status = 429, .headers = {{"Retry-After", "3"}}, .content_type = "text/plain", .body = "slow down"});
    runtime::Runtime rt;
    HttpClient client;

    struct Case {
        Method method;
        Body body;
        const char* method_seen;
        std::string body_seen;
        std::optional<std::string> type_seen;
    };
    std::vector<Case> cases;
    cases.push_back({Method::Get, std::monostate{}, "GET", "", std::nullopt});
    cases.push_back({Method::Post, JsonBody{R"({"a":1})"}, "POST", R"({"a":1})", "application/json"});
    // The length 9 is given because of the NUL inside: 3 bytes, the NUL, then 5 more. Built from
    // the bare literal, the string would end after "raw" and the test would no longer cover binary
    // bodies.
    cases.push_back({Method::Post, BytesBody{bytes_of(std::string_view("raw\0bytes", 9)), "audio/wav"}, "POST", std::string("raw\0bytes", 9), "audio/wav"});
    cases.push_back({Method::Post, std::monostate{}, "POST", "", std::nullopt});
    cases.push_back({Method::Put, JsonBody{"[]"}, "PUT", "[]", "application/json"});
    cases.push_back({Method::Delete, std::monostate{}, "DELETE", "", std::nullopt});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Request r;
        r.method = cases[i].method;
        r.url = server.url("/x");
        r.body = cases[i].body;
        auto answer = rt.block_on(client.send(std::move(r)));
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(answer->status, 429);
        EXPECT_EQ(answer->body, "slow down");
        EXPECT_EQ(answer->headers.get("retry-after"), "3");
        EXPECT_EQ(answer->headers.get("RETRY-AFTER"), "3");
        EXPECT_EQ(answer->headers.get("x-missing"), std::nullopt);
        // The server keeps the requests of earlier cases, so case i is found at index i once i + 1
        // have arrived. Case 2, for example, waits for three requests and reads the third.
        ASSERT_TRUE(server.wait_for_requests(i + 1));
        const auto seen = server.requests()[i];
        SCOPED_TRACE(cases[i].method_seen);
        EXPECT_EQ(seen.method, cases[i].method_seen);
        EXPECT_EQ(seen.body, cases[i].body_seen);
        if (cases[i].type_seen) {
            EXPECT_EQ(seen.header("content-type"), cases[i].type_seen);
        }
    }
}

TEST(HttpClient, StreamedBodyGivesItsFirstChunkBeforeTheRestIsSent) {
    FakeHttpServer server;
    server.reply_with({.content_type = "audio/wav", .chunks = {"first", "second", "third"}, .hold_after = 1});
    runtime::Runtime rt;
    HttpClient client;
    // The release comes only after the first chunk has been read. A client that collected the body
    // before handing it out would wait for data that the server is still holding back, and would
    // not get to the release.
    auto body = rt.block_on([](HttpClient& c, FakeHttpServer& s) -> runtime::Task<Result<std::string>> {
        auto opening = c.open(get(s.url("/speech")));
        auto stream = co_await std::move(opening);
        if (!stream) co_return std::unexpected(stream.error());
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->headers().get("content-type"), "audio/wav");
        // The server holds everything after the first piece until released.
        auto first = stream->next_chunk();
        auto chunk = co_await std::move(first);
        if (!chunk) co_return std::unexpected(chunk.error());
        EXPECT_EQ(chunk->value_or(""), "first");
        s.release();
        // The stream goes on where next_chunk left off, so drain returns "secondthird" without the
        // piece that was already taken.
        auto rest = drain(*stream);
        co_return co_await std::move(rest);
    }(client, server));
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_EQ(*body, "secondthird");
}

TEST(HttpClient, StreamedBodyHeldBackByASlowReaderArrivesWhole) {
    // Far past the point where the transfer pauses for the reader.
    std::vector<std::string> chunks;
    std::string expected;
    // 128 pieces of 64 KiB make 8 MiB. The letter changes with each piece and comes round again
    // after 26, so a lost, doubled or swapped neighbour changes the text and not only, at best,
    // its length.
    for (int i = 0; i < 128; ++i) {
        chunks.push_back(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
        expected += chunks.back();
    }
    FakeHttpServer server;
    server.reply_with({.content_type = "application/octet-stream", .chunks = chunks});
    runtime::Runtime rt;
    HttpClient client;
    auto body = rt.block_on([](HttpClient& c, std::string url) -> runtime::Task<Result<std::string>> {
        auto opening = c.open(get(url));
        auto stream = co_await std::move(opening);
        if (!stream) co_return std::unexpected(stream.error());
        std::string all;
        for (int n = 0;; ++n) {
            // Sleeps before reads 0, 16, 32 and so on. This blocks the reading coroutine's thread
            // on purpose, while the transfer runs on the client's own thread and can get ahead of
            // it.
            if (n % 16 == 0) std::this_thread::sleep_for(20ms);  // let the sender run ahead
            auto next = stream->next_chunk();
            auto chunk = co_await std::move(next);
            if (!chunk) co_return std::unexpected(chunk.error());
            // An empty optional is the regular end of the body. It is kept apart from the error
            // case above, so a broken transfer cannot pass as a short body.
            if (!*chunk) break;
            all += **chunk;
        }
        co_return all;
    }(client, server.url("/big")));
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_EQ(body->size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both 8 MiB
    // strings.
    EXPECT_TRUE(*body == expected);
}

// The cap is inclusive: kMaxBodyBytes pass and one more byte fails. The body cases and the chunked
// case are separate because a chunked answer does not announce its length, so the excess shows
// only once the bytes are counted on arrival.
TEST(HttpClient, BodyCapHoldsForDeclaredAndChunkedBodies) {
    const std::string at_cap(kMaxBodyBytes, 'x');
    struct Case {
        const char* name;
        FakeHttpServer::Reply reply;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"exactly 32 MiB", {.content_type = "text/plain", .body = at_cap}, true},
        {"one byte more", {.content_type = "text/plain", .body = at_cap + "y"}, false},
        {"chunked, one byte more", {.content_type = "text/plain", .chunks = {at_cap, "y"}}, false},
    };
    FakeHttpServer server;
    runtime::Runtime rt;
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued for each request, so the cases run in table order against a single
        // server. The client is shared too, which means that it has to stay usable after refusing
        // an answer.
        server.queue(c.reply);
        auto answer = rt.block_on(client.send(get(server.url("/big"))));
        if (c.accepted) {
            ASSERT_TRUE(answer) << answer.error().full_text();
            EXPECT_EQ(answer->body.size(), kMaxBodyBytes);
        } else {
            ASSERT_FALSE(answer);
            ASSERT_NE(failure_of(answer), nullptr);
            EXPECT_EQ(failure_of(answer)->category, FailureCategory::TooLarge);
            EXPECT_EQ(answer.error().text(), "the answer of " + server.url("/big") + " is larger than 32 MiB");
        }
    }
}

// A CR or LF would end the header line and let the rest of the value pass as a header of its own,
// as "X-Injected: 1" would in the first case. The name is checked as well as the value, and the
// message must not repeat the value, since it may be a key.
TEST(HttpClient, LineBreaksAndNulInHeadersAreRefusedBeforeSending) {
    FakeHttpServer server;
    runtime::Runtime rt;
    HttpClient client;
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"X-Api-Key", "abc\r\nX-Injected: 1"},
        {"X-Api-Key", "abc\ndef"},
        {"X-Api-Key", std::string("abc\0def", 7)},
        {"X-Bad\r\nName", "v"},
    };
    for (const auto& c : cases) {
        Request r = get(server.url("/h"));
        r.headers.add(c.name, c.value);
        auto answer = rt.block_on(client.send(std::move(r)));
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().text().find("holds a carriage return, line feed or NUL"), std::string::npos)
            << answer.error().text();
        EXPECT_EQ(answer.error().text().find("abc"), std::string::npos) << "a header value in the message";
    }
    Request r;
    r.method = Method::Post;
    r.url = server.url("/h");
    // A part's file name is written into that part's own header lines, so a line break in it has
    // to be refused like one in a request header.
    r.body = MultipartBody{{Part::file("file", {}, "a\r\nb.wav", "audio/wav")}};
    EXPECT_FALSE(rt.block_on(client.send(std::move(r))));
    // Covers all the requests above at once: each was refused before anything reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    // The target is a server of its own, so following the redirect would show up as a request
    // there. The caller gets the 302 itself, because following is off unless the request asks for
    // it.
    FakeHttpServer target;
    FakeHttpServer server;
    server.reply_with({.status = 302, .headers = {{"Location", target.url("/elsewhere")}}});
    runtime::Runtime rt;
    HttpClient client;
    auto answer = rt.block_on(client.send(get(server.url("/moved"))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_TRUE(target.requests().empty());
}

Request following(std::string url) {
    Request r = get(std::move(url));
    r.follow_redirects = true;
    return r;
}

// A chain of `hops` servers, each redirecting to the next, ending at `end`.
struct RedirectChain {
    std::vector<std::unique_ptr<FakeHttpServer>> hops;
    // Builds the chain from its end, since each server needs the address of the next one before it
    // can reply. With a count of 2, the first server made points at `end`, the second points at
    // the first, and inserting at the front leaves hops in the order they are visited. The count
    // must be at least 1, because first() reads hops.front(). The unique_ptrs keep the servers in
    // place while the vector shifts.
    RedirectChain(std::size_t count, const std::string& end) {
        std::string next = end;
        for (std::size_t i = 0; i < count; ++i) {
            auto server = std::make_unique<FakeHttpServer>();
            server->reply_with({.status = 302, .headers = {{"Location", next}}, .content_type = "text/html",
                                .body = "<a>moved</a>"});
            next = server->url("/hop");
            hops.insert(hops.begin(), std::move(server));
        }
    }
    std::string first() const { return hops.front()->url("/hop"); }
};

// The limit counts redirects, not requests: kMaxRedirects hops still reach the target, and one
// more fails without the target being asked. Both sides of the limit are tried on a stream, and
// the failing side on a whole answer too.
TEST(HttpClient, AskedRedirectsAreFollowedUpToTheLimit) {
    struct Case {
        std::size_t hops;
        bool streamed;
        bool target_reached;  // else the transfer fails
    };
    for (const Case c : {Case{1, false, true}, Case{kMaxRedirects, true, true}, Case{kMaxRedirects + 1, false, false},
                         Case{kMaxRedirects + 1, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.hops << " hops, streamed " << c.streamed);
        FakeHttpServer target;
        target.reply_with({.content_type = "application/octet-stream", .body = "the model"});
        RedirectChain chain(c.hops, target.url("/file"));
        runtime::Runtime rt;
        HttpClient client;
        // Starts as an error, so a failed send or a status other than 200 leaves it without a
        // value and counts as not reaching the target.
        Result<std::string> body = std::unexpected(Error("not run"));
        if (c.streamed) {
            body = rt.block_on([&]() -> runtime::Task<Result<std::string>> {
                auto opening = client.open(following(chain.first()));
                auto stream = co_await std::move(opening);
                if (!stream) co_return std::unexpected(stream.error());
                if (stream->status() != 200) co_return std::unexpected(Error("status " + std::to_string(stream->status())));
                auto all = drain(*stream);
                co_return co_await std::move(all);
            }());
        } else {
            auto answer = rt.block_on(client.send(following(chain.first())));
            if (answer && answer->status == 200) body = answer->body;
        }
        EXPECT_EQ(target.requests().size(), c.target_reached ? 1u : 0u);
        ASSERT_EQ(body.has_value(), c.target_reached);
        // A followed redirect's own body never reaches the caller.
        if (c.target_reached) {
            EXPECT_EQ(*body, "the model");
        }
    }
}

TEST(HttpClient, AFollowedRedirectNeverGoesFromHttpsToHttp) {
    TestCa ca;
    FakeHttpServer plain;
    plain.reply_with({.content_type = "text/plain", .body = "downgraded"});
    FakeHttpServer secure(ca.server());
    secure.reply_with({.status = 302, .headers = {{"Location", plain.url("/file")}}});
    runtime::Runtime rt;
    // The env hook reports each variable as unset, so the result does not depend on the machine's
    // environment. The CA file makes the client accept the secure server; without it the request
    // would fail at the certificate and the redirect would not be tested.
    HttpClient client(ClientOptions{.env = [](const std::string&) { return std::optional<std::string>(); },
                                    .ca_file = ca.ca_file()});
    auto answer = rt.block_on(client.send(following(secure.url("/moved"))));
    // Both a failure and the bare 302 are accepted here. What must not happen is a 200, which
    // would have come from the plain server, and the check below makes sure that server was not
    // even asked.
    EXPECT_FALSE(answer && answer->status == 200);
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
