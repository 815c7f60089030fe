// Clip verdict texts, track findings with their names, labels and notices,
// and the track meter's clean/unclean accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "audio/quality.hpp"

namespace parlox::audio {
namespace {

namespace sg = silencegate;
using sg::ClipVerdict;

sg::LevelSummary summary_with(std::optional<float> speech, std::optional<float> noise, float peak,
                              std::uint64_t duration_ms = 1000) {
    sg::LevelSummary s;
    s.speech_dbfs = speech;
    s.noise_dbfs = noise;
    if (speech && noise) s.snr_db = *speech - *noise;
    s.peak_dbfs = peak;
    s.duration_ms = duration_ms;
    return s;
}

// ---- clip verdicts ---------------------------------------------------------------

struct ClipTextCase {
    const char* name;
    ClipVerdict verdict;
    sg::LevelSummary summary;
    const char* text;
};

void PrintTo(const ClipTextCase& c, std::ostream* os) { *os << c.name; }

class ClipText : public ::testing::TestWithParam<ClipTextCase> {};

TEST_P(ClipText, Reads) { EXPECT_EQ(classify_clip(GetParam().verdict, GetParam().summary), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Quality, ClipText,
    ::testing::Values(
        ClipTextCase{"empty", ClipVerdict::Empty, summary_with({}, {}, -120.0f, 0), "empty"},
        ClipTextCase{"short_rounds_down", ClipVerdict::TooShort, summary_with({}, {}, -20.0f, 240),
                     "too short (0.2 s)"},
        ClipTextCase{"short_rounds_up", ClipVerdict::TooShort, summary_with({}, {}, -20.0f, 260), "too short (0.3 s)"},
        ClipTextCase{"short_half_rounds_up", ClipVerdict::TooShort, summary_with({}, {}, -20.0f, 250),
                     "too short (0.3 s)"},
        ClipTextCase{"silent", ClipVerdict::Silent, summary_with({}, {}, -78.4f), "silent (peak -78 dB)"},
        ClipTextCase{"silent_near_full_scale", ClipVerdict::Silent, summary_with({}, {}, -0.3f), "silent (peak 0 dB)"},
        ClipTextCase{"invalid", ClipVerdict::Invalid, summary_with({}, {}, -20.0f), "invalid"},
        ClipTextCase{"too_quiet", ClipVerdict::TooQuiet, summary_with(-69.6f, -80.0f, -50.0f),
                     "too quiet (speech at -70 dB)"},
        ClipTextCase{"too_quiet_by_peak", ClipVerdict::TooQuiet, summary_with({}, -80.0f, -61.2f),
                     "too quiet (peak -61 dB)"},
        ClipTextCase{"without_speech", ClipVerdict::WithoutSpeech, summary_with({}, -41.3f, -30.0f),
                     "without speech (background at -41 dB)"},
        ClipTextCase{"without_speech_by_peak", ClipVerdict::WithoutSpeech, summary_with({}, {}, -33.5f),
                     "without speech (peak -34 dB)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- findings --------------------------------------------------------------------

struct Expected {
    QualityWarning kind;
    bool triggered;
};

struct FindingsCase {
    const char* name;
    TrackMeasures measures;
    std::vector<Expected> findings;
};

void PrintTo(const FindingsCase& c, std::ostream* os) { *os << c.name; }

TrackMeasures measures(std::optional<float> speech, std::optional<float> noise, float clipped = 0.0f,
                       float dc_offset = 0.0f, std::optional<float> echo = std::nullopt) {
    TrackMeasures m;
    m.summary = summary_with(speech, noise, -10.0f);
    m.summary.clipped = clipped;
    m.summary.dc_offset = dc_offset;
    m.echo_path_db = echo;
    return m;
}

class Findings : public ::testing::TestWithParam<FindingsCase> {};

TEST_P(Findings, ComeInOrderWithTheirThresholds) {
    const std::vector<QualityFinding> got = quality_findings(GetParam().measures);
    ASSERT_EQ(got.size(), GetParam().findings.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, GetParam().findings[i].kind) << i;
        EXPECT_EQ(got[i].triggered, GetParam().findings[i].triggered) << quality_warning_name(got[i].kind);
    }
}

using W = QualityWarning;

INSTANTIATE_TEST_SUITE_P(
    Quality, Findings,
    ::testing::Values(
        FindingsCase{"no_speech_gives_clipping_and_dc_only", measures({}, -60.0f),
                     {{W::Clipping, false}, {W::DcOffset, false}}},
        // speech -55.0 over noise -65.0: SNR exactly 10
        FindingsCase{"at_the_thresholds", measures(-55.0f, -65.0f, 0.001f, 0.01f, -15.0f),
                     {{W::TooQuiet, false}, {W::Noisy, false}, {W::Clipping, true}, {W::DcOffset, true},
                      {W::StrongEcho, false}}},
        FindingsCase{"past_the_thresholds", measures(-55.1f, -65.0f, 0.05f, -0.02f, -14.9f),
                     {{W::TooQuiet, true}, {W::Noisy, true}, {W::Clipping, true}, {W::DcOffset, true},
                      {W::StrongEcho, true}}},
        FindingsCase{"just_under_the_thresholds", measures(-30.0f, -39.9f, 0.00099f, -0.0099f, -40.0f),
                     {{W::TooQuiet, false}, {W::Noisy, true}, {W::Clipping, false}, {W::DcOffset, false},
                      {W::StrongEcho, false}}},
        FindingsCase{"speech_without_background", measures(-30.0f, {}),
                     {{W::TooQuiet, false}, {W::Clipping, false}, {W::DcOffset, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Findings, CarryTheirMeasure) {
    const std::vector<QualityFinding> got = quality_findings(measures(-40.0f, -52.0f, 0.002f, -0.03f, -20.0f));
    const std::vector<QualityFinding> want = {{-40.0f, W::TooQuiet, false},
                                              {12.0f, W::Noisy, false},
                                              {0.002f, W::Clipping, true},
                                              {-0.03f, W::DcOffset, true},
                                              {-20.0f, W::StrongEcho, false}};
    EXPECT_EQ(got, want);
}

// ---- names, labels and notices ----------------------------------------------------

struct TextCase {
    QualityFinding finding;
    const char* label;
    const char* notice;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << quality_warning_name(c.finding.kind) << (c.finding.triggered ? " triggered" : "");
}

class Texts : public ::testing::TestWithParam<TextCase> {};

TEST_P(Texts, Read) {
    EXPECT_EQ(describe_track_quality(GetParam().finding), GetParam().label);
    EXPECT_EQ(quality_notice_text(GetParam().finding), GetParam().notice);
}

INSTANTIATE_TEST_SUITE_P(
    Quality, Texts,
    ::testing::Values(
        TextCase{{-58.4f, W::TooQuiet, true}, "too quiet (speech at -58 dB)",
                 "too quiet: speech at -58 dB. Move closer or raise the mic gain."},
        TextCase{{-30.6f, W::TooQuiet, false}, "too quiet (speech at -31 dB)", "speech at -31 dB"},
        TextCase{{6.5f, W::Noisy, true}, "noisy (speech 7 dB above the background)",
                 "noisy: speech only 7 dB above the background. A noise filter helps (see troubleshooting)."},
        TextCase{{24.2f, W::Noisy, false}, "noisy (speech 24 dB above the background)",
                 "speech 24 dB above the background"},
        TextCase{{0.0123f, W::Clipping, true}, "clipping (1.2% of the audio)",
                 "clipping: 1.2% of the audio hit the limit. Lower the mic gain."},
        TextCase{{0.0f, W::Clipping, false}, "clipping (0.0% of the audio)", "0.0% of the audio hit the limit"},
        TextCase{{-0.034f, W::DcOffset, true}, "DC offset (3%)", "DC offset of 3% on the signal"},
        TextCase{{-0.001f, W::DcOffset, false}, "DC offset (0%)", "DC offset of 0% on the signal"},
        TextCase{{-9.6f, W::StrongEcho, true}, "strong speaker echo (-10 dB)",
                 "strong speaker echo (-10 dB). Headphones give a cleaner mic track."},
        TextCase{{-0.2f, W::StrongEcho, false}, "strong speaker echo (0 dB)", "speaker echo at 0 dB"},
        TextCase{{0.0f, W::SystemSilent, true}, "system silent (nothing played while the mic heard speech)",
                 "nothing played on the system track while your mic heard speech"}));

TEST(WarningNames, RoundTripExactlyAndRefuseLookAlikes) {
    const std::pair<W, const char*> names[] = {{W::TooQuiet, "too-quiet"},   {W::Noisy, "noisy"},
                                               {W::Clipping, "clipping"},    {W::DcOffset, "dc-offset"},
                                               {W::StrongEcho, "strong-echo"}, {W::SystemSilent, "system-silent"}};
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(quality_warning_name(kind), name);
        EXPECT_EQ(parse_quality_warning(name), kind) << name;
    }
    for (const char* other : {"Too-quiet", "too quiet", "NOISY", "noisy ", "", "dc_offset", "system-silent\n"}) {
        EXPECT_FALSE(parse_quality_warning(other)) << '"' << other << '"';
    }
}

// ---- track meter -----------------------------------------------------------------

// Speech wherever a frame is loud: the frame rule, not the detector, is
// what these tests look at.
class LoudIsSpeech final : public sg::VoiceActivityDetector {
public:
    float predict(std::span<const std::int16_t, sg::kVadFrameSamples> frame) override {
        return std::abs(frame[0]) >= 1000 ? 1.0f : 0.0f;
    }
    void reset() override {}
};

std::unique_ptr<sg::VoiceActivityDetector> loud_is_speech() { return std::make_unique<LoudIsSpeech>(); }

using Samples = std::vector<std::int16_t>;

void append_square(Samples& out, std::size_t frames, double dbfs) {
    const auto a = static_cast<std::int16_t>(std::lround(32767.0 * std::pow(10.0, dbfs / 20.0)));
    for (std::size_t i = 0; i < frames * 256; ++i) out.push_back(i % 2 == 0 ? a : static_cast<std::int16_t>(-a));
}

// Background, loud speech, background, quieter speech, background.
Samples track() {
    Samples out;
    append_square(out, 20, -60.0);
    append_square(out, 40, -20.0);
    append_square(out, 20, -60.0);
    append_square(out, 40, -28.0);
    append_square(out, 30, -55.0);
    return out;
}

struct MeterCase {
    const char* name;
    std::size_t chunk;
    bool rms;
};

void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.name; }

class Meter : public ::testing::TestWithParam<MeterCase> {};

// The clean meter holds exactly the frames completed in clean chunks, as a
// detector over the whole track judged them.
TEST_P(Meter, AccountsCleanFramesFromWhereTheyLie) {
    const MeterCase& c = GetParam();
    const sg::GateConfig config = sg::microphone_track_gate_config(c.rms);
    const Samples samples = track();
    QualityMeter meter(config, loud_is_speech);
    EXPECT_EQ(meter.rms(), c.rms);
    EXPECT_EQ(meter.detector().vad == nullptr, c.rms);

    sg::SpeechDetector reference = sg::speech_detector(config, 16000, loud_is_speech);
    sg::LevelMeter clean_reference = sg::level_meter_new(16000);
    std::uint64_t speech = 0, clean_speech = 0;
    bool unclean = false;
    for (std::size_t at = 0, index = 0; at < samples.size(); at += c.chunk, ++index) {
        const auto chunk = std::span(samples).subspan(at, std::min(c.chunk, samples.size() - at));
        const bool clean = index % 3 != 1;
        meter.push(chunk, clean);
        sg::detector_push_with(reference, chunk, [&](const sg::FrameVerdict& v) {
            speech += v.speech ? 256 : 0;
            if (!clean) {
                unclean = true;
                return;
            }
            clean_speech += v.speech ? 256 : 0;
            sg::level_meter_frame(clean_reference, std::span(samples).subspan(v.start_sample, 256), v.speech);
        });
    }
    EXPECT_EQ(meter.speech_samples(), speech);
    EXPECT_EQ(meter.clean_speech_samples(), clean_speech);
    EXPECT_EQ(meter.unclean_seen(), unclean);
    EXPECT_GT(clean_speech, 0u);
    EXPECT_LT(clean_speech, speech);
    EXPECT_EQ(meter.clean_summary(), sg::level_summary(clean_reference));
    EXPECT_EQ(meter.track_summary(), sg::track_level_summary(reference));
}

INSTANTIATE_TEST_SUITE_P(Quality, Meter,
                         ::testing::Values(MeterCase{"frame_sized_chunks", 256, false},
                                           MeterCase{"chunks_across_frames", 1000, false},
                                           MeterCase{"small_chunks", 100, false},
                                           MeterCase{"chunks_of_many_frames", 4000, false},
                                           MeterCase{"rms_gate", 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Meter, AllCleanSeesWhatTheTrackSees) {
    const Samples samples = track();
    QualityMeter meter(sg::microphone_track_gate_config(false), loud_is_speech);
    for (std::size_t at = 0; at < samples.size(); at += 800) {
        meter.push(std::span(samples).subspan(at, std::min<std::size_t>(800, samples.size() - at)), true);
    }
    const sg::LevelSummary track_levels = meter.track_summary();
    const sg::LevelSummary clean_levels = meter.clean_summary();
    EXPECT_FALSE(meter.unclean_seen());
    EXPECT_EQ(meter.clean_speech_samples(), meter.speech_samples());
    ASSERT_TRUE(track_levels.speech_dbfs && clean_levels.speech_dbfs && clean_levels.noise_dbfs);
    EXPECT_FLOAT_EQ(*clean_levels.speech_dbfs, *track_levels.speech_dbfs);
    EXPECT_EQ(clean_levels.noise_dbfs, track_levels.noise_dbfs);
    EXPECT_EQ(clean_levels.speech_share, track_levels.speech_share);
}

}  // namespace
}  // namespace parlox::audio
