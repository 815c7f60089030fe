// What an agent reads of the configuration forms (the Config screen, a
// profile's editor, the Mic screen's device row, the wizard's form) and of
// the Home, History and Profiles screens: goldens of whole screens, and the
// rules of which node offers what, and when.
#include <gtest/gtest.h>

#include <agentbridge/wire.hpp>

#include "app_fixture.hpp"
#include "build_paths.hpp"
#include "cli/tui/tree.hpp"
#include "cli/tui/tree/setup_view.hpp"
#include "cli/tui/tree/views.hpp"
#include "view_goldens.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::any_action;
using testing::any_focus;
using testing::expect_golden;
using testing::find;
using testing::render;
using testing::words;
namespace act = agentbridge::action;
using agentbridge::NodeAction;

// The tests lean on what this text leaves out as much as on what it sets: there is no [groq] key,
// so the key row reads "not set", and the one agent gives the Hotkeys page its heading. A setting
// added here can change the goldens and the expected words.
constexpr std::string_view kConfig = R"toml(# the person's own words
[general]
language = "en"
notify = true
audio_feedback_volume = 0.5

[overlay]
theme = "dark"

[[agents]]
name = "coder"
harness = "claude"
folder = "/src"
)toml";

// The helpers take a test from configuration text to an App and from there to the node tree an
// agent would get. Nothing is drawn on a terminal: tests change the App's fields directly and
// build the nodes again to see the effect.
class AgentViewTest : public AppTest {
protected:
    // The text goes into config.toml in the test's own folder before the App loads it. Several
    // Apps in one test therefore load in turn, and a later load() reads the text of the last one
    // made.
    App app_with(std::string text = std::string(kConfig)) { return make_app(false, service::InitSystem::Systemd, text); }
    // Puts the form where a person would be after choosing a page: one fresh level, with the focus
    // on the rows instead of the section list. A title that no page has leaves form.page as it was
    // and fails nothing here, so a renamed page shows up in the checks that follow.
    static void on_page(ConfigScreen& form, std::string_view page) {
        for (std::size_t i = 0; i < settings_pages().size(); ++i) {
            if (settings_pages()[i].title == page) form.page = i;
        }
        form.levels = {ConfigLevel{}};
        form.pages_focused = false;
    }
    // The root node is dropped and its children are returned by value. Pointers that find() gives
    // point into that vector, so a test has to keep it in a variable for as long as it uses them.
    static std::vector<ViewNode> screen_of(const App& app) {
        return screen_view_nodes(view_context(app, unicode_glyphs())).children;
    }
    // One node of the screen, kept: the tree it came from is gone.
    static std::optional<ViewNode> node_of(const App& app, std::string_view id) {
        const std::vector<ViewNode> nodes = screen_of(app);
        const ViewNode* hit = find(nodes, id);
        // A missing id becomes nullopt, which lets a test assert that a node is absent.
        if (!hit) return std::nullopt;
        return *hit;
    }
    // Builds the nodes of a form that need not belong to the App, so a test can pass a form and a
    // mode without opening the screen that would hold them.
    static std::vector<ViewNode> form_nodes(const App& app, const ConfigScreen& form, std::uint8_t mode) {
        return view_config_nodes(view_context(app, unicode_glyphs()), form, mode);
    }
};

