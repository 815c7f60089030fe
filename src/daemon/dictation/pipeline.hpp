#pragma once

// The session task of a streaming dictation: it feeds the microphone to the
// back end and watches for silence while two tasks of its own transcribe
// and type, then ends the session (history, notices, state idle).

#include <chrono>
#include <memory>

#include "daemon/dictation/dictation_pipeline.hpp"
#include "daemon/dictation/streaming_text_worker.hpp"

namespace parlox::daemon {

struct PipelineTimings {
    // How long the typing may go on after the transcription ended; a held
    // modifier key's wait does not count.
    std::chrono::milliseconds typing_drain{5000};
    TextWorkerTimings worker;
};

runtime::Task<SessionOutcome> dictation_pipeline(PipelineSettings settings, PipelineTimings timings = {});

// Runs the back end's transcribe_stream with these ends and returns its result.
runtime::Task<Status> streaming_backend_task(std::shared_ptr<const transcription::TranscriptionBackend> backend,
                                             runtime::Receiver<transcription::AudioChunk> audio,
                                             runtime::Sender<std::string> text, transcription::TranscribeOptions options);

class StreamingDictationPipeline final : public DictationPipeline {
public:
    explicit StreamingDictationPipeline(PipelineTimings timings = {}) : timings_(timings) {}
    runtime::TaskHandle<SessionOutcome> start(PipelineSettings settings) override;

private:
    PipelineTimings timings_;
};

}  // namespace parlox::daemon
