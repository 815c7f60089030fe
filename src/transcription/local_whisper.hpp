#pragma once

// Speech recognition inside the daemon: one ggml model loaded at start-up,
// decoded on the blocking pool with one state per call. Audio over 28 s is
// cut at pauses into windows of at most 28 s.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/choices.hpp"
#include "transcription/backend.hpp"
#include "transcription/phrase_split.hpp"
#include "transcription/whisper_engine.hpp"

namespace parlox::runtime {
class BlockingPool;
}

namespace parlox::transcription {

enum class Segmentation : std::uint8_t { Silence = 0, Window = 1, None = 2 };

// "silence", "window", "none" (trimmed, ASCII case ignored); anything else
// warns and gives Silence.
Segmentation parse_segmentation(std::string_view text);

// 28 s at 16 kHz: longer audio goes through phrase planning.
inline constexpr std::size_t kWholeClipSamples = 448'000;
// 1.1 s: shorter decode inputs are filled with zeros up to this.
inline constexpr std::size_t kMinDecodeSamples = 17'600;

struct LocalWhisperSettings {
    std::string model_path;
    bool flash_attn = false;
    Segmentation segmentation = Segmentation::Silence;
    std::uint64_t phrase_silence_ms = 400;  // raised to 1 when 0
    int threads = 0;                        // per decode; 0: decode_threads()
};

class LocalWhisperBackend final : public TranscriptionBackend {
public:
    // Loads the model now; a model that cannot be loaded is logged and every
    // transcription then fails with a sentence naming the path.
    LocalWhisperBackend(LocalWhisperSettings settings, std::shared_ptr<const WhisperEngine> engine,
                        runtime::BlockingPool& pool);

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override;
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView wav,
                                                                 const TranscribeOptions& options) const override;
    runtime::Task<Status> transcribe_stream(runtime::Receiver<AudioChunk> chunks, runtime::Sender<std::string> text,
                                            TranscribeOptions options) const override;
    bool is_streaming() const override { return settings_.segmentation != Segmentation::None; }
    bool supports_prompt(const TranscribeOptions&) const override { return true; }
    bool uses_server_turn_detection() const override { return false; }
    std::optional<std::uint32_t> max_request_secs() const override { return 600; }

    const LocalWhisperSettings& settings() const { return settings_; }
    bool model_loaded() const { return model_ != nullptr; }

private:
    // `hint`: the setup step ("Run 'parlox setup' ..."); the stream's text has none.
    std::string not_loaded(bool hint) const;
    DecodeRequest request_for(const TranscribeOptions& options) const;

    LocalWhisperSettings settings_;
    std::shared_ptr<const WhisperEngine> engine_;
    runtime::BlockingPool* pool_;
    std::shared_ptr<const WhisperModel> model_;  // none: loading failed
};

// min(available parallelism, 8); 4 when unknown.
int decode_threads();

// The request for one decode: language trimmed; empty detects; "auto" (any
// case) is "en" on an English-only model and detects on a multilingual one.
DecodeRequest decode_params(std::string_view language, bool multilingual, const std::optional<std::string>& prompt);

// Each sample / 32767, zeros appended up to kMinDecodeSamples.
std::vector<float> decode_input(std::span<const std::int16_t> samples);

// "failed to create whisper state: " followed by the library's words.
Result<std::unique_ptr<WhisperState>> fresh_state(const WhisperModel& model);
// What ended a decoding job with an exception, as an error text.
std::string describe_task_failure(std::exception_ptr failure);

// One full() call: the segment texts joined, invalid UTF-8 replaced, trimmed.
Result<std::string> decode_text(WhisperState& state, std::span<const float> samples, const DecodeRequest& request);

std::vector<DecodeWindow> plan_decode_windows(std::span<const std::int16_t> samples, std::uint64_t phrase_silence_ms,
                                              config::VadKind vad);
// The windows' texts in order, prompt echoes of more than 5 words dropped,
// continued windows starting in lower case; the first failure ends it.
Result<std::string> decode_windows(WhisperState& state, std::span<const std::int16_t> samples,
                                   std::span<const DecodeWindow> windows, const DecodeRequest& request);
// Timed segments of a recording chunk; a failed window is skipped with a
// fresh state, and only a chunk whose every window failed is an error.
Result<std::vector<Segment>> decode_recording_windows(const WhisperModel& model, std::span<const std::int16_t> samples,
                                                      std::span<const DecodeWindow> windows, DecodeRequest request);

// The first letter in lower case, unless it is a capital I that does not
// start a longer word; the rest unchanged.
std::string lower_first_letter(std::string_view text);

}  // namespace parlox::transcription
