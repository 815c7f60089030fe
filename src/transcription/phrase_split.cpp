#include "transcription/phrase_split.hpp"

#include <algorithm>
#include <cstdlib>

#include "silencegate/level.hpp"

namespace parlox::transcription {

namespace {

constexpr std::uint64_t kMinSpeechFrames = 3;
constexpr std::size_t kSoftMaxFrames = 200;
constexpr std::size_t kSearchFrames = 20;
constexpr std::size_t kHardMaxFrames = 280;
constexpr std::uint32_t kSplitRate = 16000;
constexpr std::uint64_t kLongestPhraseSilenceMs = 900;
constexpr std::uint64_t kSplitSilenceMs = 400;

class DetectorMarks final : public SpeechMarks {
public:
    explicit DetectorMarks(const silencegate::GateConfig& config)
        : detector_(silencegate::speech_detector(config, kSplitRate)) {}

    void push(std::span<const std::int16_t> samples, const std::function<void(std::uint64_t)>& speech_at) override {
        silencegate::detector_push_with(detector_, samples, [&](const silencegate::FrameVerdict& v) {
            if (v.speech) speech_at(v.start_sample);
        });
    }
    void reset() override { silencegate::detector_reset(detector_); }
    std::size_t frame_size() const override { return detector_.frame_size; }

private:
    silencegate::SpeechDetector detector_;
};

}  // namespace

PhraseSplitter::PhraseSplitter(std::uint32_t rate, const silencegate::GateConfig& config,
                               std::uint64_t phrase_silence_ms, std::unique_ptr<SpeechMarks> marks)
    : threshold_(config.rms_threshold),
      frame_len_(std::max<std::size_t>(1, static_cast<std::size_t>(rate) * 100 / 1000)),
      silence_frames_(std::max<std::uint64_t>(1, (phrase_silence_ms + 99) / 100)) {
    if (rate == kSplitRate && !config.rms) {
        marks_ = marks ? std::move(marks) : std::make_unique<DetectorMarks>(config);
    }
}

std::vector<Phrase> PhraseSplitter::push(std::span<const std::int16_t> samples) {
    std::vector<Phrase> out;
    if (samples.empty()) return out;
    if (head_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    if (marks_) {
        const std::uint64_t last = marks_->frame_size() - 1;
        marks_->push(samples, [&](std::uint64_t start) {
            const auto frame = static_cast<std::int64_t>((start + last) / frame_len_) -
                               static_cast<std::int64_t>(consumed_frames_);
            if (frame < 0) return;
            const auto index = static_cast<std::size_t>(frame);
            if (mark_queue_.size() <= index) mark_queue_.resize(index + 1, false);
            mark_queue_[index] = true;
        });
    }
    while (buffered() >= (energies_.size() + 1) * frame_len_) analyse(energies_.size(), out);
    return out;
}

void PhraseSplitter::analyse(std::size_t n, std::vector<Phrase>& out) {
    const std::span<const std::int16_t> frame(front() + n * frame_len_, frame_len_);
    const double energy = silencegate::rms_i16(frame);
    bool speech = false;
    if (marks_) {
        ++consumed_frames_;
        if (!mark_queue_.empty()) {
            speech = mark_queue_.front();
            mark_queue_.pop_front();
        }
    } else {
        speech = energy >= threshold_;
    }
    energies_.push_back(energy);
    speech_.push_back(speech);

    if (!in_phrase_) {
        if (speech) {
            in_phrase_ = true;
            continued_ = false;
            first_speech_ = n;
            phrase_start_ = n == 0 ? 0 : n - 1;
            speech_count_ = 1;
            silence_run_ = 0;
        } else if (energies_.size() > 1) {
            // One frame of lead-in stays for the next phrase.
            drop(energies_.size() - 1);
        }
        return;
    }
    if (speech) {
        ++speech_count_;
        silence_run_ = 0;
    } else if (++silence_run_ >= silence_frames_) {
        end_phrase(n, out);
        return;
    }
    const std::size_t length = n + 1 - first_speech_;
    if (length < kSoftMaxFrames) return;
    const std::size_t from = std::max(first_speech_ + 1, n + 1 >= kSearchFrames ? n + 1 - kSearchFrames : 0);
    const bool any_frame = length >= kHardMaxFrames;
    std::optional<std::size_t> best;
    for (std::size_t i = from; i <= n; ++i) {
        if (!any_frame && speech_[i]) continue;
        // Strictly lower only: among equal energies the earliest wins.
        if (!best || energies_[i] < energies_[*best]) best = i;
    }
    if (best) cut(*best, out);
}

bool PhraseSplitter::qualifies() const {
    return speech_count_ >= kMinSpeechFrames || (speech_count_ > 0 && continued_);
}

Phrase PhraseSplitter::take(std::size_t from_sample, std::size_t to_sample) const {
    Phrase p;
    p.samples.assign(front() + from_sample, front() + to_sample);
    p.start = offset_ + from_sample;
    p.continued = continued_;
    return p;
}

void PhraseSplitter::end_phrase(std::size_t n, std::vector<Phrase>& out) {
    const std::size_t first_silent = n - silence_run_ + 1;
    const std::size_t end = std::min(n + 1, first_silent + 1);
    if (qualifies()) out.push_back(take(phrase_start_ * frame_len_, end * frame_len_));
    in_phrase_ = false;
    continued_ = false;
    drop(std::max(first_silent, n));
    speech_count_ = 0;
    silence_run_ = 0;
}

void PhraseSplitter::cut(std::size_t c, std::vector<Phrase>& out) {
    out.push_back(take(phrase_start_ * frame_len_, c * frame_len_));
    drop(c);
    phrase_start_ = 0;
    first_speech_ = 0;
    continued_ = true;
    speech_count_ = static_cast<std::uint64_t>(std::count(speech_.begin(), speech_.end(), true));
    silence_run_ = 0;
    for (auto it = speech_.rbegin(); it != speech_.rend() && !*it; ++it) ++silence_run_;
}

void PhraseSplitter::drop(std::size_t frames) {
    head_ += frames * frame_len_;
    energies_.erase(energies_.begin(), energies_.begin() + static_cast<std::ptrdiff_t>(frames));
    speech_.erase(speech_.begin(), speech_.begin() + static_cast<std::ptrdiff_t>(frames));
    offset_ += frames * frame_len_;
}

std::optional<Phrase> PhraseSplitter::finish() {
    std::optional<Phrase> out;
    if (in_phrase_ && qualifies()) {
        // One trailing silent frame, else everything, the unfinished frame too.
        const std::size_t end =
            silence_run_ > 1 ? (energies_.size() - silence_run_ + 1) * frame_len_ : buffered();
        out = take(phrase_start_ * frame_len_, end);
    }
    offset_ += buffered();
    buffer_.clear();
    head_ = 0;
    energies_.clear();
    speech_.clear();
    if (marks_) {
        marks_->reset();
        mark_queue_.clear();
        consumed_frames_ = 0;
    }
    in_phrase_ = false;
    continued_ = false;
    phrase_start_ = 0;
    first_speech_ = 0;
    speech_count_ = 0;
    silence_run_ = 0;
    return out;
}

namespace {

std::vector<Phrase> split_whole(PhraseSplitter& splitter, std::span<const std::int16_t> samples,
                                std::size_t piece) {
    std::vector<Phrase> out;
    while (!samples.empty()) {
        const std::size_t n = std::min(piece, samples.size());
        auto some = splitter.push(samples.first(n));
        std::move(some.begin(), some.end(), std::back_inserter(out));
        samples = samples.subspan(n);
    }
    if (auto last = splitter.finish()) out.push_back(std::move(*last));
    return out;
}

}  // namespace

std::vector<Phrase> split_phrases(std::span<const std::int16_t> samples, std::uint64_t phrase_silence_ms, bool chunked,
                                  const silencegate::GateConfig& config) {
    PhraseSplitter splitter(kSplitRate, config, std::min(phrase_silence_ms, kLongestPhraseSilenceMs));
    return split_whole(splitter, samples, chunked ? kSplitRate : std::max<std::size_t>(1, samples.size()));
}

silencegate::GateConfig split_gate_config(config::VadKind vad, bool soft_voices) {
    silencegate::GateConfig c;
    c.adaptive_margin_db.reset();
    c.rise_margin_db = soft_voices ? std::optional<float>(6.0f) : std::nullopt;
    c.rms_threshold = 0.003;
    c.enter_probability = 0.55f;
    c.stay_probability = 0.55f;
    c.min_speech_dbfs = -80.0f;
    c.rise_probability = 0.25f;
    c.rms = vad == config::VadKind::Rms;
    return c;
}

std::vector<Phrase> split_at_silences(config::VadKind vad, bool soft_voices, std::span<const std::int16_t> samples,
                                      std::unique_ptr<SpeechMarks> marks) {
    PhraseSplitter splitter(kSplitRate, split_gate_config(vad, soft_voices), kSplitSilenceMs, std::move(marks));
    return split_whole(splitter, samples, std::max<std::size_t>(1, samples.size()));
}

std::vector<DecodeWindow> group_phrases(std::span<const Phrase> phrases, std::uint32_t rate,
                                        std::span<const SampleRange> gaps, bool balanced) {
    std::vector<DecodeWindow> windows;
    const std::uint64_t max_len = 28ull * rate;
    const std::uint64_t total_end = phrases.empty() ? 0 : phrases.back().start + phrases.back().samples.size();
    std::uint64_t target = 0;
    const auto distance = [&](std::uint64_t len) {
        return len > target ? len - target : target - len;
    };
    for (const auto& p : phrases) {
        const std::uint64_t s = p.start;
        const std::uint64_t e = s + p.samples.size();
        bool open = windows.empty();
        if (!open) {
            const DecodeWindow& w = windows.back();
            const bool gap_between = std::any_of(gaps.begin(), gaps.end(), [&](const SampleRange& g) {
                return g.first < e && g.second > w.end;
            });
            const std::uint64_t len = e > w.start ? e - w.start : 0;
            open = gap_between || len > max_len ||
                   (balanced && distance(std::max(e, w.end) - w.start) > distance(w.end - w.start));
        }
        if (open) {
            windows.push_back({s, e, 1, p.continued});
            if (balanced) {
                const std::uint64_t remaining = total_end > s ? total_end - s : 0;
                const std::uint64_t k = std::max<std::uint64_t>(1, (remaining + max_len - 1) / max_len);
                target = remaining / k;
            }
        } else {
            DecodeWindow& w = windows.back();
            w.end = std::max(w.end, e);
            ++w.phrases;
        }
    }
    return windows;
}

std::vector<SampleRange> digital_silence_gaps(std::span<const std::int16_t> samples, std::uint32_t rate) {
    const std::uint64_t min_run = static_cast<std::uint64_t>(rate) * 900 / 1000;
    std::vector<SampleRange> gaps;
    std::size_t i = 0;
    while (i < samples.size()) {
        if (samples[i] != 0) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < samples.size() && samples[i] == 0) ++i;
        if (i - first >= min_run) gaps.emplace_back(first, i);
    }
    return gaps;
}

std::vector<DecodeWindow> recording_windows(std::span<const std::int16_t> samples, std::span<const Phrase> phrases,
                                            std::uint32_t rate) {
    const auto gaps = digital_silence_gaps(samples, rate);
    return group_phrases(phrases, rate, gaps, false);
}

}  // namespace parlox::transcription
