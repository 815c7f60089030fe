// search_transcripts and get_transcript on the shared store, and paging
// through a long transcript with random budgets and filters.
#include <gtest/gtest.h>

#include <random>

#include "mcp/tools/caches.hpp"
#include "mcp/tools/tools.hpp"
#include "recording/render.hpp"
#include "recording/store.hpp"
#include "tools_fixture.hpp"
#include "util/utf8.hpp"

namespace parlox::mcp {
namespace {

using namespace parlox::mcp::testing;

constexpr const char* kWeeklyStart = "2026-10-19T14:05:00+02:00";

// The three empty optionals are time, speaker and offset, in the order weekly_line fills them: a
// title has no place in the transcript.
SearchHit title_hit(const char* id, std::string title, const char* started, std::string snippet) {
    return SearchHit{id, std::move(title), started, "title", std::nullopt, std::nullopt, std::nullopt, std::move(snippet)};
}

SearchHit weekly_hit(std::string field, std::string snippet) {
    return SearchHit{kWeekly, "Weekly sync", kWeeklyStart, std::move(field), std::nullopt, std::nullopt, std::nullopt,
                     std::move(snippet)};
}

// A hit in a spoken line carries a time, a speaker and an offset. The offset counts displayed
// lines from 0, so it can be passed on to get_transcript as it is.
SearchHit weekly_line(const char* time, const char* speaker, std::uint64_t offset, std::string snippet) {
    return SearchHit{kWeekly, "Weekly sync", kWeeklyStart, "transcript", time, speaker, offset, std::move(snippet)};
}

class SearchTranscripts : public ToolStore {};

// Hits are compared as whole vectors, so order counts: within a recording the summary comes before
// the lines, and the recording of 19 October comes before the one of 12 October.
TEST_F(SearchTranscripts, HitsInTheirOrderWithTheirPlaces) {
    struct Case {
        const char* name;
        // Filled by position: the query, then the earliest date, then the limit. What is left out
        // takes its default.
        SearchParams params;
        std::vector<SearchHit> hits;
        // Says that matches were left behind, not that the limit was reached. "budget" has four
        // hits, so a limit of 4 gives false and a limit of 1 gives true.
        bool truncated;
    };
    // Matching ignores capitals and treats a run of blanks or line breaks as one blank, in the
    // query as in the stored text. A match may span two segments merged into one displayed line,
    // but not the lines of two speakers. The since case drops the half-budget recording, because
    // 12 October lies before 13 October.
    const Case cases[] = {
        {"summary, then lines; a merged line, and the name as stored",
         {"BUDGET"},
         {weekly_hit("summary", "We agreed on the plan. The budget is fine."),
          weekly_line("00:00:00", "Chris", 0, "Good morning, everyone. Let us look at the budget."),
          weekly_line("00:00:05", "Ana  Lind", 1, "The budget is fine."),
          title_hit(kHalf, "Half budget", "2026-10-12T10:00:00+02:00", "Half budget")},
         false},
        {"several blanks in the query, across a summary's line break",
         {" plan.   the\nbudget "},
         {weekly_hit("summary", "We agreed on the plan. The budget is fine.")},
         false},
        {"across two segments of one speaker", {"everyone. let us"},
         {weekly_line("00:00:00", "Chris", 0, "Good morning, everyone. Let us look at the budget.")}, false},
        {"across two speakers' lines: no hit", {"fine. who"}, {}, false},
        {"the too-short marker is no summary", {"too short"}, {}, false},
        {"the displayed title of an untitled one", {"recording 2026-10-19 09"},
         {title_hit(kMorning, "Recording 2026-10-19 09:00", "2026-10-19T09:00:00+02:00", "Recording 2026-10-19 09:00")},
         false},
        {"the title normalised", {"weekly sync"}, {weekly_hit("title", "Weekly sync")}, false},
        {"an array-form record does not list", {"FROM AN"}, {}, false},
        {"the limit stops the walk", {"budget", std::nullopt, 1}, {weekly_hit("summary", "We agreed on the plan. The budget is fine.")}, true},
        {"exactly the limit", {"budget", std::nullopt, 4},
         {weekly_hit("summary", "We agreed on the plan. The budget is fine."),
          weekly_line("00:00:00", "Chris", 0, "Good morning, everyone. Let us look at the budget."),
          weekly_line("00:00:05", "Ana  Lind", 1, "The budget is fine."),
          title_hit(kHalf, "Half budget", "2026-10-12T10:00:00+02:00", "Half budget")},
         false},
        {"since", {"budget", "2026-10-13"},
         {weekly_hit("summary", "We agreed on the plan. The budget is fine."),
          weekly_line("00:00:00", "Chris", 0, "Good morning, everyone. Let us look at the budget."),
          weekly_line("00:00:05", "Ana  Lind", 1, "The budget is fine.")},
         false},
    };
    // Read afresh, and twice through one server's caches, which the earlier
    // cases filled.
    ToolCaches server;
    for (const bool cached : {false, true, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(cached ? "cached" : "afresh");
            auto out = cached ? search_transcripts(root, c.params, &server.headers, &server.words)
                              : search_transcripts(root, c.params);
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            EXPECT_EQ(out->hits, c.hits) << c.name;
            EXPECT_EQ(out->truncated, c.truncated) << c.name;
        }
    }
}

TEST_F(SearchTranscripts, Refusals) {
    // Both parameters are bad, yet the query's error comes back: the query is checked before the
    // date. A query of blanks alone counts as empty.
    EXPECT_EQ(search_transcripts(root, {" \n ", "bogus"}),
              std::unexpected(std::string("the query is empty: give the words to find")));
    EXPECT_EQ(search_transcripts(root, {"x", "bogus"}),
              std::unexpected(std::string("\"bogus\" is not a date (2026-10-19, today, yesterday), \"YYYY-MM-DD HH:MM\" or "
                                          "an RFC 3339 time")));
    EXPECT_EQ(search_transcripts(root / "notes.txt", {"x"}),
              std::unexpected("failed to read " + (root / "notes.txt").string() + ": Not a directory"));
}

TEST_F(SearchTranscripts, AHitsOffsetOpensTheTranscriptThere) {
    auto out = search_transcripts(root, {"budget is fine"});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->hits.size(), 2u);
    const SearchHit& line = out->hits[1];
    // Summary and title hits have no offset, so this check has to pass before the offset is
    // dereferenced below.
    ASSERT_EQ(line.field, "transcript");
    auto page = get_transcript(root, {.id = line.id, .offset = static_cast<std::uint32_t>(*line.offset)});
    ASSERT_TRUE(page);
    // rfind from position 0 tests for a prefix, since the page runs on to later lines. The name is
    // spelled out because the hit keeps the stored "Ana  Lind" with two blanks, while the
    // transcript prints one.
    EXPECT_EQ(page->transcript.rfind("[" + *line.time + "] Ana Lind: The budget is fine.\n", 0), 0u) << page->transcript;
}

class GetTranscript : public ToolStore {};

// The weekly recording as displayed. The first line joins two segments of one speaker, and S3 has
// no entry among the speakers, so its id stands in for a name.
constexpr const char* kWeeklyLines[] = {
    "[00:00:00] Chris: Good morning, everyone. Let us look at the budget.\n",
    "[00:00:05] Ana Lind: The budget is fine.\n",
    "[00:00:09] S3: Who am I?\n",
};

TEST_F(GetTranscript, FiltersAndOffsets) {
    const std::string all = std::string(kWeeklyLines[0]) + kWeeklyLines[1] + kWeeklyLines[2];
    struct Case {
        const char* name;
        TranscriptParams params;
        std::string transcript;
        std::uint64_t returned;
    };
    // A line is kept when it ends after start_ms and starts before end_ms. The first line ends at
    // 5000: start_ms 4999 keeps it and 5000 drops it, while end_ms 5000 leaves out the second
    // line, which starts no earlier. An offset equal to the number of lines, 3, is still valid and
    // gives an empty page.
    const Case cases[] = {
        {"everything", {.id = kWeekly}, all, 3},
        {"an id in small letters", {.id = kWeekly, .speaker = "s1"}, kWeeklyLines[1], 1},
        {"the id", {.id = kWeekly, .speaker = "S1"}, kWeeklyLines[1], 1},
        {"the name, other capitals and blanks", {.id = kWeekly, .speaker = "  ana LIND "}, kWeeklyLines[1], 1},
        {"a speaker without lines", {.id = kWeekly, .speaker = "Ben"}, "", 0},
        {"a blank speaker is no filter", {.id = kWeekly, .speaker = " "}, all, 3},
        {"lines that end after start_ms", {.id = kWeekly, .start_ms = 4999}, all, 3},
        {"start_ms at a line's end drops it", {.id = kWeekly, .start_ms = 5000}, std::string(kWeeklyLines[1]) + kWeeklyLines[2], 2},
        {"lines that start before end_ms", {.id = kWeekly, .end_ms = 5000}, kWeeklyLines[0], 1},
        {"zero bounds are bounds", {.id = kWeekly, .start_ms = 0, .end_ms = 1}, kWeeklyLines[0], 1},
        {"from an offset", {.id = kWeekly, .offset = 2}, kWeeklyLines[2], 1},
        {"an offset at the end", {.id = kWeekly, .offset = 3}, "", 0},
        {"a done recording without segments", {.id = kLate}, "", 0},
    };
    for (const Case& c : cases) {
        auto out = get_transcript(root, c.params);
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(out->transcript, c.transcript) << c.name;
        EXPECT_EQ(out->returned, c.returned) << c.name;
        EXPECT_EQ(out->offset, c.params.offset.value_or(0)) << c.name;
        // Each case fits in one page, so none may point to a further one, not even the empty page
        // at offset 3.
        EXPECT_EQ(out->next_offset, std::nullopt) << c.name;
    }
    auto array = get_transcript(root, {.id = kArray});
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->transcript, "[00:00:00] Nia: From an array\n");

