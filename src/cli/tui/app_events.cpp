// What comes back to the App: daemon status replies, the tick, and the result
// of every job and of every effect run outside the loop, each worded for the
// notice line and followed by the effects it asks for.
#include <algorithm>

#include "cli/tui/app.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/schema.hpp"
#include "config/profile_names.hpp"

namespace parlox::cli::tui {
namespace {

using namespace std::chrono_literals;

// A status that still shows the daemon unswitched is taken as normal until this long after the
// switch began; check_pending_switch then calls it a restart that did not happen. It takes an
// arriving status to notice, so kSwitchGiveUp must be the longer of the two.
constexpr auto kSwitchRestartWait = 5s;
// Checked by the tick alone, so a pending switch ends even when no status arrives at all.
constexpr auto kSwitchGiveUp = 10s;
// A lower peak replaces the held one only after this time; meter_update compares against it.
constexpr auto kPeakHold = 1500ms;
// How long the meter may take to give its first level before the screen says
// why none came.
constexpr auto kMicOpenLimit = 5s;

// Null while no status has come and also when the last one holds something other than Info, so
// callers test one pointer for both. The pointer reaches into app.status and must not be used
// after that is assigned anew.
const ipc::DaemonInfo* full_info(const App& app) {
    if (!app.status) return nullptr;
    const auto* info = std::get_if<daemon_status::Info>(&*app.status);
    return info ? &info->info : nullptr;
}

// A missing and an empty profile name both become "base", so the result can be compared with a
// switch target and put into a notice without another check.
std::string profile_of(const ipc::DaemonInfo& info) {
    return info.profile && !info.profile->empty() ? *info.profile : std::string("base");
}

// The separator goes in only once there is text before it: {"a", "b"} with "; " gives "a; b", one
// part stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::string shown_path(const App& app, const std::filesystem::path& path) { return home_display(path, app.env); }

// "config.toml <reason>, so it was written from scratch; ..." for a write
// over a file that did not parse.
std::optional<std::string> fresh_write_warning(const App& app, const BaseWritten& written) {
    // Set only when the write replaced a file that could not be read as config; an ordinary write
    // leaves it empty and yields no warning.
    const auto& replaced = written.outcome.write_outcome;
    if (!replaced) return std::nullopt;
    return "config.toml " + replaced->reason + ", so it was written from scratch; the old file is " +
           shown_path(app, replaced->backup_path);
}

// The backup made by the write itself comes first; the one kept from an unparsable file is used
// when there is no other. Nullopt means there is no old file to name.
std::optional<std::filesystem::path> backup_of(const BaseWritten& written) {
    if (written.backup) return written.backup;
    if (written.outcome.write_outcome) return written.outcome.write_outcome->backup_path;
    return std::nullopt;
}

// Relies on refresh_active_profile, which leaves active_profile empty for "base". A true result
// therefore also means active_profile can be dereferenced, as the callers do when they word their
// notes.
bool active_profile_sets(const App& app, std::string_view key) {
    return app.config.active_profile && app.config.active_profile_keys.contains(key);
}

// ---- Status and tick ----

Effect on_status(App& app, app_event::Status& event) {
    const bool was_full = status_full(app);
    std::optional<std::string> old_profile;
    std::uint64_t old_start = 0;
    // The old profile and start time are copied out here because full_info points into app.status,
    // which is overwritten just below.
    if (const ipc::DaemonInfo* before = full_info(app)) {
        old_profile = before->profile;
        old_start = before->started_at;
    }
    app.status = std::move(event.status);
    refresh_active_profile(app);
    // Must follow the assignment of app.status, since the pending switch is judged by the new
    // reply. When it ends, the list is loaded whatever else changed.
    const bool ended = check_pending_switch(app);
    if (ended) return effect::LoadProfiles{};
    if (const ipc::DaemonInfo* now = full_info(app)) {
        // Three changes make the profile list out of date: the first full reply after none,
        // another profile, and another start time, which means a daemon that restarted even on the
        // same profile. The raw optional is compared, so going from no name to "base" counts as a
        // change too.
        if (!was_full || now->profile != old_profile || now->started_at != old_start) return effect::LoadProfiles{};
    }
    return {};
}

// Why no level came within the limit, as the input stands.
std::string mic_opening_failure(const MicFormat& format) {
    const std::string limit = std::to_string(kMicOpenLimit.count()) + " s";
    switch (format.kind) {
    case MicFormat::Kind::Probing:
        return "the microphone did not open in " + limit + ": the sound server or the device does not answer";
    case MicFormat::Kind::Failed: return "the microphone did not open: " + format.message;
    // A known format means the device did open, so the text after the switch blames missing sound
    // and not the opening.
    case MicFormat::Kind::Known: break;
    }
    return "no sound came from the microphone in " + limit + ": the device or the sound server delivers none";
}

// A meter that gave no level within the limit says why instead of opening
// on and on; a level that comes later lifts it.
void limit_meter_opening(App& app) {
    // A job number of 0 is passed over, so no limit runs without a meter. At 4.9 s after
    // meter_began nothing happens; at 5 s the checks below decide.
    if (app.meter_job == 0 || app.now() - app.meter_began < kMicOpenLimit) return;
    // The meter screen is otherwise created by its first reading, and here there may have been
    // none.
    if (!app.meter) app.meter.emplace();
    MicScreen& meter = *app.meter;
    // A level proves the meter works, and an error already shown must not be overwritten. Since
    // this function sets the error itself, the check also keeps later ticks from repeating the
    // work.
    if (meter.level || meter.error) return;
    meter.error = mic_opening_failure(meter.format);
    // Marks the error as one that only stands for waiting, so that meter_update may clear it on
    // the next level. Errors reported by the meter do not carry this mark.
    meter.gave_up_opening = true;
}

// Besides moving the tick on in each open editor, this is where waiting comes to an end: both the
// meter's opening and a pending switch are given up here by the clock, without needing a reply.
Effect on_tick(App& app) {
    ++app.tick;
    app.config.tick = app.tick;
    if (app.profile_config) app.profile_config->tick = app.tick;
    if (app.setup) app.setup->tick = app.tick;
    limit_meter_opening(app);
    auto& pending = app.profiles.pending;
    // check_pending_switch settles a switch when a full status arrives. This is the fallback for
    // when none has done so within 10 s.
    if (!pending || app.now() - pending->began < kSwitchGiveUp) return {};
    // With full info on hand the last known profile can be named; without it the only thing to
    // report is that the daemon has not come back to the target.
    if (const ipc::DaemonInfo* info = full_info(app)) {
        app.notice = warning_notice("the restart did not happen: parloxd is still on " + profile_of(*info));
    } else {
        app.notice = warning_notice("parloxd is not back since the switch to " + pending->target);
    }
    pending.reset();
    return effect::LoadProfiles{};
}

// ---- config.toml written, read again, the device saved ----

Effect on_config_written(App& app, app_event::ConfigWritten& event) {
    if (!event.result) {
        WriteFailure& failure = event.result.error();
        switch (failure.kind) {
        case WriteFailure::Kind::Refused:
            app.notice = error_notice("not saved: " + failure.text);
            // Nothing was written, so the step that was to follow must not run after some later
            // save.
            app.after_write.reset();
            return {};
        case WriteFailure::Kind::ChangedOnDisk: app.dialog = dialog::ConfigChangedOnDisk{failure.text}; return {};
        case WriteFailure::Kind::ReloadFailed: {
            // The write itself went through, so the edits count as saved even though the file
            // could not be loaded back. load_error keeps the reason.
            mark_saved(app.config.document);
            app.config.load_error = failure.text;
            const std::string text = "saved, but re-reading it failed: " + failure.text;
            app.notice = warning_notice(text);
            // Quitting still goes ahead, without a restart and with the warning repeated on exit.
            // The other follow-ups are discarded, as the file they would build on does not load.
            const std::optional<AfterWrite> then = std::exchange(app.after_write, std::nullopt);
            if (then && std::holds_alternative<after::Quit>(*then)) {
                app.exit_lines.push_back(text);
                return effect::Quit{};
            }
            return {};
        }
        }
        return {};
    }
    auto* written = std::get_if<BaseWritten>(&*event.result);
    if (!written) return {};  // a profile's write comes as its own event
    // The notices and warnings are gathered before written->loaded is moved into the editor
    // further down; reading them after that would find moved-from data.
    app.config_notes = written->loaded.notices;
    for (const std::string& warning : written->warnings) {
        app.config_notes.push_back(warning_notice("warning: " + warning));
    }
    if (app.config.write_unchanged) {
        app.config_notes.push_back(
            info_notice("A new config: parlox setup once installs the uinput rule, the service and a keybinding."));
    }
    if (auto fresh = fresh_write_warning(app, *written)) app.config_notes.push_back(warning_notice(std::move(*fresh)));
    config_replace_documents(app.config, std::move(written->loaded));
    // This restart comes from a save, not from the restart key. With the flag cleared,
    // on_restart_done reports a daemon that does not answer as a skipped restart instead of
    // opening the RestartAnyway dialog.
    app.restart_by_key = false;

    const std::string path = shown_path(app, written->path);
    const Notice restarting = info_notice("saved " + path + ", restarting the daemon");
    // Taken and cleared in one step, so the follow-up runs once and cannot leak into the next
    // save.
    const std::optional<AfterWrite> then = std::exchange(app.after_write, std::nullopt);
    // Set before the visit so every branch that restarts shares it; only the EditFile branch puts
    // another text in its place.
    app.notice = restarting;
    if (!then) return effect::Restart{};
    return std::visit(
        [&](const auto& a) -> Effect {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, after::Quit>) {
                app.exit_lines.push_back("Saved " + path + ".");
                // The program does not leave yet. on_restart_done sees this flag and returns the
                // Quit, so the outcome of the restart can still be printed among the exit lines.
                app.quit_after_restart = true;
                return effect::Restart{};
            } else if constexpr (std::is_same_v<A, after::EditFile>) {
                // No restart is requested on this path, as the file is about to be edited by hand,
                // so the notice must not announce one. on_config_read_again tells the user how to
                // restart afterwards.
                app.notice = success_notice("saved " + path);
                return effect::EditConfig{};
            } else if constexpr (std::is_same_v<A, after::OpenSetup>) {
                return collapse_effects({effect::Restart{}, effect::OpenSetupWizard{}});
            } else if constexpr (std::is_same_v<A, after::OpenProfile>) {
                return collapse_effects({effect::Restart{}, effect::LoadProfileEditor{a.name}});
            } else {
                return effect::Restart{};
            }
        },
        *then);
}

// On failure the documents in the editor stay as they were and only load_error changes. On success
// the file's contents replace them, but the daemon is not restarted.
Effect on_config_read_again(App& app, app_event::ConfigReadAgain& event) {
    if (!event.result) {
        app.notice = error_notice("config.toml no longer loads, so w is off until e fixes it: " + event.result.error());
        app.config.load_error = event.result.error();
    } else {
        // Copied before the result is moved on the next line.
        app.config_notes = event.result->notices;
        config_replace_documents(app.config, std::move(*event.result));
        app.notice = info_notice("read config.toml again; r restarts the daemon with it");
    }
    // The list on the Profiles screen is refreshed after either outcome; on other screens nothing
    // further is asked for.
    if (app.top() == Screen::Profiles) return effect::LoadProfiles{};
    return {};
}

// Counterpart of on_config_written for a save of the single key audio.device. Only that key is
// marked as written, so other unsaved edits in the Config screen remain unsaved, and after_write
// is not touched.
Effect on_device_saved(App& app, app_event::DeviceSaved& event) {
    if (!event.result) {
        const WriteFailure& failure = event.result.error();
        switch (failure.kind) {
        case WriteFailure::Kind::Refused: app.notice = error_notice("not saved: " + failure.text); break;
        case WriteFailure::Kind::ChangedOnDisk: app.dialog = dialog::DeviceChangedOnDisk{failure.text}; break;
        case WriteFailure::Kind::ReloadFailed:
            // The device did reach the disk, so this one key is settled although the reload
            // failed. No restart follows in this case.
            mark_key_saved(app.config.document, "audio.device");
            app.notice = warning_notice("saved, but re-reading it failed: " + failure.text);
            break;
        }
        return {};
    }
    BaseWritten& written = *event.result;
    app.config_notes = written.loaded.notices;
    config_mark_key_written(app.config, "audio.device", written.loaded);
    std::string note;
    // Without this note the user would restart and find the microphone unchanged: with an active
    // profile "work" that sets audio.device, the notice ends in "; work sets its own device, which
    // stays in use while it is active".
    if (active_profile_sets(app, "audio.device")) {
        note = "; " + *app.config.active_profile + " sets its own device, which stays in use while it is active";
    }
    // Decision: the notice names the file written, not the device.
    app.notice =
        info_notice("saved [audio] device to " + shown_path(app, written.path) + ", restarting the daemon" + note);
    return effect::Restart{};
}

// ---- The restart ----

std::string_view restart_command(service::InitSystem init) {
    switch (init) {
    case service::InitSystem::Systemd: return "systemctl --user restart parlox.service";
    case service::InitSystem::OpenRc: return "rc-service --user parlox restart";
    case service::InitSystem::None: break;
    }
    return "restart";
}

// Everything but OpenRC gets the journalctl hint, the None case included.
std::string_view restart_log(service::InitSystem init) {
    if (init == service::InitSystem::OpenRc) return "the daemon log under $XDG_STATE_HOME/parlox/parloxd.log";
    return "journalctl --user -u parlox -e";
}

// Builds two wordings of one outcome: a notice for the running screen and quit_words for the
// terminal after leaving. Which one is used depends on quit_after_restart, set by a save that was
// to end in quitting.
Effect on_restart_done(App& app, const app_event::RestartDone& event) {
    // Read and cleared together, so a key press counts for one outcome only.
    const bool by_key = std::exchange(app.restart_by_key, false);
    const RestartOutcome& outcome = event.outcome;
    const bool quitting = app.quit_after_restart;
    Notice notice;
    std::string quit_words;
    // Fills both texts, because "press r later" is of no use once the program has quit; the exit
    // line names a command to run instead.
    const auto busy = [&](const std::string& state) {
        notice = warning_notice("restart skipped: daemon is " + state + ", press r later");
        quit_words = "Restart skipped: the daemon is " + state + ". Run parlox restart when it is done.";
    };
    switch (outcome.kind) {
    case RestartKind::Restarted: notice = success_notice("daemon restarted"); break;
    case RestartKind::Busy: busy(outcome.state); break;
    case RestartKind::NotAnswering:
        // Only a restart asked for by key may lead to a question. One that follows a save is
        // reported as skipped, and one on the way out must not hold up the exit with a dialog.
        if (by_key && !quitting) {
            // A dialog already open is not replaced; the notice then tells how to get the question
            // back. Otherwise the old notice is removed so it does not linger behind the new
            // dialog.
            if (!app.dialog) {
                app.dialog = dialog::RestartAnyway{};
                app.notice.reset();
            } else {
                app.notice = warning_notice("restart skipped: daemon is not answering; r asks to restart it anyway");
            }
            return {};
        }
        // Reuses the busy wording, giving "restart skipped: daemon is not answering, press r
        // later".
        busy("not answering");
        break;
    case RestartKind::CommandFailed:
        notice = error_notice(std::string(restart_command(outcome.init_system)) + " failed: see " +
                              std::string(restart_log(outcome.init_system)));
        break;
    case RestartKind::NoService:
        notice = warning_notice(
            "no parlox service installed: restart the daemon for the new config to take effect (pkill parloxd; sleep "
            "0.2; parloxd &)");
        break;
    }
    // Only the skipped cases have their own exit wording; for the others the notice text serves
    // both places.
    if (quit_words.empty()) quit_words = notice.text;
    if (!quitting) {
        app.notice = std::move(notice);
        return {};
    }
    app.exit_lines.push_back(quit_words);
    app.notice = Notice{quit_words, notice.kind};
    return effect::Quit{};
}

// ---- Editors and the wizard ----

ConfigScreen* editor_of(App& app, EditorKind which) {
    switch (which) {
    case EditorKind::Main: return &app.config;
    case EditorKind::Profile: return app.profile_config ? &*app.profile_config : nullptr;
    case EditorKind::Setup: return app.setup ? &app.setup->editor : nullptr;
    }
    return nullptr;
}

Notice verdict_notice(std::string text, const KeyTestVerdict& verdict) {
    return verdict.ok ? success_notice(std::move(text)) : error_notice(std::move(text));
}

// A result can arrive after its editor was closed. For the wizard it is then dropped; for the
// other editors the verdict is still shown as a notice, and only storing it on the row is skipped.
Effect on_key_tested(App& app, const app_event::KeyTested& event) {
    if (event.which == EditorKind::Setup) {
        if (!app.setup) return {};
        app.notice = setup_key_test_notice(*app.setup, event.verdict);
        return {};
    }
    const SettingRow* row = setting_hint(event.key);
    // A key without a row in the schema is simply called "key" in the notice.
    const std::string_view label = row ? row->label : std::string_view("key");
    app.notice = verdict_notice(key_test_notice_text(label, event.verdict), event.verdict);
    if (ConfigScreen* editor = editor_of(app, event.which)) {
        // Overwrites whatever state the key had, so the row shows the latest verdict.
        editor->key_tests[event.key] = KeyTestState{false, event.verdict};
    }
    return {};
}

Effect on_download_progress(App& app, app_event::DownloadProgress& event) {
    // Done before the check for the wizard, so a download that ends after the wizard was closed
    // still leaves the list. It also has to come before event.message is moved away.
    if (event.message.ended) {
        std::erase_if(app.downloads, [&](const DownloadEntry& d) { return d.job == event.job; });
    }
    if (!app.setup) return {};
    return apply_setup_outcome(app,
                               setup_take_result(*app.setup, SetupDownloadResult{event.job, std::move(event.message)}));
}

Effect on_system_checks(App& app, app_event::SystemChecksDone& event) {
    if (!app.setup) return {};
    setup_take_checks(*app.setup, std::move(event.results));
    const std::size_t rows = setup_check_count(*app.setup);
    // The new results may have fewer rows than before. With 5 rows a cursor at 7 moves to 4; with
    // no rows it goes to 0, which also avoids the unsigned wrap of rows - 1.
    app.setup->checks_cursor = std::min(app.setup->checks_cursor, rows == 0 ? 0 : rows - 1);
    return {};
}

Effect on_service_installed(App& app, const app_event::ServiceInstalled& event) {
    if (!event.steps) {
        app.notice = error_notice(event.steps.error());
    } else {
        app.notice = success_notice(joined(*event.steps, "; "));
    }
    if (!app.setup) return {};
    // The checks run again after a failure as well, since some of the steps may have taken effect.
    std::vector<Effect> effects{effect::RunSystemChecks{setup_check_request(*app.setup)}};
    // Restart is asked for only when the event wants it and the last status was a full one,
    // meaning there is a daemon to restart.
    if (event.restart && status_full(app)) effects.push_back(effect::Restart{});
    return collapse_effects(std::move(effects));
}

Effect on_udev_rule_installed(App& app, const app_event::UdevRuleInstalled& event) {
    if (event.failures.empty()) {
        app.notice = success_notice(
            "installed the udev rule and joined the input group; log out and back in if uinput still says denied");
    } else {
        app.notice = error_notice("not all of it worked: " + joined(event.failures, "; "));
    }
    if (!app.setup) return {};
    // Set even when parts failed: it records that the fix was tried, while udev_rule_installed
    // below needs a run without failures.
    app.setup->system_fix_done = true;
    if (event.failures.empty()) app.setup->udev_rule_installed = true;
    return effect::RunSystemChecks{setup_check_request(*app.setup)};
}

// Takes the result of the wizard's write. The wizard may have been closed in the meantime, so each
// path has a form that only sets the notice.
Effect on_setup_written(App& app, app_event::SetupWrittenEvent& event) {
    if (!event.result) {
        const WriteFailure& failure = event.result.error();
        switch (failure.kind) {
        case WriteFailure::Kind::Refused: app.notice = error_notice("not written: " + failure.text); return {};
        case WriteFailure::Kind::ChangedOnDisk: app.dialog = dialog::SetupChangedOnDisk{failure.text}; return {};
        case WriteFailure::Kind::ReloadFailed: {
            const Notice notice = warning_notice("written, but reading it back failed: " + failure.text);
            if (!app.setup) {
                app.notice = notice;
                return {};
            }
            // The wizard is told of the error so it can settle its own state, but its notice is
            // replaced: the file was written, and only reading it back failed.
            SetupOutcome outcome = setup_take_result(*app.setup, SetupWriteResult{std::unexpected(failure.text)});
            outcome.notice = notice;
            return apply_setup_outcome(app, std::move(outcome));
        }
        }
        return {};
    }
    SetupWritten& written = *event.result;
    const BaseWritten& base = written.written;
    // base refers into event.result, which is moved into the wizard further down. Notes, warnings
    // and the final notice are therefore all built before that move.
    app.config_notes = base.loaded.notices;
    if (auto fresh = fresh_write_warning(app, base)) app.config_notes.push_back(warning_notice(std::move(*fresh)));
    std::vector<std::string> shared;
    // Collects the written keys that the active profile overrides. If the wizard wrote
    // audio.device and the profile "work" sets it, the note says that work sets audio.device too.
    for (const std::string& key : written.keys) {
        if (active_profile_sets(app, key)) shared.push_back(key);
    }
    if (!shared.empty()) {
        // Kept in exit_note as well as among the config notes, so the text is not tied to the
        // screen's list of notes.
        app.exit_note = "the active profile " + *app.config.active_profile + " sets " + joined(shared, ", ") +
                        " too, so its values stay in use while it is active";
        app.config_notes.push_back(warning_notice(*app.exit_note));
    }
    std::string backup_text;
    if (auto backup = backup_of(base)) backup_text = "; the old file is " + shown_path(app, *backup);
    // Composed while base is still intact, then put over whatever notice the wizard returns.
    const Notice notice = success_notice("wrote " + shown_path(app, base.path) + backup_text);
    Effect applied;
    if (app.setup) {
        SetupOutcome outcome = setup_take_result(*app.setup, SetupWriteResult{std::move(written)});
        outcome.notice = notice;
        applied = apply_setup_outcome(app, std::move(outcome));
    } else {
        app.notice = notice;
    }
    // With no full status there is no daemon known to be running, so only the wizard's own effect
    // is returned.
    if (!status_full(app)) return applied;
    return collapse_effects({std::move(applied), effect::Restart{}});
}

Effect on_sample_played(App& app, app_event::SamplePlayed& event) {
    // A sample that does not belong to the open wizard, such as one from an earlier run, is
    // ignored, its error included.
    if (!app.setup || !setup_sample_of(*app.setup, event.job)) return {};
    // The error is read before the result is moved into the wizard.
    if (!event.result) app.notice = error_notice("the sample failed: " + event.result.error());
    setup_sample_done(*app.setup, std::move(event.result));
    return {};
}

// ---- Recordings and history ----

Effect load_recording(const App& app, std::optional<ReaderContentRequest> request) {
    if (!request || app.top() != Screen::Recordings) return {};
    return effect::LoadRecording{std::move(*request)};
}

// The list is stored whichever screen is on top; only loading the selected recording depends on
// the screen.
Effect on_recordings_listed(App& app, app_event::RecordingsListed& event) {
    return load_recording(app, apply_recording_list(app.recordings, std::move(event.list)));
}

Effect on_recording_action_done(App& app, const app_event::RecordingActionDone& event) {
    const RecordingActionReply& reply = event.reply;
    if (reply.error) {
        app.notice = error_notice(*reply.error);
    } else {
        app.notice = success_notice(recordings_reply_text(app.recordings, reply));
    }
    // Called after failures too, and before the screen check, so the request is finished even if
    // the user has moved on. The last argument tells whether the action succeeded.
    std::optional<ReaderContentRequest> again = finish_recording_request(app.recordings, reply.action, !reply.error);
    if (app.top() != Screen::Recordings) return {};
    return collapse_effects({effect::ReloadRecordings{}, load_recording(app, std::move(again))});
}

Effect on_history_loaded(App& app, app_event::HistoryLoaded& event) {
    HistoryScreen& history = app.history;
    history.loaded = true;
    history.complete = event.entries.complete;
    // The job does not see the configuration: whether dictations are kept
    // is the edited config.toml's.
    history.kept = event.entries.kept && history_setting(app);
    history.entries = std::move(event.entries.entries);
    history.error = event.entries.error;
    // Uses the size of the new list, so it has to follow the assignment above. With 10 entries a
    // cursor at 12 becomes 9, and an empty list puts it at 0.
    history.cursor = std::min(history.cursor, history.entries.empty() ? 0 : history.entries.size() - 1);
    if (event.entries.error) app.notice = error_notice(*event.entries.error);
    return {};
}

Effect on_history_cleared(App& app, const app_event::HistoryCleared& event) {
    // Cleared for both outcomes, otherwise a failed clearing would leave the screen looking busy.
    app.history.clearing = false;
    if (!event.result) {
        app.notice = error_notice(event.result.error());
        return {};
    }
    app.notice = success_notice("history cleared");
    if (app.top() == Screen::History) return effect::LoadHistory{};
    return {};
}

// ---- Profiles ----

Effect on_profiles_listed(App& app, app_event::ProfilesListed& event) {
    // Remembered now because event.list is moved into the screen data before the second check.
    const bool listed = event.list.has_value();
    if (!listed) app.notice = error_notice(event.list.error());
    set_profiles_data(app.profiles, std::move(event.list));
    // Skipped after a failed listing, so the active profile and its keys stay as they were instead
    // of being worked out from an error.
    if (listed) refresh_active_profile(app);
    return {};
}

// Turns the reply to a switch request into a notice and, when the switch is under way, into the
// PendingSwitch that later statuses are measured against. check_pending_switch or the tick ends
// it.
Effect on_switch_answered(App& app, const app_event::ProfileSwitchAnswered& event) {
    app.switch_asked.reset();
    return std::visit(
        [&](const auto& a) -> Effect {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, switch_answer::Failed>) {
                app.notice = error_notice(a.error);
                app.profiles.stale = false;  // nothing switched
                return {};
            } else if constexpr (std::is_same_v<A, switch_answer::Switching>) {
                app.notice = info_notice("switching to " + a.name + "...");
                PendingSwitch pending;
                pending.target = a.name;
                pending.began = app.now();
                // A daemon that gives full info is expected to restart, so its start time is noted
                // and a different one will show that it came back. Without full info by_restart is
                // not set, and seeing the target's name in a status is enough.
                if (const ipc::DaemonInfo* info = full_info(app)) {
                    pending.by_restart = true;
                    pending.started_at = info->started_at;
                    pending.before = profile_of(*info);
                } else if (app.profiles.list && app.profiles.list->active) {
                    pending.before = *app.profiles.list->active;
                } else {
                    pending.before = "base";
                }
                app.profiles.pending = std::move(pending);
                return collapse_effects({effect::LoadProfiles{}, effect::WatchStatus{}});
            } else if constexpr (std::is_same_v<A, switch_answer::AlreadyOn>) {
                app.notice = info_notice("already on " + a.name);
                return effect::LoadProfiles{};
            } else if constexpr (std::is_same_v<A, switch_answer::Restarting>) {
                app.notice = warning_notice("parloxd is restarting; try again in a moment");
                app.profiles.stale = false;  // nothing switched
                return {};
            } else {
                app.notice = info_notice(a.text);
                return effect::LoadProfiles{};
            }
        },
        event.answer);
}

