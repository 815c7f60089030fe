// Speech regions from block flags, chunk plans within a request's length,
// cuts of long stretches, and answers carried back to the track's time.
#include "recording/speech_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace parlox::recording {
namespace {

using transcription::Segment;
using transcription::Word;

// Each run names its first and last block, both included, so {10, 12} sets three flags. The last
// block must be below the block count, as the index is not checked.
std::vector<std::uint8_t> flags_at(std::size_t blocks, std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    std::vector<std::uint8_t> f(blocks, 0);
    for (auto [a, b] : runs) {
        for (std::size_t i = a; i <= b; ++i) f[i] = 1;
    }
    return f;
}

// A block is 1,600 samples, and three blocks (4,800 samples) of padding go on either side. Run
// 10-12 covers 16,000 to 20,800 and becomes 11,200 to 25,600. Run 29-31 then starts at 41,600, ten
// blocks later, and stays apart; run 28-30 starts at 40,000, nine blocks later, and joins. Three
// blocks of speech are kept, two are dropped.
TEST(DetectSpeech, RegionsFollowThePaddingJoiningAndDroppingRules) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> flags;
        std::uint64_t samples;
        std::vector<SpeechRegion> want;
    };
    const std::vector<Case> cases = {
        {"two blocks of speech are too little", flags_at(40, {{0, 1}}), 64000, {}},
        {"runs 10-12 and 20-22 join", flags_at(40, {{10, 12}, {20, 22}}), 64000, {{11200, 41600}}},
        {"the join is cut to a shorter track", flags_at(40, {{10, 12}, {20, 22}}), 40000, {{11200, 40000}}},
        {"runs 10-12 and 29-31 stay apart", flags_at(40, {{10, 12}, {29, 31}}), 64000,
         {{11200, 25600}, {41600, 56000}}},
        {"runs 10-12 and 28-30 join", flags_at(40, {{10, 12}, {28, 30}}), 64000, {{11200, 54400}}},
        {"padding stops at the track's start", flags_at(40, {{1, 4}}), 64000, {{0, 12800}}},
    };
    // The track's length cuts the last region: in the third case 41,600 becomes 40,000 though the
    // flags run on to block 39.
    for (const Case& c : cases) {
        EXPECT_EQ(detect_speech(c.flags, c.samples), c.want) << c.name;
    }
}

TEST(DetectSpeech, SixteenThousandAndOneSamplesCoverElevenBlocks) {
    // The eleventh block counts; a twelfth flag is beyond the track.
    std::vector<std::uint8_t> eleventh(12, 0);
    // Blocks 8-10 start at 12,800, less 4,800 of padding gives 8,000. The padded end would be
    // 22,400 and is cut to the track's 16,001 samples.
    eleventh[8] = eleventh[9] = eleventh[10] = 1;
    EXPECT_EQ(detect_speech(eleventh, 16001), (std::vector<SpeechRegion>{{8000, 16001}}));
    std::vector<std::uint8_t> twelfth(12, 0);
    // With the flag at index 11 ignored, two blocks of speech remain, which is below the three
    // needed for a region.
    twelfth[9] = twelfth[10] = twelfth[11] = 1;
    EXPECT_TRUE(detect_speech(twelfth, 16001).empty());
}

TEST(PlanChunks, ThreeTenSecondRegionsAtThirtySecondsMakeTwoChunks) {
    const std::vector<SpeechRegion> regions = {{0, 160000}, {320000, 480000}, {640000, 800000}};
    // Levels and flags may be empty here because no region is longer than the maximum, so none has
    // to be cut.
    const auto chunks = plan_chunks(regions, {}, {}, 30);
    ASSERT_EQ(chunks.size(), 2u);
    // A piece holds its offset in the chunk, its start in the track and its length. One second of
    // silence (16,000 samples) parts two pieces, so the second begins at 160,000 + 16,000 =
    // 176,000.
    EXPECT_EQ(chunks[0], (Chunk{{0, 0, 160000}, {176000, 320000, 160000}}));
    EXPECT_EQ(chunks[1], (Chunk{{0, 640000, 160000}}));
    // 352,000 + 160,000 would pass 480,000: no maximum keeps all three.
    const auto one = plan_chunks(regions, {}, {}, std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].back(), (ChunkPiece{352000, 640000, 160000}));
}