TEST_F(AgentViewTest, ConfigGoldens) {
    App app = app_with();
    on_page(app.config, "General");
    expect_golden("config_general", render(screen_of(app)));

    // A profile's editor: API keys stay in config.toml, so only select.
    App profile = app_with();
    profile.profile_config = profile_editor("work");
    on_page(*profile.profile_config, "Backend & keys");
    // screen_of reads the top of the stack, and a new App has Config there. Without this push the
    // nodes would be those of config.toml's own form, not the profile's.
    push_screen(profile, Screen::ProfileConfig);
    const std::vector<ViewNode> nodes = screen_of(profile);
    expect_golden("profile_backend", render(nodes));
    const ViewNode* groq = find(nodes, "row-groq.api_key");
    ASSERT_NE(groq, nullptr);
    EXPECT_EQ(words(groq->actions), "select");
    // The same row in config.toml's own form is the counterpart: there the key can be edited and
    // tested, which shows that the single action above comes from the profile editor and not from
    // the row.
    App base = app_with();
    on_page(base.config, "Backend & keys");
    const std::optional<ViewNode> full = node_of(base, "row-groq.api_key");
    ASSERT_TRUE(full);
    EXPECT_EQ(words(full->actions), "select activate test");

    // The Mic screen's device row: a fixed row list, then its own save.
    App mic = app_with();
    // The screen is arranged by hand instead of through open_mic, so the test deals with the
    // device row alone and has no effects to handle.
    config_point_at_row(mic.config, "audio.device");
    push_screen(mic, Screen::Mic);
    const std::vector<ViewNode> mic_nodes = screen_of(mic);
    expect_golden("mic_device", render(mic_nodes));
    EXPECT_EQ(find(mic_nodes, "sections"), nullptr);
    ASSERT_NE(find(mic_nodes, "rows"), nullptr);
    EXPECT_EQ(find(mic_nodes, "rows")->label, "Rows");

    // The wizard's form: fixed rows, no test, no filter or buttons.
    App setup = app_with();
    // This form is separate from setup.config. It loads the file that app_with has just written,
    // so the App has to be made first.
    ConfigScreen form = config_editor_new(load());
    form.fixed_rows = std::vector<std::string>{"general.language", "groq.api_key", "general.notify"};
    form.levels = {ConfigLevel{}};
    form.pages_focused = false;
    const std::vector<ViewNode> setup_nodes = form_nodes(setup, form, form_mode::Setup);
    expect_golden("setup_form", render(setup_nodes));
    const ViewNode* key = find(setup_nodes, "row-groq.api_key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(words(key->actions), "select activate") << "no test while setting up";
    // The flag is set after the first tree was built, so the nodes have to be built again to show
    // it. setup_nodes stays as it was, and key still points into it.
    form.key_tests["groq.api_key"].running = true;
    const std::vector<ViewNode> testing_nodes = form_nodes(setup, form, form_mode::Setup);
    const ViewNode* tested = find(testing_nodes, "row-groq.api_key");
    ASSERT_EQ(tested->children.size(), 1u);
    EXPECT_EQ(tested->children[0].id, "testing-groq.api_key") << "a test the wizard started shows as the row's child";
}

TEST_F(AgentViewTest, SectionsUnderAFilterThatNoPagePasses) {
    App app = app_with();
    // No page title or setting matches this text. The section list stays in the tree with a set
    // size of 0 instead of disappearing, so the focus still has a node to be on.
    app.config.filter = "zzzz-nothing";
    app.config.pages_focused = true;
    const std::vector<ViewNode> nodes = screen_of(app);
    const ViewNode* sections = find(nodes, "sections");
    ASSERT_NE(sections, nullptr);
    EXPECT_TRUE(sections->children.empty());
    EXPECT_EQ(sections->set_size, 0u);
    EXPECT_TRUE(sections->focused);
    // With the rows focused the sections list is not.
    app.config.pages_focused = false;
    EXPECT_FALSE(node_of(app, "sections")->focused);
}

TEST_F(AgentViewTest, HeadingsCountForTheCursorButHaveNoPlace) {
    App app = app_with();
    on_page(app.config, "Hotkeys");
    const std::vector<ConfigRowView> rows = config_current_rows(app.config);
    // rows.size() stands for "no heading found" and is what the ASSERT below rules out. The loop
    // does not stop at a match, so with several headings the last one would be taken.
    std::size_t heading = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == ConfigRowView::Kind::Heading) heading = i;
    }
    ASSERT_LT(heading, rows.size()) << "the agent's hotkeys come under a heading";
    // The cursor counts rows as config_current_rows returns them, headings included, so it can be
    // set to the heading's own index.
    app.config.levels.back().cursor = heading;
    const std::optional<ViewNode> list = node_of(app, "rows");
    ASSERT_TRUE(list);
    // Headings are children of the list like the other rows, so an index into rows is also an
    // index into children. The checks below depend on that.
    ASSERT_EQ(list->children.size(), rows.size());
    const ViewNode& h = list->children[heading];
    EXPECT_EQ(h.id, "heading-" + agentbridge::id_slug(rows[heading].key));
    EXPECT_EQ(h.role, NodeRole::Text);
    EXPECT_FALSE(h.pos_in_set);
    EXPECT_TRUE(h.actions.empty());
    // Comparing with an engaged true lets both false and an absent value pass. With the cursor on
    // the heading, no row may claim to be selected, the heading included.
    for (const ViewNode& row : list->children) EXPECT_NE(row.selected, std::optional<bool>(true)) << row.id;
    // The set leaves out the heading, and subtracting one is right while the page has a single
    // heading: nine rows with one heading make a set of eight. A second heading on this page would
    // need a different number here.
    EXPECT_EQ(list->set_size, rows.size() - 1);
    // Places count from 1. With the heading at index 5, the five rows before it take places 1 to
    // 5, and the row at index 6 gets place 6, not 7. The check needs a row after the heading.
    EXPECT_EQ(list->children[heading + 1].pos_in_set, heading + 1) << "the next row's place skips the heading";
}

