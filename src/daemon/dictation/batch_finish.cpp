/*
 * Takes a finished recording to typed text in one pass: collect the samples, transcribe, clean
 * with the language model, focus the window, prepare the text, type it. Each step is awaited
 * before the next begins. A missing capture, an empty clip or a failed transcription ends the
 * session with an error, while an empty transcript ends it as an empty success.
 */
#include "daemon/dictation/batch_finish.hpp"

#include <chrono>
#include <utility>

#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/llm_cleanup.hpp"
#include "daemon/dictation/session_audio.hpp"
#include "daemon/dictation/text_delivery.hpp"
#include "daemon/dictation/transcript_processing.hpp"
#include "daemon/injection/terminal_text.hpp"
#include "daemon/dictation/window_focus.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kDictationBatchFinishLog = "parloxd::dictation";

// Decides only how loudly folding is logged: with Deepgram paragraphs switched on, line breaks are
// expected and get a debug line instead of a warning.
bool deepgram_paragraphs(const config::Config& cfg) {
    return cfg.general.backend == "deepgram" && cfg.deepgram && cfg.deepgram->paragraphs;
}

// Strips control characters and, outside clipboard-only, folds line breaks
// for a terminal; blocking when the terminal question is still open.
std::string prepare_text(const SharedContext& ctx, const std::string& text, bool terminal) {
    const config::InputConfig& input = ctx->config.input;
    std::string prepared = injection::strip_control_chars(text);
    // Clipboard-only text keeps its line breaks, and so does text for which there is no window
    // tracker to ask about the target.
    if (input.clipboard_only || !ctx->window_tracker) return prepared;
    std::string folded = injection::fold_line_breaks_for_terminal(prepared, input.paste, terminal, *ctx->window_tracker,
                                                                  input.terminal_classes);
    if (folded != prepared) {
        if (deepgram_paragraphs(ctx->config)) {
            log::debug(kDictationBatchFinishLog, "folded paragraph breaks: the focused window is a terminal");
        } else {
            log::warn(kDictationBatchFinishLog, "folded line breaks in dictation: the focused window is a terminal");
        }
    }
    return folded;
}

}  // namespace

runtime::Task<SessionOutcome> finish_batch_dictation(std::optional<audio::CaptureHandle> capture,
                                                     std::optional<std::string> window, std::string language,
                                                     SharedContext ctx, std::shared_ptr<DictationRecovery> recovery) {
    if (!capture) co_return fail("no audio capture to collect");
    // Backing store for the span when there is no keeper; it has to live in the coroutine frame as
    // long as the samples are read.
    std::vector<std::int16_t> own;
    std::span<const std::int16_t> samples;
    if (recovery) {
        // The keeper holds the clip: a stop of the daemon from here on saves it.
        auto collecting = recovery->collect(std::move(*capture));
        samples = co_await std::move(collecting);
    } else {
        auto collecting = collect_capture(std::move(*capture), ctx->blocking);
        own = co_await std::move(collecting);
        samples = own;
    }
    if (samples.empty()) co_return fail("no audio samples captured");
    log::info(kDictationBatchFinishLog, "collected {} audio samples", samples.size());

    const TranscriptRequest request = TranscriptRequest::batch_dictation();
    // The raw pointer stays valid across the await because this coroutine holds its own shared
    // pointer to the keeper.
    auto processing = process_transcript(samples, ctx, language, request, ctx->env, recovery.get());
    Result<std::string> transcript = co_await std::move(processing);
    if (!transcript) co_return std::unexpected(std::move(transcript.error()));
    // Nothing was said, so the model call, the refocusing and the typing are all skipped.
    if (transcript->empty()) co_return SessionText{};

    auto cleaning = post_process_with_llm(std::move(*transcript), ctx);
    CleanedText cleaned = co_await std::move(cleaning);

    const config::InputConfig& input = ctx->config.input;
    // Focus moves before the terminal question below, so that the answer concerns the window about
    // to receive the text.
    if (!input.clipboard_only && window) co_await refocus_window(ctx, *window, kDictationBatchFinishLog);
    bool terminal = false;
    if (input.paste) terminal = co_await target_is_terminal(ctx);

    // Runs on the blocking pool because folding may still have to query the window tracker;
    // without paste, the flag is false here merely because nobody has asked yet. The lambda holds
    // copies of the context and the text.
    auto preparing = runtime::run_blocking(ctx->blocking, [ctx, text = cleaned.text, terminal] {
        return prepare_text(ctx, text, terminal);
    });
    std::string prepared = co_await std::move(preparing);
    auto typing = type_prepared_text(ctx, prepared, terminal, false, {kDictationBatchFinishLog, "", "failed to join injection task"},
                                     ctx->config.general.history);
    const bool typed = co_await std::move(typing);
    // The text is moved out only after typing has finished with it. It is returned even when
    // typing failed, with the flag telling the caller which happened.
    co_return SessionText{std::move(prepared), cleaned.changed, typed};
}

}  // namespace parlox::daemon
