// The App's state and its key dispatch, on stand-in screens: the stack, the
// input mode, unsaved changes, the keys that act on the whole interface, the
// Mic screen's Esc and effects, and the appliers of the screens' outcomes.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/app.hpp"

namespace parlox::cli::tui {
namespace {

using testing::AppTest;
using testing::notice_of;
using testing::names_of;

// ---- Application state ----

TEST_F(AppTest, TheStackStartsOnConfigOrOnHomeForSetup) {
    App app = make_app();
    // The stack is listed from the bottom up, and its last element is the screen shown. Config
    // lies on Home, and the cursor beneath is already on Config's row, 1.
    EXPECT_EQ(app.stack, (std::vector<Screen>{Screen::Home, Screen::Config}));
    EXPECT_EQ(app.home_cursor, 1u);
    App setup = make_app(true);
    EXPECT_EQ(setup.stack, (std::vector<Screen>{Screen::Home}));
}

TEST_F(AppTest, LeavingAScreenPutsTheHomeCursorOnItsRow) {
    const std::pair<Screen, std::size_t> rows[] = {{Screen::Setup, 0},      {Screen::Config, 1},
                                                    {Screen::Mic, 2},        {Screen::Recordings, 3},
                                                    {Screen::Profiles, 4},   {Screen::History, 5}};
    for (const auto& [screen, row] : rows) {
        App app = make_app();
        // No screen has row 9, so the expected row can be there just because pop_screen set it.
        app.home_cursor = 9;
        push_screen(app, screen);
        pop_screen(app);
        EXPECT_EQ(app.home_cursor, row) << screen_name(screen);
    }
    // Home stays; ProfileConfig goes back to Profiles, the cursor as it was.
    App app = make_app();
    pop_screen(app);
    // The second pop finds Home alone and must leave it, since the stack always needs a top
    // screen.
    pop_screen(app);
    EXPECT_EQ(app.stack, std::vector<Screen>{Screen::Home});
    push_screen(app, Screen::Profiles);
    push_screen(app, Screen::ProfileConfig);
    // 7 is not a row of the table above either. It survives the pop because the screen beneath is
    // Profiles, not Home's list.
    app.home_cursor = 7;
    pop_screen(app);
    EXPECT_EQ(app.top(), Screen::Profiles);
    EXPECT_EQ(app.home_cursor, 7u);
}

TEST_F(AppTest, ADialogMakesTheModeDialogOpenOnEveryScreen) {
    for (const Screen screen : {Screen::Home, Screen::Config, Screen::Mic, Screen::Recordings, Screen::Profiles,
                                Screen::History, Screen::Setup, Screen::ProfileConfig}) {
        App app = make_app();
        push_screen(app, screen);
        // Checked before the dialog is set, so that the second check shows a change and not a mode
        // the screen had anyway.
        EXPECT_NE(top_screen_mode(app), InputMode::DialogOpen);
        app.dialog = dialog::RestartAnyway{};
        EXPECT_EQ(top_screen_mode(app), InputMode::DialogOpen) << screen_name(screen);
    }
}

TEST_F(AppTest, TheModeFollowsWhatTheTopScreenHasOpen) {
    App app = make_app();
    EXPECT_EQ(top_screen_mode(app), InputMode::Normal);
    // Nothing is closed between these steps, which makes them a test of precedence: an open
    // capture outranks the text input, and an open picker outranks both.
    app.config.input = text_input_with("typed");
    EXPECT_EQ(top_screen_mode(app), InputMode::Typing);
    app.config.capture = HotkeyCapture{};
    EXPECT_EQ(top_screen_mode(app), InputMode::CaptureOpen);
    app.config.picker = Picker{};
    EXPECT_EQ(top_screen_mode(app), InputMode::PickerOpen);

    push_screen(app, Screen::History);
    // Config still has its input, capture and picker open beneath. The mode follows the top screen
    // alone, so History starts with its own list keys.
    EXPECT_EQ(top_screen_mode(app), InputMode::ListKeys);
    app.history.filter_input = TextInput{};
    EXPECT_EQ(top_screen_mode(app), InputMode::Typing);
    push_screen(app, Screen::Profiles);
    EXPECT_EQ(top_screen_mode(app), InputMode::ProfileListKeys);
    push_screen(app, Screen::Recordings);
    EXPECT_EQ(top_screen_mode(app), InputMode::ListKeys);
    app.recordings.naming = NamingPick{"r1", "r1", Picker{}};
    EXPECT_EQ(top_screen_mode(app), InputMode::PickerOpen);
    push_screen(app, Screen::Setup);
    EXPECT_EQ(top_screen_mode(app), InputMode::Normal);  // no wizard
    app.setup = wizard();
    // The wizard has its own picker besides the input of the editor inside it, and the picker
    // again comes first.
    app.setup->editor.input = TextInput{};
    EXPECT_EQ(top_screen_mode(app), InputMode::Typing);
    app.setup->picker = Picker{};
    EXPECT_EQ(top_screen_mode(app), InputMode::PickerOpen);
}

TEST_F(AppTest, UnsavedChangesCountTheDocumentAndTheVocabulary) {
    App app = make_app();
    EXPECT_FALSE(has_unsaved_changes(app.config));
    // The words in the second and third lists are equal, so nothing has changed. The first list
    // holds words typed but not yet taken in; one such word counts as a change by itself further
    // down.
    app.config.vocabulary_editor = VocabularyEditor{{}, {"parlox"}, {"parlox"}};
    EXPECT_FALSE(has_unsaved_changes(app.config));
    app.config.vocabulary_editor->current.push_back("PKGBUILD");
    EXPECT_TRUE(has_unsaved_changes(app.config)) << "an added word with the document unchanged";
    app.config.vocabulary_editor = VocabularyEditor{{"typed"}, {}, {}};
    EXPECT_TRUE(has_unsaved_changes(app.config)) << "a pending word";
    app.config.vocabulary_editor.reset();
    // The vocabulary editor was removed just before, so the answer now depends on the document
    // alone.
    edit(app.config, "general.language", tomldoc::Value("de"));
    EXPECT_TRUE(has_unsaved_changes(app.config));
    config_discard_edits(app.config);
    EXPECT_FALSE(has_unsaved_changes(app.config));
}

// ---- The quit key ----

TEST_F(AppTest, QuitAsksAboutUnsavedEditsOnlyWhenThereAreSome) {
    struct Case {
        const char* name;
        // Each case starts from a fresh App and changes it here, so a dialog or an edit from one
        // case cannot reach the next.
        std::function<void(App&)> arrange;
        bool asks;
    };
    const Case cases[] = {
        {"unchanged", [](App&) {}, false},
        {"edited", [](App& app) { edit(app.config, "general.language", tomldoc::Value("de")); }, true},
        // Decision: added words count, or quitting would drop them.
        {"vocabulary only", [](App& app) { app.config.vocabulary_editor = VocabularyEditor{{}, {"PKGBUILD"}, {}}; },
         true},
        {"edited, quitting after a restart",
         [](App& app) {
             edit(app.config, "general.language", tomldoc::Value("de"));
             // By this point the edits no longer hold up the exit: with the flag set, the same
             // change that asks in the second case goes straight to Quit.
             app.quit_after_restart = true;
         },
         false},
    };
    for (const Case& c : cases) {
        App app = make_app();
        c.arrange(app);
        const Effect effect = handle_key(app, key::Quit);
        if (c.asks) {
            EXPECT_TRUE(effect.is_none()) << c.name;
            ASSERT_TRUE(app.dialog) << c.name;
            // The dialog carries after::Quit, which records what was to follow once the question
            // about the edits is settled.
            EXPECT_EQ(*app.dialog, Dialog(dialog::UnsavedConfig{after::Quit{}})) << c.name;
        } else {
            EXPECT_TRUE(effect.is<effect::Quit>()) << c.name;
            EXPECT_FALSE(app.dialog) << c.name;
        }
    }
}

TEST_F(AppTest, QuitAsksAboutTheWizardAndTheProfileFirst) {
    App app = make_app();
    edit(app.config, "general.language", tomldoc::Value("de"));
    push_screen(app, Screen::Setup);
    app.setup = wizard();
    // Both the configuration and the wizard now have changes. The dialog is about the wizard's
    // answers, which shows that they are asked about before the configuration's edits.
    edit(app.setup->editor, "general.language", tomldoc::Value("de"));
    (void)handle_key(app, key::Quit);
    EXPECT_EQ(app.dialog, Dialog(dialog::DropSetupAnswers{true}));

    App profile = make_app();
    // A profile's edits live in an editor of their own, so app.config stays unchanged here and the
    // question comes from the profile. Its dialog also names the profile.
    profile.profile_config = profile_editor("work");
    edit(*profile.profile_config, "general.language", tomldoc::Value("fr"));
    push_screen(profile, Screen::ProfileConfig);
    (void)handle_key(profile, key::Quit);
    EXPECT_EQ(profile.dialog, Dialog(dialog::UnsavedProfile{after::Quit{}, "work"}));
}

// ---- The help key ----

TEST_F(AppTest, HelpOpensTheKeyPageOfTheModeAndScreen) {
    struct Case {
        const char* name;
        std::function<void(App&)> arrange;
        // The page is an index that the dialog carries. The picker and capture cases stand on
        // Config, which by itself gives page 0, so pages 1 and 2 show that the mode is looked at
        // before the screen.
        std::uint8_t page;
    };
    const Case cases[] = {
        {"config", [](App&) {}, 0},
        {"home", [](App& app) { pop_screen(app); }, 9},
        {"picker", [](App& app) { app.config.picker = Picker{}; }, 1},
        {"hotkey capture", [](App& app) { app.config.capture = HotkeyCapture{}; }, 2},
        {"history list", [](App& app) { push_screen(app, Screen::History); }, 8},
        {"recordings list", [](App& app) { push_screen(app, Screen::Recordings); }, 5},
        {"profiles list", [](App& app) { push_screen(app, Screen::Profiles); }, 6},
        {"setup", [this](App& app) {
             push_screen(app, Screen::Setup);
             app.setup = wizard();
         }, 3},
        {"mic", [](App& app) { push_screen(app, Screen::Mic); }, 4},
        {"profile config", [this](App& app) {
             app.profile_config = profile_editor("work");
             push_screen(app, Screen::ProfileConfig);
         }, 7},
    };
    for (const Case& c : cases) {
        App app = make_app();
        c.arrange(app);
        EXPECT_TRUE(handle_key(app, key::Help).is_none()) << c.name;
        EXPECT_EQ(app.dialog, Dialog(dialog::Keys{c.page})) << c.name;
    }
}

// ---- Write, edit and restart ----

TEST_F(AppTest, WriteWithNothingChangedCarriesOutWhatWasToFollow) {
    struct Case {
        // What was left to do when the write was asked for. Leaving the profile editor gives no
        // effect here, like having nothing to follow.
        std::optional<AfterWrite> then;
        std::vector<std::string> effects;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {after::Quit{}, {"Quit"}},
        {after::EditFile{}, {"EditConfig"}},
        {after::OpenSetup{}, {"OpenSetupWizard"}},
        {after::OpenProfile{"work"}, {"LoadProfileEditor"}},
        {after::LeaveProfileEditor{}, {}},
    };
    for (const Case& c : cases) {
        App app = make_app();
        // Set by hand, as if an earlier question had been answered with saving first.
        app.after_write = c.then;
        const Effect effect = handle_key(app, key::Write);
        EXPECT_EQ(names_of(effect), c.effects);
        EXPECT_EQ(notice_of(app), info_notice("no changes to save"));
        // The follow-up is used up even though nothing was written; left in place, it would be
        // carried out after some later save.
        EXPECT_FALSE(app.after_write);
        if (c.then && std::holds_alternative<after::OpenProfile>(*c.then)) {
            // The effect's name does not say which profile is loaded, so the whole effect is
            // compared to see that "work" was passed on.
            EXPECT_EQ(effect, Effect(effect::LoadProfileEditor{"work"}));
        }
    }
    // With a real change the write itself goes out, not the shortcut tested above.
    App changed = make_app();
    edit(changed.config, "general.language", tomldoc::Value("de"));
    EXPECT_TRUE(handle_key(changed, key::Write).is<effect::WriteConfig>());
    // No config.toml yet: w writes the defaults.
    App fresh(false, config_editor_new(LoadedConfig{.no_file = true}), tui(), snapshot, service::InitSystem::None);
    EXPECT_TRUE(handle_key(fresh, key::Write).is<effect::WriteConfig>());
}

TEST_F(AppTest, AConfigThatDoesNotLoadStopsWriteAndRestart) {
    App app = make_app();
    // The error is put in by hand; the file on disk still loads. Both keys have to go by this
    // field and refuse, and the notice for the write quotes it.
    app.config.load_error = "expected '=' at line 3";
    app.after_write = after::Quit{};
    EXPECT_TRUE(handle_key(app, key::Write).is_none());
    EXPECT_EQ(notice_of(app),
              error_notice("not saved: config.toml does not load (expected '=' at line 3). e opens it to fix it."));
    // The refused write also drops the Quit that was to follow, so fixing the file and saving
    // later does not end the program unexpectedly.
    EXPECT_FALSE(app.after_write);
    EXPECT_TRUE(handle_key(app, key::Restart).is_none());
    EXPECT_EQ(notice_of(app), error_notice("not restarted: config.toml does not load, and the daemon would start "
                                           "on defaults. e opens it to fix it."));
    // The flag has to stay unset when no restart goes out. The next test shows it being set
    // together with the effect.
    EXPECT_FALSE(app.restart_by_key);
}

TEST_F(AppTest, RestartAndEditGoOutAsEffects) {
    App app = make_app();
    EXPECT_TRUE(handle_key(app, key::Restart).is<effect::Restart>());
    EXPECT_TRUE(app.restart_by_key);
    EXPECT_EQ(notice_of(app), info_notice("restarting the daemon"));
    // With no edits the file opens at once. After the edit below, the same key asks first, since
    // the editor would otherwise work on a file that lacks the change.
    EXPECT_TRUE(handle_key(app, key::OpenEditor).is<effect::EditConfig>());
    edit(app.config, "general.language", tomldoc::Value("de"));
    EXPECT_TRUE(handle_key(app, key::OpenEditor).is_none());
    EXPECT_EQ(app.dialog, Dialog(dialog::UnsavedConfig{after::EditFile{}}));
}

// ---- The Mic screen ----

TEST_F(AppTest, OpeningMicListsTheDevicesThenStartsTheMeter) {
    App app = make_app();
    const Effect first = open_mic(app);
    // The order within the batch is fixed. The device is "default" because the fixture's text sets
    // none, and the job is 1 because this is the first meter.
    EXPECT_EQ(first, Effect(effect::Batch{{effect::ListChoices{ChoiceKind::InputDevices},
                                           effect::StartMeter{"default", 1}}}));
    EXPECT_EQ(app.top(), Screen::Mic);
    EXPECT_EQ(app.meter_job, 1u);
    EXPECT_EQ(app.config.fixed_rows, std::vector<std::string>{"audio.device"});
    // A device list already asked for is not asked again.
    EXPECT_TRUE(handle_key(app, key::Esc).is<effect::StopMeter>());
    EXPECT_EQ(app.top(), Screen::Config);
    EXPECT_EQ(app.config.fixed_rows, std::nullopt);
    // A lone effect this time, not a batch: the device list was requested on the first visit. The
    // job number goes up to 2, which tells this meter's readings from those of the first.
    EXPECT_EQ(open_mic(app), Effect(effect::StartMeter{"default", 2}));
}

// The loop ticks while the shown meter awaits its first level, so that its
// opening limit can run out; a level or a failure ends the wait.
TEST_F(AppTest, TheMicScreenTicksUntilTheMeterSpeaks) {
    App app = make_app();
    EXPECT_FALSE(is_animating(app));
    (void)open_mic(app);
    EXPECT_TRUE(is_animating(app));
    // Opened says that the device is there but brings no level yet, so the wait goes on. Readings
    // carry the job they belong to, so the current meter_job is passed.
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Opened{"USB mic", 48000, 2}});
    EXPECT_TRUE(is_animating(app));
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Level{-40.0f}});
    EXPECT_FALSE(is_animating(app));
    (void)handle_key(app, key::Esc);
    (void)open_mic(app);
    // The second visit has a new job, and so a new wait, which a failure ends just as a level
    // does.
    handle_event(app, app_event::MeterReadingEvent{app.meter_job, meter_reading::Failed{"the microphone stopped"}});
    EXPECT_FALSE(is_animating(app));
    // Left before it spoke: nothing is shown, nothing waits.
    (void)handle_key(app, key::Esc);
    (void)open_mic(app);
    (void)handle_key(app, key::Esc);
    EXPECT_FALSE(is_animating(app));
}

