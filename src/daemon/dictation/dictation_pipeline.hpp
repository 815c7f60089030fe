#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dictation/session_outcome.hpp"
#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "transcription/backend.hpp"

namespace parlox::daemon {

// Everything a streaming dictation's session task needs, handed over by the
// starting toggle and held by value by the task.
struct PipelineSettings {
    runtime::Receiver<transcription::AudioChunk> audio;
    transcription::TranscribeOptions options;
    std::optional<std::string> source_window;
    std::shared_ptr<std::atomic<bool>> session_stop;
    std::shared_ptr<const transcription::TranscriptionBackend> backend;
    std::shared_ptr<window::WindowTracker> window_tracker;
    // The publisher lives in the context; the dictation lock is `state`.
    SharedContext ctx;
    SharedState state;
    // The session's audio, kept until its text is typed.
    std::shared_ptr<DictationRecovery> recovery;

    std::string session_language;
    std::string history_label;  // [general] backend

    bool notify = true;
    bool overlay = false;
    bool remove_filler_words = false;
    bool audio_feedback = false;
    float audio_feedback_volume = 0.5f;
    bool history = true;
    std::uint64_t silence_timeout_ms = 0;
    std::vector<std::string> filler_words;
    config::Replacements replacements;

    // [input], without `paste`: a streaming session never pastes.
    std::chrono::milliseconds key_delay{2};
    std::chrono::milliseconds modifier_wait{10000};
    bool clipboard_fallback = false;
    bool clipboard_only = false;
    config::InjectorBackend injector = config::InjectorBackend::Auto;
    std::vector<std::string> terminal_classes;
};

// Starts the session task of a streaming dictation; tests may give their own.
class DictationPipeline {
public:
    virtual ~DictationPipeline() = default;
    virtual runtime::TaskHandle<SessionOutcome> start(PipelineSettings settings) = 0;
};

}  // namespace parlox::daemon
