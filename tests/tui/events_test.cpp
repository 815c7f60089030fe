// What comes back to the App: every event kind and branch of handle_event,
// the pending profile switch in virtual time, the restart's words, reading
// config.toml again, the App's save and open actions, the setup outcome and
// its summary, all on the stand-in screens.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/app.hpp"
#include "cli/tui/effects.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/launcher.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli::tui {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
using testing::notice_of;
using testing::names_of;
namespace fs = std::filesystem;

// Builds the full kind of status, the one that carries DaemonInfo. Tests vary the profile and the
// start time, because a new start time is how a restart shows: full("base", 1) followed by
// full("base", 2) is a daemon that came back.
DaemonStatus full(const std::string& profile, std::uint64_t started, std::optional<std::string> error = {}) {
    ipc::DaemonInfo info;
    info.version = "0.1.0";
    // An empty name leaves info.profile unset rather than set to "". The pending switch cases rely
    // on this: a daemon that reports no profile is worded as being on base.
    if (!profile.empty()) info.profile = profile;
    info.profile_error = std::move(error);
    info.started_at = started;
    return daemon_status::Info{info};
}

// Adds to AppTest a clock moved by hand and ready-made payloads for the events. The tests mostly
// call handle_event directly and look at the Effect it returns; that effect is not run, so a test
// that needs its answer feeds the matching event itself.
class EventTest : public AppTest {
protected:
    // Starts at the clock's epoch and moves only when a test adds to it, so limits such as 4900ms
    // against 5s are tested exactly and without sleeping.
    std::chrono::steady_clock::time_point clock{};

    // The lambda captures the fixture and not the App, so returning the App by value is fine. It
    // reads clock at each call, so a later `clock += 1s` is seen at once by an App made earlier.
    App app_on_clock(bool for_setup = false, service::InitSystem init = service::InitSystem::Systemd) {
        App app = make_app(for_setup, init);
        app.now = [this] { return clock; };
        return app;
    }

    // What a write of config.toml gives back, on the file as it is now.
    BaseWritten written(std::vector<std::string> warnings = {}) const {
        BaseWritten w;
        w.path = paths.config.string();
        w.warnings = std::move(warnings);
        // load() reads the file at this moment, so a test that wants particular contents in the
        // result must call write_config before written().
        w.loaded = load();
        return w;
    }

    std::string shown_config() const { return "~/config.toml"; }

    // The entries are home, then work. The screen puts base in front of them, so the rows are base
    // 0, home 1 and work 2, which is why the tests expect cursor 2 for work. The keys go to work
    // alone, and an absent active name stands for no active profile.
    ProfileOverview overview(std::optional<std::string> active, std::vector<std::string> keys = {}) const {
        ProfileOverview list;
        list.entries.push_back(ProfileEntry{.name = "home"});
        ProfileEntry work{.name = "work"};
        work.keys = std::move(keys);
        list.entries.push_back(std::move(work));
        list.active = std::move(active);
        return list;
    }

    ProfileEditorState profile_state(const std::string& name) const {
        ProfileEditorState state;
        // The document comes from config.toml, not from a profile's file. Only the name and the
        // note tell one state from another, and the tests check those two.
        state.loaded = load();
        state.loaded.notices = {warning_notice("note of " + name)};
        state.profile.name = name;
        return state;
    }

    // Gives an editor one unsaved change. This one-argument form hides the three-argument
    // AppTest::edit inside EventTest, so a test here that wants to change another setting has to
    // write AppTest::edit in full.
    static void edit(ConfigScreen& editor) { AppTest::edit(editor, "general.language", tomldoc::Value("de")); }

    // Profiles listed (base, home, work) and work open in its editor.
    App app_editing_work() {
        // Builds the screens in the order a user would: Profiles first, then the editor on top of
        // it. The list has to be filled for the way back, because leaving the editor puts the
        // cursor on the row of the profile that was open.
        App app = make_app();
        push_screen(app, Screen::Profiles);
        app.profiles.list = overview(std::nullopt);
        app.profile_config = profile_editor("work");
        push_screen(app, Screen::ProfileConfig);
        return app;
    }

    // Left the editor: back on Profiles, the cursor on work.
    static void expect_back_on_work(const App& app) {
        EXPECT_FALSE(app.profile_config);
        EXPECT_EQ(app.top(), Screen::Profiles);
        // Row 2 is work: base is 0 and home is 1.
        EXPECT_EQ(app.profiles.cursor, 2u);
    }
};

// ---- Event 2: config written ----

