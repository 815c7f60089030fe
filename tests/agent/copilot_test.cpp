/*
 * Checks how the Copilot harness prepares a turn and reads its output. Unlike Codex in these
 * tests, Copilot gets its voice instruction through a file under a root folder and an environment
 * variable that names the agent's folder, so building a command also writes to disk; those tests
 * work in a temporary directory. The session id is chosen before the turn starts and returned with
 * the command, then passed either as a new session or as one to resume. The later tests need no
 * folder: they turn JSON lines and standard error into events and user-facing texts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/codex.hpp"
#include "agent/copilot.hpp"
#include "agent_printers.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using parlox::testing::EnvMap;
using parlox::testing::env_of;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

// Lower-case UUID that stands for an id saved by an earlier turn and for the one a result line
// reports.
constexpr const char* kSaved = "5b1f7a2c-3d4e-4f60-8a1b-2c3d4e5f6a7b";

// The defaults give the Ask permissions, which appear on the command line as the two --deny-tool
// flags.
config::ResolvedAgent copilot_agent(std::string name, std::string instruction,
                                    config::Permissions permissions = config::Permissions::Ask,
                                    std::vector<std::string> args = {}) {
    return agent::testing::test_agent(config::Harness::Copilot, std::move(name), permissions, std::move(instruction),
                                      std::move(args));
}

// Tells whether a file was replaced: a new file put in place of an old one that still exists has
// another inode number. A failed stat gives 0, so callers must rule out 0 before they compare two
// results.
ino_t inode_of(const std::filesystem::path& p) {
    // The word struct is required, because the function stat hides the type of the same name.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Tightens is_uuid_text with a check on case: an id with any of the letters A to F in upper case
// fails.
bool is_lower_uuid(const std::string& id) {
    return is_uuid_text(id) && id.find_first_of("ABCDEF") == std::string::npos;
}

// With no saved session, the harness has to make an id, write the instruction file and point the
// variable at the agent's folder, all in one call.
TEST(AgentCopilot, TheFirstTurnWritesTheInstructionAndPointsCopilotAtIt) {
    TempDir tmp;
    const auto root = tmp.path() / "copilot";
    const auto agent = copilot_agent("web", "  Speak briefly.  ");
    // Spelled out by hand instead of asking copilot_instruction_file, so a change of the folder
    // layout shows up here.
    const auto file = root / "web" / ".github" / "instructions" / "parlox-voice.instructions.md";

    struct Case {
        std::string name;
        EnvMap env;
        // The expected value of COPILOT_CUSTOM_INSTRUCTIONS_DIRS in the command's environment.
        std::string value;
    };
    // A folder list the user already has is kept and comes first: " /home/u/mine " is trimmed and
    // joined by a comma to the agent's folder. A blank value, or one that is not UTF-8, is
    // dropped, which leaves the agent's folder alone.
    const std::vector<Case> cases = {
        {"unset", {}, (root / "web").string()},
        {"blank", {{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", "  "}}, (root / "web").string()},
        {"set", {{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", " /home/u/mine "}}, "/home/u/mine," + (root / "web").string()},
        {"not UTF-8", {{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", "/x\xff"}}, (root / "web").string()},
    };
    for (const auto& c : cases) {
        const CopilotHarness copilot(root, env_of(c.env));
        auto command = copilot.build_turn_command(agent, {}, "fix the header");
        ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error();
        ASSERT_TRUE(command->session_id.has_value());
        // The id is random, so the expected arguments are built from the returned one. This also
        // proves that the id reported to the caller is the one Copilot is given.
        const std::string id = *command->session_id;
        EXPECT_TRUE(is_lower_uuid(id)) << id;
        EXPECT_EQ(command->args, (std::vector<std::string>{"--output-format", "json", "--session-id=" + id,
                                                           "--deny-tool=shell", "--deny-tool=write"}))
            << c.name;
        EXPECT_EQ(command->env, (std::vector<std::pair<std::string, std::string>>{
                                    {"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", c.value}}))
            << c.name;
        EXPECT_EQ(command->prompt, "fix the header");
    }
    // The file holds a short header and then the trimmed instruction with one line break at its
    // end. All rows share the same root and agent, so a single check after the loop is enough.
    EXPECT_EQ(read_file(file), "---\napplyTo: \"**\"\n---\nSpeak briefly.\n");
    // No file with the .partial suffix may stay behind next to the finished one.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
}

// The four turns use one harness and one file, and each step relies on the state the step before
// left on disk.
TEST(AgentCopilot, TheInstructionFileIsWrittenOnlyWhenItsTextChanged) {
    TempDir tmp;
    const auto root = tmp.path() / "copilot";
    const CopilotHarness copilot(root, env_of({}));
    const auto file = copilot_instruction_file(root, "web");

    ASSERT_TRUE(copilot.build_turn_command(copilot_agent("web", "Speak briefly."), {}, "a").has_value());
    const ino_t first = inode_of(file);
    // Without this, two failed lookups would both give 0 and the comparison below would pass for a
    // file that does not exist.
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(copilot.build_turn_command(copilot_agent("web", "Speak briefly."), {}, "b").has_value());
    EXPECT_EQ(inode_of(file), first) << "an unchanged instruction is not written again";

    ASSERT_TRUE(copilot.build_turn_command(copilot_agent("web", "Speak slowly."), {}, "c").has_value());
    EXPECT_EQ(read_file(file), "---\napplyTo: \"**\"\n---\nSpeak slowly.\n");

    // The instruction is the same as in the turn before, yet the file is restored. The decision to
    // write therefore rests on what the file holds now, not on the last instruction the harness
    // saw.
    write_file(file, "edited by hand\n");
    ASSERT_TRUE(copilot.build_turn_command(copilot_agent("web", "Speak slowly."), {}, "d").has_value());
    EXPECT_EQ(read_file(file), "---\napplyTo: \"**\"\n---\nSpeak slowly.\n");
}

TEST(AgentCopilot, SessionsAndPermissions) {
    TempDir tmp;
    const CopilotHarness copilot(tmp.path() / "copilot", env_of({}));
    struct Case {
        std::string name;
        config::Permissions permissions;
        AgentSession session;
        std::vector<std::string> args;
    };
    const std::string saved = kSaved;
    // Both rows carry the same id, and only the pending flag differs in the session. A confirmed
    // session is resumed with --resume, while a pending one is passed with --session-id, as for a
    // new session. The agent's own arguments follow the permission flag.
    const std::vector<Case> cases = {
        {"confirmed", config::Permissions::Auto, {.session_id = saved},
         {"--output-format", "json", "--resume=" + saved, "--allow-all-tools", "--add-dir", "/tmp"}},
        {"pending", config::Permissions::Bypass, {.session_id = saved, .pending = true},
         {"--output-format", "json", "--session-id=" + saved, "--yolo", "--add-dir", "/tmp"}},
    };
    for (const auto& c : cases) {
        auto command = copilot.build_turn_command(copilot_agent("web", "x", c.permissions, {"--add-dir", "/tmp"}),
                                                  c.session, "go");
        ASSERT_TRUE(command.has_value()) << c.name;
        EXPECT_EQ(command->args, c.args) << c.name;
        // A saved id is returned as it is, in the pending case too; no new one is made.
        EXPECT_EQ(command->session_id, saved) << c.name;
    }
}

// With nothing to say to Copilot, the turn must leave no trace on disk and add nothing to the
// environment, even though the user's own variable is set.
TEST(AgentCopilot, ABlankInstructionNeedsNoFileAndNoVariable) {
    TempDir tmp;
    const auto root = tmp.path() / "copilot";
    // The second pass has no root at all. That is an error only when there is an instruction to
    // write, as the refusals below show.
    for (const auto& where : std::vector<std::optional<std::filesystem::path>>{root, std::nullopt}) {
        const CopilotHarness copilot(where, env_of({{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", "/mine"}}));
        auto command = copilot.build_turn_command(copilot_agent("web", " \n "), {}, "go");
        ASSERT_TRUE(command.has_value());
        EXPECT_TRUE(command->env.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

// Each row has one reason why no command can be built, and the exact text is compared because the
// user reads it.
TEST(AgentCopilot, Refusals) {
    TempDir tmp;
    // A regular file where a folder is needed makes creating the path fail with "Not a directory".
    write_file(tmp / "plain-file", "");
    // The comma sits in a parent folder, which shows that the whole path is checked and not just
    // the agent's name.
    const std::filesystem::path comma = tmp.path() / "a,b" / "copilot";
    // The byte 0xff cannot occur in UTF-8. The error text must still be printable, so the expected
    // message has the replacement character U+FFFD (bytes ef bf bd) in its place.
    const std::filesystem::path not_utf8 = tmp.path() / "d\xff" / "copilot";
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> root;
        AgentSession session;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"saved id is not a UUID", tmp.path() / "copilot", {.session_id = "latest"},
         "Agent 'web': its session latest is not a Copilot session id, so parlox does not resume it. "
         "`parlox agent web --new` starts a new session."},
        {"no data folder", std::nullopt, {},
         "Agent 'web': cannot find the data directory: set XDG_DATA_HOME or HOME"},
        {"comma", comma, {},
         "Agent 'web': Copilot cannot be given its voice instruction: the path " + (comma / "web").string() +
             " has a comma, which separates the entries of COPILOT_CUSTOM_INSTRUCTIONS_DIRS"},
        {"not UTF-8", not_utf8, {},
         "Agent 'web': Copilot cannot be given its voice instruction: the path " + (tmp.path() / "d\xef\xbf\xbd").string() +
             "/copilot/web is not UTF-8, which COPILOT_CUSTOM_INSTRUCTIONS_DIRS cannot hold"},
        {"a file in the way", tmp.path() / "plain-file" / "copilot", {},
         "Agent 'web': cannot write its voice instruction for Copilot to " +
             (tmp.path() / "plain-file" / "copilot" / "web" / ".github" / "instructions" /
              "parlox-voice.instructions.md")
                 .string() +
             ": Not a directory"},
    };
    for (const auto& c : cases) {
        const CopilotHarness copilot(c.root, env_of({}));
        auto command = copilot.build_turn_command(copilot_agent("web", "Speak briefly."), c.session, "go");
        ASSERT_FALSE(command.has_value()) << c.name;
        EXPECT_EQ(command.error(), c.text) << c.name;
    }
    // Only the row with the bad session id uses this root, so the missing folder proves that the
    // refusal came before any write.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "copilot")) << "the id is checked before anything is written";
}

// The root is the folder "copilot" next to agents.json. No path in gives no path out, and a
// harness built without a root later refuses with the data directory message.
TEST(AgentCopilot, TheRootSitsBesideAgentsJson) {
    EXPECT_EQ(copilot_instruction_root(std::filesystem::path("/home/u/.local/share/parlox/agents.json")),
              std::filesystem::path("/home/u/.local/share/parlox/copilot"));
    EXPECT_EQ(copilot_instruction_root(std::nullopt), std::nullopt);
}

TEST(AgentCopilot, NewSessionIdsAreRandomVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_session_uuid();
        ASSERT_TRUE(is_lower_uuid(id)) << id;
        // In the 8-4-4-4-12 layout, index 14 (8+1+4+1) is the first digit of the third group and
        // holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 (14+4+1) opens the fourth group. Its top two bits are the fixed variant 10, so
        // the digit can only be 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Parsing works without a root folder. Lines from a sub-agent are ignored, whether agentId stands
// at the top level or inside data, or only parentToolCallId is set; an empty string in these
// fields counts as absent.
TEST(AgentCopilot, OutputLines) {
    const CopilotHarness copilot(std::nullopt, env_of({}));
    const std::string uuid = kSaved;
    struct Case {
        std::string line;
        std::vector<ProcessEvent> events;
    };
    // Of the three tool requests, the first has no name and is skipped, bash is reported, and view
    // gives no event. One message therefore starts at most one tool here, the first that has a
    // name.
    const std::string message =
        R"({"type":"assistant.message","data":{"messageId":"m1","content":"Done.","toolRequests":[{"arguments":{}},{"name":"bash"},{"name":"view"}]}})";
    // An empty mcpToolName falls back to name, which gives mcp__gh__issues. Errors are graded: a
    // hook error is ignored, a model_call error is recoverable, and an authentication error or one
    // without a type ends the turn. Among the warnings, the two blocked types count as failures,
    // while truncation and a missing type give nothing.
    const std::vector<Case> cases = {
        {message + "\n", {ProcessEvent::Message{"m1", "Done."}, ProcessEvent::ToolStarted{"bash"}}},
        {R"({"type":"assistant.message","agentId":"sub","data":{"messageId":"m1","content":"Done."}})", {}},
        {R"({"type":"assistant.message","data":{"agentId":"sub","messageId":"m1","content":"x"}})", {}},
        {R"({"type":"assistant.message","data":{"parentToolCallId":"t1","messageId":"m1","content":"x"}})", {}},
        {R"({"type":"assistant.message","agentId":"","data":{"parentToolCallId":"","messageId":"m2"}})",
         {ProcessEvent::Message{"m2", ""}}},
        {R"({"type":"assistant.message","data":{"content":"no id"}})", {}},
        {R"({"type":"assistant.message"})", {}},
        {R"({"type":"assistant.message","data":{"messageId":"m3","content":" x ","toolRequests":[{"name":"issues","mcpServerName":"gh","mcpToolName":""}]}})",
         {ProcessEvent::Message{"m3", " x "}, ProcessEvent::ToolStarted{"mcp__gh__issues"}}},
        {R"({"type":"tool.execution_start","data":{"toolName":"edit"}})", {ProcessEvent::ToolStarted{"edit"}}},
        {R"({"type":"tool.execution_start","data":{"toolName":"list","mcpServerName":"gh","mcpToolName":"list_issues"}})",
         {ProcessEvent::ToolStarted{"mcp__gh__list_issues"}}},
        {R"({"type":"tool.execution_start","data":{}})", {}},
        {R"({"type":"result","sessionId":")" + uuid + "\"}", {ProcessEvent::SessionId{uuid}}},
        {R"({"type":"result","sessionId":"latest"})", {}},
        {R"({"type":"abort","data":{"reason":"autopilot_credit_limit"}})",
         {ProcessEvent::Failed{"it stopped at the AI credit limit set for the session"}}},
        {R"({"type":"abort"})", {ProcessEvent::Failed{"it was interrupted before it replied"}}},
        {R"({"type":"session.error","data":{"errorType":"hook","message":"x"}})", {}},
        {R"({"type":"session.error","data":{"errorType":"model_call","message":" busy "}})",
         {ProcessEvent::RecoverableError{"busy"}}},
        {R"({"type":"session.error","data":{"errorType":"authentication","message":"Not logged in. Run /login to sign in again.","remediation":"sign_in"}})",
         {ProcessEvent::Failed{"Not logged in. Run `copilot login` in a terminal, then try again"}}},
        {R"({"type":"session.error"})", {ProcessEvent::Failed{"the turn failed with no message"}}},
        {R"({"type":"session.error","data":{"message":"  "}})", {ProcessEvent::Failed{"the turn failed with no message"}}},
        {R"({"type":"session.warning","data":{"warningType":"policy_blocked","message":"Blocked by policy."}})",
         {ProcessEvent::Failed{"Blocked by policy."}}},
        {R"({"type":"session.warning","data":{"warningType":"compaction_static_context_blocked","message":"Full."}})",
         {ProcessEvent::Failed{"Full."}}},
        {R"({"type":"session.warning","data":{"warningType":"truncation","message":"x"}})", {}},
        {R"({"type":"session.warning"})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(copilot.parse_output_line(c.line), c.events) << c.line;
}

TEST(AgentCopilot, SignInErrorTexts) {
    struct Case {
        std::string message;
        std::string text;
    };
    // Copilot's own "/login" hint is cut out, however often it occurs, and replaced by advice to
    // run `copilot login`. In the third row both copies go, "Expired" is left, and a full stop is
    // added before the advice. "Token revoked!" already ends a sentence and keeps its mark. If
    // nothing is left, a general text stands in.
    const std::vector<Case> cases = {
        {"Not logged in. Run /login to sign in again.", "Not logged in. Run `copilot login` in a terminal, then try again"},
        {"Run /login to sign in again.", "it is not signed in to GitHub, or its sign-in expired. Run `copilot login` in a terminal, then try again"},
        {"Expired Run /login to sign in again.Run /login to sign in again.", "Expired. Run `copilot login` in a terminal, then try again"},
        {"Token revoked!", "Token revoked! Run `copilot login` in a terminal, then try again"},
    };
    for (const auto& c : cases) {
        auto data = json::Value::object();
        data.add_member("message", json::Value::string(c.message));
        // The blanks around sign_in are deliberate: the value must still be recognised.
        data.add_member("remediation", json::Value::string(" sign_in "));
        EXPECT_EQ(copilot_error_text(&data), c.text) << c.message;
    }
    EXPECT_EQ(copilot_error_text(nullptr), "the turn failed with no message");
}

TEST(AgentCopilot, StandardErrorDiagnosis) {
    const CopilotHarness copilot(std::nullopt, env_of({}));
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> text;
    };
    // When the token could not be verified, the next line that is not blank supplies the cause:
    // "getaddrinfo failed..." loses its dots and goes into brackets. Without such a line the
    // brackets are left out. Otherwise the last "Error:" line is used with its blanks collapsed,
    // and a plain warning gives no diagnosis.
    const std::vector<Case> cases = {
        {{"Error: No session, task, or name matched 'x'"},
         "Agent 'web': Copilot no longer has this agent's session, so it cannot continue it. "
         "`parlox agent web --new` starts a new one."},
        {{"  Error: No authentication information found.  "},
         "Agent 'web': Copilot is not signed in to GitHub. Run `copilot login` in a terminal, or give parloxd a token "
         "in COPILOT_GITHUB_TOKEN, then try again."},
        {{"Error: Authentication token found but could not verify it", "", "getaddrinfo failed..."},
         "Agent 'web': Copilot could not check its GitHub sign-in (getaddrinfo failed). Check the network, or run "
         "`copilot login` again."},
        {{"Error: Authentication token found but could not verify it"},
         "Agent 'web': Copilot could not check its GitHub sign-in. Check the network, or run `copilot login` again."},
        {{"Error: one", "Error:  two  words "}, "Agent 'web': Copilot failed: two words."},
        {{"warning: slow"}, std::nullopt},
    };
    // The rows have no name, so the input lines are printed to show which one failed.
    for (const auto& c : cases) EXPECT_EQ(copilot.diagnose_stderr("web", c.lines), c.text) << ::testing::PrintToString(c.lines);
}

}  // namespace
