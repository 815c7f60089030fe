/*
 * Checks how a JSON answer with times in seconds becomes words and segments in whole milliseconds,
 * how word texts are joined again, and how a segment is split at sentence ends and pauses. The
 * JSON tests pass a literal through answer(), which parses it, and give the result to
 * verbose_words, verbose_segments or segment_from_words. The joining and splitting tests build
 * their Word and Segment values directly. Most tests are tables of an input and its exact expected
 * output, so a changed rounding, bound or tie rule shows up as a failing named case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transcription/verbose_json.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace parlox::transcription {
// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of Word
// and not in the anonymous one below. Without it a failed comparison would not show the fields in
// this form.
void PrintTo(const Word& w, std::ostream* os) {
    *os << "Word{" << w.start_ms << ", " << w.end_ms << ", \"" << w.text << "\"" << (w.speaker ? ", " + *w.speaker : "") << "}";
}
void PrintTo(const Segment& s, std::ostream* os) {
    *os << "Segment{" << s.start_ms << ", " << s.end_ms << ", \"" << s.text << "\", speaker "
        << (s.speaker ? "\"" + *s.speaker + "\"" : "none") << ", words ";
    // An absent word list and an empty one are different values and compare unequal, so they must
    // print differently too.
    if (!s.words) {
        *os << "none";
    } else {
        *os << "[";
        for (const auto& w : *s.words) PrintTo(w, os);
        *os << "]";
    }
    *os << "}";
}
}  // namespace parlox::transcription

namespace {

// Parses JSON that a test expects to be valid. A refusal is recorded together with the JSON, and
// an empty response is returned so that the caller can go on. ASSERT_TRUE would not compile here,
// because gtest's fatal checks return without a value.
VerboseResponse answer(std::string_view json) {
    auto r = parse_verbose_response(json);
    EXPECT_TRUE(r) << (r ? "" : r.error().text()) << "\n" << json;
    return r ? *r : VerboseResponse{};
}

// Leaves the speaker unset, as the JSON words in these tests carry none.
Word word(std::uint64_t start, std::uint64_t end, std::string text) { return Word{start, end, std::move(text), std::nullopt}; }

// Takes one field from each segment, so that a single comparison checks the number of pieces,
// their order and their texts; starts() does the same for the times.
std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

std::vector<std::uint64_t> starts(const std::vector<Segment>& segments) {
    std::vector<std::uint64_t> out;
    for (const auto& s : segments) out.push_back(s.start_ms);
    return out;
}

TEST(VerboseTimes, SecondsBecomeWholeMilliseconds) {
    struct Case {
        double seconds;
        std::uint64_t ms;
    };
    // Halves round up: 1.2345 s is 1234.5 ms and gives 1235, and 0.0005 s gives 1, while 0.0004 s
    // gives 0. Negative, NaN and infinite input gives 0, but a finite value that is too large
    // gives the largest integer. Converting such values to an integer directly would be undefined
    // behaviour in C++, so they need handling before the cast.
    const std::vector<Case> cases = {
        {1.2345, 1235},
        {2.0, 2000},
        {0.0005, 1},
        {0.0004, 0},
        {0.0, 0},
        {-0.5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {1e300, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

TEST(VerboseParse, RefusalsNameTheRecord) {
    struct Case {
        const char* json;
        const char* words;  // in the reader's message
    };
    // The object may also be written as an array, read by position: `[1]` fails because the first
    // place is the text, and a fourth element is one too many. A segment needs start and end, and
    // a null there is a wrong type, not a missing field. A word needs only its `word` key, but a
    // start that is given must be a number, not a string.
    const std::vector<Case> cases = {
        {R"(5)", "struct VerboseResponse"},
        {R"([1])", "invalid type: integer `1`, expected a string"},
        {R"(["a",null,null,1])", "trailing characters"},
        {R"({"text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"segments":[{"start":0,"end":1,"end":2}]})", "duplicate field `end`"},
        {R"({"segments":[{"end":1}]})", "missing field `start`"},
        {R"({"segments":[{"start":null,"end":1}]})", "invalid type: unit value, expected f64"},
        {R"({"segments":["x"]})", "struct VerboseSegment"},
        {R"({"words":[{"start":1}]})", "missing field `word`"},
        {R"({"words":[7]})", "struct VerboseWord"},
        {R"({"words":[{"word":"a","start":"1"}]})", "invalid type"},
        {R"({"segments":{}})", "a sequence"},
    };
    for (const auto& c : cases) {
        auto r = parse_verbose_response(c.json);
        // Fatal, because the next line reads the error, which only a failed result has.
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().text().find(c.words), std::string::npos) << c.json << " -> " << r.error().text();
    }
    // Null counts as absent for all three fields, and unknown keys such as `task` and `x` are
    // skipped whatever their type.
    auto ok = parse_verbose_response(
        R"({"task":"transcribe","text":null,"segments":null,"words":null,"x":{"y":[1,2]}})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_FALSE(ok->text);
    EXPECT_FALSE(ok->segments);
    EXPECT_FALSE(ok->words);

    // The array form holds the fields in order; an unknown key's value may
    // nest deeper than the reader's limit.
    auto array = parse_verbose_response(R"(["hi",null,[]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->text, "hi");
    EXPECT_FALSE(array->segments);
    // Null gives no list, while [] gives an empty one. The difference matters later:
    // verbose_segments makes one segment from the text when the segment list is absent, but
    // returns nothing when it is empty.
    ASSERT_TRUE(array->words);
    EXPECT_TRUE(array->words->empty());
    const std::string deep = R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"text":"t"})";
    auto skipped = parse_verbose_response(deep);
    ASSERT_TRUE(skipped) << skipped.error().text();
    // The text stands after the 300 closing brackets, so reading it shows that the skipped value
    // ended at the right place.
    EXPECT_EQ(skipped->text, "t");
}

TEST(VerboseWords, MissingTimesAreFilledFromTheNeighbours) {
    struct Case {
        const char* name;
        const char* json;
        // Empty when the whole word list is given up, which happens when no word has both times.
        std::vector<Word> words;
    };
    // Times given in the JSON are kept, and only gaps are filled. In the case with a missing
    // start, "b" has only its end, 2.5 s, and starts at the latest end before it, 2000. A leading
    // gap would take the next start, 2000, but the first segment begins at 500, so 500 wins. Where
    // the filled start is 3000 and the word's own end 2000, the end is raised to 3000; a word with
    // both times stays backwards, as 3000 to 1000. Texts are trimmed, and an empty text is still a
    // word.
    const std::vector<Case> cases = {
        {"no word has both times",
         R"({"words":[{"word":"a","start":1},{"word":"b","end":2},{"word":"c"}]})", {}},
        {"all lack end", R"({"words":[{"word":"a","start":1},{"word":"b","start":2}]})", {}},
        {"an open end runs to the next start",
         R"({"words":[{"word":" a ","start":1.0},{"word":"b","start":2.0,"end":2.5}]})",
         {word(1000, 2000, "a"), word(2000, 2500, "b")}},
        {"the last open end runs to the latest segment end",
         R"({"segments":[{"start":0,"end":9},{"start":1,"end":4}],
             "words":[{"word":"a","start":1,"end":2},{"word":"b","start":3}]})",
         {word(1000, 2000, "a"), word(3000, 9000, "b")}},
        {"without segments an open last end is its start",
         R"({"words":[{"word":"a","start":1,"end":2},{"word":"b","start":3}]})",
         {word(1000, 2000, "a"), word(3000, 3000, "b")}},
        {"a missing start takes the latest end",
         R"({"words":[{"word":"a","start":1,"end":2},{"word":"b","end":2.5},{"word":"c","start":3,"end":4}]})",
         {word(1000, 2000, "a"), word(2000, 2500, "b"), word(3000, 4000, "c")}},
        {"a leading missing start takes the next start, capped by the first segment",
         R"({"segments":[{"start":0.5,"end":5}],
             "words":[{"word":"a","end":1.5},{"word":"b","start":2,"end":3}]})",
         {word(500, 1500, "a"), word(2000, 3000, "b")}},
        {"an own end below the start is raised when the start was filled",
         R"({"words":[{"word":"a","start":1,"end":3},{"word":"b","end":2},{"word":"c","start":4,"end":5}]})",
         {word(1000, 3000, "a"), word(3000, 3000, "b"), word(4000, 5000, "c")}},
        {"both times are kept even backwards",
         R"({"words":[{"word":"a","start":3,"end":1},{"word":"","start":4,"end":5}]})",
         {word(3000, 1000, "a"), word(4000, 5000, "")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verbose_words(answer(c.json)), c.words);
    }
}

// The segment's text is the answer's text, trimmed, and its bounds are the first word's start and
// the last word's end, here 500 and 1600. Without words both bounds are 0 and the word list is
// absent. Blank or missing text gives no segment at all.
TEST(VerboseSegments, WithoutSegmentsTheTextIsOneSegment) {
    auto one = verbose_segments(answer(R"({"text":"  Hello world ","words":[{"word":"Hello","start":0.5,"end":1},
                                                                           {"word":"world","start":1.1,"end":1.6}]})"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Segment{500, 1600, "Hello world", std::nullopt,
                               std::vector<Word>{word(500, 1000, "Hello"), word(1100, 1600, "world")}}));

    auto bare = verbose_segments(answer(R"({"text":"Hi"})"));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0], (Segment{0, 0, "Hi", std::nullopt, std::nullopt}));

    EXPECT_TRUE(verbose_segments(answer(R"({"text":"   "})")).empty());
    EXPECT_TRUE(verbose_segments(answer(R"({})")).empty());
    // A segment list that is present but empty is taken at its word: the text is not used in its
    // place.
    EXPECT_TRUE(verbose_segments(answer(R"({"text":"Hi","segments":[]})")).empty());
}

TEST(VerboseSegments, FiltersTimesWordsAndSpeakers) {
    struct Case {
        const char* name;
        const char* segment;  // one segment object
        const char* words;    // the answer's words array
        std::vector<Segment> expected;
    };
    // A segment counts as silent only when both probabilities say so; either one alone keeps it.
    // For the midpoint case the span is 1000 to 5000: "a" has its middle at 900 and "d" at 5250,
    // so both stay out, while "b" at 1750 and "c" at 4900 are in. The start moves up to 1500, but
    // the end stays at 5000 although "c" runs to 5800, so words narrow the bounds and don't widen
    // them. An empty words array leaves the segment's word list absent.
    const std::vector<Case> cases = {
        {"rounding", R"({"start":1.2345,"end":2.0004,"text":" a "})", "[]", {{1235, 2000, "a", std::nullopt, std::nullopt}}},
        {"negative start", R"({"start":-0.5,"end":1,"text":"a"})", "[]", {{0, 1000, "a", std::nullopt, std::nullopt}}},
        {"empty text dropped", R"({"start":0,"end":1,"text":"  "})", "[]", {}},
        {"no text dropped", R"({"start":0,"end":1})", "[]", {}},
        {"silent dropped", R"({"start":0,"end":1,"text":"a","no_speech_prob":0.7,"avg_logprob":-1.2})", "[]", {}},
        {"confident kept", R"({"start":0,"end":1,"text":"a","no_speech_prob":0.7,"avg_logprob":-0.9})", "[]",
         {{0, 1000, "a", std::nullopt, std::nullopt}}},
        {"0.6 is not over 0.6", R"({"start":0,"end":1,"text":"a","no_speech_prob":0.6,"avg_logprob":-1.2})", "[]",
         {{0, 1000, "a", std::nullopt, std::nullopt}}},
        {"one probability alone keeps it", R"({"start":0,"end":1,"text":"a","no_speech_prob":0.99})", "[]",
         {{0, 1000, "a", std::nullopt, std::nullopt}}},
        {"words by midpoint tighten the bounds", R"({"start":1,"end":5,"text":"b c"})",
         R"([{"word":"a","start":0.2,"end":1.6},{"word":"b","start":1.5,"end":2},{"word":"c","start":4,"end":5.8},
             {"word":"d","start":5,"end":5.5}])",
         {{1500, 5000, "b c", std::nullopt,
           std::vector<Word>{word(1500, 2000, "b"), word(4000, 5800, "c")}}}},
        {"end before start collects the word at that millisecond", R"({"start":2,"end":1,"text":"x"})",
         R"([{"word":"x","start":1.9,"end":2.1},{"word":"y","start":2.001,"end":2.003}])",
         {{2000, 2000, "x", std::nullopt, std::vector<Word>{word(1900, 2100, "x")}}}},
        {"number speaker", R"({"start":0,"end":1,"text":"a","speaker":2})", "[]", {{0, 1000, "a", "2", std::nullopt}}},
        {"zero speaker", R"({"start":0,"end":1,"text":"a","speaker":0})", "[]", {{0, 1000, "a", "0", std::nullopt}}},
        {"string speaker", R"({"start":0,"end":1,"text":"a","speaker":"SPEAKER_01"})", "[]",
         {{0, 1000, "a", "SPEAKER_01", std::nullopt}}},
        {"null speaker", R"({"start":0,"end":1,"text":"a","speaker":null})", "[]", {{0, 1000, "a", std::nullopt, std::nullopt}}},
        {"other speakers as compact JSON", R"({"start":0,"end":1,"text":"a","speaker":{"id": [1, true]}})", "[]",
         {{0, 1000, "a", R"({"id":[1,true]})", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The segment becomes the only element of the array, and the finished JSON is attached to
        // a failure.
        const std::string json = std::string(R"({"segments":[)") + c.segment + R"(],"words":)" + c.words + "}";
        EXPECT_EQ(verbose_segments(answer(json)), c.expected) << json;
    }
}

// The two spans overlap from 1000 to 2000, and the word's middle, 1500, lies in both. Each segment
// gets its own full copy, so adding up the words of all segments may count a word twice.
TEST(VerboseSegments, AWordCanBelongToSeveralSegments) {
    auto segments = verbose_segments(answer(R"({"segments":[{"start":0,"end":2,"text":"a"},{"start":1,"end":3,"text":"b"}],
                                                "words":[{"word":"w","start":1,"end":2}]})"));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].words, std::vector<Word>{word(1000, 2000, "w")});
    EXPECT_EQ(segments[1].words, std::vector<Word>{word(1000, 2000, "w")});
}

TEST(SegmentFromWords, TheWordOnlyCase) {
    // No word has both times, so there are no usable words and no segment, even though the answer
    // has a text.
    EXPECT_EQ(segment_from_words(answer(R"({"text":"a b","words":[{"word":"a","start":1}]})")), std::nullopt);
    EXPECT_EQ(segment_from_words(answer(R"({"text":" Hi there ","words":[{"word":"hi","start":1,"end":2}]})")),
              (Segment{1000, 2000, "Hi there", std::nullopt, std::vector<Word>{word(1000, 2000, "hi")}}));
    // Without a text the words are joined instead. The last word ends at 2000, before the first
    // one starts at 3000, so the segment's end is raised to 3000, while the words keep their own
    // times.
    EXPECT_EQ(segment_from_words(answer(R"({"words":[{"word":"a","start":3,"end":4},{"word":"b","start":5,"end":2}]})")),
              (Segment{3000, 3000, "a b", std::nullopt, std::vector<Word>{word(3000, 4000, "a"), word(5000, 2000, "b")}}));
}

TEST(JoinWords, SpacedAsTheReference) {
    struct Case {
        const char* reference;
        std::vector<const char*> words;
        const char* joined;
    };
    // Where the words can be found in the reference, its spacing decides: "can" and "not" stand
    // together inside "cannot" and get no space. Words that don't occur in it, such as "x" and "y"
    // against "a b", are still parted by a space, since that reference uses spaces; the empty
    // reference has none, so "a" and "b" run together. A no-break space counts as a space.
    const std::vector<Case> cases = {
        {"I love New York.", {"New", "York."}, "New York."},
        {"今日は晴れです", {"今日", "は", "晴れ", "です"}, "今日は晴れです"},
        {"I cannot go", {"can", "not"}, "cannot"},
        {"a b", {"x", "y"}, "x y"},
        {"xy z", {"x", "y"}, "xy"},
        {"東京 大阪", {"東京", "大阪"}, "東京 大阪"},
        {"un\u00A0deux", {"un", "deux"}, "un deux"},
        {"", {"a", "b"}, "ab"},
    };
    for (const auto& c : cases) {
        std::vector<Word> words;
        for (const char* w : c.words) words.push_back(word(0, 0, w));
        EXPECT_EQ(join_words(c.reference, words), c.joined) << c.reference;
    }
    const std::vector<Word> words = {word(0, 0, "York"), word(0, 0, "New"), word(0, 0, "in")};
    // Indices into `words`, in the order in which they are to be joined, so the list itself need
    // not be sorted: 2, 1, 0 picks "in", "New", "York".
    const std::size_t order[] = {2, 1, 0};
    EXPECT_EQ(join_words_at("born in New York", order, words), "in New York");
}

// Words of `ms` each, `pause` apart, named w0, w1, ...
std::vector<Word> steady_words(std::size_t n, std::uint64_t ms, std::uint64_t pause) {
    std::vector<Word> out;
    for (std::size_t i = 0; i < n; ++i) {
        // With 900 ms words and 100 ms pauses, word i starts at i * 1000 and ends 900 ms later.
        const std::uint64_t start = i * (ms + pause);
        out.push_back(word(start, start + ms, "w" + std::to_string(i)));
    }
    return out;
}

// Builds a segment whose bounds are its first word's start and its last word's end. An empty
// `text` means the words joined by single spaces, so a segment with words but no text can't be
// made here. The speaker is fixed, which lets the split tests check that it is carried over.
Segment segment_of(std::vector<Word> words, std::string text = "") {
    if (text.empty()) {
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
    }
    // Read before the list is moved into the result, and guarded because front() and back() of an
    // empty vector are undefined.
    const std::uint64_t start = words.empty() ? 0 : words.front().start_ms;
    const std::uint64_t end = words.empty() ? 0 : words.back().end_ms;
    return Segment{start, end, std::move(text), "S1", std::move(words)};
}

TEST(SplitAtPauses, SentenceEndsAndLongPauses) {
    struct Case {
        const char* name;
        Segment segment;
        std::vector<std::string> texts;
        std::vector<std::uint64_t> starts;
    };
    // A pause splits from 1000 ms on: "b" starts 1000 ms after "a" ends and opens a piece, while
    // "c" follows after 999 ms and doesn't. In the display case the words carry no marks, but the
    // text has just as many space-separated pieces as there are words, so "Hi." stands for "hi"
    // and ends the first sentence. In the last case four words face three pieces, yet their
    // letters put together match the text, so "there." is still found as a sentence end.
    const std::vector<Case> cases = {
        {"sentence marks",
         segment_of({word(0, 100, "Hello"), word(100, 200, "there."), word(200, 300, "How"), word(300, 400, "are"),
                     word(400, 500, "you?")}),
         {"Hello there.", "How are you?"}, {0, 200}},
        {"closing marks after the sentence mark",
         segment_of({word(0, 100, "He"), word(100, 200, "said"), word(200, 300, "\u201Cstop.\u201D"), word(300, 400, "Then")}),
         {"He said \u201Cstop.\u201D", "Then"}, {0, 300}},
        {"ideographic and full-width marks",
         segment_of({word(0, 100, "はい。"), word(100, 200, "本当？"), word(200, 300, "ええ")}, "はい。 本当？ ええ"),
         {"はい。", "本当？", "ええ"}, {0, 100, 200}},
        {"a pause of a second",
         segment_of({word(0, 100, "a"), word(1100, 1200, "b"), word(2199, 2300, "c")}), {"a", "b c"}, {0, 1100}},
        {"display pieces from the text",
         segment_of({word(0, 100, "hi"), word(100, 200, "you"), word(200, 300, "there")}, "Hi. You there."),
         {"Hi.", "You there."}, {0, 100}},
        {"words that rebuild the text",
         segment_of({word(0, 100, "Hel"), word(100, 200, "lo"), word(200, 300, "there."), word(300, 400, "Bye")},
                    "Hello there. Bye"),
         {"Hello there.", "Bye"}, {0, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = split_segment_at_pauses(c.segment);
        EXPECT_EQ(texts(pieces), c.texts);
        EXPECT_EQ(starts(pieces), c.starts);
        for (const auto& p : pieces) {
            EXPECT_EQ(p.speaker, "S1");
            ASSERT_TRUE(p.words);
            // A piece ends with its own last word, not with the segment it was cut from.
            EXPECT_EQ(p.end_ms, p.words->back().end_ms);
        }
    }
}

TEST(SplitAtPauses, UnchangedWhenNothingSplits) {
    // Nothing to split can mean no words, a single word however long, or several words with
    // neither a mark nor a pause between them. The result is then the input itself in a list of
    // one, with text, speaker and bounds untouched.
    const std::vector<Segment> segments = {
        segment_of({}),
        segment_of({word(0, 40'000, "long.")}),
        segment_of({word(0, 100, "a"), word(100, 200, "b")}),
        // Words that neither match the text's pieces nor rebuild it end no piece early.
        segment_of({word(0, 100, "Hello"), word(100, 200, "there"), word(200, 300, "Bye"), word(300, 400, "x.")},
                   "Hello there. Bye"),
    };
    for (const auto& s : segments) {
        EXPECT_EQ(split_segment_at_pauses(s), std::vector<Segment>{s}) << s.text;
    }
}

TEST(SplitAtPauses, LongPiecesAreCutAtTheirLongestPause) {
    struct Case {
        const char* name;
        std::vector<Word> words;
        std::vector<std::uint64_t> starts;
    };
    std::vector<Word> one_gap = steady_words(40, 900, 100);
    // Shifts word 25 and all later ones by 500 ms. Word 24 ends at 24,900 and word 25 now starts
    // at 25,500, so this pause is 600 ms against 100 elsewhere.
    for (std::size_t i = 25; i < one_gap.size(); ++i) {
        one_gap[i].start_ms += 500;
        one_gap[i].end_ms += 500;
    }
    // The longest pause wins, even away from the middle. With equal pauses the start nearest the
    // middle is taken: 70 words span 0 to 69,900, the middle is 34,950, and the cut falls at
    // 35,000. The first half, 0 to 34,900, is still too long, and 17,000 is nearer to its middle,
    // 17,450, than 18,000 is. In the tie, 14,500 and 16,500 are both 1000 from 15,500. A 40 s word
    // stays whole, since cuts fall only between words.
    const std::vector<Case> cases = {
        {"40 s with one longer pause", one_gap, {0, 25'500}},
        // Equal pauses: the cut nearest the middle, then again in each half.
        {"70 s of even pauses", steady_words(70, 900, 100), {0, 17'000, 35'000, 52'000}},
        // Two starts equally far from the middle: the later one.
        {"a tie goes to the later word", {word(0, 14'000, "a"), word(14'500, 16'000, "b"), word(16'500, 31'000, "c")},
         {0, 16'500}},
        {"a single long word is never cut", {word(0, 40'000, "a"), word(40'100, 40'500, "b")}, {0, 40'100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = split_segment_at_pauses(segment_of(c.words));
        EXPECT_EQ(starts(pieces), c.starts);
        // Together the pieces must hold as many words as the input, so a cut may neither lose a
        // word nor repeat one.
        std::size_t words = 0;
        for (const auto& p : pieces) words += p.words->size();
        EXPECT_EQ(words, c.words.size());
    }
}

}  // namespace
