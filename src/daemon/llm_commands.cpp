/*
 * Records speech, has a language model rewrite it under a configured instruction and types the
 * result; a second command turns selected text into that instruction. handle_llm_command stores a
 * pending record in the shared state while it starts the recording, then launches
 * llm_command_session. That session takes the record back out when the recording ends and passes
 * it with the samples to rewrite_dictation. handle_set_llm_instruction puts an override in the
 * same state, which the next recording prefers to the configured text.
 */
#include "daemon/llm_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/load.hpp"
#include "config/write.hpp"
#include "daemon/command_mode.hpp"
#include "daemon/dictation/friendly_error.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/notices.hpp"
#include "daemon/dictation/session.hpp"
#include "daemon/dictation/session_audio.hpp"
#include "daemon/dictation/text_delivery.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "daemon/selection.hpp"
#include "daemon/speak.hpp"
#include "llm/edit_prompt.hpp"
#include "daemon/dictation/window_focus.hpp"
#include "log/log.hpp"
#include "notify/notification.hpp"
#include "runtime/blocking.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "daemon/voice_sessions.hpp"
#include "util/utf8.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kLlmCommandsLog = "parloxd::llm_command";

std::string label_of(std::string_view name) { return fmt::format("llm-command '{}'", name); }

// is_ours asks whether a command is pending and ignores its name: pressing 'b' while 'a' records
// counts as this feature's own recording.
VoiceCommandKind llm_command_kind(std::string_view name) {
    return {.feature = "llm-command",
            .transcribing_refusal = "cannot start llm-command while transcribing",
            .reading_aloud_refusal = "cannot start llm-command while reading aloud \u2014 cancel read-aloud first",
            .other_recording_refusal =
                "a dictation is active but not for an llm-command: use toggle, command, or cancel",
            .manual_stop_log = label_of(name) + ": manual stop",
            .is_ours = [](const DaemonState& st) { return st.pending_llm_command.has_value(); }};
}

// What the session moves out of the shared state once the recording ends. Without a window the
// rewrite skips the refocus.
struct TakenCommand {
    PendingLlmCommand record;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::optional<std::string> window;
};

// Steps 3 to 12 of the session.
runtime::Task<void> rewrite_dictation(const SharedContext& ctx, const SharedState& state, TakenCommand taken,
                                      std::vector<std::int16_t> samples) {
    // ctx and state are references here; llm_command_session holds both by value and awaits this
    // coroutine, so they outlive it.
    const config::Config& cfg = ctx->config;
    const std::string& name = taken.record.name;
    const std::string label = label_of(name);
    feedback_tone(*ctx, FeedbackTone::Stop);
    const TranscriptRequest request = TranscriptRequest::llm_command(name);
    auto processing = process_transcript(samples, ctx, cfg.general.language, request, ctx->env);
    Result<std::string> transcript = co_await std::move(processing);
    // The placeholder is replaced on both paths that go on: by the model's answer, or by the
    // transcription error. One block below then reports either failure.
    Result<std::string> reply = std::unexpected(Error("no reply"));
    if (transcript) {
        // Nothing was said: after the stop tone the command ends without a notice.
        if (transcript->empty()) co_return;
        log::info(kLlmCommandsLog, "{}: transcribed {} chars", label, transcript->size());
        auto asking = ask_model(ctx, state, taken.record.llm, *transcript, taken.record.instruction);
        ModelAnswer answer = co_await std::move(asking);
        // Tested before the reply, so a cancel is not reported as a failure. The dictated words go
        // to keep_unapplied here and after a failed request; a failed transcription has none to
        // hand over.
        if (answer.cancelled) {
            log::info(kLlmCommandsLog, "{}: cancelled while waiting for the LLM", label);
            keep_unapplied(*ctx, *transcript, "llm:" + name, seconds_since(taken.started));
            notice_if(*ctx, progress_notices(*ctx), "'" + name + "' cancelled");
            co_return;
        }
        reply = std::move(answer.reply);
        if (!reply) keep_unapplied(*ctx, *transcript, "llm:" + name, seconds_since(taken.started));
    } else {
        reply = std::unexpected(std::move(transcript.error()));
    }
    if (!reply) {
        log::error(kLlmCommandsLog, "{}: {}", label, reply.error().full_text());
        notice_if(*ctx, ctx->notify, "'" + name + "' failed: " + friendly_transcription_error(reply.error()));
        co_return;
    }

    const bool clipboard_only = cfg.input.clipboard_only;
    // The refocus must come before the terminal check, which would otherwise judge whatever window
    // took the focus during the wait. With clipboard_only nothing is typed, so the focus is left
    // alone.
    if (!clipboard_only && taken.window) co_await refocus_window(ctx, *taken.window, kLlmCommandsLog);
    const bool terminal = co_await target_is_terminal(ctx);
    const std::string history_label = "llm:" + name;
    // Counted from the start of the recording up to here, so it includes the transcription and the
    // wait for the model.
    const double duration = seconds_since(taken.started);
    injection::ReplyText prepared = injection::prepare_reply_text(*reply, terminal, clipboard_only);
    if (std::holds_alternative<injection::ReplyEmpty>(prepared)) {
        notice_if(*ctx, ctx->notify, "'" + name + "': LLM returned empty text");
        co_return;
    }
    // A reply such as "ls" and "pwd" on two lines ends here when the target is a terminal. The
    // text still goes to the history, under the history setting, so that the refusal need not lose
    // it.
    if (auto* refused = std::get_if<injection::ReplyMultiLineForTerminal>(&prepared)) {
        log::warn(kLlmCommandsLog, "{}: refusing to inject {} chars of multi-line text into a terminal", label,
                  refused->text.size());
        save_history_entry(cfg.general.history, refused->text, history_label, cfg.general.language, duration,
                           ctx->env);
        // Passes true where the other notices pass a setting: the user has to learn why nothing
        // was typed.
        notice_if(*ctx, true, terminal_refusal_notice("'" + name + "': result", cfg.general.history));
        co_return;
    }
    // The two other alternatives have returned above, so this get cannot throw.
    std::string text = std::get<injection::ReplyReady>(std::move(prepared)).text;
    auto typing = type_prepared_text(ctx, text, terminal, false, {kLlmCommandsLog, label, "failed to join injection task"},
                                     cfg.general.history);
    const bool typed = co_await std::move(typing);
    // Runs after the typing whether or not it succeeded, as does the done tone; only the final
    // notice depends on `typed`.
    save_history_entry(cfg.general.history, text, history_label, cfg.general.language, duration, ctx->env);
    feedback_tone(*ctx, FeedbackTone::Done);
    // A text that could not be typed was announced with where it went instead.
    if (!typed) co_return;
    notice_if(*ctx, progress_notices(*ctx),
              "'" + name + "' done: " + notify::truncate_for_notice(text, notify::kNoticeTextBytes));
}

}  // namespace