Effect on_profile_made(App& app, const app_event::ProfileMade& event) {
    if (!event.name) {
        app.notice = error_notice(event.name.error());
        return {};
    }
    const std::string& name = *event.name;
    app.notice = info_notice("made " + config::profile_file_label(name));
    // The selection is set by name while the list is still the old one; the LoadProfiles below
    // brings in the new entry.
    select_profile(app, name);
    Effect open = open_profile_or_ask(app, name, true);
    return collapse_effects({effect::LoadProfiles{}, std::move(open)});
}

Effect on_profile_deleted(App& app, const app_event::ProfileDeleted& event) {
    if (event.name) {
        app.notice = info_notice("deleted " + config::profile_file_label(*event.name));
    } else {
        app.notice = error_notice(event.name.error());
    }
    // Reloaded after a failure too, so the screen shows what is really on disk.
    return effect::LoadProfiles{};
}

// Checks each level before the name, so a closed editor or one without a profile gives false.
bool editing_profile(const App& app, std::string_view name) {
    return app.profile_config && app.profile_config->profile && app.profile_config->profile->name == name;
}

Effect on_profile_opened(App& app, app_event::ProfileOpened& event) {
    if (!event.state) {
        app.notice = error_notice("cannot open " + event.name + " in Config: " + event.state.error());
        return {};
    }
    ProfileEditorState& state = *event.state;
    // Copied before state is moved into the editor by either branch below.
    app.profile_notes = state.loaded.notices;
    // If this profile is already open, its editor takes the new contents in place; a different one
    // gets a fresh editor.
    if (editing_profile(app, state.profile.name)) {
        config_replace_profile(*app.profile_config, std::move(state));
    } else {
        app.profile_config = config_editor_for_profile(std::move(state));
    }
    // Guards against stacking the same screen twice when an open profile is loaded again.
    if (app.top() != Screen::ProfileConfig) push_screen(app, Screen::ProfileConfig);
    if (!event.keep_notice) app.notice.reset();
    return {};
}

