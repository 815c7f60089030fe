/*
 * Checks the two directions in which the Codex harness works: an agent, its saved session and a
 * prompt become the argument list of a `codex exec` turn, and the lines Codex prints become events
 * or an error text for the user. The environment is passed in as a map, so a key in the shell that
 * runs the tests plays no part. The larger tests are tables of input and expected result, compared
 * as whole values, so an extra argument or event fails as surely as a missing one. One fixed agent
 * name and one thread id are shared, because the expected texts quote them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/codex.hpp"
#include "agent_printers.hpp"
#include "support/env_map.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::testing::env_of;

namespace {

// Must stay a well-formed UUID: the harness refuses to resume an id of another shape and drops a
// thread.started line that carries one.
constexpr const char* kThread = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";

// The name is fixed to "coder" because the expected error texts begin with "Agent 'coder'".
config::ResolvedAgent codex_agent(config::Permissions permissions, std::string instruction,
                                  std::vector<std::string> args = {}) {
    return agent::testing::test_agent(config::Harness::Codex, "coder", permissions, std::move(instruction),
                                      std::move(args));
}

// Pins the order of the arguments: permission flags first, then the analytics setting, the
// instruction, the agent's own arguments, the repository flag, an optional resume with its id, and
// "-" at the end. The prompt is not among them; it is returned beside them in its own field.
TEST(AgentCodex, CommandLines) {
    const CodexHarness codex(env_of({}));
    struct Case {
        std::string name;
        config::ResolvedAgent agent;
        AgentSession session;
        std::vector<std::string> args;
    };
    // The instruction is trimmed before use: "  Talk.  " is passed as "Talk.", and three blanks
    // leave out the whole developer_instructions setting. The value is quoted and escaped, so the
    // line break in the fourth row becomes a backslash and an n; the raw string literal spells
    // exactly those two characters. An upper-case thread id is accepted and passed on with its
    // case unchanged.
    const std::vector<Case> cases = {
        {"ask, instruction, args, resume",
         codex_agent(config::Permissions::Ask, "Be brief.", {"--model", "x"}),
         {.session_id = kThread},
         {"exec", "--json", "--sandbox", "read-only", "-c", "analytics.enabled=false", "-c",
          "developer_instructions=\"Be brief.\"", "--model", "x", "--skip-git-repo-check", "resume", kThread, "-"}},
        {"auto, no session",
         codex_agent(config::Permissions::Auto, "  Talk.  "),
         {},
         {"exec", "--json", "--approve-for-me", "-c", "analytics.enabled=false", "-c",
          "developer_instructions=\"Talk.\"", "--skip-git-repo-check", "-"}},
        {"bypass, blank instruction",
         codex_agent(config::Permissions::Bypass, "   "),
         {},
         {"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "-c", "analytics.enabled=false",
          "--skip-git-repo-check", "-"}},
        {"line break and quotation mark",
         codex_agent(config::Permissions::Auto, "Say \"hi\".\nThen stop."),
         {},
         {"exec", "--json", "--approve-for-me", "-c", "analytics.enabled=false", "-c",
          R"(developer_instructions="Say \"hi\".\nThen stop.")", "--skip-git-repo-check", "-"}},
        {"upper-case thread id",
         codex_agent(config::Permissions::Auto, ""),
         {.session_id = "0E3C5A52-8D0F-4F53-9A5E-2B3C4D5E6F70"},
         {"exec", "--json", "--approve-for-me", "-c", "analytics.enabled=false", "--skip-git-repo-check", "resume",
          "0E3C5A52-8D0F-4F53-9A5E-2B3C4D5E6F70", "-"}},
    };
    for (const auto& c : cases) {
        auto command = codex.build_turn_command(c.agent, c.session, "hi");
        // The assertion ends the test on failure, so the lines below may dereference the result.
        // The streamed error() is evaluated only when the assertion fails, which is when an error
        // exists.
        ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error();
        EXPECT_EQ(command->args, c.args) << c.name;
        EXPECT_EQ(command->prompt, "hi") << c.name;
        EXPECT_TRUE(command->env.empty()) << c.name;
        // Holds for the resumed rows too: a command never announces an id here, since the harness
        // reports it later from the thread.started line.
        EXPECT_EQ(command->session_id, std::nullopt) << c.name << ": the thread id comes from the stream";
    }
}

// The refusal is an error value, not a silent new session, and its text quotes the rejected id and
// the command that starts afresh.
TEST(AgentCodex, ASavedIdThatIsNoThreadIdIsNotResumed) {
    const CodexHarness codex(env_of({}));
    auto command = codex.build_turn_command(codex_agent(config::Permissions::Auto, "x"), {.session_id = "abc"}, "hi");
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(),
              "Agent 'coder': its session abc is not a Codex thread id, so parlox does not resume it. "
              "`parlox agent coder --new` starts a new session.");
}

// A line gives one event or none in these rows. An empty list is the expected answer for a line
// that is valid but irrelevant, or that lacks a field its event needs.
TEST(AgentCodex, OutputLines) {
    const CodexHarness codex(env_of({}));
    struct Case {
        std::string line;
        std::vector<ProcessEvent> events;
    };
    const std::string thread = kThread;
    // An MCP tool is named from its server and tool, as in mcp__gh__list_issues. Without a tool
    // the prefix mcp__gh__ remains, but without a server there is no event. Message text keeps its
    // outer blanks, while failure text is trimmed. A missing message text becomes an empty one,
    // but a missing item id drops the message. Blanks and a CRLF around the JSON do no harm.
    const std::vector<Case> cases = {
        {R"({"type":"thread.started","thread_id":")" + thread + "\"}\n", {ProcessEvent::SessionId{thread}}},
        {R"({"type":"thread.started","thread_id":"not-a-uuid"})", {}},
        {R"({"type":"thread.started"})", {}},
        {R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
         {ProcessEvent::ToolStarted{"command_execution"}}},
        {R"({"type":"item.started","item":{"type":"todo_list"}})", {ProcessEvent::ToolStarted{"todo_list"}}},
        {R"({"type":"item.started","item":{"type":"web_search"}})", {ProcessEvent::ToolStarted{"web_search"}}},
        {R"({"type":"item.started","item":{"type":"file_change"}})", {ProcessEvent::ToolStarted{"file_change"}}},
        {R"({"type":"item.started","item":{"type":"collab_tool_call"}})",
         {ProcessEvent::ToolStarted{"collab_tool_call"}}},
        {R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"gh"}})",
         {ProcessEvent::ToolStarted{"mcp__gh__"}}},
        {R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"gh","tool":"list_issues"}})",
         {ProcessEvent::ToolStarted{"mcp__gh__list_issues"}}},
        {R"({"type":"item.started","item":{"type":"mcp_tool_call","tool":"x"}})", {}},
        {R"({"type":"item.started","item":{"type":"reasoning"}})", {}},
        {R"({"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"  Done.  "}})",
         {ProcessEvent::Message{"item_3", "  Done.  "}}},
        {R"({"type":"item.completed","item":{"id":"item_4","type":"agent_message"}})",
         {ProcessEvent::Message{"item_4", ""}}},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"no id"}})", {}},
        {R"({"type":"item.completed","item":{"id":"i","type":"command_execution","aggregated_output":"x"}})", {}},
        {R"({"type":"turn.failed","error":{"message":"  model overloaded  "}})",
         {ProcessEvent::Failed{"model overloaded"}}},
        {R"({"type":"turn.failed"})", {ProcessEvent::Failed{"the turn failed with no message"}}},
        {R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota exceeded\"}}"}})",
         {ProcessEvent::Failed{"quota exceeded"}}},
        {R"({"type":"turn.completed"})", {}},
        {"  {\"type\":\"thread.started\",\"thread_id\":\"" + thread + "\"}  \r\n", {ProcessEvent::SessionId{thread}}},
    };
    for (const auto& c : cases) EXPECT_EQ(codex.parse_output_line(c.line), c.events) << c.line;
}

TEST(AgentCodex, ARefusedSignInNamesWhatToFix) {
    // The message is itself JSON in a string, so the inner message has to be unwrapped before the
    // 401 can be reported.
    const std::string nested =
        R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"unexpected status 401 Unauthorized\"}}"}})";
    const std::string not_signed_in =
        "it is not signed in, or its sign-in expired (401 Unauthorized). Run `codex login` in a terminal, then try "
        "again";
    const std::string key_refused =
        "the API key in CODEX_API_KEY was refused (401 Unauthorized). Fix it in parloxd's environment, or remove it "
        "there to use the sign-in of `codex login`";
    struct Case {
        std::string name;
        parlox::testing::EnvMap env;
        std::string text;
    };
    // Which advice is given depends on whether a usable key is set. A blank key and one that is
    // not UTF-8 count as no key, so the user is sent to `codex login` instead of being told to
    // mend the key.
    const std::vector<Case> cases = {
        {"no key", {}, not_signed_in},
        {"a key", {{"CODEX_API_KEY", "sk-test"}}, key_refused},
        {"a blank key", {{"CODEX_API_KEY", "  \t"}}, not_signed_in},
        {"a key that is not UTF-8", {{"CODEX_API_KEY", "\xff\xfe"}}, not_signed_in},
    };
    for (const auto& c : cases) {
        // Built anew for each row because the environment is handed over in the constructor.
        const CodexHarness codex(env_of(c.env));
        EXPECT_EQ(codex.parse_output_line(nested), std::vector<ProcessEvent>{ProcessEvent::Failed{c.text}}) << c.name;
    }
    // Calls the text function directly with plain text, showing that the 401 is also recognised
    // without the JSON wrapping.
    EXPECT_EQ(codex_failure_text("stream error: 401 Unauthorized", false), not_signed_in) << "not nested";
}

// The result is a full sentence for the user, or nullopt when no line is recognised as an error.
TEST(AgentCodex, StandardErrorDiagnosis) {
    const CodexHarness codex(env_of({}));
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> text;
    };
    // The last line that starts with "Error: " wins, even when other output follows it. Colour
    // codes are removed and runs of blanks collapse, so "  Error:   spaced   out  " ends as
    // "spaced out" plus a full stop. The match needs the capital E and the blank after the colon.
    // A lost session has its own text, which takes the place of the general "Codex failed".
    const std::vector<Case> cases = {
        {{"\x1b[31mERROR\x1b[0m: no rollout found for thread id x"},
         "Agent 'coder': Codex no longer has this agent's session, so it cannot continue it. "
         "`parlox agent coder --new` starts a new one."},
        {{"Error: first", "Error: second"}, "Agent 'coder': Codex failed: second."},
        {{"Error: first", "  Error:   spaced   out  ", "trailing"}, "Agent 'coder': Codex failed: spaced out."},
        {{"\x1b[1mError: bold\x1b[0m"}, "Agent 'coder': Codex failed: bold."},
        {{"error: lower case", "Error:no space"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codex.diagnose_stderr("coder", c.lines), c.text) << ::testing::PrintToString(c.lines);
}

}  // namespace
