// Keys: the open dialog first, then the keys that act on the whole interface,
// then the top screen's own handler, whose outcome the App applies.
#include <algorithm>

#include "cli/tui/app.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/screens/home.hpp"
#include "config/write.hpp"

namespace parlox::cli::tui {
namespace {

// A text value at `key` of `table`, or none.
std::optional<std::string> text_at(const tomldoc::Table& table, std::string_view key) {
    // A missing key and a value that is not a string both come back as none, so callers can't tell
    // the two apart.
    const tomldoc::Value* value = toml_get_path(table, key);
    if (!value || !value->as_string()) return std::nullopt;
    return *value->as_string();
}

// Reads only what the edited document itself sets and applies no default. An unset device is
// therefore none, which mic_key and save_device both compare against.
std::optional<std::string> edited_device(const ConfigScreen& editor) {
    return text_at(editor.document.values(), "audio.device");
}

// The device the meter opens: the edited value, else the default.
std::string meter_device(const ConfigScreen& editor) {
    if (const tomldoc::Value* value = effective_value_at(editor.document, "audio.device");
        value && value->as_string()) {
        return *value->as_string();
    }
    return std::string();
}

// The input mode is checked before the screen: an open picker on the Mic screen gives page 1, not
// 4. Modes without a case of their own fall through to the page of the top screen.
std::uint8_t help_page(const App& app, InputMode mode) {
    switch (mode) {
    case InputMode::PickerOpen: return 1;
    case InputMode::CaptureOpen: return 2;
    case InputMode::ListKeys: return app.top() == Screen::History ? 8 : 5;
    case InputMode::ProfileListKeys: return 6;
    default: break;
    }
    switch (app.top()) {
    case Screen::Home: return 9;
    case Screen::Setup: return 3;
    case Screen::Mic: return 4;
    case Screen::ProfileConfig: return 7;
    default: return 0;
    }
}

// Only the Info alternative of the status carries a profile. With no status yet, or any other
// alternative, the answer is none.
std::optional<std::string> daemon_profile(const App& app) {
    if (!app.status) return std::nullopt;
    if (const auto* info = std::get_if<daemon_status::Info>(&*app.status)) return info->info.profile;
    return std::nullopt;
}

// Looks at the loaded document rather than the edited values, so an unsaved change to the setting
// has no effect here. A missing or non-boolean value counts as false.
bool recording_summaries(const App& app) {
    const tomldoc::Value* value = toml_get_path(app.config.document.loaded(), "recording.summary");
    return value && value->as_boolean() && *value->as_boolean();
}

// Where the daemon's log goes under the init system it runs under; without
// one, the daemon writes to its own standard error.
std::string logs_line(service::InitSystem init) {
    switch (init) {
    case service::InitSystem::Systemd: return "journalctl --user -u parlox -f";
    case service::InitSystem::OpenRc: return "${XDG_STATE_HOME:-~/.local/state}/parlox/parloxd.log";
    case service::InitSystem::None: break;
    }
    return "parloxd's own output";
}

Effect home_action(App& app, Key key) {
    // No screen in the answer means the key opened nothing, and the press ends here.
    const std::optional<Screen> open = home_menu_index(app.home_cursor, key);
    if (!open) return {};
    switch (*open) {
    case Screen::Config: push_screen(app, Screen::Config); return {};
    case Screen::Setup:
        // The dialog carries after::OpenSetup so that the answer can carry on to the wizard. The
        // screen isn't pushed here on either path; show_setup does that once it is handed the
        // opened setup.
        if (has_unsaved_changes(app.config)) {
            app.dialog = dialog::UnsavedConfig{after::OpenSetup{}};
            return {};
        }
        return effect::OpenSetupWizard{};
    case Screen::Mic: return open_mic(app);
    case Screen::Recordings: return open_recordings(app);
    case Screen::Profiles: return open_profiles(app);
    case Screen::History: return open_history(app);
    default: return {};
    }
}

// The Mic screen works on the same ConfigScreen as the main editor. Esc leaves only in Normal
// mode; in other modes it goes on to config_handle_key like any other key.
Effect mic_key(App& app, Key key, InputMode mode) {
    if (key == key::Esc && mode == InputMode::Normal) {
        config_restore_after_mic(app.config);
        if (app.top() == Screen::Mic) pop_screen(app);
        return effect::StopMeter{};
    }
    // Taken as a copy before the key is handled, because the handler may change the document. The
    // comparison is between optionals, so going from no device to an empty string also counts as a
    // change.
    const std::optional<std::string> before = edited_device(app.config);
    ConfigOutcome outcome = config_handle_key(app.config, key);
    Effect applied = apply_config_outcome(app, std::move(outcome), EditorKind::Main);
    const std::optional<std::string> after = edited_device(app.config);
    if (after == before) return applied;
    // Both effects are kept: whatever the editor asked for, and a new meter that listens to the
    // device now selected.
    return collapse_effects({std::move(applied), restart_meter(app, meter_device(app.config))});
}

}  // namespace

// The sample check comes before translation, so while a setup sample plays even a key that
// translates to nothing stops it. That press is used up and does not reach handle_key.
Effect handle_terminal_key(App& app, const tuikit::KeyEvent& key) {
    if (std::optional<Effect> pending = setup_pending_outcome(app)) return std::move(*pending);
    const Key translated = translate_key(key, top_screen_mode(app));
    if (translated == key::None) return {};
    return handle_key(app, translated);
}

// Takes a key that is already translated and otherwise follows the same path as
// handle_terminal_key, including the press that only stops a playing sample.
Effect agent_key(App& app, Key key) {
    if (std::optional<Effect> pending = setup_pending_outcome(app)) return std::move(*pending);
    return handle_key(app, key);
}

Effect handle_key(App& app, Key key) {
    const InputMode mode = top_screen_mode(app);
    if (app.dialog) {
        // The dialog is moved out and cleared before its handler runs, so it is closed unless
        // something sets app.dialog again. Clearing it afterwards would wipe a follow-up dialog
        // the handler had opened.
        Dialog open = std::move(*app.dialog);
        app.dialog.reset();
        return dialog_handle_key(app, std::move(open), key);
    }

    const Screen top = app.top();
    if (key == key::Quit) {
        // One press asks at most one question, in this order: unwritten setup answers, unsaved
        // profile edits, unsaved main config. The main config is checked whatever screen is on
        // top. With quit_after_restart set, no question is asked.
        if (!app.quit_after_restart) {
            if (top == Screen::Setup && app.setup && !setup_answers_written(*app.setup)) {
                app.dialog = dialog::DropSetupAnswers{true};
                return {};
            }
            if (top == Screen::ProfileConfig && app.profile_config && app.profile_config->profile &&
                has_unsaved_changes(*app.profile_config)) {
                // after::Quit travels with the dialog, so the wish to quit survives until the
                // question is answered.
                app.dialog = dialog::UnsavedProfile{after::Quit{}, app.profile_config->profile->name};
                return {};
            }
            if (has_unsaved_changes(app.config)) {
                app.dialog = dialog::UnsavedConfig{after::Quit{}};
                return {};
            }
        }
        return effect::Quit{};
    }
    if (key == key::Help) {
        app.dialog = dialog::Keys{help_page(app, mode)};
        return {};
    }
    // Outside Normal mode these keys must reach the screen's own handler, for example as typed
    // text. Setup is left out altogether, so there they go to setup_handle_key.
    if (mode == InputMode::Normal && top != Screen::Setup) {
        if (key == key::Write) {
            // What gets written depends on the top screen: the profile being edited, only the
            // device on Mic, and the main config everywhere else, Home included.
            if (top == Screen::ProfileConfig) return save_profile(app);
            if (top == Screen::Mic) return save_device(app);
            return save_config(app);
        }
        if (key == key::OpenEditor) return top == Screen::ProfileConfig ? edit_profile_file(app) : edit_config_file(app);
        if (key == key::Restart) return restart_daemon(app);
    }

    switch (top) {
    case Screen::Home: return home_action(app, key);
    case Screen::Config: {
        ConfigOutcome outcome = config_handle_key(app.config, key);
        // The screen is popped before the outcome is applied, so a notice or dialog from the same
        // key still lands on the app after the editor is gone.
        if (outcome.leave && app.top() == Screen::Config) pop_screen(app);
        return apply_config_outcome(app, std::move(outcome), EditorKind::Main);
    }
    case Screen::Setup:
        if (!app.setup) return {};
        return apply_setup_outcome(app, setup_handle_key(*app.setup, key, mode == InputMode::Normal));
    case Screen::Mic: return mic_key(app, key, mode);
    case Screen::Recordings:
        return apply_recordings_outcome(app, recordings_handle_key(app.recordings, key, recording_summaries(app)));
    case Screen::Profiles: return apply_profiles_outcome(app, profiles_handle_key(app.profiles, key, daemon_profile(app)));
    case Screen::ProfileConfig: {
        if (!app.profile_config) return {};
        ConfigOutcome outcome = config_handle_key(*app.profile_config, key);
        // Leaving goes through close_profile_editor, which may open the unsaved-edits question and
        // keep the editor instead of popping it.
        if (outcome.leave) return close_profile_editor(app);
        return apply_config_outcome(app, std::move(outcome), EditorKind::Profile);
    }
    case Screen::History:
        switch (history_handle_key(app.history, key)) {
        case HistoryAnswer::Leave:
            if (app.top() == Screen::History) pop_screen(app);
            return {};
        // The key only asks for clearing; ask_clear_history decides whether a confirmation dialog
        // opens at all.
        case HistoryAnswer::Clear: return ask_clear_history(app);
        case HistoryAnswer::Nothing: return {};
        }
        return {};
    }
    return {};
}

// ---- Outcome appliers ----

Effect apply_config_outcome(App& app, ConfigOutcome outcome, EditorKind which) {
    // An outcome without a notice leaves the current one standing, but highlight and dialog are
    // replaced even when the outcome has none, which clears them.
    if (outcome.notice) app.notice = std::move(outcome.notice);
    app.highlight = std::move(outcome.highlight);
    app.dialog = std::move(outcome.dialog);
    if (outcome.key_test) {
        // Without an open profile editor the test is recorded on the main config, so the reference
        // below never binds to an empty optional.
        const bool profile = which == EditorKind::Profile && app.profile_config;
        ConfigScreen& editor = profile ? *app.profile_config : app.config;
        // The running mark has to be set first, since the next line moves the key test, and the
        // key used as index with it, into the effect.
        editor.key_tests[outcome.key_test->key].running = true;
        return effect::TestKey{which, std::move(*outcome.key_test)};
    }
    if (outcome.choice_list) return effect::ListChoices{*outcome.choice_list};
    return {};
}

Effect apply_recordings_outcome(App& app, RecordingsOutcome outcome) {
    if (outcome.notice) app.notice = std::move(outcome.notice);
    std::vector<Effect> effects;
    if (outcome.content) effects.push_back(effect::LoadRecording{std::move(*outcome.content)});
    if (outcome.dialog) {
        // Points into outcome.dialog, so it is only good until that dialog is moved into the app
        // below. Dialogs other than delete and retry leave it null and open without a check.
        const RecordingRequest* action = nullptr;
        if (const auto* d = std::get_if<dialog::DeleteRecording>(&*outcome.dialog)) action = &d->action;
        if (const auto* d = std::get_if<dialog::RetryRecording>(&*outcome.dialog)) action = &d->action;
        std::optional<Notice> refused = action ? recording_action_allowed(app, *action) : std::nullopt;
        // A refused action shows its reason instead of the dialog, so the user is not asked to
        // confirm something that can't be done now.
        if (refused) {
            app.notice = std::move(refused);
        } else {
            app.dialog = std::move(outcome.dialog);
        }
    }
    if (outcome.action) effects.push_back(send_recording_action(app, *outcome.action));
    // Ends the loader that open_recordings started. The stop comes last, after any load or action
    // from the same key.
    if (outcome.leave) {
        if (app.top() == Screen::Recordings) pop_screen(app);
        effects.push_back(effect::StopRecordingsLoader{});
    }
    return collapse_effects(std::move(effects));
}

Effect apply_profiles_outcome(App& app, ProfilesOutcome outcome) {
    if (outcome.notice) app.notice = std::move(outcome.notice);
    if (outcome.dialog) app.dialog = std::move(outcome.dialog);
    if (outcome.leave && app.top() == Screen::Profiles) pop_screen(app);
    // Refers into the by-value outcome, which lives until this function returns; the effects and
    // app fields below are given the name from it.
    const std::string& name = outcome.name;
    switch (outcome.action) {
    case ProfileAction::Switch:
        if (app.profiles.pending) {
            app.notice = warning_notice("still switching to " + app.profiles.pending->target + ": wait for parloxd");
            return {};
        }
        // Decision: a request still with parloxd counts as a pending switch
        // too, so that two switches never restart the daemon twice.
        if (app.switch_asked) {
            app.notice = warning_notice("still switching to " + *app.switch_asked + ": wait for parloxd");
            return {};
        }
        // From here switch_asked holds the name, so a second switch is turned down by the check
        // above for as long as it stays set. Marking the list stale records that it predates the
        // switch.
        app.notice = info_notice("asking parloxd to switch to " + name);
        app.profiles.last_name = name;
        app.switch_asked = name;
        app.profiles.stale = true;
        return effect::SwitchProfile{name};
    case ProfileAction::Open:
        // "base" stands for the main config, so it opens the Config screen on the document already
        // in memory, and unsaved edits there need no question.
        if (name == "base") {
            push_screen(app, Screen::Config);
            return {};
        }
        // A named profile is loaded through an effect, so unsaved main edits are settled first.
        // The dialog keeps the name to let the answer resume the opening.
        if (has_unsaved_changes(app.config)) {
            app.dialog = dialog::UnsavedConfig{after::OpenProfile{name}};
            return {};
        }
        return effect::LoadProfileEditor{name};
    case ProfileAction::EditFile:
        if (name == "base") return edit_config_file(app);
        return effect::EditProfileFile{name};
    case ProfileAction::Make: return effect::MakeProfile{name};
    case ProfileAction::Nothing: return {};
    }
    return {};
}

Effect apply_setup_outcome(App& app, SetupOutcome outcome) {
    // A new notice wins over clear_notice; with neither, the old notice stays.
    if (outcome.notice) {
        app.notice = std::move(outcome.notice);
    } else if (outcome.clear_notice) {
        app.notice.reset();
    }
    if (outcome.highlight) app.highlight = std::move(outcome.highlight);
    if (outcome.dialog) app.dialog = std::move(outcome.dialog);
    if (outcome.download) app.downloads.push_back(std::move(*outcome.download));
    // Effects are queued in a fixed order: the outcome's own first, then the meter change, then
    // whatever leaving the setup adds.
    std::vector<Effect> effects = std::move(outcome.effects);
    if (std::holds_alternative<setup_meter::Stop>(outcome.meter)) {
        effects.push_back(effect::StopMeter{});
    } else if (auto* start = std::get_if<setup_meter::Start>(&outcome.meter)) {
        effects.push_back(restart_meter(app, std::move(start->device)));
    }
    if (outcome.close) {
        // Closing asks only when a setup is present and its answers are not written. The false in
        // the dialog marks a plain close, where handle_key passes true for quitting.
        if (!app.setup) {
            effects.push_back(leave_setup(app));
        } else if (setup_answers_written(*app.setup)) {
            effects.push_back(leave_setup(app));
            app.home_cursor = 0;
        } else {
            app.dialog = dialog::DropSetupAnswers{false};
        }
    }
    if (outcome.finish) {
        // The setup is left in both cases below, but the effect that comes back is queued only if
        // the interface stays open. When it was opened just for the setup, Quit is queued instead.
        Effect left = leave_setup(app);
        if (app.opened_for_setup) {
            app.exit_lines.push_back("You're all set.");
            app.exit_lines.push_back("  Config:  " + home_display(app.paths.files.config, app.env));
            app.exit_lines.push_back("  Logs:    " + logs_line(app.init_system));
            app.exit_lines.push_back("  Change a setting with parlox config; run parlox setup again for the rest.");
            // The full stop is added here, so the note itself is held without one. It is reset
            // after use so that it can't be printed twice.
            if (app.exit_note) {
                app.exit_lines.push_back("Note: " + *app.exit_note + ".");
                app.exit_note.reset();
            }
            effects.push_back(effect::Quit{});
        } else {
            app.notice = success_notice("setup is done");
            effects.push_back(std::move(left));
        }
    }
    return collapse_effects(std::move(effects));
}

// Runs ahead of every key from the terminal or the agent, and drops the highlight even when it
// returns none. An open dialog takes precedence, so a sample does not swallow the key that answers
// it.
std::optional<Effect> setup_pending_outcome(App& app) {
    app.highlight.reset();
    if (app.dialog || app.top() != Screen::Setup || !app.setup || !setup_sample_playing(*app.setup)) {
        return std::nullopt;
    }
    setup_stop_sample(*app.setup);
    // A hand-made outcome goes through apply_setup_outcome, so stopping by key follows the same
    // route as the outcomes of setup_handle_key.
    SetupOutcome stopped;
    stopped.notice = info_notice("stopped");
    stopped.effects.push_back(effect::CancelSetupTest{});
    return apply_setup_outcome(app, std::move(stopped));
}

// ---- Global actions ----

// Decision: the write also counts pending vocabulary edits, as the quit
// question does, so that answering "save" never quits with words unwritten.
Effect save_config(App& app) {
    if (app.config.load_error) {
        app.notice = error_notice("not saved: config.toml does not load (" + *app.config.load_error +
                                  "). e opens it to fix it.");
        // The follow-up is dropped along with the refused save; otherwise a quit or an opening
        // asked for now could run after some later save.
        app.after_write.reset();
        return {};
    }
    // write_unchanged asks for a write even without edits. after_write is left set on this path,
    // since the write has yet to happen.
    if (has_unsaved_changes(app.config) || app.config.write_unchanged) return effect::WriteConfig{};
    app.notice = info_notice("no changes to save");
    // With nothing to write, the follow-up is due at once. The exchange empties the field as it is
    // read, so it runs a single time.
    std::optional<AfterWrite> then = std::exchange(app.after_write, std::nullopt);
    if (!then) return {};
    return after_config_edits(*then);
}

// Unsaved edits are settled before the file is opened outside the interface, because both would
// otherwise change the same config.
Effect edit_config_file(App& app) {
    if (has_unsaved_changes(app.config)) {
        app.dialog = dialog::UnsavedConfig{after::EditFile{}};
        return {};
    }
    return effect::EditConfig{};
}

Effect edit_profile_file(App& app) {
    if (!app.profile_config || !app.profile_config->profile) return {};
    const std::string& name = app.profile_config->profile->name;
    if (has_unsaved_changes(*app.profile_config)) {
        app.dialog = dialog::UnsavedProfile{after::EditFile{}, name};
        return {};
    }
    return effect::EditProfileFile{name};
}

Effect restart_daemon(App& app) {
    if (app.config.load_error) {
        app.notice = error_notice(
            "not restarted: config.toml does not load, and the daemon would start on defaults. e opens it to fix it.");
        return {};
    }
    // Records that this restart came from the key, before the effect is handed back.
    app.restart_by_key = true;
    app.notice = info_notice("restarting the daemon");
    return effect::Restart{};
}

Effect open_mic(App& app) {
    (void)setting_row("audio.device");  // a missing row is a fault of the schema
    // The Mic screen shares its cursor with the config editor, so the cursor has to be on the
    // device row for keys to act on it.
    config_point_at_row(app.config, "audio.device");
    push_screen(app, Screen::Mic);
    std::vector<Effect> effects;
    // The device list is asked for once and the flag remembers it. The first opening yields two
    // effects, the list and the meter; later ones yield only the meter.
    if (!app.config.devices_requested) {
        app.config.devices_requested = true;
        effects.push_back(effect::ListChoices{ChoiceKind::InputDevices});
    }
    effects.push_back(restart_meter(app, meter_device(app.config)));
    return collapse_effects(std::move(effects));
}

Effect restart_meter(App& app, std::string device) {
    // Each start takes a fresh number, so reports can be matched to their meter: with job_seq at
    // 4, the new meter is job 5, and anything marked 4 belongs to the one before.
    ++app.job_seq;
    app.meter.reset();
    app.meter_job = app.job_seq;
    app.meter_began = app.now();
    return effect::StartMeter{std::move(device), app.meter_job};
}

Effect open_recordings(App& app) {
    push_screen(app, Screen::Recordings);
    app.notice.reset();
    recordings_reset(app.recordings, app.recordings_listable);
    // The screen still opens when recordings can't be listed; it is reset with that fact and no
    // loader starts.
    if (!app.recordings_listable) return {};
    return effect::StartRecordingsLoader{recordings_list_settings(app)};
}

Effect ask_clear_history(App& app) {
    // Until the whole history is read the count would be short.
    if (!app.history.loaded || !app.history.complete) return {};
    if (app.history.kept && app.history.entries.empty()) {
        app.notice = info_notice("the history is empty");
        return {};
    }
    // A blocker is shown as a notice in place of the question, so the dialog opens only when
    // clearing can go ahead.
    if (std::optional<Notice> blocked = clear_history_blocker(app)) {
        app.notice = std::move(blocked);
        return {};
    }
    // The count stays none when the history is not kept, as the entries would then not tell how
    // much there is to clear.
    std::optional<std::size_t> count;
    if (app.history.kept) count = app.history.entries.size();
    app.dialog = dialog::ClearHistory{count};
    return {};
}

// ---- App actions on restarts, profiles and screens ----

Effect save_device(App& app) {
    if (app.config.load_error) {
        app.notice = error_notice("not saved: config.toml does not load (" + *app.config.load_error +
                                  "). e opens it to fix it.");
        return {};
    }
    const std::optional<std::string> edited = edited_device(app.config);
    const std::optional<std::string> loaded = text_at(app.config.document.loaded(), "audio.device");
    // Compares edited with loaded. Other unsaved settings play no part, and the effect carries
    // only the device.
    if (edited == loaded) {
        app.notice = info_notice("the device is saved already");
        return {};
    }
    // A device removed in the editor is sent as an empty string: loaded "usb" and edited none
    // gives SaveDevice with "".
    return effect::SaveDevice{edited.value_or(std::string()), false};
}

Effect save_profile(App& app) {
    // While there is something to write, after_write is kept for when the write is done. Only with
    // no changes is the follow-up carried out below.
    if (app.profile_config && has_unsaved_changes(*app.profile_config)) return effect::WriteProfile{};
    app.notice = info_notice("no changes to save");
    std::optional<AfterWrite> then = std::exchange(app.after_write, std::nullopt);
    if (!then) return {};
    if (std::holds_alternative<after::Quit>(*then)) return effect::Quit{};
    if (std::holds_alternative<after::EditFile>(*then)) {
        if (app.profile_config && app.profile_config->profile) {
            return effect::EditProfileFile{app.profile_config->profile->name};
        }
        return {};
    }
    if (std::holds_alternative<after::LeaveProfileEditor>(*then)) leave_profile_editor(app);
    return {};
}

Effect close_profile_editor(App& app) {
    if (app.profile_config && app.profile_config->profile && has_unsaved_changes(*app.profile_config)) {
        app.dialog = dialog::UnsavedProfile{after::LeaveProfileEditor{}, app.profile_config->profile->name};
        return {};
    }
    leave_profile_editor(app);
    return {};
}

void leave_profile_editor(App& app) {
    // Must come before the reset: the name is passed by reference out of profile_config, which the
    // reset destroys. It puts the Profiles cursor on the profile just edited.
    if (app.profile_config && app.profile_config->profile) select_profile(app, app.profile_config->profile->name);
    if (app.top() == Screen::ProfileConfig) pop_screen(app);
    app.profile_config.reset();
    app.profile_notes.clear();
}

// last_name is stored even when no list is loaded, so the choice isn't lost. A name not in the
// list leaves the cursor where it was.
void select_profile(App& app, const std::string& name) {
    app.profiles.last_name = name;
    if (!app.profiles.list) return;
    if (name == "base") {
        app.profiles.cursor = 0;
        return;
    }
    const auto& entries = app.profiles.list->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name == name) {
            // Row 0 belongs to "base", so entries are shifted by one: the entry at index 2 sits at
            // cursor 3.
            app.profiles.cursor = i + 1;
            return;
        }
    }
}

