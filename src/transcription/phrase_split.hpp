#pragma once

// Cutting speech at pauses: phrases of at most 28 s, judged per 100 ms frame
// by the speech detector (16 kHz) or a plain RMS threshold, and their grouping
// into decode windows.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/choices.hpp"
#include "silencegate/vad.hpp"

namespace parlox::transcription {

struct Phrase {
    std::vector<std::int16_t> samples;
    std::uint64_t start = 0;  // samples from the first one this splitter was given
    bool continued = false;   // goes on with speech the previous phrase cut off

    bool operator==(const Phrase&) const = default;
};

struct DecodeWindow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // just past the last phrase
    std::uint64_t phrases = 0;
    bool continued = false;

    bool operator==(const DecodeWindow&) const = default;
};

// Where speech is, in frames of its own: the speech detector, or a test's script.
class SpeechMarks {
public:
    virtual ~SpeechMarks() = default;
    // Calls `speech_at` with the first sample of each of its frames judged
    // speech (or hang-over) among those the samples complete.
    virtual void push(std::span<const std::int16_t> samples, const std::function<void(std::uint64_t)>& speech_at) = 0;
    virtual void reset() = 0;
    // Samples per frame.
    virtual std::size_t frame_size() const = 0;
};

class PhraseSplitter {
public:
    // The detector variant at 16 kHz unless `config.rms`; `marks` replaces the
    // speech detector there (tests).
    PhraseSplitter(std::uint32_t rate, const silencegate::GateConfig& config, std::uint64_t phrase_silence_ms,
                   std::unique_ptr<SpeechMarks> marks = nullptr);

    std::vector<Phrase> push(std::span<const std::int16_t> samples);
    // The open phrase when it qualifies; then idle and empty, positions going on.
    std::optional<Phrase> finish();

    std::size_t frame_len() const { return frame_len_; }
    std::uint64_t silence_frames() const { return silence_frames_; }
    bool uses_detector() const { return marks_ != nullptr; }

private:
    void analyse(std::size_t n, std::vector<Phrase>& out);
    void end_phrase(std::size_t n, std::vector<Phrase>& out);
    void cut(std::size_t c, std::vector<Phrase>& out);
    void drop(std::size_t frames);
    bool qualifies() const;
    Phrase take(std::size_t from_sample, std::size_t to_sample) const;
    std::size_t buffered() const { return buffer_.size() - head_; }
    const std::int16_t* front() const { return buffer_.data() + head_; }

    std::unique_ptr<SpeechMarks> marks_;  // none: the RMS variant
    double threshold_ = 0.0;
    std::deque<bool> mark_queue_;
    std::uint64_t consumed_frames_ = 0;

    // Dropped samples leave by moving `head_`; the storage is compacted when
    // the next push comes and most of it is dropped, so the samples of one
    // long push are never moved.
    std::vector<std::int16_t> buffer_;
    std::size_t head_ = 0;
    std::vector<double> energies_;
    std::vector<bool> speech_;
    std::size_t frame_len_ = 1;
    std::uint64_t silence_frames_ = 1;
    std::size_t phrase_start_ = 0;
    std::size_t first_speech_ = 0;
    std::uint64_t speech_count_ = 0;
    std::uint64_t silence_run_ = 0;
    std::uint64_t offset_ = 0;
    bool in_phrase_ = false;
    bool continued_ = false;
};

// At 16 kHz with min(phrase_silence_ms, 900); one push, or 1 s pushes as a
// live capture gives them.
std::vector<Phrase> split_phrases(std::span<const std::int16_t> samples, std::uint64_t phrase_silence_ms, bool chunked,
                                  const silencegate::GateConfig& config);

// The gate the HTTP back ends cut long audio with.
silencegate::GateConfig split_gate_config(config::VadKind vad, bool soft_voices);
// 16 kHz, a fixed 400 ms pause, the whole clip in one push.
std::vector<Phrase> split_at_silences(config::VadKind vad, bool soft_voices, std::span<const std::int16_t> samples,
                                      std::unique_ptr<SpeechMarks> marks = nullptr);

using SampleRange = std::pair<std::uint64_t, std::uint64_t>;  // [start, end)

std::vector<DecodeWindow> group_phrases(std::span<const Phrase> phrases, std::uint32_t rate,
                                        std::span<const SampleRange> gaps, bool balanced);
// Runs of exact zeros of at least 0.9 s, which a window never spans.
std::vector<SampleRange> digital_silence_gaps(std::span<const std::int16_t> samples, std::uint32_t rate);
std::vector<DecodeWindow> recording_windows(std::span<const std::int16_t> samples, std::span<const Phrase> phrases,
                                            std::uint32_t rate);

}  // namespace parlox::transcription