TEST_F(AgentViewTest, ValueKindsRangesAndChecks) {
    // Both volume and notify are set, while silence_timeout_ms is left out, so one App covers a
    // number beyond its range, a checkbox that is off and a number the file does not give.
    App app = app_with("[general]\nnotify = false\naudio_feedback_volume = 1.5\n[agent_overlay]\n");
    on_page(app.config, "General");
    std::vector<ViewNode> nodes = screen_of(app);
    const ViewNode* timeout = find(nodes, "row-general.silence_timeout_ms");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->value_min, 0.0);
    EXPECT_EQ(timeout->value_max, 600000.0);
    // The file has no silence_timeout_ms, yet the row still carries a current number to go with
    // its range.
    ASSERT_TRUE(timeout->value_now);
    const ViewNode* volume = find(nodes, "row-general.audio_feedback_volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->value, "100%") << "a level above 1 reads as full";
    // The words and the number part ways on purpose: value is limited to the range for reading,
    // while value_now keeps what the file says, 1.5, even though value_max is 1.0.
    EXPECT_EQ(volume->value_now, 1.5);
    EXPECT_EQ(volume->value_min, 0.0);
    EXPECT_EQ(volume->value_max, 1.0);
    const ViewNode* notify = find(nodes, "row-general.notify");
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->role, NodeRole::Checkbox);
    EXPECT_EQ(notify->checked, CheckState::False);
    EXPECT_EQ(words(notify->actions), "select toggle reset");

    // The lower end is limited in the same way: -0.2 reads as 0%, not as -20%.
    App low = app_with("[general]\naudio_feedback_volume = -0.2\n");
    on_page(low.config, "General");
    EXPECT_EQ(node_of(low, "row-general.audio_feedback_volume")->value, "0%");

    App overlay = app_with("[agent_overlay]\nenabled = true\n");
    on_page(overlay.config, "Overlay");
    const std::optional<ViewNode> set = node_of(overlay, "row-agent_overlay.enabled");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->role, NodeRole::Checkbox);
    EXPECT_EQ(set->checked, CheckState::True);
    // This setting has three states. Here the key is absent, which must not look the same as a
    // checkbox that was turned off.
    App unset = app_with("[general]\n");
    on_page(unset.config, "Overlay");
    const std::optional<ViewNode> none = node_of(unset, "row-agent_overlay.enabled");
    ASSERT_TRUE(none);
    // EXPECT_FALSE asks whether the optional is empty. CheckState::False, which notify had above,
    // would be a present value and fail this check; the encoded node is printed to show which it
    // was.
    EXPECT_FALSE(none->checked) << agentbridge::encode_node(*none);
    EXPECT_EQ(none->value, "unset");
}

