/*
 * Runs the LLM clean-up of a transcript against a local HTTP server and a private notification
 * bus, and checks that text comes back whatever the server does: the cleaned reply, or the raw
 * transcript. Each row of the table sets the configuration and the reply, then names the text, log
 * line, notice and request it expects. The reply is scripted and the log capture started before
 * the clean-up is made; requests and notices are read once it has finished. A last test leaves out
 * the LLM section of the configuration altogether.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/context.hpp"
#include "daemon/dictation/llm_cleanup.hpp"
#include "notify/notifier.hpp"
#include "runtime/runtime.hpp"
#include "support/dbus_daemon.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"

namespace parlox::daemon {
namespace {

using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeHttpServer;
using parlox::testing::FakeNotificationServer;
using parlox::testing::LogCapture;

constexpr const char* kTranscript = "so um the meeting is at three";
constexpr const char* kInstruction = "Fix punctuation.";

// The defaults describe a run that is switched on, has a key and reaches the server, so a row
// names only what differs. An unset `log` means the log line is not checked, while an unset
// `notice` means that no notice may appear. Rows use designated initialisers, which must follow
// the order of these fields.
struct CleanupCase {
    const char* name;
    bool post_process = true;
    std::string instruction = kInstruction;
    bool notify = true;
    bool has_key = true;
    // The server's answer; none: it stays silent past the limit.
    std::optional<FakeHttpServer::Reply> reply;
    std::string text;  // what comes back
    bool changed = false;
    std::optional<std::string> log;     // a line that must be there
    std::optional<std::string> notice;  // the one notice shown, if any
    bool sends = true;
    bool closed_port = false;  // api_url names a port nothing listens on
};

// `json_string` is pasted in unescaped, so it must already be a JSON string with its own quotes.
// That lets a row send escapes such as \n exactly as a server would write them.
FakeHttpServer::Reply content(std::string json_string) {
    FakeHttpServer::Reply r;
    r.body = R"({"choices":[{"message":{"content":)" + json_string + R"(},"finish_reason":"stop"}]})";
    return r;
}

FakeHttpServer::Reply status(int code, std::string body) {
    FakeHttpServer::Reply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

// A row without a reply gets 10 s of silence, far past the 300 ms limit the test sets. Only the
// timed_out row depends on this; closed_port and no_key have no reply either, but send nothing to
// this server.
FakeHttpServer::Reply answer(const CleanupCase& c) {
    if (c.reply) return *c.reply;
    FakeHttpServer::Reply silent = content(R"("too late")");
    silent.silence = 10s;
    return silent;
}

// The probe server exists only for this call. Its port number is read before it is destroyed,
// which leaves a port that was valid a moment ago and now has no listener.
std::uint16_t closed_port() {
    parlox::testing::RawHttpServer probe({});
    return probe.port();
}

class LlmCleanup : public ::testing::TestWithParam<CleanupCase> {
protected:
    void SetUp() override {
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        bus_ = std::make_unique<DbusDaemon>();
        notices_ = std::make_unique<FakeNotificationServer>(bus_->address());
    }

    // Declared before the notification server that connects to it, so the bus is destroyed after
    // that server.
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<FakeNotificationServer> notices_;
    runtime::Runtime rt_{runtime::Runtime::Options{.blocking_threads = 1}};
    FakeHttpServer server_;
};

TEST_P(LlmCleanup, NeverFailsTheDictation) {
    const CleanupCase& c = GetParam();
    server_.reply_with(answer(c));

    config::Config cfg;
    cfg.general.llm_post_process = c.post_process;
    cfg.general.llm_instruction = c.instruction;
    cfg.general.notify = c.notify;
    config::LlmConfig llm;
    llm.api_key = c.has_key ? "sk-cleanup-5150" : "";
    llm.model = "gpt-clean";
    // Only the closed_port row leaves the fake server out, which is why that row also expects no
    // recorded request.
    llm.api_url = c.closed_port ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions"
                                : server_.url("/v1/chat/completions");
    cfg.llm = llm;
    auto ctx = std::make_shared<DaemonContext>(cfg, std::nullopt, std::nullopt, 0, rt_.executor(), rt_.blocking());
    ctx->notifier = notify::make_session_notifier(bus_->address());

    LogCapture logs("info");
    // The empty environment keeps a PARLOX_OPENAI_API_KEY set on the developer's machine from
    // giving the no_key row a key. The short limit keeps the timed_out row quick and fixes the
    // "300ms" in its messages.
    auto cleanup = post_process_with_llm(kTranscript, ctx, {.limit = 300ms, .env = parlox::testing::env_of({})});
    const CleanedText out = rt_.block_on(std::move(cleanup));
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.changed, c.changed);
    if (c.log) {
        EXPECT_TRUE(logs.contains(*c.log)) << logs.joined_messages();
    }
    // The warning about empty text must appear exactly when the row expects the "returned nothing"
    // notice. For empty_fence, which has no notice, this asserts that the warning is absent,
    // although the raw transcript comes back there as well.
    const bool empty_reply = c.notice && c.notice->find("returned nothing") != std::string::npos;
    EXPECT_EQ(logs.contains("llm post-processing returned empty text"), empty_reply);

    const auto requests = server_.requests();
    if (c.sends) {
        ASSERT_EQ(requests.size(), 1u);
        // The body is compared as JSON text, so each line feed is a backslash and an n. The search
        // uses kInstruction, not the row's own instruction, so instruction_trimmed passes only if
        // the surrounding white space was removed. The closing characters require this message to
        // be the last in the list.
        EXPECT_NE(requests[0].body.find(std::string("Selected text:\\n") + kTranscript + "\\n\\nInstruction: " +
                                        std::string(kInstruction) + "\"}]"),
                  std::string::npos)
            << requests[0].body;
    } else {
        EXPECT_TRUE(requests.empty());
    }

    if (c.notice) {
        const auto calls = notices_->wait_for_calls(1, 3s);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, "parlox");
        EXPECT_EQ(calls[0].body, *c.notice);
        EXPECT_EQ(calls[0].timeout, 2000);
    } else {
        // Absence can only be shown by waiting, so each row without a notice spends these 300 ms.
        EXPECT_TRUE(notices_->wait_for_calls(1, 300ms).empty());
    }
    // Neither the key nor the URL of a server that answered reaches a log line.
    EXPECT_FALSE(logs.contains("sk-cleanup-5150"));
    // The closed_port row is exempt because its expected log line names the address that could not
    // be reached.
    if (!c.closed_port) {
        EXPECT_FALSE(logs.contains("127.0.0.1"));
    }
}

// The notice has its own wording: for the same 401 the log line in the rejected_key row speaks of
// [llm] api_key, while the user is shown the path of the file.
const std::string kFailedKey =
    "LLM post-processing failed: Invalid API key. Check your config at ~/.config/parlox/config.toml\nTyping the raw "
    "transcript";

// The rows cover clean-ups that are never sent, replies that are used, and failures that fall back
// to kTranscript. The "29 chars" in the log is the length of the transcript alone, without the
// instruction. The blank instruction contains U+3000, so trimming has to know more than ASCII
// white space. In fenced_reply the fence, its language tag and the CRLF line ends must all go.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmCleanup,
    ::testing::Values(
        CleanupCase{.name = "off", .post_process = false, .reply = content(R"("unused")"), .text = kTranscript,
                    .sends = false},
        CleanupCase{.name = "blank_instruction", .instruction = " \t\u3000\n", .reply = content(R"("unused")"),
                    .text = kTranscript, .sends = false},
        CleanupCase{.name = "instruction_trimmed", .instruction = std::string("\n  ") + kInstruction + "  ",
                    .reply = content(R"("So, the meeting is at three.")"), .text = "So, the meeting is at three.",
                    .changed = true, .log = "llm post-processing: sending 29 chars to the LLM"},
        CleanupCase{.name = "timed_out", .text = kTranscript, .log = "llm post-processing timed out after 300ms",
                    .notice = "LLM post-processing timed out after 300ms\nTyping the raw transcript"},
        CleanupCase{.name = "rejected_key", .reply = status(401, "{}"), .text = kTranscript,
                    .log = "llm post-processing failed: LLM API: invalid API key; check [llm] api_key in config.toml",
                    .notice = kFailedKey},
        CleanupCase{.name = "server_error", .reply = status(500, "overloaded"), .text = kTranscript,
                    .log = "llm post-processing failed: LLM API error (500 Internal Server Error): overloaded",
                    .notice = "LLM post-processing failed: LLM API error (500 Internal Server Error): overloaded\n"
                              "Typing the raw transcript"},
        // The client's own sentence, not the transcription back ends' wording.
        CleanupCase{.name = "closed_port", .text = kTranscript,
                    .log = "llm post-processing failed: failed to reach the LLM API; check your internet connection: "
                           "could not connect to http://127.0.0.1:",
                    .notice = "LLM post-processing failed: failed to reach the LLM API; check your internet "
                              "connection\nTyping the raw transcript",
                    .sends = false, .closed_port = true},
        CleanupCase{.name = "no_key", .has_key = false, .text = kTranscript,
                    .log = "llm post-processing failed: No LLM API key configured.",
                    .notice = "LLM post-processing failed: No LLM API key configured.\nAdd [llm] api_key to "
                              "config.toml, or set PARLOX_OPENAI_API_KEY.\nRun 'parlox setup' to configure.\nTyping "
                              "the raw transcript",
                    .sends = false},
        CleanupCase{.name = "white_space_reply", .reply = content(R"(" \n\t ")"), .text = kTranscript,
                    .log = "llm post-processing returned empty text — injecting the raw transcript",
                    .notice = "LLM post-processing returned nothing — typing the raw transcript"},
        CleanupCase{.name = "empty_fence", .reply = content(R"("```\n```")"), .text = kTranscript},
        CleanupCase{.name = "fenced_reply", .reply = content(R"("```text\r\nSo, the meeting is at three.\r\n```\n")"),
                    .text = "So, the meeting is at three.", .changed = true},
        CleanupCase{.name = "notify_off", .notify = false, .reply = status(401, "{}"), .text = kTranscript,
                    .log = "llm post-processing failed: LLM API: invalid API key"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no LLM section, no key in the environment and notices off, the missing key shows up only in
// the log, and the words come back unchanged. No limit is passed either, so the option's default
// applies.
TEST(LlmCleanupDefaults, NoLlmSectionUsesTheDefaultsAndStillNeedsAKey) {
    runtime::Runtime rt(runtime::Runtime::Options{.blocking_threads = 1});
    config::Config cfg;
    cfg.general.llm_post_process = true;
    cfg.general.notify = false;
    auto ctx = std::make_shared<DaemonContext>(cfg, std::nullopt, std::nullopt, 0, rt.executor(), rt.blocking());
    LogCapture logs("info");
    auto cleanup = post_process_with_llm("raw words", ctx, {.env = parlox::testing::env_of({})});
    const CleanedText out = rt.block_on(std::move(cleanup));
    EXPECT_EQ(out.text, "raw words");
    EXPECT_FALSE(out.changed);
    EXPECT_TRUE(logs.contains("No LLM API key configured.")) << logs.joined_messages();
}

}  // namespace
}  // namespace parlox::daemon
