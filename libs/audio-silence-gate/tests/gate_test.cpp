// The silence gate, the speech map and the clip verdicts, driven by a
// scripted voice-activity detector or by the RMS gate.
#include <gtest/gtest.h>

#include <ostream>

#include "scripted_signal.hpp"

namespace silencegate::testing {
namespace {

// Feeds the signal in chunks; the number of samples fed when the gate first
// asks to stop.
std::optional<std::size_t> stop_after(SilenceGate& gate, const Samples& samples, std::size_t chunk) {
    // The chunk size must be above 0, or the loop would never advance.
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const std::size_t n = std::min(chunk, samples.size() - at);
        // Counts the whole chunk that brought the stop, so the result is exact only to the chunk
        // size.
        if (silence_gate_step(gate, std::span(samples).subspan(at, n))) return at + n;
    }
    return std::nullopt;
}

// Feed the gate the signal of the same script: the probabilities are handed out frame by frame and
// know nothing of the samples. A silence of 0 ms turns the gate off.
SilenceGate scripted_gate(const Script& script, std::uint64_t silence_ms) {
    return SilenceGate(kDictation, silence_ms, kVadRate, scripted(probabilities(script)));
}

// ---- voice-activity gate -----------------------------------------------------

// Confirmed at frame 20; hang-over to frame 26; from frame 27 on every frame
// is silence, and 800 ms are 50 frames: the stop comes with frame 76.
const Script kConfirmedThenSilence{{10, 0.0f}, {11, 1.0f}, {300, 0.0f}};
// Frames 0 to 76 are 77 frames, so this is the number of samples fed once the deciding frame is
// complete, not where that frame starts.
constexpr std::size_t kStopSample = 77 * 256;

class GateChunks : public ::testing::TestWithParam<std::size_t> {};

// The chunk size may delay the answer to the end of the chunk, but must not change which frame
// decides.
TEST_P(GateChunks, StopsWithTheFrameThatCompletesTheSilence) {
    const std::size_t chunk = GetParam();
    SilenceGate gate = scripted_gate(kConfirmedThenSilence, 800);
    // 800 ms at 16 samples per ms, or 50 frames of 256.
    EXPECT_EQ(gate.hangover_samples, 12800u);
    const auto stop = stop_after(gate, signal(kConfirmedThenSilence), chunk);
    ASSERT_TRUE(stop);
    // Rounds 19712 up to a full chunk: chunks of 800 stop at 20000, chunks of 4096 at 20480, and
    // chunks of 256 hit it exactly.
    EXPECT_EQ(*stop, (kStopSample + chunk - 1) / chunk * chunk);
    EXPECT_TRUE(gate.heard_speech);
    // A step that completes no frame answers from what the gate knows.
    EXPECT_TRUE(silence_gate_step(gate, Samples(10, 0)));
}

// The sizes cover one frame per step, steps that cut through frames (800 and 1000), 16 frames per
// step, and the whole stretch up to the stop in a single step.
INSTANTIATE_TEST_SUITE_P(Gate, GateChunks, ::testing::Values(256, 800, 1000, 4096, kStopSample));

TEST(Gate, NeverStopsBeforeSpeechIsConfirmed) {
    // Nine speech frames are 18 points: probable, not confirmed.
    const Script script{{10, 0.0f}, {10, 1.0f}, {2000, 0.0f}};
    // A silence of only 100 ms fits many times into the 2000 quiet frames, so the missing
    // confirmation is all that holds the stop back.
    SilenceGate gate = scripted_gate(script, 100);
    EXPECT_FALSE(stop_after(gate, signal(script), 800));
    EXPECT_FALSE(gate.heard_speech);
    EXPECT_FALSE(silence_gate_step(gate, Samples(16000, 0)));
}

TEST(Gate, SpeechInTheSilenceStartsItAgain) {
    // The first silence runs from frame 27 to 60, 34 frames or 8704 samples, and so falls short of
    // the 12800 needed. If the count went on after the new speech, the stop would come too early.
    const Script script{{10, 0.0f}, {11, 1.0f}, {40, 0.0f}, {3, 1.0f}, {300, 0.0f}};
    SilenceGate gate = scripted_gate(script, 800);
    const auto stop = stop_after(gate, signal(script), 256);
    ASSERT_TRUE(stop);
    // Speech again at frames 61 to 63, hang-over to 69, silence from 70.
    EXPECT_EQ(*stop, (70 + 50) * 256u);
}

// Switching the stop off does not switch off the detection: speech is still heard and reported.
TEST(Gate, DisabledGateNeverStops) {
    SilenceGate gate = scripted_gate(kConfirmedThenSilence, 0);
    EXPECT_FALSE(gate.enabled);
    EXPECT_EQ(gate.hangover_samples, 0u);
    EXPECT_FALSE(stop_after(gate, signal(kConfirmedThenSilence), 800));
    EXPECT_TRUE(gate.heard_speech);
}

TEST(Gate, TinySilenceStillNeedsAFrame) {
    SilenceGate gate = scripted_gate(kConfirmedThenSilence, 1);
    // 16 samples are less than a frame, but silence is counted in whole frames, so the stop waits
    // for the end of frame 27, at sample 28 * 256 = 7168.
    EXPECT_EQ(gate.hangover_samples, 16u);
    // The first frame after the hang-over is silence enough.
    EXPECT_EQ(stop_after(gate, signal(kConfirmedThenSilence), 256), std::optional<std::size_t>(28 * 256));
}

// ---- RMS gate ------------------------------------------------------------------

struct RmsGateCase {
    const char* name;
    std::uint32_t rate;
    // False does not mean voice activity here: at a rate other than 16 kHz the gate falls back to
    // RMS anyway.
    bool rms;  // the config's flag
    // 100 ms in samples at the case's rate, for example 4410 at 44.1 kHz.
    std::uint64_t hangover;
};

void PrintTo(const RmsGateCase& c, std::ostream* os) { *os << c.name; }

class RmsGate : public ::testing::TestWithParam<RmsGateCase> {};

TEST_P(RmsGate, NeedsOneLoudChunkThenCountsQuietSamples) {
    const RmsGateCase& c = GetParam();
    GateConfig config = dictation_gate_config(c.rms);
    // A linear amplitude, not decibels. The chunks at -45 and -35 dBFS lie 5 dB on either side of
    // it, so rounding to 16 bits cannot move them across.
    config.rms_threshold = 0.01;  // -40 dBFS
    SilenceGate gate(config, 100, c.rate);
    ASSERT_FALSE(gate.voice_activity);
    EXPECT_EQ(gate.hangover_samples, c.hangover);
    // The gate's own detector must carry the changed threshold and the RMS flag, even where the
    // case left the flag off.
    EXPECT_EQ(gate.detector.config.rms_threshold, 0.01);
    EXPECT_TRUE(gate.detector.config.rms);

    const Samples quiet = square(500, -45.0f);
    const Samples loud = square(500, -35.0f);
    // 50000 quiet samples, more than ten times the longest silence of these cases, bring no stop
    // while nothing loud has been heard.
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(silence_gate_step(gate, quiet));
    EXPECT_FALSE(gate.heard_speech);
    EXPECT_FALSE(silence_gate_step(gate, loud));
    EXPECT_TRUE(gate.heard_speech);
    std::uint64_t quiet_samples = 0;
    while (!silence_gate_step(gate, quiet)) {
        quiet_samples += quiet.size();
        // Ends the loop if the gate never stops. At 16 kHz three quiet chunks make 1500 of 1600
        // samples and may pass; the fourth has to stop.
        ASSERT_LT(quiet_samples, c.hangover) << "no stop after the silence";
    }
    // The chunk that brought the stop is not yet in the count, so it is added here to show that
    // the stop did not come too early.
    EXPECT_GE(quiet_samples + quiet.size(), c.hangover);
    // An empty chunk is quiet, a loud one starts the silence again.
    EXPECT_TRUE(silence_gate_step(gate, {}));
    EXPECT_FALSE(silence_gate_step(gate, loud));
    // Even after quiet chunks, the RMS gate gives no too-quiet verdict.
    EXPECT_FALSE(clip_level_verdict(gate));
}

INSTANTIATE_TEST_SUITE_P(Gate, RmsGate,
                         ::testing::Values(RmsGateCase{"rms_at_16k", 16000, true, 1600},
                                           RmsGateCase{"any_rate_but_16k", 44100, false, 4410},
                                           RmsGateCase{"low_rate", 8000, false, 800}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- too-quiet check -----------------------------------------------------------

TEST(Gate, QuietProbableSpeechIsJudgedTooQuiet) {
    // The 20 frames at -70 dBFS are probable speech but too quiet to confirm, so the gate never
    // stops and the clip is left to the level check.
    const Script script{{10, 0.0f, -80.0f}, {20, 1.0f, -70.0f}, {20, 0.0f, -80.0f}};
    SilenceGate gate = scripted_gate(script, 800);
    EXPECT_FALSE(stop_after(gate, signal(script), 800));
    const auto quiet = clip_level_verdict(gate);
    ASSERT_TRUE(quiet);
    ASSERT_TRUE(quiet->speech_dbfs);
    // -70 dBFS is about 10.4 sample steps; stored as 10 it measures about -70.3, hence the wide
    // tolerance.
    EXPECT_NEAR(*quiet->speech_dbfs, -70.0f, 0.5f);
    ASSERT_TRUE(quiet->noise_dbfs);
    EXPECT_NEAR(*quiet->snr_db, *quiet->speech_dbfs - *quiet->noise_dbfs, 1e-4);
}

TEST(Gate, ConfirmedLoudSpeechIsNotTooQuiet) {
    SilenceGate gate = scripted_gate(kConfirmedThenSilence, 800);
    // The result does not matter here; the call only feeds the gate up to its stop.
    stop_after(gate, signal(kConfirmedThenSilence), 800);
    EXPECT_FALSE(clip_level_verdict(gate));
    // A speech level was measured, so the missing verdict above does not come from a lack of data.
    EXPECT_TRUE(gate_level_summary(gate).speech_dbfs);
}

// The signal is loud, at -20 dBFS, but its probability is 0. Without probable speech there is no
// speech level to call too quiet.
TEST(Gate, NoProbableSpeechIsNotTooQuiet) {
    SilenceGate gate = scripted_gate({{100, 0.0f}}, 800);
    silence_gate_step(gate, signal({{100, 0.0f}}));
    EXPECT_FALSE(clip_level_verdict(gate));
}

// ---- speech map ----------------------------------------------------------------

std::string map_text(const std::vector<bool>& map) {
    std::string out;
    for (bool unit : map) out += unit ? '1' : '0';
    return out;
}

// The number of entries is samples divided by unit, rounded up: 1601 samples in units of 1600 give
// 2, no samples give none. A unit of 0 is treated as 1, so 7 samples give 7 entries.
TEST(SpeechMap, HasOneEntryPerStartedUnit) {
    const struct {
        bool rms;
        std::size_t samples;
        std::uint64_t unit;
        std::size_t entries;
    } cases[] = {{false, 1601, 1600, 2}, {true, 1601, 1600, 2}, {false, 1600, 1600, 1},
                 {false, 0, 1600, 0},    {false, 7, 0, 7},      {true, 3, 0, 3}};
    for (const auto& c : cases) {
        StreamingVad vad(dictation_gate_config(c.rms), c.unit, scripted({1.0f}));
        push_vad_samples(vad, square(c.samples, -20.0f));
        // Reading the map consumes the detector, hence the move; it is the last step for each
        // instance.
        EXPECT_EQ(vad_speech_frames(std::move(vad)).size(), c.entries) << c.samples << " / " << c.unit;
    }
}

TEST(SpeechMap, MarksEveryUnitASpeechFrameTouches) {
    // Speech at frame 11 (samples 2816-3071), hang-over to frame 17 (to 4607).
    const Script script{{10, 0.0f}, {2, 1.0f}, {20, 0.0f}};
    const Samples samples = signal(script);
    StreamingVad vad(kDictation, 1600, scripted(probabilities(script)));
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        push_vad_samples(vad, std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
    }
    // Samples 2816 to 4607 touch units 1 and 2 of 1600 samples each. Frame 10, which only started
    // the entry, is not marked afterwards. The 8192 samples start six units.
    EXPECT_EQ(map_text(vad_speech_frames(std::move(vad))), "011000");

    // The same signal in one push and with units finer than a frame, so that the edges of the
    // speech show to within 100 samples.
    StreamingVad fine(kDictation, 100, scripted(probabilities(script)));
    push_vad_samples(fine, samples);
    const std::string map = map_text(vad_speech_frames(std::move(fine)));
    EXPECT_EQ(map.find('1'), 28u);        // 2816 / 100
    EXPECT_EQ(map.rfind('1'), 46u);       // 4607 / 100
    EXPECT_EQ(map.size(), 82u);           // 8192 samples
}

TEST(SpeechMap, RmsVariantJudgesEachUnitByItsLevel) {
    GateConfig config = dictation_gate_config(true);
    StreamingVad vad(config, 1000, scripted({1.0f}));
    ASSERT_EQ(vad.detector.vad, nullptr);
    // These two pushes fill one unit of 1000 samples, so its level has to be gathered across
    // pushes. The third push is a unit below the RMS threshold.
    push_vad_samples(vad, square(600, -20.0f));
    push_vad_samples(vad, square(400, -20.0f));
    push_vad_samples(vad, square(1000, -60.0f));
    push_vad_samples(vad, square(300, -20.0f));  // a partial last unit
    EXPECT_EQ(map_text(vad_speech_frames(std::move(vad))), "101");
}

TEST(SpeechMap, UnfinishedFrameStaysFalse) {
    // 12 whole frames and 200 samples: the tail is never judged.
    const Script script{{10, 0.0f}, {40, 1.0f}};
    const Samples samples = signal(script);
    StreamingVad vad(kDictation, 256, scripted(probabilities(script)));
    // 3272 samples start 13 units. Frame 11 is the first speech frame and marks unit 11; unit 12
    // holds the 200 samples left over and stays 0, whereas the RMS variant does judge a partial
    // last unit.
    push_vad_samples(vad, std::span(samples).first(12 * 256 + 200));
    EXPECT_EQ(map_text(vad_speech_frames(std::move(vad))), "0000000000010");
}

// ---- clip analysis ---------------------------------------------------------------

struct ClipCase {
    const char* name;
    Samples samples;
    std::uint32_t rate;
    // The shortest clip that is judged further; one of exactly this length passes.
    std::uint64_t min_ms;
    GateConfig config;
    // One probability per frame, the last one holding for the rest. Empty where the RMS flag or
    // the rate rules out voice activity.
    std::vector<float> script;
    ClipVerdict verdict;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ClipVerdicts : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipVerdicts, Judge) {
    const ClipCase& c = GetParam();
    EXPECT_EQ(analyze_clip(c.samples, c.rate, c.min_ms, c.config, scripted(c.script)).verdict, c.verdict);
}

const GateConfig kRms = dictation_gate_config(true);

// Several cases meet two conditions and so fix the order of the checks: an empty clip at rate 0 is
// Empty, not Invalid, and a clip at -80 dBFS is Silent although its script says speech. The length
// limit is exact: 4800 samples at 16 kHz are 300 ms and go on, 4799 are too short.
INSTANTIATE_TEST_SUITE_P(
    Clip, ClipVerdicts,
    ::testing::Values(
        ClipCase{"empty", {}, 16000, 0, kDictation, {1.0f}, ClipVerdict::Empty},
        ClipCase{"empty_rms", {}, 0, 0, kRms, {}, ClipVerdict::Empty},
        ClipCase{"rate_zero", square(100, -20.0f), 0, 0, kDictation, {}, ClipVerdict::Invalid},
        ClipCase{"300_ms_is_long_enough", square(4800, -20.0f), 16000, 300, kDictation, {0.0f},
                 ClipVerdict::WithoutSpeech},
        ClipCase{"under_300_ms_is_too_short", square(4799, -20.0f), 16000, 300, kDictation, {1.0f},
                 ClipVerdict::TooShort},
        ClipCase{"300_ms_at_8k", square(2400, -20.0f), 8000, 300, kDictation, {}, ClipVerdict::Accepted},
        ClipCase{"under_300_ms_at_8k", square(2399, -20.0f), 8000, 300, kDictation, {}, ClipVerdict::TooShort},
        ClipCase{"digital_silence", square(16000, -80.0f), 16000, 300, kDictation, {1.0f}, ClipVerdict::Silent},
        ClipCase{"rms_below_threshold", square(16000, -51.0f), 16000, 300, kRms, {}, ClipVerdict::Silent},
        ClipCase{"rms_at_threshold", square(16000, -50.0f), 16000, 300, kRms, {}, ClipVerdict::Accepted},
        ClipCase{"confirmed_speech", square(16000, -30.0f), 16000, 300, kDictation, {1.0f}, ClipVerdict::Accepted},
        ClipCase{"no_speech", square(16000, -30.0f), 16000, 300, kDictation, {0.2f}, ClipVerdict::WithoutSpeech},
        ClipCase{"quiet_speech", square(16000, -70.0f), 16000, 300, kDictation, {1.0f}, ClipVerdict::TooQuiet}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clip, SilenceIsMeasuredWithoutTheDetector) {
    auto log = std::make_shared<ScriptLog>();
    Samples samples(16000, 0);
    // A single negative sample shows that the peak is taken from the magnitude: 4 / 32767 is about
    // -78 dBFS, still silent.
    samples[9000] = -4;
    const ClipAnalysis a = analyze_clip(samples, 16000, 300, kDictation, scripted({1.0f}, log));
    EXPECT_EQ(a.verdict, ClipVerdict::Silent);
    // Silence is decided before any frame reaches the voice-activity detector, which saves its
    // work on empty recordings.
    EXPECT_EQ(log->predictions, 0u);
    EXPECT_FLOAT_EQ(a.summary.peak_dbfs, dbfs(4.0 / 32767.0));
    EXPECT_FALSE(a.summary.noise_dbfs);
    EXPECT_FALSE(a.summary.speech_dbfs);
    EXPECT_EQ(a.summary.duration_ms, 1000u);
    EXPECT_FALSE(a.first_mark || a.last_mark);
}

TEST(Clip, ShortClipSummaryTakesBackgroundFromTheEleventhFrame) {
    // Twelve whole frames leave just two after the ten of warm-up, enough for a background level.
    // In all 3172 samples are 198 ms, far below the 1000 ms asked for.
    const Samples samples = square(12 * 256 + 100, -40.0f);
    const ClipAnalysis a = analyze_clip(samples, 16000, 1000, kDictation, scripted({1.0f}));
    ASSERT_EQ(a.verdict, ClipVerdict::TooShort);
    ASSERT_TRUE(a.summary.noise_dbfs);
    EXPECT_NEAR(*a.summary.noise_dbfs, -40.0f, 0.25f);
    // The script would make frame 11 speech, yet the summary of a too-short clip reports no share
    // of it.
    EXPECT_FLOAT_EQ(a.summary.speech_share, 0.0f);
    EXPECT_EQ(a.summary.duration_ms, 198u);
}

TEST(Clip, QuietSpeechCarriesItsLevel) {
    const Script script{{100, 0.0f, -75.0f}, {40, 1.0f, -70.0f}};
    const ClipAnalysis a = analyze_clip(signal(script), 16000, 300, kDictation, scripted(probabilities(script)));
    ASSERT_EQ(a.verdict, ClipVerdict::TooQuiet);
    ASSERT_TRUE(a.summary.speech_dbfs && a.summary.noise_dbfs && a.summary.snr_db);
    // The level of the probable-speech frames, not of the meter's speech
    // frames (there are none).
    EXPECT_NEAR(*a.summary.speech_dbfs, -70.0f, 0.5f);
    EXPECT_NEAR(*a.summary.noise_dbfs, -75.0f, 0.5f);
    EXPECT_FLOAT_EQ(*a.summary.snr_db, *a.summary.speech_dbfs - *a.summary.noise_dbfs);
    ASSERT_TRUE(a.first_mark && a.last_mark);
    // Frame 100 only starts the entry, so the first mark sits on frame 101; the last is the final
    // frame, 139.
    EXPECT_EQ(a.first_mark->start_sample, 101u * 256);
    EXPECT_EQ(a.last_mark->start_sample, 139u * 256);
}

TEST(Clip, ConfirmedButQuietProbableSpeechIsTooQuiet) {
    // Loud confirmed speech, then a long quiet stretch that B alone calls
    // speech: the probable-speech level falls under min_speech_dbfs.
    const Script script{{10, 0.0f}, {11, 1.0f, -60.0f}, {200, 1.0f, -90.0f}};
    // The ten speech frames at -60 dBFS are enough to confirm, but 200 at -90 join them in the
    // probable-speech level. Averaged by power over 210 frames, that comes to about -73 dBFS, so
    // confirmation alone does not make a clip accepted.
    const ClipAnalysis a = analyze_clip(signal(script), 16000, 300, kDictation, scripted(probabilities(script)));
    EXPECT_EQ(a.verdict, ClipVerdict::TooQuiet);
    ASSERT_TRUE(a.summary.speech_dbfs);
    EXPECT_LT(*a.summary.speech_dbfs, -65.0f);
}

TEST(Clip, TrailingPartialFrameIsNotJudged) {
    auto log = std::make_shared<ScriptLog>();
    // Only the log matters here. A minimum of 0 ms keeps the length check out of the way, and the
    // 255 samples at the end are one short of a 21st frame.
    analyze_clip(square(20 * 256 + 255, -30.0f), 16000, 0, kDictation, scripted({1.0f}, log));
    EXPECT_EQ(log->predictions, 20u);
}

TEST(Clip, RmsPathStillMeasuresTheClip) {
    // The configuration asks for voice activity, but at 44.1 kHz the clip is judged by RMS, and no
    // detector needs to be passed.
    const ClipAnalysis a = analyze_clip(square(16000, -30.0f), 44100, 300, kDictation);
    EXPECT_EQ(a.verdict, ClipVerdict::Accepted);
    // 16000 samples at 44.1 kHz are 362.8 ms, rounded down. The true rate counts here, not the 16
    // kHz of the voice-activity path.
    EXPECT_EQ(a.summary.duration_ms, 362u);  // at 44.1 kHz
    ASSERT_TRUE(a.summary.speech_dbfs);
    EXPECT_NEAR(*a.summary.speech_dbfs, -30.0f, 0.01f);
    ASSERT_TRUE(a.first_mark);
    // Without a warm-up the very first frame can carry the mark.
    EXPECT_EQ(a.first_mark->start_sample, 0u);
}

}  // namespace
}  // namespace silencegate::testing
