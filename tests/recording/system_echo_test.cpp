/*
 * Checks which microphone segments are removed as echoes of the system audio. The function under
 * test looks at the system segments near each microphone segment, joins their texts in list order
 * and drops the microphone segment if its words occur there. A table covers one microphone segment
 * at a time, and a second test covers what must stay the same about the survivors.
 */
#include <gtest/gtest.h>

#include <limits>

#include "recording/system_echo.hpp"

namespace parlox::recording {
namespace {

using transcription::Segment;
using transcription::Word;

// Widens a microphone segment on both sides. For 10000 to 12000 ms the window is 8500 to 13500: a
// system segment ending at 8500 counts, one ending at 8499 does not.
constexpr std::uint64_t margin = 1500;
constexpr std::uint64_t last_ms = std::numeric_limits<std::uint64_t>::max();

Segment seg(std::uint64_t start, std::uint64_t end, std::string text) {
    return Segment{.start_ms = start, .end_ms = end, .text = std::move(text)};
}

struct EchoCase {
    const char* name;
    Segment mic;
    std::vector<Segment> system;
    bool dropped;
};

TEST(DropSystemEchoSegments, WhichMicrophoneSegmentsGo) {
    const std::string said = "ship the release on Friday";
    // Case and punctuation do not matter in the comparison, but order does. The cases near 0 and
    // last_ms guard against unsigned wrap-around: 800 - 1500 would become a huge start and the
    // echo would be missed.
    const EchoCase cases[] = {
        {"echo of the system audio", seg(500, 2500, said), {seg(0, 3000, "We should ship the release on Friday.")},
         true},
        {"speech of its own", seg(500, 2500, "I would rather wait until Monday"),
         {seg(0, 3000, "We should ship the release on Friday.")}, false},
        {"overlapping system texts are joined", seg(1200, 2500, "you tomorrow morning"),
         {seg(1000, 1600, "see you"), seg(1700, 2600, "tomorrow morning")}, true},
        {"joined in the order of the system list", seg(1200, 2500, "you tomorrow morning"),
         {seg(1700, 2600, "tomorrow morning"), seg(1000, 1600, "see you")}, false},
        {"only overlapping segments are joined", seg(1200, 2500, "you tomorrow morning"),
         {seg(1000, 1600, "see you"), seg(90000, 91000, "and then"), seg(1700, 2600, "tomorrow morning")}, true},
        {"window start is inclusive", seg(10000, 12000, said), {seg(8000, 8500, said)}, true},
        {"just before the window", seg(10000, 12000, said), {seg(8000, 8499, said)}, false},
        {"window end is inclusive", seg(10000, 12000, said), {seg(13500, 14000, said)}, true},
        {"just after the window", seg(10000, 12000, said), {seg(13501, 14000, said)}, false},
        {"window start clamped at 0", seg(800, 2000, said), {seg(0, 0, said)}, true},
        {"window end clamped at the last millisecond", seg(last_ms - 3000, last_ms - 100, said),
         {seg(last_ms, last_ms, said)}, true},
        {"a short segment is never an echo", seg(500, 900, "Yes."), {seg(500, 900, "Yes.")}, false},
        {"nothing within the margin", seg(10000, 12000, said), {seg(0, 1000, said), seg(20000, 21000, said)},
         false},
        {"no system segments", seg(500, 2500, said), {}, false},
    };
    for (const EchoCase& c : cases) {
        // With a single microphone segment, an empty result means that it was dropped.
        const std::vector<Segment> kept = drop_system_echo_segments({c.mic}, c.system, margin);
        EXPECT_EQ(kept.empty(), c.dropped) << c.name;
    }
}

TEST(DropSystemEchoSegments, SurvivorsKeepTheirOrderFieldsAndStorage) {
    const std::vector<Segment> system = {seg(0, 3000, "We should ship the release on Friday."),
                                         seg(20000, 22000, "Thanks everyone for joining the call today")};
    Segment first = seg(100, 400, "Okay.");
    first.speaker = "Alice";
    first.words = std::vector<Word>{{.start_ms = 100, .end_ms = 400, .text = "Okay.", .speaker = "Alice"}};
    Segment second = seg(21000, 23000, "I would rather wait until Monday");
    // An empty word list differs from none at all, and the difference must survive.
    second.words = std::vector<Word>{};
    // The last two entries have the same text. The one at 20500 overlaps the system's sentence and
    // goes; the one at 40000 has no system audio within its margin and stays.
    std::vector<Segment> mic = {first, seg(500, 2500, "ship the release on Friday"), second,
                                seg(20500, 21500, "thanks everyone for joining the call"),
                                seg(40000, 41000, "thanks everyone for joining the call")};
    const Segment* storage = mic.data();

    const std::vector<Segment> kept = drop_system_echo_segments(std::move(mic), system, margin);
    const std::vector<Segment> want = {first, second, seg(40000, 41000, "thanks everyone for joining the call")};
    EXPECT_EQ(kept, want);
    // The vector passed in is filtered in place and handed back, so its buffer is the same one.
    EXPECT_EQ(kept.data(), storage);
    EXPECT_TRUE(drop_system_echo_segments({}, system, margin).empty());
}

}  // namespace
}  // namespace parlox::recording