TEST_F(AgentViewTest, KeyTestsSecretsCapturesAndDialogs) {
    // A running test: a child says so, and the value names it.
    App app = app_with();
    on_page(app.config, "Backend & keys");
    // The state is written straight into the map, so no launcher or job takes part. The entry is
    // found by the row's setting key.
    app.config.key_tests["groq.api_key"].running = true;
    const std::optional<ViewNode> groq = node_of(app, "row-groq.api_key");
    ASSERT_TRUE(groq);
    ASSERT_EQ(groq->children.size(), 1u);
    // Comparing the whole encoded text also pins what is left out: the child has no label and no
    // actions, so an agent can read the running test but not act on it.
    EXPECT_EQ(agentbridge::encode_node(groq->children[0]),
              R"j({"id":"testing-groq.api_key","role":"status","value":"testing","focused":false})j");
    EXPECT_EQ(groq->value, "not set · testing");
    // The finished state replaces the running one as a whole. The row's word "rejected" follows
    // the verdict's kind; the message "the key was refused" does not appear in the value.
    app.config.key_tests["groq.api_key"] = KeyTestState{false, KeyTestVerdict{false, "the key was refused", VerdictKind::Rejected}};
    const std::optional<ViewNode> tested = node_of(app, "row-groq.api_key");
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->value, "not set · rejected");
    EXPECT_TRUE(tested->children.empty());

    // A secret being typed shows its length alone.
    app.config.key_tests.clear();
    // The input, the edit kind and the edit key together say that this row's value is being typed.
    // "sk-" and nine digits make the 12 characters that the node reports in place of the text.
    app.config.input = text_input_with("sk-123456789", true);
    app.config.edit_kind = config_edit::Value;
    app.config.edit_key = "groq.api_key";
    const std::vector<ViewNode> typing = screen_of(app);
    const ViewNode* input = find(typing, "input");
    ASSERT_NE(input, nullptr);
    // The node offers dismiss and no set_value, unlike the History filter further down: an agent
    // can cancel the typing of a key but not supply one.
    EXPECT_EQ(agentbridge::encode_node(*input),
              R"j({"id":"input","role":"text_input","label":"groq api_key","value":"12 characters","description":"a key: typed by the person at the keyboard; esc cancels","focused":true,"actions":["dismiss"]})j");
    // The whole screen is searched, not the input node alone, because the typed text could also
    // leak through the row being edited or through a description.
    EXPECT_EQ(render(typing).find("sk-1"), std::string::npos);
    EXPECT_FALSE(find(typing, "row-groq.api_key")->actions.size()) << "rows wait while the person types";

    // A capture under the key picker: listed, nothing to act on, nothing focused.
    App hotkeys = app_with();
    on_page(hotkeys.config, "Hotkeys");
    // Real keys are used here, so the capture is opened by the form's own code. Enter opens it,
    // four Downs pass the four modifier fields to the key field, and the second Enter opens the
    // picker there.
    config_handle_key(hotkeys.config, key::Enter);
    for (int i = 0; i < 4; ++i) config_handle_key(hotkeys.config, key::Down);
    config_handle_key(hotkeys.config, key::Enter);  // the key picker
    // Both have to be open at once: the capture stays beneath its picker, and the checks below are
    // about that overlap.
    ASSERT_TRUE(hotkeys.config.capture && hotkeys.config.picker);
    const std::vector<ViewNode> picking = screen_of(hotkeys);
    const ViewNode* capture = find(picking, "hotkey");
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(any_action(*capture));
    EXPECT_FALSE(any_focus(*capture));
    ASSERT_NE(find(picking, "picker"), nullptr);
    EXPECT_TRUE(find(picking, "picker-filter")->focused);

    // A capture of its own: its six fields and the result.
    config_handle_key(hotkeys.config, key::Esc);
    // Esc closes the picker alone, so the capture is back on top and can offer its fields again.
    ASSERT_TRUE(hotkeys.config.capture && !hotkeys.config.picker);
    // The fields are set directly, which makes the golden independent of where the picker's cursor
    // was. The first and third modifiers are on, the others off.
    hotkeys.config.capture->modifiers = {true, false, true, false};
    hotkeys.config.capture->key = 3;
    const std::vector<ViewNode> capturing = screen_of(hotkeys);
    expect_golden("hotkey_capture", render({*find(capturing, "hotkey")}));

    // A dialog over the screen: no node acts, none is focused.
    App dialog = app_with();
    on_page(dialog.config, "General");
    dialog.dialog = dialog::Keys{0};
    // The root is kept this time, where screen_of would drop it, so that an action or a focus on
    // the root itself would be caught too.
    ViewNode screen = screen_view_nodes(view_context(dialog, unicode_glyphs()));
    EXPECT_FALSE(any_action(screen));
    EXPECT_FALSE(any_focus(screen));
}

