/*
 * Takes a recorded clip through the steps its TranscriptRequest switches on and returns the text.
 * process_transcript runs them in a fixed order, each working on the result of the one before. An
 * empty string means there was nothing to use, as after a refused clip or a prompt echo, while an
 * error means that the back end, the encoding or the configuration failed. Blocking work goes to
 * the context's pool, and notices depend on the session kind and on whether an overlay already
 * tells the user.
 */
#include "daemon/dictation/transcript_processing.hpp"

#include <fmt/format.h>

#include <utility>

#include "audio/recovery.hpp"
#include "audio/wav.hpp"
#include "config/choices.hpp"
#include "config/vocabulary.hpp"
#include "daemon/dictation/cleaning_rules.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/notices.hpp"
#include "fillerremove/filler_remove.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "promptecho/prompt_echo.hpp"
#include "replacements/replacement_rules.hpp"
#include "runtime/blocking.hpp"
#include "silencegate/vad.hpp"
#include "transcription/factory.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kDictationTranscriptProcessingLog = "parloxd::dictation";

using Tag = SessionKind::Tag;

// The caller works out `when`, so each notice keeps its own rule; a missing notifier silences them
// all.
void show(const DaemonContext& ctx, bool when, std::string body) {
    if (when && ctx.notifier) ctx.notifier->notify(std::move(body));
}

void log_gate_refusal(const SessionKind& kind, const std::string& verdict, std::size_t n) {
    switch (kind.tag) {
        case Tag::Dictation:
            log::info(kDictationTranscriptProcessingLog, "skipping transcription: recording was {} ({} samples)", verdict, n);
            break;
        case Tag::CommandMode: log::info(kDictationTranscriptProcessingLog, "command mode: skipping (recording was {}, {} samples)", verdict, n); break;
        case Tag::LlmCommand:
            log::info(kDictationTranscriptProcessingLog, "llm-command '{}': skipping (recording was {}, {} samples)", kind.name, verdict, n);
            break;
        case Tag::Agent:
            log::info(kDictationTranscriptProcessingLog, "agent '{}': skipping (recording was {}, {} samples)", kind.name, verdict, n);
            break;
    }
}

// Command mode and agents have no overlay line of their own for a refused clip.
bool gate_notice_shown(const DaemonContext& ctx, const SessionKind& kind) {
    if (!ctx.notify) return false;
    // Dictation and LLM commands get the notice only while the overlay is off.
    return kind.tag == Tag::CommandMode || kind.tag == Tag::Agent || !ctx.overlay_enabled;
}

bool processing_notice_shown(const DaemonContext& ctx, const SessionKind& kind) {
    if (!ctx.notify) return false;
    // Agents go by whether their overlay is on screen at this moment, the other kinds by the
    // overlay setting. The flag is atomic, so it is read afresh for each notice.
    if (kind.tag == Tag::Agent) return !ctx.agent_overlay_on_screen.load();
    return !ctx.overlay_enabled;
}

std::optional<std::string> empty_result_notice(const SessionKind& kind) {
    switch (kind.tag) {
        case Tag::CommandMode: return std::string("Could not understand instruction — try again");
        case Tag::LlmCommand: return std::string("Could not understand speech — try again");
        case Tag::Agent: return std::string("Could not understand the instruction, nothing was sent. Try again.");
        // Dictation falls through to nullopt, which makes the caller log the empty result instead
        // of showing it.
        case Tag::Dictation: break;
    }
    return std::nullopt;
}

// True when the gate let the clip through.
runtime::Task<bool> pass_audio_gate(std::span<const std::int16_t> samples, const DaemonContext& ctx,
                                    const SessionKind& kind) {
    const silencegate::GateConfig gate =
        silencegate::dictation_gate_config(config::vad_kind(ctx.config.audio) == config::VadKind::Rms);
    // The job borrows `samples` and the local `gate`, so it has to be awaited before this function
    // returns.
    auto job = runtime::run_blocking(ctx.blocking, [samples, &gate] {
        return silencegate::analyze_clip(samples, audio::kCaptureRate, kDictationMinClipMs, gate);
    });
    const silencegate::ClipAnalysis analysis = co_await std::move(job);

    const std::string measured = clip_levels_text(analysis.summary) + ", " + clip_span_text(analysis);
    // The levels are logged before the verdict is looked at, so an accepted clip leaves its
    // measurements in the log too; for kinds other than dictation they show only at debug level.
    if (kind.tag == Tag::Dictation) {
        log::info(kDictationTranscriptProcessingLog, "dictation audio: {}", measured);
    } else {
        log::debug(kDictationTranscriptProcessingLog, "audio gate: {}", measured);
    }
    if (analysis.verdict == silencegate::ClipVerdict::Accepted) co_return true;

    log_gate_refusal(kind, audio::classify_clip(analysis.verdict, analysis.summary), samples.size());
    show(ctx, gate_notice_shown(ctx, kind), audio_gate_notice(kind, analysis.verdict, analysis.summary));
    co_return false;
}

