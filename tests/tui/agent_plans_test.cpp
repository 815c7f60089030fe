// An agent's actions on nodes become the keys the person would press: the
// plans of every kind of id, what they press on the real App, and the plans
// that stop quietly or are never made.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/agent.hpp"
#include "cli/tui/agent/plan.hpp"
#include "cli/tui/screens/config_rows.hpp"
#include "cli/tui/screens/setup/wizard.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
namespace act = agentbridge::action;
using agentbridge::NodeAction;

std::string keys_text(const std::vector<Key>& keys) {
    std::string out;
    for (const Key k : keys) out += (out.empty() ? "" : " ") + key_name(k);
    return out;
}

// A plan in one line: "keys Add", "select 4 Enter", "row 2 type [Enter] 1500".
std::string describe(const std::optional<ActionPlan>& plan) {
    if (!plan) return "none";
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            namespace s = plan::row_step;
            if constexpr (std::is_same_v<T, plan::PressKeys>) return "keys " + keys_text(p.keys);
            if constexpr (std::is_same_v<T, plan::SelectAt>) {
                return "select " + std::to_string(p.position) + (p.keys.empty() ? "" : " " + keys_text(p.keys));
            }
            if constexpr (std::is_same_v<T, plan::SectionAt>) {
                return "section " + std::to_string(p.position) + (p.activate ? " activate" : "");
            }
            if constexpr (std::is_same_v<T, plan::CaptureField>) {
                return "field " + std::to_string(p.field) + (p.keys.empty() ? "" : " " + keys_text(p.keys));
            }
            if constexpr (std::is_same_v<T, plan::PickOption>) {
                return "option " + std::to_string(p.position) + (p.activate ? " activate" : "");
            }
            if constexpr (std::is_same_v<T, plan::TypeText>) return "type [" + keys_text(p.keys) + "] " + p.text;
            if constexpr (std::is_same_v<T, plan::PickerFilter>) return "query " + p.text;
            if constexpr (std::is_same_v<T, plan::ChooseOption>) return "choose [" + keys_text(p.keys) + "] " + p.text;
            if constexpr (std::is_same_v<T, plan::RowPlan>) {
                const std::string at = "row " + std::to_string(p.position);
                return std::visit(
                    [&](const auto& step) -> std::string {
                        using S = std::decay_t<decltype(step)>;
                        if constexpr (std::is_same_v<S, s::Nothing>) return at;
                        if constexpr (std::is_same_v<S, s::Keys>) return at + " keys " + keys_text(step.keys);
                        if constexpr (std::is_same_v<S, s::KeysThenType>) {
                            return at + " type [" + keys_text(step.keys) + "] " + step.text;
                        }
                        if constexpr (std::is_same_v<S, s::KeysThenChoose>) {
                            return at + " choose [" + keys_text(step.keys) + "] " + step.text;
                        }
                        if constexpr (std::is_same_v<S, s::OpenThenType>) return at + " open-type " + step.text;
                    },
                    p.step);
            }
        },
        *plan);
}

// Every key a plan presses, by name, on its way to the real key path.
struct Recorder {
    std::vector<std::string> keys;
    std::function<void(App&)> after;  // lets a test change the screen between keys
    PlanKeyPress press() {
        return [this](App& app, Key k) {
            keys.push_back(key_name(k));
            Effect effect = agent_key(app, k);
            if (after) after(app);
            return effect;
        };
    }
    std::string text() const {
        std::string out;
        for (const std::string& k : keys) out += (out.empty() ? "" : " ") + k;
        return out;
    }
};

constexpr std::string_view kPlansConfig = R"toml(# the person's own words
[general]
language = "en"
notify = true

[[agents]]
name = "coder"
harness = "claude"
folder = "/src"

[[agents]]
name = "writer"
harness = "codex"
folder = "/doc"

[replacements]
"full stop" = "."
)toml";

class AgentPlanTest : public AppTest {
protected:
    App app_on(Screen screen) {
        App app = make_app(false, service::InitSystem::Systemd, std::string(kPlansConfig));
        if (screen == Screen::Home) {
            pop_screen(app);
        } else if (screen != Screen::Config) {
            pop_screen(app);
            push_screen(app, screen);
        }
        return app;
    }
    // The Config screen on `page`, its rows focused.
    App config_on(std::string_view page) {
        App app = app_on(Screen::Config);
        for (std::size_t i = 0; i < settings_pages().size(); ++i) {
            if (settings_pages()[i].title == page) app.config.page = i;
        }
        app.config.levels = {ConfigLevel{}};
        app.config.pages_focused = false;
        return app;
    }
    static std::string plan(const App& app, std::string_view id, NodeAction action,
                            std::optional<std::string> value = std::nullopt) {
        return describe(plan_action(app, id, action, value));
    }
};

