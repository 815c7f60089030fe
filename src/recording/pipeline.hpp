#pragma once

// The processing of one stopped recording: the record is marked processing,
// each track's speech is found and sent in chunks through the recording back
// end (each finished chunk cached at once), the segments of both tracks are
// merged by time under their speakers, and the record is saved `done` with
// its rendered transcript. A failure leaves the record `processing` and the
// chunk cache in place for the next run; the caller records the failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "net/http_client.hpp"
#include "recording/chunk_cache.hpp"
#include "recording/echo/echo_cancelled_mic.hpp"
#include "recording/naming/llm_naming.hpp"
#include "recording/record.hpp"
#include "recording/speech_plan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "transcription/backend.hpp"
#include "transcription/retry.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace fillerremove {
struct FillerPatterns;
}
namespace parlox::replacements {
struct ReplacementRules;
}

namespace parlox::recording {

// Builds the back end of a name; blocking (a local engine loads its model).
using BackendFactory = std::function<std::shared_ptr<const transcription::TranscriptionBackend>(
    std::string_view name, const config::Config& config)>;

// The clean-up rules of the transcript's text; either may be absent.
struct TextRules {
    std::shared_ptr<const fillerremove::FillerPatterns> fillers;
    std::shared_ptr<const replacements::ReplacementRules> replacements;
};
// The rules a configuration asks for, or the error naming the entry at fault.
using TextRulesSource = std::function<Result<TextRules>(const config::Config& config)>;

// What the echo step gets: both tracks, the system track's lag behind the
// microphone in samples, and where a cleaned microphone track is kept.
struct EchoRequest {
    std::string id;
    std::filesystem::path mic;
    std::filesystem::path system;
    std::int64_t lag_samples = 0;
    std::filesystem::path cache_path;
};
// Blocking; reused, removed, nothing to remove, or an error (the microphone is
// then transcribed as recorded).
using EchoStep =
    std::function<Result<echo::MicEchoOutcome>(const EchoRequest& request, std::stop_token stop)>;
// The real step: `echo_cancelled_mic` on the request.
Result<echo::MicEchoOutcome> cancel_mic_echo(const EchoRequest& request, std::stop_token stop);

// The comment field of the account that runs the process, when it has one.
using AccountComment = std::function<std::optional<std::string>()>;
std::optional<std::string> passwd_comment();

struct ProcessingDeps {
    runtime::BlockingPool* pool = nullptr;
    // The dictation's back end, reused when the recording's has the same name.
    std::shared_ptr<const transcription::TranscriptionBackend> dictation_backend;
    BackendFactory make_backend;
    TextRulesSource text_rules;
    EchoStep echo;  // none: no echo removal
    transcription::Sleeper sleep = transcription::timer_sleeper();
    transcription::RetryPolicy retry;
    // For the diarization sidecar; none: a client of its own for the run.
    std::shared_ptr<net::HttpClient> http;
    EnvLookup env = process_env_lookup();
    AccountComment account_comment = passwd_comment;
    // The language model's time to name the speakers.
    std::chrono::nanoseconds naming_limit = kNamingCallLimit;
};

// One track to transcribe: its audio (for the microphone perhaps the
// echo-cancelled file), the context of its chunks and the speech mask of the
// echo removal.
struct TrackRequest {
    std::string id;  // the recording's, for the log
    TrackChannel kind = TrackChannel::Mic;
    std::filesystem::path audio;
    ChunkContext context;
    std::optional<std::vector<std::uint8_t>> near_end_mask;
    config::VadKind vad = config::VadKind::Earshot;
};
// A track's segments on its time line, with the back end's speaker labels
// ("c<chunk>:<label>" when the track went in several chunks).
struct TrackTranscript {
    std::vector<transcription::Segment> segments;
    std::vector<SpeechRegion> speech;
    std::optional<std::string> refusal;  // the back end would not tell speakers apart
};
// Finds the track's speech and sends it chunk by chunk, each chunk from the
// cache when it is there and cached as soon as it is transcribed.
runtime::Task<Result<TrackTranscript>> transcribe_track(const TrackRequest& request,
                                                        const transcription::TranscriptionBackend& backend,
                                                        const ProcessingDeps& deps);

// Runs the whole processing of the recording in `folder`: the saved `done`
// record, or the error (with its causes) that ended the run.
runtime::Task<Result<RecordingMeta>> process_recording(std::filesystem::path folder, const config::Config& config,
                                                       ProcessingDeps deps);

// Fills the per-recording options the record lacks from `[recording]`; values
// it has stay.
void fill_recording_defaults(RecordingMeta& meta, const config::Config& config);

// `[recording] user_name`, else the account's full name (its comment field up
// to the first comma), else $USER, each trimmed; else "Me".
std::string user_display_name(const config::RecordingConfig& recording, const EnvLookup& env,
                              const AccountComment& account_comment);

}  // namespace parlox::recording
