// The speech detector's frame rule, driven by a scripted voice-activity
// detector: warm-up, entry, hang-over, rise, the adaptive level test, the
// evidence points and latches, and the RMS gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "scripted_signal.hpp"

namespace silencegate::testing {
namespace {

// Ten frames of warm-up, 0 to 9, in which no frame is judged speech whatever its probability. The
// expected patterns below start with these dots, so index 10 is the first character a script can
// influence.
const std::string kWarmup(10, '.');

// Keeps the rest of the dictation preset and moves only the two probability thresholds. Setting
// them apart lets a test tell which one judged a frame: with 0.3 and 0.6, a frame of 0.4 can enter
// speech but counts as a miss once in it.
GateConfig with_thresholds(float enter, float stay) {
    GateConfig config = dictation_gate_config(false);
    config.enter_probability = enter;
    config.stay_probability = stay;
    return config;
}

// Takes the text by value because erase works in place. Only blanks go; a dot is a verdict and has
// to stay.
std::string without_spaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// ---- verdict patterns ----------------------------------------------------------

struct RuleCase {
    const char* name;
    GateConfig config;
    // Runs of {frames, probability, level in dBFS}, with -20 dBFS when the level is left out. The
    // same script sets up the detector's probabilities and the audio, so the two stay in step
    // frame by frame.
    Script script;
    std::string expected;  // one character per frame; spaces are for reading
};

// GoogleTest finds this by argument type and calls it when it describes a parameter, so a failure
// shows the case's name and not a dump of its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class FrameRule : public ::testing::TestWithParam<RuleCase> {};

// Compares the whole string at once, so a verdict that comes one frame early or late fails, and so
// does a missing or extra frame.
TEST_P(FrameRule, JudgesEachFrame) {
    const RuleCase& c = GetParam();
    SpeechDetector detector = scripted_detector(c.config, c.script);
    EXPECT_EQ(speech_pattern(run_frames(detector, c.script)), without_spaces(c.expected));
}

// Speech at N frames of -20 dBFS, then 8 frames at -60 dBFS: before 19
// A-speech frames any frame above min_speech_dbfs is loud; from then on the
// level must also reach min(-50.5 dBFS, running level - 18 dB).
Script adaptive_script(std::size_t speech_frames) {
    // The extra loud frame is the one that only starts the entry and is itself no speech. With 19
    // the loud part reads one dot and 19 S, and the running level near -20 dBFS puts the limit at
    // min(-50.5, -38) = -50.5, so the frames at -60 become misses. With 18, the first frame at -60
    // still passes as the 19th speech frame, and the hang-over starts one frame later.
    return {{10, 0.0f}, {speech_frames + 1, 1.0f, -20.0f}, {8, 1.0f, -60.0f}};
}

// Entry takes two passing frames in a row, and the first stays a dot: probabilities 0.55, 0.55,
// 0.9 give ".SS". A miss in speech is covered for six frames; a hit on the seventh carries on
// without a new entry. If the seventh misses too, speech ends, but that same frame may already be
// the first of a new entry, which is why 0.4 against thresholds of 0.3 and 0.6 gives ".S" right
// after the hang-over.
INSTANTIATE_TEST_SUITE_P(
    Detector, FrameRule,
    ::testing::Values(
        RuleCase{"warmup_frames_never_speech", kDictation, {{12, 1.0f}}, kWarmup + " .S"},
        RuleCase{"one_frame_spike_never_enters", kDictation, {{10, 0.0f}, {1, 1.0f}, {1, 0.0f}, {1, 0.55f}, {3, 0.0f}},
                 kWarmup + " . . . ..."},
        RuleCase{"two_frames_at_threshold_enter", kDictation, {{10, 0.0f}, {2, 0.55f}, {1, 0.9f}}, kWarmup + " .S S"},
        RuleCase{"just_below_threshold_never_enters", kDictation, {{10, 0.0f}, {4, 0.549f}}, kWarmup + " ...."},
        RuleCase{"six_hangover_frames_seventh_ends", kDictation, {{10, 0.0f}, {3, 1.0f}, {8, 0.0f}},
                 kWarmup + " .SS SSSSSS. ."},
        RuleCase{"quiet_frames_are_misses_too", kDictation, {{10, 0.0f}, {3, 1.0f}, {6, 1.0f, -70.0f}, {1, 1.0f}},
                 kWarmup + " .SS SSSSSS S"},
        RuleCase{"loud_seventh_miss_counts_as_an_entry", with_thresholds(0.3f, 0.6f),
                 {{10, 0.0f}, {2, 0.7f}, {6, 0.4f}, {2, 0.4f}}, kWarmup + " .S SSSSSS .S"},
        RuleCase{"quiet_seventh_miss_clears_the_entry", with_thresholds(0.3f, 0.6f),
                 {{10, 0.0f}, {2, 0.7f}, {6, 0.4f}, {1, 0.4f, -70.0f}, {2, 0.4f}}, kWarmup + " .S SSSSSS . .S"},
        // 15 frames fill the ring; the jump is a rise from its first frame and
        // lowers the thresholds from its second.
        RuleCase{"rise_lowers_thresholds_after_two_frames", kDictation, {{15, 0.3f, -60.0f}, {3, 0.3f, -40.0f}},
                 kWarmup + "..... ..S"},
        RuleCase{"rise_needs_a_full_ring", kDictation, {{14, 0.3f, -60.0f}, {3, 0.3f, -40.0f}},
                 kWarmup + "....  ..."},
        RuleCase{"rise_keeps_the_rise_probability", kDictation, {{15, 0.24f, -60.0f}, {3, 0.24f, -40.0f}},
                 kWarmup + "..... ..."},
        // Digital silence never enters the ring: sound after it is no rise.
        RuleCase{"digital_silence_is_no_rise_floor", kDictation,
                 {{15, 0.3f, -40.0f}, {20, 0.3f, -90.0f}, {3, 0.3f, -40.0f}}, kWarmup + "....." + std::string(20, '.') + "..."},
        RuleCase{"no_rise_margin_no_rise", system_track_gate_config(false), {{15, 0.3f, -60.0f}, {3, 0.3f, -40.0f}},
                 kWarmup + "..... ..."},
        RuleCase{"adaptive_level_not_before_19_frames", kDictation, adaptive_script(18),
                 kWarmup + "." + std::string(18, 'S') + " S SSSSSS ."},
        RuleCase{"adaptive_level_from_19_frames", kDictation, adaptive_script(19),
                 kWarmup + "." + std::string(19, 'S') + " SSSSSS .."},
        RuleCase{"adaptive_level_off_without_margin", microphone_track_gate_config(false), adaptive_script(19),
                 kWarmup + "." + std::string(19, 'S') + " SSSSSSSS"},
        RuleCase{"below_min_speech_level_never_enters", kDictation, {{10, 0.0f}, {5, 1.0f, -66.0f}},
                 kWarmup + "....."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- evidence ----------------------------------------------------------------

struct EvidenceCase {
    const char* name;
    Script script;
    // Points, not frames: a strong speech frame adds two, a hang-over frame none.
    std::uint64_t strong;
    // One point per weak frame. These points are dropped after a long enough gap without speech,
    // while the strong ones are kept.
    std::uint32_t weak;
    // Expected once strong and weak points together reach 20, as 18 or 19 do not. The test also
    // holds it against the last verdict's confirmed flag.
    bool latch;
    // Stands last so that the brace lists below can leave it out unless a case needs its own
    // thresholds.
    GateConfig config = dictation_gate_config(false);
};

void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

class Evidence : public ::testing::TestWithParam<EvidenceCase> {};

// The points are read after the last frame, so a case shows the final state and not when it was
// reached. The last check ties the outward confirmation to machine A's latch.
TEST_P(Evidence, CountsPointsOfMachineA) {
    const EvidenceCase& c = GetParam();
    SpeechDetector detector = scripted_detector(c.config, c.script);
    const std::vector<FrameVerdict> verdicts = run_frames(detector, c.script);
    EXPECT_EQ(detector.evidence_a.strong, c.strong);
    EXPECT_EQ(detector.evidence_a.weak, c.weak);
    EXPECT_EQ(detector.evidence_a.latch, c.latch);
    EXPECT_EQ(verdicts.back().confirmed, c.latch);
}

// Thirteen weak frames: the rise of a 20 dB jump after 15 quiet frames lasts
// until the ring holds only loud frames, and a probability of 0.3 passes only
// the lowered thresholds.
Script weak_then(std::size_t gap) { return {{15, 0.0f, -60.0f}, {15, 0.3f, -40.0f}, {gap, 0.0f, -40.0f}}; }

// The first frame of each entry earns nothing: ten frames at 1.0 give nine speech frames and 18
// points, eleven give 20. In the case with 100 silent frames, the 18 points survive the gap, and
// the two frames after it add one speech frame, which makes 20.
INSTANTIATE_TEST_SUITE_P(
    Detector, Evidence,
    ::testing::Values(EvidenceCase{"nine_strong_frames_do_not_latch", {{10, 0.0f}, {10, 1.0f}}, 18, 0, false},
                      EvidenceCase{"ten_strong_frames_latch", {{10, 0.0f}, {11, 1.0f}}, 20, 0, true},
                      EvidenceCase{"strong_points_stay", {{10, 0.0f}, {10, 1.0f}, {100, 0.0f}, {2, 1.0f}}, 20, 0, true},
                      EvidenceCase{"weak_points_after_18_frames", weak_then(18), 0, 13, false},
                      EvidenceCase{"weak_points_dropped_after_19_frames", weak_then(19), 0, 0, false},
                      EvidenceCase{"weak_and_strong_add_up", [] {
                                       // A gap of 10 frames outlasts the hang-over of six but is
                                       // too short to drop the weak points. Speech therefore has
                                       // to be entered anew with the 13 points still there.
                                       Script s = weak_then(10);
                                       // Four frames give three speech frames and 6 points; 13 + 6
                                       // = 19, one short of the latch.
                                       s.push_back({4, 1.0f, -40.0f});
                                       return s;
                                   }(),
                                   6, 13, false},
                      EvidenceCase{"weak_and_strong_latch_at_20", [] {
                                       Script s = weak_then(10);
                                       // The fifth frame makes it four speech frames and 8 points;
                                       // 13 + 8 = 21, past the 20 needed. Since a strong frame
                                       // adds two, the sum can step over the limit without hitting
                                       // it.
                                       s.push_back({5, 1.0f, -40.0f});
                                       return s;
                                   }(),
                                   8, 13, true},
                      // Entering, a frame is strong at the enter threshold;
                      // once in speech, at the stay threshold.
                      EvidenceCase{"entry_judged_by_the_enter_threshold", {{10, 0.0f}, {2, 0.6f}}, 2, 0, false,
                                   with_thresholds(0.5f, 0.7f)},
                      EvidenceCase{"speech_judged_by_the_stay_threshold", {{10, 0.0f}, {2, 0.8f}, {3, 0.6f}}, 8, 0,
                                   false, with_thresholds(0.7f, 0.5f)}),
    [](const auto& info) { return std::string(info.param.name); });

// Frame 10 starts the entry, so frames 11 to 21 are speech and bring 22 points. The 200 silent
// frames that follow go far beyond the hang-over and the span that drops weak points, and the
// latches must outlive both.
TEST(Detector, LatchNeverClearsAndMarksFollowProbableSpeech) {
    const Script script{{10, 0.0f}, {12, 0.9f}, {200, 0.0f}};
    SpeechDetector detector = scripted_detector(kDictation, script);
    const std::vector<FrameVerdict> verdicts = run_frames(detector, script);
    EXPECT_TRUE(verdicts.back().confirmed);
    EXPECT_TRUE(detector.evidence_b.latch);
    // B enters with A: speech from frame 11 to frame 21.
    EXPECT_EQ(detector.b_speech_frames, 11u);
    // The marks are optional; stopping here keeps the lines below from reading an empty one.
    ASSERT_TRUE(detector.first_mark && detector.last_mark);
    EXPECT_EQ(detector.first_mark->start_sample, 11u * 256);
    EXPECT_EQ(detector.first_mark->probability, 0.9f);
    // The level is computed from 16-bit samples, so it only comes close to the scripted value,
    // whereas the probability is handed through unchanged and compared exactly.
    EXPECT_NEAR(detector.first_mark->level, -20.0f, 0.01f);
    EXPECT_FALSE(detector.first_mark->weak);
    // Frame 21 is the last one with a high probability. The six hang-over frames after it do not
    // move the mark.
    EXPECT_EQ(detector.last_mark->start_sample, 21u * 256);
    EXPECT_NEAR(track_level_summary(detector).speech_dbfs.value(), -20.0f, 0.01f);
}

// At -80 dBFS no frame reaches the minimum speech level, so machine A never enters and nothing is
// confirmed. Machine B goes by probability alone and latches on the same 11 frames.
TEST(Detector, ProbableSpeechNeedsNoLoudness) {
    const Script script{{10, 0.0f}, {12, 1.0f, -80.0f}};
    SpeechDetector detector = scripted_detector(kDictation, script);
    const std::vector<FrameVerdict> verdicts = run_frames(detector, script);
    EXPECT_FALSE(verdicts.back().confirmed);
    EXPECT_TRUE(detector.evidence_b.latch);
    EXPECT_EQ(detector.b_speech_frames, 11u);
    // -80 dBFS is about 3.3 steps of a 16-bit sample, which whole numbers cannot hold. The
    // expected value is therefore measured on the generated samples and not derived from the
    // nominal level.
    const double rms = rms_i16(square(256, -80.0f));
    // The sum holds one squared RMS value per probable-speech frame, 11 here; the frame that
    // starts the entry is not in it.
    EXPECT_DOUBLE_EQ(detector.b_rms_squares, 11 * rms * rms);
}

// Pushes of 100 samples never line up with frames of 256: frame 0 is complete only in the third
// push. Where the audio is cut must not show in the verdicts.
TEST(Detector, FramesSpanPushesAndWaitForTheirLastSample) {
    const Script script{{10, 0.0f}, {12, 1.0f}};
    const Samples samples = signal(script);
    SpeechDetector whole = scripted_detector(kDictation, script);
    SpeechDetector pieces = scripted_detector(kDictation, script);
    std::vector<FrameVerdict> a;
    std::vector<FrameVerdict> b;
    detector_push_with(whole, samples, [&](const FrameVerdict& v) { a.push_back(v); });
    for (std::size_t at = 0; at < samples.size(); at += 100) {
        // The signal has 22 * 256 = 5632 samples, so the 57th and last push carries only 32.
        const std::size_t n = std::min<std::size_t>(100, samples.size() - at);
        detector_push_with(pieces, std::span(samples).subspan(at, n), [&](const FrameVerdict& v) { b.push_back(v); });
    }
    ASSERT_EQ(a.size(), 22u);
    ASSERT_EQ(b.size(), 22u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].start_sample, i * 256);
        EXPECT_EQ(b[i].speech, a[i].speech) << i;
        // Exact equality is meant, since both detectors must compute each level from the same 256
        // samples.
        EXPECT_EQ(b[i].level, a[i].level) << i;
    }
    // One sample short of a frame: everything stays pending and no frame is counted.
    detector_push(pieces, Samples(255, 100));
    EXPECT_EQ(pieces.frame_index, 22u);
    EXPECT_EQ(pieces.pending.size(), 255u);
    // The duration includes the pending samples: 5632 + 255 = 5887 samples are 367 ms, rounded
    // down, against 352 ms for the whole frames alone.
    EXPECT_EQ(track_level_summary(pieces).duration_ms, (samples.size() + 255) * 1000 / 16000);
}

TEST(Detector, ResetGoesBackToTheFreshState) {
    // The detector takes ownership of the scripted detector, so this shared log is how the test
    // still sees the reset reach it.
    auto log = std::make_shared<ScriptLog>();
    const Script script{{10, 0.0f}, {30, 1.0f}, {3, 0.0f}};
    SpeechDetector detector =
        detector_new(kDictation, kVadRate, std::make_unique<ScriptedVad>(probabilities(script), log));
    const std::vector<FrameVerdict> first = run_frames(detector, script);
    // Leaves a partial frame behind. Without it the check for an empty pending buffer would pass
    // even if the reset did not touch it.
    detector_push(detector, Samples(100, 7));
    detector_reset(detector);
    EXPECT_EQ(log->resets, 1u);
    EXPECT_TRUE(detector.pending.empty());
    EXPECT_FALSE(detector.evidence_a.latch || detector.evidence_b.latch || detector.first_mark);
    EXPECT_EQ(track_level_summary(detector), level_summary(level_meter_new(kVadRate)));
    // The same audio after the reset gives the same verdicts, from frame 0.
    const std::vector<FrameVerdict> again = run_frames(detector, script);
    // Equal patterns need the warm-up, the hang-over and the scripted probabilities all back at
    // their start.
    EXPECT_EQ(speech_pattern(again), speech_pattern(first));
    EXPECT_EQ(again.front().start_sample, 0u);
    // Frame size and configuration are settings, not state, and have to survive the reset.
    EXPECT_EQ(detector.frame_size, 256u);
    EXPECT_EQ(detector.config.adaptive_margin_db, kDictation.adaptive_margin_db);
}

// ---- RMS gate ------------------------------------------------------------------

TEST(RmsGate, ConfirmsAfterTenLoudFramesWithoutWarmup) {
    // With the RMS flag set there is no voice-activity detector, and the scripted probabilities of
    // 0 have no effect. Level alone decides.
    GateConfig config = dictation_gate_config(true);
    SpeechDetector detector = speech_detector(config, kVadRate);
    ASSERT_EQ(detector.vad, nullptr);
    std::vector<FrameVerdict> verdicts;
    // -50 dBFS is above the threshold of 0.003 (-50.5 dBFS); -51 is below.
    detector_push_with(detector, signal({{9, 0.0f, -50.0f}, {2, 0.0f, -51.0f}, {1, 0.0f, -50.0f}}),
                       [&](const FrameVerdict& v) { verdicts.push_back(v); });
    // Unlike the frame rule above, speech starts with frame 0, needs no second frame to enter and
    // has no hang-over: the two frames at -51 dBFS are dots at once.
    EXPECT_EQ(speech_pattern(verdicts), "SSSSSSSSS..S");
    // Nine loud frames are not enough. The two quiet ones neither add to the count nor clear it,
    // so the tenth loud frame, at index 11, confirms.
    EXPECT_FALSE(verdicts[8].confirmed);
    EXPECT_TRUE(verdicts[11].confirmed);
    // The RMS gate has no real probability and reports 1 for a loud frame and 0 for a quiet one.
    EXPECT_EQ(verdicts[0].probability, 1.0f);
    EXPECT_EQ(verdicts[9].probability, 0.0f);
    EXPECT_EQ(detector.first_mark->start_sample, 0u);
    EXPECT_EQ(detector.last_mark->start_sample, 11u * 256);
    EXPECT_EQ(detector.b_speech_frames, 0u);
}

TEST(RmsGate, FramesAreSixteenMillisecondsAtAnyRate) {
    const struct {
        std::uint32_t rate;
        // 16 ms in whole samples, rounded down but at least 1: 44100 Hz gives 705.6 and so 705, 50
        // Hz gives 0.8 and so 1. A rate of 0 also ends at 1, so that no frame is empty.
        std::size_t frame;
    } cases[] = {{44100, 705}, {8000, 128}, {16000, 256}, {50, 1}, {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(speech_detector(dictation_gate_config(false), c.rate).frame_size, c.frame) << c.rate;
    }
    // The flag asks for voice activity, but at 44.1 kHz the detector is built without it.
    EXPECT_EQ(speech_detector(dictation_gate_config(false), 44100).vad, nullptr);
}

}  // namespace
}  // namespace silencegate::testing