TEST_F(AppTest, EscOnMicWithAPickerOpenStaysOnMic) {
    App app = make_app();
    (void)open_mic(app);
    app.config.picker = Picker{};
    // Esc belongs to the picker while one is open. Had it also left the screen, the effect would
    // be StopMeter and the meter would be gone.
    EXPECT_TRUE(handle_key(app, key::Esc).is_none());
    EXPECT_EQ(app.top(), Screen::Mic);
    app.config.picker.reset();
    (void)handle_key(app, key::Esc);
    EXPECT_EQ(app.top(), Screen::Config);
    // Config is the screen shown, but Home's cursor has moved to the Mic row, 2, ready for when
    // Home comes up.
    EXPECT_EQ(app.home_cursor, 2u);
}

TEST_F(AppTest, MicWriteSavesOnlyAChangedDevice) {
    App app = make_app();
    (void)open_mic(app);
    EXPECT_TRUE(handle_key(app, key::Write).is_none());
    EXPECT_EQ(notice_of(app), info_notice("the device is saved already"));
    edit(app.config, "audio.device", tomldoc::Value("usb"));
    // The write key gives SaveDevice here, where the Config screen gives WriteConfig: the Mic
    // screen saves the device by itself.
    EXPECT_EQ(handle_key(app, key::Write), Effect(effect::SaveDevice{"usb", false}));
}

