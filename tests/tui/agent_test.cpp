// An agent's key, text and act requests on the App with the stand-in
// screens: what reaches the key path, what is ignored, and the three refusals.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/agent.hpp"
#include "tuikit/event.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::FakeHandOver;
using testing::RecordingLauncher;
namespace req = agentbridge::request;

// The keys the agent's requests pressed, by name, through the real key path.
struct Pressed {
    std::vector<std::string> keys;
    std::function<void(App&, Key)> after;  // lets a test change the screen between keys
    AgentKeyPath path() {
        AgentKeyPath p;
        p.terminal = [this](App& app, const tuikit::KeyEvent& event) {
            keys.push_back(key_name(translate_key(event, top_screen_mode(app))) +
                           (event.modifiers.shift ? "+shift" : ""));
            return handle_terminal_key(app, event);
        };
        p.key = [this](App& app, Key key) {
            keys.push_back(key_name(key));
            Effect effect = agent_key(app, key);
            if (after) after(app, key);
            return effect;
        };
        return p;
    }
};

class AgentInputTest : public AppTest {
protected:
    App on_history_filter() {
        App app = make_app();
        push_screen(app, Screen::History);
        app.history.filter_input = TextInput{};
        return app;
    }
    App on_history_list() {
        App app = make_app();
        push_screen(app, Screen::History);
        return app;
    }
    App typing_api_key() {
        App app = make_app();
        app.config.input = text_input_with("sk-", true);
        return app;
    }
};

struct KeyCase {
    const char* name;
    std::function<App()> app;
    const char* spec;
    Outcome outcome;
    std::vector<std::string> pressed;
    std::optional<std::string_view> notice = std::nullopt;
};

TEST_F(AgentInputTest, KeyRequests) {
    const auto home = [this] {
        App app = make_app();
        pop_screen(app);
        return app;
    };
    const auto config = [this] { return make_app(); };
    const auto filter = [this] { return on_history_filter(); };
    const auto list = [this] { return on_history_list(); };
    const auto secret = [this] { return typing_api_key(); };
    const auto setup = [this] {
        App app = make_app();
        app.setup = wizard();
        push_screen(app, Screen::Setup);
        return app;
    };
    const auto unsaved = [this](AfterWrite then) {
        return [this, then] {
            App app = make_app();
            app.dialog = dialog::UnsavedConfig{then};
            return app;
        };
    };
    const auto changed_on_disk = [this] {
        App app = make_app();
        app.dialog = dialog::ConfigChangedOnDisk{"config.toml"};
        app.after_write = after::EditFile{};
        return app;
    };
    const KeyCase cases[] = {
        {"shift+a arrives as A with Shift", filter, "shift+a", Outcome::Delivered, {"'A'+shift"}},
        {"a bare A arrives the same way", filter, "A", Outcome::Delivered, {"'A'+shift"}},
        {"a lower-case letter stays", filter, "a", Outcome::Delivered, {"'a'"}},
        {"Shift+1 types as 1 does: ignored", filter, "shift+1", Outcome::Ignored, {}},
        {"Shift+~ passes unchanged", filter, "shift+~", Outcome::Delivered, {"'~'+shift"}},
        {"Alt+j moves as j does: ignored", list, "alt+j", Outcome::Ignored, {}},
        {"Ctrl+z and z mean nothing: ignored", home, "ctrl+z", Outcome::Ignored, {}},
        {"Ctrl+c quits", home, "ctrl+c", Outcome::Delivered, {"Quit"}},
        {"a key spec that does not parse", home, "f13", Outcome::Ignored, {}},
        {"? on Home", home, "?", Outcome::Delivered, {"Help"}},
        {"a key in a masked input: R1", secret, "x", Outcome::Ignored, {}, kAgentRefusalSecret},
        {"backspace in a masked input: R1", secret, "backspace", Outcome::Ignored, {}, kAgentRefusalSecret},
        {"Esc in a masked input passes", secret, "esc", Outcome::Delivered, {"Esc"}},
        {"Ctrl+c in a masked input passes", secret, "ctrl+c", Outcome::Delivered, {"Quit"}},
        {"e on Config: R2", config, "e", Outcome::Ignored, {}, kAgentRefusalEditor},
        {"e on Setup goes to the wizard", setup, "e", Outcome::Delivered, {"OpenEditor"}},
        {"w before the editor: R2", unsaved(after::EditFile{}), "w", Outcome::Ignored, {}, kAgentRefusalEditor},
        {"d before the editor: R2", unsaved(after::EditFile{}), "d", Outcome::Ignored, {}, kAgentRefusalEditor},
        {"w before quitting passes", unsaved(after::Quit{}), "w", Outcome::Delivered, {"'w'"}},
        {"Esc on the question passes", unsaved(after::EditFile{}), "esc", Outcome::Delivered, {"Esc"}},
        {"o over a changed file before the editor: R2", changed_on_disk, "o", Outcome::Ignored, {}, kAgentRefusalEditor},
        {"l over a changed file passes", changed_on_disk, "l", Outcome::Delivered, {"'l'"}},
    };
    for (const KeyCase& c : cases) {
        App app = c.app();
        app.notice.reset();
        Pressed pressed;
        std::vector<Effect> effects;
        EXPECT_EQ(agent_handle_input(app, req::Key{c.spec}, effects, pressed.path()), c.outcome) << c.name;
        EXPECT_EQ(pressed.keys, c.pressed) << c.name;
        if (c.notice) {
            ASSERT_TRUE(app.notice) << c.name;
            EXPECT_EQ(app.notice->text, *c.notice) << c.name;
            EXPECT_EQ(app.notice->kind.role(), Role::Warning) << c.name;
        } else if (c.outcome == Outcome::Ignored) {
            EXPECT_FALSE(app.notice) << c.name;
        }
    }
}

