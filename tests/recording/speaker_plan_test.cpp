// How a recording's voices are told apart, and which voice each segment and
// word belongs to.
#include "recording/speakers/labels.hpp"
#include "recording/speakers/plan.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace parlox::recording {
namespace {

using transcription::Segment;
using transcription::Word;
using Kind = SpeakerPlan::Kind;
using Mode = config::DiarizationMode;

struct PlanCase {
    const char* name;
    Mode mode;
    std::optional<std::string> url;
    std::string backend;
    std::optional<std::string> deepgram_model;
    Kind kind;
    std::string label;
    bool request_labels;
    std::string warning;  // empty: no warning at all
};

TEST(SpeakerPlanChoice, ModesUrlsAndBackEnds) {
    const std::string no_labels = " backend does not label speakers; each track stays one speaker";
    const PlanCase cases[] = {
        {"auto, blank url, groq", Mode::Auto, "  \t", "groq", {}, Kind::None, "", false, ""},
        {"auto, loopback with port", Mode::Auto, " http://127.0.0.1:8770/diarize ", "groq", {}, Kind::Sidecar,
         "sidecar:127.0.0.1:8770", false, ""},
        {"auto, url wins over deepgram", Mode::Auto, "http://127.0.0.1:8770", "deepgram", {}, Kind::Sidecar,
         "sidecar:127.0.0.1:8770", false, ""},
        {"host without a port", Mode::Sidecar, "http://diar.local/x", "openai", {}, Kind::Sidecar,
         "sidecar:diar.local", false, ""},
        {"the scheme's default port names none", Mode::Sidecar, "https://diar.local:443/", "openai", {},
         Kind::Sidecar, "sidecar:diar.local", false, ""},
        {"credentials and query stay out of the label", Mode::Sidecar, "http://ann:secret@10.0.0.2:9000/d?key=k",
         "openai", {}, Kind::Sidecar, "sidecar:10.0.0.2:9000", false, ""},
        {"no url at all", Mode::Sidecar, "sidecar", "openai", {}, Kind::Sidecar, "sidecar", false, ""},
        {"sidecar mode without a url", Mode::Sidecar, {}, "openai", {}, Kind::None, "",
         false, "[recording] diarization = \"sidecar\" without a diarization_url; each track stays one speaker"},
        {"backend, openai", Mode::Backend, {}, "openai", {}, Kind::None, "", false,
         "[recording] diarization = \"backend\", but the openai" + no_labels},
        {"backend, vibevoice", Mode::Backend, {}, "vibevoice", {}, Kind::BackendLabels, "asr-sidecar", false, ""},
        {"backend, deepgram", Mode::Backend, {}, "deepgram", {}, Kind::BackendLabels, "deepgram:latest", true, ""},
        {"backend, deepgram whisper", Mode::Backend, {}, "deepgram", "whisper-large", Kind::None, "", false,
         "[recording] diarization = \"backend\", but the deepgram" + no_labels},
        {"auto, asr-sidecar", Mode::Auto, {}, "asr-sidecar", {}, Kind::None, "", false, ""},
        {"backend, asr-sidecar", Mode::Backend, {}, "asr-sidecar", {}, Kind::BackendLabels, "asr-sidecar", false, ""},
        {"auto, deepgram-streaming", Mode::Auto, {}, "deepgram-streaming", {}, Kind::BackendLabels,
         "deepgram:latest", true, ""},
        {"auto, deepgram whisper: silently none", Mode::Auto, {}, "deepgram", "whisper", Kind::None, "", false, ""},
        {"off, with a url", Mode::Off, "http://127.0.0.1:8770", "deepgram", {}, Kind::None, "", false, ""},
    };
    for (const PlanCase& c : cases) {
        parlox::testing::LogCapture log("warn");
        config::Config cfg;
        cfg.recording.emplace();
        cfg.recording->diarization = c.mode;
        cfg.recording->diarization_url = c.url;
        if (c.deepgram_model) {
            cfg.deepgram.emplace();
            cfg.deepgram->model = *c.deepgram_model;
        }
        const SpeakerPlan plan = assign_speakers(cfg, c.backend, true);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_EQ(plan.label, c.label) << c.name;
        EXPECT_EQ(plan.request_labels, c.request_labels) << c.name;
        EXPECT_TRUE(plan.shared_mic) << c.name;
        EXPECT_EQ(plan_description(plan), c.kind == Kind::None ? "off" : c.label) << c.name;
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.joined_messages();
        } else {
            EXPECT_EQ(log.count(c.warning), 1u) << c.name << ": " << log.joined_messages();
        }
    }
}

