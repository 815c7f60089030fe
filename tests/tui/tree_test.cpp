// The agent's view of the App: the head summary, the status and dialog nodes,
// the navigation buttons, the picker node and the list rows.
#include <gtest/gtest.h>

#include <agentbridge/wire.hpp>

#include "app_fixture.hpp"
#include "cli/tui/tree.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
namespace act = agentbridge::action;

// Searches the top level alone, so a node nested in children is not found here. The result refers
// into the passed vector, or to a shared static node with the id "none" when nothing matches. With
// a temporary tree, copy the node or finish using it within the same statement, because the
// reference dies with the vector.
const ViewNode& top(const std::vector<ViewNode>& nodes, std::string_view id) {
    for (const ViewNode& n : nodes) {
        if (n.id == id) return n;
    }
    static const ViewNode none("none", NodeRole::Other);
    return none;
}

// Compares ids a second time because top() hands back its "none" node on a miss. The answer is
// therefore right for each id except "none" itself, which would seem to be present in any tree.
bool has(const std::vector<ViewNode>& nodes, std::string_view id) { return top(nodes, id).id == id; }

// Gives a reply that is idle and otherwise left at its defaults, so a case sets just the fields it
// wants to see in the summary. An empty version is allowed and drops out of the text.
ipc::DaemonInfo info(std::string version) {
    ipc::DaemonInfo d;
    d.version = std::move(version);
    d.state = ipc::ActivityState::Idle;
    return d;
}

// Each case changes a fresh App through its arrange function and compares the full head value, so
// the order of the parts and the commas between them are pinned as well as the words.
TEST_F(AppTest, HeadSummaries) {
    struct Case {
        const char* name;
        std::function<void(App&)> arrange;
        std::string value;
    };
    const Case cases[] = {
        {"no answer yet", [](App&) {}, "checking"},
        {"a full reply with a recording, an agent turn and busy",
         [](App& app) {
             // Sets every optional part at once to fix their order: version, activity, recording
             // phase, agent turn, busy.
             ipc::DaemonInfo d = info("0.2.3");
             d.state = ipc::ActivityState::Transcribing;
             d.recording = ipc::RecordingPhase::Recording;
             d.agent_turn = true;
             d.busy = true;
             app.status = daemon_status::Info{d};
         },
         "running 0.2.3, transcribing, recording, agent turn, busy"},
        {"a full reply without version or state",
         [](App& app) {
             // Starts from a bare DaemonInfo instead of info(), since info() would set the state
             // to idle. An absent version leaves plain "running" with no trailing blank, while an
             // absent state is spelled out as "unknown".
             ipc::DaemonInfo d;
             d.recording = ipc::RecordingPhase::Processing;
             app.status = daemon_status::Info{d};
         },
         "running, unknown, processing a recording"},
        {"a bare reply", [](App& app) { app.status = daemon_status::StateOnly{ipc::ActivityState::Idle}; },
         "running, idle, older than this parlox"},
        {"not running", [](App& app) { app.status = daemon_status::NotRunning{}; }, "not running"},
        {"not answering", [](App& app) { app.status = daemon_status::Failed{"timed out"}; }, "not answering"},
        {"the daemon's profile",
         [](App& app) {
             // The empty version keeps the expected text down to the state and the profile that
             // came with the reply.
             ipc::DaemonInfo d = info("");
             d.profile = "work";
             app.status = daemon_status::Info{d};
         },
         "running, idle, profile work"},
        {"the profile the Profiles screen marked",
         [](App& app) {
             // With no daemon reply to name a profile, the name can come only from the loaded
             // profile list. The list has to be given a value before its active field is set.
             app.status = daemon_status::NotRunning{};
             app.profiles.list = ProfileOverview{};
             app.profiles.list->active = "home";
         },
         "not running, profile home"},
        {"two unsaved settings",
         [](App& app) {
             // Edits two keys in different tables, and the count is 2 because it goes by key. The
             // status stays untouched, which is why the text still opens with "checking".
             edit(app.config, "general.language", tomldoc::Value(std::string("de")));
             edit(app.config, "audio.device", tomldoc::Value(std::string("mic")));
         },
         "checking, 2 unsaved"},
    };
    for (const Case& c : cases) {
        // A new App per case keeps edits and profile lists from leaking into the next summary.
        App app = make_app();
        c.arrange(app);
        const auto nodes = agent_view_tree(app);
        EXPECT_EQ(top(nodes, "head").value, c.value) << c.name;
        EXPECT_EQ(top(nodes, "head").label, "parlox") << c.name;
    }
    App app = make_app();
    app.status = daemon_status::Failed{"bad reply"};
    // Copies the node out, since the tree is a temporary that is destroyed at the end of this
    // statement. A reference would dangle by the time the children are read.
    const ViewNode head = top(agent_view_tree(app), "head");
    ASSERT_EQ(head.children.size(), 1u);
    // Comparing the encoded form pins each field at once, including the ones left out. The failure
    // text passes through unchanged and is marked relayed.
    EXPECT_EQ(agentbridge::encode_node(head.children[0]),
              R"j({"id":"daemon-error","role":"text","label":"why","value":"bad reply","focused":false,"relayed":true})j");
}