// Keeps the clip for transcribe-recovery (the file written before the
// upload, when there is one) and tells the user where it went.
runtime::Task<void> save_failed_clip(std::span<const std::int16_t> samples, const DaemonContext& ctx,
                                     const Error& error, const EnvLookup& env,
                                     std::optional<std::filesystem::path> kept) {
    const std::string friendly = friendly_transcription_error(error);
    log::error(kDictationTranscriptProcessingLog, "transcription failed: {}", friendly);
    // Starts as an error only because a Result must hold something; both branches below replace
    // it.
    Result<std::filesystem::path> saved = fail("not saved");
    // A clip already written before the upload is used as it is, so one failure does not leave two
    // files.
    if (kept) {
        saved = std::move(*kept);
    } else {
        const std::filesystem::path dir = audio::recovery_dir(env);
        auto job = runtime::run_blocking(ctx.blocking, [samples, &dir] {
            return audio::save_recovery_audio(dir, samples, audio::kRecoveryKeep);
        });
        saved = co_await std::move(job);
    }
    if (!saved) {
        log::warn(kDictationTranscriptProcessingLog, "failed to save recovery audio: {}", saved.error().full_text());
        // Without a file there is nothing to retry, so the notice is skipped; the caller still
        // returns the transcription error.
        co_return;
    }
    log::info(kDictationTranscriptProcessingLog, "audio saved for recovery: {} — retry with: parlox transcribe-recovery", saved->string());
    // A failure tells the user what to do, so the overlay does not hide it.
    show(ctx, ctx.notify,
         fmt::format("Transcription failed: {}\nAudio saved to {}\nRetry with: parlox transcribe-recovery", friendly,
                     saved->string()));
}

Result<std::string> remove_fillers(const DaemonContext& ctx, std::string text) {
    const config::Config& config = ctx.config;
    // The patterns come from the context's shared cleaning rules. An error here is a fault in the
    // configured filler words and ends the whole road.
    auto patterns = ctx.cleaning->fillers(config.general.filler_words);
    if (!patterns) return std::unexpected(patterns.error());
    // Line by line only if deepgram is the chosen back end and its paragraphs option is on. The
    // middle test guards the dereference, as the deepgram section may be absent.
    const bool by_line = config.general.backend == "deepgram" && config.deepgram && config.deepgram->paragraphs;
    std::string cleaned = by_line ? fillerremove::clean_fillers_by_line(**patterns, text)
                                  : fillerremove::clean_fillers(**patterns, text);
    if (cleaned != text) log::info(kDictationTranscriptProcessingLog, "filler removal: {} chars -> {} chars", text.size(), cleaned.size());
    return cleaned;
}

Result<std::string> replace_words(const DaemonContext& ctx, std::string text) {
    auto rules = ctx.cleaning->replacements(ctx.config.replacements);
    if (!rules) return std::unexpected(rules.error());
    // Two layers: the Result carries a configuration error, while a null pointer inside it means
    // there are no rules and the text passes unchanged.
    if (!*rules) return text;
    return replacements::apply_replacements(**rules, text);
}

}  // namespace

// The values are positional and follow the field order of TranscriptRequest: prompt, save on
// failure, echo check, fillers, replacements, gate. A field inserted in the struct shifts the
// meaning of every list here, and as all are bool the compiler would not object.
TranscriptRequest TranscriptRequest::batch_dictation() {
    return {SessionKind::dictation(), true, true, true, true, true, true};
}

TranscriptRequest TranscriptRequest::recovery() {
    // The saved clip already passed the gate once, and a second failure keeps
    // the file that is there.
    return {SessionKind::dictation(), true, false, true, true, true, false};
}

// Only the gate is on, so the instruction comes back exactly as the back end heard it.
TranscriptRequest TranscriptRequest::command_mode() {
    return {SessionKind::command_mode(), false, false, false, false, false, true};
}

// Prompt, echo check and gate, but no fillers or replacements. The request keeps only a view of
// `name`, whose owner must outlive it.
TranscriptRequest TranscriptRequest::llm_command(std::string_view name) {
    return {SessionKind::llm_command(name), true, false, true, false, false, true};
}

// Like llm_command, with the word replacements added.
TranscriptRequest TranscriptRequest::agent(std::string_view name) {
    return {SessionKind::agent(name), true, false, true, false, true, true};
}

