// The answers to the App's dialogs, and the refusals asked before a question
// whose answer parloxd would have to carry out.
#include <algorithm>

#include "cli/tui/app.hpp"
#include "cli/tui/form.hpp"

namespace parlox::cli::tui {
namespace {

bool is(Key key, char32_t c) { return key == key::ch(c); }

// Reads the device from the edited document, not from the file. A missing key, or a value that is
// not a string, gives an empty string.
std::string device_being_edited(const App& app) {
    const tomldoc::Value* value = toml_get_path(app.config.document.values(), "audio.device");
    return value && value->as_string() ? *value->as_string() : std::string();
}

// The editor a DeleteEntry dialog came from.
ConfigScreen& entry_editor(App& app) {
    // A DeleteEntry dialog carries only an index and a label, so the editor is found again from
    // the top screen. The index is meaningful only in the editor that opened the dialog.
    if (app.top() == Screen::ProfileConfig && app.profile_config) return *app.profile_config;
    return app.config;
}

}  // namespace

std::string_view start_hint(service::InitSystem init) {
    switch (init) {
    case service::InitSystem::Systemd: return "systemctl --user enable --now parlox.service";
    case service::InitSystem::OpenRc: return "rc-update --user add parlox default && rc-service --user parlox start";
    case service::InitSystem::None: break;
    }
    // Also the answer for InitSystem::None: with no service to enable, the daemon is started by
    // hand in the background.
    return "parloxd &";
}

// Maps what was waiting to the effect that carries it out. An alternative without a branch here
// falls through to the empty effect, so a new one does nothing until it is added.
Effect after_config_edits(const AfterWrite& then) {
    return std::visit(
        [](const auto& a) -> Effect {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, after::Quit>) return effect::Quit{};
            if constexpr (std::is_same_v<A, after::EditFile>) return effect::EditConfig{};
            if constexpr (std::is_same_v<A, after::OpenSetup>) return effect::OpenSetupWizard{};
            if constexpr (std::is_same_v<A, after::OpenProfile>) return effect::LoadProfileEditor{a.name};
            return {};
        },
        then);
}

// The words must read well after "cannot", since not_running_text puts them there; the default
// keeps that sentence whole for other actions.
std::string_view recording_action_verb(ipc::RecordingAction action) {
    switch (action) {
    case ipc::RecordingAction::Retry: return "retry";
    case ipc::RecordingAction::Copy: return "copy";
    case ipc::RecordingAction::Name: return "name a speaker";
    case ipc::RecordingAction::Summarize: return "summarize";
    case ipc::RecordingAction::Delete: return "delete";
    default: return "do that";
    }
}

// For "retry" under systemd this gives "cannot retry: parloxd is not running. Start it with
// systemctl --user enable --now parlox.service".
std::string not_running_text(std::string_view verb, service::InitSystem init) {
    return "cannot " + std::string(verb) + ": parloxd is not running. Start it with " + std::string(start_hint(init));
}

// Decision: the refusal needs the last answer to say that parloxd is not
// running; before any answer, or when it does not answer, the request goes
// and its job words the failure.
std::optional<Notice> clear_history_blocker(const App& app) {
    if (daemon_not_running(app)) return error_notice(not_running_text("clear the history", app.init_system));
    if (app.history.clearing) return warning_notice("still clearing the history: wait for parloxd's answer");
    return std::nullopt;
}

// The stopped daemon is reported before a busy recording, since waiting for an answer would be no
// use then. A request without an id is looked up under the empty string, the same key
// send_recording_action marks.
std::optional<Notice> recording_action_allowed(const App& app, const RecordingRequest& action) {
    if (daemon_not_running(app)) return error_notice(not_running_text(recording_action_verb(action.request.action), app.init_system));
    const std::string id = action.request.id.value_or(std::string());
    if (app.recordings.in_flight.contains(id)) {
        return warning_notice("still working on " + action.label + ": wait for parloxd's answer");
    }
    return std::nullopt;
}