TEST_F(EventTest, AConfigWriteThatFailed) {
    // after_write_kept tells whether the waiting action outlives the failure. It must when a
    // dialog still has to be answered, and must not when the failure ends the matter, or a later
    // save would carry out an old request.
    struct Case {
        WriteFailure failure;
        std::optional<AfterWrite> then;
        Notice notice;
        std::optional<Dialog> dialog;
        bool after_write_kept;
        std::vector<std::string> exit_lines;
        std::vector<std::string> effects;
    };
    // One text for three rows, and for the last of them it serves twice: as the notice, and as the
    // line left behind after quitting.
    const std::string reread = "saved, but re-reading it failed: config.toml is not valid TOML";
    // A refused write drops the waiting Quit, since quitting would lose the edits. A file changed
    // on disk keeps it for the dialog's answer. When only the reload failed the file has been
    // written, so Quit goes ahead with the warning as its exit line, and no row restarts the
    // daemon on a file that does not load.
    const Case cases[] = {
        {{WriteFailure::Kind::Refused, "bad value"}, after::Quit{}, error_notice("not saved: bad value"), {}, false, {}, {}},
        {{WriteFailure::Kind::ChangedOnDisk, "config.toml"}, after::Quit{}, Notice{"(none)", Role::Plain},
         dialog::ConfigChangedOnDisk{"config.toml"}, true, {}, {}},
        {{WriteFailure::Kind::ReloadFailed, "config.toml is not valid TOML"}, std::nullopt, warning_notice(reread),
         {}, false, {}, {}},
        {{WriteFailure::Kind::ReloadFailed, "config.toml is not valid TOML"}, after::EditFile{}, warning_notice(reread),
         {}, false, {}, {}},
        {{WriteFailure::Kind::ReloadFailed, "config.toml is not valid TOML"}, after::Quit{}, warning_notice(reread),
         {}, false, {reread}, {"Quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice.text);
        App app = make_app();
        // The unsaved change is what separates the outcomes below: it has to survive a write that
        // did not happen and be gone after one that did.
        edit(app.config);
        app.after_write = c.then;
        const Effect effect = handle_event(app, app_event::ConfigWritten{std::unexpected(c.failure)});
        // In the ChangedOnDisk row the expected "(none)" with the plain role means that no notice
        // was set; the dialog alone does the talking.
        EXPECT_EQ(notice_of(app), c.notice);
        EXPECT_EQ(app.dialog, c.dialog);
        EXPECT_EQ(app.after_write.has_value(), c.after_write_kept);
        EXPECT_EQ(app.exit_lines, c.exit_lines);
        EXPECT_EQ(names_of(effect), c.effects);
        // ReloadFailed is the one kind in which the write itself went through. The editor
        // therefore stops counting its edits as unsaved, while load_error takes the reader's
        // message.
        if (c.failure.kind == WriteFailure::Kind::ReloadFailed) {
            // The edits count as written; the file's error blocks writing.
            EXPECT_FALSE(has_unsaved_changes(app.config));
            EXPECT_EQ(app.config.load_error, "config.toml is not valid TOML");
        } else {
            EXPECT_TRUE(has_unsaved_changes(app.config));
        }
    }
}

// A successful write first takes in the reloaded file and then carries out the action that waited
// on it. The restart normally goes along with that action, and the rows show where it is put off
// or where the action has to wait for it.
TEST_F(EventTest, AConfigWrittenIsFollowedByWhatWaitedOnIt) {
    struct Case {
        std::optional<AfterWrite> then;
        Notice notice;
        std::vector<std::string> effects;
        std::vector<std::string> exit_lines;
        bool quit_after_restart;
    };
    const Notice restarting = info_notice("saved ~/config.toml, restarting the daemon");
    // Quit yields only Restart: quit_after_restart is set, and the RestartDone event later ends
    // the program. EditFile yields no restart, and its notice says just "saved", since the file is
    // about to be opened for more changes. OpenSetup and OpenProfile come after Restart in the
    // same batch, and LeaveProfileEditor adds no effect.
    const Case cases[] = {
        {std::nullopt, restarting, {"Restart"}, {}, false},
        {after::Quit{}, restarting, {"Restart"}, {"Saved ~/config.toml."}, true},
        {after::EditFile{}, success_notice("saved ~/config.toml"), {"EditConfig"}, {}, false},
        {after::OpenSetup{}, restarting, {"Restart", "OpenSetupWizard"}, {}, false},
        {after::OpenProfile{"work"}, restarting, {"Restart", "LoadProfileEditor"}, {}, false},
        {after::LeaveProfileEditor{}, restarting, {"Restart"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(names_of(c.then ? after_config_edits(*c.then) : Effect{}).size());
        App app = make_app();
        edit(app.config);
        app.after_write = c.then;
        // Set beforehand to see it cleared. This restart comes from a save, and if the flag
        // stayed, a daemon that does not answer would bring up the RestartAnyway question meant
        // for the restart key.
        app.restart_by_key = true;
        // Has to come before written(), which loads what is on disk. The language is the one
        // edit() put into the editor, as a real write would have left it.
        write_config("[general]\nlanguage = \"de\"\n");
        const Effect effect = handle_event(app, app_event::ConfigWritten{ConfigWritten(written())});
        EXPECT_EQ(notice_of(app), c.notice);
        EXPECT_EQ(names_of(effect), c.effects);
        EXPECT_EQ(app.exit_lines, c.exit_lines);
        EXPECT_EQ(app.quit_after_restart, c.quit_after_restart);
        EXPECT_FALSE(app.after_write);
        EXPECT_FALSE(app.restart_by_key);
        EXPECT_FALSE(has_unsaved_changes(app.config));
        // Two effects come back as a Batch, with the restart at index 0 and the opened profile at
        // index 1. The names compared above do not show which profile is loaded, so the whole
        // effect is compared here.
        if (const auto* open = effect.get<effect::Batch>(); open && c.then &&
                                                           std::holds_alternative<after::OpenProfile>(*c.then)) {
            EXPECT_EQ(open->effects[1], Effect(effect::LoadProfileEditor{"work"}));
        }
    }
}

// The notes under the config are replaced, not added to. The expected order is the reload's own
// notices, then the write's warnings, then the hint for a new config, then the backup note.
TEST_F(EventTest, AConfigWrittenReplacesTheNotesInOrder) {
    App app = make_app();
    // Must be missing from the result; a list that only grew would still have it in front.
    app.config_notes = {info_notice("old note")};
    // Stands for a config that had no file yet. It brings in the "A new config" note, and the
    // reloaded document resets it at the end.
    app.config.write_unchanged = true;  // there was no file before
    BaseWritten w = written({"groq.api_key is not set"});
    w.loaded.notices = {info_notice("from the reload")};
    w.outcome.write_outcome = config::BackupNotice{dir / "config.toml.bak", "is not valid TOML (line 3, column 7)"};
    handle_event(app, app_event::ConfigWritten{ConfigWritten(std::move(w))});
    EXPECT_EQ(app.config_notes,
              (std::vector<Notice>{
                  info_notice("from the reload"), warning_notice("warning: groq.api_key is not set"),
                  info_notice("A new config: parlox setup once installs the uinput rule, the service and a keybinding."),
                  warning_notice("config.toml is not valid TOML (line 3, column 7), so it was written from scratch; "
                                 "the old file is ~/config.toml.bak")}));
    EXPECT_FALSE(app.config.write_unchanged);  // the editor took the reloaded file
}

// ---- Event 15: device saved ----

TEST_F(EventTest, ADeviceSave) {
    // Saving the device alone is a write of its own, with its own dialog for a changed file.
    // profile_sets_device makes the active profile override the value just saved, which changes
    // the wording but not the restart.
    struct Case {
        const char* name;
        std::optional<WriteFailure> failure;
        bool profile_sets_device;
        Notice notice;
        std::optional<Dialog> dialog;
        std::vector<std::string> effects;
    };
    // The profile row appends its remark to this text, so the two success rows differ only in what
    // follows "restarting the daemon".
    const std::string saved = "saved [audio] device to ~/config.toml, restarting the daemon";
    // Only the two rows without a failure restart the daemon. In the reread row the device is on
    // disk, but the file no longer loads, so there is a warning and no effect.
    const Case cases[] = {
        {"refused", WriteFailure{WriteFailure::Kind::Refused, "no room"}, false, error_notice("not saved: no room"), {}, {}},
        {"changed", WriteFailure{WriteFailure::Kind::ChangedOnDisk, "config.toml"}, false, Notice{"(none)", Role::Plain},
         dialog::DeviceChangedOnDisk{"config.toml"}, {}},
        {"reread", WriteFailure{WriteFailure::Kind::ReloadFailed, "broken"}, false,
         warning_notice("saved, but re-reading it failed: broken"), {}, {}},
        {"saved", std::nullopt, false, info_notice(saved), {}, {"Restart"}},
        {"profile", std::nullopt, true,
         info_notice(saved + "; work sets its own device, which stays in use while it is active"), {}, {"Restart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = make_app();
        // Puts usb into the editor as an unsaved value. The end of the loop looks at the loaded
        // side of the document to see whether the event moved it there.
        AppTest::edit(app.config, "audio.device", tomldoc::Value("usb"));
        if (c.profile_sets_device) {
            app.profiles.list = overview("work", {"audio.device"});
            // The list is assigned directly here instead of arriving as a ProfilesListed event, so
            // the editor's record of the active profile has to be brought up to date by hand.
            refresh_active_profile(app);
        }
        app_event::DeviceSaved event;
        if (c.failure) {
            event.result = std::unexpected(*c.failure);
        } else {
            // Written only on the success path. In the reread row the file on disk lacks usb, so
            // there the value can only have come from the editor's own edit.
            write_config("[audio]\ndevice = \"usb\"\n");
            BaseWritten w = written();
            w.loaded.notices = {info_notice("reloaded")};
            event.result = std::move(w);
        }
        const Effect effect = handle_event(app, std::move(event));
        EXPECT_EQ(notice_of(app), c.notice);
        EXPECT_EQ(app.dialog, c.dialog);
        EXPECT_EQ(names_of(effect), c.effects);
        const tomldoc::Value* loaded = toml_get_path(app.config.document.loaded(), "audio.device");
        // The device counts as saved on success and also on ReloadFailed, where the write went
        // through and only reading it back failed. For Refused and ChangedOnDisk it has to remain
        // an unsaved edit.
        const bool written_now = !c.failure || c.failure->kind == WriteFailure::Kind::ReloadFailed;
        // A missing key and a value that is not a string both count as not saved, so the pointer
        // checks are part of the comparison and not just a guard.
        EXPECT_EQ(loaded && loaded->as_string() && *loaded->as_string() == "usb", written_now);
        if (!c.failure) {
            EXPECT_EQ(app.config_notes, std::vector<Notice>{info_notice("reloaded")});
        }
    }
}

// ---- Event 16: setup written ----

TEST_F(EventTest, ASetupWriteThatFailed) {
    // One App goes through the three failures in turn, from the mildest to the one where the file
    // was written. The order matters, since the last one sets setup->written and the checks before
    // it need that still false.
    App app = make_app(true);
    app.setup = wizard();
    handle_event(app, app_event::SetupWrittenEvent{std::unexpected(WriteFailure{WriteFailure::Kind::Refused, "bad"})});
    EXPECT_EQ(notice_of(app), error_notice("not written: bad"));
    handle_event(app, app_event::SetupWrittenEvent{
                          std::unexpected(WriteFailure{WriteFailure::Kind::ChangedOnDisk, "config.toml"})});
    EXPECT_EQ(app.dialog, Dialog(dialog::SetupChangedOnDisk{"config.toml"}));
    // Cleared by hand because no key is pressed to answer it; the next event then starts with
    // nothing open.
    app.dialog.reset();
    // Neither a refused write nor a changed file counts as written, so the wizard must not go on
    // as if the answers were on disk.
    EXPECT_FALSE(app.setup->written);
    handle_event(app, app_event::SetupWrittenEvent{
                          std::unexpected(WriteFailure{WriteFailure::Kind::ReloadFailed, "unreadable"})});
    EXPECT_EQ(notice_of(app), warning_notice("written, but reading it back failed: unreadable"));
    EXPECT_TRUE(app.setup->written);  // the wizard was told
}

// Runs once with no status and once with a full one. A restart is only asked for when a daemon is
// known to run, but the notes, the wizard's step and the system checks are the same both times.
TEST_F(EventTest, ASetupWrittenNotesTheActiveProfileAndRestartsOnlyAKnownDaemon) {
    for (const bool known : {false, true}) {
        SCOPED_TRACE(known);
        App app = make_app(true);
        app.setup = wizard();
        push_screen(app, Screen::Setup);
        // The overlap is what counts. The setup writes general.backend, general.language and
        // audio.device, work sets the last two, so only those two are named in the note and
        // general.backend is left out.
        app.profiles.list = overview("work", {"general.language", "audio.device"});
        refresh_active_profile(app);
        if (known) app.status = full("work", 5);
        SetupWritten result{written(), {"general.backend", "general.language", "audio.device"}};
        // The backup shows up in two places: as the first config note with its reason, and in
        // short form at the end of the notice.
        result.written.outcome.write_outcome = config::BackupNotice{dir / "config.toml.bak", "is not valid TOML"};
        const Effect effect = handle_event(app, app_event::SetupWrittenEvent{std::move(result)});
        const std::string note =
            "the active profile work sets general.language, audio.device too, so its values stay in use while it is "
            "active";
        // Kept on the App as well as in the notes, because finishing the setup prints it under the
        // summary after the screens are gone.
        EXPECT_EQ(app.exit_note, note);
        EXPECT_EQ(app.config_notes,
                  (std::vector<Notice>{warning_notice("config.toml is not valid TOML, so it was written from scratch; "
                                                      "the old file is ~/config.toml.bak"),
                                       warning_notice(note)}));
        EXPECT_EQ(notice_of(app), success_notice("wrote ~/config.toml; the old file is ~/config.toml.bak"));
        EXPECT_TRUE(app.setup->written);
        // The wizard goes on to its system checks.
        EXPECT_EQ(app.setup->step, setup_step::Checks);
        // The checks come first and the restart is added after them. names_of keeps the order, so
        // swapping the two would fail here.
        const std::vector<std::string> expected =
            known ? std::vector<std::string>{"RunSystemChecks", "Restart"} : std::vector<std::string>{"RunSystemChecks"};
        EXPECT_EQ(names_of(effect), expected);
    }
}

// ---- Event 29: profile written ----

TEST_F(EventTest, AProfileWrittenByWhatWaitedOnIt) {
    // active is what the write reports about the profile: only a profile in use makes a restart
    // worthwhile. editor_left tells whether the waiting action closes the editor.
    struct Case {
        bool active;
        std::optional<AfterWrite> then;
        Notice notice;
        std::vector<std::string> effects;
        std::vector<std::string> exit_lines;
        bool quit_after_restart;
        bool editor_left;
    };
    const Notice restarting = info_notice("saved work, restarting the daemon");
    const Notice not_active = info_notice("saved work (not active)");
    // Each row reads the profiles list again first. With Quit, an active profile waits for its
    // restart through quit_after_restart, while an inactive one has nothing to wait for and quits
    // at once. EditFile holds the restart back even for the active profile, and OpenSetup adds
    // nothing here.
    const Case cases[] = {
        {true, std::nullopt, restarting, {"LoadProfiles", "Restart"}, {}, false, false},
        {false, std::nullopt, not_active, {"LoadProfiles"}, {}, false, false},
        {true, after::Quit{}, restarting, {"LoadProfiles", "Restart"}, {"Saved work."}, true, false},
        {false, after::Quit{}, not_active, {"LoadProfiles", "Quit"}, {"Saved work."}, false, false},
        {true, after::EditFile{}, success_notice("saved work"), {"LoadProfiles", "EditProfileFile"}, {}, false, false},
        {true, after::LeaveProfileEditor{}, restarting, {"LoadProfiles", "Restart"}, {}, false, true},
        {false, after::LeaveProfileEditor{}, not_active, {"LoadProfiles"}, {}, false, true},
        {false, after::OpenSetup{}, not_active, {"LoadProfiles"}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice.text + " " + std::to_string(c.effects.size()));
        App app = app_editing_work();
        app.after_write = c.then;
        // The state carries "note of work", so the check on profile_notes below can tell a
        // refreshed editor from one left as it was.
        ProfileWritten result{profile_state("work"), {}, c.active};
        const Effect effect = handle_event(app, app_event::ProfileWrittenEvent{std::move(result)});
        EXPECT_EQ(notice_of(app), c.notice);
        EXPECT_EQ(names_of(effect), c.effects);
        EXPECT_EQ(app.exit_lines, c.exit_lines);
        EXPECT_EQ(app.quit_after_restart, c.quit_after_restart);
        EXPECT_FALSE(app.after_write);
        EXPECT_EQ(!app.profile_config, c.editor_left);
        if (c.editor_left) {
            // Leaving also empties profile_notes, since they belong to the editor that was closed.
            expect_back_on_work(app);
            EXPECT_TRUE(app.profile_notes.empty());
        } else {
            EXPECT_EQ(app.profile_notes, std::vector<Notice>{warning_notice("note of work")});
        }
    }
    // A failed write drops the waiting Quit, so the program does not end with the profile unsaved.
    // A plain error text is enough here; there is no dialog to keep the action for.
    App app = make_app();
    app.after_write = after::Quit{};
    handle_event(app, app_event::ProfileWrittenEvent{std::unexpected(std::string("read-only folder"))});
    EXPECT_EQ(notice_of(app), error_notice("not saved: read-only folder"));
    EXPECT_FALSE(app.after_write);
}

// ---- Events 26 to 28, 30: profiles made, deleted, opened, read again ----

TEST_F(EventTest, ProfilesMadeDeletedOpenedAndReadAgain) {
    // One App lives through the whole sequence, so each step starts from what the last one left:
    // the edited config, the open editor, its page and the notice. Moving a block changes what the
    // later ones test.
    App app = make_app();
    push_screen(app, Screen::Profiles);
    app.profiles.list = overview(std::nullopt);

    // Making a profile remembers its name, moves the cursor to its row and asks for two things:
    // the list again, and the editor on the new profile. The list is already filled with work, so
    // the row to land on exists.
    Effect effect = handle_event(app, app_event::ProfileMade{std::string("work")});
    EXPECT_EQ(notice_of(app), info_notice("made profiles/work.toml"));
    EXPECT_EQ(app.profiles.last_name, "work");
    EXPECT_EQ(app.profiles.cursor, 2u);
    // The true marks a profile that was just made. The same flag comes back in ProfileOpened
    // below, where it keeps the notice; without it, opening clears the notice.
    EXPECT_EQ(effect, collapse_effects({effect::LoadProfiles{}, effect::LoadProfileEditor{"work", true}}));
    // The editor opens on the new profile and the notice that it was made stays.
    handle_event(app, app_event::ProfileOpened{"work", profile_state("work"), true});
    EXPECT_EQ(app.top(), Screen::ProfileConfig);
    EXPECT_EQ(notice_of(app), info_notice("made profiles/work.toml"));
    // Undoes the opening by hand, both the screen and the editor, so that the steps below start
    // from Profiles with no editor open.
    pop_screen(app);
    app.profile_config.reset();
    // With config.toml edited, the question comes first.
    edit(app.config);
    // LoadProfileEditor is held back and the dialog carries OpenProfile for home instead. The list
    // is still read again, because the new file exists whatever the answer is.
    effect = handle_event(app, app_event::ProfileMade{std::string("home")});
    EXPECT_EQ(names_of(effect), std::vector<std::string>{"LoadProfiles"});
    EXPECT_EQ(app.dialog, Dialog(dialog::UnsavedConfig{after::OpenProfile{"home"}}));
    app.dialog.reset();
    // Nothing was made, so there is nothing to read again and no effect comes back.
    effect = handle_event(app, app_event::ProfileMade{std::unexpected(std::string("there is a profile named home"))});
    EXPECT_EQ(notice_of(app), error_notice("there is a profile named home"));
    EXPECT_TRUE(effect.is_none());

    EXPECT_EQ(handle_event(app, app_event::ProfileDeleted{std::string("home")}), Effect(effect::LoadProfiles{}));
    EXPECT_EQ(notice_of(app), info_notice("deleted profiles/home.toml"));
    // Unlike a failed making, a failed delete still reads the list again, so the screen shows what
    // is really in the folder.
    EXPECT_EQ(handle_event(app, app_event::ProfileDeleted{std::unexpected(std::string("cannot delete"))}),
              Effect(effect::LoadProfiles{}));
    EXPECT_EQ(notice_of(app), error_notice("cannot delete"));

    // An editor that could not be loaded leaves the user on Profiles with the error, and no screen
    // is pushed.
    handle_event(app, app_event::ProfileOpened{"work", std::unexpected(std::string("work.toml is not valid TOML"))});
    EXPECT_EQ(notice_of(app), error_notice("cannot open work in Config: work.toml is not valid TOML"));
    EXPECT_EQ(app.top(), Screen::Profiles);

    // config.toml still has its unsaved edit at this point and the editor opens all the same: the
    // question is asked before the load is requested, not when the result arrives. Without the
    // flag, the earlier error notice is cleared.
    handle_event(app, app_event::ProfileOpened{"work", profile_state("work")});
    EXPECT_EQ(app.top(), Screen::ProfileConfig);
    EXPECT_FALSE(app.notice);
    EXPECT_EQ(app.profile_notes, std::vector<Notice>{warning_notice("note of work")});
    // The same profile again: the open editor takes the record, its page
    // stays, and the screen is not pushed twice.
    app.profile_config->page = 3;
    // This edit must be gone after the next event, because the record that arrives replaces the
    // document while the editor's page is kept.
    edit(*app.profile_config);
    handle_event(app, app_event::ProfileOpened{"work", profile_state("work")});
    // A new App starts with Home and Config on the stack, so those two stand below the screens
    // this test opened.
    EXPECT_EQ(app.stack, (std::vector<Screen>{Screen::Home, Screen::Config, Screen::Profiles, Screen::ProfileConfig}));
    EXPECT_EQ(app.profile_config->page, 3u);
    EXPECT_FALSE(has_unsaved_changes(*app.profile_config));
    // Another profile: a new editor.
    handle_event(app, app_event::ProfileOpened{"home", profile_state("home")});
    EXPECT_EQ(app.profile_config->page, 0u);
    EXPECT_EQ(app.profile_config->profile->name, "home");

    // The open editor holds home, so its contents are loaded again too. For work, two steps down,
    // only the list is read, since loading it would replace the editor of another profile.
    effect = handle_event(app, app_event::ProfileReadAgain{"home", {}});
    EXPECT_EQ(notice_of(app), info_notice("read home again"));
    EXPECT_EQ(effect, collapse_effects({effect::LoadProfiles{}, effect::LoadProfileEditor{"home"}}));
    EXPECT_EQ(handle_event(app, app_event::ProfileReadAgain{"work", {}}), Effect(effect::LoadProfiles{}));
    // The external editor did not start, so the file cannot have changed and nothing is read
    // again.
    effect = handle_event(app, app_event::ProfileReadAgain{"work", std::unexpected(std::string("vi did not start"))});
    EXPECT_EQ(notice_of(app), error_notice("vi did not start"));
    EXPECT_TRUE(effect.is_none());
}

// ---- Event 25: the switch answers ----

TEST_F(EventTest, TheSwitchAnswers) {
    // pending tells whether the answer leaves something to wait for. Only Switching does; the
    // others settle the matter at once.
    struct Case {
        ProfileSwitchAnswer answer;
        Notice notice;
        std::vector<std::string> effects;
        bool pending;
    };
    // Failed and Restarting changed nothing, so they ask for no effect. AlreadyOn and Message read
    // the list again, and Switching also starts to watch the status, which is how the end of the
    // switch is noticed.
    const Case cases[] = {
        {switch_answer::Failed{"no such profile"}, error_notice("no such profile"), {}, false},
        {switch_answer::Switching{"work"}, info_notice("switching to work..."), {"LoadProfiles", "WatchStatus"}, true},
        {switch_answer::AlreadyOn{"work"}, info_notice("already on work"), {"LoadProfiles"}, false},
        {switch_answer::Restarting{}, warning_notice("parloxd is restarting; try again in a moment"), {}, false},
        {switch_answer::Message{"switched to work"}, info_notice("switched to work"), {"LoadProfiles"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice.text);
        App app = app_on_clock();
        // Marks a switch as asked for. Each of the answers has to clear it, the failures included,
        // or the App would go on refusing further switches.
        app.switch_asked = "work";
        const Effect effect = handle_event(app, app_event::ProfileSwitchAnswered{c.answer});
        EXPECT_EQ(notice_of(app), c.notice);
        EXPECT_EQ(names_of(effect), c.effects);
        EXPECT_EQ(app.profiles.pending.has_value(), c.pending);
        EXPECT_FALSE(app.switch_asked);
    }
}

// Guards the time between a switch and the new list. Deleting depends on which profile is active,
// and a list read before the switch gives the wrong answer.
TEST_F(EventTest, DeleteWaitsForTheListThatASwitchChanged) {
    App app = make_app();
    push_screen(app, Screen::Profiles);
    // The list says home is active, so judged by this list alone work could be deleted.
    set_profiles_data(app.profiles, overview("home"));
    select_profile_row(app.profiles, 2);  // work
    // The key only returns the effect, and nothing carries it out. The answer is the event fed in
    // by hand on the next step.
    EXPECT_EQ(testing::name_of(handle_key(app, key::Enter)), "SwitchProfile");
    // parloxd does not run: the files switched to work, and the list is read again.
    EXPECT_EQ(names_of(handle_event(app, app_event::ProfileSwitchAnswered{switch_answer::Message{"switched to work"}})),
              std::vector<std::string>{"LoadProfiles"});
    handle_key(app, key::Delete);
    EXPECT_FALSE(app.dialog) << "the old list still has home active, so work looked deletable";
    // Only the kind is compared, so the wording of this refusal can change without touching the
    // test. The refusal after the new list is compared in full.
    EXPECT_EQ(notice_of(app).kind, warning_notice("").kind);
    // Now the list itself says that work is active, so the refusal has a different reason: not an
    // old list but the active profile.
    handle_event(app, app_event::ProfilesListed{overview("work")});
    handle_key(app, key::Delete);
    EXPECT_FALSE(app.dialog);
    EXPECT_EQ(notice_of(app), warning_notice("work is the active profile: switch to another before deleting it"));

    // A switch that failed changed nothing: d asks again.
    EXPECT_EQ(testing::name_of(handle_key(app, key::Enter)), "SwitchProfile");
    // A failed switch asks for no new list, so none would ever arrive to lift the block. The block
    // has to end with the answer itself.
    handle_event(app, app_event::ProfileSwitchAnswered{switch_answer::Failed{"no such profile"}});
    // work is still active, so home is the row that may be deleted and that brings up the
    // question.
    select_profile_row(app.profiles, 1);  // home
    handle_key(app, key::Delete);
    EXPECT_EQ(app.dialog, Dialog(dialog::DeleteProfile{"home"}));
}

// The record made here is what the pending switch tests compare later statuses with. A wrong start
// time or starting profile would make an unchanged daemon look restarted, or name the wrong
// profile in the warning.
TEST_F(EventTest, ASwitchRecordsWhatItStartedFrom) {
    // Full status: by restart, from the daemon's profile and start time.
    App app = app_on_clock();
    // A full status gives the most exact starting point: the start time 77 lets any later,
    // different value prove a restart.
    app.status = full("home", 77);
    handle_event(app, app_event::ProfileSwitchAnswered{switch_answer::Switching{"work"}});
    ASSERT_TRUE(app.profiles.pending);
    EXPECT_TRUE(app.profiles.pending->by_restart);
    EXPECT_EQ(app.profiles.pending->started_at, 77u);
    EXPECT_EQ(app.profiles.pending->before, "home");
    EXPECT_EQ(app.profiles.pending->target, "work");
    EXPECT_EQ(app.profiles.pending->began, clock);
    // Otherwise the list's active profile, else base.
    App listed = app_on_clock();
    // With no status there is no start time to compare, so the switch is not judged by a restart
    // and the starting profile comes from the list.
    listed.profiles.list = overview("home");
    handle_event(listed, app_event::ProfileSwitchAnswered{switch_answer::Switching{"work"}});
    EXPECT_FALSE(listed.profiles.pending->by_restart);
    EXPECT_EQ(listed.profiles.pending->before, "home");
    // Neither a status nor an active profile in the list: the starting point is base, the name
    // used when no profile is active.
    App bare = app_on_clock();
    handle_event(bare, app_event::ProfileSwitchAnswered{switch_answer::Switching{"work"}});
    EXPECT_EQ(bare.profiles.pending->before, "base");
}

// The first request is remembered until its answer comes, not until the switch is finished.
// Without that, two quick requests would run side by side and the answers could not be matched to
// them.
TEST_F(EventTest, ASecondSwitchWaitsForTheFirstAnswer) {
    App app = make_app();
    push_screen(app, Screen::Profiles);
    EXPECT_EQ(apply_profiles_outcome(app, ProfilesOutcome{ProfileAction::Switch, "work"}),
              Effect(effect::SwitchProfile{"work"}));
    // The refusal names work, the profile already asked for, and not home, the one just refused.
    EXPECT_TRUE(apply_profiles_outcome(app, ProfilesOutcome{ProfileAction::Switch, "home"}).is_none());
    EXPECT_EQ(notice_of(app), warning_notice("still switching to work: wait for parloxd"));
    // AlreadyOn leaves no pending switch behind, so the same request for home that was refused
    // above now goes through.
    handle_event(app, app_event::ProfileSwitchAnswered{switch_answer::AlreadyOn{"work"}});
    EXPECT_EQ(apply_profiles_outcome(app, ProfilesOutcome{ProfileAction::Switch, "home"}),
              Effect(effect::SwitchProfile{"home"}));
}

// ---- The pending switch, in virtual time ----

TEST_F(EventTest, APendingSwitchEndsOnTheStatus) {
    // by_restart chooses the proof needed: a changed start time, or just the right profile. after
    // is the virtual time between the switch and the status that arrives.
    struct Case {
        const char* name;
        bool by_restart;
        DaemonStatus status;
        std::chrono::milliseconds after;
        std::optional<Notice> notice;  // none: it keeps waiting
    };
    // The switch began at start time 1. A 2 means the daemon came back, and then its error, if it
    // has one, is shown before its profile is judged. With 1 unchanged, 4900ms keeps waiting and
    // 5s gives up. A status that is not full proves nothing, so even after 6s the wait goes on.
    const Case cases[] = {
        {"back on work", true, full("work", 2), 1s, success_notice("on work")},
        {"back with an error", true, full("base", 2, "work.toml does not load"), 1s,
         warning_notice("work.toml does not load")},
        {"back on another", true, full("base", 2), 1s, warning_notice("parloxd came back on base, not work")},
        {"no restart, on work", false, full("work", 1), 1s, success_notice("on work")},
        {"start unchanged, early", true, full("base", 1), 4900ms, std::nullopt},
        {"start unchanged, late", true, full("base", 1), 5s,
         warning_notice("the restart did not happen: parloxd is still on base")},
        {"no restart, other, late", false, full("", 1), 5s,
         warning_notice("the restart did not happen: parloxd is still on base")},
        {"not full", true, daemon_status::NotRunning{}, 6s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = app_on_clock();
        app.status = full("base", 1);
        // Fields in order: judged by restart, start time before the switch, target, profile before
        // it, and when it began. began is the current clock, so the row's after is exactly the
        // time waited.
        app.profiles.pending = PendingSwitch{c.by_restart, 1, "work", "base", clock};
        clock += c.after;
        const Effect effect = handle_event(app, app_event::Status{c.status});
        if (c.notice) {
            EXPECT_EQ(notice_of(app), *c.notice);
            EXPECT_FALSE(app.profiles.pending);
            EXPECT_EQ(effect, Effect(effect::LoadProfiles{}));
        } else {
            // Still waiting has to be silent: no notice, and the record stays for the next status
            // or tick.
            EXPECT_FALSE(app.notice);
            EXPECT_TRUE(app.profiles.pending);
        }
        // The clock belongs to the fixture and outlives the row, so it is set back to let each row
        // start from the same instant.
        clock = {};
    }
}

// The tick is the last resort for a switch when no status settles it. Two runs: one in which the
// last known status is still the old daemon, one in which the daemon has gone and not returned.
TEST_F(EventTest, APendingSwitchGivesUpOnTheTickAfterTenSeconds) {
    for (const bool still_full : {false, true}) {
        SCOPED_TRACE(still_full);
        App app = app_on_clock();
        app.status = full("base", 1);
        app.profiles.pending = PendingSwitch{true, 1, "work", "base", clock};
        // Replaces the full status, which decides the wording at the end: "did not happen" when
        // the old daemon is still there, "is not back" when it is gone.
        if (!still_full) handle_event(app, app_event::Status{daemon_status::NotRunning{}});
        // The limit is met at exactly ten seconds: 9.9 s still waits, and the further 100ms makes
        // 10.0 s and ends it. Even with a full status the five-second rule does not show here, as
        // it is applied when a status arrives and this loop only sends ticks.
        clock += 9900ms;
        EXPECT_TRUE(handle_event(app, app_event::Tick{}).is_none());
        EXPECT_TRUE(app.profiles.pending);
        clock += 100ms;
        EXPECT_EQ(handle_event(app, app_event::Tick{}), Effect(effect::LoadProfiles{}));
        EXPECT_FALSE(app.profiles.pending);
        EXPECT_EQ(notice_of(app), still_full
                                      ? warning_notice("the restart did not happen: parloxd is still on base")
                                      : warning_notice("parloxd is not back since the switch to work"));
        // The tick that ends the switch is counted like the other one.
        EXPECT_EQ(app.tick, 2u);
        clock = {};
    }
}

// Each editor keeps its own count, so a tick has to be handed on to the main config, the open
// profile and the wizard's editor. One left out would stand still on the screen while the App's
// count goes on.
TEST_F(EventTest, TheTickReachesEveryEditor) {
    App app = make_app();
    app.profile_config = profile_editor("work");
    app.setup = wizard();
    handle_event(app, app_event::Tick{});
    handle_event(app, app_event::Tick{});
    EXPECT_EQ(app.tick, 2u);
    EXPECT_EQ(app.config.tick, 2u);
    EXPECT_EQ(app.profile_config->tick, 2u);
    EXPECT_EQ(app.setup->tick, 2u);
}

// ---- Event 1: status ----

TEST_F(EventTest, AStatusLoadsProfilesWhenTheDaemonChanged) {
    // load says whether the profiles list is read again. It has to be when the daemon that answers
    // may differ from the one the list was read for.
    struct Case {
        std::optional<DaemonStatus> before;
        DaemonStatus after;
        bool load;
    };
    // A full status loads the list when there was no full one before, or when the profile or the
    // start time differs. The same status twice loads nothing, which keeps regular polling from
    // reading the folder each time. Going from full to anything else loads nothing either.
    const Case cases[] = {
        {std::nullopt, full("base", 1), true},
        {daemon_status::NotRunning{}, full("base", 1), true},
        {daemon_status::StateOnly{}, full("base", 1), true},
        {full("base", 1), full("base", 1), false},
        {full("base", 1), full("work", 1), true},
        {full("base", 1), full("base", 2), true},
        {full("base", 1), daemon_status::NotRunning{}, false},
        {std::nullopt, daemon_status::Failed{"garbled"}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        App app = make_app();
        app.status = cases[i].before;
        const Effect effect = handle_event(app, app_event::Status{cases[i].after});
        // The new status is stored in each row, including those that load nothing, since the next
        // comparison is made with it.
        EXPECT_EQ(app.status, cases[i].after);
        EXPECT_EQ(!effect.is_none(), cases[i].load);
    }
}

// The config editor holds its own copy of the active profile's name and keys, to tell which
// settings are overridden. The copy follows each list that arrives, so it has to be emptied as
// well as filled.
TEST_F(EventTest, TheActiveProfileRecordComesFromTheProfilesList) {
    App app = make_app();
    handle_event(app, app_event::ProfilesListed{overview("work", {"audio.device", "general.language"})});
    EXPECT_EQ(app.config.active_profile, "work");
    // The keys are a set, so the order in which the list gives them does not matter.
    EXPECT_EQ(app.config.active_profile_keys, (std::set<std::string, std::less<>>{"audio.device", "general.language"}));
    // With no active profile both the name and the keys must go; keys left over would mark
    // settings as overridden by a profile no longer in use.
    handle_event(app, app_event::ProfilesListed{overview(std::nullopt)});
    EXPECT_FALSE(app.config.active_profile);
    EXPECT_TRUE(app.config.active_profile_keys.empty());
    handle_event(app, app_event::ProfilesListed{std::unexpected(std::string("cannot read profiles/"))});
    EXPECT_EQ(notice_of(app), error_notice("cannot read profiles/"));
}

// ---- Events 5 to 13: errors, choices, the terminal, key tests, downloads, checks, installs ----

TEST_F(EventTest, ErrorsChoicesAndTheTerminal) {
    App app = make_app();
    handle_event(app, app_event::Error{"vi did not start"});
    EXPECT_EQ(notice_of(app), error_notice("vi did not start"));
    EXPECT_EQ(handle_event(app, app_event::TerminalBack{}), Effect(effect::TakeTerminalBack{}));

    // Opens the wizard and a profile editor beside the main one, because found choices are shared
    // among all three editors.
    app.setup = wizard();
    app.profile_config = profile_editor("work");
    FoundChoiceList found{ChoiceKind::InputDevices, {FoundSource{}}, {}, std::nullopt};
    // Each pair is the notice before and after. Only the exact text "looking..." is taken away
    // when the choices arrive; a longer text that begins the same way and an error both stay, as
    // they may tell the user something else.
    for (const auto& [before, after] : std::vector<std::pair<Notice, std::optional<Notice>>>{
             {info_notice("looking..."), std::nullopt},
             {info_notice("looking... still"), info_notice("looking... still")},
             {error_notice("bad"), error_notice("bad")}}) {
        app.notice = before;
        // Set again in each round so that clearing it is tested three times. While it stays set,
        // the devices still count as asked for.
        app.config.devices_requested = true;
        handle_event(app, app_event::ChoicesFound{found});
        EXPECT_EQ(app.notice, after);
        // The App is the same in the three rounds, so a size of 1 also shows that the found list
        // replaces the old one and is not appended.
        EXPECT_EQ(app.config.devices.size(), 1u);
        EXPECT_EQ(app.setup->editor.devices.size(), 1u);
        EXPECT_EQ(app.profile_config->devices.size(), 1u);
        EXPECT_FALSE(app.config.devices_requested);
    }
}

// The editor kind in the event decides where the verdict goes. The same setting key can be tested
// from several editors, and a verdict in the wrong one would show beside a key that was not
// tested.
TEST_F(EventTest, AKeyTestNamesTheRowOrKey) {
    App app = make_app();
    // operator[] creates the entry, standing in for a test that is under way; the event has to end
    // it and store the verdict in the same entry.
    app.config.key_tests["groq.api_key"].running = true;
    handle_event(app, app_event::KeyTested{EditorKind::Main, "groq.api_key", KeyTestVerdict{true, "valid"}});
    const SettingRow& row = setting_row("groq.api_key");
    EXPECT_EQ(notice_of(app), success_notice(std::string(row.label) + ": valid"));
    EXPECT_FALSE(app.config.key_tests["groq.api_key"].running);
    EXPECT_EQ(app.config.key_tests["groq.api_key"].verdict, (KeyTestVerdict{true, "valid"}));
    // A key the schema lacks; a profile editor's test.
    app.profile_config = profile_editor("work");
    // A key inside a list, such as agents.0.api_key, has no row in the schema and so no label. The
    // notice falls back to the plain word "key".
    handle_event(app, app_event::KeyTested{EditorKind::Profile, "agents.0.api_key", KeyTestVerdict{false, "rejected"}});
    EXPECT_EQ(notice_of(app), error_notice("key: rejected"));
    EXPECT_TRUE(app.profile_config->key_tests.contains("agents.0.api_key"));
    // contains is used rather than operator[], which would create the very entry that must be
    // missing.
    EXPECT_FALSE(app.config.key_tests.contains("agents.0.api_key"));
    // The wizard words its own; without a wizard nothing happens.
    app.notice.reset();
    handle_event(app, app_event::KeyTested{EditorKind::Setup, "groq.api_key", KeyTestVerdict{true, "valid"}});
    EXPECT_FALSE(app.notice);
    app.setup = wizard();
    app.setup->key_test_running = true;
    handle_event(app, app_event::KeyTested{EditorKind::Setup, "groq.api_key", KeyTestVerdict{true, "valid"}});
    // The wizard names the chosen backend in place of the row's label. The test reads the backend
    // from the document, so a different default does not break it.
    EXPECT_EQ(notice_of(app), success_notice(app.setup->editor.document.config().general.backend + " test: valid"));
    EXPECT_FALSE(app.setup->key_test_running);
}

// Downloads are matched by their number. 3 only reports progress (10 of 100) and stays; 4 reports
// its end and is removed, both from the App's list and from the wizard, which holds its own copy
// of the entry.
TEST_F(EventTest, DownloadsEndAndTheWizardTakesThem) {
    App app = make_app();
    app.downloads = {DownloadEntry{3, dir / "a.part"}, DownloadEntry{4, dir / "b.part"}};
    handle_event(app, app_event::DownloadProgress{3, DownloadMessage{false, 10, 100, std::nullopt}});
    EXPECT_EQ(app.downloads.size(), 2u);
    app.setup = wizard();
    app.setup->download = DownloadEntry{4, dir / "b.part"};
    handle_event(app, app_event::DownloadProgress{4, DownloadMessage{true, 100, 100, std::nullopt}});
    EXPECT_EQ(app.downloads, (std::vector<DownloadEntry>{DownloadEntry{3, dir / "a.part"}}));
    EXPECT_FALSE(app.setup->download);
}

TEST_F(EventTest, SystemChecksServiceAndUdevResults) {
    App app = make_app();
    handle_event(app, app_event::SystemChecksDone{SystemCheckResults{{"a", "b"}}});  // no wizard: dropped
    app.setup = wizard();
    // Far past the end on purpose: the cursor has to be pulled back to 2, the last of three rows.
    app.setup->checks_cursor = 7;
    handle_event(app, app_event::SystemChecksDone{SystemCheckResults{{"a", "b", "c"}}});
    // The cursor stays on a row: the last of the three (uinput, service, keybinding).
    EXPECT_EQ(app.setup->checks_cursor, 2u);
    EXPECT_TRUE(app.setup->checks_received);

    struct Case {
        bool wizard;
        bool full_status;
        bool restart;
        std::vector<std::string> effects;
    };
    // The checks run again whenever a wizard is open. The restart needs three things at once: the
    // wizard, a full status and the event asking for it. Each of the first three rows takes one of
    // them away.
    for (const Case& c : {Case{false, true, true, {}}, Case{true, false, true, {"RunSystemChecks"}},
                          Case{true, true, false, {"RunSystemChecks"}},
                          Case{true, true, true, {"RunSystemChecks", "Restart"}}}) {
        App a = make_app();
        if (c.wizard) a.setup = wizard();
        if (c.full_status) a.status = full("", 1);
        const Effect effect = handle_event(
            a, app_event::ServiceInstalled{std::vector<std::string>{"wrote parlox.service", "enabled it"}, c.restart});
        EXPECT_EQ(notice_of(a), success_notice("wrote parlox.service; enabled it"));
        EXPECT_EQ(names_of(effect), c.effects);
    }
    handle_event(app, app_event::ServiceInstalled{std::unexpected(std::string("cannot write the unit")), true});
    EXPECT_EQ(notice_of(app), error_notice("cannot write the unit"));

    for (const bool with_wizard : {false, true}) {
        App a = make_app();
        if (with_wizard) a.setup = wizard();
        // An empty list means that none of the commands failed. The advice to log out belongs to
        // this outcome, because a new group membership only counts for new logins.
        Effect effect = handle_event(a, app_event::UdevRuleInstalled{});
        EXPECT_EQ(notice_of(a), success_notice("installed the udev rule and joined the input group; log out and back "
                                               "in if uinput still says denied"));
        EXPECT_EQ(names_of(effect), with_wizard ? std::vector<std::string>{"RunSystemChecks"} : std::vector<std::string>{});
        if (with_wizard) {
            // Set only through a wizard, which goes on from there; without one the notice is all
            // that remains of the result.
            EXPECT_TRUE(a.setup->system_fix_done);
        }
        // A non-empty list names the commands that failed, and the whole result then counts as an
        // error even if others worked.
        handle_event(a, app_event::UdevRuleInstalled{{"sudo udevadm (exit 1)", "sudo usermod (exit 6)"}});
        EXPECT_EQ(notice_of(a), error_notice("not all of it worked: sudo udevadm (exit 1); sudo usermod (exit 6)"));
    }
}

// Each sample has a job number. A result that comes in late from an earlier sample must not end
// the one that plays now, nor show its error.
TEST_F(EventTest, TheSampleResultOnlyForTheSampleThatPlays) {
    App app = make_app();
    handle_event(app, app_event::SamplePlayed{1, {}});  // no wizard
    app.setup = wizard();
    app.setup->sample_playing = true;
    app.setup->sample_job = 2;
    // Job 1 while job 2 plays: dropped without a notice, and the sample still counts as playing.
    handle_event(app, app_event::SamplePlayed{1, std::unexpected(std::string("stale"))});
    EXPECT_FALSE(app.notice);
    EXPECT_TRUE(app.setup->sample_playing);
    handle_event(app, app_event::SamplePlayed{2, std::unexpected(std::string("no voice"))});
    EXPECT_EQ(notice_of(app), error_notice("the sample failed: no voice"));
    // The wizard keeps the bare reason, while the notice puts "the sample failed:" in front of it.
    EXPECT_EQ(app.setup->sample_error, "no voice");
    app.setup->sample_playing = true;
    app.notice.reset();
    // A sample that played to its end says nothing; it just stops counting as playing.
    handle_event(app, app_event::SamplePlayed{2, {}});
    EXPECT_FALSE(app.setup->sample_playing);
    EXPECT_FALSE(app.notice);
}

// ---- Events 19 to 23: recordings and history ----

TEST_F(EventTest, RecordingsListedLoadedAndActedOn) {
    // r1 comes first and is the selected row, r2 is the one opened in the reader. Keeping them
    // apart shows which of the two is loaded.
    RecordingsList list{{RecordingEntry{.id = "r1"}, RecordingEntry{.id = "r2"}}, std::nullopt};
    // Data that arrives is stored whether or not the screen is on top, but only a visible
    // Recordings screen asks for more.
    for (const bool on_top : {false, true}) {
        SCOPED_TRACE(on_top);
        App app = make_app();
        if (on_top) push_screen(app, Screen::Recordings);
        app.recordings.reader = "r2";
        const Effect effect = handle_event(app, app_event::RecordingsListed{list});
        EXPECT_EQ(app.recordings.entries, list.entries);
        EXPECT_EQ(names_of(effect), on_top ? std::vector<std::string>{"LoadRecording"} : std::vector<std::string>{});
        if (on_top) {
            // The open reader goes before the selection, so r2 is loaded and not the selected r1.
            EXPECT_EQ(effect.get<effect::LoadRecording>()->request.id, "r2");
        }

        handle_event(app, app_event::RecordingLoaded{LoadedRecording{"r2", std::nullopt, ReaderContent{.lines = {"hello"}}}});
        const ReaderContent* content = cached_reader_content(app.recordings, app.recordings.entries[1]);
        // ASSERT and not EXPECT, since the pointer is used on the next step.
        ASSERT_TRUE(content);
        EXPECT_EQ(content->lines, std::vector<std::string>{"hello"});

        // The reply repeats the action it answers. Its id clears the in_flight mark, and its label
        // gives the "#2" in the notice.
        RecordingActionReply reply;
        reply.action.request.id = "r2";
        reply.action.request.action = ipc::RecordingAction::Retry;
        reply.action.label = "#2";
        app.recordings.in_flight.insert("r2");
        const Effect done = handle_event(app, app_event::RecordingActionDone{reply});
        EXPECT_EQ(notice_of(app), success_notice("queued #2 for transcription"));
        EXPECT_FALSE(app.recordings.in_flight.contains("r2"));
        // Only the list is read again: the reader is on r2, whose content was cached by the event
        // above.
        EXPECT_EQ(names_of(done), on_top ? std::vector<std::string>{"ReloadRecordings"} : std::vector<std::string>{});
        // The same reply is used again with an error. The error text replaces the success wording,
        // and the list is still read again, since the recording's state is not known after a
        // refusal.
        reply.error = "parloxd refused";
        app.recordings.reader.reset();
        const Effect failed = handle_event(app, app_event::RecordingActionDone{reply});
        EXPECT_EQ(notice_of(app), error_notice("parloxd refused"));
        // With the reader closed the selected r1 has no content yet: it is asked for.
        const std::vector<std::string> expected =
            on_top ? std::vector<std::string>{"ReloadRecordings", "LoadRecording"} : std::vector<std::string>{};
        EXPECT_EQ(names_of(failed), expected);
    }
}

// Loading history pulls the cursor back onto a row: 9 with three entries becomes 2, the last one.
// With no entries it becomes 0, so the size must not be used as size - 1 without looking first.
TEST_F(EventTest, HistoryLoadedAndCleared) {
    App app = make_app();
    app.history.cursor = 9;
    HistoryEntries entries;
    entries.entries.resize(3);
    handle_event(app, app_event::HistoryLoaded{entries});
    EXPECT_TRUE(app.history.loaded);
    EXPECT_EQ(app.history.entries.size(), 3u);
    EXPECT_EQ(app.history.cursor, 2u);
    handle_event(app, app_event::HistoryLoaded{HistoryEntries{}});
    EXPECT_EQ(app.history.cursor, 0u);

    for (const bool on_top : {false, true}) {
        App a = make_app();
        if (on_top) push_screen(a, Screen::History);
        a.history.clearing = true;
        // Success reads the history again only when its screen is on top. The clearing mark ends
        // in either case, because left set it would show a clearing that is over.
        const Effect effect = handle_event(a, app_event::HistoryCleared{{}});
        EXPECT_FALSE(a.history.clearing);
        EXPECT_EQ(notice_of(a), success_notice("history cleared"));
        EXPECT_EQ(names_of(effect), on_top ? std::vector<std::string>{"LoadHistory"} : std::vector<std::string>{});
        // Set again so that the failure path has to clear it as well. A refusal left the entries
        // alone, so nothing is read again.
        a.history.clearing = true;
        EXPECT_TRUE(handle_event(a, app_event::HistoryCleared{std::unexpected(std::string("refused"))}).is_none());
        EXPECT_EQ(notice_of(a), error_notice("refused"));
        EXPECT_FALSE(a.history.clearing);
    }
}

// ---- Event 3: the restart's outcome ----

TEST_F(EventTest, EveryRestartOutcomeByInitSystem) {
    using service::InitSystem;
    // notice is for someone still in the screens, who can press r. quit_words is for someone back
    // at the shell, so it names the command parlox restart instead of a key.
    struct Case {
        RestartKind kind;
        InitSystem init;
        Notice notice;
        std::string quit_words;
    };
    // Serves as both notice and quit words, as it already gives a shell command and mentions no
    // key.
    const std::string no_service =
        "no parlox service installed: restart the daemon for the new config to take effect (pkill parloxd; sleep "
        "0.2; parloxd &)";
    std::vector<Case> cases;
    // Four kinds read the same under each init system, which makes 12 cases. CommandFailed names
    // the failed command and where to look, so it is written out once for each system, 15 in all,
    // and each runs with and without quitting.
    for (const InitSystem init : {InitSystem::Systemd, InitSystem::OpenRc, InitSystem::None}) {
        cases.push_back({RestartKind::Restarted, init, success_notice("daemon restarted"), "daemon restarted"});
        cases.push_back({RestartKind::Busy, init, warning_notice("restart skipped: daemon is dictating, press r later"),
                         "Restart skipped: the daemon is dictating. Run parlox restart when it is done."});
        cases.push_back({RestartKind::NotAnswering, init,
                         warning_notice("restart skipped: daemon is not answering, press r later"),
                         "Restart skipped: the daemon is not answering. Run parlox restart when it is done."});
        cases.push_back({RestartKind::NoService, init, warning_notice(no_service), no_service});
    }
    const std::string systemd_failed = "systemctl --user restart parlox.service failed: see journalctl --user -u parlox -e";
    const std::string openrc_failed =
        "rc-service --user parlox restart failed: see the daemon log under $XDG_STATE_HOME/parlox/parloxd.log";
    // With no init system there is no command to name, so the text starts with "restart failed".
    const std::string none_failed = "restart failed: see journalctl --user -u parlox -e";
    cases.push_back({RestartKind::CommandFailed, InitSystem::Systemd, error_notice(systemd_failed), systemd_failed});
    cases.push_back({RestartKind::CommandFailed, InitSystem::OpenRc, error_notice(openrc_failed), openrc_failed});
    cases.push_back({RestartKind::CommandFailed, InitSystem::None, error_notice(none_failed), none_failed});

    for (const Case& c : cases) {
        for (const bool quitting : {false, true}) {
            SCOPED_TRACE(c.notice.text + (quitting ? " (quitting)" : ""));
            App app = make_app(false, c.init);
            app.quit_after_restart = quitting;
            // The line that the save left. The restart's words must follow it and not replace it,
            // as both are printed after the screens close.
            app.exit_lines = {"Saved ~/config.toml."};
            const Effect effect = handle_event(app, app_event::RestartDone{RestartOutcome{c.kind, c.init, "dictating"}});
            if (quitting) {
                EXPECT_EQ(app.exit_lines, (std::vector<std::string>{"Saved ~/config.toml.", c.quit_words}));
                // While quitting, the notice takes the longer words too but keeps its kind, so a
                // warning stays a warning.
                EXPECT_EQ(notice_of(app), (Notice{c.quit_words, c.notice.kind}));
                // Quit follows whatever the outcome was, a failed command included. The user has
                // already asked to leave, and the exit line tells what is left to do.
                EXPECT_EQ(effect, Effect(effect::Quit{}));
            } else {
                EXPECT_EQ(app.exit_lines, std::vector<std::string>{"Saved ~/config.toml."});
                EXPECT_EQ(notice_of(app), c.notice);
                EXPECT_TRUE(effect.is_none());
            }
        }
    }
}

// The question whether to restart anyway is asked only when the restart key was pressed, no dialog
// is open and the App is not quitting. Each part below takes one of these conditions away.
TEST_F(EventTest, ADaemonThatDoesNotAnswerTheRestartKey) {
    const RestartOutcome silent{RestartKind::NotAnswering, service::InitSystem::Systemd, ""};
    // Asked by the key, nothing open: the question.
    App app = make_app();
    // The notice from the moment the key was pressed. It is no longer true once the question is
    // up, so it has to be cleared.
    app.notice = info_notice("restarting the daemon");
    app.restart_by_key = true;
    EXPECT_TRUE(handle_event(app, app_event::RestartDone{silent}).is_none());
    EXPECT_EQ(app.dialog, Dialog(dialog::RestartAnyway{}));
    EXPECT_FALSE(app.notice);
    EXPECT_FALSE(app.restart_by_key);
    // By the key while another dialog is open.
    App busy = make_app();
    busy.restart_by_key = true;
    // A dialog that is already open must not be replaced, as its answer would be lost. The notice
    // says instead that r brings the question back.
    busy.dialog = dialog::Keys{0};
    handle_event(busy, app_event::RestartDone{silent});
    EXPECT_EQ(busy.dialog, Dialog(dialog::Keys{0}));
    EXPECT_EQ(notice_of(busy),
              warning_notice("restart skipped: daemon is not answering; r asks to restart it anyway"));
    // After a save (not by the key), and by the key while quitting: the busy words.
    for (const bool by_key : {false, true}) {
        App a = make_app();
        // One value sets both flags. For false this is a restart after a save; for true it was
        // asked by the key while quitting, and quitting wins: a question there would hold up the
        // exit.
        a.restart_by_key = by_key;
        a.quit_after_restart = by_key;
        const Effect effect = handle_event(a, app_event::RestartDone{silent});
        EXPECT_FALSE(a.dialog);
        if (by_key) {
            EXPECT_EQ(effect, Effect(effect::Quit{}));
            EXPECT_EQ(a.exit_lines, std::vector<std::string>{
                                        "Restart skipped: the daemon is not answering. Run parlox restart when it is done."});
        } else {
            EXPECT_EQ(notice_of(a), warning_notice("restart skipped: daemon is not answering, press r later"));
        }
    }
}

// ---- Event 4: config.toml read again ----

TEST_F(EventTest, ReadingConfigAgain) {
    // The screen on top decides only whether the profiles list is read again. That holds for a
    // file that loads and for one that does not.
    for (const bool profiles_on_top : {false, true}) {
        SCOPED_TRACE(profiles_on_top);
        App app = make_app();
        if (profiles_on_top) push_screen(app, Screen::Profiles);
        Effect effect = handle_event(app, app_event::ConfigReadAgain{std::unexpected(std::string("line 2: bad"))});
        EXPECT_EQ(notice_of(app), error_notice("config.toml no longer loads, so w is off until e fixes it: line 2: bad"));
        EXPECT_EQ(app.config.load_error, "line 2: bad");
        EXPECT_EQ(names_of(effect), profiles_on_top ? std::vector<std::string>{"LoadProfiles"} : std::vector<std::string>{});
        // Writing, restarting and the device save are off.
        edit(app.config);
        EXPECT_TRUE(save_config(app).is_none());
        EXPECT_TRUE(restart_daemon(app).is_none());
        EXPECT_TRUE(save_device(app).is_none());
        // The last of the three calls sets this notice, so it is the device save's wording that is
        // checked.
        EXPECT_EQ(notice_of(app), error_notice("not saved: config.toml does not load (line 2: bad). e opens it to fix it."));

        write_config("[general]\nlanguage = \"fr\"\n");
        // The new file has to be on disk before load(), and its notices are put in place of the
        // fixture's so that the check on config_notes is exact.
        LoadedConfig loaded = load();
        loaded.notices = {warning_notice("warning: x")};
        effect = handle_event(app, app_event::ConfigReadAgain{std::move(loaded)});
        EXPECT_EQ(notice_of(app), info_notice("read config.toml again; r restarts the daemon with it"));
        EXPECT_FALSE(app.config.load_error);
        EXPECT_EQ(app.config_notes, std::vector<Notice>{warning_notice("warning: x")});
        // The file's value wins: the editor now holds fr as loaded, where the document read before
        // did not.
        EXPECT_EQ(*toml_get_path(app.config.document.loaded(), "general.language")->as_string(), "fr");
        EXPECT_EQ(names_of(effect), profiles_on_top ? std::vector<std::string>{"LoadProfiles"} : std::vector<std::string>{});
        // The same call returned nothing while load_error was set. Reading a good file is all it
        // takes to allow the restart again.
        EXPECT_EQ(restart_daemon(app), Effect(effect::Restart{}));
    }
}

// ---- App actions ----

TEST_F(EventTest, SaveProfileWithNothingChangedCarriesOutWhatWaited) {
    // With nothing to write there is no ProfileWritten event to wait for, so save_profile itself
    // has to carry out the waiting action and clear it.
    struct Case {
        std::optional<AfterWrite> then;
        std::vector<std::string> effects;
        bool left;
    };
    // Quit and EditFile become effects at once, and LeaveProfileEditor closes the editor with no
    // effect. OpenSetup and OpenProfile are not something a profile save is asked to go on to, so
    // they are dropped.
    for (const Case& c : {Case{std::nullopt, {}, false}, Case{after::Quit{}, {"Quit"}, false},
                          Case{after::EditFile{}, {"EditProfileFile"}, false},
                          Case{after::LeaveProfileEditor{}, {}, true}, Case{after::OpenSetup{}, {}, false},
                          Case{after::OpenProfile{"x"}, {}, false}}) {
        App app = app_editing_work();
        app.after_write = c.then;
        const Effect effect = save_profile(app);
        EXPECT_EQ(notice_of(app), info_notice("no changes to save"));
        EXPECT_EQ(names_of(effect), c.effects);
        EXPECT_FALSE(app.after_write);
        EXPECT_EQ(!app.profile_config, c.left);
        if (c.left) expect_back_on_work(app);
    }
    App app = make_app();
    app.profile_config = profile_editor("work");
    // The counterpart: one change is enough for the save to ask for a write, and then the event
    // does the rest.
    edit(*app.profile_config);
    EXPECT_EQ(save_profile(app), Effect(effect::WriteProfile{}));
}

TEST_F(EventTest, ShowSetupOnAConfigThatDoesNotParse) {
    App app = make_app(true);
    SetupOpened opened;
    opened.load.loaded = load();
    // The message has two lines. load_error keeps only the first, since it is shown inside other
    // sentences. The note keeps both, with the line break turned into a space: that space and the
    // two that begin the second line give the three spaces expected below.
    opened.load.start = SetupStart{SetupStart::Kind::Unparsable, "config.toml is not valid TOML\n  at line 3"};
    show_setup(app, std::move(opened));
    EXPECT_EQ(app.top(), Screen::Setup);
    ASSERT_TRUE(app.setup);
    EXPECT_EQ(app.config.load_error, "config.toml is not valid TOML");
    ASSERT_EQ(app.config_notes.size(), 1u);
    EXPECT_EQ(app.config_notes[0],
              warning_notice("config.toml is not valid TOML   at line 3 The existing config cannot be used, so setup "
                             "starts fresh; the current file is backed up to " +
                             paths.config.string() + ".bak when the new config is written."));
    // The event: an error, and the wizard opened.
    App other = make_app();
    handle_event(other, app_event::SetupOpenedEvent{std::unexpected(std::string("the setup wizard is not built yet"))});
    EXPECT_EQ(notice_of(other), error_notice("the setup wizard is not built yet"));
    SetupOpened good;
    good.load.loaded = load();
    handle_event(other, app_event::SetupOpenedEvent{std::move(good)});
    EXPECT_EQ(other.top(), Screen::Setup);
}

// The held peak falls only after 1.5 s, but a louder one replaces it at once. This lets a short
// sound stay readable while the level itself follows each reading.
TEST_F(EventTest, TheMeterHoldsItsPeakForOneAndAHalfSeconds) {
    App app = app_on_clock();
    // Readings carry the number of the job that took them; only those for job 4 belong to this
    // meter.
    app.meter_job = 4;
    const auto level = [&](float dbfs) {
        handle_event(app, app_event::MeterReadingEvent{4, meter_reading::Level{dbfs}});
    };
    handle_event(app, app_event::MeterReadingEvent{4, meter_reading::Opened{"USB mic", 44100, 2}});
    EXPECT_EQ(app.meter->description, "USB mic");
    EXPECT_EQ(app.meter->format, (MicFormat{MicFormat::Kind::Known, 44100, 2, {}, {}}));
    level(-10.0f);
    clock += 400ms;
    level(-30.0f);
    // The level drops at once to -30 while the peak stays at -10, only 400ms after it was set.
    EXPECT_EQ(app.meter->level, -30.0f);
    EXPECT_EQ(app.meter->peak->dbfs, -10.0f);
    // 400ms and 1100ms make 1500ms since the peak was taken. The limit is inclusive, so the next
    // reading replaces -10 with the lower -30 and starts a new hold.
    clock += 1100ms;  // 1.5 s after the peak
    level(-30.0f);
    EXPECT_EQ(app.meter->peak->dbfs, -30.0f);
    EXPECT_EQ(app.meter->peak->at, clock);
    clock += 100ms;
    // Only 100ms into the new hold: -20 is above -30, so there is no waiting.
    level(-20.0f);  // louder: taken at once
    EXPECT_EQ(app.meter->peak->dbfs, -20.0f);
    // Another job's readings are dropped.
    handle_event(app, app_event::MeterReadingEvent{3, meter_reading::Level{0.0f}});
    // A failure of an older job matters most here: an input that was left on purpose must not put
    // its error on the new one.
    handle_event(app, app_event::MeterReadingEvent{3, meter_reading::Failed{"gone"}});
    EXPECT_EQ(app.meter->level, -20.0f);
    EXPECT_FALSE(app.meter->error);
    handle_event(app, app_event::MeterReadingEvent{4, meter_reading::Failed{"gone"}});
    EXPECT_EQ(app.meter->error, "gone");

    // The held peak follows the chunk's peak, not its level; the figures
    // come with the level.
    App peaks = app_on_clock();
    peaks.meter_job = 1;
    MicAnalysis figures;
    figures.speech_dbfs = -25.0f;
    // The level is -30 and the chunk's peak -6, and the hold takes -6. In the part above the
    // readings give no peak of their own, and there the level serves as the peak.
    handle_event(peaks, app_event::MeterReadingEvent{1, meter_reading::Level{-30.0f, -6.0f, figures}});
    EXPECT_EQ(peaks.meter->peak->dbfs, -6.0f);
    EXPECT_EQ(peaks.meter->analysis, figures);
    // An input that does not open is the format's failure, with the devices.
    handle_event(peaks, app_event::MeterReadingEvent{1, meter_reading::Failed{"no such source", true, {"usb"}}});
    EXPECT_EQ(peaks.meter->format, (MicFormat{MicFormat::Kind::Failed, 0, 0, "no such source", {"usb"}}));
    // The failure to open is told by the format alone; error stays unset until the five-second
    // limit words it.
    EXPECT_FALSE(peaks.meter->error);
}

// A meter with no level five seconds after it started says why, by how far
// the input got; a level lifts that, never another failure.
TEST_F(EventTest, AMeterWithoutALevelInFiveSecondsSaysWhy) {
    // reading is how far the input got before the silence: nothing at all, a failure to open, or
    // opened without a sound.
    struct Case {
        const char* name;
        std::optional<MeterReading> reading;
        std::string error;
    };
    const Case cases[] = {
        {"still opening", std::nullopt,
         "the microphone did not open in 5 s: the sound server or the device does not answer"},
        {"refused", meter_reading::Failed{"no default audio input device found", true, {"nullA.monitor"}},
         "the microphone did not open: no default audio input device found"},
        {"open and silent", meter_reading::Opened{"USB mic", 48000, 2},
         "no sound came from the microphone in 5 s: the device or the sound server delivers none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = app_on_clock();
        // Starts the timing and hands out the job number. The clock is not set back between the
        // rows, which does no harm since the limit counts from this call.
        restart_meter(app, "default");
        if (c.reading) handle_event(app, app_event::MeterReadingEvent{app.meter_job, *c.reading});
        clock += 4900ms;
        handle_event(app, app_event::Tick{});
        // The meter may not exist yet in the row where no reading came, so it is looked at first.
        EXPECT_FALSE(app.meter && app.meter->error);
        // 4900ms and 100ms make exactly 5 s, and the tick at that moment is the one that sets the
        // error.
        clock += 100ms;
        handle_event(app, app_event::Tick{});
        ASSERT_TRUE(app.meter);
        EXPECT_EQ(app.meter->error, c.error);
        // A level that comes after all lifts it.
        handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Level{-40.0f}});
        EXPECT_FALSE(app.meter->error);
        EXPECT_EQ(app.meter->level, -40.0f);
    }

    // A level in time, then silence: the limit is met once and for all.
    App app = app_on_clock();
    restart_meter(app, "default");
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Level{-40.0f}});
    // One level was enough to meet the limit, so a minute of silence afterwards raises no error.
    clock += 60s;
    handle_event(app, app_event::Tick{});
    EXPECT_FALSE(app.meter->error);
    // A stopped microphone stays said, whatever comes after.
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Failed{"the microphone stopped"}});
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Level{-40.0f}});
    EXPECT_EQ(app.meter->error, "the microphone stopped");
    // A new start is timed afresh.
    restart_meter(app, "usb");
    // Well over a minute has passed since the first start. Had the timing not begun again, 4 s
    // would already be past the limit.
    clock += 4s;
    handle_event(app, app_event::Tick{});
    EXPECT_FALSE(app.meter && app.meter->error);
}

// ---- The setup outcome and its summary ----

TEST_F(EventTest, FinishingSetupLeavesTheSummary) {
    using service::InitSystem;
    // The init system changes only the line that says where the logs are. note is the remark a
    // setup write may have left on the App.
    struct Case {
        InitSystem init;
        std::string logs;
        std::optional<std::string> note;
    };
    const std::string journal = "  Logs:    journalctl --user -u parlox -f";
    for (const Case& c : {Case{InitSystem::Systemd, journal, std::nullopt},
                          Case{InitSystem::OpenRc, "  Logs:    ${XDG_STATE_HOME:-~/.local/state}/parlox/parloxd.log",
                               std::nullopt},
                          Case{InitSystem::None, "  Logs:    parloxd's own output",
                               "the active profile work sets general.language too"}}) {
        SCOPED_TRACE(c.logs);
        // true marks an App started for the setup itself, where finishing the wizard ends the
        // program. The last part uses an App opened without it.
        App app = make_app(true, c.init);
        app.setup = wizard();
        // Work still running when the wizard ends. Here it must not add a StopMeter effect next to
        // Quit, while in the last part StopMeter is exactly what is expected.
        app.setup->meter_running = true;
        push_screen(app, Screen::Setup);
        app.exit_note = c.note;
        SetupOutcome outcome;
        outcome.finish = true;
        const Effect effect = apply_setup_outcome(app, std::move(outcome));
        std::vector<std::string> lines{"You're all set.", "  Config:  ~/config.toml", c.logs,
                                       "  Change a setting with parlox config; run parlox setup again for the rest."};
        // The note is stored without a full stop, which is added here, and the line comes last,
        // after the summary.
        if (c.note) lines.push_back("Note: " + *c.note + ".");
        EXPECT_EQ(app.exit_lines, lines);
        // Taken by the summary, so it cannot be printed a second time.
        EXPECT_FALSE(app.exit_note);
        EXPECT_EQ(effect, Effect(effect::Quit{}));  // the wizard's stop effects are dropped
        EXPECT_FALSE(app.setup);
    }
    // From Home: closed with a notice, its running work stopped.
    App app = make_app();
    app.setup = wizard();
    app.setup->meter_running = true;
    push_screen(app, Screen::Setup);
    SetupOutcome outcome;
    outcome.finish = true;
    // The program goes on, so the microphone has to be released: StopMeter is returned in place of
    // Quit.
    EXPECT_EQ(apply_setup_outcome(app, std::move(outcome)), Effect(effect::StopMeter{}));
    EXPECT_EQ(notice_of(app), success_notice("setup is done"));
    // The summary is for the shell after the program ends. Here the user stays in the screens, and
    // a notice is enough.
    EXPECT_TRUE(app.exit_lines.empty());
    // Closing takes the wizard's screen off the stack and uncovers Config, the one below it.
    EXPECT_EQ(app.top(), Screen::Config);
}

TEST_F(EventTest, ClosingTheWizardWithUnwrittenAnswersAsks) {
    App app = make_app();
    app.setup = wizard();
    edit(app.setup->editor);
    push_screen(app, Screen::Setup);
    SetupOutcome close;
    close.close = true;
    // The unwritten answers keep the wizard open until the question is answered; no effect may
    // stop its work before that.
    EXPECT_TRUE(apply_setup_outcome(app, close).is_none());
    EXPECT_EQ(app.dialog, Dialog(dialog::DropSetupAnswers{false}));
    EXPECT_TRUE(app.setup);
    // Answers written: it closes, the home cursor on its row.
    app.dialog.reset();
    // Makes the editor's answers count as written, without writing a file. The same outcome, given
    // again, now closes the wizard.
    mark_saved(app.setup->editor.document);
    // Any row but the wizard's own, so that the move to row 0 can be seen.
    app.home_cursor = 4;
    apply_setup_outcome(app, close);
    EXPECT_FALSE(app.setup);
    EXPECT_EQ(app.home_cursor, 0u);
}

TEST_F(EventTest, AKeyWhileTheSampleSpeaksOnlyStopsIt) {
    App app = make_app();
    app.setup = wizard();
    push_screen(app, Screen::Setup);
    app.setup->sample_playing = true;
    // Set so that its removal can be checked. The key that stops the sample clears it too.
    app.highlight = "tts.voice";
    // q would normally close or quit. While a sample plays, the key is used up by stopping it, so
    // the effect is the cancel alone and the user has to press again to leave.
    const Effect effect = handle_terminal_key(app, tuikit::KeyEvent{.code = tuikit::KeyCode::Char, .ch = U'q'});
    EXPECT_EQ(effect, Effect(effect::CancelSetupTest{}));
    EXPECT_EQ(notice_of(app), info_notice("stopped"));
    EXPECT_FALSE(app.setup->sample_playing);
    EXPECT_FALSE(app.highlight);
    EXPECT_FALSE(app.dialog);  // the q went no further
    EXPECT_FALSE(app.quit);
}

}  // namespace
}  // namespace parlox::cli::tui

