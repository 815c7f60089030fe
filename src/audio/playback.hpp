#pragma once

// Playing speech answers on the ALSA host's default output while they arrive:
// the header is scanned on every chunk, the samples decoded, converted to the
// device's format and queued in 5-ms slices; an answer that cannot be read
// incrementally is buffered whole and played as a clip. Blocking: run it on
// the blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/host.hpp"
#include "audio/wav_stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"

namespace parlox::audio {

// One message of a speech answer's body, in the pump's order: audio bytes,
// the end of the body, or the reader's failure text.
struct TtsChunk {
    enum class Kind { Audio, End, Failure };
    Kind kind = Kind::Audio;
    Bytes bytes;          // Audio
    std::string failure;  // Failure

    static TtsChunk audio(Bytes b) { return TtsChunk{Kind::Audio, std::move(b), {}}; }
    static TtsChunk end() { return TtsChunk{Kind::End, {}, {}}; }
    static TtsChunk failed(std::string text) { return TtsChunk{Kind::Failure, {}, std::move(text)}; }
};

// True means stop; the read-aloud's interrupt sets it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
// Fires once the first audio is queued (or a clip's stream has started);
// dropped unfired when nothing was played.
using FirstAudioSender = runtime::OneShotSender<std::monostate>;
using LevelSender = std::optional<runtime::Watch<float>>;

// The waits of playback; tests shorten nothing but run them on a clock of
// their own.
struct PlaybackLimits {
    std::chrono::milliseconds poll{20};         // message receive, full queue, drain, clip end
    std::chrono::seconds stall{30};             // no chunk and no queue progress
    std::chrono::seconds full_queue{5};         // a device that takes nothing
    std::chrono::seconds end_margin{2};         // drain and clip, beyond the audio's length
    // A drained stream's device still holds what it took last (the ALSA
    // host about 100 ms beyond the last period, the sound server its own
    // share): it is played out, at most this long, before the stream closes.
    std::chrono::milliseconds play_out{1000};
    std::size_t max_buffered_bytes = 64u << 20;  // an answer buffered whole
    std::size_t max_header_bytes = 1u << 20;     // scanned for a data chunk before buffering
};

struct PlaybackClock {
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration)> sleep;
    static PlaybackClock real();
};

// How playback reaches the ALSA host, its limits and its clock.
struct PlaybackEnv {
    std::function<HostResult<HostHandle>()> open_alsa;
    PlaybackLimits limits;
    PlaybackClock clock;
};
PlaybackEnv default_playback_env();

struct OutputTarget {
    DeviceHandle device;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 1;
    BufferSize buffer;
};

// The default output's own configuration, or the clip's format when the
// device gives none.
Result<OutputTarget> open_default_output(std::uint32_t clip_rate, std::uint16_t clip_channels,
                                         const PlaybackEnv& env = default_playback_env());

// Success when played to the end, stopped, or given up after a playback
// time-out; an error is a sentence the caller shows after its own prefix.
Status play_tts_stream(runtime::Receiver<TtsChunk> body, StopFlag stop, LevelSender level,
                       std::optional<FirstAudioSender> first_audio, const PlaybackEnv& env = default_playback_env());
Status play_clip(const DecodedClip& clip, StopFlag stop, LevelSender level,
                 std::optional<FirstAudioSender> first_audio, const PlaybackEnv& env = default_playback_env());

// Mixes, resamples (linear) and expands decoded samples of a streamed answer
// into the device's layout, keeping what the next chunk needs.
class StreamResampler {
public:
    StreamResampler(std::uint16_t in_channels, std::uint32_t in_rate, std::uint16_t out_channels,
                    std::uint32_t out_rate);
    void convert(std::span<const float> interleaved, std::vector<float>& out);
    // The frames held back for interpolation, once no more input comes.
    void flush(std::vector<float>& out);

private:
    float at(std::uint64_t frame) const { return mono_[static_cast<std::size_t>(frame - base_)]; }
    void emit(float v, std::vector<float>& out) const;
    void produce(std::vector<float>& out, bool end);

    std::uint16_t in_channels_;
    std::uint16_t out_channels_;
    std::uint32_t in_rate_;
    std::uint32_t out_rate_;
    std::vector<float> mono_;  // from frame `base_` on
    std::uint64_t base_ = 0;
    std::uint64_t frames_in_ = 0;
    std::uint64_t next_out_ = 0;
};

// A clip's samples (mono, at the device's rate) in the device's layout.
std::vector<float> convert_clip(const DecodedClip& clip, std::uint32_t out_rate, std::uint16_t out_channels);

// Samples handed to an output callback slot by slot: each slot takes the next
// position; past the end it gets 0 and marks the clip finished.
struct ClipCursor {
    explicit ClipCursor(std::vector<float> s) : samples(std::move(s)) {}
    void fill(std::span<float> out);

    const std::vector<float> samples;
    std::atomic<std::size_t> position{0};
    std::atomic<bool> finished{false};
};

// The overlay's reading of an output buffer: 1 - e^(-18 rms), within 0 and 1.
float output_level(std::span<const float> samples);

}  // namespace parlox::audio
