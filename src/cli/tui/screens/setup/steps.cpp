// Moving through the steps: entering and leaving one, going on, skipping,
// going back, and what enter and t do on each.
#include <algorithm>

#include "cli/tui/screens/config/model.hpp"
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/defaults.hpp"
#include "config/key_source.hpp"
#include "config/setup/model.hpp"
#include "util/xdg.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace {

constexpr std::string_view kRealtimeDefaultUrl = "ws://localhost:12345/realtime";

SetupOutcome notice_outcome(Notice notice) {
    SetupOutcome out;
    out.notice = std::move(notice);
    return out;
}

// Turns an optional step on. Its answers are saved and its defaults filled only the first time;
// after go_back the saved set is still there, so switching on again keeps what was typed and the
// original values to return to.
SetupOutcome switch_on(SetupScreen& w) {
    if (!w.saved_answers.contains(w.step)) {
        std::vector<std::string> keys;
        switch (w.step) {
        case st::Recording:
            keys = {"recording.user_name", "recording.backend", "hotkeys.recording",
                    "groq.api_key",        "openai.api_key",    "deepgram.api_key"};
            break;
        case st::CommandMode: keys = {"llm.api_url", "llm.model", "llm.api_key", "hotkeys.command"}; break;
        case st::ReadAloud:
            keys = {"tts.enabled", "tts.backend", "tts.model", "tts.voice", "tts.url", "tts.api_key", "hotkeys.speak"};
            break;
        default: keys = {"agents"}; break;
        }
        KeyValues saved;
        for (const std::string& key : keys) {
            // Uses answered, not answer, so a value that is merely the default is saved as an
            // empty item and skip_step doesn't turn it into an explicit one.
            const tomldoc::Value* v = answered(w, key);
            saved.emplace_back(key, v ? FormItem(*v) : FormItem());
        }
        // Must be stored before the fill functions run, because they write the very answers that
        // skip_step has to undo.
        w.saved_answers[w.step] = std::move(saved);
        if (w.step == st::Agent) fill_agent_defaults(w);
        if (w.step == st::ReadAloud) fill_read_aloud_defaults(w);
        if (w.step == st::CommandMode) fill_command_mode_defaults(w);
    }
    w.opted_in = true;
    w.cursor = 0;
    show_subset(w.editor, setup_step_keys(w, w.step));
    SetupOutcome out;
    out.clear_notice = true;
    return out;
}

}  // namespace

// Limits the editor to the given keys and resets its page, filter and any open edit. An empty list
// shows no rows, which is how an optional step looks before it is switched on.
void show_subset(ConfigScreen& editor, std::vector<std::string> keys) {
    std::optional<std::string> under_cursor;
    // The position to return to is recorded only on the first call. Later calls find fixed_rows
    // set and would otherwise overwrite it with a position inside a subset.
    if (!editor.fixed_rows) {
        editor.before_subset = ConfigScreen::BeforeSubset{editor.page, editor.pages_focused, editor.levels};
    } else if (const auto selected = config_screen::selected_setting(editor)) {
        under_cursor = selected->second;
    }
    if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("agents."); })) {
        config_screen::find_harnesses(editor);
    }
    config_screen::clear_edit_state(editor);
    editor.filter.clear();
    editor.fixed_rows = std::move(keys);
    editor.page = 0;
    editor.pages_focused = false;
    // The cursor stays on its key when the new set still holds it.
    const std::vector<config_screen::Row> rows = config_screen::current_rows(editor);
    std::size_t cursor = 0;
    // With the cursor on b, a change from a, b, c to b, c gives cursor 0, and a change to a, c
    // gives 0 as well because b is gone. Without a previous key the loop doesn't run.
    for (std::size_t i = 0; under_cursor && i < rows.size(); ++i) {
        if (rows[i].key == *under_cursor) cursor = i;
    }
    editor.levels = {ConfigLevel{}};
    editor.levels.front().cursor = cursor;
    // An empty set has no row 0 to read, so the key is cleared instead.
    editor.cursor_key = rows.empty() ? std::nullopt : std::optional<std::string>(rows[cursor].key);
}

void set_model_path_answer(SetupScreen& w) {
    const auto models = config::setup::speech_model_catalogue();
    // The remainder keeps the index inside the catalogue, which must not be empty: with three
    // models, index 4 picks the one at 1.
    const std::string path = config::setup::model_file_path(w.models_dir, models[w.model % models.size()].name).string();
    set_answer(w, "local-whisper.model_path", tomldoc::Value(path));
}