transcription::TranscribeOptions session_transcribe_options(const config::Config& config, std::string_view language) {
    transcription::TranscribeOptions o;
    o.language = std::string(language);
    o.model = transcription::backend_model_name(config.general.backend, config);
    o.vocabulary = config.general.vocabulary;
    // Reads o.vocabulary, so the line above has to come first.
    o.prompt = config::transcription_prompt(config.general.prompt, o.vocabulary);
    o.diarize = false;
    o.vad = config::vad_kind(config.audio);
    o.soft_voices = true;
    return o;
}

runtime::Task<Result<std::string>> process_transcript(std::span<const std::int16_t> samples, SharedContext ctx,
                                                      std::string language, const TranscriptRequest& request,
                                                      EnvLookup env, DictationRecovery* recovery) {
    // `ctx` is held by value, so this reference stays valid across every suspension below.
    const DaemonContext& c = *ctx;
    const SessionKind& kind = request.kind;

    // A refused clip gives an empty string, not an error; the gate has already logged the reason.
    if (request.gate_audio) {
        auto gate = pass_audio_gate(samples, c, kind);
        if (!co_await std::move(gate)) co_return std::string();
    }
    if (auto label = processing_label(kind)) show(c, processing_notice_shown(c, kind), std::move(*label));

    Result<audio::Bytes> wav = audio::encode_wav(samples);
    if (!wav) co_return std::unexpected(std::move(wav.error()));
    log::info(kDictationTranscriptProcessingLog, "encoded WAV: {} bytes", wav->size());

    transcription::TranscribeOptions options = session_transcribe_options(c.config, language);
    // Clearing the prompt also switches off the echo check further down, which needs a prompt to
    // compare with.
    if (!request.use_prompt) {
        options.prompt.reset();
        options.vocabulary.clear();
    }
    if (!c.backend) co_return std::unexpected(Error("no transcription back end is set up"));

    std::optional<std::filesystem::path> kept;
    // A failed save is only logged and the upload goes ahead. `kept` then stays empty, and if the
    // transcription fails too, save_failed_clip writes the samples itself.
    if (request.save_on_failure && recovery) {
        auto saving = recovery->save(false);
        Result<std::optional<std::filesystem::path>> before = co_await std::move(saving);
        if (!before) {
            log::warn(kDictationTranscriptProcessingLog, "failed to save recovery audio: {}", before.error().full_text());
        } else {
            kept = std::move(*before);
        }
    }

    auto call = c.backend->transcribe(*wav, options);
    Result<std::string> transcript = co_await std::move(call);
    // Drops the encoded copy once the back end is done with it. A minute at 16 kHz is 960,000
    // samples, or 1,920,000 bytes, and `samples` still holds the clip for a recovery save.
    wav = audio::Bytes{};
    if (!transcript) {
        if (request.save_on_failure) {
            // Awaited before the error is moved out below, since the task reads that error by
            // reference.
            auto save = save_failed_clip(samples, c, transcript.error(), env, std::move(kept));
            co_await std::move(save);
        }
        co_return std::unexpected(std::move(transcript.error()));
    }
    std::string text = std::move(*transcript);

    // Runs only if a prompt was set and the back end takes one with these options; otherwise there
    // is nothing to echo. It has to see the raw transcript, because fillers and replacements could
    // change an echo until it no longer matches.
    if (options.prompt && request.check_prompt_echo && c.backend->supports_prompt(options) &&
        promptecho::is_prompt_echo(text, *options.prompt)) {
        log::warn(kDictationTranscriptProcessingLog, "discarding likely prompt-echo response ({} chars) — see libs/prompt-echo", text.size());
        show(c, c.notify && !c.overlay_enabled, "Skipped: response looked like a prompt echo (no speech detected)");
        co_return std::string();
    }

    // Fillers go before replacements, so the patterns see the recogniser's own words. A filler
    // word that a replacement rule puts in is therefore kept.
    if (request.remove_fillers && c.config.general.remove_filler_words) {
        auto cleaned = remove_fillers(*ctx, std::move(text));
        if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
        text = std::move(*cleaned);
    }
    if (request.use_replacements) {
        auto replaced = replace_words(*ctx, std::move(text));
        if (!replaced) co_return std::unexpected(std::move(replaced.error()));
        text = std::move(*replaced);
    }

    // Also reached when the cleaning steps emptied a transcript that had words. The notice goes by
    // the notify setting alone, whatever the overlay shows.
    if (text.empty()) {
        if (auto notice = empty_result_notice(kind)) {
            show(c, c.notify, std::move(*notice));
        } else {
            log::info(kDictationTranscriptProcessingLog, "transcription returned empty text — nothing to type");
        }
    }
    co_return text;
}

}  // namespace parlox::daemon
