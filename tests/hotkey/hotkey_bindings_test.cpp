// The binding table built from the configuration, its log lines, and the
// modifier rule a press is matched with.
#include <gtest/gtest.h>

#include "hotkey/hotkey_bindings.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::hotkey {
namespace {

using ipc::AgentAction;
using ipc::Command;
namespace cmd = ipc::cmd;

// Builds the parsed form of a combination from key codes, modifiers first: "Super+D" is hk({125},
// 32).
config::Hotkey hk(std::vector<std::uint16_t> mods, std::uint16_t key) { return {std::move(mods), key}; }

// Either combination may be nullopt, which means it is not set and yields neither a binding nor a
// log line.
AgentHotkeys agent(std::string name, std::optional<std::string> hotkey, std::optional<std::string> new_session) {
    return {std::move(name), std::move(hotkey), std::move(new_session)};
}

TEST(HotkeyBindings, EverySourceInTableOrderWithItsLogLine) {
    parlox::testing::LogCapture log("info");
    HotkeySources s;
    // Written out of order: the table follows the section's own order.
    s.hotkeys.next_profile = "Super+P";
    s.hotkeys.recording = "Super+R";
    s.hotkeys.speak = "Super+S";
    s.hotkeys.command = "Super+C";
    s.hotkeys.cancel = "Super+X";
    s.hotkeys.toggle = "Super+D";
    // Each entry holds the name, the combination that runs the command, the one that sets it as
    // the instruction, and the text. "tr" has no second combination and so adds one binding, where
    // "fix" adds two.
    s.llm_commands = {{"fix", "Alt+F", "Alt+Shift+F", "fix it"}, {"tr", "Ctrl+T", std::nullopt, "translate"}};
    // F13 may be bound without a modifier, so its expected entry has an empty modifier list.
    s.agents = {agent("claude", "Super+A", "Super+Shift+A"), agent("codex", std::nullopt, "F13")};

    // Six bindings come from the hotkeys section, three from the commands and three from the
    // agents, in that order. Within a command or agent the main combination precedes the second
    // one, and modifiers keep the order they were written in: "Alt+Shift+F" gives {56, 42}.
    const std::vector<HotkeyBinding> expected = {
        {hk({125}, 32), cmd::Toggle{}},
        {hk({125}, 45), cmd::Cancel{}},
        {hk({125}, 46), cmd::CommandMode{}},
        {hk({125}, 31), cmd::Speak{}},
        {hk({125}, 19), cmd::Recording{.action = ipc::RecordingAction::Toggle}},
        {hk({125}, 25), cmd::SwitchProfile{}},
        {hk({56}, 33), cmd::LlmCommand{"fix"}},
        {hk({56, 42}, 33), cmd::SetLlmInstruction{"fix"}},
        {hk({29}, 20), cmd::LlmCommand{"tr"}},
        {hk({125}, 30), cmd::Agent{.action = AgentAction::Toggle, .name = "claude", .new_session = false}},
        {hk({125, 42}, 30), cmd::Agent{.action = AgentAction::Toggle, .name = "claude", .new_session = true}},
        {hk({}, 183), cmd::Agent{.action = AgentAction::Toggle, .name = "codex", .new_session = true}},
    };
    EXPECT_EQ(hotkey_bindings(s), expected);
    // The whole log is compared, so an extra or misplaced line fails the test as surely as a
    // missing one.
    EXPECT_EQ(log.joined_messages(),
              " INFO parloxd::hotkey: hotkey: toggle = Super+D\n"
              " INFO parloxd::hotkey: hotkey: cancel = Super+X\n"
              " INFO parloxd::hotkey: hotkey: command = Super+C\n"
              " INFO parloxd::hotkey: hotkey: speak = Super+S\n"
              " INFO parloxd::hotkey: hotkey: recording = Super+R\n"
              " INFO parloxd::hotkey: hotkey: next_profile = Super+P\n"
              " INFO parloxd::hotkey: hotkey: llm-command 'fix' = Alt+F\n"
              " INFO parloxd::hotkey: hotkey: llm-command 'fix' set-instruction = Alt+Shift+F\n"
              " INFO parloxd::hotkey: hotkey: llm-command 'tr' = Ctrl+T\n"
              " INFO parloxd::hotkey: hotkey: agent 'claude' hotkey = Super+A\n"
              " INFO parloxd::hotkey: hotkey: agent 'claude' new_session_hotkey = Super+Shift+A\n"
              " INFO parloxd::hotkey: hotkey: agent 'codex' new_session_hotkey = F13\n");
}

// A bad text costs only its own binding. Seven combinations go in, five are refused, and the agent
// whose first one is refused still gets its second.
TEST(HotkeyBindings, TextsThatDoNotParseAreWarnedAboutAndLeftOut) {
    parlox::testing::LogCapture log("info");
    HotkeySources s;
    s.hotkeys.toggle = "Super+D";
    s.hotkeys.cancel = "Nope+X";
    // D is a valid key but not one of those that may be bound alone, so the missing modifier is
    // what gets reported.
    s.hotkeys.speak = "D";
    // An empty text is reported as such, while "Super+" has a valid modifier followed by an empty
    // key name.
    s.llm_commands = {{"fix", "", "Super+", "fix it"}};
    // The warning for "Hyper+Q+A" names Q as the unknown modifier, not Hyper.
    s.agents = {agent("claude", "Hyper+Q+A", "Super+Shift+A")};

    const auto table = hotkey_bindings(s);
    // This has to be an ASSERT, because the entries are indexed right after it.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].command, Command(cmd::Toggle{}));
    EXPECT_EQ(table[1].command, Command(cmd::Agent{.action = AgentAction::Toggle, .name = "claude", .new_session = true}));
    const std::string out = log.joined_messages();
    for (const char* line : {
             " WARN parloxd::hotkey: invalid cancel hotkey 'Nope+X': unknown modifier 'Nope' in hotkey 'Nope+X'. "
             "Valid: Super, Alt, Ctrl, Shift\n",
             " WARN parloxd::hotkey: invalid speak hotkey 'D': hotkey must have at least one modifier and a key "
             "(e.g. \"Super+D\"); only ScrollLock, Pause and F13-F24 can be bound alone, got: D\n",
             " WARN parloxd::hotkey: invalid hotkey '' for llm-command 'fix': empty hotkey string\n",
             " WARN parloxd::hotkey: invalid set_hotkey 'Super+' for llm-command 'fix': unknown key '' in hotkey "
             "'Super+'\n",
             " WARN parloxd::hotkey: invalid hotkey 'Hyper+Q+A' for agent 'claude': unknown modifier 'Q' in hotkey "
             "'Hyper+Q+A'. Valid: Super, Alt, Ctrl, Shift\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    }
    // The loop above only looks for lines somewhere in the log, so this count is what rules out
    // further warnings.
    EXPECT_EQ(log.count(" WARN "), 5u) << out;
}

TEST(HotkeyBindings, DuplicatesStayAndAnEmptyConfigurationGivesNone) {
    HotkeySources s;
    s.hotkeys.toggle = "Super+D";
    // Case and the spaces around the plus make no difference: this parses to the same keys as
    // "Super+D".
    s.llm_commands = {{"fix", "super + d", std::nullopt, "fix it"}};
    const auto table = hotkey_bindings(s);
    ASSERT_EQ(table.size(), 2u);
    // Building the table does not settle the clash: both bindings stay, with the section's own
    // first.
    EXPECT_EQ(table[0].hotkey, table[1].hotkey);
    EXPECT_TRUE(hotkey_bindings(HotkeySources{}).empty());
}

TEST(HotkeyBindings, SourcesComeFromTheConfigurationEvenWithoutAHotkeysSection) {
    config::Config c;
    c.llm_commands = {{"fix", "Alt+F", std::nullopt, "fix it"}};
    const auto s = hotkey_sources(c, {agent("claude", "Super+A", std::nullopt)});
    // A configuration that sets no hotkeys gives the default section, so the commands and agents
    // can still bind.
    EXPECT_EQ(s.hotkeys, config::HotkeyConfig{});
    EXPECT_EQ(s.llm_commands, c.llm_commands);
    ASSERT_EQ(s.agents.size(), 1u);
    EXPECT_EQ(s.agents[0].hotkey, "Super+A");
    EXPECT_TRUE(has_hotkeys(s));
    // An agent with neither combination set does not count as having hotkeys, although it is in
    // the list.
    EXPECT_FALSE(has_hotkeys(hotkey_sources(config::Config{}, {agent("claude", std::nullopt, std::nullopt)})));
}

// Only the agents that resolved bind: a refused name, a folder that is not
// there and a duplicate bind nothing, and a blank combination is unset.
TEST(HotkeyBindings, OnlyResolvedAgentsBindAndABlankHotkeyIsUnset) {
    parlox::testing::TempDir dir;
    // Builds one agent entry. Leaving out the last argument leaves the new-session combination
    // unset.
    const auto entry = [&](std::string name, std::string folder, std::optional<std::string> hotkey,
                           std::optional<std::string> new_session = std::nullopt) {
        config::AgentConfig a;
        a.name = std::move(name);
        a.dir = std::move(folder);
        a.hotkey = std::move(hotkey);
        a.new_session_hotkey = std::move(new_session);
        return a;
    };
    const std::string here = dir.path().string();
    // Of the five entries two agents remain. The first c1 wins over the second, so Super+F8 is not
    // bound. Its blank hotkey gives no binding and no warning, while " Super+F9 " is trimmed and
    // binds a new session.
    const std::vector<config::AgentConfig> entries = {
        entry("My-Agent", here, "Super+F10"),
        entry("gone", (dir.path() / "missing").string(), "Super+F11"),
        entry("c1", here, "   ", " Super+F9 "),
        entry("c1", here, "Super+F8"),
        entry("coder", here, "Super+F12"),
    };
    std::vector<AgentHotkeys> resolved;
    for (const auto& a : config::validate_agents(entries, parlox::testing::env_of({})).agents) {
        resolved.push_back(agent_hotkeys(a));
    }
    // The capture starts after the agents are validated, so the log compared below holds only what
    // building the table says.
    parlox::testing::LogCapture log("info");
    const std::vector<HotkeyBinding> expected = {
        {hk({125}, 67), cmd::Agent{.action = AgentAction::Toggle, .name = "c1", .new_session = true}},
        {hk({125}, 88), cmd::Agent{.action = AgentAction::Toggle, .name = "coder", .new_session = false}},
    };
    EXPECT_EQ(hotkey_bindings(hotkey_sources(config::Config{}, std::move(resolved))), expected);
    EXPECT_EQ(log.joined_messages(),
              " INFO parloxd::hotkey: hotkey: agent 'c1' new_session_hotkey = Super+F9\n"
              " INFO parloxd::hotkey: hotkey: agent 'coder' hotkey = Super+F12\n");
}

// Right-hand modifier codes are folded onto the left-hand ones, and the held set must then equal
// the set of the binding. Extra modifiers therefore prevent a match just as missing ones do.
TEST(ModifiersMatch, HeldModifiersFoldedAgainstTheBindingsSet) {
    struct Case {
        const char* what;
        HeldKeys held;
        std::vector<std::uint16_t> modifiers;
        bool match;
    };
    // In the third row the held codes 97, 54 and 100 fold to 29, 42 and 56, which is the bound
    // set. In the fifth, 42 is held beyond the bound 125, so a binding on Super alone does not
    // fire while Shift is down too.
    const Case cases[] = {
        {"left Super", {125, 32}, {125}, true},
        {"right Super counts as left", {126, 32}, {125}, true},
        {"right Ctrl, Shift, Alt fold too", {97, 54, 100}, {29, 42, 56}, true},
        {"left and right of one modifier are one", {125, 126}, {125}, true},
        {"an extra modifier held", {125, 42}, {125}, false},
        {"a modifier missing", {125}, {125, 42}, false},
        {"other held keys do not matter", {125, 30, 58}, {125}, true},
        {"repeats in the binding count once", {125}, {125, 125}, true},
        {"no modifier bound, none held", {183}, {}, true},
        {"no modifier bound, one held", {183, 29}, {}, false},
        {"Caps Lock is no modifier", {58}, {}, true},
    };
    // The row's description is printed on failure, since all rows share this one check.
    for (const auto& c : cases) EXPECT_EQ(modifiers_match(c.held, c.modifiers), c.match) << c.what;
}

}  // namespace
}  // namespace parlox::hotkey