TEST(SpeakerPlanChoice, NoRecordingSectionIsAutoWithoutAUrl) {
    EXPECT_EQ(assign_speakers(config::Config{}, "openai", false).kind, Kind::None);
    EXPECT_EQ(assign_speakers(config::Config{}, "deepgram", false).label, "deepgram:latest");
}

TEST(SpeakerPlanChoice, WhichTracksAreCoveredAndAskedForLabels) {
    SpeakerPlan deepgram{Kind::BackendLabels, "deepgram:latest", true, "", false};
    SpeakerPlan sidecar = sidecar_plan("http://127.0.0.1:1");
    EXPECT_FALSE(plan_covers_track(SpeakerPlan{}, true));
    EXPECT_TRUE(plan_covers_track(sidecar, true));
    EXPECT_FALSE(plan_covers_track(sidecar, false));
    EXPECT_TRUE(plan_requests_labels(deepgram, true));
    EXPECT_FALSE(plan_requests_labels(deepgram, false)) << "the mic is one voice unless shared";
    EXPECT_FALSE(plan_requests_labels(sidecar, true));
    deepgram.shared_mic = true;
    sidecar.shared_mic = true;
    EXPECT_TRUE(plan_requests_labels(deepgram, false));
    EXPECT_TRUE(plan_covers_track(sidecar, false));
    deepgram.request_labels = false;
    EXPECT_FALSE(plan_requests_labels(deepgram, true));
}

TEST(BestTurn, OverlapThenNearestWithinASecond) {
    const std::vector<Turn> turns = {{0, 1000, "A"}, {1000, 5000, "B"}};
    struct Case {
        std::uint64_t start, end;
        std::optional<std::string> speaker;
    };
    const Case cases[] = {
        {900, 1200, "B"},           // overlaps A by 100, B by 200
        {6500, 6700, std::nullopt}, // 1500 ms after B
        {5800, 6000, "B"},          // gap 800
        {6000, 6000, "B"},          // gap exactly 1000 counts
        {500, 400, "A"},            // the span ends at its start at least: nearest
        {6001, 6100, std::nullopt},
    };
    for (const Case& c : cases) {
        const Turn* t = best_turn(turns, c.start, c.end);
        EXPECT_EQ(t ? std::optional<std::string>(t->speaker) : std::nullopt, c.speaker) << c.start << "-" << c.end;
    }
    const std::vector<Turn> equal = {{0, 1000, "first"}, {500, 1500, "second"}, {2000, 2100, "near"}};
    EXPECT_EQ(best_turn(equal, 500, 1000)->speaker, "first") << "equal overlaps: the earlier turn";
    const std::vector<Turn> gaps = {{0, 100, "before"}, {700, 800, "after"}};
    EXPECT_EQ(best_turn(gaps, 400, 400)->speaker, "before") << "equal gaps: the earlier turn";
}

Word word(std::uint64_t start, std::uint64_t end, std::string text, std::optional<std::string> speaker = {}) {
    return Word{start, end, std::move(text), std::move(speaker)};
}

std::vector<std::optional<std::string>> word_labels(const std::vector<Segment>& segments) {
    std::vector<std::optional<std::string>> out;
    for (const Segment& s : segments) {
        for (const Word& w : *s.words) out.push_back(w.speaker);
    }
    return out;
}

