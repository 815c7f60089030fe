// The frame rule of the speech detector. Two state machines run side by
// side: A wants a loud frame and a speech probability (level-confirmed
// speech, what stops a dictation), B only the probability (probable speech,
// what tells a quiet talker from an empty room).
#include <limits>

#include "frame_level.hpp"
#include "silencegate/vad.hpp"

namespace silencegate {

namespace {

// Both machines are held back for the first 10 frames, 160 ms, while the rise ring can already
// fill.
constexpr std::uint32_t kWarmupFrames = 10;
constexpr std::uint32_t kEntryFrames = 2;
// Six misses in a row (96 ms) leave a machine active; the seventh ends it.
constexpr std::uint32_t kMissesToEnd = 7;
constexpr std::uint32_t kRiseFrames = 2;
constexpr std::uint32_t kWeakFadeFrames = 19;
// Reached by ten strong frames at 2 points, twenty weak ones at 1, or a mix such as 5 strong and
// 10 weak.
constexpr std::uint64_t kLatchPoints = 20;
constexpr std::uint64_t kAdaptiveAfterMs = 300;
constexpr std::uint64_t kFrameMs = 16;
constexpr double kPreEmphasis = 0.95;
// Attack of 50 ms and release of 5 s at 16 ms per frame.
constexpr float kLevelAttack = 0.2738509774208069f;
// Each factor is 1 - e^(-16 / time in ms): 1 - e^(-0.32) is about 0.2739, 1 - e^(-0.0032) about
// 0.0032.
constexpr float kLevelRelease = 0.003194868564605713f;

// Stays at the maximum instead of wrapping to 0, which would drop frames_since_speech below
// kWeakFadeFrames or rise_count below kRiseFrames.
template <typename T>
void saturating_increment(T& value) {
    if (value != std::numeric_limits<T>::max()) ++value;
}

// Enter and stay probabilities are equal here, so what keeps a machine from flickering is its
// counts of entries and misses, not a gap between two thresholds. The rms_threshold of 0.003 is
// about -50.5 dBFS.
GateConfig preset(std::optional<float> adaptive_margin_db, std::optional<float> rise_margin_db,
                  float min_speech_dbfs, bool rms) {
    GateConfig config;
    config.adaptive_margin_db = adaptive_margin_db;
    config.rise_margin_db = rise_margin_db;
    config.rms_threshold = 0.003;
    config.enter_probability = 0.55f;
    config.stay_probability = 0.55f;
    config.min_speech_dbfs = min_speech_dbfs;
    config.rise_probability = 0.25f;
    config.rms = rms;
    return config;
}

std::size_t frame_size_for(std::uint32_t rate, bool voice_activity) {
    if (voice_activity) return kVadFrameSamples;
    // 16 ms of samples, rounded down: 44100 Hz gives 705. The minimum of 1 keeps rates below 63 Hz
    // from yielding a frame of no samples.
    return std::max<std::size_t>(static_cast<std::size_t>(rate) * 16 / 1000, 1);
}

// Energy per sample of the frame after first-order pre-emphasis, as dBFS.
// Four sums side by side, each sample's square in the one of its place
// modulo four: one sum alone would wait on each add before it.
float pre_emphasised_level(std::span<const std::int16_t> frame) {
    // Needs i >= 1, as it reads the sample before; a frame of 256 samples therefore yields 255
    // squares.
    const auto square = [&](std::size_t i) {
        const double d = static_cast<double>(frame[i]) - kPreEmphasis * frame[i - 1];
        return d * d;
    };
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
    std::size_t i = 1;
    for (; i + 4 <= frame.size(); i += 4) {
        sum0 += square(i);
        sum1 += square(i + 1);
        sum2 += square(i + 2);
        sum3 += square(i + 3);
    }
    // Up to three squares are left, each for the sum its place calls for: with 256 samples the
    // loop stops at i = 253, leaving 253, 254 and 255.
    if (i < frame.size()) sum0 += square(i++);
    if (i < frame.size()) sum1 += square(i++);
    if (i < frame.size()) sum2 += square(i++);
    const double energy = (sum0 + sum1) + (sum2 + sum3);
    // Divides by the number of squares, not of samples. For a frame of 0 or 1 samples the max
    // keeps the divisor at 1; the energy is 0 then and the level is the floor.
    return dbfs(detail::rms_from_energy(energy, std::max<std::size_t>(frame.size(), 2) - 1));
}

// Speech frames refresh the evidence, every other frame lets weak points fade.
void add_evidence(SpeechEvidence& evidence, bool speech, bool weak) {
    if (speech) {
        evidence.frames_since_speech = 0;
        if (weak) {
            evidence.weak += 1;
        } else {
            evidence.strong += 2;
        }
    } else {
        saturating_increment(evidence.frames_since_speech);
        // Strong points and a latch already set stay. Speech made of weak frames alone must gather
        // its 20 points without 19 other frames (304 ms) in a row between them.
        if (evidence.frames_since_speech >= kWeakFadeFrames) evidence.weak = 0;
    }
    if (evidence.strong + evidence.weak >= kLatchPoints) evidence.latch = true;
}

void set_marks(SpeechDetector& detector, const SpeechMark& mark) {
    if (!detector.first_mark) detector.first_mark = mark;
    detector.last_mark = mark;
}

enum class AVerdict { None, Speech, Hangover };

// Machine A for one frame.
AVerdict step_machine_a(SpeechMachine& a, bool loud, float p, float enter, float stay) {
    // While active, a quiet or improbable frame is a miss, reported as Hangover until the seventh.
    // One hit clears the count, so the misses that end speech must be consecutive.
    if (a.active) {
        if (loud && p >= stay) {
            a.misses = 0;
            return AVerdict::Speech;
        }
        a.misses += 1;
        if (a.misses < kMissesToEnd) return AVerdict::Hangover;
        a.active = false;
        a.misses = 0;
        if (!loud) {
            a.entries = 0;
            return AVerdict::None;
        }
        // Only the probability failed: the frame may start a new entry.
    }
    // From idle, two hits followed by seven misses return None, Speech, six times Hangover, then
    // None. A frame that fails here sets entries back to 0, so the two hits must be adjacent.
    if (loud && p >= enter) {
        a.entries += 1;
        if (a.entries >= kEntryFrames) {
            a.active = true;
            a.entries = 0;
            return AVerdict::Speech;
        }
        return AVerdict::None;
    }
    a.entries = 0;
    return AVerdict::None;
}

// Machine B for one frame; true for a B-speech frame.
bool step_machine_b(SpeechMachine& b, float p, float enter, float stay) {
    // Counts as machine A does, but has no hangover verdict: a miss returns false while the
    // machine stays active, so a hit after at most six misses is speech at once, without a new
    // entry.
    if (b.active) {
        if (p >= stay) {
            b.misses = 0;
            return true;
        }
        b.misses += 1;
        if (b.misses < kMissesToEnd) return false;
        b.active = false;
        b.misses = 0;
    }
    if (p >= enter) {
        b.entries += 1;
        if (b.entries >= kEntryFrames) {
            b.active = true;
            b.entries = 0;
            return true;
        }
        return false;
    }
    b.entries = 0;
    return false;
}

// The rule used without a VoiceActivityDetector: each frame is judged alone, with no warm-up,
// entry count or hangover. Its points are strong, so ten loud frames set the latch even with gaps
// between them. evidence_b is left alone.
FrameVerdict rms_gate_frame(SpeechDetector& detector, std::uint64_t start, const detail::FrameLevel& level) {
    const bool speech = level.rms >= detector.config.rms_threshold;
    const float p = speech ? 1.0f : 0.0f;
    if (speech) set_marks(detector, SpeechMark{start, p, level.level, false});
    add_evidence(detector.evidence_a, speech, false);
    return FrameVerdict{start, p, level.level, speech, false};
}

// Counts the frames in a row whose pre-emphasised level lies at least the margin above the lowest
// in the ring: with 6 dB and a lowest of -50, from -44 up. Without a margin the count stays 0.
void update_rise(SpeechDetector& detector, std::span<const std::int16_t> frame, std::uint16_t peak) {
    const float pre = pre_emphasised_level(frame);
    const auto& margin = detector.config.rise_margin_db;
    bool rising = false;
    // The minimum runs over the whole ring, so it must be full or slots not yet written would take
    // part.
    if (margin && detector.rise_fill == kRiseRing) {
        float lowest = detector.rise_ring[0];
        for (float level : detector.rise_ring) lowest = std::min(lowest, level);
        rising = pre >= lowest + *margin;
    }
    if (rising) {
        saturating_increment(detector.rise_count);
    } else {
        detector.rise_count = 0;
    }
    // Stored after the comparison, so a frame is not measured against itself. Near-silent frames
    // stay out: one would pull the minimum down and make ordinary sound after it look like a rise.
    if (peak >= kSoundPeak) {
        detector.rise_ring[detector.rise_write] = pre;
        detector.rise_write = (detector.rise_write + 1) % kRiseRing;
        detector.rise_fill = std::min(detector.rise_fill + 1, kRiseRing);
    }
}

bool loud_enough(const SpeechDetector& detector, float level) {
    const GateConfig& config = detector.config;
    bool level_ok = true;
    // The adaptive limit joins in after 19 frames of machine A speech: 19 * 16 = 304 ms, while 18
    // give 288.
    if (config.adaptive_margin_db && detector.speech_level_frames * kFrameMs >= kAdaptiveAfterMs) {
        const float absolute = config.rms_threshold > 0.0 ? dbfs(config.rms_threshold) : kFloorDbfs;
        // The lower limit wins, so the speaker's level can ease the absolute threshold but not
        // raise it. With an 18 dB margin and -50.5 absolute, speech at -40 gives -58, speech at
        // -20 leaves -50.5.
        level_ok = level >= std::min(absolute, detector.speech_level - *config.adaptive_margin_db);
    }
    return level >= config.min_speech_dbfs && level_ok;
}

void update_speech_level(SpeechDetector& detector, float level) {
    // The first frame sets the level outright; later ones pull it up fast and down slowly. From
    // -40, a frame at -30 gives about -37.3, one at -50 about -40.03.
    if (detector.speech_level_frames == 0) {
        detector.speech_level = level;
    } else {
        const float c = level > detector.speech_level ? kLevelAttack : kLevelRelease;
        detector.speech_level += (level - detector.speech_level) * c;
    }
    detector.speech_level_frames += 1;
}

FrameVerdict voice_activity_frame(SpeechDetector& detector, std::span<const std::int16_t> frame,
                                  std::uint64_t start, const detail::FrameLevel& level) {
    // Runs ahead of the warm-up return, as update_rise does, so both see every frame. The frame
    // must hold at least kVadFrameSamples samples.
    const float p = detector.vad->predict(frame.first<kVadFrameSamples>());
    update_rise(detector, frame, level.peak);
    FrameVerdict verdict{start, p, level.level, false, false};

    if (detector.frame_index < kWarmupFrames) {
        add_evidence(detector.evidence_a, false, false);
        add_evidence(detector.evidence_b, false, false);
        return verdict;
    }

    const GateConfig& config = detector.config;
    float enter = config.enter_probability;
    float stay = config.stay_probability;
    // After two rising frames a lower probability is enough, 0.25 instead of 0.55 with the
    // presets. The min keeps a rise from ever making the test stricter.
    if (detector.rise_count >= kRiseFrames) {
        enter = std::min(enter, config.rise_probability);
        stay = std::min(stay, config.rise_probability);
    }
    // Read before the machines step, since a step may change active. A frame with p = 0.3 that
    // passes during a rise is below the normal 0.55 and earns a weak point.
    const float normal_a = detector.a.active ? config.stay_probability : config.enter_probability;
    const float normal_b = detector.b.active ? config.stay_probability : config.enter_probability;

    // The frame is tested against the speech level of earlier frames and joins it afterwards;
    // hangover frames do not, so pauses leave the level alone.
    const AVerdict a = step_machine_a(detector.a, loud_enough(detector, level.level), p, enter, stay);
    if (a == AVerdict::Speech) update_speech_level(detector, level.level);
    add_evidence(detector.evidence_a, a == AVerdict::Speech, p < normal_a);
    verdict.speech = a != AVerdict::None;

    const bool b = step_machine_b(detector.b, p, enter, stay);
    add_evidence(detector.evidence_b, b, p < normal_b);
    // Marks and sums follow machine B, so speech too quiet for machine A is recorded too.
    if (b) {
        set_marks(detector, SpeechMark{start, p, level.level, p < normal_b});
        detector.b_speech_frames += 1;
        detector.b_rms_squares += level.rms * level.rms;
    }
    return verdict;
}

}  // namespace

GateConfig dictation_gate_config(bool rms) { return preset(18.0f, 6.0f, -65.0f, rms); }
// Without an adaptive margin the one loudness limit is -80 dBFS.
GateConfig microphone_track_gate_config(bool rms) { return preset(std::nullopt, 6.0f, -80.0f, rms); }
GateConfig system_track_gate_config(bool rms) { return preset(std::nullopt, std::nullopt, -80.0f, rms); }

SpeechDetector detector_new(const GateConfig& config, std::uint32_t rate,
                            std::unique_ptr<VoiceActivityDetector> vad) {
    SpeechDetector detector;
    detector.config = config;
    detector.rate = rate;
    // Must come before vad is moved away below, or the test would see a null pointer.
    detector.frame_size = frame_size_for(rate, vad != nullptr);
    detector.pending.reserve(detector.frame_size);
    detector.meter = level_meter_new(rate);
    detector.vad = std::move(vad);
    return detector;
}

SpeechDetector speech_detector(const GateConfig& config, std::uint32_t rate, const VadFactory& make_vad) {
    std::unique_ptr<VoiceActivityDetector> vad;
    if (rate == kVadRate && !config.rms) vad = make_vad();
    return detector_new(config, rate, std::move(vad));
}

FrameVerdict process_frame(SpeechDetector& detector, std::span<const std::int16_t> frame) {
    // The start is in samples and assumes frames of frame_size: frame 3 of 256 samples starts at
    // 768. frame_index therefore moves on after the verdict, which also needs it for the warm-up.
    const std::uint64_t start = detector.frame_index * detector.frame_size;
    const detail::FrameLevel level = detail::measure_frame(frame);
    FrameVerdict verdict = detector.vad ? voice_activity_frame(detector, frame, start, level)
                                        : rms_gate_frame(detector, start, level);
    verdict.confirmed = detector.evidence_a.latch;
    detail::account_frame(detector.meter, level, frame.size(), verdict.speech);
    detector.frame_index += 1;
    return verdict;
}

void detector_push(SpeechDetector& detector, std::span<const std::int16_t> samples) {
    detector_push_with(detector, samples, [](const FrameVerdict&) {});
}

void detector_reset(SpeechDetector& detector) {
    if (detector.vad) detector.vad->reset();
    // All state goes back to its defaults except what is carried over by hand below; a new field
    // that must survive a reset has to be added here. A partial frame in pending is dropped.
    SpeechDetector fresh;
    fresh.config = detector.config;
    fresh.rate = detector.rate;
    fresh.frame_size = detector.frame_size;
    fresh.pending = std::move(detector.pending);
    fresh.pending.clear();
    fresh.meter = level_meter_new(detector.rate);
    fresh.vad = std::move(detector.vad);
    detector = std::move(fresh);
}

LevelSummary track_level_summary(const SpeechDetector& detector) { return level_summary(detector.meter); }

}  // namespace silencegate
