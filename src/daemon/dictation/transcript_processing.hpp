#pragma once

// The one batch road from a finished clip to clean text that every voice
// feature shares: audio gate, WAV, transcription, recovery save on failure,
// prompt-echo check, filler removal and replacements.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "runtime/task.hpp"
#include "transcription/backend.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

class DictationRecovery;

// Which feature asked; the name (borrowed) belongs to the last two.
struct SessionKind {
    enum class Tag : std::uint8_t { Dictation, CommandMode, LlmCommand, Agent };
    Tag tag = Tag::Dictation;
    std::string_view name;

    static SessionKind dictation() { return {Tag::Dictation, {}}; }
    static SessionKind command_mode() { return {Tag::CommandMode, {}}; }
    static SessionKind llm_command(std::string_view name) { return {Tag::LlmCommand, name}; }
    static SessionKind agent(std::string_view name) { return {Tag::Agent, name}; }

    bool operator==(const SessionKind&) const = default;
};

// Which steps of the road run.
struct TranscriptRequest {
    SessionKind kind;
    bool use_prompt = false;         // the recogniser prompt and vocabulary go to the back end
    bool save_on_failure = false;    // a failed transcription keeps the clip for transcribe-recovery
    bool check_prompt_echo = false;
    bool remove_fillers = false;     // and only when [general] remove_filler_words is on
    bool use_replacements = false;
    bool gate_audio = false;

    // What each caller passes.
    static TranscriptRequest batch_dictation();
    static TranscriptRequest recovery();
    static TranscriptRequest command_mode();
    static TranscriptRequest llm_command(std::string_view name);
    static TranscriptRequest agent(std::string_view name);

    bool operator==(const TranscriptRequest&) const = default;
};

// What a dictation session sends with its audio: the language, the back
// end's model, the [general] prompt and vocabulary, the [audio] vad detector.
transcription::TranscribeOptions session_transcribe_options(const config::Config& config, std::string_view language);

// The clip (16 kHz mono) to clean text, possibly empty when there is nothing
// to use (the reason already logged and, where it matters, shown); or an
// error: the back end's, unchanged, or a configuration fault. `env` finds the
// recovery folder (pass the context's). With `save_on_failure` and a
// `recovery` keeper holding the clip, the clip is written to the recovery
// folder before the upload starts, so that a crash during it loses nothing;
// a failure then keeps that file. The clip, the request and the keeper are
// borrowed until the task ends: keep them in named locals, and await the task
// as a named local too (`auto t = process_transcript(...); co_await std::move(t);`).
runtime::Task<Result<std::string>> process_transcript(std::span<const std::int16_t> samples, SharedContext ctx,
                                                      std::string language, const TranscriptRequest& request,
                                                      EnvLookup env = process_env_lookup(),
                                                      DictationRecovery* recovery = nullptr);

}  // namespace parlox::daemon