TEST(SplitSegmentBySpeaker, CutsWhereTheVoiceChangesWhenTheTextAllows) {
    const SpeakerSource labels{SpeakerSource::Kind::BackendLabels, {}};
    Segment s{0, 2000, "Hello, world. Yes?", "A",
              std::vector<Word>{word(0, 400, "hello", "A"), word(400, 900, "world", "A"),
                                word(1200, 1500, "yes", "B")}};
    const std::vector<Segment> cut = split_segment_by_speaker(s, labels);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].text, "Hello, world.");
    EXPECT_EQ(cut[0].speaker, std::optional<std::string>("A"));
    EXPECT_EQ(cut[0].start_ms, 0u);
    EXPECT_EQ(cut[0].end_ms, 900u);
    EXPECT_EQ(cut[0].words->size(), 2u);
    EXPECT_EQ(cut[1].text, "Yes?");
    EXPECT_EQ(cut[1].speaker, std::optional<std::string>("B"));
    EXPECT_EQ(cut[1].start_ms, 1200u);
    EXPECT_EQ(cut[1].end_ms, 1500u);

    // Four tokens over three words that do not join into the text: whole, with
    // the voice that talks longest.
    Segment odd{0, 2000, "well, um so yes", "A",
                std::vector<Word>{word(0, 300, "well", "A"), word(300, 600, "so", "B"), word(600, 1500, "yes", "B")}};
    const std::vector<Segment> whole = split_segment_by_speaker(odd, labels);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].speaker, std::optional<std::string>("B"));
    EXPECT_EQ(whole[0].text, "well, um so yes");
    EXPECT_EQ(word_labels(whole), (std::vector<std::optional<std::string>>{"A", "B", "B"}));

    // Words joined as the text writes them: the runs take their own words.
    Segment joined{0, 2000, "ok,thanks", "A",
                   std::vector<Word>{word(0, 300, "ok,", "A"), word(300, 600, "thanks", "B")}};
    const std::vector<Segment> by_words = split_segment_by_speaker(joined, labels);
    ASSERT_EQ(by_words.size(), 2u) << "tokens do not match words, but the words join to the text";
    EXPECT_EQ(by_words[0].text, "ok,");
    EXPECT_EQ(by_words[1].text, "thanks");
}

TEST(SplitSegmentBySpeaker, GapsTakeTheLabelBefore) {
    const SpeakerSource labels{SpeakerSource::Kind::BackendLabels, {}};
    using L = std::optional<std::string>;
    struct Case {
        std::vector<L> in;
        std::vector<L> out;
    };
    const Case cases[] = {
        {{"B", {}, {}, "A"}, {"B", "B", "B", "A"}},
        {{{}, "A", {}}, {"A", "A", "A"}},
    };
    for (const Case& c : cases) {
        std::vector<Word> words;
        std::string text;
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            words.push_back(word(i * 100, i * 100 + 90, "w" + std::to_string(i), c.in[i]));
            text += (i ? " " : "") + words.back().text;
        }
        EXPECT_EQ(word_labels(split_segment_by_speaker(Segment{0, 1000, text, {}, words}, labels)), c.out);
    }
}

TEST(SplitSegmentBySpeaker, SourcesOfLabels) {
    const Segment s{1000, 3000, "two voices", "S9",
                    std::vector<Word>{word(1000, 1900, "two", "S9"), word(2100, 2900, "voices", "S9")}};
    // None clears every label.
    const auto none = split_segment_by_speaker(s, SpeakerSource{});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0].speaker);
    EXPECT_EQ(word_labels(none), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    // Turns relabel the words by time and cut between them.
    const SpeakerSource turns{SpeakerSource::Kind::Turns, {{0, 2000, "x"}, {2000, 4000, "y"}}};
    const auto by_turns = split_segment_by_speaker(s, turns);
    ASSERT_EQ(by_turns.size(), 2u);
    EXPECT_EQ(by_turns[0].speaker, std::optional<std::string>("x"));
    EXPECT_EQ(by_turns[1].speaker, std::optional<std::string>("y"));
    // No words: the segment's own label from the turn it overlaps most.
    const auto bare = split_segment_by_speaker(Segment{1500, 3900, "bare", {}, std::nullopt}, turns);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].speaker, std::optional<std::string>("y"));
    // Turns far away from every word: the segment's label, here none.
    const SpeakerSource far{SpeakerSource::Kind::Turns, {{60000, 61000, "z"}}};
    const auto unlabelled = split_segment_by_speaker(s, far);
    ASSERT_EQ(unlabelled.size(), 1u);
    EXPECT_FALSE(unlabelled[0].speaker);
    EXPECT_EQ(word_speaker_label(turns, word(1900, 2200, "mid")), std::optional<std::string>("y"));
    EXPECT_EQ(word_speaker_label(SpeakerSource{SpeakerSource::Kind::BackendLabels, {}}, word(0, 1, "w", "7")),
              std::optional<std::string>("7"));
}

}  // namespace
}  // namespace parlox::recording