// The status node lists the config notes first, in their own order, and the current notice last.
// Its children are checked by index, so that order is part of what is tested.
TEST_F(AppTest, StatusNotesAndTheNoticeLine) {
    App app = make_app();
    app.config_notes = {StyledPiece{"a", Role::Plain}, StyledPiece{"b", Role::Warning}};
    // Maps the role of a notice to the label the agent reads. Dim and Color both come out as
    // "note", so a purely visual role carries no meaning of its own.
    const std::pair<Role, std::string> kinds[] = {
        {Role::Dim, "note"}, {Role::Success, "done"}, {Role::Warning, "warning"}, {Role::Error, "error"},
        {Role::Color, "note"},
    };
    for (const auto& [role, label] : kinds) {
        app.notice = Notice{"said " + label, role};
        const ViewNode status = top(agent_view_tree(app), "status");
        // Two config notes plus one notice make three. The check is fatal because the lines below
        // index the children directly.
        ASSERT_EQ(status.children.size(), 3u);
        EXPECT_EQ(status.label, "Messages");
        EXPECT_EQ(status.children[0].id, "notice-0");
        EXPECT_EQ(status.children[0].label, "note");
        EXPECT_EQ(status.children[1].id, "notice-1");
        EXPECT_EQ(status.children[1].label, "warning");
        EXPECT_TRUE(status.children[1].relayed);
        EXPECT_EQ(status.children[2].id, "status-line");
        EXPECT_EQ(status.children[2].label, label);
        EXPECT_EQ(status.children[2].value, "said " + label);
        EXPECT_TRUE(status.children[2].relayed);
    }
    // Without a notice its node is gone altogether rather than left empty, so just the two config
    // notes remain.
    app.notice.reset();
    EXPECT_EQ(top(agent_view_tree(app), "status").children.size(), 2u);
}