// A failed listing counts as done, so enter isn't held up for good. No file is then known to be on
// disk, and setup_enter goes on to a download.
bool model_listing_done(const SetupScreen& w) {
    return w.editor.model_files_state == SourceState::Loaded || w.editor.model_files_state == SourceState::Failed;
}

bool model_on_disk(const SetupScreen& w, std::string_view name) {
    return model_file_downloaded(w, config::setup::model_file_name(name));
}

// Sets up w.step, which the caller has already changed, and returns the effects to run. An
// optional step counts as switched on when it has saved answers, so coming back to it shows its
// rows at once instead of the offer.
SetupOutcome enter_step(SetupScreen& w) {
    SetupOutcome out;
    w.opted_in = is_optional(w.step) && w.saved_answers.contains(w.step);
    const bool rows = !is_optional(w.step) || w.opted_in;
    show_subset(w.editor, rows ? setup_step_keys(w, w.step) : std::vector<std::string>{});
    switch (w.step) {
    case st::BackendDetails: {
        const std::string& b = backend(w);
        if (!is_sidecar(b)) (void)toml_release_section(w.editor.document, "asr-sidecar");
        if (is_local_whisper(b)) {
            set_model_path_answer(w);
            // A listing from an earlier visit may be out of date. Marking it Loading makes
            // setup_enter wait for the one requested here.
            w.editor.model_files_state = SourceState::Loading;
            out.effects.push_back(effect::ListChoices{ChoiceKind::ModelFiles});
        } else if (b == "openai-compatible-realtime") {
            // Unlike the sidecar case below, this check includes the default, so the preset is
            // filled in only when neither the answers nor the defaults hold a url.
            if (blank(answer(w, "openai-compatible-realtime.url"))) {
                set_answer(w, "openai-compatible-realtime.url", tomldoc::Value(kRealtimeDefaultUrl));
            }
        } else {
            // Without a url the written file would be refused by the
            // validation, while the review shows the address the daemon
            // falls back to: that address is the answer, written though it
            // is the default.
            if (is_sidecar(b) && blank(answered(w, "asr-sidecar.url"))) {
                (void)toml_hold_path(w.editor.document, "asr-sidecar.url",
                                     tomldoc::Value(config::default_asr_sidecar_url()));
            }
            sync_sidecar_model(w, false);
            const auto source =
                config::key_source_for(b, w.editor.document.config(), snapshot_lookup(w.environment));
            const auto keys = setup_step_keys(w, w.step);
            // When the step's first row is a key and none is found in the answers or the
            // environment, that row is opened at once, ready for typing. This comes after the
            // sidecar sync because the key source is worked out from the updated answers.
            if (!keys.empty() && keys.front().ends_with(".api_key") &&
                source.kind == config::KeySource::Kind::Missing) {
                out = merge_outcomes(std::move(out), edit_row_by_key(w, keys.front()));
            }
        }
        break;
    }
    case st::Microphone:
        w.editor.devices_state = SourceState::Loading;
        w.editor.devices_requested = true;
        out.effects.push_back(effect::ListChoices{ChoiceKind::InputDevices});
        out.meter = setup_meter::Start{answer_text(w, "audio.device")};
        w.meter_running = true;
        break;
    case st::Checks:
        w.checks.reset();
        // setup_busy reports the wizard as busy on this step until the results arrive and set this
        // again.
        w.checks_received = false;
        out.effects.push_back(effect::RunSystemChecks{setup_check_request(w)});
        break;
    default: break;
    }
    return out;
}

// Clears what belongs to the step being left: verdict, picker, sample and meter. It looks at
// w.step, so it has to run before the step changes.
SetupOutcome leave_step(SetupScreen& w) {
    SetupOutcome out;
    w.key_verdict.reset();
    w.key_test_running = false;
    w.picker.reset();
    // Tested before the flags below are cleared; otherwise a playing sample would go on without a
    // cancel.
    if (w.sample_playing) {
        out.effects.push_back(effect::CancelSetupTest{});
        out.notice = info_notice("stopped");
    }
    w.sample_playing = false;
    w.sample_stopped = false;
    w.sample_played = false;
    w.sample_job.reset();
    w.sample_error.reset();
    if (w.step == st::Microphone) {
        out.meter = setup_meter::Stop{};
        w.meter_running = false;
    }
    return out;
}