TEST_F(AgentViewTest, WhereAnApiKeyComesFrom) {
    // One row of the table: the file's text and the shell's variables go in, and the words for the
    // named key come out. A failure prints the case's name.
    struct Case {
        const char* name;
        std::string config;
        EnvSnapshot env;
        std::string key;
        std::string words;
    };
    const Case cases[] = {
        {"in the file", "[groq]\napi_key = \"gsk-123456\"\n", {}, "groq.api_key", "set"},
        {"from the shell", "[general]\nbackend = \"groq\"\n", {{"PARLOX_GROQ_API_KEY", "gsk-9"}}, "groq.api_key",
         "from $PARLOX_GROQ_API_KEY"},
        {"missing", "[general]\nbackend = \"groq\"\n", {}, "groq.api_key", "not set"},
        {"optional", "[general]\nbackend = \"asr-sidecar\"\n", {}, "asr-sidecar.api_key", "not set, optional"},
        {"another section's key", "[tts]\nbackend = \"openai\"\n", {}, "tts.api_key", "uses the [openai] key"},
        {"a local voice", "[tts]\nbackend = \"openai-compat\"\nurl = \"http://localhost:8880/v1\"\n", {},
         "tts.api_key", "not needed"},
    };
    for (const Case& c : cases) {
        App app = app_with(c.config);
        // The snapshot is replaced after the App is made, so the lookup sees the case's variables
        // and not those the fixture set up.
        app.config.environment = c.env;
        EXPECT_EQ(api_key_source_words(app.config, c.key), c.words) << c.name;
    }
}

// n is the day of the month and is padded to two digits in time, because the node ids are made
// from those digits: day 9 gives "dict-20200309100000". Keep n between 1 and 31, and different for
// each entry, so that ids stay distinct.
HistoryRow dictation(int n, std::string text, double seconds = 4.2) {
    HistoryRow row;
    char time[32];
    std::snprintf(time, sizeof time, "2020-03-%02d 10:00:00", n);
    row.time = time;
    row.when = "Mar " + std::to_string(n) + " 10:00";
    row.backend = "groq";
    row.language = "en";
    row.text = std::move(text);
    row.duration_secs = seconds;
    return row;
}