// ---- Outcome appliers ----

RecordingRequest recording_request(ipc::RecordingAction action, std::string id) {
    RecordingRequest request;
    request.request.action = action;
    request.request.id = std::move(id);
    request.label = "Standup";
    return request;
}

TEST_F(AppTest, ARecordingsOutcomeGivesReaderThenActionThenLeave) {
    App app = make_app();
    push_screen(app, Screen::Recordings);
    // All three parts are set in one outcome to show that none of them hides another and that
    // their order is fixed.
    RecordingsOutcome outcome;
    outcome.content = ReaderContentRequest{"r1", "/store/r1", std::nullopt};
    outcome.action = recording_request(ipc::RecordingAction::Retry, "r2");
    outcome.leave = true;
    const Effect effect = apply_recordings_outcome(app, std::move(outcome));
    EXPECT_EQ(names_of(effect),
              (std::vector<std::string>{"LoadRecording", "SendRecordingAction", "StopRecordingsLoader"}));
    EXPECT_EQ(app.top(), Screen::Config);
    EXPECT_EQ(app.home_cursor, 3u);
    // The id stays in this set until parloxd has answered, which is what stops the second request
    // below. Leaving the screen does not clear it.
    EXPECT_TRUE(app.recordings.in_flight.contains("r2"));
    // The same recording again waits for parloxd's answer.
    RecordingsOutcome again;
    again.action = recording_request(ipc::RecordingAction::Retry, "r2");
    EXPECT_TRUE(apply_recordings_outcome(app, std::move(again)).is_none());
    EXPECT_EQ(notice_of(app), warning_notice("still working on Standup: wait for parloxd's answer"));
}