namespace {

// Leaves the current step for `step`, which is entered with the cursor on
// its first row; the notice line is cleared.
SetupOutcome arrive(SetupScreen& w, SetupStep step) {
    // Leaving comes first, while w.step still names the old step. Its outcome is the first one
    // merged, so what entering asks for wins.
    SetupOutcome out = leave_step(w);
    w.step = step;
    w.cursor = 0;
    w.review_scroll = 0;
    out = merge_outcomes(std::move(out), enter_step(w));
    out.clear_notice = true;
    return out;
}

}  // namespace

// Remembers the step being left, which go_back later pops. From Backend to BackendDetails, visited
// gains Backend; going back removes it and calls arrive directly, so the return isn't recorded as
// a visit.
SetupOutcome goto_step(SetupScreen& w, SetupStep step) {
    w.visited.push_back(w.step);
    return arrive(w, step);
}

SetupOutcome next_step(SetupScreen& w) {
    // Start and Checks have no successor here and give an empty outcome. Between them, steps are
    // consecutive numbers, so adding one is the next step.
    if (w.step < st::Backend || w.step >= st::Checks) return {};
    return goto_step(w, static_cast<SetupStep>(w.step + 1));
}

// In a switched-on optional step the first press only returns to the offer. The saved answers
// stay, so nothing typed is undone; that is left to skip_step. The next press goes to the previous
// step.
SetupOutcome go_back(SetupScreen& w) {
    if (is_optional(w.step) && w.opted_in) {
        SetupOutcome out = leave_step(w);
        w.opted_in = false;
        w.cursor = 0;
        show_subset(w.editor, {});
        out.clear_notice = true;
        return out;
    }
    if (w.visited.empty()) return notice_outcome(info_notice("this is the first step"));
    const SetupStep back = w.visited.back();
    w.visited.pop_back();
    return arrive(w, back);
}

SetupOutcome skip_step(SetupScreen& w) {
    if (w.step == st::Checks) return setup_enter(w);
    if (!is_optional(w.step)) return notice_outcome(info_notice("this step is not optional"));
    // Name and section are read now because next_step changes w.step before the notice is built.
    const std::string name = step_name(w.step);
    const std::string section = step_section(w.step);
    if (auto found = w.saved_answers.find(w.step); found != w.saved_answers.end()) {
        // Moved out before the erase, which destroys the map entry. Without the entry, enter_step
        // shows this step as an offer again.
        const KeyValues saved = std::move(found->second);
        w.saved_answers.erase(found);
        const std::vector<std::string> details = setup_step_keys(w, st::BackendDetails);
        for (const auto& [key, value] : saved) {
            // Keys that the backend details currently list belong to that step too, so they keep
            // their present value. If it lists groq.api_key, skipping recording puts back
            // openai.api_key but leaves the Groq key as typed.
            if (std::find(details.begin(), details.end(), key) != details.end()) continue;
            set_answer(w, key, value);
        }
    }
    w.opted_in = false;
    SetupOutcome out = next_step(w);
    out.notice = info_notice(w.existing ? "skipped " + name + ": " + section +
                                              " stays as config.toml has it; parlox config sets it later"
                                        : "skipped " + name + ": parlox config sets it later");
    return out;
}

// Selects the model, writes its path as the answer and asks for the download. With go_on set,
// setup_download_answer moves to the next step once the file is there.
SetupOutcome start_model_download(SetupScreen& w, std::string_view name, bool go_on) {
    RunningDownload running;
    // The old path and model are taken before they are overwritten below; a cancel puts them back.
    const tomldoc::Value* kept = answered(w, "local-whisper.model_path");
    running.kept_path = kept ? FormItem(*kept) : FormItem();
    running.kept_model = w.model;
    if (auto index = config::setup::model_index(name)) w.model = *index;
    set_model_path_answer(w);
    w.key_verdict.reset();
    w.key_test_running = false;
    running.job = config::setup::next_download_number();
    // The job number goes into the partial file's path and is also what setup_download_answer
    // matches, so answers to an earlier download are ignored.
    running.partial = config::setup::partial_model_path(w.models_dir, name, running.job);
    running.name = std::string(name);
    running.go_on = go_on;
    SetupOutcome out;
    out.download = DownloadEntry{running.job, running.partial};
    out.effects.push_back(effect::DownloadModel{std::string(name), running.job});
    out.notice = info_notice("downloading " + config::setup::model_file_name(name) + " from Hugging Face");
    w.download = std::move(running);
    return out;
}