// ---- A whole quit through the real launcher, its daemon calls faked ----

namespace parlox::cli::tui {
namespace {

// Runs the path that the tests above cut into single steps: the key, the dialog, the write, the
// restart's answer and the quit. It uses the real launcher and run_effect on real files, with only
// the terminal and the calls to the daemon replaced.
TEST_F(AppTest, QuitWithEditsSavesThenEndsWithTheRestartsWords) {
    using namespace std::chrono_literals;
    // config.toml where a user has it, so that it is shown from HOME.
    TuiPaths where = tui();
    // The fixture's folder plays the part of HOME, so this path is shown as
    // ~/.config/parlox/config.toml in the exit line at the end.
    const fs::path folder = dir / ".config" / "parlox";
    fs::create_directories(folder);
    where.files = ConfigPaths{folder / "config.toml", folder / "vocabulary.txt",
                              config::ProfilePaths{folder / "config.toml", folder / "profiles", dir / "state" / "active"}};
    parlox::testing::write_file(where.files.config, "[general]\nlanguage = \"en\"\n");
    auto loaded = load_config_document(where.files);
    ASSERT_TRUE(loaded);
    // Built directly and not through make_app, because its paths have to be the ones above and the
    // document has to come from that file.
    App app(false, config_editor_new(std::move(*loaded)), where, snapshot, service::InitSystem::Systemd);
    edit(app.config, "general.language", tomldoc::Value("de"));

    // parloxd answers every info with a dictation under way.
    std::atomic<int> asked{0};
    DaemonCalls calls;
    calls.query_info = [&](const fs::path&, std::chrono::milliseconds) -> std::expected<DaemonInfoReply, DaemonFailure> {
        ++asked;
        ipc::DaemonInfo info;
        // A daemon that is recording must not be restarted, so the launcher has to end with the
        // Busy outcome. This state is what produces the "dictating" words at the end.
        info.state = ipc::ActivityState::Recording;
        return DaemonInfoReply(info);
    };
    calls.query_status = [](const fs::path&, std::chrono::milliseconds) -> std::expected<ipc::ActivityState, DaemonFailure> {
        return ipc::ActivityState::Recording;
    };
    // A failure here would do no harm to the outcome: no command has to get through for a restart
    // that is skipped.
    calls.send = [](const fs::path&, const ipc::Command&, std::chrono::milliseconds)
        -> std::expected<ipc::Response, DaemonFailure> { return std::unexpected(DaemonFailure{}); };
    calls.wait_for_restart = [](const fs::path&, const fs::path&) { return RestartWaitResult::NotRestarting; };

    // Has to be declared before the launcher, which sends into it, so that it is destroyed after
    // it.
    ResultsChannel results;
    auto made = launcher_new(results.sender(), LauncherParts{.socket = dir / "parlox.sock",
                                                             .init = service::InitSystem::Systemd,
                                                             .daemon = calls});
    ASSERT_TRUE(made);
    testing::FakeHandOver terminal;
    EffectContext context{terminal, **made};

    // The unsaved edit turns the quit key into a question. Running the effect is part of each
    // step, as the loop of the program does.
    ASSERT_TRUE(run_effect(context, app, handle_key(app, key::Quit)));
    ASSERT_EQ(app.dialog, Dialog(dialog::UnsavedConfig{after::Quit{}}));
    // w answers with save and quit. The write is finished within this call: the file already holds
    // "de" on the next check, and the App already waits for the restart.
    ASSERT_TRUE(run_effect(context, app, handle_key(app, key::ch(U'w'))));
    EXPECT_NE(parlox::testing::read_file(where.files.config).find("\"de\""), std::string::npos);
    EXPECT_TRUE(app.quit_after_restart);
    // Written but not yet left: the program stays until the restart has answered, so that its
    // words can be printed.
    EXPECT_FALSE(app.quit);

    // The loop's part: every event in, its effects run, until the quit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!app.quit && std::chrono::steady_clock::now() < deadline) {
        std::optional<AppEvent> event;
        // Waits at most 1 s at a time, so that the deadline is looked at again even when nothing
        // arrives.
        if (results.receive_for(1s, event) != ResultsChannel::Wait::Got) continue;
        ASSERT_TRUE(run_effect(context, app, handle_event(app, std::move(*event))));
    }
    // If the deadline passed instead, the exit lines would be incomplete, and comparing them would
    // only hide the real cause.
    ASSERT_TRUE(app.quit);
    EXPECT_EQ(app.exit_lines,
              (std::vector<std::string>{"Saved ~/.config/parlox/config.toml.",
                                        "Restart skipped: the daemon is dictating. Run parlox restart when it is done."}));
    // Shows that the words came from asking the faked daemon. How often the launcher asks is left
    // open.
    EXPECT_GE(asked.load(), 1);
}

}  // namespace
}  // namespace parlox::cli::tui
