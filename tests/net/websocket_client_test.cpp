/*
 * Runs the WebSocket client against a scripted local server and compares both ends: the events the
 * client delivers and the headers and frames the server recorded. Most tests build a request with
 * request_for and pass it to converse, which connects, sends its texts and gathers events until
 * the stream ends. The failure cases call connect_websocket directly, because there the error is
 * the result of interest. TLS trust is steered through SSL_CERT_FILE, which has to be set before
 * the connection is made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

#include "net/websocket_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/fake_ws_server.hpp"
#include "support/test_ca.hpp"

using namespace parlox;
using namespace parlox::net;
using namespace std::chrono_literals;
using parlox::testing::FakeWsServer;
using parlox::testing::TestCa;
using parlox::testing::WsAction;
using parlox::testing::WsFrame;

namespace {

// The order of the fields matters, as one test compares it line by line: upgrade fields first,
// then the caller's, and last a default Host if the caller gave none.
WsRequest request_for(const std::string& url, Headers extra = {}) {
    WsRequest r;
    r.url = url;
    r.headers = websocket_upgrade_headers();
    for (const auto& [n, v] : extra.fields()) r.headers.add(n, v);
    // Servers refuse an upgrade without a Host field.
    if (!r.headers.get("Host")) r.headers.add("Host", "127.0.0.1");
    return r;
}

// Connects, sends `texts`, then collects events until the stream ends.
runtime::Task<Result<std::vector<WsEvent>>> converse(WsRequest request, std::vector<std::string> texts) {
    auto connect = connect_websocket(std::move(request));
    auto ws = co_await std::move(connect);
    // Errors are returned, not asserted, because the fatal gtest macros use a plain return, which
    // a coroutine may not contain.
    if (!ws) co_return std::unexpected(ws.error());
    for (auto& t : texts) {
        auto send = ws->sender.send_text(std::move(t));
        auto sent = co_await std::move(send);
        if (!sent) co_return std::unexpected(sent.error());
    }
    std::vector<WsEvent> events;
    for (;;) {
        // The 5 s apply to each event separately. A server that falls silent therefore turns into
        // an error here instead of hanging the test.
        auto next = runtime::with_timeout(5s, ws->events.recv());
        auto event = co_await std::move(next);
        if (!event) co_return std::unexpected(event.error());
        // There are two layers: the outer result fails on a timeout, while an empty inner optional
        // marks the end of the stream. The closing event comes before that, so it is already in
        // the list.
        if (!*event) break;
        events.push_back(std::move(**event));
    }
    co_return events;
}

// Keeps the order and skips the other kinds of event, so the closing event has to be checked
// separately.
std::vector<std::string> texts_of(const std::vector<WsEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* t = std::get_if<WsText>(&e)) out.push_back(t->text);
    }
    return out;
}

TEST(WebSocketClient, SendsTheCallersFieldsInOrderWithAFreshKey) {
    FakeWsServer server({.rules = {{"hello", 1, {WsAction::send(R"({"type":"hi"})"), WsAction::close()}}}});
    runtime::Runtime rt;
    Headers extra{{"Authorization", "Bearer k"}, {"Host", "example.test:9000"}};
    auto events = rt.block_on(converse(request_for(server.url("/v1/realtime?intent=x"), extra), {R"({"type":"hello"})"}));
    ASSERT_TRUE(events) << events.error().full_text();
    EXPECT_EQ(texts_of(*events), std::vector<std::string>{R"({"type":"hi"})"});
    ASSERT_FALSE(events->empty());
    EXPECT_TRUE(std::holds_alternative<WsClose>(events->back()));

    const auto s = server.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].target, "/v1/realtime?intent=x");
    // Four upgrade fields plus the two from the caller. The key differs from one connection to the
    // next, so only its name and a non-empty value are checked; the other five are compared
    // exactly, in order.
    ASSERT_EQ(s[0].header_lines.size(), 6u);
    EXPECT_TRUE(s[0].header_lines[0].starts_with("Sec-WebSocket-Key: "));
    EXPECT_GT(s[0].header_lines[0].size(), std::string("Sec-WebSocket-Key: ").size());
    const std::vector<std::string> rest(s[0].header_lines.begin() + 1, s[0].header_lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"Sec-WebSocket-Version: 13", "Connection: Upgrade", "Upgrade: websocket",
                                              "Authorization: Bearer k", "Host: example.test:9000"}));
}

TEST(WebSocketClient, HowTheConnectionEndsIsTheLastEvent) {
    struct Case {
        const char* name;
        WsAction end;
        bool close_event;
    };
    for (const Case& c : {Case{"close frame", WsAction::close(), true}, Case{"dropped", WsAction::drop(), false}}) {
        SCOPED_TRACE(c.name);
        // The rule with an empty pattern runs although the client sends no text, so the server
        // speaks first.
        FakeWsServer server({.rules = {{"", 1, {WsAction::send("one"), WsAction::send("two"), c.end}}}});
        runtime::Runtime rt;
        auto events = rt.block_on(converse(request_for(server.url()), {}));
        ASSERT_TRUE(events) << events.error().full_text();
        EXPECT_EQ(texts_of(*events), (std::vector<std::string>{"one", "two"}));
        // Two texts and one closing event. A size of 3 also rules out a WsClose followed by a
        // WsEnd.
        ASSERT_EQ(events->size(), 3u);
        if (c.close_event) {
            EXPECT_TRUE(std::holds_alternative<WsClose>(events->back()));
        } else {
            EXPECT_TRUE(std::holds_alternative<WsEnd>(events->back()));
        }
    }
}

TEST(WebSocketClient, CloseSendsAFrameWithoutCode) {
    FakeWsServer server({});
    runtime::Runtime rt;
    // The captures live in the lambda object and not in the coroutine frame. The temporary lasts
    // until the end of this full expression, which is enough because block_on returns only after
    // the task is done; storing the task for later would leave it with a dangling capture.
    rt.block_on([&]() -> runtime::Task<void> {
        auto connect = connect_websocket(request_for(server.url()));
        auto ws = co_await std::move(connect);
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        auto close = ws->sender.close();
        co_await std::move(close);
        co_await runtime::sleep_for(1ms);
    }());
    // The server records frames on its own schedule, so the test waits for one. The predicate
    // checks for a session first, as s[0] must not be read from an empty list.
    ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }));
    const auto frame = server.sessions()[0].frames.back();
    EXPECT_EQ(frame.kind, WsFrame::Kind::Close);
    EXPECT_FALSE(frame.close_has_code);
}

TEST(WebSocketClient, FailuresBeforeTheFirstFrame) {
    // The server's certificate comes from one authority while the client is told to trust the
    // other, so verification has to fail.
    TestCa ca;
    TestCa stranger;
    ::setenv("SSL_CERT_FILE", stranger.ca_file().c_str(), 1);
    FakeWsServer refusing({.refuse_status = 401});
    FakeWsServer stalled({.stall_upgrade = true});
    FakeWsServer untrusted({.tls = &ca});
    runtime::Runtime rt;

    auto refused = rt.block_on(connect_websocket(request_for(refusing.url())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "WebSocket upgrade refused with HTTP status 401");
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(refused.error().find_detail<WsUpgradeRefused>(), nullptr);
    EXPECT_EQ(refused.error().find_detail<WsUpgradeRefused>()->status, 401);

    auto slow = request_for(stalled.url());
    // A short limit keeps the test quick, and its value reappears in the message. The 3 s bound
    // below leaves room for a slow machine.
    slow.limits.connect = 200ms;
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = rt.block_on(connect_websocket(slow));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "WebSocket connection timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    auto unknown_ca = rt.block_on(connect_websocket(request_for(untrusted.url())));
    ASSERT_FALSE(unknown_ca);
    EXPECT_NE(unknown_ca.error().message().find("certificate verify failed"), std::string::npos)
        << unknown_ca.error().message();
    // Whether the failed handshake shows up as a session is left open; what counts is that no
    // header line got through.
    EXPECT_TRUE(untrusted.sessions().empty() || untrusted.sessions()[0].header_lines.empty());

    // The line break would start a header of its own on the wire. The value is refused before a
    // connection is made: the server still has just the session from the 401 case.
    auto injected = rt.block_on(connect_websocket(request_for(refusing.url(), Headers{{"Authorization", "Bearer a\r\nX: y"}})));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(), "invalid value for the Authorization header: it holds a line break or NUL");
    EXPECT_EQ(refusing.sessions().size(), 1u);
}

TEST(WebSocketClient, TrustedTlsCarriesFramesBothWays) {
    TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    // The rule waits for the second "ping", so two messages bring a single "pong" before the
    // close.
    FakeWsServer server({.tls = &ca, .rules = {{"ping", 2, {WsAction::send("pong"), WsAction::close()}}}});
    runtime::Runtime rt;
    auto events = rt.block_on(converse(request_for(server.url()), {R"({"type":"ping"})", R"({"type":"ping"})"}));
    ASSERT_TRUE(events) << events.error().full_text();
    EXPECT_EQ(texts_of(*events), std::vector<std::string>{"pong"});
    EXPECT_EQ(parlox::testing::text_frames(server.sessions()[0]).size(), 2u);
}

}  // namespace