TEST_F(AgentPlanTest, WholeIds) {
    const App app = app_on(Screen::Config);
    struct Case {
        std::string_view id;
        NodeAction action;
        std::optional<std::string> value;
        std::string plan;
    };
    const Case cases[] = {
        {"add", act::Activate, {}, "keys Add"},
        {"new", act::Activate, {}, "keys New"},
        {"quit", act::Activate, {}, "keys Quit"},
        {"quit", act::Dismiss, {}, "none"},
        {"back", act::Activate, {}, "keys Esc"},
        {"back", act::Dismiss, {}, "keys Esc"},
        {"dialog", act::Dismiss, {}, "keys Esc"},
        {"picker", act::Dismiss, {}, "keys Esc"},
        {"download", act::Activate, {}, "keys Esc"},
        {"picker", act::Select, {}, "none"},
        {"save", act::Activate, {}, "keys Write"},
        {"next", act::Activate, {}, "keys Enter"},
        {"skip", act::Activate, {}, "keys Skip"},
        {"test", act::Activate, {}, "keys Test"},
        {"clear", act::Activate, {}, "keys Clear"},
        {"restart", act::Activate, {}, "keys Restart"},
        {"previous", act::Activate, {}, "keys Previous"},
        {"input", act::Activate, {}, "keys Enter"},
        {"filter", act::Activate, {}, "keys Enter"},
        {"model", act::Activate, {}, "keys Space"},
        {"filter", act::Focus, {}, "keys Filter"},
        {"text", act::Scroll, "down", "keys PageDown"},
        {"transcript", act::Scroll, "down", "keys PageDown"},
        {"transcript", act::Scroll, {}, "none"},
        {"recordings", act::Scroll, "up", "keys PageUp"},
        {"dictations", act::Scroll, "sideways", "none"},
        {"input", act::SetValue, "what?", "type [] what?"},
        {"input", act::SetValue, "a\tb", "none"},
        {"filter", act::SetValue, "lang", "type [Filter] lang"},
        {"hotkey", act::SetValue, " Super+Alt+D ", "type ['t']  Super+Alt+D "},
        {"hotkey", act::SetValue, "Super+Nothing", "none"},
        {"hotkey", act::SetValue, "d", "none"},
        {"hotkey", act::SetValue, "F13", "type ['t'] F13"},
        {"picker-filter", act::SetValue, "ger", "query ger"},
        {"input", act::Dismiss, {}, "keys Esc"},
        {"filter", act::Dismiss, {}, "keys Esc"},
        {"hotkey", act::Dismiss, {}, "keys Esc"},
        {"hotkey", NodeAction::custom("unset"), {}, "keys ResetValue"},
        {"recording", NodeAction::custom("retry"), {}, "keys Retry"},
        {"recording", NodeAction::custom("dance"), {}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan(app, c.id, c.action, c.value), c.plan) << c.id << " " << agentbridge::action_word(c.action.kind);
    }
    // The filter being typed takes the value without a second `/`.
    App typing = app_on(Screen::Config);
    ASSERT_TRUE(config_handle_key(typing.config, key::Filter).notice == std::nullopt);
    ASSERT_EQ(top_screen_mode(typing), InputMode::Typing);
    EXPECT_EQ(plan(typing, "filter", act::SetValue, "lang"), "type [] lang");
}