// Checks again even when the question was allowed earlier, because the daemon may have stopped or
// the recording become busy while the dialog stood open. A refusal becomes the notice and nothing
// is sent.
Effect send_recording_action(App& app, const RecordingRequest& action) {
    if (std::optional<Notice> refused = recording_action_allowed(app, action)) {
        app.notice = std::move(refused);
        return {};
    }
    app.notice = info_notice(recordings_progress_text(app.recordings, action));
    // Marked before the effect is returned, so a second request for the same id is refused while
    // the first is still out.
    mark_recording_busy(app.recordings, action.request.id.value_or(std::string()));
    return effect::SendRecordingAction{action};
}

// Takes the wizard out of the App first and then works out from the moved copy what must be
// stopped. Does nothing when no wizard is open, so calling it twice is harmless.
Effect leave_setup(App& app) {
    if (!app.setup) return {};
    SetupScreen wizard = std::move(*app.setup);
    app.setup.reset();
    // The wizard may exist without being on top; popping then would close some other screen.
    if (app.top() == Screen::Setup) {
        pop_screen(app);
        app.home_cursor = 0;
    }
    std::vector<Effect> effects;
    if (wizard.meter_running) effects.push_back(effect::StopMeter{});
    if (setup_sample_playing(wizard)) effects.push_back(effect::CancelSetupTest{});
    if (wizard.download) {
        // Kept in the list of downloads, so that the way out waits for its
        // end and removes what it leaves behind.
        const bool listed = std::any_of(app.downloads.begin(), app.downloads.end(),
                                        [&](const DownloadEntry& d) { return d.job == wizard.download->job; });
        // Matched by job number, so a download already in the list is not entered twice.
        if (!listed) app.downloads.push_back(*wizard.download);
        effects.push_back(effect::CancelDownload{wizard.download->job});
    }
    return collapse_effects(std::move(effects));
}