// The pointer leads into config.llm_commands and holds only while that vector is unchanged.
const config::LlmCommandConfig* find_llm_command(const config::Config& config, std::string_view name) {
    for (const config::LlmCommandConfig& entry : config.llm_commands)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::string unknown_llm_command_message(std::string_view name) {
    return fmt::format("no llm_commands entry named '{}' \u2014 check config.toml", name);
}

runtime::Task<ipc::Response> handle_llm_command(SharedContext ctx, SharedState state, std::string name) {
    const VoiceCommandKind kind = llm_command_kind(name);
    // Before the read-aloud is stopped: no agent reply takes its place while
    // the recording opens the microphone.
    SpeechHold hold(ctx->speech_hold);
    auto entering = enter_voice_command(ctx, state, kind);
    // An early answer leaves before the name is looked up, so a press that only stops a recording
    // needs no valid entry.
    if (std::optional<ipc::Response> early = co_await std::move(entering)) co_return std::move(*early);

    const config::LlmCommandConfig* entry = find_llm_command(ctx->config, name);
    if (!entry) co_return ipc::error_reply(unknown_llm_command_message(name));
    if (auto refused = recording_busy_refusal(*ctx, {"llm-command '" + name + "'", "'" + name + "'"})) {
        co_return ipc::error_reply(std::move(*refused));
    }
    config::LlmConfig llm = llm_settings(ctx->config);
    // Remembered before the recording starts, because the user may move to another window before
    // the rewrite is ready to be typed.
    auto remembering = focused_window_now(ctx, kLlmCommandsLog);
    std::optional<std::string> window = co_await std::move(remembering);

    auto capture_failure = [ctx](const Error& error) { return capture_failure_reply(ctx, error, kLlmCommandsLog); };
    // Moves `window`, the instruction and `llm` into the state, so it can serve for one call only.
    auto store = [&](DaemonState& st) {
        st.source_window = std::move(window);
        // An instruction set by handle_set_llm_instruction wins over the entry's own, since
        // ctx->config still has the text loaded earlier.
        auto override_it = st.instruction_overrides.find(name);
        std::string instruction =
            override_it != st.instruction_overrides.end() ? override_it->second : entry->instruction;
        st.pending_llm_command = PendingLlmCommand{name, std::move(instruction), std::move(llm)};
    };
    auto starting = start_voice_recording(ctx, state, capture_failure, store);
    auto audio = co_await std::move(starting);
    if (!audio) co_return std::move(audio.error());

    // The session is launched, not awaited, so the caller gets its answer while the recording
    // runs. It takes ctx and state by value because it outlives this coroutine.
    co_return launch_voice_session(*ctx, ctx->voice_sessions->tasks(),
                                   started_notice(*ctx, "Listening for '" + name + "'... (press again to stop)"),
                                   "llm-command session", llm_command_session(ctx, state, std::move(*audio)));
}

runtime::Task<void> llm_command_session(SharedContext ctx, SharedState state,
                                        runtime::Receiver<audio::AudioChunk> audio) {
    std::optional<TakenCommand> taken;
    auto collecting = collect_voice_session("llm-command", ctx, state, std::move(audio), [&](DaemonState& st) {
        // Each exchange leaves an empty value behind, so is_ours no longer sees a pending command
        // once the record is taken. Without a record the callback returns false and takes nothing.
        auto record = std::exchange(st.pending_llm_command, std::nullopt);
        if (!record) return false;
        taken = TakenCommand{std::move(*record), std::exchange(st.recording_started, std::nullopt),
                             std::exchange(st.source_window, std::nullopt)};
        return true;
    });
    std::optional<std::vector<std::int16_t>> samples = co_await std::move(collecting);
    if (!samples) {
        log::info(kLlmCommandsLog, "llm-command: session cancelled \u2014 discarding recording");
        co_return;
    }
    // Dereferencing `taken` relies on samples arriving only after the callback above has returned
    // true.
    auto rewriting = rewrite_dictation(ctx, state, std::move(*taken), std::move(*samples));
    co_await std::move(rewriting);
    // Reached after every normal return of rewrite_dictation, so an empty transcript, a cancelled
    // request or a refused reply also finishes the session.
    co_await finish_voice_session(ctx, state);
}

runtime::Task<ipc::Response> handle_set_llm_instruction(SharedContext ctx, SharedState state, std::string name) {
    ActivityState now{};
    {
        // The block holds the lock just long enough to copy the activity; it is free again before
        // the wait for the selection.
        auto locked = co_await state->lock();
        now = locked->state;
    }
    if (now != ActivityState::Idle) {
        co_return ipc::error_reply(
            fmt::format("cannot set an instruction while {} \u2014 finish or cancel first", ipc::wire_name(now)));
    }
    if (!find_llm_command(ctx->config, name)) co_return ipc::error_reply(unknown_llm_command_message(name));

    auto selecting = get_selected_text(*ctx);
    SelectionResult selected = co_await std::move(selecting);
    std::string instruction;
    if (selected) {
        instruction = std::string(utf8::trim(*selected));
    } else {
        log::debug(kLlmCommandsLog, "set-instruction selection capture failed: {}", selection_refusal_message(selected.error()));
    }
    // A failed capture and a selection of nothing but blanks both end here: the old instruction
    // stays, and the user gets a notice while the reply is still ok.
    if (instruction.empty()) {
        notice_if(*ctx, ctx->notify, "'" + name + "': select the instruction text first");
        co_return ipc::ok_reply(ActivityState::Idle);
    }
    {
        // Set before the file is written, so the new text applies from the next recording even if
        // the write fails. A second call for the same name replaces the first.
        auto locked = co_await state->lock();
        locked->instruction_overrides.insert_or_assign(name, instruction);
    }
    const std::filesystem::path path = config::config_path(ctx->env);
    // The job borrows three locals of this coroutine, so it has to be awaited before they go out
    // of scope.
    auto persisting = runtime::run_blocking(ctx->blocking, [&name, &instruction, &path] {
        return persist_llm_instruction(name, instruction, path);
    });
    Status persisted = co_await std::move(persisting);
    // Not passed on to the caller: the override above already holds for this daemon's lifetime.
    if (!persisted) {
        log::warn(kLlmCommandsLog, "{}: failed to persist new instruction to config: {}", label_of(name),
                  persisted.error().full_text());
    }
    log::info(kLlmCommandsLog, "{}: instruction reprogrammed ({} chars)", label_of(name), instruction.size());
    feedback_tone(*ctx, FeedbackTone::Done);
    notice_if(*ctx, ctx->notify, "'" + name + "' set to: " + notify::truncate_for_notice(instruction, notify::kNoticeTextBytes));
    co_return ipc::ok_reply(ActivityState::Idle);
}

Status persist_llm_instruction(std::string_view name, const std::string& instruction,
                               const std::filesystem::path& path) {
    auto text = config::read_config_text(path);
    if (!text) {
        Error e("failed to read config at " + path.string());
        e.with_cause(text.error());
        return std::unexpected(std::move(e));
    }
    // A file that does not parse never reaches the writer, whose fallback
    // would back it up and rewrite it.
    auto loaded = config::load_base_table(*text);
    if (!loaded) {
        Error e("failed to parse config for instruction update");
        e.with_cause(loaded.error());
        return std::unexpected(std::move(e));
    }
    // Read afresh from the file rather than taken from the running daemon, so that edits made
    // since its start are not overwritten with old values.
    config::Config config = std::move(loaded->config);
    auto entry = std::find_if(config.llm_commands.begin(), config.llm_commands.end(),
                              [name](const config::LlmCommandConfig& c) { return c.name == name; });
    // Possible although the daemon knows the name, for instance when the entry was removed from
    // the file after the daemon loaded it.
    if (entry == config.llm_commands.end()) return fail(fmt::format("entry '{}' not present in config file", name));
    entry->instruction = instruction;
    return config::update_config_file(config, path);
}

}  // namespace parlox::daemon