Effect on_profile_written(App& app, app_event::ProfileWrittenEvent& event) {
    if (!event.result) {
        app.notice = error_notice("not saved: " + event.result.error());
        app.after_write.reset();
        return {};
    }
    ProfileWritten& written = *event.result;
    // Name and active flag are copied because written.state is moved away a few lines below, while
    // both are needed to the end.
    const std::string name = written.state.profile.name;
    const bool active = written.active;
    app.profile_notes = written.state.loaded.notices;
    if (app.profile_config) config_replace_profile(*app.profile_config, std::move(written.state));
    app.notice = active ? info_notice("saved " + name + ", restarting the daemon")
                        : info_notice("saved " + name + " (not active)");
    std::vector<Effect> effects{effect::LoadProfiles{}};
    const auto restart = [&] {
        // Only the active profile affects the running daemon, so saving another one leaves it
        // alone.
        if (active) effects.push_back(effect::Restart{});
    };
    const std::optional<AfterWrite> then = std::exchange(app.after_write, std::nullopt);
    if (then && std::holds_alternative<after::Quit>(*then)) {
        app.exit_lines.push_back("Saved " + name + ".");
        // An active profile quits by way of the restart, with on_restart_done giving the Quit. For
        // an inactive one there is nothing to wait for and the Quit is returned at once.
        if (active) {
            app.quit_after_restart = true;
            effects.push_back(effect::Restart{});
        } else {
            effects.push_back(effect::Quit{});
        }
    } else if (then && std::holds_alternative<after::EditFile>(*then)) {
        // As with config.toml, going on to edit the file asks for no restart, so the notice that
        // announced one is replaced.
        app.notice = success_notice("saved " + name);
        effects.push_back(effect::EditProfileFile{name});
    } else if (then && std::holds_alternative<after::LeaveProfileEditor>(*then)) {
        leave_profile_editor(app);
        restart();
    } else {
        restart();
    }
    return collapse_effects(std::move(effects));
}