// Each dialog kind is set on a fresh App and must give the same shape: a focused "dialog" node
// that can be dismissed, with the question as its first child and one button per choice after it.
TEST_F(AppTest, DialogNodes) {
    struct Case {
        Dialog dialog;
        std::string title;
        std::vector<std::string> choices;
    };
    const RecordingRequest recording{};
    // The choices are the expected button ids in display order, each "dialog-" followed by the key
    // that picks it. An empty list, as for Keys, means the dialog has its text and no buttons.
    const Case cases[] = {
        {dialog::UnsavedConfig{after::Quit{}}, "Unsaved changes to config.toml", {"dialog-w", "dialog-d"}},
        {dialog::UnsavedProfile{after::Quit{}, "work"}, "Unsaved changes to the profile", {"dialog-w", "dialog-d"}},
        {dialog::Keys{0}, "Keys", {}},
        {dialog::DeleteEntry{0, "first"}, "Delete this entry?", {"dialog-d"}},
        {dialog::RestartAnyway{}, "Restart the daemon anyway?", {"dialog-y", "dialog-n"}},
        {dialog::ConfigChangedOnDisk{"config.toml"}, "The file changed on disk", {"dialog-o", "dialog-l"}},
        {dialog::DropSetupAnswers{}, "Setup's answers are not written", {"dialog-d"}},
        {dialog::AppendToFile{"bind", "file"}, "Append this keybinding?", {"dialog-y", "dialog-n"}},
        {dialog::SetupChangedOnDisk{"config.toml"}, "The file changed since setup opened", {"dialog-o"}},
        {dialog::DeviceChangedOnDisk{"config.toml"}, "The file changed on disk", {"dialog-o"}},
        {dialog::DeleteRecording{recording, "Delete \"Standup\"?"}, "Delete this recording?", {"dialog-y", "dialog-n"}},
        {dialog::RetryRecording{recording, {"Again?"}}, "Transcribe this recording again?", {"dialog-y", "dialog-n"}},
        {dialog::ClearHistory{3}, "Clear the history?", {"dialog-y", "dialog-n"}},
        {dialog::DeleteProfile{"work"}, "Delete this profile?", {"dialog-y", "dialog-n"}},
    };
    for (const Case& c : cases) {
        App app = make_app();
        app.dialog = c.dialog;
        // Kept in a named variable because d below is a reference into it and the quit and back
        // nodes are read from the same tree.
        const auto nodes = agent_view_tree(app);
        const ViewNode& d = top(nodes, "dialog");
        // Stops here if the dialog is missing, because top() would then return its childless
        // "none" node and the indexing below would run past the end.
        ASSERT_EQ(d.id, "dialog") << c.title;
        EXPECT_EQ(d.label, c.title);
        EXPECT_TRUE(d.focused);
        EXPECT_EQ(d.actions, std::vector<NodeAction>{act::Dismiss});
        // The extra one is the question at index 0, which is also why choice i is read from child
        // i + 1.
        ASSERT_EQ(d.children.size(), c.choices.size() + 1) << c.title;
        EXPECT_EQ(d.children[0].id, "question");
        // value_or turns a missing value into an empty string, so an absent question fails the
        // check in the same way as a blank one.
        EXPECT_FALSE(d.children[0].value.value_or("").empty()) << c.title;
        // index() is the position of the alternative within the Dialog type, not the row in this
        // table. Adding or reordering alternatives there shifts which dialogs 10 and 11 stand for,
        // and these numbers must follow.
        EXPECT_EQ(d.children[0].relayed, c.dialog.index() == 10 || c.dialog.index() == 11) << c.title;
        for (std::size_t i = 0; i < c.choices.size(); ++i) {
            const ViewNode& b = d.children[i + 1];
            EXPECT_EQ(b.id, c.choices[i]);
            EXPECT_EQ(b.role, NodeRole::Button);
            // substr(7) cuts off the seven characters of "dialog-", so "dialog-w" gives "the w
            // key".
            EXPECT_EQ(b.description, "the " + c.choices[i].substr(7) + " key");
            EXPECT_EQ(b.actions, std::vector<NodeAction>{act::Activate});
        }
        // Under a dialog only the dialog is focused; back and quit offer nothing.
        EXPECT_TRUE(top(nodes, "quit").actions.empty());
        EXPECT_TRUE(top(nodes, "back").actions.empty());
    }
}

TEST_F(AppTest, TheKeysDialogKeepsItsLastLineAndTheOthersDropTheHint) {
    App app = make_app();
    app.dialog = dialog::Keys{0};
    // Dereferencing assumes the question has a value. The string is copied because the tree it
    // comes from ends with this statement.
    const std::string keys = *top(agent_view_tree(app), "dialog").children[0].value;
    // The lines of the dialog are joined into one value with "; ", and runs of blanks are squeezed
    // so that column padding does not reach the agent. The last line must survive, since for this
    // dialog it is content and not a hint.
    EXPECT_NE(keys.find("; "), std::string::npos);
    EXPECT_NE(keys.find("q quit, asking first about unsaved edits"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("  "), std::string::npos);

    // Here the last line is a key hint that the buttons already express. Dropping it leaves a
    // single line, so no "; " separator may appear.
    app.dialog = dialog::ClearHistory{3};
    const std::string question = *top(agent_view_tree(app), "dialog").children[0].value;
    EXPECT_EQ(question.find("; "), std::string::npos);
    EXPECT_EQ(question.find("y clear"), std::string::npos) << "the key hint is the buttons' " << question;
}

TEST_F(AppTest, ChoicesThatOpenTheEditorOfferNoAction) {
    // The tail follows directly after the key letter, so "the w" plus this text makes the whole
    // description.
    const std::string longer = " key; then $EDITOR opens, for the person at the keyboard";
    App app = make_app();
    app.dialog = dialog::UnsavedConfig{after::EditFile{}};
    ViewNode d = top(agent_view_tree(app), "dialog");
    // Children 1 and 2 are the two choices; child 0 is the question. Both lead on to the editor
    // here, so both stay visible with a longer description but offer nothing to activate.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(d.children[i].actions.empty()) << d.children[i].id;
        EXPECT_EQ(d.children[i].description, "the " + d.children[i].id.substr(7) + longer);
    }
    app.dialog = dialog::UnsavedProfile{after::EditFile{}, "work"};
    d = top(agent_view_tree(app), "dialog");
    EXPECT_TRUE(d.children[1].actions.empty());
    app.dialog = dialog::ConfigChangedOnDisk{"config.toml"};
    // This dialog does not carry the follow-up itself, so it is read from after_write. Only the o
    // choice goes on to that follow-up, which is why l keeps its action.
    app.after_write = after::EditFile{};
    d = top(agent_view_tree(app), "dialog");
    EXPECT_TRUE(d.children[1].actions.empty());
    EXPECT_EQ(d.children[1].description, "the o" + longer);
    EXPECT_EQ(d.children[2].actions, std::vector<NodeAction>{act::Activate}) << "l loads: no editor";
    // The same dialog with a follow-up that needs no editor gives o its action back, showing that
    // the follow-up decides and not the kind of dialog.
    app.after_write = after::Quit{};
    EXPECT_EQ(top(agent_view_tree(app), "dialog").children[1].actions, std::vector<NodeAction>{act::Activate});
}