TEST_F(AgentPlanTest, IdsByKind) {
    App home = app_on(Screen::Home);
    App config = config_on("General");
    App agents = config_on("Agents");
    App profiles = app_on(Screen::Profiles);
    profiles.profiles.list = ProfileOverview{};
    profiles.profiles.list->entries = {ProfileEntry{.name = "home"}, ProfileEntry{.name = "work"}};
    App history = app_on(Screen::History);
    history.history.loaded = true;
    history.history.entries = {HistoryRow{.time = "2020-03-05 10:00:00", .text = "foo bar"},
                               HistoryRow{.time = "2020-03-04 09:00:00", .text = "other"},
                               HistoryRow{.time = "2020-03-03 08:00:00", .text = "foo again"}};
    history.history.filter = "foo";
    struct Case {
        const char* name;
        const App& app;
        std::string_view id;
        NodeAction action;
        std::optional<std::string> value;
        std::string plan;
    };
    const Case cases[] = {
        {"a dialog choice", home, "dialog-y", act::Activate, {}, "keys 'y'"},
        {"a dialog id with two characters", home, "dialog-yn", act::Activate, {}, "none"},
        {"home items", home, "home-setup", act::Activate, {}, "select 0 Enter"},
        {"", home, "home-history", act::Select, {}, "select 5"},
        {"", home, "home-nowhere", act::Activate, {}, "none"},
        {"a section by its slug", config, "section-backend-keys", act::Activate, {}, "section 1 activate"},
        {"", config, "section-read-aloud-tts", act::Select, {}, "section 8"},
        {"", config, "section-none", act::Select, {}, "none"},
        {"sections off the configuration screens", home, "section-general", act::Select, {}, "none"},
        {"choices", home, "choice-0", act::Activate, {}, "keys Up Enter"},
        {"", home, "choice-7", act::Activate, {}, "keys Down Enter"},
        {"", home, "choice-1", act::Select, {}, "keys Down"},
        {"", home, "choice-x", act::Select, {}, "none"},
        {"profiles by name", profiles, "profile-work", act::Activate, {}, "select 2 Enter"},
        {"", profiles, "profile-base", act::Select, {}, "select 0"},
        {"", profiles, "profile-home", NodeAction::custom("open"), {}, "select 1 Right"},
        {"", profiles, "profile-home", NodeAction::custom("delete"), {}, "select 1 Delete"},
        {"", profiles, "profile-home", NodeAction::custom("dance"), {}, "none"},
        {"", profiles, "profile-gone", act::Select, {}, "none"},
        {"dictations among the shown", history, "dict-20200303080000", act::Activate, {}, "select 1 Enter"},
        {"a dictation the filter hides", history, "dict-20200304090000", act::Select, {}, "none"},
        {"modifiers", config, "modifier-super", act::Toggle, {}, "field 0 Space"},
        {"", config, "modifier-shift", act::Select, {}, "field 3"},
        {"a modifier not so spelt falls to the rows", config, "modifier-Super", act::Toggle, {}, "none"},
        {"capture fields", config, "hotkey-key", act::Activate, {}, "field 4 Enter"},
        {"", config, "hotkey-result", act::Select, {}, "field 5"},
        {"options without a picker", config, "opt-0", act::Activate, {}, "none"},
        {"setting rows", config, "row-general.notify", act::Toggle, {}, "row 2 keys Space"},
        {"", config, "row-general.language", act::Activate, {}, "row 0 keys Enter"},
        {"", config, "row-general.language", act::Select, {}, "row 0"},
        {"", config, "row-general.language", act::SetValue, "de", "row 0 choose [Enter] de"},
        {"", config, "row-general.language", act::SetValue, "klingon", "none"},
        {"", config, "row-general.silence_timeout_ms", act::SetValue, "1500", "row 1 type [Enter] 1500"},
        {"", config, "row-general.silence_timeout_ms", act::SetValue, "-5", "none"},
        {"", config, "row-general.silence_timeout_ms", act::SetValue, "15\t00", "none"},
        {"a switch takes no value", config, "row-general.notify", act::SetValue, "true", "none"},
        {"", config, "row-general.notify", act::Scroll, {}, "none"},
        {"", config, "row-general.language", NodeAction::custom("reset"), {}, "row 0 keys ResetValue"},
        {"", config, "row-general.language", NodeAction::custom("dance"), {}, "none"},
        {"a row of another page", config, "row-groq.model", act::Select, {}, "none"},
        {"entry rows", agents, "entry-1", act::Activate, {}, "row 1 keys Enter"},
        {"", agents, "entry-1", act::Toggle, {}, "none"},
        {"", agents, "entry-0", act::SetValue, "x", "none"},
        {"", agents, "entry-0", NodeAction::custom("delete"), {}, "row 0 keys Delete"},
        {"", agents, "entry-2", act::Select, {}, "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(plan(c.app, c.id, c.action, c.value), c.plan) << c.name << " " << c.id;
}

TEST_F(AgentPlanTest, RecordingsByTheirNumbers) {
    App app = app_on(Screen::Recordings);
    app.recordings.state = RecordingsListState::Loaded;
    for (const char* id : {"2026-01-03", "2026-01-02", "2026-01-01"}) {
        RecordingEntry entry;
        entry.id = id;
        app.recordings.entries.push_back(entry);
        app.recordings.node_numbers[id] = app.recordings.next_node++;
    }
    EXPECT_EQ(plan(app, "rec-3", act::Activate), "select 2 Enter");
    EXPECT_EQ(plan(app, "rec-1", act::Select), "select 0");
    EXPECT_EQ(plan(app, "rec-2", NodeAction::custom("retry")), "select 1 Retry");
    EXPECT_EQ(plan(app, "rec-2", NodeAction::custom("dance")), "none") << "a name without a key";
    EXPECT_EQ(plan(app, "rec-9", act::Select), "none");
    Recorder recorder;
    std::vector<Effect> effects;
    run_action_plan(app, *plan_action(app, "rec-3", act::Select, {}), effects, recorder.press());
    EXPECT_EQ(recorder.text(), "Down Down");
    EXPECT_EQ(app.recordings.cursor, 2u);
}

TEST_F(AgentPlanTest, RowsOfEveryKind) {
    // A hotkey opens its capture and is typed there.
    App hotkeys = config_on("Hotkeys");
    EXPECT_EQ(plan(hotkeys, "row-hotkeys.toggle", act::SetValue, "Super+Alt+D"), "row 0 open-type Super+Alt+D");
    EXPECT_EQ(plan(hotkeys, "row-hotkeys.toggle", act::SetValue, "nonsense"), "none");
    // A three-state switch flips with Right.
    App overlay = config_on("Overlay");
    EXPECT_NE(plan(overlay, "row-agent_overlay.enabled", act::Toggle), "none");
    EXPECT_TRUE(plan(overlay, "row-agent_overlay.enabled", act::Toggle).ends_with("keys Right"));
    // The replacements' pairs and a list's items.
    App pairs = config_on("Replacements");
    EXPECT_EQ(plan(pairs, "pair-0", act::SetValue, "!"), "row 0 type [Enter] !");
    EXPECT_EQ(plan(pairs, "pair-0", act::Toggle), "none");
    App words = config_on("Vocabulary");
    ASSERT_EQ(config_handle_key(words.config, key::Enter).notice, std::nullopt);  // the words' list
    const auto rows = config_current_rows(words.config);
    EXPECT_TRUE(rows.empty()) << "no words yet";
    // The wizard's form opens rows with Space.
    App setup = app_on(Screen::Home);
    setup.setup = wizard();
    setup.setup->editor.fixed_rows = std::vector<std::string>{"general.language", "general.silence_timeout_ms"};
    push_screen(setup, Screen::Setup);
    EXPECT_EQ(plan(setup, "row-general.language", act::Activate), "row 0 keys Space");
    EXPECT_EQ(plan(setup, "row-general.language", act::SetValue, "de"), "row 0 choose [Space] de");
    EXPECT_EQ(plan(setup, "row-general.silence_timeout_ms", act::SetValue, "1500"), "row 1 type [Space] 1500");
}

TEST_F(AgentPlanTest, HomeItemsAreReachedByTheCursor) {
    App app = app_on(Screen::Home);
    ASSERT_EQ(app.home_cursor, 1u);
    Recorder recorder;
    std::vector<Effect> effects;
    run_action_plan(app, *plan_action(app, "home-history", act::Activate, {}), effects, recorder.press());
    EXPECT_EQ(recorder.text(), "Down Down Down Down Enter");
    EXPECT_EQ(app.top(), Screen::History);
    ASSERT_EQ(effects.size(), 1u) << "the history is loaded";

    App mic = app_on(Screen::Home);
    Recorder moved;
    std::vector<Effect> none;
    run_action_plan(mic, *plan_action(mic, "home-mic", act::Select, {}), none, moved.press());
    EXPECT_EQ(moved.text(), "Down");
    EXPECT_EQ(mic.home_cursor, 2u);
    EXPECT_EQ(mic.top(), Screen::Home);
    EXPECT_TRUE(none.empty());
}

TEST_F(AgentPlanTest, SelectPositionReadsEachScreensCursor) {
    struct Case {
        const char* name;
        std::function<App()> app;
        std::size_t target;
        std::string keys;
        std::function<std::size_t(const App&)> cursor;
    };
    const Case cases[] = {
        {"home", [&] { return app_on(Screen::Home); }, 0, "Up", [](const App& a) { return a.home_cursor; }},
        {"profiles",
         [&] {
             App a = app_on(Screen::Profiles);
             a.profiles.list = ProfileOverview{};
             a.profiles.list->entries = {ProfileEntry{.name = "a"}, ProfileEntry{.name = "b"}, ProfileEntry{.name = "c"}};
             return a;
         },
         3, "Down Down Down", [](const App& a) { return a.profiles.cursor; }},
        {"history",
         [&] {
             App a = app_on(Screen::History);
             a.history.loaded = true;
             a.history.entries = {HistoryRow{.text = "a"}, HistoryRow{.text = "b"}, HistoryRow{.text = "c"}};
             a.history.cursor = 2;
             return a;
         },
         1, "Up", [](const App& a) { return a.history.cursor; }},
        {"config rows",
         [&] {
             App a = config_on("General");
             a.config.levels.back().cursor = 3;
             return a;
         },
         1, "Up Up", [](const App& a) { return a.config.levels.back().cursor; }},
        {"config sections",
         [&] {
             App a = config_on("General");
             a.config.pages_focused = true;
             return a;
         },
         2, "Down Down", [](const App& a) { return a.config.page; }},
        {"config sections under a filter",
         [&] {
             App a = config_on("General");
             a.config.pages_focused = true;
             a.config.filter = "api_key";
             return a;
         },
         1, "Down", [](const App& a) { return a.config.page; }},
        {"an open picker",
         [&] {
             App a = config_on("General");
             config_handle_key(a.config, key::Enter);  // language's picker, on "en"
             return a;
         },
         3, "Down Down", [](const App& a) { return a.config.picker->cursor; }},
    };
    for (const Case& c : cases) {
        App app = c.app();
        Recorder recorder;
        std::vector<Effect> effects;
        const std::size_t before = c.cursor(app);
        select_position(app, c.target, effects, recorder.press());
        EXPECT_EQ(recorder.text(), c.keys) << c.name << " from " << before;
        if (std::string_view(c.name) == "config sections") {
            EXPECT_EQ(app.config.page, 2u) << c.name;
        } else if (std::string_view(c.name) == "config sections under a filter") {
            EXPECT_EQ(config_matching_pages(app.config).at(1), app.config.page) << c.name;
        } else if (std::string_view(c.name) == "config rows") {
            EXPECT_EQ(c.cursor(app), 1u) << c.name;
        } else {
            EXPECT_EQ(c.cursor(app), c.target) << c.name << " from " << before;
        }
    }
}

TEST_F(AgentPlanTest, HeadingsAreSkippedByPositions) {
    // Agents' hotkeys come on the Hotkeys page under a heading per agent.
    App app = config_on("Hotkeys");
    const std::vector<ConfigRowView> rows = config_current_rows(app.config);
    std::size_t heading = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == ConfigRowView::Kind::Heading) {
            heading = i;
            break;
        }
    }
    ASSERT_LT(heading + 1, rows.size());
    const ConfigRowView& after = rows[heading + 1];
    const std::string id = "row-" + after.key;
    const std::string planned = plan(app, id, act::Select);
    EXPECT_EQ(planned, "row " + std::to_string(heading));
    Recorder recorder;
    std::vector<Effect> effects;
    run_action_plan(app, *plan_action(app, id, act::Select, {}), effects, recorder.press());
    EXPECT_EQ(config_row_cursor(app.config), heading + 1) << recorder.text();
}

