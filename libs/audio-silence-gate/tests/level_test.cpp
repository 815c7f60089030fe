// Level statistics: clipping runs, the noise median, the summary's fields
// and when frames count as background.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "silencegate/level.hpp"

namespace silencegate {
namespace {

using Samples = std::vector<std::int16_t>;

Samples repeat(std::int16_t value, std::size_t n) { return Samples(n, value); }

// ---- clipping runs -----------------------------------------------------------

struct ClippingCase {
    const char* name;
    std::vector<Samples> pushes;  // pushed one after the other
    std::uint64_t clipped;
};

// GoogleTest finds this overload through the namespace of its argument, so a failing case is
// reported by its name instead of a dump of its bytes.
void PrintTo(const ClippingCase& c, std::ostream* os) { *os << c.name; }

class ClipRuns : public ::testing::TestWithParam<ClippingCase> {};

// Every case starts with a fresh meter and checks the total after the last push. The first two
// samples of a run add nothing until the third arrives, which then brings in all three: two
// samples give 0, three give 3, five give 5.
TEST_P(ClipRuns, CountFromTheThirdFullScaleSample) {
    LevelMeter meter = level_meter_new(16000);
    for (const Samples& push : GetParam().pushes) level_meter_push(meter, push);
    EXPECT_EQ(meter.clipped, GetParam().clipped);
}

// A run needs neighbours of the same sign. In the case with two positive and three negative
// samples only the negative three count, and with 2, 2 and 1 nothing does. The split case has two
// full-scale samples at the end of one push and two at the start of the next, so it reaches 4 only
// if the meter carries the run over.
INSTANTIATE_TEST_SUITE_P(
    Level, ClipRuns,
    ::testing::Values(ClippingCase{"two", {repeat(32767, 2)}, 0}, ClippingCase{"three", {repeat(32767, 3)}, 3},
                      ClippingCase{"five", {repeat(32767, 5)}, 5},
                      ClippingCase{"sign change restarts", {{32767, 32767, -32768, -32768, -32768}}, 3},
                      ClippingCase{"sign change cuts two short runs", {{32767, 32767, -32767, -32767, 32767}}, 0},
                      ClippingCase{"minus 32767 is full scale", {repeat(-32767, 3)}, 3},
                      ClippingCase{"minus 32768 is full scale", {repeat(-32768, 4)}, 4},
                      ClippingCase{"32766 breaks a run", {{32767, 32767, 32766, 32767, 32767}}, 0},
                      ClippingCase{"a run goes on across pushes", {{0, 32767, 32767}, {32767, 32767}}, 4},
                      ClippingCase{"two runs", {{32767, 32767, 32767, 0, -32768, -32768, -32768}}, 6}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "two
        // runs" becomes "two_runs". Names must still differ after this. The cast is needed because
        // isalnum is undefined for a negative char.
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// ---- noise median ------------------------------------------------------------

struct MedianCase {
    std::vector<std::pair<std::size_t, std::uint32_t>> bins;  // bin, count
    float expected;
};

// The expected values are bin centres: bins are a quarter dB wide from -120 dBFS up, so bin 41
// stands for -120 + 41.5 / 4 = -109.625.
class NoiseMedian : public ::testing::TestWithParam<MedianCase> {};

TEST_P(NoiseMedian, IsTheFirstBinReachingTheUpperHalf) {
    LevelMeter meter = level_meter_new(16000);
    for (auto [bin, count] : GetParam().bins) {
        // The histogram is filled by hand, past level_meter_frame, so the frame total has to grow
        // by the same count; the median is found against that total. With counts 3, 1 and 3 the
        // total is 7, and the running sum reaches the fourth frame in bin 41. With 1 and 1 the
        // first frame is enough, so the lower bin wins.
        meter.noise_histogram[bin] += count;
        meter.noise_frames += count;
    }
    const LevelSummary summary = level_summary(meter);
    ASSERT_TRUE(summary.noise_dbfs);
    EXPECT_FLOAT_EQ(*summary.noise_dbfs, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Level, NoiseMedian,
                         ::testing::Values(MedianCase{{{0, 1}, {100, 1}}, -119.875f},
                                           MedianCase{{{0, 1}, {100, 2}}, -94.875f},
                                           MedianCase{{{479, 1}}, -0.125f},
                                           MedianCase{{{40, 3}, {41, 1}, {300, 3}}, -109.625f}));

// ---- summary -----------------------------------------------------------------

TEST(LevelSummary, SpeechWithoutNoiseFramesHasNoBackgroundOrSnr) {
    LevelMeter meter = level_meter_new(16000);
    const Samples loud = repeat(3277, 256);  // -20 dBFS
    // 20 frames of 256 samples are 5120 samples, or 320 ms at 16 kHz. Push and frame are separate
    // calls: the duration comes from the pushed samples, the speech level and share from the
    // frames.
    for (int i = 0; i < 20; ++i) {
        level_meter_push(meter, loud);
        level_meter_frame(meter, loud, true);
    }
    const LevelSummary summary = level_summary(meter);
    ASSERT_TRUE(summary.speech_dbfs);
    EXPECT_NEAR(*summary.speech_dbfs, -20.0f, 0.01f);
    EXPECT_FALSE(summary.noise_dbfs);
    // A ratio needs both levels, so it stays unset while the noise level is missing.
    EXPECT_FALSE(summary.snr_db);
    EXPECT_FLOAT_EQ(summary.speech_share, 1.0f);
    EXPECT_EQ(summary.duration_ms, 320u);
}

TEST(LevelSummary, BackgroundStartsAtTheEleventhFrameAndSkipsDigitalSilence) {
    LevelMeter meter = level_meter_new(16000);
    const Samples noise = repeat(328, 256);  // -40 dBFS
    const Samples quiet = repeat(4, 256);
    // The first ten frames are left out of the background even though they are loud enough and not
    // speech.
    for (int i = 0; i < 10; ++i) level_meter_frame(meter, noise, false);
    EXPECT_EQ(meter.noise_frames, 0u);
    // An RMS of 4 (about -78.3 dBFS) still passes for digital silence, while the 5 pushed below
    // (about -76.3) already counts. The two values pin the limit from both sides.
    level_meter_frame(meter, quiet, false);
    EXPECT_EQ(meter.noise_frames, 0u);
    level_meter_frame(meter, noise, false);
    level_meter_frame(meter, repeat(5, 256), false);
    EXPECT_EQ(meter.noise_frames, 2u);
    // Skipped frames still count as frames: 10 + 1 + 1 + 1.
    EXPECT_EQ(meter.frames, 13u);
    const LevelSummary summary = level_summary(meter);
    ASSERT_TRUE(summary.noise_dbfs);
    // The median of {-76.3, -40.0} is the lower one, in its quarter-dB bin.
    EXPECT_NEAR(*summary.noise_dbfs, -76.3f, 0.25f);
    EXPECT_FALSE(summary.speech_dbfs);
    EXPECT_FLOAT_EQ(summary.speech_share, 0.0f);
}

TEST(LevelSummary, MeasuresEverySamplePushed) {
    LevelMeter meter = level_meter_new(8000);
    level_meter_push(meter, Samples{-3277, -3277, -3277, 0});
    level_meter_push(meter, Samples{-32768, -32768, -32768, 0});
    const LevelSummary summary = level_summary(meter);
    EXPECT_EQ(summary.duration_ms, 1u);  // 8 samples at 8 kHz
    EXPECT_FLOAT_EQ(summary.clipped, 3.0f / 8.0f);
    // The offset keeps its sign and is a fraction of 32767: the samples sum to -108135, their mean
    // is -13516.875, and the result is about -0.4125.
    EXPECT_NEAR(summary.dc_offset, (-3 * 3277.0 - 3 * 32768.0) / 8.0 / 32767.0, 1e-6);
    // Uncapped, 32768 / 32767 would come out about 0.0003 dB above zero.
    EXPECT_FLOAT_EQ(summary.peak_dbfs, 0.0f);  // 32768 counts as full scale
    EXPECT_EQ(meter.peak, 32768u);
}

TEST(LevelSummary, EmptyMeterAndRateZeroGiveZeros) {
    LevelMeter meter = level_meter_new(0);
    // With rate 0 the 50 samples have no duration, and the summary must not divide by the rate. No
    // frame was judged either, so the share has to avoid 0 / 0 as well.
    level_meter_push(meter, repeat(100, 50));
    const LevelSummary summary = level_summary(meter);
    EXPECT_EQ(summary.duration_ms, 0u);
    EXPECT_FLOAT_EQ(summary.speech_share, 0.0f);

    const LevelSummary empty = level_summary(level_meter_new(16000));
    EXPECT_EQ(empty, LevelSummary{});
    EXPECT_FLOAT_EQ(empty.peak_dbfs, -120.0f);
}

TEST(LevelMeter, ResetKeepsTheRateAndClearsTheRest) {
    LevelMeter meter = level_meter_new(44100);
    const Samples loud = repeat(32767, 300);
    level_meter_push(meter, loud);
    // The alternating flag feeds in both speech and non-speech frames, so the reset has more to
    // clear than the sample totals.
    for (int i = 0; i < 12; ++i) level_meter_frame(meter, loud, i % 2 == 0);
    level_meter_reset(meter);
    EXPECT_EQ(meter.sample_rate, 44100u);
    EXPECT_EQ(level_summary(meter), level_summary(level_meter_new(44100)));
    // Checked on its own because the open run is carried between pushes; had the 300 samples left
    // it open, the two pushed below would count at once.
    EXPECT_EQ(meter.clip_run, 0u);
    // A run cut by the reset starts again.
    level_meter_push(meter, repeat(32767, 2));
    EXPECT_EQ(meter.clipped, 0u);
}

TEST(Level, RmsAndDbfs) {
    // An empty span gives 0 rather than the NaN of 0 / 0.
    EXPECT_EQ(rms_i16({}), 0.0);
    EXPECT_DOUBLE_EQ(rms_i16(Samples{32767, -32767}), 1.0);
    EXPECT_DOUBLE_EQ(rms_i16(Samples{3, 4, 0, 0}), 2.5 / 32767.0);
    EXPECT_FLOAT_EQ(dbfs(1.0), 0.0f);
    EXPECT_FLOAT_EQ(dbfs(0.0), -120.0f);
    // The plain formula gives -180 dB here; the floor holds it at -120, the same value as for
    // zero.
    EXPECT_FLOAT_EQ(dbfs(1e-9), -120.0f);
    EXPECT_NEAR(dbfs(0.003), -50.458f, 0.001f);
}

}  // namespace
}  // namespace silencegate