Effect open_history(App& app) {
    push_screen(app, Screen::History);
    app.notice.reset();
    history_reset(app.history);
    return effect::LoadHistory{};
}

Effect open_profiles(App& app) {
    push_screen(app, Screen::Profiles);
    app.notice.reset();
    // The remembered name and any half-typed one are dropped, so the screen starts afresh each
    // time it is opened from Home.
    app.profiles.last_name.reset();
    app.profiles.name_input.reset();
    return effect::LoadProfiles{};
}

Effect open_profile_or_ask(App& app, const std::string& name, bool keep_notice) {
    if (has_unsaved_changes(app.config)) {
        app.dialog = dialog::UnsavedConfig{after::OpenProfile{name}};
        return {};
    }
    return effect::LoadProfileEditor{name, keep_notice};
}

Effect show_setup(App& app, SetupOpened opened) {
    if (opened.load.start.kind == SetupStart::Kind::Unparsable) {
        // Refers into opened, so all uses of it must come before opened is moved into the setup
        // screen below.
        const std::string& error = opened.load.start.message;
        std::string text = config::fresh_start_text(error, app.paths.files.config);
        std::replace(text.begin(), text.end(), '\n', ' ');
        app.config_notes.push_back(warning_notice(std::move(text)));
        // Keeps the first line only: "bad value\nmore" becomes "bad value", and text without a
        // line break is kept whole. While load_error is set, saving and restarting by key are
        // refused.
        app.config.load_error = error.substr(0, error.find('\n'));
    }
    // The setup must be stored before its first outcome is asked for, as that call dereferences
    // app.setup.
    app.setup = setup_screen_new(std::move(opened));
    push_screen(app, Screen::Setup);
    return apply_setup_outcome(app, setup_first_outcome(*app.setup));
}

}  // namespace parlox::cli::tui