TEST_F(AgentPlanTest, ChoosingInAPicker) {
    // A value the picker lists: cleared query, cursor moved, chosen.
    App app = config_on("Backend & keys");
    Recorder recorder;
    std::vector<Effect> effects;
    run_action_plan(app, *plan_action(app, "row-general.backend", act::SetValue, "openai"), effects, recorder.press());
    const tomldoc::Value* backend = toml_get_path(app.config.document.values(), "general.backend");
    ASSERT_TRUE(backend && backend->as_string()) << recorder.text();
    EXPECT_EQ(*backend->as_string(), "openai")
        << recorder.text();
    EXPECT_EQ(top_screen_mode(app), InputMode::Normal);

    // Four letters that no option is, before or after they are typed.
    App nothing = config_on("Backend & keys");
    config_handle_key(nothing.config, key::Enter);
    ASSERT_EQ(top_screen_mode(nothing), InputMode::PickerOpen);
    Recorder typed;
    choose_option(nothing, "zzzq", effects, typed.press());
    EXPECT_EQ(typed.text(), "ClearLine 'z' 'z' 'z' 'q' Esc");
    EXPECT_EQ(top_screen_mode(nothing), InputMode::Normal);
    EXPECT_FALSE(config_documents_differ(nothing.config)) << "nothing chosen";

    // A "?" in the query is a character, not the help.
    App query = config_on("General");
    config_handle_key(query.config, key::Enter);
    ASSERT_EQ(top_screen_mode(query), InputMode::PickerOpen);
    Recorder asked;
    choose_option(query, "what?", effects, asked.press());
    EXPECT_TRUE(asked.text().starts_with("ClearLine 'w' 'h' 'a' 't' '?'")) << asked.text();
    EXPECT_FALSE(query.dialog) << "the Keys dialog never opened";
    // The picker filter takes the same road.
    App filtered = config_on("General");
    config_handle_key(filtered.config, key::Enter);
    Recorder q;
    run_action_plan(filtered, plan::PickerFilter{"q?"}, effects, q.press());
    EXPECT_EQ(q.text(), "ClearLine 'q' '?'");
    EXPECT_FALSE(filtered.dialog);
    EXPECT_FALSE(filtered.quit);
    EXPECT_EQ(text_input_value(filtered.config.picker->query), "q?");
}