TEST_F(AgentViewTest, HomeGolden) {
    App app = app_with();
    // A new App stands on Config with Home beneath it, so one pop leads to Home.
    pop_screen(app);
    ipc::DaemonInfo info;
    info.version = "0.2.3";
    info.state = ipc::ActivityState::Idle;
    info.backend = "groq";
    info.features = {"local-whisper"};
    info.profile = "work";
    // A daemon that answers can still report a profile it could not read, so the golden shows the
    // profile and its error side by side.
    info.profile_error = "profiles/work.toml: unknown key";
    app.status = daemon_status::Info{info};
    expect_golden("home", render(screen_of(app)));

    // The new status replaces the whole Info, and with it the profile error, whose node has to go.
    // The daemon's line now carries the failure's words and is marked as relayed.
    app.status = daemon_status::Failed{"connection reset"};
    const std::vector<ViewNode> failed = screen_of(app);
    const ViewNode* daemon = find(failed, "info-daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_TRUE(daemon->relayed);
    EXPECT_NE(daemon->value->find("connection reset"), std::string::npos);
    EXPECT_EQ(find(failed, "profile-error"), nullptr);
}

TEST_F(AgentViewTest, History) {
    App app = app_with();
    pop_screen(app);
    push_screen(app, Screen::History);
    // No loader runs in these tests, so the flag is set by hand. With it set and no entries, the
    // screen says that there are none.
    app.history.loaded = true;
    std::vector<ViewNode> empty = screen_of(app);
    EXPECT_EQ(find(empty, "message")->value, "No dictations yet");
    EXPECT_EQ(find(empty, "clear"), nullptr);
    EXPECT_EQ(find(empty, "note"), nullptr);

    App off = app_with("[general]\nhistory = false\n");
    pop_screen(off);
    push_screen(off, Screen::History);
    off.history.loaded = true;
    // An entry kept from earlier is still there while history is off, so the note has to explain
    // why no new ones arrive.
    off.history.entries = {dictation(1, "kept before")};
    EXPECT_EQ(node_of(off, "note")->value, "History is off: new dictations are not kept.");

    App failed = app_with();
    push_screen(failed, Screen::History);
    failed.history.loaded = true;
    failed.history.error = "Permission denied";
    const std::vector<ViewNode> unread = screen_of(failed);
    EXPECT_TRUE(find(unread, "message")->relayed);
    // The entries are empty here as well, but because they could not be read. Unlike the empty
    // list at the start, this one keeps its clear button.
    EXPECT_NE(find(unread, "clear"), nullptr) << "clearing still works";

    // Thirty entries, a window of five around the cursor.
    for (int i = 1; i <= 30; ++i) app.history.entries.push_back(dictation(i, "dictation number " + std::to_string(i)));
    app.history.list_rows_shown = 5;
    // The cursor is an index from 0, so 12 is the thirteenth entry. The window of five ends on it
    // and holds indexes 8 to 12, which are days 9 to 13. With the cursor at 29 the window holds
    // days 26 to 30.
    app.history.cursor = 12;
    const std::optional<ViewNode> list = node_of(app, "dictations");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->set_size, 30u);
    ASSERT_EQ(list->children.size(), 5u);
    EXPECT_EQ(list->children.front().id, "dict-20200309100000");
    EXPECT_EQ(list->children.back().id, "dict-20200313100000");
    EXPECT_EQ(list->children.back().selected, true);
    app.history.cursor = 29;
    EXPECT_EQ(node_of(app, "dictations")->children.front().id, "dict-20200326100000");
    app.history.list_rows_shown.reset();
    app.history.cursor = 0;
    EXPECT_EQ(node_of(app, "dictations")->children.size(), 20u) << "20 rows before the first draw";

    // The filter being typed: it takes a value or Esc, the list nothing.
    app.history.entries.resize(3);
    app.history.entries[1].text = "foo bar";
    // filter_input is the field being typed in, filter the text that the list is narrowed by. Both
    // are set to the same word, and of the three entries the changed one alone contains it.
    app.history.filter_input = text_input_with("foo");
    app.history.filter = "foo";
    expect_golden("history_filtering", render(screen_of(app)));
    const std::vector<ViewNode> filtering = screen_of(app);
    EXPECT_EQ(words(find(filtering, "filter")->actions), "set_value dismiss");
    EXPECT_TRUE(find(filtering, "dictations")->actions.empty());
    app.history.filter = "zzz";
    // With the input gone and the filter still set, the list is narrowed without anybody typing,
    // and the message quotes the filter.
    app.history.filter_input.reset();
    EXPECT_EQ(node_of(app, "message")->value, "nothing matches /zzz");

    // One dictation open.
    app.history.filter.clear();
    // Ninety seconds puts a duration of more than a minute into the golden, where the other
    // entries have 4.2 seconds.
    app.history.entries[1].duration_secs = 90;
    app.history.open = 1;
    expect_golden("history_open", render(screen_of(app)));
}