// The region holds 6,400 samples, which is four blocks. A maximum of zero still lets one block
// through per chunk, so the plan moves forward and loses no audio. Each chunk has its own time
// line, hence the offset 0 in all four.
TEST(PlanChunks, AMaximumOfZeroGivesOneBlockPerChunk) {
    const std::vector<SpeechRegion> regions = {{1600, 8000}};
    const std::vector<double> levels(10, 0.1);
    const std::vector<std::uint8_t> flags(10, 1);
    const auto chunks = plan_chunks(regions, levels, flags, 0);
    ASSERT_EQ(chunks.size(), 4u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i].size(), 1u);
        EXPECT_EQ(chunks[i][0], (ChunkPiece{0, 1600 + i * 1600, 1600}));
    }
}

TEST(SplitLongAudio, SevenHundredSecondsCutInTheLastMinuteOfSixHundred) {
    const std::size_t blocks = 7000;
    std::vector<std::uint8_t> flags(blocks, 1);
    std::vector<double> levels(blocks, 0.5);
    // The longest pause of blocks 5,400-5,999 is 5,700-5,709; a longer one
    // outside the range and a quieter block inside do not count.
    for (std::size_t b = 5000; b < 5100; ++b) flags[b] = 0;
    for (std::size_t b = 5700; b < 5710; ++b) flags[b] = 0;
    for (std::size_t b = 5800; b < 5803; ++b) flags[b] = 0;
    levels[5500] = 0.0;
    const auto pieces = split_long_audio(levels, flags, 700 * 16000, 16000, 600);
    ASSERT_EQ(pieces.size(), 2u);
    // The cut falls in the middle of the pause: ten blocks from 5,700 give block 5,705. The rest
    // is 129.5 seconds, under the maximum, so there is no second cut.
    EXPECT_EQ(pieces[0], (std::pair<std::uint64_t, std::uint64_t>{0, 5705 * 1600}));
    EXPECT_EQ(pieces[1], (std::pair<std::uint64_t, std::uint64_t>{5705 * 1600, 700 * 16000}));
}

// All flags are speech, so the level decides. Blocks 5,450 and 5,990 are equally quiet and the
// later one wins, which keeps the first piece long. The cut is at that block's start, 5,990 *
// 1,600 samples.
TEST(SplitLongAudio, WithoutAPauseTheCutIsTheLaterQuietestBlock) {
    const std::size_t blocks = 7000;
    std::vector<std::uint8_t> flags(blocks, 1);
    std::vector<double> levels(blocks, 0.5);
    levels[5450] = 0.01;
    levels[5990] = 0.01;
    levels[4000] = 0.0;  // outside the searched range
    const auto pieces = split_long_audio(levels, flags, 700 * 16000, 16000, 600);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].second, 5990u * 1600);
}

// Two pieces: one second of track at 1 s in the chunk's first second, one at
// 5 s after the second of silence.
const std::vector<ChunkPiece> kPieces = {{0, 16000, 16000}, {32000, 80000, 16000}};

// Takes the text first, while Word itself stores the two times first. Times are milliseconds in
// the chunk, not in the track.
Word word(std::string text, std::uint64_t a, std::uint64_t b) { return Word{a, b, std::move(text), std::nullopt}; }

