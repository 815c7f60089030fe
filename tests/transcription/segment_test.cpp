#include <gtest/gtest.h>

#include <vector>

#include "transcription/segment.hpp"

namespace parlox::transcription {
namespace {

std::vector<std::uint64_t> starts_of(const std::vector<Word>& words) {
    std::vector<std::uint64_t> out;
    for (const auto& w : words) out.push_back(w.start_ms);
    return out;
}

TEST(WordsInSegment, AWordBelongsWhereItsMiddleLies) {
    const std::vector<Word> words = {
        {900, 1100, "a", "S1"},   // middle 1000: in
        {1000, 1001, "b", {}},    // middle 1000: in
        {1990, 2010, "c", {}},    // middle 2000: out (the end is not in the span)
        {1500, 1500, "d", {}},    // middle 1500: in
        {100, 200, "e", {}},      // before
    };
    const auto inside = words_in_segment(words, 1000, 2000);
    EXPECT_EQ(starts_of(inside), (std::vector<std::uint64_t>{900, 1000, 1500}));
    EXPECT_EQ(inside[0], words[0]);  // whole copies, speaker included

    // A span that does not end after its start takes the middles equal to its start.
    EXPECT_EQ(starts_of(words_in_segment(words, 1000, 1000)), (std::vector<std::uint64_t>{900, 1000}));
    EXPECT_EQ(starts_of(words_in_segment(words, 1000, 400)), (std::vector<std::uint64_t>{900, 1000}));
    EXPECT_TRUE(words_in_segment(words, 3000, 4000).empty());
    EXPECT_TRUE(words_in_segment({}, 0, 10).empty());
    // The middle of the largest times does not overflow.
    const std::uint64_t max = ~std::uint64_t{0};
    EXPECT_EQ(words_in_segment(std::vector<Word>{{max - 1, max, "z", {}}}, max - 1, max).size(), 1U);
}

}  // namespace
}  // namespace parlox::transcription