Effect on_profile_read_again(App& app, const app_event::ProfileReadAgain& event) {
    if (!event.result) {
        app.notice = error_notice(event.result.error());
        return {};
    }
    app.notice = info_notice("read " + event.name + " again");
    std::vector<Effect> effects{effect::LoadProfiles{}};
    // The editor is reloaded only if it shows this very profile; edits of another one are not
    // disturbed.
    if (editing_profile(app, event.name)) effects.push_back(effect::LoadProfileEditor{event.name});
    return collapse_effects(std::move(effects));
}

}  // namespace

// Works out which profile overrides config.toml and which keys it sets, from the loaded profile
// list and not from the daemon's status. Both fields are cleared first, so each early return means
// that no profile overrides anything.
void refresh_active_profile(App& app) {
    ConfigScreen& editor = app.config;
    editor.active_profile.reset();
    editor.active_profile_keys.clear();
    if (!app.profiles.list || !app.profiles.list->active) return;
    const std::string& name = *app.profiles.list->active;
    if (name.empty() || name == "base") return;
    editor.active_profile = name;
    for (const ProfileEntry& entry : app.profiles.list->entries) {
        if (entry.name == name) editor.active_profile_keys.insert(entry.keys.begin(), entry.keys.end());
    }
}

// Returns true once the pending switch is settled, well or badly, and has set the notice for it.
// Example with a restart: the start time was 100 when the switch began. A status with 100 after 3
// s keeps waiting, one with 100 after 6 s reports that no restart happened, and one with 160 is
// judged by its profile.
bool check_pending_switch(App& app) {
    auto& pending = app.profiles.pending;
    const ipc::DaemonInfo* info = full_info(app);
    // A status without full info, as may come while the daemon is down, decides nothing and leaves
    // the switch pending.
    if (!pending || !info) return false;
    const std::string current = profile_of(*info);
    // Refers into pending, so pending.reset() must stay behind the last use of the name.
    const std::string& expected = pending->target;
    if (pending->by_restart && info->started_at != pending->started_at) {
        if (current == expected) {
            app.notice = success_notice("on " + expected);
        } else if (info->profile_error) {
            app.notice = warning_notice(*info->profile_error);
        } else {
            app.notice = warning_notice("parloxd came back on " + current + ", not " + expected);
        }
    } else if (!pending->by_restart && current == expected) {
        app.notice = success_notice("on " + expected);
    } else {
        if (app.now() - pending->began < kSwitchRestartWait) return false;
        app.notice = warning_notice("the restart did not happen: parloxd is still on " + current);
    }
    pending.reset();
    return true;
}