TEST_F(AppTest, RecordingActionsAreRefusedOnlyWhenParloxdIsNotRunning) {
    const std::pair<service::InitSystem, std::string> hints[] = {
        {service::InitSystem::Systemd, "systemctl --user enable --now parlox.service"},
        {service::InitSystem::OpenRc, "rc-update --user add parlox default && rc-service --user parlox start"},
        {service::InitSystem::None, "parloxd &"},
    };
    // The words end up in the middle of the error notice. Stop has no wording of its own here and
    // falls back to "do that".
    const std::pair<ipc::RecordingAction, std::string> verbs[] = {
        {ipc::RecordingAction::Retry, "retry"},       {ipc::RecordingAction::Copy, "copy"},
        {ipc::RecordingAction::Name, "name a speaker"}, {ipc::RecordingAction::Summarize, "summarize"},
        {ipc::RecordingAction::Delete, "delete"},     {ipc::RecordingAction::Stop, "do that"},
    };
    for (const auto& [init, hint] : hints) {
        for (const auto& [action, verb] : verbs) {
            App app = make_app(false, init);
            const RecordingRequest request = recording_request(action, "r1");
            // Decision: before any answer, the request goes.
            EXPECT_EQ(recording_action_allowed(app, request), std::nullopt);
            // A daemon that failed to answer may still be running, so the request is let through.
            // The refusal is kept for the one status that says it is not running.
            app.status = daemon_status::Failed{"parloxd did not answer in time"};
            EXPECT_EQ(recording_action_allowed(app, request), std::nullopt);
            app.status = daemon_status::NotRunning{};
            EXPECT_EQ(recording_action_allowed(app, request),
                      error_notice("cannot " + verb + ": parloxd is not running. Start it with " + hint));
        }
    }
}