    auto out = get_transcript(root, {.id = "2026-10-19_14"});
    ASSERT_TRUE(out);
    // The title keeps its stored double blank, unlike the title in a search hit. The two 3s are
    // all lines and the lines returned, on either side of the offset 0.
    EXPECT_EQ(*out, (TranscriptOutput{kWeekly, "Weekly  sync", "done", 3, 0, 3, std::nullopt, all}));
}

// Some cases carry more than one bad value, and the error returned shows which check runs first:
// the speaker, then the time window, then the offset.
TEST_F(GetTranscript, RefusalsInTheOrderOfTheChecks) {
    const std::string speakers = "the speakers are me (Chris), S1 (Ana  Lind), S2 (Ben)";
    struct Case {
        TranscriptParams params;
        std::string text;
    };
    // An empty window (5 to 5) is refused like a reversed one (6 to 5). Offset 4 is refused with
    // three lines, where offset 3 would give an empty page.
    const Case cases[] = {
        {{.id = "nope"}, "no recording matches 'nope'"},
        {{.id = kFailed},
         std::string("recording ") + kFailed + " failed and has no transcript: the network failed. `parlox recording retry " +
             kFailed + "` transcribes it again."},
        {{.id = kWaiting}, std::string("recording ") + kWaiting + " has no transcript yet: it is waiting for the network (no network)"},
        {{.id = kProcessing}, std::string("recording ") + kProcessing + " has no transcript yet (status processing)"},
        {{.id = kLive}, std::string("recording ") + kLive + " has no transcript yet (status recording)"},
        {{.id = kWeekly, .offset = 99, .start_ms = 5, .end_ms = 5, .speaker = "Dana"},
         std::string("recording ") + kWeekly + ": no speaker \"Dana\"; " + speakers},
        {{.id = kWeekly, .offset = 99, .start_ms = 5, .end_ms = 5}, "end_ms (5) must be after start_ms (5)"},
        {{.id = kWeekly, .offset = 99, .start_ms = 6, .end_ms = 5}, "end_ms (5) must be after start_ms (6)"},
        {{.id = kWeekly, .offset = 4}, "offset 4 is past the end: the transcript has 3 lines"},
    };
    for (const Case& c : cases) {
        auto r = get_transcript(root, c.params);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

// One recording of many lines, some far into it, one longer than any budget.
class LongTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(20261019);
        Record r{.id = "long", .started_at = "2026-10-19T10:00:00Z"};
        // The line feed in S2's name would break a displayed line in two if it were printed as
        // stored; the pages show a blank in its place.
        r.speakers = {{"S1", "Ana", "llm", 0, "system"}, {"S2", "Mo\nKe", "llm", 0, "system"}, {"me", "Chris", "self", 0, "mic"}};
        const char* ids[] = {"S1", "S2", "me", "S9"};
        std::uint64_t t = 0;
        for (int i = 0; i < 400; ++i) {
            std::string text;
            const int words = std::uniform_int_distribution(1, 120)(random);
            for (int w = 0; w < words; ++w) {
                text += std::string(std::uniform_int_distribution(1, 9)(random), static_cast<char>('a' + w % 26));
                text += w % 7 == 0 ? "  " : " ";
                // Two bytes but one character, so a budget counted in bytes would come out
                // different from one counted in characters.
                if (w % 13 == 0) text += "\xC3\xA9";
            }
            const std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(500, 9000)(random);
            r.segments.push_back({t, t + length, ids[std::uniform_int_distribution(0, 3)(random)], text});
            // The next segment starts at this one's end or up to 3 s later, so segments stay in
            // time order and never overlap. With a mean step of 6250 ms the 400 segments span
            // about 2.5 million ms, which the random time filters below reach into.
            t += length + std::uniform_int_distribution<std::uint64_t>(0, 3000)(random);
        }
        r.segments.push_back({t, t + 1000, "S1", std::string(2500, 'w')});  // one word: a line of its own
        // 360,000,000 ms are 100 hours, which needs three digits in the clock. Its speaker differs
        // from that of the segment before, so it stays a separate last line.
        r.segments.push_back({360'000'000, 360'001'000, "S2", "a hundred hours in"});
        put(dir.path(), r);
        auto meta = recording::load_meta(dir.path() / "long");
        ASSERT_TRUE(meta) << meta.error().full_text();
        record = *meta;
    }

    parlox::testing::ScopedTimeZone zone{"UTC"};
    parlox::testing::TempDir dir;
    recording::RecordingMeta record;
};