TEST_F(AgentPlanTest, TheWizardsOwnPickerTakesANameAndAnOption) {
    App app = make_app(true);
    auto opened = setup_open(paths);
    ASSERT_TRUE(opened);
    (void)show_setup(app, std::move(*opened));
    SetupScreen& w = *app.setup;
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.backend", tomldoc::Value("local-whisper")));
    (void)setup_wizard::goto_step(w, setup_step::BackendDetails);
    // Both models on disk: choosing one downloads nothing.
    w.editor.model_files = {ModelFile{(w.models_dir / "ggml-tiny.en.bin").string(), 1},
                            ModelFile{(w.models_dir / "ggml-small.en.bin").string(), 1}};
    w.editor.model_files_state = SourceState::Loaded;
    std::vector<Effect> effects;

    Recorder named;
    run_action_plan(app, *plan_action(app, "model", act::SetValue, "tiny.en"), effects, named.press());
    EXPECT_EQ(w.model, 0u) << named.text();
    EXPECT_FALSE(w.picker) << named.text();

    (void)agent_key(app, key::Space);
    ASSERT_TRUE(w.picker);
    EXPECT_EQ(plan(app, "opt-4", act::Activate), "option 4 activate");
    Recorder picked;
    run_action_plan(app, *plan_action(app, "opt-4", act::Activate, std::nullopt), effects, picked.press());
    EXPECT_EQ(w.model, 4u) << picked.text();
    EXPECT_FALSE(w.picker);
}

