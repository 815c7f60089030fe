// Opening the wizard, and what comes back to it: downloads, its write, key
// tests, samples and the system checks.
#include <algorithm>
#include <cstdlib>

#include "cli/tui/screens/setup/wizard.hpp"
#include "config/defaults.hpp"
#include "config/setup/model.hpp"

namespace parlox::cli::tui {

using namespace setup_wizard;

// Folds the outcome of a later action into an earlier one. Where both set a notice, highlight,
// dialog or download the second wins; effects are appended so they keep their order, and the flags
// are only ever switched on. Argument order therefore matters to callers.
SetupOutcome merge_outcomes(SetupOutcome first, SetupOutcome second) {
    if (second.notice) first.notice = std::move(second.notice);
    if (second.highlight) first.highlight = std::move(second.highlight);
    if (second.dialog) first.dialog = std::move(second.dialog);
    if (second.download) first.download = std::move(second.download);
    // Keep stands for no opinion about the meter, so the Stop from leave_step survives a merge
    // with a step that doesn't touch it, while a Start from entering the microphone step replaces
    // it.
    if (!std::holds_alternative<setup_meter::Keep>(second.meter)) first.meter = std::move(second.meter);
    for (Effect& e : second.effects) first.effects.push_back(std::move(e));
    first.clear_notice = first.clear_notice || second.clear_notice;
    first.close = first.close || second.close;
    first.finish = first.finish || second.finish;
    return first;
}

// Prepares two separate documents: the configuration on disk, and fresh answers made from an empty
// one with filler word removal and audio feedback on. The wizard edits the fresh answers, so
// values on disk don't appear as answers by themselves. An empty nixos function counts as false.
std::expected<SetupOpened, std::string> setup_open(const ConfigPaths& paths, const std::function<bool()>& nixos) {
    auto load = config_screen_for_setup(paths);
    if (!load) return std::unexpected(std::move(load.error()));
    auto empty = empty_config();
    if (!empty) {
        // The empty text is a configuration by construction.
        std::fputs("an empty config parses\n", stderr);
        std::abort();
    }
    config::Config fresh = std::move(*empty);
    fresh.general.remove_filler_words = true;
    fresh.general.audio_feedback = true;
    auto answers = config_screen_from_config(paths, std::move(fresh));
    if (!answers) return std::unexpected(std::move(answers.error()));
    return SetupOpened{std::move(*load), std::move(*answers), paths.config, nixos && nixos()};
}

SetupScreen setup_screen_new(SetupOpened opened) {
    SetupScreen w;
    const bool existing = opened.load.start.kind == SetupStart::Kind::Existing;
    if (existing) {
        // The existing configuration is copied out here because the editor may take
        // opened.load.loaded by move a few lines down.
        const ConfigDocument& document = opened.load.loaded.document;
        w.existing = ExistingConfig{document.config().general.backend, document};
    }
    if (opened.load.start.kind == SetupStart::Kind::Unparsable) w.load_error = opened.load.start.message;
    w.editor = config_editor_new(opened.fresh ? std::move(*opened.fresh) : std::move(opened.load.loaded));
    w.environment = w.editor.environment;
    w.models_dir =
        std::filesystem::path(config::default_local_whisper_model_path(snapshot_lookup(w.environment))).parent_path();
    w.config_path = std::move(opened.config_path);
    w.nixos = opened.nixos;
    w.model = config::setup::kDefaultModelIndex;
    // With no usable configuration there is nothing to choose on the Start step, so the wizard
    // begins at Backend and counts as started, which setup_check_request relies on.
    if (!w.existing) {
        w.started = true;
        w.step = setup_step::Backend;
    }
    return w;
}

// setup_screen_new only sets the step; this enters it, which fills the rows and returns the
// effects that step needs.
SetupOutcome setup_first_outcome(SetupScreen& w) { return enter_step(w); }

// Gives text only for the end of the download now held in w. It reads w.download, so it has to be
// asked before setup_download_answer resets that. An end with neither path nor error means
// cancelled.
std::optional<std::string> setup_job_message(const SetupScreen& w, std::uint64_t job, const DownloadMessage& message) {
    if (!w.download || w.download->job != job || !message.ended) return std::nullopt;
    if (message.path) return "downloaded " + home_shortened(w, *message.path);
    if (message.error) return "the download failed: " + *message.error + "; enter tries again";
    return "cancelled " + config::setup::model_file_name(w.download->name) + ": nothing was left behind";
}

SetupOutcome setup_download_answer(SetupScreen& w, std::uint64_t job, const DownloadMessage& message) {
    if (!w.download || w.download->job != job) return {};
    if (!message.ended) {
        w.download->total = message.total;
        w.download->bytes = message.done;
        return {};
    }
    // The two checks above rule out both cases in which setup_job_message returns none. The text
    // is built before w.download is moved from and reset, since it needs the job and the model
    // name.
    const std::string text = *setup_job_message(w, job, message);
    RunningDownload running = std::move(*w.download);
    w.download.reset();
    SetupOutcome out;
    // Only a cancel puts back the model and path from before the download. After a failure the
    // chosen model stays, so enter tries the same one again.
    if (!message.path && !message.error) {
        w.model = running.kept_model;
        set_answer(w, "local-whisper.model_path", running.kept_path);
    }
    out.effects.push_back(effect::ListChoices{ChoiceKind::ModelFiles});
    if (message.path) {
        auto& files = w.editor.model_files;
        // Entries from a listing that isn't loaded are dropped, since the state is set to Loaded
        // below and model_file_downloaded would then believe them.
        if (w.editor.model_files_state != SourceState::Loaded) files.clear();
        const auto same = [&](const ModelFile& f) { return f.path == *message.path; };
        // Until the listing comes again the file's size is what was written.
        if (std::none_of(files.begin(), files.end(), same)) files.push_back(ModelFile{*message.path, running.bytes});
        w.editor.model_files_state = SourceState::Loaded;
        // Merged before the notice is set, so the download's text replaces one that leaving the
        // step may bring, such as "stopped".
        if (running.go_on) out = merge_outcomes(std::move(out), next_step(w));
        out.notice = success_notice(text);
    } else if (message.error) {
        out.notice = error_notice(text);
    } else {
        out.notice = info_notice(text);
    }
    return out;
}

SetupOutcome setup_take_result(SetupScreen& w, SetupResult result) {
    if (auto* download = std::get_if<SetupDownloadResult>(&result)) {
        return setup_download_answer(w, download->job, download->message);
    }
    auto& written = std::get<SetupWriteResult>(result).result;
    w.written = true;
    if (written) {
        const LoadedConfig& loaded = written->written.loaded;
        // The file just written becomes the existing configuration, so later texts and checks
        // refer to it, and an earlier parse error no longer applies.
        w.existing = ExistingConfig{loaded.document.config().general.backend, loaded.document};
        w.load_error.reset();
        w.editor.snapshot = loaded.snapshot;
    }
    // What the answers hold now is in config.toml.
    mark_saved(w.editor.document);
    return goto_step(w, setup_step::Checks);
}

std::string key_test_verdict_text(const KeyTestVerdict& verdict) { return verdict.text; }

// Keeps the verdict until leave_step or a new test clears it. The label depends on the step: "LLM
// key" on command mode, otherwise the backend's name followed by "test".
Notice setup_key_test_notice(SetupScreen& w, const KeyTestVerdict& verdict) {
    w.key_test_running = false;
    w.key_verdict = verdict;
    const std::string label = w.step == setup_step::CommandMode ? std::string("LLM key") : backend(w) + " test";
    auto [text, role] = key_test_line(label, verdict);
    return shown_notice(text, role);
}

std::string setup_key_test_result(SetupScreen& w, const std::string& /*key*/, const KeyTestVerdict& verdict) {
    return setup_key_test_notice(w, verdict).text;
}

// Matches only while a sample plays. If sample 1 is stopped and sample 2 started, sample_job is 2
// and a late result of job 1 is turned away.
bool setup_sample_of(const SetupScreen& w, std::uint64_t job) { return w.sample_playing && w.sample_job == job; }

void setup_sample_done(SetupScreen& w, std::expected<void, std::string> result) {
    w.sample_playing = false;
    if (result) {
        w.sample_played = true;
    } else {
        w.sample_error = std::move(result.error());
    }
}

// Compares the last path component only, so the directory of a listed file doesn't matter. It is
// false while the listing is loading or has failed; model_listing_done tells those two apart.
bool model_file_downloaded(const SetupScreen& w, std::string_view file_name) {
    if (w.editor.model_files_state != SourceState::Loaded) return false;
    for (const ModelFile& file : w.editor.model_files) {
        if (std::filesystem::path(file.path).filename().string() == file_name) return true;
    }
    return false;
}

bool setup_busy(const SetupScreen& w) {
    return w.download.has_value() || w.sample_playing || (w.step == setup_step::Checks && !w.checks_received) ||
           w.key_test_running;
}

bool setup_on_mic_step(const SetupScreen& w) { return w.step == setup_step::Microphone; }

bool setup_picker_open(const SetupScreen& w) { return w.picker.has_value(); }

// True also when there is nothing to write. A wizard opened without a file starts at Backend with
// nothing visited and gives true while the answers are unchanged; going on to the details puts
// Backend in visited and gives false.
bool setup_answers_written(const SetupScreen& w) {
    if (w.written) return true;
    // Answers equal to the fresh ones are answers too once the person went
    // through a question (Start fresh over a file, a default taken as it
    // is), and so is an optional step switched on.
    if (w.editor.document.has_changes() || !w.saved_answers.empty()) return false;
    return std::none_of(w.visited.begin(), w.visited.end(),
                        [](SetupStep s) { return s >= setup_step::Backend && s <= setup_step::Typing; });
}

bool setup_sample_playing(const SetupScreen& w) { return w.sample_playing; }

// Changes state only and returns no effect. With sample_playing false, setup_sample_of no longer
// accepts the stopped job's result.
void setup_stop_sample(SetupScreen& w) {
    w.sample_playing = false;
    w.sample_stopped = true;
}

}  // namespace parlox::cli::tui