TEST_F(LongTranscript, RepeatedPagesReadEveryMatchingLineOnce) {
    const auto lines = recording::transcript_lines(record, 1500);
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        TranscriptParams p{.id = "long"};
        if (round % 3 == 0) p.max_chars = std::uniform_int_distribution<std::uint32_t>(0, 150000)(random);
        const int filter = std::uniform_int_distribution(0, 4)(random);
        if (filter == 1) p.speaker = round % 2 ? "s1" : "mo ke";
        if (filter == 2) p.start_ms = std::uniform_int_distribution<std::uint64_t>(0, 2'000'000)(random);
        if (filter == 3) p.end_ms = std::uniform_int_distribution<std::uint64_t>(1, 2'000'000)(random);
        if (filter == 4) {
            p.start_ms = std::uniform_int_distribution<std::uint64_t>(0, 1'000'000)(random);
            p.end_ms = *p.start_ms + std::uniform_int_distribution<std::uint64_t>(1, 1'000'000)(random);
        }
        const std::string_view only = filter == 1 ? (round % 2 ? "S1" : "S2") : "";
        std::string expected;
        for (const auto& l : lines) {
            if (!only.empty() && l.speaker != only) continue;
            // The tool's time rule stated in reverse: a line that ends exactly at start_ms or
            // starts exactly at end_ms is left out.
            if (p.start_ms && l.end_ms <= *p.start_ms) continue;
            if (p.end_ms && l.start_ms >= *p.end_ms) continue;
            std::string name(recording::speaker_display_name(record, l.speaker));
            if (name == "Mo\nKe") name = "Mo Ke";
            expected += "[" + recording::clock_text(l.start_ms) + "] " + name + ": " + l.text + "\n";
        }
        const std::size_t budget = std::clamp<std::size_t>(p.max_chars.value_or(20000), 2000, 100000);

        std::string read;
        std::size_t pages = 0;
        // Each page that names a next one must return a line, so a correct reading needs fewer
        // pages than the cap. The cap ends the loop if an offset ever fails to advance.
        for (std::optional<std::uint64_t> next = 0; next && pages < lines.size() + 2; ++pages) {
            p.offset = static_cast<std::uint32_t>(*next);
            auto page = get_transcript(dir.path(), p);
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->total_lines, lines.size());
            EXPECT_EQ(page->offset, *p.offset);
            // A single line may exceed the budget, because it comes whole or not at all; from two
            // lines on the budget binds.
            if (page->returned > 1) {
                EXPECT_LE(utf8::char_count(page->transcript), budget) << "round " << round;
            }
            read += page->transcript;
            next = page->next_offset;
            if (next) {
                EXPECT_GT(page->returned, 0u);
            }
        }
        EXPECT_EQ(read, expected) << "round " << round;
    }
}