TEST_F(AppTest, ScreenLabelsAndNavigation) {
    App app = make_app();
    auto nodes = agent_view_tree(app);
    // Fixes the count and order of the top-level nodes on a screen below Home with no dialog open:
    // head, screen, status, back, quit. The fixture's App starts on Config.
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0].id, "head");
    EXPECT_EQ(nodes[1].id, "screen");
    EXPECT_EQ(nodes[1].label, "Config");
    EXPECT_EQ(nodes[1].role, NodeRole::Pane);
    EXPECT_EQ(nodes[2].id, "status");
    EXPECT_EQ(nodes[3].id, "back");
    EXPECT_EQ(nodes[3].description, "Esc: back one level, and from the screen's top to Home");
    EXPECT_EQ(nodes[3].actions, std::vector<NodeAction>{act::Activate});
    EXPECT_EQ(nodes[4].id, "quit");
    EXPECT_EQ(nodes[4].description, "q: quit, asking first about unsaved edits");
    EXPECT_EQ(nodes[4].actions, std::vector<NodeAction>{act::Activate});

    app.config.input = TextInput{};  // typing: back waits
    nodes = agent_view_tree(app);
    EXPECT_TRUE(top(nodes, "back").actions.empty());
    EXPECT_EQ(top(nodes, "quit").actions, std::vector<NodeAction>{act::Activate});
    app.config.input.reset();

    // Leaving Config reaches Home, where the back node is missing entirely. That differs from the
    // typing case above, where it is present without actions.
    pop_screen(app);
    nodes = agent_view_tree(app);
    EXPECT_EQ(top(nodes, "screen").label, "Home");
    EXPECT_FALSE(has(nodes, "back"));

    // The profile label ends in a bare "Profile: " because no profile editor is loaded at this
    // point; the name is checked further down once there is one.
    const std::pair<Screen, std::string> labels[] = {
        {Screen::Mic, "Mic"}, {Screen::Recordings, "Recordings"}, {Screen::Profiles, "Profiles"},
        {Screen::History, "History"}, {Screen::Setup, "Setup"}, {Screen::ProfileConfig, "Profile: "},
    };
    for (const auto& [screen, label] : labels) {
        // Each push is paired with a pop, so every label is read from the same starting point on
        // Home.
        push_screen(app, screen);
        EXPECT_EQ(top(agent_view_tree(app), "screen").label, label);
        pop_screen(app);
    }
    app.profile_config = profile_editor("work");
    push_screen(app, Screen::ProfileConfig);
    EXPECT_EQ(top(agent_view_tree(app), "screen").label, "Profile: work");
    pop_screen(app);
    app.setup = wizard();
    // The download entry alone is what takes the action off back; the wizard must exist before it
    // can be set.
    app.setup->download = DownloadEntry{1, "x"};
    push_screen(app, Screen::Setup);
    EXPECT_TRUE(top(agent_view_tree(app), "back").actions.empty()) << "not while the wizard downloads";
}

