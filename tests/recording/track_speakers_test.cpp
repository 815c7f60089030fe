// The speakers of a recording from its labelled segments, and the one merged
// transcript of both tracks.
#include "recording/speakers/merge.hpp"
#include "recording/speakers/track_speakers.hpp"

#include <gtest/gtest.h>

namespace parlox::recording {
namespace {

using transcription::Segment;
using L = std::optional<std::string>;

// Checks build_speakers and merge_transcript on hand-made segments of a microphone and a system
// track. build_speakers returns the speaker list and also rewrites the speaker of the segments it
// is given, so the tests compare both the list, in order and with talk time, and the ids left in
// the vectors. Because of that rewriting, a vector that has been through one call carries ids
// rather than its first labels. merge_transcript takes whole tracks, removes echoes and empty
// texts, and returns one time-ordered transcript with its speakers.
Segment labelled_seg(std::uint64_t start_s, std::uint64_t secs, L label) {
    // Arguments are in seconds, segments in milliseconds: a start of 60 and a length of 2 give
    // 60000 to 62000.
    return Segment{start_s * 1000, (start_s + secs) * 1000, "words", std::move(label), std::nullopt};
}

// A covered track has its labels used to tell voices apart; on one that is not covered they are
// ignored and all speech goes to a single voice. has_system is among the flags fixed to true, so a
// test without a system track clears it on the returned value.
SpeakerContext context(bool mic_covered, bool system_covered) {
    return SpeakerContext{"Ann Lee", "Team", true, true, mic_covered, system_covered};
}

struct Expected {
    std::string id;
    std::string name;
    std::string source;
    std::uint64_t talk_ms;
    bool minor;
};

void expect_speakers(const std::vector<Speaker>& got, const std::vector<Expected>& want, const char* what) {
    // A fatal check here leaves only this helper, not the calling test; it keeps the loop from
    // indexing past a shorter list.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << " #" << i;
        EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
        EXPECT_EQ(got[i].source, want[i].source) << what << " #" << i;
        EXPECT_EQ(got[i].talk_ms, want[i].talk_ms) << what << " #" << i;
        EXPECT_EQ(got[i].minor, want[i].minor) << what << " #" << i;
    }
}

std::vector<std::string> ids(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    // A segment left without a speaker shows up as "?", so a forgotten assignment fails the
    // comparison.
    for (const Segment& s : segments) out.push_back(s.speaker.value_or("?"));
    return out;
}

TEST(TrackSpeakers, AMainVoiceTakesTheTrackNameAndTheUnlabelledSpeech) {
    // A 120 s, B 1 s, 4 s unlabelled: B is minor, A is the one main voice.
    std::vector<Segment> mic;
    // A's 60 + 60 s and the unlabelled 2 + 2 s make the 124000 ms expected of S1. B's 1 s is below
    // 2 % of the 121 s of labelled speech, which is 2.42 s.
    std::vector<Segment> system = {labelled_seg(0, 60, "A"), labelled_seg(60, 2, {}), labelled_seg(62, 1, "B"), labelled_seg(63, 60, "A"),
                                   labelled_seg(123, 2, {})};
    // The microphone track is present but has no segments, and being not covered it still yields
    // "me" with 0 ms.
    const auto speakers = build_speakers(mic, system, context(false, true));
    expect_speakers(speakers,
                    {{"me", "Ann Lee", "self", 0, false},
                     {"S1", "Team", "channel", 124000, false},
                     {"S2", "Speaker 1", "none", 1000, true}},
                    "main and minor");
    EXPECT_EQ(ids(system), (std::vector<std::string>{"S1", "S1", "S2", "S1", "S1"}));
    EXPECT_EQ(ids(mic), std::vector<std::string>{});
}

TEST(TrackSpeakers, NoMainVoiceGivesPlaceholdersByFirstSpeech) {
    // A 60 s, B 3 s, C 20 s: 3 s is more than 2 % of 83 s, so nobody is minor.
    std::vector<Segment> mic = {labelled_seg(10, 5, {})};
    // Out of time order on purpose: ids follow the earliest start, while the segments keep their
    // places in the vector, which is why ids() reads S3, S1, S2.
    std::vector<Segment> system = {labelled_seg(30, 20, "C"), labelled_seg(0, 60, "A"), labelled_seg(5, 3, "B")};
    const auto speakers = build_speakers(mic, system, context(false, true));
    // Voices by first speech: A (0), B (5), C (30).
    expect_speakers(speakers,
                    {{"me", "Ann Lee", "self", 5000, false},
                     {"S1", "Speaker 1", "none", 60000, false},
                     {"S2", "Speaker 2", "none", 3000, false},
                     {"S3", "Speaker 3", "none", 20000, false}},
                    "three voices");
    EXPECT_EQ(ids(system), (std::vector<std::string>{"S3", "S1", "S2"}));
    EXPECT_EQ(ids(mic), std::vector<std::string>{"me"});
}

TEST(TrackSpeakers, SharedMicrophones) {
    // One main and one minor voice: "me" takes no number.
    std::vector<Segment> mic = {labelled_seg(0, 100, "x"), labelled_seg(100, 1, "y")};
    std::vector<Segment> none;
    auto speakers = build_speakers(mic, none, context(true, true));
    expect_speakers(speakers,
                    {{"me", "Ann Lee", "self", 100000, false}, {"M1", "Speaker 1", "none", 1000, true}},
                    "main and minor");

    // Two mains and unlabelled speech: the catch-all "mic", sorted in by its
    // first unlabelled start.
    mic = {labelled_seg(20, 30, "x"), labelled_seg(5, 2, {}), labelled_seg(60, 30, "y"), labelled_seg(95, 1, {})};
    std::vector<Segment> system = {labelled_seg(1, 10, "s")};
    // The system voice starts at 1 s, earlier than all of the microphone's, yet is listed last:
    // the microphone's speakers come first whatever the times.
    speakers = build_speakers(mic, system, context(true, true));
    expect_speakers(speakers,
                    {{"mic", "Mic", "channel", 3000, false},
                     {"M1", "Speaker 1", "none", 30000, false},
                     {"M2", "Speaker 2", "none", 30000, false},
                     {"S1", "Team", "channel", 10000, false}},
                    "two mains");
    EXPECT_EQ(ids(mic), (std::vector<std::string>{"M1", "mic", "M2", "mic"}));
}

TEST(TrackSpeakers, TracksThatAreNotSeparatedOrHaveNothing) {
    // Not covered: one voice per present track, silent or not.
    std::vector<Segment> mic = {labelled_seg(3, 2, "0"), labelled_seg(1, 1, "1")};
    std::vector<Segment> system;
    // Labels "0" and "1" fall together under "me" with 2 + 1 = 3 s, and the silent system track
    // still gets "others" with 0 ms.
    auto speakers = build_speakers(mic, system, context(false, false));
    expect_speakers(speakers, {{"me", "Ann Lee", "self", 3000, false}, {"others", "Team", "channel", 0, false}},
                    "one voice each");
    EXPECT_EQ(ids(mic), (std::vector<std::string>{"me", "me"}));
    SpeakerContext mic_only = context(false, false);
    mic_only.has_system = false;
    EXPECT_EQ(build_speakers(mic, system, mic_only).size(), 1u) << "no system track, no others";

    // Covered but unlabelled: the catch-all holds all the speech.
    system = {labelled_seg(0, 4, {}), labelled_seg(10, 2, {})};
    speakers = build_speakers(mic, system, context(false, true));
    EXPECT_EQ(speakers.back().id, "others");
    EXPECT_EQ(speakers.back().name, "Team");
    EXPECT_EQ(speakers.back().talk_ms, 6000u);
    // Covered and empty: no speaker for it.
    system.clear();
    EXPECT_EQ(build_speakers(mic, system, context(false, true)).size(), 1u);
}

TEST(TrackSpeakers, ZeroDurationVoices) {
    // The end lies 1 ms before the start. Such a segment has to count as 0 ms, since an unsigned
    // end minus start would wrap to a huge talk time. `at` must be at least 1 for the same reason.
    const auto backwards = [](std::uint64_t at, L label) { return Segment{at, at - 1, "x", std::move(label), {}}; };
    // Some speech on the track: the zero-length voice is minor.
    std::vector<Segment> system = {labelled_seg(0, 30, "A"), backwards(40000, "B")};
    std::vector<Segment> mic;
    auto speakers = build_speakers(mic, system, context(false, true));
    // Fatal, since the checks below index up to 2; entry 0 is "me" from the empty microphone
    // track.
    ASSERT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers[1].name, "Team");
    EXPECT_EQ(speakers[2].talk_ms, 0u);
    EXPECT_TRUE(speakers[2].minor);
    // No speech at all: nobody is minor, so there is no main voice.
    system = {backwards(1000, "A"), backwards(2000, "B")};
    speakers = build_speakers(mic, system, context(false, true));
    ASSERT_EQ(speakers.size(), 3u);
    EXPECT_EQ(speakers[1].id, "S1");
    EXPECT_EQ(speakers[1].name, "Speaker 1");
    EXPECT_FALSE(speakers[1].minor);
    EXPECT_EQ(speakers[2].name, "Speaker 2");
}