TEST_F(AgentPlanTest, TypingStopsWhenTheInputCloses) {
    App app = config_on("General");
    config_handle_key(app.config, key::Down);
    config_handle_key(app.config, key::Enter);  // the silence timeout's input
    ASSERT_EQ(top_screen_mode(app), InputMode::Typing);
    Recorder recorder;
    int pressed = 0;
    recorder.after = [&](App& a) {
        if (++pressed == 3) a.config.input.reset(), a.config.edit_kind = 0;
    };
    std::vector<Effect> effects;
    type_into_input(app, "12345", effects, recorder.press());
    EXPECT_EQ(recorder.text(), "ClearLine '1' '2'") << "no Enter once the input is gone";
    // Outside an input nothing is pressed at all.
    Recorder idle;
    type_into_input(app, "12", effects, idle.press());
    EXPECT_TRUE(idle.keys.empty());
}

TEST_F(AgentPlanTest, CaptureFieldsFormARing) {
    App app = config_on("Hotkeys");
    config_handle_key(app.config, key::Enter);  // toggle's capture
    ASSERT_EQ(top_screen_mode(app), InputMode::CaptureOpen);
    for (int i = 0; i < 4; ++i) config_handle_key(app.config, key::Down);
    ASSERT_EQ(app.config.capture->field, HotkeyField::Key);
    Recorder recorder;
    std::vector<Effect> effects;
    run_action_plan(app, *plan_action(app, "modifier-ctrl", act::Toggle, {}), effects, recorder.press());
    EXPECT_EQ(recorder.text(), "Down Down Down Space");
    EXPECT_EQ(app.config.capture->field, HotkeyField::Ctrl);
    EXPECT_TRUE(app.config.capture->modifiers[1]);
}

