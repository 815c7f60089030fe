/*
 * Checks how raw [[agents]] entries become agents that can be run. Small parsers and the folder
 * resolver are tested first on plain strings; the later cases pass whole entries through
 * validate_agents, which returns the usable agents and the warnings side by side. The environment
 * is a lookup handed in as an argument, so a test picks its own HOME. A folder must exist for its
 * entry to be accepted, which is why the tests that expect agents make a temporary one.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/agent_config.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace parlox::config {
namespace {

using testing::TempDir;

// HOME is the one variable put in the map, so what ~ expands to depends on the argument and not on
// the machine that runs the test.
EnvLookup env_with_home(std::string home) { return parlox::testing::env_of({{"HOME", std::move(home)}}); }

AgentConfig entry(std::string name, std::string dir) {
    AgentConfig a;
    a.name = std::move(name);
    a.dir = std::move(dir);
    return a;
}

TEST(AgentWireNames, TrimmedAndAsciiCaseInsensitive) {
    EXPECT_EQ(parse_harness("Claude "), Harness::Claude);
    EXPECT_EQ(parse_harness("Codex"), Harness::Codex);
    EXPECT_EQ(parse_harness(""), std::nullopt);
    EXPECT_EQ(parse_permissions("Ask"), Permissions::Ask);
    // A refused word gives nullopt and no default, which lets the caller tell a wrong value from a
    // missing one.
    EXPECT_EQ(parse_permissions("read-only"), std::nullopt);
    EXPECT_EQ(parse_feedback(" CONVERSATIONAL"), Feedback::Conversational);
}

TEST(AgentInstructionTexts, HaveTheirFullLength) {
    EXPECT_EQ(DEFAULT_REPLY_INSTRUCTION.size(), 1033u);
    EXPECT_EQ(BRIEF_FEEDBACK_RULES.size(), 361u);
    EXPECT_EQ(CONVERSATIONAL_FEEDBACK_RULES.size(), 760u);
    // The leading space matters: these rules are appended straight after the reply instruction
    // with no separator, so without it two sentences would run together.
    EXPECT_TRUE(BRIEF_FEEDBACK_RULES.starts_with(" Before your first tool call"));
    EXPECT_TRUE(DEFAULT_REPLY_INSTRUCTION.ends_with("when the user looks at the session."));
}

TEST(ResolveAgentDir, ExpandsHomeJoinsRelativeAndDropsDotComponents) {
    const std::optional<std::filesystem::path> home = "/home/u";
    const std::optional<std::filesystem::path> cwd = "/srv/daemon";
    EXPECT_EQ(resolve_agent_dir(" ~ ", cwd, home), "/home/u");
    EXPECT_EQ(resolve_agent_dir("~/code/app", cwd, home), "/home/u/code/app");
    EXPECT_EQ(resolve_agent_dir("work/app", cwd, home), "/srv/daemon/work/app");
    // Paths compare component by component, so a trailing slash left in the result would make this
    // unequal.
    EXPECT_EQ(resolve_agent_dir("/tmp/a/./b//", cwd, home), "/tmp/a/b");
    // The .. stays, because a/.. need not lead back to /tmp when a is a symbolic link.
    EXPECT_EQ(resolve_agent_dir("/tmp/a/../b", cwd, home), "/tmp/a/../b");
    // A tilde expands alone or before a slash. ~bob stays as text, and so does ~/x when no home is
    // known.
    EXPECT_EQ(resolve_agent_dir("~bob/x", std::nullopt, home), "~bob/x");
    EXPECT_EQ(resolve_agent_dir("~/x", std::nullopt, std::nullopt), "~/x");
}

TEST(ValidateAgents, ResolvesUsableEntries) {
    TempDir dir;
    // The /./ suffix has to be gone from the result: paths are compared by their parts, not by the
    // folder they lead to.
    AgentConfig a = entry("  coder  ", dir.path().string() + "/./");
    a.harness = "Codex";
    a.permissions = "Ask";
    a.hotkey = "  Super+A ";
    // A hotkey of blanks counts as not set, so it ends as nullopt and raises no warning.
    a.new_session_hotkey = "   ";
    a.command = "~/bin/claude-wrapper";
    a.args = {"--x", "y"};
    a.reply_instruction = " Be short. ";
    a.feedback = "summary";

    const AgentValidation result = validate_agents({a}, env_with_home("/home/u"));
    // front() is evaluated when the assertion fails, and then the list has an element.
    ASSERT_TRUE(result.warnings.empty()) << result.warnings.front();
    ASSERT_EQ(result.agents.size(), 1u);
    const ResolvedAgent& r = result.agents.front();
    EXPECT_EQ(r.name, "coder");
    EXPECT_EQ(r.dir, dir.path());
    EXPECT_EQ(r.harness, Harness::Codex);
    EXPECT_EQ(r.permissions, Permissions::Ask);
    EXPECT_EQ(r.hotkey, "Super+A");
    EXPECT_EQ(r.new_session_hotkey, std::nullopt);
    EXPECT_EQ(r.command, "/home/u/bin/claude-wrapper");
    EXPECT_EQ(r.args, (std::vector<std::string>{"--x", "y"}));
    EXPECT_EQ(r.instruction, "Be short.");
    EXPECT_EQ(r.feedback, Feedback::Summary);
}

TEST(ValidateAgents, DefaultsForCommandAndInstruction) {
    TempDir dir;
    AgentConfig a = entry("a", dir.path().string());
    a.harness = "opencode";
    // A blank command falls back to the harness name, here opencode. Entry b sets neither harness
    // nor command and ends up with claude.
    a.command = "  ";
    AgentConfig b = entry("b", dir.path().string());
    b.feedback = "conversational";
    const AgentValidation result = validate_agents({a, b}, env_with_home("/home/u"));
    ASSERT_EQ(result.agents.size(), 2u);
    EXPECT_EQ(result.agents[0].command, "opencode");
    EXPECT_EQ(result.agents[0].instruction, std::string(DEFAULT_REPLY_INSTRUCTION) + std::string(BRIEF_FEEDBACK_RULES));
    EXPECT_EQ(result.agents[1].command, "claude");
    EXPECT_EQ(result.agents[1].instruction,
              std::string(DEFAULT_REPLY_INSTRUCTION) + std::string(CONVERSATIONAL_FEEDBACK_RULES));
}

TEST(ValidateAgents, HomeFolderExpansion) {
    TempDir dir;
    // HOME is the temporary folder itself, because the expanded path still has to pass the check
    // that it exists.
    const AgentValidation result = validate_agents({entry("h", "~")}, env_with_home(dir.path().string()));
    ASSERT_EQ(result.agents.size(), 1u);
    EXPECT_EQ(result.agents[0].dir, dir.path());
}

TEST(ValidateAgents, EachFaultGivesItsWarning) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Inside namespace parlox, testing:: finds parlox::testing and not GoogleTest's namespace.
    // This regular file shows that an agent's dir must be a folder, not just an existing path.
    testing::write_file(dir / "file", "x");

    AgentConfig bad_harness = entry("h", d);
    // An empty harness that was written down is a fault, unlike a harness left unset, which gets
    // the default.
    bad_harness.harness = "";
    AgentConfig bad_permissions = entry("p", d);
    bad_permissions.permissions = "read-only";
    // These three faults give warnings but do not cost the agent its place.
    AgentConfig repaired = entry("r", d);
    repaired.hotkey = "Super+Nope";
    repaired.new_session_hotkey = "D";
    repaired.feedback = "chatty";

    const std::vector<AgentConfig> entries = {
        entry("   ", d),
        entry("My-Agent", d),
        entry("gone", d + "/missing"),
        entry("gone", d),  // the skipped one above reserves nothing
        entry("gone", d),
        bad_harness,
        bad_permissions,
        entry("nodir", "  "),
        entry("afile", d + "/file"),
        repaired,
    };
    const AgentValidation result = validate_agents(entries, env_with_home("/home/u"));
    const std::vector<std::string> expected = {
        "[[agents]] entry 1 has no name, so it is skipped",
        "[[agents]] name 'My-Agent' is skipped: use lowercase letters, digits, '-' and '_'",
        "[[agents]] 'gone' is skipped: its dir " + d + "/missing does not exist",
        "[[agents]] has a duplicate name 'gone': only the first one is used",
        "[[agents]] 'h' has an unknown harness '', so it is skipped (this build drives: claude, opencode, codex, "
        "copilot)",
        "[[agents]] 'p' has an unknown permissions value 'read-only', so it is skipped (use auto, bypass or ask)",
        "[[agents]] 'nodir' has no dir, so it is skipped: set dir to the project the agent works in",
        "[[agents]] 'afile' is skipped: its dir " + d + "/file does not exist",
        "[[agents]] 'r' has an invalid hotkey 'Super+Nope': unknown key 'Nope' in hotkey 'Super+Nope'. The agent "
        "still works through `parlox agent r`",
        "[[agents]] 'r' has an invalid new_session_hotkey 'D': hotkey must have at least one modifier and a key (e.g. "
        "\"Super+D\"); only ScrollLock, Pause and F13-F24 can be bound alone, got: D. The agent still works through "
        "`parlox agent r --new`",
        "[[agents]] 'r' has an unknown feedback value 'chatty', so it uses brief (use summary, brief, "
        "conversational)",
    };
    // Comparing the whole list also pins the order, which follows the entries, and rules out extra
    // warnings.
    EXPECT_EQ(result.warnings, expected);
    // Eight of the ten entries are skipped, with one warning apiece; r adds three more, which
    // makes eleven.
    ASSERT_EQ(result.agents.size(), 2u);
    EXPECT_EQ(result.agents[0].name, "gone");
    EXPECT_EQ(result.agents[1].name, "r");
    // The invalid hotkey text is kept as written, while the unknown feedback value is replaced by
    // brief.
    EXPECT_EQ(result.agents[1].hotkey, "Super+Nope");
    EXPECT_EQ(result.agents[1].feedback, Feedback::Brief);
}

TEST(ValidateAgents, NoEntries) {
    const AgentValidation result = validate_agents({}, env_with_home("/home/u"));
    EXPECT_TRUE(result.agents.empty());
    EXPECT_TRUE(result.warnings.empty());
}

}  // namespace
}  // namespace parlox::config