TEST(MergeTranscript, BothTracksInTimeOrderWithTheirIds) {
    MergeRules rules;
    // A text cleaned to nothing loses its segment, so "um" is dropped. The other texts come back
    // unchanged, which means the spaces around "same time" are trimmed by the merge and not by
    // this rule.
    rules.clean = [](std::string t) { return t == "um" ? std::string() : t; };
    std::vector<TrackSegments> tracks;
    tracks.push_back({TrackChannel::Mic,
                      {Segment{2000, 3000, "mine", {}, {}}, Segment{5000, 5100, "um", {}, {}},
                       Segment{9000, 9500, "  same time  ", {}, {}}},
                      {}});
    // Label "0" speaks 1.5 s and "1" 0.9 s, so neither is minor and there is no single main voice:
    // they become S1 and S2.
    tracks.push_back({TrackChannel::System,
                      {Segment{0, 1500, "first", "0", {}}, Segment{9000, 9400, "shorter", "1", {}},
                       Segment{9000, 9500, "equal", "1", {}}},
                      {SpeakerSource::Kind::BackendLabels, {}}});
    const MergedTranscript merged = merge_transcript(std::move(tracks), rules, context(false, true));
    ASSERT_EQ(merged.segments.size(), 5u);
    // Sorted by start, then by end: of the three segments at 9000 the one ending at 9400 goes
    // first, and the two ending at 9500 tie.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"first", "S1"}, {"mine", "me"}, {"shorter", "S2"}, {"same time", "me"}, {"equal", "S2"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(merged.segments[i].text, want[i].first) << i;
        EXPECT_EQ(merged.segments[i].speaker, want[i].second) << i;
    }
    EXPECT_EQ(merged.segments[3].channel, TrackChannel::Mic) << "equal keys keep the mic first";
    EXPECT_TRUE(merged.labelled);
    EXPECT_EQ(merged.speakers.size(), 3u);
}

TEST(MergeTranscript, MicEchoesWithinTheWindowAreDropped) {
    const std::string said = "ship the release on Friday please";
    // The tracks are built anew for each run because merge_transcript consumes them.
    const auto run = [&](std::uint64_t system_end) {
        std::vector<TrackSegments> tracks;
        tracks.push_back({TrackChannel::Mic, {Segment{10000, 11000, said, {}, {}}}, {}});
        tracks.push_back({TrackChannel::System, {Segment{7000, system_end, said, {}, {}}}, {}});
        return merge_transcript(std::move(tracks), MergeRules{}, context(false, false));
    };
    // The system copy ends 1500 ms before the microphone's starts at 10000, which still counts as
    // an echo; ending at 8400 leaves 1600 ms, and both copies stay.
    const MergedTranscript reached = run(8500);
    EXPECT_EQ(reached.echoes_dropped, 1u);
    EXPECT_EQ(reached.segments.size(), 1u);
    const MergedTranscript outside = run(8400);
    EXPECT_EQ(outside.echoes_dropped, 0u);
    EXPECT_EQ(outside.segments.size(), 2u);
    EXPECT_FALSE(outside.labelled);
}

}  // namespace
}  // namespace parlox::recording