TEST(SpeechWindows, AnswersComeBackOnTheTrackTimeLine) {
    // The first piece starts at 1,000 ms of the track, so 100-900 ms in the chunk become
    // 1,100-1,900.
    Segment plain{100, 900, "hello", std::string("0"), std::nullopt};
    auto out = speech_windows(kPieces, plain);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start_ms, 1100u);
    EXPECT_EQ(out[0].end_ms, 1900u);
    EXPECT_EQ(out[0].speaker, std::optional<std::string>("0"));

    // The second piece starts at 2,000 ms in the chunk and 5,000 ms in the track, so 2,500 becomes
    // 5,500.
    Segment backwards{2500, 2200, "late", std::nullopt, std::nullopt};
    out = speech_windows(kPieces, backwards);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start_ms, 5500u);
    EXPECT_EQ(out[0].end_ms, 5500u) << "an end before its start is raised to it";

    // Chunk time 1,000-2,000 ms is the silence put between the pieces. It has no place in the
    // track, so the answer is dropped.
    Segment in_silence{1200, 1800, "noise", std::nullopt, std::nullopt};
    EXPECT_TRUE(speech_windows(kPieces, in_silence).empty());
    EXPECT_TRUE(speech_windows({}, plain).empty());
}

TEST(SpeechWindows, WordsSplitASegmentByPieceAndSkipTheSilence) {
    Segment s{0, 3000, "one two three four", std::nullopt,
              std::vector<Word>{word("one", 100, 400), word("two", 1300, 1600), word("three", 900, 2400),
                                word("four", 2500, 2800)}};
    const auto out = speech_windows(kPieces, s);
    // "two" lies in the silence; "three" straddles the second piece's edge
    // and overlaps it more (400 ms against 100 ms).
    ASSERT_EQ(out.size(), 2u);
    // The words are sorted into pieces and each piece with words gives one window, whose times are
    // those of its first and last word.
    EXPECT_EQ(out[0].text, "one");
    EXPECT_EQ(out[0].start_ms, 1100u);
    EXPECT_EQ(out[0].end_ms, 1400u);
    EXPECT_EQ(out[1].text, "three four");
    ASSERT_TRUE(out[1].words);
    // "three" is cut to the piece it went to: 900-2,400 becomes 2,000-2,400 in the chunk, which is
    // 5,000-5,400 in the track.
    EXPECT_EQ(out[1].words->at(0).start_ms, 5000u);
    EXPECT_EQ(out[1].words->at(0).end_ms, 5400u);
    EXPECT_EQ(out[1].start_ms, 5000u);
    EXPECT_EQ(out[1].end_ms, 5800u);

    // Words that all lie in one piece leave the segment whole; only the times move.
    Segment one_piece{100, 900, "a b", std::nullopt, std::vector<Word>{word("a", 100, 300), word("b", 400, 900)}};
    const auto same = speech_windows(kPieces, one_piece);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].text, "a b");
    EXPECT_EQ(same[0].words->at(1).end_ms, 1900u);

    Segment all_out{1100, 1900, "x", std::nullopt, std::vector<Word>{word("x", 1100, 1900)}};
    EXPECT_TRUE(speech_windows(kPieces, all_out).empty());
}

TEST(SpeechWindows, WordTextsJoinAsTheSegmentSpacedThemWhenTokensDoNotMatch) {
    // Split at blanks the text gives two tokens, but there are three words, so tokens and words
    // cannot be paired. The comma must still follow "one" without a space.
    Segment s{0, 3000, "one, two", std::nullopt,
              std::vector<Word>{word("one", 100, 400), word(",", 400, 450), word("two", 2100, 2400)}};
    const auto out = speech_windows(kPieces, s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "one,");
    EXPECT_EQ(out[1].text, "two");
}

// Mark n is bit n % 8 of byte n / 8, so mark 15 is the top bit of the second byte. The range
// leaves out its end, and an end before the start gives nothing instead of wrapping round.
TEST(UnpackMarks, BitsComeOutLowestFirst) {
    const std::vector<std::uint8_t> mask = {0b0000'0101, 0b1000'0000};
    EXPECT_EQ(unpack_marks(mask, 0, 4), (std::vector<std::uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(unpack_marks(mask, 14, 16), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(unpack_marks(mask, 5, 5).empty());
    EXPECT_TRUE(unpack_marks(mask, 6, 2).empty());
}

}  // namespace
}  // namespace parlox::recording
