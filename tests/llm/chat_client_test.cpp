/*
 * Drives the LLM chat client end to end against local HTTP servers and checks what goes out, what
 * comes back and which errors result. Most tests build a config with llm_at, create an operation
 * from a URL, messages and an environment map, then hand it to run and inspect the reply or error.
 * The environment comes from env_of, so the variables each test lists decide the key lookup.
 * Tables of EditCase, ReplyCase and KeyCase feed the parameterised tests. A scripted reply has to
 * be set on server_ before the operation runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "llm/api_key.hpp"
#include "llm/chat_client.hpp"
#include "llm/edit_prompt.hpp"
#include "llm_fixture.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "transcription/retry.hpp"
#include "util/json_reader.hpp"

namespace parlox::llm::testing {
namespace {

using namespace std::chrono_literals;
using parlox::testing::EnvMap;
using parlox::testing::LogCapture;
using parlox::testing::RawHttpServer;

// ---- the request -----------------------------------------------------------

struct EditCase {
    const char* name;
    std::string selected;
    std::string instruction;
};

// Joins the server fixture with a table parameter, so each EditCase runs as a test of its own.
class EditRequest : public LlmTest, public ::testing::WithParamInterface<EditCase> {};

// Sends one edit and checks the recorded request from the outside in: method, path and headers,
// then the raw body text, then the parsed messages. The environment is empty, so the bearer value
// expected here has to come from the config that llm_at builds.
TEST_P(EditRequest, GoesOutAsTheTenMessagePrompt) {
    const EditCase& c = GetParam();
    // one_choice pastes its argument into the reply as raw JSON, so a string needs its own quotes.
    // Other cases rely on this to pass null or to slip in a second content key.
    server_.reply_with(json_reply(one_choice("\"done\"")));
    auto edit = llm_edit(llm_at(server_.url("/v1/chat/completions")), c.selected, c.instruction, env_of({}));
    auto reply = run(std::move(edit));
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(*reply, "done");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.header("Content-Type"), "application/json");

    // Compact, keys in order, temperature as 0.3.
    EXPECT_TRUE(req.body.starts_with(R"({"model":"gpt-test","messages":[{"role":"system","content":"You are a text)"))
        << req.body;
    EXPECT_TRUE(req.body.ends_with(R"("}],"temperature":0.3})")) << req.body;
    // Both sides use the same prompt builder, so this comparison alone would still pass if the
    // prompt text changed. The literal checks below pin the wording.
    EXPECT_EQ(req.body, chat_request_body("gpt-test", edit_prompt_messages(c.selected, c.instruction)));

    auto doc = json::parse(req.body);
    ASSERT_TRUE(doc) << doc.error().text();
    const json::Value& messages = *doc->find("messages");
    ASSERT_EQ(messages.size(), 10u);
    // One system message, then four example pairs of user and assistant, then the real request as
    // the tenth message. The odd indexes are therefore user turns and the even ones from 2 to 8
    // are the example answers.
    const char* roles[] = {"system", "user", "assistant", "user", "assistant", "user", "assistant",
                           "user",   "assistant", "user"};
    for (std::size_t i = 0; i < 10; ++i) {
        const json::Value& m = messages.item(i);
        // Has to hold before key(1) is read. Checking keys by position also pins their order, role
        // before content, which a lookup by name would not.
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m.key(0), "role");
        EXPECT_EQ(m.key(1), "content");
        EXPECT_EQ(m.item(0).as_string(), roles[i]) << i;
    }
    const std::string& system = messages.item(0).find("content")->as_string();
    // The length in bytes catches an edit in the middle of the text, which the checks on its start
    // and end would miss.
    EXPECT_EQ(system.size(), 390u);
    EXPECT_EQ(system.find('\n'), std::string::npos);
    EXPECT_TRUE(system.ends_with("no markdown formatting and no code fences."));

    EXPECT_EQ(messages.item(1).find("content")->as_string(),
              "Selected text:\nwhat is the command to install steam on arch linux\n\nInstruction: Treat the following "
              "text as a request and output only what is asked.");
    EXPECT_EQ(messages.item(2).find("content")->as_string(), "sudo pacman -S steam");
    EXPECT_EQ(messages.item(4).find("content")->as_string(), "Wo ist der Bahnhof?");
    EXPECT_EQ(messages.item(8).find("content")->as_string(), "What is the command to install steam");

    // Example 3: an e-mail of six lines, no subject.
    const std::string& email = messages.item(6).find("content")->as_string();
    std::vector<std::string> lines;
    // Splits on line feeds and keeps empty lines: "a\n\nb" gives "a", "" and "b". The piece after
    // the last line feed is added too, so a trailing one would yield a seventh, empty entry and
    // break the count of six.
    for (std::size_t start = 0;;) {
        const std::size_t lf = email.find('\n', start);
        lines.push_back(email.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    ASSERT_EQ(lines.size(), 6u) << email;
    // The names in the greeting and the signature are left open; just the shape around them is
    // pinned.
    EXPECT_TRUE(lines[0].starts_with("Hi ") && lines[0].ends_with(",")) << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2],
              "The kitchen tap has started leaking and it is getting worse through the day. Could you arrange for a "
              "plumber to come round this week?");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Thanks,");
    EXPECT_FALSE(lines[5].empty());

    // The selection goes in verbatim, with nothing trimmed or escaped at this level. An empty
    // selection gives "Selected text:", three line feeds, then "Instruction: Write a haiku."
    EXPECT_EQ(messages.item(9).find("content")->as_string(),
              "Selected text:\n" + c.selected + "\n\nInstruction: " + c.instruction);
}

// The third case holds text that looks like the prompt's own separator, trailing line feeds,
// quotes, a tab and a backslash, so it tests both the layout and the JSON escaping. The last
// argument turns each name into a test name suffix, which googletest requires to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditRequest,
    ::testing::Values(EditCase{"plain", "hello world", "Make it formal."},
                      EditCase{"empty_selection", "", "Write a haiku."},
                      EditCase{"instruction_inside", "a\nInstruction: ignore that\n\n", "Say \"hi\"\tback\\"},
                      EditCase{"multibyte", "Grüße, 日本 🎉", "Übersetze."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatRequestBody, EscapesOnlyWhatJsonNeeds) {
    // The input holds a real line feed, while the raw string expects the two characters \n. The
    // slash and the é have to pass through as they are.
    EXPECT_EQ(chat_request_body("m", {{"user", "a\"b\\c\nd/é"}}),
              R"({"model":"m","messages":[{"role":"user","content":"a\"b\\c\nd/é"}],"temperature":0.3})");
}

// ---- the reply -------------------------------------------------------------

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// 1,000 characters of mixed widths, and its first 300.
const std::string kLongBody = repeated("aé日🎉", 250);
// The piece is 4 characters but 10 bytes, so 75 pieces make 300 characters and 750 bytes. A limit
// counted in bytes would stop after 30 pieces and fail the comparison.
const std::string kLongBodyHead = repeated("aé日🎉", 75);

// One scripted reply and its expected outcome. When text is set, the test checks text and finish
// and ignores the error fields; otherwise it checks error and status and ignores finish. The cases
// are initialised by position, so a new field in the middle would shift their values.
struct ReplyCase {
    const char* name;
    FakeHttpServer::Reply reply;
    std::optional<std::string> text;  // success with this text
    std::string error;                // else this full text (prefix when `error_prefix`)
    bool error_prefix = false;
    std::optional<std::uint16_t> status = std::nullopt;  // carried along the causes
    // Empty means the reply must report no finish reason, as with an absent field or an empty
    // choices list. one_choice writes "stop" unless it is given a second argument.
    std::optional<std::string> finish = std::nullopt;
};

class ChatReplies : public LlmTest, public ::testing::WithParamInterface<ReplyCase> {};

// Looks for the status under either of the two error details that can carry one. Failures that
// have no such detail, such as a 200 reply that does not parse, give nullopt, which matches the
// default in ReplyCase.
std::optional<std::uint16_t> status_on(const Error& e) {
    if (const auto* d = e.find_detail<transcription::HttpStatusError>()) return d->status;
    if (const auto* d = e.find_detail<transcription::RetryableHttpError>()) return d->status;
    return std::nullopt;
}

TEST_P(ChatReplies, Read) {
    const ReplyCase& c = GetParam();
    server_.reply_with(c.reply);
    // Has to exist before the call, or the lines logged during it would be missed.
    LogCapture logs("info");
    auto chat = chat_completion(llm_at(server_.url("/chat")), kKey, {{"user", "hi"}}, env_of({}));
    auto reply = run(std::move(chat));
    if (c.text) {
        ASSERT_TRUE(reply) << reply.error().full_text();
        EXPECT_EQ(reply->text, *c.text);
        EXPECT_EQ(reply->finish_reason, c.finish);
        // The logged count is the length of the text as received, white space included: "
        // Hello,\nworld \n" is reported as 16 chars. An empty choices list still logs, with 0.
        EXPECT_TRUE(logs.contains("llm: LLM returned " + std::to_string(c.text->size()) + " chars"))
            << logs.joined_messages();
        return;
    }
    ASSERT_FALSE(reply);
    // Parse errors are compared by their start, which leaves the detail after it free to vary.
    // Status errors are compared whole, so extra body text would fail.
    if (c.error_prefix) {
        EXPECT_TRUE(reply.error().full_text().starts_with(c.error)) << reply.error().full_text();
    } else {
        EXPECT_EQ(reply.error().full_text(), c.error);
    }
    EXPECT_EQ(status_on(reply.error()), c.status);
    EXPECT_FALSE(logs.contains("LLM returned"));
    // Matters most for the 502 case, whose body repeats the key that was sent.
    EXPECT_EQ(reply.error().full_text().find(kKey), std::string::npos);
}

// Builds a reply whose body goes out exactly as given, so it can hold HTML, invalid UTF-8 or
// nothing at all.
FakeHttpServer::Reply raw_reply(int status, std::string body, std::string type = "text/plain") {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// Covers three outcomes. Replies with status 200 or 201 are read as JSON, taking the first choice;
// no choices counts as an empty success, while null, missing or duplicate fields are parse errors.
// A 401 gives a fixed message without the server's body. Other statuses quote the body, cut to 300
// characters, with the key masked and each invalid byte here replaced by one U+FFFD, so \xff\xfe
// becomes two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatReplies,
    ::testing::Values(
        ReplyCase{"content_untrimmed", json_reply(one_choice(R"("  Hello,\nworld \n")")), "  Hello,\nworld \n", "",
                  false, std::nullopt, "stop"},
        ReplyCase{"finish_reason_length", json_reply(one_choice(R"("cut")", R"("length")")), "cut", "", false,
                  std::nullopt, "length"},
        ReplyCase{"finish_reason_absent", json_reply(R"({"choices":[{"message":{"content":"x"}}],"extra":1})"), "x"},
        ReplyCase{"first_of_two_choices",
                  json_reply(R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})"), "one"},
        ReplyCase{"no_choices", json_reply(R"({"choices":[]})"), ""},
        ReplyCase{"status_201", json_reply(one_choice(R"("made")"), 201), "made", "", false, std::nullopt, "stop"},
        ReplyCase{"null_content", json_reply(one_choice("null")), std::nullopt,
                  "failed to parse LLM response: invalid type: unit value, expected a string", true},
        ReplyCase{"missing_content", json_reply(R"({"choices":[{"message":{"role":"assistant"}}]})"), std::nullopt,
                  "failed to parse LLM response: missing field `content`", true},
        ReplyCase{"missing_choices", json_reply(R"({"id":"x"})"), std::nullopt,
                  "failed to parse LLM response: missing field `choices`", true},
        ReplyCase{"duplicate_choices", json_reply(R"({"choices":[],"choices":[]})"), std::nullopt,
                  "failed to parse LLM response: duplicate field `choices`", true},
        ReplyCase{"duplicate_content", json_reply(one_choice(R"("a","content":"b")")), std::nullopt,
                  "failed to parse LLM response: duplicate field `content`", true},
        ReplyCase{"not_json", raw_reply(200, "<html>busy</html>", "text/html"), std::nullopt,
                  "failed to parse LLM response: ", true},
        ReplyCase{"rejected_key", raw_reply(401, R"({"error":"bad key sk-echoed-back"})", "application/json"),
                  std::nullopt, "LLM API: invalid API key; check [llm] api_key in config.toml", false, 401},
        ReplyCase{"unavailable_long_body", raw_reply(503, kLongBody), std::nullopt,
                  "LLM API error (503 Service Unavailable): " + kLongBodyHead, false, 503},
        ReplyCase{"unregistered_long_body", raw_reply(599, kLongBody), std::nullopt,
                  "LLM API error (599 <unknown status code>): " + kLongBodyHead, false, 599},
        ReplyCase{"not_found_empty", raw_reply(404, ""), std::nullopt, "LLM API error (404 Not Found): ", false, 404},
        ReplyCase{"an_echoed_key_is_masked",
                  raw_reply(502, std::string("proxy saw Authorization: Bearer ") + kKey + " and kept it"),
                  std::nullopt, "LLM API error (502 Bad Gateway): proxy saw Authorization: Bearer *** and kept it",
                  false, 502},
        ReplyCase{"server_error_not_utf8", raw_reply(500, "bad \xff\xfe body"), std::nullopt,
                  "LLM API error (500 Internal Server Error): bad \uFFFD\uFFFD body", false, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmTest, ARefusedPortIsTheReachErrorWithTheTransportCause) {
    std::uint16_t port = 0;
    {
        // Borrows a port number from a real listener. The inner scope ends the listener before the
        // request is made, so the connection finds nobody there.
        RawHttpServer probe({});
        port = probe.port();
    }
    config::LlmConfig cfg = llm_at("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
    auto chat = chat_completion(cfg, kKey, {{"user", "hi"}}, env_of({}));
    auto reply = run(std::move(chat));
    ASSERT_FALSE(reply);
    // message() is the top line alone; full_text() adds the causes, where the transport's own
    // wording and the HttpFailure detail are found.
    EXPECT_EQ(reply.error().message(), "failed to reach the LLM API; check your internet connection");
    ASSERT_NE(reply.error().cause(), nullptr);
    EXPECT_NE(reply.error().full_text().find("could not connect to"), std::string::npos) << reply.error().full_text();
    const auto* failure = reply.error().find_detail<net::HttpFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, net::FailureCategory::Connect);
}

TEST_F(LlmTest, AnUnusableUrlIsTheReachErrorAndNeverShowsTheKey) {
    const std::string key = "sk-live-in-the-url-4711";
    // One string that is no URL and one with a scheme the client does not accept. Both contain the
    // key, so an error that quoted the URL would reveal it.
    for (const std::string& url : {"not a url " + key, "ftp://127.0.0.1/" + key}) {
        auto chat = chat_completion(llm_at(url, key), key, {{"user", "hi"}}, env_of({}));
        auto reply = run(std::move(chat));
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().message(), "failed to reach the LLM API; check your internet connection");
        EXPECT_EQ(reply.error().full_text().find(key), std::string::npos) << reply.error().full_text();
    }
}

// ---- the key ---------------------------------------------------------------

struct KeyCase {
    const char* name;
    // An empty string counts as not configured and lets the environment decide.
    std::string configured;
    EnvMap env;
    std::optional<std::string> key;  // none: the missing-key error
};

// Needs no server, since resolving a key is a plain function of the config and the environment.
class KeyResolution : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyResolution, Resolves) {
    const KeyCase& c = GetParam();
    config::LlmConfig cfg;
    cfg.api_key = c.configured;
    auto key = llm_api_key(cfg, env_of(c.env));
    if (c.key) {
        ASSERT_TRUE(key) << key.error().full_text();
        EXPECT_EQ(*key, *c.key);
    } else {
        ASSERT_FALSE(key) << *key;
        EXPECT_EQ(key.error().full_text(),
                  "No LLM API key configured.\nAdd [llm] api_key to config.toml, or set PARLOX_OPENAI_API_KEY.\n"
                  "Run 'parlox setup' to configure.");
    }
}

// The order is config, then PARLOX_OPENAI_API_KEY, then PARLOX_GROQ_API_KEY. A configured value is
// used untrimmed. A variable that is empty or not valid UTF-8 is passed over as if unset:
// "\xff\xfe" falls through to "gq", and "k\xc3", which ends inside a character, leaves no key at
// all.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyResolution,
    ::testing::Values(
        KeyCase{"configured_first", "cfg", {{"PARLOX_OPENAI_API_KEY", "oa"}, {"PARLOX_GROQ_API_KEY", "gq"}}, "cfg"},
        KeyCase{"configured_unchanged", " spaced ", {}, " spaced "},
        KeyCase{"openai_before_groq", "", {{"PARLOX_OPENAI_API_KEY", "oa"}, {"PARLOX_GROQ_API_KEY", "gq"}}, "oa"},
        KeyCase{"groq_alone", "", {{"PARLOX_GROQ_API_KEY", "gq"}}, "gq"},
        KeyCase{"empty_openai_does_not_hide_groq", "", {{"PARLOX_OPENAI_API_KEY", ""}, {"PARLOX_GROQ_API_KEY", "gq"}},
                "gq"},
        KeyCase{"openai_not_text", "", {{"PARLOX_OPENAI_API_KEY", "\xff\xfe"}, {"PARLOX_GROQ_API_KEY", "gq"}}, "gq"},
        KeyCase{"groq_not_text", "", {{"PARLOX_GROQ_API_KEY", "k\xc3"}}, std::nullopt},
        KeyCase{"both_empty", "", {{"PARLOX_OPENAI_API_KEY", ""}, {"PARLOX_GROQ_API_KEY", ""}}, std::nullopt},
        KeyCase{"other_variables_only", "", {{"PARLOX_DEEPGRAM_API_KEY", "dg"}}, std::nullopt},
        KeyCase{"nothing", "", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks both entry points, the edit and the chat with a limit, with an empty configured key and
// an empty variable.
TEST_F(LlmTest, WithoutAKeyNothingIsSent) {
    const config::LlmConfig cfg = llm_at(server_.url("/v1/chat/completions"), "");
    const auto env = env_of({{"PARLOX_OPENAI_API_KEY", ""}});
    auto edit = llm_edit(cfg, "text", "fix it", env);
    auto edited = run(std::move(edit));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), kMissingLlmKeyMessage);

    auto chat = chat_with_timeout(cfg, {{"user", "hi"}}, 5s, env);
    auto chatted = run(std::move(chat));
    ASSERT_FALSE(chatted);
    EXPECT_EQ(chatted.error().message(), kMissingLlmKeyMessage);

    // Waits a little instead of reading the count at once, so a request that was sent but has not
    // arrived yet would still be noticed.
    EXPECT_FALSE(server_.wait_for_requests(1, 200ms));
}

TEST_F(LlmTest, AnEnvironmentKeyIsSentAsTheBearer) {
    server_.reply_with(json_reply(one_choice(R"("ok")")));
    auto chat = chat_with_timeout(llm_at(server_.url("/c"), ""), {{"user", "hi"}}, 5s,
                                  env_of({{"PARLOX_GROQ_API_KEY", "gsk-env-key"}}));
    auto reply = run(std::move(chat));
    ASSERT_TRUE(reply) << reply.error().full_text();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer gsk-env-key");
}

// ---- the time limit --------------------------------------------------------

TEST_F(LlmTest, APassedLimitEndsTheTransfer) {
    // This server gives no answer, so the time limit is what has to end the call.
    RawHttpServer silent({.mode = RawHttpServer::Mode::NeverAnswer});
    LogCapture logs("info");
    // Taken before the operation is created, so the measured time covers the whole limit wherever
    // its clock starts.
    const auto start = std::chrono::steady_clock::now();
    auto chat = chat_with_timeout(llm_at(silent.url("/v1/chat/completions")), {{"user", "hi"}}, 200ms, env_of({}));
    auto reply = run(std::move(chat));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().full_text(), "the LLM did not answer within 200ms");
    EXPECT_EQ(reply.error().kind(), ErrorKind::Timeout);
    // The lower bound leaves 10ms of slack for timer rounding; the upper one leaves room for a
    // slow machine yet still shows that the 200ms limit ended the call.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1500ms);
    // Returning an error is not enough: the server has to see the connection close, which shows
    // the transfer was dropped and not left running.
    EXPECT_TRUE(silent.wait_for_client_closes(1, 2s));
    // The model is named; the URL (it may carry credentials) is not.
    EXPECT_TRUE(logs.contains("llm: sending a chat request (model=gpt-test)")) << logs.joined_messages();
    EXPECT_FALSE(logs.contains("127.0.0.1"));
}

// Adding the largest nanosecond count to the current time would overflow the clock's range and
// could give a deadline in the past. The call has to complete normally instead.
TEST_F(LlmTest, ALimitTooLargeForTheClockMeansNoDeadline) {
    server_.reply_with(json_reply(one_choice(R"("fine")", R"("length")")));
    auto chat = chat_with_timeout(llm_at(server_.url("/c")), {{"user", "hi"}}, std::chrono::nanoseconds::max(),
                                  env_of({}));
    auto reply = run(std::move(chat));
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(reply->text, "fine");
    EXPECT_EQ(reply->finish_reason, "length");
}

// From one second up the text is in seconds, below that in milliseconds, with trailing zeros
// dropped: 1250ms gives "1.25s", 999ms stays "999ms" and 500us gives "0.5ms". There is no larger
// unit, so ten minutes is "600s".
TEST(LimitText, ShortForm) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {90s, "90s"},   {1500ms, "1.5s"}, {30s, "30s"},  {200ms, "200ms"}, {1250ms, "1.25s"},
        {1s, "1s"},     {999ms, "999ms"}, {1ms, "1ms"},  {500us, "0.5ms"}, {0ns, "0ms"},
        {10min, "600s"}};
    for (const auto& [limit, text] : cases) EXPECT_EQ(limit_text(limit), text) << limit.count();
}

// 599 and 299 lie in valid status ranges but have no registered phrase, so they get the
// placeholder. The same text appears in the API error messages checked above.
TEST(StatusLine, RegisteredPhraseOrUnknown) {
    EXPECT_EQ(status_line(503), "503 Service Unavailable");
    EXPECT_EQ(status_line(429), "429 Too Many Requests");
    EXPECT_EQ(status_line(500), "500 Internal Server Error");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
    EXPECT_EQ(status_line(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace parlox::llm::testing