TEST_F(AgentInputTest, TheQuitKeyReturnsItsEffect) {
    App app = make_app();
    pop_screen(app);
    std::vector<Effect> effects;
    EXPECT_EQ(agent_handle_input(app, req::Key{"q"}, effects), Outcome::Delivered);
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_TRUE(effects[0].is<effect::Quit>());
}

TEST_F(AgentInputTest, TextRequests) {
    struct Case {
        const char* name;
        bool filter;
        std::string text;
        Outcome outcome;
        std::vector<std::string> pressed;
    };
    const std::string long_text(4096, 'a');
    const Case cases[] = {
        {"a line feed presses Enter and ends the text", true, "ab\ncd", Outcome::Delivered, {"'a'", "'b'", "Enter"}},
        {"CR LF presses Enter only", true, "\r\n", Outcome::Delivered, {"Enter"}},
        {"a leading tab stops at once", true, "\tab", Outcome::Ignored, {}},
        {"a control character ends the text", true, "a\x1b" "b", Outcome::Delivered, {"'a'"}},
        {"a C1 control ends it too", true, "a\xc2\x85" "b", Outcome::Delivered, {"'a'"}},
        {"on the list, not typing: ignored", false, "ab", Outcome::Ignored, {}},
        {"empty", true, "", Outcome::Ignored, {}},
        {"4097 characters: ignored", true, long_text + "a", Outcome::Ignored, {}},
    };
    for (const Case& c : cases) {
        App app = c.filter ? on_history_filter() : on_history_list();
        Pressed pressed;
        std::vector<Effect> effects;
        EXPECT_EQ(agent_handle_input(app, req::Text{c.text}, effects, pressed.path()), c.outcome) << c.name;
        EXPECT_EQ(pressed.keys, c.pressed) << c.name;
    }
    // 4,096 characters (not bytes) are judged: each is typed.
    App app = on_history_filter();
    Pressed pressed;
    std::vector<Effect> effects;
    std::string wide;
    for (int i = 0; i < 4096; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(agent_handle_input(app, req::Text{wide}, effects, pressed.path()), Outcome::Delivered);
    EXPECT_EQ(pressed.keys.size(), 4096u);
}

TEST_F(AgentInputTest, TypingStopsWhenTheInputCloses) {
    App app = on_history_filter();
    Pressed pressed;
    pressed.after = [](App& a, Key key) {
        if (key == key::ch(U'b')) a.history.filter_input.reset();
    };
    std::vector<Effect> effects;
    EXPECT_EQ(agent_handle_input(app, req::Text{"abcd"}, effects, pressed.path()), Outcome::Delivered);
    EXPECT_EQ(pressed.keys, (std::vector<std::string>{"'a'", "'b'"}));
}

TEST_F(AgentInputTest, SecretsStayWithThePerson) {
    App app = typing_api_key();
    ASSERT_TRUE(secret_entry_active(app));
    std::vector<Effect> effects;
    EXPECT_EQ(agent_handle_input(app, req::Text{"sk-123"}, effects), Outcome::Ignored);
    ASSERT_TRUE(app.notice);
    EXPECT_EQ(app.notice->text, kAgentRefusalSecret);
    EXPECT_EQ(text_input_value(*app.config.input), "sk-");

    app.notice.reset();
    EXPECT_EQ(agent_handle_input(app, req::Act{"input", agentbridge::action::SetValue, "sk-1"}, effects),
              Outcome::Ignored);
    ASSERT_TRUE(app.notice);
    EXPECT_EQ(app.notice->text, kAgentRefusalSecret);

    // Unmasked typing is no secret.
    app.config.input->masked = false;
    EXPECT_FALSE(secret_entry_active(app));
    // Nor is a masked input on a screen that is not a configuration editor's.
    App history = on_history_filter();
    history.config.input = text_input_with("", true);
    EXPECT_FALSE(secret_entry_active(history));
}

TEST_F(AgentInputTest, ActRequests) {
    App app = make_app();
    app.dialog = dialog::UnsavedConfig{after::EditFile{}};
    std::vector<Effect> effects;
    // The dialog's w choice leads to the editor: refused by its key.
    EXPECT_EQ(agent_handle_input(app, req::Act{"dialog-w", agentbridge::action::Activate, {}}, effects),
              Outcome::Ignored);
    ASSERT_TRUE(app.notice);
    EXPECT_EQ(app.notice->text, kAgentRefusalEditor);
    EXPECT_TRUE(app.dialog) << "nothing was pressed";
    app.notice.reset();
    // An API key's row takes no value from an agent, on the page that shows it.
    app.dialog.reset();
    app.config.page = 1;
    EXPECT_EQ(agent_handle_input(app, req::Act{"row-groq.api_key", agentbridge::action::SetValue, "k"}, effects),
              Outcome::Ignored);
    ASSERT_TRUE(app.notice);
    EXPECT_EQ(app.notice->text, kAgentRefusalSecret);
    app.notice.reset();
    // Absent nodes, actions not offered, values over the limit: ignored, no notice.
    for (const req::Act& act : {req::Act{"gone", agentbridge::action::Activate, {}},
                                req::Act{"quit", agentbridge::action::Toggle, {}},
                                req::Act{"quit", agentbridge::NodeAction::custom("test"), {}},
                                req::Act{"quit", agentbridge::action::Activate, std::string(4097, 'v')}}) {
        EXPECT_EQ(agent_handle_input(app, act, effects), Outcome::Ignored) << act.node;
        EXPECT_FALSE(app.notice);
    }
    EXPECT_TRUE(effects.empty());
    EXPECT_EQ(agent_handle_input(app, req::Other{"dance"}, effects), Outcome::Ignored);
}

// ---- The sudo of the uinput fix ----

class AgentSudoTest : public AgentInputTest {
protected:
    RecordingLauncher launcher;
    FakeHandOver terminal;
    std::filesystem::path sudo_log = dir / "sudo.log";

    // The wizard on its system checks, the cursor on `row` (0 is uinput).
    App on_checks(std::size_t row) {
        App app = make_app();
        app.setup = wizard();
        push_screen(app, Screen::Setup);
        app.setup->step = setup_step::Checks;
        setup_take_checks(*app.setup, checks_to_fix());
        app.setup->checks_cursor = row;
        app.notice.reset();
        return app;
    }
    // Carries out what the requests asked for, with a sudo that logs.
    void run_all(App& app, const std::vector<Effect>& effects) {
        const std::filesystem::path sudo = dir / "bin" / "sudo";
        std::filesystem::create_directories(sudo.parent_path());
        parlox::testing::write_file(sudo, "#!/bin/sh\necho \"$*\" >> " + sudo_log.string() + "\n");
        std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
        SystemPrograms programs;
        programs.sudo = sudo.string();
        EffectContext context{terminal, launcher, programs, [](std::string_view) {},
                              [] { return std::optional<std::string>("tester"); }};
        for (const Effect& effect : effects) ASSERT_TRUE(run_effect(context, app, effect));
    }
};

TEST_F(AgentSudoTest, TheUinputFixIsRefusedBothWaysIn) {
    ASSERT_TRUE(checks_to_fix().uinput.kind == UinputAccess::Kind::PermissionDenied);
    struct Case {
        const char* name;
        AgentRequest request;
    };
    const Case cases[] = {
        {"space on the uinput check", req::Key{"space"}},
        {"activate on check-uinput", req::Act{"check-uinput", agentbridge::action::Activate, {}}},
    };
    for (const Case& c : cases) {
        App app = on_checks(0);
        ASSERT_TRUE(setup_system_checks(*app.setup)[0].runs_sudo);
        Pressed pressed;
        std::vector<Effect> effects;
        EXPECT_EQ(agent_handle_input(app, c.request, effects, pressed.path()), Outcome::Ignored) << c.name;
        EXPECT_TRUE(pressed.keys.empty()) << c.name;
        ASSERT_TRUE(app.notice) << c.name;
        EXPECT_EQ(app.notice->text, kAgentRefusalSudo) << c.name;
        EXPECT_EQ(app.notice->kind.role(), Role::Warning) << c.name;
        run_all(app, effects);
        EXPECT_FALSE(std::filesystem::exists(sudo_log)) << c.name << ": sudo ran";
        EXPECT_TRUE(launcher.calls.empty()) << c.name;
        EXPECT_EQ(app.setup->checks_cursor, 0u) << c.name;
    }
    // The person's own space runs it.
    App app = on_checks(0);
    std::vector<Effect> effects{handle_terminal_key(app, tuikit::KeyEvent{.code = tuikit::KeyCode::Char, .ch = U' '})};
    run_all(app, effects);
    EXPECT_TRUE(std::filesystem::exists(sudo_log)) << "the person's key reaches the fix";
}

TEST_F(AgentSudoTest, AFixWithoutSudoRunsThroughTheSameKey) {
    // Space on the service check, and activate on it from the uinput row.
    for (const auto& [row, request] : {std::pair<std::size_t, AgentRequest>{1, req::Key{"space"}},
                                       {0, req::Act{"check-service", agentbridge::action::Activate, {}}}}) {
        App app = on_checks(row);
        launcher.calls.clear();
        Pressed pressed;
        std::vector<Effect> effects;
        EXPECT_EQ(agent_handle_input(app, request, effects, pressed.path()), Outcome::Delivered) << row;
        EXPECT_FALSE(app.notice && app.notice->text == kAgentRefusalSudo) << row;
        EXPECT_EQ(pressed.keys.back(), "Space") << row;
        EXPECT_EQ(app.setup->checks_cursor, 1u) << row;
        run_all(app, effects);
        EXPECT_EQ(launcher.calls, std::vector<std::string>{"run_setup_action 0"}) << row << ": installs the service";
        EXPECT_FALSE(std::filesystem::exists(sudo_log)) << row;
    }
}

TEST(AgentWire, DecodingThePeersLines) {
    namespace ab = agentbridge;
    struct Case {
        const char* line;
        std::optional<ab::AgentRequest> request;  // none: unreadable
        std::uint64_t id = 0;
    };
    const Case cases[] = {
        {R"({"type":"input","id":7,"input":{"kind":"key","key":"ctrl+c"}})", req::Key{"ctrl+c"}, 7},
        {R"({"type":"input","id":8,"input":{"kind":"text","text":"ab"}})", req::Text{"ab"}, 8},
        {R"({"type":"input","id":9,"input":{"kind":"act","node":"save","action":"activate"}})",
         req::Act{"save", ab::action::Activate, {}}, 9},
        {R"({"type":"input","id":10,"input":{"kind":"act","node":"row-x","action":"set_value","value":"v"}})",
         req::Act{"row-x", ab::action::SetValue, "v"}, 10},
        {R"({"type":"input","id":11,"input":{"kind":"act","node":"rec-1","action":{"custom":"retry"}}})",
         req::Act{"rec-1", ab::NodeAction::custom("retry"), {}}, 11},
        {R"({"type":"input","id":12,"input":{"kind":"dance"}})", req::Other{"dance"}, 12},
        {R"({"type":"input","id":13,"input":{"kind":"act","node":"x","action":"jump"}})", req::Other{"act"}, 13},
        {R"({"type":"input","id":14,"input":{"kind":"key","key":5}})", req::Other{"key"}, 14},
        {R"({"type":"input","id":-1,"input":{"kind":"key","key":"a"}})", std::nullopt},
        {R"({"type":"hello"})", std::nullopt},
        {R"({"type":"input","id":1,"input":{"kind":"key","key":"a"}} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        const ab::Decoded decoded = decode_agent_line(c.line);
        const auto* input = std::get_if<ab::DecodedInput>(&decoded);
        if (!c.request) {
            EXPECT_FALSE(input) << c.line;
            continue;
        }
        ASSERT_TRUE(input) << c.line;
        EXPECT_EQ(input->id, c.id) << c.line;
        EXPECT_EQ(input->request, *c.request) << c.line;
    }
}

TEST(AgentWire, CounterLinesAtExit) {
    agentbridge::Counters counters;
    EXPECT_TRUE(bridge_counter_lines(counters).empty());
    counters.dropped = 3976;
    counters.unreadable = 1;
    counters.depth_cut = 2;
    counters.last_depth_cut = "History";
    counters.trimmed = 1;
    counters.last_trimmed = "Recordings";
    counters.refused = 2;
    counters.last_refused = "uid 65534";
    EXPECT_EQ(bridge_counter_lines(counters),
              (std::vector<std::string>{
                  "parlox: 3976 agent input(s) dropped, sent faster than the TUI took them",
                  "parlox: 1 agent input(s) of a kind this build cannot read: a newer agent bridge client",
                  "parlox: 2 agent tree(s) cut to the depth limit; the last: History",
                  "parlox: 1 agent tree(s) trimmed to fit one line; the last: Recordings",
                  "parlox: 2 agent bridge connection(s) refused: another user's, who may not read or drive this "
                  "screen; the last: uid 65534",
              }));
    EXPECT_EQ(agent_bridge_off_line("the socket path is too long"),
              "parlox: agent access (agent bridge) is off: the socket path is too long");
}

}  // namespace
}  // namespace parlox::cli::tui