TEST_F(AgentViewTest, Profiles) {
    App app = app_with();
    pop_screen(app);
    push_screen(app, Screen::Profiles);
    // An engaged list, even an empty one, is what the entries and the active name below are stored
    // in.
    app.profiles.list = ProfileOverview{};
    ProfileEntry broken{.name = "broken"};
    broken.broken = "profiles/broken.toml: expected a value";
    ProfileEntry work{.name = "work"};
    work.keys = {"general.language", "groq.api_key"};
    work.base_only = {"groq.api_key"};
    work.problems = {"general.language: de-XX is not a language"};
    // The base configuration takes row 0 on the screen, so the entries are one row further down:
    // broken is at cursor 1 and work at cursor 2.
    app.profiles.list->entries = {broken, work};
    app.profiles.list->active = "work";
    expect_golden("profiles_base", render(screen_of(app)));
    EXPECT_FALSE(node_of(app, "pane-keys")) << "the base row has its own pane";

    app.profiles.cursor = 1;
    const std::vector<ViewNode> on_broken = screen_of(app);
    EXPECT_EQ(find(on_broken, "pane-error")->value, "profiles/broken.toml: expected a value");
    // A profile that cannot be parsed has an error in its pane in place of the usual description.
    EXPECT_EQ(find(on_broken, "pane-about"), nullptr);

    app.profiles.cursor = 2;
    // The name is typed while the cursor is on work, so this golden holds work's pane with its
    // problem and the name field together.
    app.profiles.name_input = text_input_with("ne");
    expect_golden("profiles_work_naming", render(screen_of(app)));
}

TEST_F(AgentViewTest, OptionalStepChoices) {
    // A screen without an existing configuration gets the general wording for keeping things as
    // they are, since there is no file to refer to.
    SetupScreen fresh;
    EXPECT_EQ(optional_step_choices(fresh, setup_step::CommandMode),
              (std::vector<StepChoice>{{"Set it up", "an LLM, its key, a hotkey"},
                                       {"Keep as it is", "parlox config sets it later"}}));
    // Language is not an optional step, so there is nothing to choose between and the list is
    // empty.
    EXPECT_TRUE(optional_step_choices(fresh, setup_step::Language).empty());
    SetupScreen existing;
    existing.existing = ExistingConfig{"groq", config_editor_new(load()).document};
    EXPECT_EQ(optional_step_choices(existing, setup_step::ReadAloud)[1],
              (StepChoice{"Keep as it is", "[tts] stays as config.toml has it"}));
    // The file has to be written before load() below, since the agents' names in the choices come
    // from the document read there.
    write_config("[[agents]]\nname = \"a\"\nharness = \"claude\"\nfolder = \"/a\"\n"
                 "[[agents]]\nname = \"b\"\nharness = \"codex\"\nfolder = \"/b\"\n");
    SetupScreen agents;
    agents.existing = ExistingConfig{"groq", config_editor_new(load()).document};
    EXPECT_EQ(optional_step_choices(agents, setup_step::Agent),
              (std::vector<StepChoice>{{"Add one", "beside a, b"}, {"Keep as it is", "a, b"}}));
}