// Applies one reading to the meter screen. Opened makes the format known, a level feeds the bar
// and the held peak, and a failure goes to the format or to the error depending on when it
// happened.
void meter_update(App& app, std::uint64_t job, const MeterReading& reading) {
    // A reading of an earlier run never reaches the screen.
    if (job != app.meter_job) return;
    if (!app.meter) app.meter.emplace();
    MicScreen& meter = *app.meter;
    if (const auto* opened = std::get_if<meter_reading::Opened>(&reading)) {
        meter.description = opened->description;
        meter.format = MicFormat{MicFormat::Kind::Known, opened->sample_rate, opened->channels, {}, {}};
    } else if (const auto* level = std::get_if<meter_reading::Level>(&reading)) {
        const auto now = app.now();
        // A reading without a peak of its own uses its level as the peak.
        const float peak = level->peak_dbfs.value_or(level->dbfs);
        // Only the error set by limit_meter_opening is lifted by a level; one reported by the
        // meter itself stays.
        if (meter.gave_up_opening) {
            meter.error.reset();
            meter.gave_up_opening = false;
        }
        meter.level = level->dbfs;
        meter.chunk_peak_db = peak;
        meter.analysis = level->window;
        // The held peak gives way to an equal or higher one at once, and to a lower one after 1.5
        // s. With -12 held, a reading of -20 after 1 s changes nothing, while the same reading
        // after 1.5 s takes over. An equal peak renews the time.
        if (!meter.peak || peak >= meter.peak->dbfs || now - meter.peak->at >= kPeakHold) {
            meter.peak = MicScreen::Peak{peak, now};
        }
    } else if (const auto* failed = std::get_if<meter_reading::Failed>(&reading)) {
        if (failed->opening) {
            // A failure to open is kept in the format with the list of devices;
            // limit_meter_opening can later build its message from it.
            meter.format = MicFormat{MicFormat::Kind::Failed, 0, 0, failed->error, failed->devices};
        } else {
            meter.error = failed->error;
            // This is now a reported error, so the next level must not clear it.
            meter.gave_up_opening = false;
        }
    }
}