TEST_F(AppTest, ARefusedRecordingQuestionIsNotAsked) {
    App app = make_app();
    push_screen(app, Screen::Recordings);
    app.status = daemon_status::NotRunning{};
    RecordingsOutcome outcome;
    // The dialog holds the request that a yes would send. It is checked before the dialog opens,
    // so nobody is asked about a deletion that could not be sent.
    outcome.dialog = dialog::DeleteRecording{recording_request(ipc::RecordingAction::Delete, "r1"), "Delete it?"};
    EXPECT_TRUE(apply_recordings_outcome(app, std::move(outcome)).is_none());
    EXPECT_FALSE(app.dialog);
    EXPECT_EQ(notice_of(app).kind, StyleKind(Role::Error));
}

TEST_F(AppTest, ASwitchAskedWhileOneIsPendingOnlyWarns) {
    App app = make_app();
    push_screen(app, Screen::Profiles);
    ProfilesOutcome outcome;
    outcome.action = ProfileAction::Switch;
    outcome.name = "work";
    EXPECT_EQ(apply_profiles_outcome(app, outcome), Effect(effect::SwitchProfile{"work"}));
    EXPECT_EQ(notice_of(app), info_notice("asking parloxd to switch to work"));
    EXPECT_EQ(app.profiles.last_name, "work");
    // The pending switch is filled in by hand. The request for "home" is then refused, and the
    // notice names the switch under way, not the one just asked for.
    app.profiles.pending = PendingSwitch{.target = "work"};
    outcome.name = "home";
    EXPECT_TRUE(apply_profiles_outcome(app, outcome).is_none());
    EXPECT_EQ(notice_of(app), warning_notice("still switching to work: wait for parloxd"));
}