TEST_F(AgentViewTest, SetupChangesOnlyAgainstTheLoadedFile) {
    // Without config.toml there is nothing to compare with.
    auto missing = setup_open(paths);
    ASSERT_TRUE(missing);
    // nullopt says that there is no file to compare with. The empty list further down says that
    // there is one and that nothing differs; callers must keep the two apart.
    EXPECT_EQ(setup_changes(setup_screen_new(std::move(*missing))), std::nullopt);

    write_config("[general]\nbackend = \"groq\"\nlanguage = \"en\"\n[groq]\napi_key = \"gsk_old1234\"\n");
    auto opened = setup_open(paths);
    ASSERT_TRUE(opened);
    SetupScreen w = setup_screen_new(std::move(*opened));
    ASSERT_TRUE(w.existing);
    // The editor gets an exact copy of the file's document, so the two edits below are the sole
    // differences that can be reported.
    w.editor.document = w.existing->document;
    EXPECT_EQ(setup_changes(w), std::vector<ReviewChange>{}) << "answers as the file has them change nothing";
    ASSERT_TRUE(toml_set_path(w.editor.document, "general.language", tomldoc::Value("de")));
    ASSERT_TRUE(toml_set_path(w.editor.document, "groq.api_key", tomldoc::Value("gsk_new5678")));
    // Keys are masked down to their last four characters: gsk_old1234 becomes ****1234. The list
    // does not follow the order of the edits, since the language was changed first and comes last.
    EXPECT_EQ(setup_changes(w), (std::vector<ReviewChange>{{"[groq] api_key", "****1234", "****5678"},
                                                           {"[general] language", "en", "de"}}));
}

// These builders take plain values and return nodes, so the test needs no App and no configuration
// folder.
TEST(SetupViewPieces, ReviewAndChecks) {
    const std::vector<ViewNode> answers =
        view_review_answers({AnswerRow{"backend", {StyledPiece{"groq", Role::Plain}}},
                             AnswerRow{"mic", {StyledPiece{"USB Mic (Analog)", Role::Plain}}}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].id, "answer-backend");
    EXPECT_FALSE(answers[0].relayed);
    EXPECT_TRUE(answers[1].relayed) << "a device name comes from outside";
    const std::vector<ViewNode> changes =
        view_review_changes({ReviewChange{"[groq] api_key", "not set", "gsk-****1234"},
                             ReviewChange{"[general] language", "en", "de"}});
    // The agent is told less than the review row holds: even the masked key gshown after it is
    // reduced to "set".
    EXPECT_EQ(changes[0].value, "not set -> set");
    EXPECT_EQ(changes[1].value, "en -> de");
    EXPECT_TRUE(changes[1].relayed);
    // The three rows differ in their state and in what can be done: none has no fix, sudo has a
    // fix that needs the person, and fix has one that an agent may start. State 2 reads as "look",
    // state 1 as "to do".
    CheckRow none{"Compositor keybinding", 2, std::nullopt, false};
    CheckRow sudo{"Typing permission", 1, CheckFix{}, true};
    CheckRow fix{"User service", 1, CheckFix{}, false};
    // The cursor is at index 1 and the list has the focus, so the second row is the one both
    // selected and focused. Its place in the set is 2, as places count from 1.
    const std::vector<ViewNode> checks = view_system_checks({none, sudo, fix}, 1, true);
    EXPECT_EQ(agentbridge::encode_node(checks[0]),
              R"j({"id":"check-compositor-keybinding","role":"list_item","label":"Compositor keybinding","value":"look","focused":false,"selected":false,"pos_in_set":1,"actions":["select"]})j");
    EXPECT_EQ(agentbridge::encode_node(checks[1]),
              R"j({"id":"check-typing-permission","role":"list_item","label":"Typing permission","value":"to do","description":"space runs sudo, for the person at the keyboard","focused":true,"selected":true,"pos_in_set":2,"actions":["select"]})j");
    // A fix without sudo adds a second action to select. The sudo row above stops at select and
    // says in its description who has to press space.
    EXPECT_EQ(checks[2].actions.size(), 2u);
    // When the list does not have the focus, even a row with a fix offers nothing.
    EXPECT_TRUE(view_system_checks({fix}, 0, false)[0].actions.empty());
}

}  // namespace
}  // namespace parlox::cli::tui
