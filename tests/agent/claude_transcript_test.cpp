// Claude Code's transcript lookups in a temporary configuration folder, and
// the command lines and hook settings of a turn.
#include "agent/claude/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "agent/claude/args.hpp"
#include "agent_printers.hpp"
#include "ipc/timestamp.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"
#include "transcript_values.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::agent::testing::at;
using parlox::agent::testing::kTurnStart;
using parlox::agent::testing::parsed;
using namespace std::chrono_literals;
using parlox::testing::env_of;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Builds one JSONL record, newline included, so records can be joined with `+`. `content` is
// pasted in as raw JSON, which lets a test pass something that is not a list of blocks, and
// `stamp` may be a text that is no time at all.
std::string assistant_line(std::string_view stamp, std::string_view content, bool side_chain = false) {
    return std::string(R"({"type":"assistant","isSidechain":)") + (side_chain ? "true" : "false") +
           R"(,"timestamp":")" + std::string(stamp) + R"(","message":{"role":"assistant","content":)" +
           std::string(content) + "}}\n";
}

TEST(AgentClaudeTranscript, TheConfigFolderFallsBackToTheHomeFolder) {
    EXPECT_EQ(claude_config_dir(env_of({{"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}})), fs::path("/c"));
    // An empty variable counts as unset, so the lookup goes on to HOME.
    EXPECT_EQ(claude_config_dir(env_of({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/h"}})), fs::path("/h/.claude"));
    EXPECT_EQ(claude_config_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.claude"));
}

TEST(AgentClaudeTranscript, ASessionsFileIsFoundOnlyAsOnePlainName) {
    TempDir config;
    fs::create_directories(config.path() / "projects" / "p");
    // The session file lies in the second project folder, so the lookup has to search beyond one
    // folder to find it.
    fs::create_directories(config.path() / "projects" / "q");
    write_file(config.path() / "projects" / "q" / "s-1.jsonl", "{}\n");
    // What "../x" and a folder named like a session would reach.
    write_file(config.path() / "projects" / "x.jsonl", "{}\n");
    fs::create_directories(config.path() / "projects" / "p" / "dir.jsonl");
    ASSERT_EQ(::mkfifo((config.path() / "projects" / "p" / "f.jsonl").c_str(), 0600), 0);
    const auto env = env_of({{"CLAUDE_CONFIG_DIR", config.path().string()}});

    EXPECT_EQ(find_transcript(env, "s-1"), config.path() / "projects" / "q" / "s-1.jsonl");
    // From `projects/p`, "../x" would lead to the existing `projects/x.jsonl`; "dir" and "f" do
    // match a name, but of a folder and a FIFO. The last id is four bytes long, since the explicit
    // length keeps its NUL, and must not pass for "s-1".
    for (const std::string& id : std::vector<std::string>{"../x", "..", ".", "", "dir", "f", "s-2", std::string("s-1\0", 4)}) {
        EXPECT_FALSE(find_transcript(env, id)) << id;
    }
    // A configuration folder that does not exist gives no result rather than an exception.
    EXPECT_FALSE(find_transcript(env_of({{"CLAUDE_CONFIG_DIR", (config.path() / "none").string()}}), "s-1"));
    EXPECT_FALSE(is_plain_session_id("a/b"));
    EXPECT_TRUE(is_plain_session_id("0e3c5a52-8d0f"));
}

TEST(AgentClaudeTranscript, AFifoOrAFolderIsNeverReadAndNeverBlocks) {
    TempDir dir;
    const fs::path fifo = dir.path() / "t.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The read runs
    // on a thread of its own so that the test can put a limit on the wait.
    auto read = std::async(std::launch::async, [&] { return read_transcript_file(fifo); });
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "opening the FIFO blocked";
    EXPECT_FALSE(read.get());
    EXPECT_FALSE(read_transcript_file(dir.path()));
    EXPECT_FALSE(read_transcript_file(dir.path() / "missing"));

    // The setup keeps a pointer to the runtime's blocking pool, so the runtime is declared first
    // and outlives it. An unreadable path still gives a label: the general one, without a tool
    // name.
    runtime::Runtime rt;
    ClaudeSetup setup;
    setup.pool = &rt.blocking();
    setup.env = env_of({{"CLAUDE_CONFIG_DIR", dir.path().string()}});
    auto label = runtime::with_timeout(20s, waiting_label(setup, fifo, std::nullopt));
    EXPECT_EQ(rt.block_on(std::move(label)).value(), "Waiting for your approval.");
}

TEST(AgentClaudeTranscript, OnlyTheEndOfALongFileIsReadFromALineStart) {
    TempDir dir;
    const fs::path file = dir.path() / "t.jsonl";
    write_file(file, "aaaa\nbbbb\ncccc\n");
    struct Case {
        std::size_t limit;
        std::string text;
    };
    // The file has 15 bytes. The last 10 start exactly at "bbbb" and are kept whole; the last 9
    // start inside that line, so its rest is dropped and "cccc" remains. The last 4 hold just a
    // piece of a line, which leaves an empty text, not a missing one.
    for (const auto& c : std::vector<Case>{{100, "aaaa\nbbbb\ncccc\n"},
                                           {15, "aaaa\nbbbb\ncccc\n"},
                                           {10, "bbbb\ncccc\n"},
                                           {9, "cccc\n"},
                                           {4, ""}}) {
        EXPECT_EQ(read_transcript_file(file, c.limit), c.text) << c.limit;
    }
    // Bytes that are not UTF-8 make the whole read fail.
    write_file(file, "\xff\xfe\n");
    EXPECT_FALSE(read_transcript_file(file));
}

TEST(AgentClaudeTranscript, TheReplyIsTheLastAssistantLineSinceTheTurnBegan) {
    const std::string transcript =
        assistant_line("2026-03-01T10:00:00Z", R"([{"type":"text","text":"Old reply."}])") +
        R"({"type":"user","timestamp":"2026-03-01T10:00:05Z","message":{"content":[{"type":"text","text":"no"}]}})" +
        "\nnot json at all\n" +
        assistant_line("2026-03-01T10:00:10.5+01:00", R"([{"type":"text","text":"an hour earlier"}])") +
        assistant_line("2026-03-01T10:00:10.5Z",
                       R"([{"type":"text","text":"First part."},{"type":"tool_use","name":"Bash"},)"
                       R"({"type":"text","text":" Second part. "}])") +
        assistant_line("2026-03-01T10:00:11Z", R"([{"type":"tool_use","name":"Read"}])") +
        assistant_line("2026-03-01T10:00:12Z", R"([{"type":"text","text":"side chain"}])", true) +
        assistant_line("2026-03-01T10:00:12Z", R"({"type":"text","text":"not a list"})") +
        assistant_line("soon", R"([{"type":"text","text":"no time"}])");

    // The start instant itself is included. Going back from the end, the line without a time, the
    // one whose content is no list, the side chain and the tool-only line give no text, so the
    // 10:00:10.5Z line wins. Its two texts are joined by a newline with their own spaces kept.
    EXPECT_EQ(assistant_text_since(transcript, at("2026-03-01T10:00:10.5Z")), "First part.\n Second part. ");
    // The +01:00 stamp is 09:00:10.5Z, so that line is now in range too, yet the later line in the
    // file still wins.
    EXPECT_EQ(assistant_text_since(transcript, at("2026-03-01T09:00:00Z")), "First part.\n Second part. ");
    // One nanosecond past the stamp leaves the line out, and no older reply is used in its place.
    EXPECT_EQ(assistant_text_since(transcript, at("2026-03-01T10:00:10.500000001Z")), std::nullopt);
    // The side chain's tool use still counts for the waiting label.
    EXPECT_EQ(last_tool_name(transcript), "Read");
    // The tool name goes by position in the file: this line has the earliest stamp and is a side
    // chain, and it still wins.
    EXPECT_EQ(last_tool_name(transcript +
                             assistant_line("2026-03-01T09:00:00Z", R"([{"type":"tool_use","name":"Edit"}])", true)),
              "Edit");
    EXPECT_EQ(last_tool_name(assistant_line("2026-03-01T09:00:00Z", R"([{"type":"tool_use","name":5}])")),
              std::nullopt);

    // Carriage returns, and an earlier text taking over when the later has none.
    const std::string crlf = "{\"type\":\"assistant\",\"timestamp\":\"2026-03-01T10:00:00Z\",\"message\":"
                             "{\"content\":[{\"type\":\"text\",\"text\":\"\"}]}}\r\n";
    // A text block that is empty gives an empty reply, which differs from nullopt, the answer when
    // no line counts.
    EXPECT_EQ(assistant_text_since(crlf, at("2026-03-01T10:00:00Z")), "");
}

TEST(AgentClaudeTranscript, TheWaitingTextNamesOnlyATidyToolName) {
    struct Case {
        std::optional<std::string> tool;
        std::string text;
    };
    const std::string plain = "Waiting for your approval.";
    // Letters, digits and spaces pass, up to 32 bytes. Underscores, hyphens, a non-ASCII letter,
    // the 33rd byte or an empty name lead to the plain sentence, as does having no tool at all.
    const std::vector<Case> cases = {
        {"Bash", "Waiting for your approval to use Bash."},
        {"Web Fetch 2", "Waiting for your approval to use Web Fetch 2."},
        {std::string(32, 'a'), "Waiting for your approval to use " + std::string(32, 'a') + "."},
        {std::string(33, 'a'), plain},
        {"mcp__github__create_issue", plain},
        {"mcp__x", plain},
        {"read_file", plain},
        {"a-b", plain},
        {"Bäsh", plain},
        {"", plain},
        {std::nullopt, plain},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_text(c.tool), c.text) << c.tool.value_or("(none)");
}

TEST(AgentClaudeTranscript, TheAsyncLookupsFindTheFileBySessionOrByAnAbsolutePath) {
    TempDir config;
    const fs::path file = config.path() / "projects" / "p" / "s-1.jsonl";
    fs::create_directories(file.parent_path());
    write_file(file, assistant_line("2026-03-01T10:00:00Z",
                                    R"([{"type":"tool_use","name":"Bash"},{"type":"text","text":"Done."}])"));
    runtime::Runtime rt;
    ClaudeSetup setup;
    setup.pool = &rt.blocking();
    setup.env = env_of({{"CLAUDE_CONFIG_DIR", config.path().string()}, {"HOME", "/nowhere"}});
    const UtcTime since = at("2026-03-01T09:00:00Z");
    // Takes any of the lookup tasks and gives it 20 seconds; value() throws on a timeout, which
    // fails the test instead of hanging it.
    auto run = [&](auto task) { return rt.block_on(runtime::with_timeout(20s, std::move(task))).value(); };

    EXPECT_EQ(run(read_assistant_text(setup, std::nullopt, "s-1", since)), "Done.");
    EXPECT_EQ(run(read_assistant_text(setup, file, std::nullopt, since)), "Done.");
    // A relative path from outside is not used; the session id still is.
    EXPECT_EQ(run(read_assistant_text(setup, fs::path("projects/p/s-1.jsonl"), std::nullopt, since)), std::nullopt);
    EXPECT_EQ(run(read_assistant_text(setup, fs::path("elsewhere.jsonl"), "s-1", since)), "Done.");
    // From `projects/p` this id would reach the real file, so the nullopt shows that the id is
    // refused before a path is built from it.
    EXPECT_EQ(run(read_assistant_text(setup, std::nullopt, "../p/s-1", since)), std::nullopt);
    EXPECT_EQ(run(read_assistant_text(setup, std::nullopt, std::nullopt, since)), std::nullopt);
    EXPECT_EQ(run(waiting_label(setup, std::nullopt, "s-1")), "Waiting for your approval to use Bash.");
    // An unknown session still gets a sentence: unlike the reply, the label has no empty result.
    EXPECT_EQ(run(waiting_label(setup, std::nullopt, "s-2")), "Waiting for your approval.");
}

TEST(AgentClaudeTranscript, ContentBlocksAreTextsWithWordsAndNamedToolUses) {
    struct Case {
        std::string element;
        std::optional<ContentBlock> block;
    };
    // A block counts when its type matches exactly, case included, and its text or name is a
    // string. The escapes in the raw strings are decoded by the JSON parser, so the blank case
    // also covers the no-break space and the ideographic space.
    const std::vector<Case> cases = {
        {R"({"type":"text","text":"  Hello  "})", ContentBlock::Text{"  Hello  "}},
        {R"({"type":"text","text":""})", std::nullopt},
        {R"({"type":"text","text":" \t\n\r\u00a0\u3000"})", std::nullopt},
        {R"({"type":"text","text":5})", std::nullopt},
        {R"({"type":"text"})", std::nullopt},
        {R"({"type":"tool_use","name":"Bash","input":{"command":"ls"}})", ContentBlock::ToolUse{"Bash"}},
        {R"({"type":"tool_use","input":{}})", std::nullopt},
        {R"({"type":"tool_use","name":["Bash"]})", std::nullopt},
        {R"({"type":"Text","text":"x"})", std::nullopt},
        {R"({"type":"thinking","thinking":"x"})", std::nullopt},
        {R"({"text":"x"})", std::nullopt},
        {R"("text")", std::nullopt},
        {R"(5)", std::nullopt},
        {R"([{"type":"text","text":"x"}])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_content_block(parsed(c.element)), c.block) << c.element;

    // Empty texts are kept here, whereas read_content_block drops them; tool uses, a numeric text
    // and a bare string are skipped.
    EXPECT_EQ(json_text_parts(parsed(R"([{"type":"text","text":"a"},{"type":"tool_use","name":"Bash"},
                                         {"type":"text","text":""},{"type":"text","text":7},"x",
                                         {"type":"text","text":"b"}])")),
              (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(json_text_parts(parsed(R"({"type":"text","text":"a"})")).empty());
}

// ---- command lines and hook settings ----

TEST(AgentClaudeArgs, ANewSessionsWordsEndWithTheArgsTheSeparatorAndThePrompt) {
    // The prompt looks like an option on purpose: standing after `--`, it is taken as a plain
    // word.
    auto agent = agent::testing::test_agent(config::Harness::Claude, "helper", config::Permissions::Auto, "Speak briefly.");
    const auto words = new_session_args(agent, "{}", "--help");
    EXPECT_EQ(words, (std::vector<std::string>{"--bg", "--name", "parlox-helper", "--permission-mode", "auto",
                                               "--append-system-prompt", "Speak briefly.", "--settings", "{}", "--",
                                               "--help"}));
    // The twelve steps of the list, the agent's args (none here) being one of them.
    agent.args = {"--model", "opus"};
    // The agent's own args go between the settings and the separator: 11 words before, 13 now. The
    // prompt stays one word despite its newline.
    const auto with_args = new_session_args(agent, "{}", "fix it\nplease");
    ASSERT_EQ(with_args.size(), 13u);
    EXPECT_EQ(with_args[9], "--model");
    EXPECT_EQ(with_args[10], "opus");
    EXPECT_EQ(with_args[11], "--");
    EXPECT_EQ(with_args[12], "fix it\nplease");

    EXPECT_EQ(claude_permission_mode(config::Permissions::Bypass), "bypassPermissions");
    EXPECT_EQ(claude_permission_mode(config::Permissions::Ask), "default");
    EXPECT_EQ(claude_permission_mode(config::Permissions::Auto), "auto");

    // A resume passes neither name, permission mode nor settings, just the id and the prompt.
    EXPECT_EQ(resume_args("s-1", "-rf"), (std::vector<std::string>{"--bg", "--resume", "s-1", "--", "-rf"}));
}

TEST(AgentClaudeArgs, TheHookCommandQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(build_hook_command("/usr/bin/parlox", "/run/user/1000/parlox/control.sock"),
              "/usr/bin/parlox agent-hook --socket /run/user/1000/parlox/control.sock");
    // Inside single quotes the shell has no escape, so the quote in "it's" is written by closing
    // the string, adding an escaped quote and opening it again.
    EXPECT_EQ(build_hook_command("/opt/my apps/parlox", "/tmp/it's.sock"),
              "'/opt/my apps/parlox' agent-hook --socket '/tmp/it'\\''s.sock'");
    // The byte that is not UTF-8 becomes U+FFFD, three bytes long, and the word is then quoted.
    EXPECT_EQ(build_hook_command(fs::path(std::string("/tmp/a\xff")), "/s"),
              "'/tmp/a\xEF\xBF\xBD' agent-hook --socket /s");
}

TEST(AgentClaudeArgs, TheSettingsInstallBothHooksWithTheMatcherOnlyOnNotifications) {
    // The space calls for shell quoting and the double quotes call for JSON escaping, so both
    // layers are at work in one command.
    const std::string command = build_hook_command("/usr/bin/parlox", "/tmp/my dir/\"s\".sock");
    const std::string settings = hook_settings_json(command);
    EXPECT_EQ(settings.find(' ') == std::string::npos, command.find(' ') == std::string::npos);
    const auto doc = nlohmann::json::parse(settings);
    const nlohmann::json handler = {{"type", "command"}, {"command", command}, {"timeout", 5}};
    // The parsed documents are compared, so the order of keys in the text does not matter.
    EXPECT_EQ(doc, (nlohmann::json{{"hooks",
                                    {{"Stop", {{{"hooks", {handler}}}}},
                                     {"Notification", {{{"matcher", "permission_prompt"}, {"hooks", {handler}}}}}}}}));
    EXPECT_FALSE(doc["hooks"]["Stop"][0].contains("matcher"));
    // Parsing undoes the JSON escaping and leaves the shell quoting in place, which is what the
    // shell has to receive.
    EXPECT_EQ(doc["hooks"]["Notification"][0]["hooks"][0]["command"], "/usr/bin/parlox agent-hook --socket '/tmp/my dir/\"s\".sock'");
}

}  // namespace