TEST_F(AppTest, OpeningAProfileAsksAboutUnsavedEditsFirst) {
    App app = make_app();
    ProfilesOutcome open{ProfileAction::Open, "work"};
    EXPECT_EQ(apply_profiles_outcome(app, open), Effect(effect::LoadProfileEditor{"work"}));
    // The same outcome is applied again. The edit is now the sole difference, and it turns the
    // load into a question that remembers which profile was to be opened.
    edit(app.config, "general.language", tomldoc::Value("de"));
    EXPECT_TRUE(apply_profiles_outcome(app, open).is_none());
    EXPECT_EQ(app.dialog, Dialog(dialog::UnsavedConfig{after::OpenProfile{"work"}}));
    App base = make_app();
    push_screen(base, Screen::Profiles);
    // "base" stands for config.toml itself, which the App has loaded already. So the Config screen
    // comes up and no effect is needed.
    EXPECT_TRUE(apply_profiles_outcome(base, ProfilesOutcome{ProfileAction::Open, "base"}).is_none());
    EXPECT_EQ(base.top(), Screen::Config);
}

TEST_F(AppTest, AConfigOutcomeAsksForATestOrAList) {
    App app = make_app();
    ConfigOutcome test;
    test.key_test = KeyTestRequest{"groq.api_key", "gsk_x", {}};
    test.highlight = "groq.api_key";
    EXPECT_EQ(apply_config_outcome(app, test, EditorKind::Main),
              Effect(effect::TestKey{EditorKind::Main, KeyTestRequest{"groq.api_key", "gsk_x", {}}}));
    // The test is marked as running when it is asked for, before a result can arrive. This mark
    // also keeps the interface animating below.
    EXPECT_TRUE(app.config.key_tests["groq.api_key"].running);
    EXPECT_EQ(app.highlight, "groq.api_key");
    EXPECT_TRUE(is_animating(app));
    ConfigOutcome list;
    list.choice_list = ChoiceKind::ModelFiles;
    EXPECT_EQ(apply_config_outcome(app, list, EditorKind::Main),
              Effect(effect::ListChoices{ChoiceKind::ModelFiles}));
    // The second outcome names no highlight, and the earlier one is cleared instead of being kept.
    EXPECT_FALSE(app.highlight);
}