// The dialog is no longer in the App here, so a branch that simply returns closes it, and one that
// should remain must go through stay. Some questions stay open on an unknown key, such as those
// about unsaved edits; others take every key but y as a no.
Effect dialog_handle_key(App& app, Dialog dialog, Key key) {
    // Puts the question back unchanged. The visited alternative belongs to this function's own
    // copy of the dialog, so it may be moved from.
    const auto stay = [&](Dialog d) -> Effect {
        app.dialog = std::move(d);
        return {};
    };
    return std::visit(
        [&](auto& d) -> Effect {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, dialog::UnsavedConfig>) {
                if (is(key, U'w')) {
                    // Stored before the save begins, so that the follow-up is already in place
                    // when the write ends.
                    app.after_write = d.then;
                    return save_config(app);
                }
                if (is(key, U'd')) {
                    // The edits go first; the follow-up, such as quitting or opening the file,
                    // then starts without them.
                    config_discard_edits(app.config);
                    return after_config_edits(d.then);
                }
                // Esc drops both the question and what was to follow; the edits remain.
                if (key == key::Esc) return {};
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::UnsavedProfile>) {
                if (is(key, U'w')) {
                    app.after_write = d.then;
                    return save_profile(app);
                }
                if (is(key, U'd')) {
                    // Dropping the edits has three endings: quitting discards the whole editor,
                    // editing the file keeps it, and anything else leaves the profile editor's
                    // screen.
                    if (std::holds_alternative<after::Quit>(d.then)) {
                        app.profile_config.reset();
                        return effect::Quit{};
                    }
                    if (std::holds_alternative<after::EditFile>(d.then)) {
                        // The edits go, the editor stays: its screen is on
                        // top and shows the file once it is read again.
                        if (app.profile_config) config_discard_edits(*app.profile_config);
                        return effect::EditProfileFile{d.name};
                    }
                    leave_profile_editor(app);
                    return {};
                }
                if (key == key::Esc) return {};
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::Keys>) {
                // Any key closes the key list, and that key does nothing else.
                return {};
            } else if constexpr (std::is_same_v<D, dialog::DeleteEntry>) {
                if (is(key, U'd')) {
                    app.notice = config_delete_entry(entry_editor(app), d.index, d.label);
                    return {};
                }
                if (key == key::Esc) return {};
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::RestartAnyway>) {
                if (!is(key, U'y')) {
                    app.notice = warning_notice("restart skipped: daemon is not answering");
                    return {};
                }
                // Refused even after a y, as long as the configuration has a load error.
                if (app.config.load_error) {
                    app.notice = error_notice(
                        "not restarted: config.toml does not load, and the daemon would start on defaults. e opens "
                        "it to fix it.");
                    return {};
                }
                app.notice = info_notice("restarting the daemon");
                return effect::ForceRestart{};
            } else if constexpr (std::is_same_v<D, dialog::ConfigChangedOnDisk>) {
                // Leaves after_write alone, so the plan survives the overwrite. If the person
                // chose w in order to quit, o still leads to quitting, while l and Esc clear it
                // and the interface stays open.
                if (is(key, U'o')) return effect::WriteConfigOver{};
                if (is(key, U'l')) {
                    app.after_write.reset();
                    return effect::ReadConfig{};
                }
                if (key == key::Esc) {
                    app.after_write.reset();
                    app.notice = info_notice("not saved");
                    return {};
                }
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::DropSetupAnswers>) {
                if (is(key, U'd')) {
                    // The wizard is dropped before the main editor is looked at, and its stop
                    // effects are held in left, so each path below has to return them.
                    Effect left = leave_setup(app);
                    if (!d.quitting) return left;
                    // With nothing unsaved, the stops are placed ahead of Quit in the combined
                    // effect.
                    if (!has_unsaved_changes(app.config)) return collapse_effects({std::move(left), effect::Quit{}});
                    // config.toml's own edits get their question next, with quitting as the
                    // follow-up; the wizard's stops still go out now instead of waiting for that
                    // answer.
                    app.dialog = dialog::UnsavedConfig{after::Quit{}};
                    return left;
                }
                if (key == key::Esc) return {};
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::AppendToFile>) {
                // The text and the file come from the dialog itself, so what is added is what was
                // asked about. Any other key, Esc included, declines.
                if (is(key, U'y')) return effect::SetupAction{SetupActionRequest{3, {d.text, d.file}}};
                app.notice = info_notice("not added");
                return {};
            } else if constexpr (std::is_same_v<D, dialog::SetupChangedOnDisk>) {
                if (is(key, U'o')) return effect::WriteSetup{true};
                if (key == key::Esc) {
                    app.notice = info_notice("not written");
                    return {};
                }
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::DeviceChangedOnDisk>) {
                // The device is read from the document when the answer comes, since the dialog
                // does not carry it.
                if (is(key, U'o')) return effect::SaveDevice{device_being_edited(app), true};
                if (key == key::Esc) {
                    app.notice = info_notice("not saved");
                    return {};
                }
                return stay(std::move(d));
            } else if constexpr (std::is_same_v<D, dialog::DeleteRecording>) {
                // Goes through send_recording_action, so the refusals are asked once more and the
                // recording is marked busy. Any other key keeps it.
                if (is(key, U'y')) return send_recording_action(app, d.action);
                app.notice = info_notice("kept " + d.action.label);
                return {};
            } else if constexpr (std::is_same_v<D, dialog::RetryRecording>) {
                if (is(key, U'y')) return send_recording_action(app, d.action);
                app.notice = info_notice(d.action.label + " keeps its transcript");
                return {};
            } else if constexpr (std::is_same_v<D, dialog::ClearHistory>) {
                if (!is(key, U'y')) {
                    app.notice = info_notice("kept the history");
                    return {};
                }
                // Asked again after the y, because the daemon's status may have changed since the
                // question was put.
                if (std::optional<Notice> blocked = clear_history_blocker(app)) {
                    app.notice = std::move(blocked);
                    return {};
                }
                // Set before the request leaves: clear_history_blocker reads this flag and turns
                // away a second clearing while the first is unanswered.
                app.history.clearing = true;
                app.notice = info_notice("clearing the history...");
                return effect::SendClearHistory{};
            } else if constexpr (std::is_same_v<D, dialog::DeleteProfile>) {
                // No notice is set on y; only the refusal is worded here.
                if (is(key, U'y')) return effect::DeleteProfileFile{d.name};
                app.notice = info_notice("kept " + d.name);
                return {};
            }
        },
        dialog);
}

}  // namespace parlox::cli::tui