Effect handle_event(App& app, AppEvent event) {
    // The event is taken by value and visited as a mutable reference, which lets handlers move its
    // contents into the App. The branches are chosen at compile time, and the final static_assert
    // depends on E, so adding an event type without a branch here stops the build.
    return std::visit(
        [&](auto& e) -> Effect {
            using E = std::decay_t<decltype(e)>;
            namespace ev = app_event;
            if constexpr (std::is_same_v<E, ev::KeyPressed>) return handle_terminal_key(app, e.key);
            else if constexpr (std::is_same_v<E, ev::Status>) return on_status(app, e);
            else if constexpr (std::is_same_v<E, ev::ConfigWritten>) return on_config_written(app, e);
            else if constexpr (std::is_same_v<E, ev::RestartDone>) return on_restart_done(app, e);
            else if constexpr (std::is_same_v<E, ev::ConfigReadAgain>) return on_config_read_again(app, e);
            else if constexpr (std::is_same_v<E, ev::Error>) {
                app.notice = error_notice(std::move(e.message));
                return {};
            } else if constexpr (std::is_same_v<E, ev::ChoicesFound>) {
                // Choices go to every open editor, not just the one that asked, as each shows the
                // same kind of rows.
                if (app.setup) config_apply_choices(app.setup->editor, e.choices);
                if (app.profile_config) config_apply_choices(*app.profile_config, e.choices);
                config_apply_choices(app.config, e.choices);
                // Removes only the notice of the search itself. The text must match exactly, so
                // changing the wording where it is set would leave it standing.
                if (app.notice && app.notice->text == "looking...") app.notice.reset();
                return {};
            } else if constexpr (std::is_same_v<E, ev::TerminalBack>) return effect::TakeTerminalBack{};
            else if constexpr (std::is_same_v<E, ev::KeyTested>) return on_key_tested(app, e);
            else if constexpr (std::is_same_v<E, ev::DownloadProgress>) return on_download_progress(app, e);
            else if constexpr (std::is_same_v<E, ev::MeterReadingEvent>) {
                meter_update(app, e.job, e.reading);
                return {};
            } else if constexpr (std::is_same_v<E, ev::SystemChecksDone>) return on_system_checks(app, e);
            else if constexpr (std::is_same_v<E, ev::ServiceInstalled>) return on_service_installed(app, e);
            else if constexpr (std::is_same_v<E, ev::UdevRuleInstalled>) return on_udev_rule_installed(app, e);
            else if constexpr (std::is_same_v<E, ev::SetupOpenedEvent>) {
                if (!e.result) {
                    app.notice = error_notice(std::move(e.result.error()));
                    return {};
                }
                return show_setup(app, std::move(*e.result));
            } else if constexpr (std::is_same_v<E, ev::DeviceSaved>) return on_device_saved(app, e);
            else if constexpr (std::is_same_v<E, ev::SetupWrittenEvent>) return on_setup_written(app, e);
            else if constexpr (std::is_same_v<E, ev::SamplePlayed>) return on_sample_played(app, e);
            else if constexpr (std::is_same_v<E, ev::Tick>) return on_tick(app);
            else if constexpr (std::is_same_v<E, ev::RecordingsListed>) return on_recordings_listed(app, e);
            else if constexpr (std::is_same_v<E, ev::RecordingLoaded>) {
                store_reader_content(app.recordings, std::move(e.recording));
                return {};
            } else if constexpr (std::is_same_v<E, ev::RecordingActionDone>) return on_recording_action_done(app, e);
            else if constexpr (std::is_same_v<E, ev::HistoryLoaded>) return on_history_loaded(app, e);
            else if constexpr (std::is_same_v<E, ev::HistoryCleared>) return on_history_cleared(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfilesListed>) return on_profiles_listed(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileSwitchAnswered>) return on_switch_answered(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileMade>) return on_profile_made(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileDeleted>) return on_profile_deleted(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileOpened>) return on_profile_opened(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileWrittenEvent>) return on_profile_written(app, e);
            else if constexpr (std::is_same_v<E, ev::ProfileReadAgain>) return on_profile_read_again(app, e);
            else static_assert(sizeof(E) == 0, "an event without a handler");
        },
        event);
}

}  // namespace parlox::cli::tui