TEST_F(LongTranscript, ABudgetIsAtLeast2000AndAtMost100000Characters) {
    // EXPECT rather than ASSERT, which returns without a value and so cannot stand in a lambda
    // that returns one. A failure yields an empty output instead.
    const auto page = [&](std::optional<std::uint32_t> max_chars) {
        auto out = get_transcript(dir.path(), {.id = "long", .max_chars = max_chars});
        EXPECT_TRUE(out);
        return out ? *out : TranscriptOutput{};
    };
    EXPECT_EQ(page(10).transcript, page(2000).transcript);
    EXPECT_EQ(page(500000).transcript, page(100000).transcript);
    EXPECT_EQ(page(std::nullopt).transcript, page(20000).transcript);
    // Rules out that the pages compared above are equal merely because the transcript is short.
    EXPECT_GT(utf8::char_count(page(100000).transcript), 90000u);

    // The longest line alone exceeds the smallest budget and still comes, alone.
    const auto lines = recording::transcript_lines(record, 1500);
    const std::size_t long_one = lines.size() - 2;
    auto alone = get_transcript(dir.path(), {.id = "long", .offset = static_cast<std::uint32_t>(long_one), .max_chars = 2000});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->returned, 1u);
    EXPECT_EQ(alone->transcript, "[" + recording::clock_text(lines[long_one].start_ms) + "] Ana: " + std::string(2500, 'w') + "\n");
    EXPECT_EQ(alone->next_offset, long_one + 1);
    auto last = get_transcript(dir.path(), {.id = "long", .offset = static_cast<std::uint32_t>(long_one + 1)});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->transcript, "[100:00:00] Mo Ke: a hundred hours in\n");
    EXPECT_EQ(last->next_offset, std::nullopt);
}

}  // namespace
}  // namespace parlox::mcp
