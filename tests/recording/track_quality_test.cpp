/*
 * Checks how raw track measures become the quality entry kept in a record. Levels are rounded to
 * one decimal and ratios to four, and warnings are short labels held in order without repeats.
 * Warnings from a track's own readings are for the microphone only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/track_quality.hpp"

namespace parlox::recording {
namespace {

using Labels = std::vector<std::string>;

audio::TrackMeasures measures() {
    audio::TrackMeasures m;
    m.summary.speech_dbfs = -61.25F;
    m.summary.noise_dbfs = -70.04F;
    m.summary.snr_db = 8.75F;
    m.summary.clipped = 0.00126F;
    m.summary.dc_offset = -0.012345F;
    m.summary.speech_share = 0.333349F;
    return m;
}

TEST(TrackQualityBuild, RoundedMeasuresAndTheMicsWarnings) {
    const TrackQuality mic = build_track_quality(TrackChannel::Mic, measures());
    EXPECT_EQ(mic.vad, "earshot");
    EXPECT_FLOAT_EQ(*mic.speech_dbfs, -61.3F);  // a half away from zero
    EXPECT_FLOAT_EQ(*mic.noise_dbfs, -70.0F);
    EXPECT_FLOAT_EQ(*mic.snr_db, 8.8F);
    EXPECT_FLOAT_EQ(mic.clipped, 0.0013F);
    EXPECT_FLOAT_EQ(mic.dc_offset, -0.0123F);
    EXPECT_FLOAT_EQ(mic.speech_share, 0.3333F);
    EXPECT_EQ(mic.echo_path_db, std::nullopt);
    EXPECT_EQ(mic.warnings, (Labels{"too-quiet", "noisy", "clipping", "dc-offset"}));

    audio::TrackMeasures quiet_system = measures();
    // The readings are the same ones that gave the microphone four warnings, so the empty list
    // below is due to the track kind alone.
    quiet_system.rms = true;
    quiet_system.echo_path_db = -3.0F;
    const TrackQuality system = build_track_quality(TrackChannel::System, quiet_system);
    EXPECT_EQ(system.vad, "rms");
    EXPECT_TRUE(system.warnings.empty());
    EXPECT_FLOAT_EQ(*system.echo_path_db, -3.0F);

    // Levels that were not measured stay empty instead of becoming 0, which would read as a real
    // level.
    audio::TrackMeasures unmeasured;
    const TrackQuality none = build_track_quality(TrackChannel::Mic, unmeasured);
    EXPECT_EQ(none.speech_dbfs, std::nullopt);
    EXPECT_EQ(none.snr_db, std::nullopt);
    EXPECT_TRUE(none.warnings.empty());
}

TEST(TrackQualityWarnings, AddedOnceInOrder) {
    TrackQuality q;
    q.warnings = {"noisy"};
    push_track_warning(q, audio::QualityWarning::SystemSilent);
    push_track_warning(q, audio::QualityWarning::Noisy);
    EXPECT_EQ(q.warnings, (Labels{"noisy", "system-silent"}));
    // Holds a label twice and one already present; merging appends only the new ones, in the order
    // they come.
    const Labels more = {"clipping", "noisy", "too-quiet", "clipping"};
    merge_track_warnings(q, more);
    EXPECT_EQ(q.warnings, (Labels{"noisy", "system-silent", "clipping", "too-quiet"}));
}

TEST(TrackQualityEcho, TheLevelBeforeRoundingDecides) {
    struct Case {
        float level;
        float stored;
        Labels warnings;
    };
    const Case cases[] = {
        {-15.0F, -15.0F, {"noisy"}},
        {-14.96F, -15.0F, {"noisy", "strong-echo"}},
        {-30.04F, -30.0F, {"noisy"}},
    };
    for (const Case& c : cases) {
        TrackQuality q;
        // Old strong-echo labels, repeats included, are removed first and one is added at the end
        // if the level calls for it. -14.96 is stored as -15.0 but still warns, since the
        // unrounded value is above -15.
        q.warnings = {"strong-echo", "noisy", "strong-echo"};
        set_echo_path_level(q, c.level);
        EXPECT_FLOAT_EQ(*q.echo_path_db, c.stored) << c.level;
        EXPECT_EQ(q.warnings, c.warnings) << c.level;
    }
}

}  // namespace
}  // namespace parlox::recording