TEST(TreeRows, DurationsAndLines) {
    // Below 60 the text has one decimal, from 60 on whole seconds. The form is chosen before
    // rounding, so 59.96 reads "60.0s" and not "1m 00s". 119.5 rounds to 120 seconds first and so
    // gives "2m 00s" rather than "1m 60s". Minutes do not roll over into hours: 3600.4 gives "60m
    // 00s".
    const std::pair<double, std::string> durations[] = {
        {4.2, "4.2s"}, {0, "0.0s"}, {59.94, "59.9s"}, {59.96, "60.0s"}, {60, "1m 00s"},
        {65, "1m 05s"}, {119.5, "2m 00s"}, {3600.4, "60m 00s"},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(dictation_duration(seconds), text) << seconds;
    // Leading lines that hold nothing but blanks are dropped, then each remaining newline becomes
    // one blank. In "  \n x\n\ny" the first line goes, the blank before x stays, and two newlines
    // give two blanks.
    const std::pair<std::string, std::string> lines[] = {
        {"\n\na\nb", "a b"}, {"one", "one"}, {"  \n x\n\ny", " x  y"}, {"", ""}, {"\n \n", ""},
    };
    for (const auto& [text, line] : lines) EXPECT_EQ(one_line(text), line) << text;
}

TEST(TreeRows, CountChangedKeys) {
    using tomldoc::Table;
    using tomldoc::Value;
    const Table base{{"general", Value(Table{{"language", Value(std::string("en"))}})}};
    Table added = base;
    // The whole audio table is new, yet the count goes down to its keys: device and rate make 2,
    // not 1 for the table.
    added["audio"] = Value(Table{{"device", Value(std::string("mic"))}, {"rate", Value(std::int64_t{16000})}});
    Table changed = base;
    (*changed["general"].as_table())["language"] = Value(std::string("de"));
    // Puts a plain string where the other side has a table with one key. That counts as a single
    // change, not as one key removed plus one added.
    Table replaced = base;
    replaced["general"] = Value(std::string("not a table"));
    EXPECT_EQ(count_changed_keys(base, base), 0u);
    EXPECT_EQ(count_changed_keys(added, base), 2u) << "a table that adds two keys";
    // Swapping the arguments gives the same number, so removed keys count just like added ones.
    EXPECT_EQ(count_changed_keys(base, added), 2u);
    EXPECT_EQ(count_changed_keys(changed, base), 1u);
    EXPECT_EQ(count_changed_keys(replaced, base), 1u);
    EXPECT_EQ(count_changed_keys(Table{}, Table{}), 0u);
}

// Fills in a row whose time, duration and text matter to a test; the display time and backend are
// fixed, and "groq" shows up again in the expected row value.
HistoryRow dictation(std::string time, double duration, std::string text = "hello") {
    HistoryRow e;
    e.time = std::move(time);
    e.when = "Jan  1 00:00";
    e.backend = "groq";
    e.duration_secs = duration;
    e.text = std::move(text);
    return e;
}

// A key is the digits of the time, and entries sharing a time are numbered from the end of the
// list. Of the three at 00:01:00 the last gets the bare key, the one before it ".2" and the first
// ".3". Putting another such entry in front therefore leaves the existing keys unchanged.
TEST(TreeRows, HistoryKeysCountRepeatsFromTheLast) {
    const std::vector<HistoryRow> entries = {dictation("1970-01-01 00:01:00", 1), dictation("1970-01-01 00:01:00", 2),
                                             dictation("1970-01-01 00:00:00", 3), dictation("1970-01-01 00:01:00", 4)};
    EXPECT_EQ(history_entry_keys(entries),
              (std::vector<std::string>{"19700101000100.3", "19700101000100.2", "19700101000000", "19700101000100"}));
}

TEST(TreeRows, ListRows) {
    // The arguments are the cursor row and whether the list is active, so row 1, Config, is the
    // one expected to be selected and focused.
    const auto home = home_row_nodes(1, true);
    ASSERT_EQ(home.size(), 6u);
    const char* ids[] = {"home-setup", "home-config", "home-mic", "home-recordings", "home-profiles", "home-history"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(home[i].id, ids[i]);
        // Positions count from 1 while the cursor counts from 0.
        EXPECT_EQ(home[i].pos_in_set, i + 1);
        EXPECT_EQ(home[i].selected, i == 1);
        EXPECT_EQ(home[i].focused, i == 1);
    }
    EXPECT_EQ(home[2].label, "Mic test");
    for (const ViewNode& row : home_row_nodes(1, false)) {
        EXPECT_TRUE(row.actions.empty());
        EXPECT_FALSE(row.focused);
    }
    EXPECT_EQ(home_row_nodes(1, false)[1].selected, true) << "the cursor row stays selected";

    ProfileOverview profiles;
    // Builds a profile from its name and changed keys; a broken one also gets an error text, which
    // makes the row say "broken" instead of a key count.
    const auto entry = [](std::string name, std::vector<std::string> keys, bool broken = false) {
        ProfileEntry e;
        e.name = std::move(name);
        e.keys = std::move(keys);
        if (broken) e.broken = "does not parse";
        return e;
    };
    profiles.entries = {entry("empty", {}), entry("one", {"a"}), entry("three", {"a", "b", "c"}),
                        entry("bad", {}, true)};
    struct ProfileCase {
        std::string name;
        std::string active;
        std::optional<std::string> running;
        std::string tags;
        bool deletable;
    };
    // A row can be deleted unless it is base, the active profile or the one the daemon runs on.
    // The last case has "one" running but not active: its tags stay "1 key" and just the delete
    // action disappears.
    const ProfileCase cases[] = {
        {"base", "base", std::nullopt, "active, config.toml", false},
        {"empty", "base", std::nullopt, "empty", true},
        {"one", "base", std::nullopt, "1 key", true},
        {"three", "three", std::nullopt, "active, 3 keys", false},
        {"bad", "base", std::nullopt, "broken", true},
        {"one", "base", "one", "1 key", false},
    };
    for (const ProfileCase& c : cases) {
        const ViewNode row = profile_row_node(c.name, 0, profiles, c.active, c.running, 0, true);
        EXPECT_EQ(row.id, "profile-" + c.name);
        EXPECT_EQ(row.value, c.tags) << c.name;
        const bool deletable = std::find(row.actions.begin(), row.actions.end(), NodeAction::custom("delete")) !=
                               row.actions.end();
        EXPECT_EQ(deletable, c.deletable) << c.name;
        // Open sits at index 2 whether or not delete is offered.
        EXPECT_EQ(row.actions[2], NodeAction::custom("open"));
    }

    // The key "k" is used for both the row and its child, giving dict-k and said-k. The 65 seconds
    // go through the duration format, and the text is flattened to one line.
    const ViewNode said = history_row_node(dictation("1970-01-01 00:00:00", 65, "\n\nfirst\nsecond"), "k", 0, 0, true, true);
    EXPECT_EQ(said.id, "dict-k");
    EXPECT_EQ(said.value, "groq, 1m 05s");
    EXPECT_FALSE(said.focused) << "not while the filter is typed";
    ASSERT_EQ(said.children.size(), 1u);
    EXPECT_EQ(said.children[0].id, "said-k");
    EXPECT_EQ(said.children[0].value, "first second");

    // Leaves the title unset, so the child must show "(untitled)". That is the program's own
    // wording and is not marked relayed, unlike the real title set below.
    RecordingEntry untitled{.id = "r1", .started = "Mon 09:00", .duration_secs = 12, .phase = EntryPhase::Failed};
    // The number 3 forms the node ids, not the recording's own id "r1". The length and the
    // transcript note are handed in by the caller and surround the phase in the value.
    ViewNode rec = recording_row_node(untitled, 3, 0, 0, true, "12s", "no transcript");
    EXPECT_EQ(rec.id, "rec-3");
    EXPECT_EQ(rec.value, "12s, failed, no transcript");
    EXPECT_EQ(rec.actions.size(), 7u);
    EXPECT_EQ(agentbridge::encode_node(rec.children[0]),
              R"j({"id":"title-3","role":"text","label":"title","value":"(untitled)","focused":false})j");
    untitled.title = "Standup";
    // Row 0 with the cursor on 1 in an inactive list: not selected and without actions. With no
    // length and no note, the value shrinks to the phase with no stray commas.
    rec = recording_row_node(untitled, 3, 0, 1, false, std::nullopt, std::nullopt);
    EXPECT_EQ(rec.value, "failed");
    EXPECT_TRUE(rec.children[0].relayed);
    EXPECT_TRUE(rec.actions.empty());
    EXPECT_EQ(rec.selected, false);

    // The id is made from the title by lowercasing it and turning the blank into a hyphen. A count
    // of 3 becomes the value, while a count of 0 gives no value at all rather than "0".
    const ViewNode section = section_row_node("Audio device", 2, 2, true, 3);
    EXPECT_EQ(section.id, "section-audio-device");
    EXPECT_EQ(section.value, "3");
    EXPECT_FALSE(section_row_node("Audio", 0, 2, true, 0).value);
}

// Leaves the query, cursor and current value at their defaults, so each test sets the state it
// needs.
Picker picker_of(std::vector<OptionItem> items) {
    Picker p;
    p.title = "Language";
    p.options.items = std::move(items);
    return p;
}

TEST(TreePicker, Nodes) {
    Picker p = picker_of({OptionItem{"en", "English", "spoken", "detail"}, OptionItem{"de", "de", "German"},
                          OptionItem{"xx", "Klingon", "", std::nullopt, "coming soon", "not yet"}});
    // Having a description for the unset state adds an "unset" row ahead of the options.
    p.options.unset_description = "detect the language";
    p.current = "de";
    // The cursor counts rows including the unset one, while the opt- ids count options from 0. Row
    // 1 is therefore "en" with the id opt-0, and it is selected while the current value "de",
    // opt-1, is the checked one.
    p.cursor = 1;
    ViewNode node = picker_view_node(p, true, false);
    EXPECT_EQ(node.id, "picker");
    EXPECT_EQ(node.role, NodeRole::Dialog);
    EXPECT_EQ(node.label, "Language");
    EXPECT_EQ(node.actions, std::vector<NodeAction>{act::Dismiss});
    // Five children are the filter, the unset row and three options. The set size is 4 because the
    // filter is not an entry.
    ASSERT_EQ(node.children.size(), 5u);
    EXPECT_EQ(node.set_size, 4u);
    EXPECT_EQ(agentbridge::encode_node(node.children[0]),
              R"j({"id":"picker-filter","role":"text_input","label":"filter","value":"","description":"typing filters: each word starts a word of a value","focused":true,"actions":["set_value"]})j");
    EXPECT_EQ(agentbridge::encode_node(node.children[1]),
              R"j({"id":"opt-unset","role":"option","label":"unset","description":"detect the language","focused":false,"selected":false,"checked":false,"pos_in_set":1,"actions":["select","activate"]})j");
    EXPECT_EQ(agentbridge::encode_node(node.children[2]),
              R"j({"id":"opt-0","role":"option","label":"English","value":"en","description":"spoken (detail)","focused":false,"selected":true,"checked":false,"pos_in_set":2,"actions":["select","activate"]})j");
    EXPECT_EQ(node.children[3].id, "opt-1");
    EXPECT_FALSE(node.children[3].value) << "value equals label";
    EXPECT_EQ(node.children[3].checked, CheckState::True);
    // A disabled option stays in the list so it can be read, with its reason as the description
    // and no actions.
    EXPECT_TRUE(node.children[4].disabled);
    EXPECT_EQ(node.children[4].description, "not yet");
    EXPECT_TRUE(node.children[4].actions.empty());

    // Inactive: nothing to act on, the filter not focused.
    node = picker_view_node(p, false, true);
    EXPECT_TRUE(node.actions.empty());
    EXPECT_FALSE(node.children[0].focused);
    EXPECT_TRUE(node.children[0].relayed);
    for (const ViewNode& c : node.children) EXPECT_TRUE(c.actions.empty()) << c.id;
    EXPECT_EQ(node.children[2].value, "spoken (detail)") << "free text: the long text is the value";
    EXPECT_FALSE(node.children[2].description);

    // Unset: the unset entry is checked.
    p.current.reset();
    EXPECT_EQ(picker_view_node(p, true, false).children[1].checked, CheckState::True);
}

TEST(TreePicker, StatusLines) {
    Picker p = picker_of({OptionItem{"en", "English", "spoken"}});
    // A query that matches no option leaves the filter and a status line. Typed values are not
    // allowed yet, so there is nothing else to offer.
    p.query = text_input_with("zzz");
    ViewNode node = picker_view_node(p, true, false);
    ASSERT_EQ(node.children.size(), 2u);
    EXPECT_EQ(node.children[1].id, "picker-status");
    EXPECT_EQ(node.children[1].value, "nothing matches");
    EXPECT_FALSE(node.children[1].relayed);

    // Once typed values are allowed, the query itself becomes an entry and takes the place of the
    // "nothing matches" line.
    p.options.typed_allowed = true;
    node = picker_view_node(p, true, true);
    ASSERT_GE(node.children.size(), 2u);
    EXPECT_EQ(node.children[1].id, "opt-use");
    EXPECT_EQ(node.children[1].label, "use \"zzz\"");
    EXPECT_EQ(node.children.back().id, "opt-use") << "no status under a typed value";

    // Clears the query so the option shows again, which lets the loading line be checked
    // underneath a list that is not empty.
    p.query = TextInput{};
    p.options.state = ListState::Loading;
    node = picker_view_node(p, true, false);
    EXPECT_EQ(node.children.back().value, "looking...") << "even with options shown";
    p.options.state = ListState::Failed;
    p.options.error = "no input devices found";
    node = picker_view_node(p, true, false);
    EXPECT_EQ(node.children.back().value, "no input devices found");
    // The error comes from the option source and is marked relayed, whereas the picker's own
    // "nothing matches" above is not.
    EXPECT_TRUE(node.children.back().relayed);
}

// The number tells the button which screen it serves and so which edits count and what w will
// write: 0 for Config, 1 for a profile, 2 for Mic. The edits build up on one App, so the order of
// the steps matters.
TEST_F(AppTest, SaveButtons) {
    App app = make_app();
    ViewNode save = view_save_button(app.config, 0, true);
    EXPECT_EQ(agentbridge::encode_node(save),
              R"j({"id":"save","role":"button","label":"Save","description":"nothing to save","focused":false,"disabled":true})j");
    edit(app.config, "general.language", tomldoc::Value(std::string("de")));
    save = view_save_button(app.config, 0, true);
    EXPECT_EQ(save.description, "w: validate and write config.toml, then restart the daemon if idle");
    EXPECT_EQ(save.actions, std::vector<NodeAction>{act::Activate});
    // The unsaved edit is still there; being inactive is enough to take the action away.
    EXPECT_TRUE(view_save_button(app.config, 0, false).actions.empty());
    // The Mic screen saves the device alone: another key's edit is nothing to it.
    EXPECT_TRUE(view_save_button(app.config, 2, true).disabled);
    edit(app.config, "audio.device", tomldoc::Value(std::string("usb")));
    save = view_save_button(app.config, 2, true);
    EXPECT_FALSE(save.disabled);
    EXPECT_EQ(save.description, "w: write [audio] device alone, then restart the daemon if idle");
    // A newly opened profile has no edits of its own, so its button starts disabled regardless of
    // what was changed in app.config.
    ConfigScreen profile = profile_editor("work");
    EXPECT_TRUE(view_save_button(profile, 1, true).disabled);
    edit(profile, "general.language", tomldoc::Value(std::string("fr")));
    EXPECT_EQ(view_save_button(profile, 1, true).description,
              "w: write the profile's file, then restart the daemon if it runs on it");
}

TEST(TreeViews, ChoicesAndTranscriptTurns) {
    // The cursor is on row 1 of an active list, so that row is focused. Ids count from 0 and
    // positions from 1, which makes choice-1 number 2 of 2.
    const ViewNode list = view_choices({{"Local", "whisper on this machine"}, {"Cloud", "a service"}}, 1, true);
    EXPECT_EQ(list.id, "choices");
    EXPECT_EQ(list.set_size, 2u);
    ASSERT_EQ(list.children.size(), 2u);
    EXPECT_EQ(list.children[1].id, "choice-1");
    EXPECT_TRUE(list.children[1].focused);
    EXPECT_EQ(list.children[1].pos_in_set, 2u);
    EXPECT_EQ(list.children[0].selected, false);
    EXPECT_FALSE(view_choices({{"a", "b"}, {"c", "d"}}, 0, false).children[0].focused);

    struct Case {
        const char* line;
        const char* json;
    };
    // The bracketed time is taken off first, so its colons do not split the line. The rest splits
    // at a colon followed by a blank into speaker and words. Without a speaker the label falls
    // back to "turn", which is not relayed, and without a closing bracket the whole line counts as
    // words.
    const Case cases[] = {
        // The blank after the time stays with the speaker, as the line has it.
        {"[00:01:02] Anna: hello there",
         R"j({"id":"turn-4","role":"text","label":" Anna","description":"at 00:01:02","focused":false,"relayed":true,"children":[{"id":"words-4","role":"text","value":"hello there","focused":false,"relayed":true}]})j"},
        {"[00:05] just words",
         R"j({"id":"turn-4","role":"text","label":"turn","description":"at 00:05","focused":false,"children":[{"id":"words-4","role":"text","value":" just words","focused":false,"relayed":true}]})j"},
        {"no time: a speaker",
         R"j({"id":"turn-4","role":"text","label":"no time","focused":false,"relayed":true,"children":[{"id":"words-4","role":"text","value":"a speaker","focused":false,"relayed":true}]})j"},
        {"[unclosed",
         R"j({"id":"turn-4","role":"text","label":"turn","focused":false,"children":[{"id":"words-4","role":"text","value":"[unclosed","focused":false,"relayed":true}]})j"},
    };
    // The 4 is the turn's index and must appear in both ids, turn-4 and words-4.
    for (const Case& c : cases) EXPECT_EQ(agentbridge::encode_node(view_transcript_turn(c.line, 4)), c.json) << c.line;
}

}  // namespace
}  // namespace parlox::cli::tui