// What enter does on each step. On an optional step that is off, the first row switches it on and
// any other row skips it; once on, a blocker holds the step and becomes the notice.
SetupOutcome setup_enter(SetupScreen& w) {
    if (is_optional(w.step)) {
        if (!w.opted_in) return w.cursor == 0 ? switch_on(w) : skip_step(w);
        if (auto blocker = setup_step_blocker(w)) return notice_outcome(warning_notice(std::move(*blocker)));
        std::optional<Notice> note;
        // Runs while the agent step is still current; its note is set after next_step so that it
        // replaces any notice from the move.
        if (w.step == st::Agent) note = finish_agent(w);
        SetupOutcome out = next_step(w);
        if (note) out.notice = std::move(note);
        return out;
    }
    switch (w.step) {
    case st::Start:
        // The second row goes straight to the checks and leaves w.started unset, so
        // setup_check_request reads the existing configuration rather than the answers.
        if (w.cursor == 1) return goto_step(w, st::Checks);
        // The flag keeps keys from being carried over again when the person returns to Start,
        // which could overwrite later answers.
        if (!w.carried) {
            carry_keys_over(w);
            w.carried = true;
        }
        w.started = true;
        return goto_step(w, st::Backend);
    case st::BackendDetails:
        if (is_local_whisper(backend(w))) {
            if (!model_listing_done(w)) {
                return notice_outcome(info_notice("looking for the models already downloaded: enter again in a moment"));
            }
            const auto name = config::setup::speech_model_catalogue()[w.model].name;
            if (model_on_disk(w, name)) return next_step(w);
            return start_model_download(w, name, true);
        }
        return next_step(w);
    case st::Review: {
        SetupOutcome out;
        // Only asks for the write. The step stays at Review until setup_take_result gets the
        // result and moves on to Checks.
        out.effects.push_back(effect::WriteSetup{});
        return out;
    }
    case st::Checks: {
        SetupOutcome out;
        out.finish = true;
        return out;
    }
    default: return next_step(w);
    }
}

// Plays a sample on read aloud, tests a key on backend details and command mode, and elsewhere
// only explains itself. The optional steps must be switched on first.
SetupOutcome test_key(SetupScreen& w) {
    if (w.step == st::ReadAloud && w.opted_in) {
        if (auto blocker = setup_step_blocker(w)) return notice_outcome(warning_notice(std::move(*blocker)));
        // Each sample gets a new number, used both as sample_job and as the request's id, so a
        // late result of an earlier sample can be told from this one.
        ++w.sample_count;
        w.sample_playing = true;
        w.sample_stopped = false;
        w.sample_played = false;
        w.sample_job = w.sample_count;
        w.sample_error.reset();
        SetupOutcome out;
        SetupTestRequest request;
        request.id = w.sample_count;
        request.kind = "sample";
        const config::Config& answers = w.editor.document.config();
        request.tts = answers.tts.value_or(config::TtsConfig{});
        // The provider keys go along because sample_key falls back to them when read aloud has no
        // key of its own.
        if (answers.groq) request.groq_key = answers.groq->api_key;
        if (answers.openai) request.openai_key = answers.openai->api_key;
        if (answers.deepgram) request.deepgram_key = answers.deepgram->api_key;
        out.effects.push_back(effect::RunSetupTest{std::move(request)});
        return out;
    }
    const bool details = w.step == st::BackendDetails;
    const bool command = w.step == st::CommandMode && w.opted_in;
    if (!details && !command) {
        return notice_outcome(info_notice("t tests a key on the key and command mode steps, and says a sample on read aloud"));
    }
    w.key_verdict.reset();
    w.key_test_running = true;
    const std::string section = command ? std::string("llm") : backend(w);
    SetupOutcome out;
    out.effects.push_back(effect::TestKey{EditorKind::Setup, KeyTestRequest{command ? "llm.api_key" : "general.backend",
                                                                            std::string(), {section}}});
    return out;
}

}  // namespace parlox::cli::tui::setup_wizard

namespace parlox::cli::tui {

SystemCheckRequest setup_check_request(const SetupScreen& w) {
    const EnvLookup env = snapshot_lookup(w.environment);
    SystemCheckRequest request;
    // A directory that the environment doesn't yield becomes an empty path rather than an error.
    request.config_dir = xdg::config_home(env).value_or(std::filesystem::path());
    request.data_dir = xdg::data_home(env).value_or(std::filesystem::path());
    // The overlay's extension matters only while the overlay is on: in the
    // answers, or in the kept configuration on the checks-only road.
    const ConfigDocument& overlay_from = !w.started && w.existing ? w.existing->document : w.editor.document;
    request.extension = overlay_from.config().general.overlay;
    return request;
}

}  // namespace parlox::cli::tui