TEST_F(AppTest, ClearingTheHistoryAsksWithTheCount) {
    App app = make_app();
    push_screen(app, Screen::History);
    // Before the entries have arrived, their number is unknown, so nothing is asked and nothing is
    // said.
    EXPECT_TRUE(ask_clear_history(app).is_none());  // not loaded yet
    EXPECT_FALSE(app.dialog);
    HistoryEntries newest;
    newest.entries.resize(2);
    newest.complete = false;
    handle_event(app, app_event::HistoryLoaded{newest});
    EXPECT_TRUE(ask_clear_history(app).is_none()) << "only the newest rows are in: the count would be short";
    EXPECT_FALSE(app.dialog);
    EXPECT_FALSE(app.notice);
    // An empty and complete list can be answered at once: there is nothing to clear, so a notice
    // takes the place of the question.
    handle_event(app, app_event::HistoryLoaded{HistoryEntries{}});
    (void)ask_clear_history(app);
    EXPECT_EQ(notice_of(app), info_notice("the history is empty"));
    app.history.entries.resize(3);
    (void)ask_clear_history(app);
    EXPECT_EQ(app.dialog, Dialog(dialog::ClearHistory{3}));
    app.dialog.reset();
    // With kept off, the dialog opens without a number, though three entries are still in the
    // list.
    app.history.kept = false;
    (void)ask_clear_history(app);
    EXPECT_EQ(app.dialog, Dialog(dialog::ClearHistory{std::nullopt}));
    app.dialog.reset();
    // The refusal comes before the question here too: the entries are unchanged and would
    // otherwise bring up the dialog again.
    app.status = daemon_status::NotRunning{};
    (void)ask_clear_history(app);
    EXPECT_FALSE(app.dialog);
    EXPECT_EQ(notice_of(app), error_notice("cannot clear the history: parloxd is not running. Start it with "
                                           "systemctl --user enable --now parlox.service"));
}

}  // namespace
}  // namespace parlox::cli::tui