TEST_F(AgentPlanTest, ActRequestsRunTheirPlans) {
    App app = config_on("General");
    std::vector<Effect> effects;
    Recorder recorder;
    AgentKeyPath path;
    path.key = recorder.press();
    const auto act_on = [&](std::string id, NodeAction action, std::optional<std::string> value = {}) {
        return agent_handle_input(app, agentbridge::request::Act{std::move(id), action, std::move(value)}, effects, path);
    };
    EXPECT_EQ(act_on("row-general.silence_timeout_ms", act::SetValue, "1500"), Outcome::Delivered);
    EXPECT_EQ(recorder.text(), "Down Enter ClearLine '1' '5' '0' '0' Enter");
    EXPECT_EQ(*toml_get_path(app.config.document.values(), "general.silence_timeout_ms")->as_integer(), 1500);
    recorder.keys.clear();
    EXPECT_EQ(act_on("row-general.notify", act::Toggle), Outcome::Delivered);
    EXPECT_EQ(*toml_get_path(app.config.document.values(), "general.notify")->as_boolean(), false);
    EXPECT_EQ(recorder.text(), "Down Space");
    // Refused values press nothing: no editor is left open.
    recorder.keys.clear();
    EXPECT_EQ(act_on("row-general.silence_timeout_ms", act::SetValue, "soon"), Outcome::Ignored);
    EXPECT_EQ(act_on("row-general.notify", act::SetValue, "true"), Outcome::Ignored);
    EXPECT_TRUE(recorder.keys.empty());
    EXPECT_EQ(top_screen_mode(app), InputMode::Normal);
    // The section list: focus moved there, then the page chosen.
    EXPECT_EQ(act_on("section-audio", act::Activate), Outcome::Delivered);
    EXPECT_EQ(recorder.text(), "NextField Down Down Enter");
    EXPECT_EQ(settings_pages()[app.config.page].title, "Audio");
    EXPECT_TRUE(config_rows_focused(app.config));
    // Save writes config.toml through the person's `w`.
    recorder.keys.clear();
    EXPECT_EQ(act_on("save", act::Activate), Outcome::Delivered);
    EXPECT_EQ(recorder.text(), "Write");
    ASSERT_FALSE(effects.empty());
    EXPECT_EQ(testing::name_of(effects.back()), "WriteConfig");
}

TEST_F(AgentPlanTest, AnApiKeyRowNeverTakesAValue) {
    std::vector<std::pair<std::size_t, std::string>> keys;
    for (std::size_t p = 0; p < settings_pages().size(); ++p) {
        for (const SettingRow& row : settings_pages()[p].rows) {
            if (std::holds_alternative<row_kind::ApiKey>(row.kind)) keys.emplace_back(p, std::string(row.key));
        }
    }
    ASSERT_EQ(keys.size(), 7u);
    const auto on = [&](Screen screen, std::size_t page) {
        App app = app_on(Screen::Home);
        ConfigScreen* form = &app.config;
        if (screen == Screen::Setup) {
            app.setup = wizard();
            form = &app.setup->editor;
        } else if (screen == Screen::ProfileConfig) {
            app.profile_config = profile_editor("work");
            form = &*app.profile_config;
        }
        form->page = page;
        form->levels = {ConfigLevel{}};
        form->pages_focused = false;
        push_screen(app, screen);
        return app;
    };
    for (const Screen screen : {Screen::Config, Screen::Mic, Screen::Setup, Screen::ProfileConfig}) {
        for (const auto& [page, key] : keys) {
            App app = on(screen, page);
            Recorder recorder;
            AgentKeyPath path;
            path.key = recorder.press();
            std::vector<Effect> effects;
            EXPECT_EQ(agent_handle_input(app, agentbridge::request::Act{"row-" + key, act::SetValue, "sk-1"}, effects, path),
                      Outcome::Ignored)
                << key;
            ASSERT_TRUE(app.notice) << key << " on " << int(screen);
            EXPECT_EQ(app.notice->text, kAgentRefusalSecret);
            EXPECT_TRUE(recorder.keys.empty());
            EXPECT_FALSE(top_config_editor(app)->input) << "no editor opened";
        }
    }
}

}  // namespace
}  // namespace parlox::cli::tui
