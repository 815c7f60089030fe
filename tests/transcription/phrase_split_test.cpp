/*
 * Checks how 16-bit audio is cut into phrases at pauses and how phrases are then packed into
 * decode windows. Text patterns become synthetic audio, which goes through push() and finish(),
 * and the phrases that come out are turned back into frame numbers for comparison. The main
 * cutting cases run through both the RMS gate and a scripted detector and expect the same spans
 * from each. Later tests take hand-built phrases through the grouping, where a length limit and
 * long runs of zeros decide the borders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcription/phrase_split.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace {

constexpr std::size_t kFrame = 1600;  // 100 ms at 16 kHz
constexpr std::int16_t kLoud = 3000;
// 1000 of 32768 is about 0.03 of full scale, ten times the 0.003 that GateFollowsTheOptions
// expects as the threshold, so 'q' is quieter than 'S' but no pause.
constexpr std::int16_t kQuiet = 1000;  // still speech for the RMS gate

// One 100 ms frame per character: '.' zeros, 'S' loud, 'q' quieter speech.
std::vector<std::int16_t> frames(const std::string& pattern) {
    std::vector<std::int16_t> out;
    out.reserve(pattern.size() * kFrame);
    for (char c : pattern) {
        const std::int16_t level = c == 'S' ? kLoud : c == 'q' ? kQuiet : 0;
        // The sign flips with each sample, so a frame averages zero while its RMS equals the
        // level.
        for (std::size_t i = 0; i < kFrame; ++i) out.push_back(static_cast<std::int16_t>(i % 2 ? level : -level));
    }
    return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

silencegate::GateConfig rms_gate() { return split_gate_config(config::VadKind::Rms, false); }

// Phrases as (first frame, frame count, continued) for readable tables.
struct Span {
    std::uint64_t start_frame;
    std::uint64_t frames;
    bool continued;
    bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << "{" << s.start_frame << ", " << s.frames << ", " << s.continued << "}";
}

std::vector<Span> spans(const std::vector<Phrase>& phrases) {
    std::vector<Span> out;
    for (const auto& p : phrases) {
        // Integer division would hide a phrase that starts or ends inside a frame, so alignment is
        // checked before dividing.
        EXPECT_EQ(p.start % kFrame, 0u);
        EXPECT_EQ(p.samples.size() % kFrame, 0u);
        out.push_back({p.start / kFrame, p.samples.size() / kFrame, p.continued});
    }
    return out;
}

// Speech marks as a detector frame of 256 samples would give them: speech
// wherever the script's 100 ms frame holding the frame's last sample is not '.'.
class ScriptedMarks final : public SpeechMarks {
public:
    explicit ScriptedMarks(std::string pattern, int* resets = nullptr) : pattern_(std::move(pattern)), resets_(resets) {}
    // Works as a frame counter: only the number of samples matters, the script decides what is
    // speech, and a rest under 256 waits in pending_ for the next call.
    void push(std::span<const std::int16_t> samples, const std::function<void(std::uint64_t)>& speech_at) override {
        pending_ += samples.size();
        while (pending_ >= 256) {
            const std::uint64_t start = judged_ * 256;
            // Detector frames do not line up with script frames, as 1600 / 256 is 6.25. Detector
            // frame 6 covers samples 1536 to 1791, so its last sample puts it in script frame 1
            // although it starts in frame 0.
            const std::size_t frame = (start + 255) / kFrame;
            if (frame < pattern_.size() && pattern_[frame] != '.') speech_at(start);
            ++judged_;
            pending_ -= 256;
        }
    }
    // Going back to detector frame 0 also replays the script from its first character, which
    // FinishResetsTheDetector relies on.
    void reset() override {
        judged_ = 0;
        pending_ = 0;
        if (resets_) ++*resets_;
    }
    std::size_t frame_size() const override { return 256; }

private:
    std::string pattern_;
    // Not owned; the counter must outlive the splitter that holds this object. Null when a test
    // does not count resets.
    int* resets_;
    std::uint64_t judged_ = 0;
    std::size_t pending_ = 0;
};

}  // namespace

// The cuts on exact synthetic frames, through the RMS gate and through a
// scripted detector that marks the same frames: both variants must agree.
TEST(PhraseSplitter, CutsAtPausesWithLeadInTailAndLengthLimits) {
    struct Case {
        const char* name;
        std::string pattern;
        std::vector<Span> expected;
    };
    // At 280 frames the cut is looked for among frames 260 to 279. With equal loudness the
    // earliest wins, so the second phrase holds frames 260 to 299 plus one silent tail, 41 in all.
    // With 'q' at frame 279 the cut falls there and leaves one speech frame and a tail. In the 210
    // row the silent frame itself opens the second phrase: 1 + 30 + 1 gives 32.
    const std::vector<Case> cases = {
        {"two speech frames are no phrase", "..SS......", {}},
        {"three: a frame of lead-in, the first silent frame as tail", ".....SSS......", {{4, 5, false}}},
        {"speech from the first frame has no lead-in", "SSS......", {{0, 4, false}}},
        {"a pause shorter than four frames keeps one phrase", ".SSS...SSS.....", {{0, 11, false}}},
        {"10 s of silence first", repeat('.', 100) + "SSS.....", {{99, 5, false}}},
        {"280 frames without a pause: cut at the earliest quietest of the last 20",
         repeat('S', 300) + "....", {{0, 260, false}, {260, 41, true}}},
        {"the quietest frame wins the hard cut; one speech frame left still counts",
         repeat('S', 279) + "q....", {{0, 279, false}, {279, 2, true}}},
        {"from 200 frames on, the first silent frame is a cut",
         repeat('S', 210) + "." + repeat('S', 30) + "....", {{0, 210, false}, {210, 32, true}}},
        {"under 200 frames a short pause is no cut", repeat('S', 150) + "." + repeat('S', 10) + "....",
         {{0, 162, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = frames(c.pattern);
        PhraseSplitter rms(16000, rms_gate(), 400);
        auto got = rms.push(audio);
        if (auto last = rms.finish()) got.push_back(std::move(*last));
        EXPECT_EQ(spans(got), c.expected) << "RMS";

        // The same audio is pushed, but the marks come from the script, so the detector path runs
        // without a real detector.
        PhraseSplitter scripted(16000, split_gate_config(config::VadKind::Earshot, false), 400,
                                std::make_unique<ScriptedMarks>(c.pattern));
        ASSERT_TRUE(scripted.uses_detector());
        auto marked = scripted.push(audio);
        if (auto last = scripted.finish()) marked.push_back(std::move(*last));
        EXPECT_EQ(spans(marked), c.expected) << "detector";
    }
}

// In one push or in pieces that end inside frames, each phrase holds exactly
// the samples of its span.
TEST(PhraseSplitter, PhraseAudioIsCopiedFromItsSpan) {
    auto audio = frames("..SSS.....SSSS....." + repeat('.', 30) + "SSS....");
    // Adding 0 to 6 makes neighbouring frames differ, since 1600 is not a multiple of 7, so a copy
    // from the wrong place fails the comparison. Silent frames stay far below the threshold: 6 of
    // 32768 is about 0.0002.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>(audio[i] + (i % 7));
    for (std::size_t piece : {audio.size(), std::size_t{1000}, std::size_t{16000}}) {
        SCOPED_TRACE(piece);
        PhraseSplitter s(16000, rms_gate(), 400);
        std::vector<Phrase> got;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            auto some = s.push(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
            std::move(some.begin(), some.end(), std::back_inserter(got));
        }
        // No finish() is needed, as the four silent frames at the end already close the third
        // phrase. It starts at frame 48, one before its speech.
        EXPECT_EQ(spans(got), (std::vector<Span>{{1, 5, false}, {9, 6, false}, {48, 5, false}}));
        for (const auto& p : got) {
            const auto from = audio.begin() + static_cast<std::ptrdiff_t>(p.start);
            EXPECT_EQ(p.samples, std::vector<std::int16_t>(from, from + static_cast<std::ptrdiff_t>(p.samples.size())));
        }
    }
}

TEST(PhraseSplitter, SilenceFramesRoundUpFromTheMilliseconds) {
    // A pause is a whole number of frames, at least one: 101 ms needs two frames of 100 ms, and 0
    // ms still needs one.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 1}, {100, 1}, {101, 2}, {400, 4}, {401, 5}};
    for (auto [ms, frames_needed] : cases) {
        SCOPED_TRACE(ms);
        PhraseSplitter s(16000, rms_gate(), ms);
        EXPECT_EQ(s.silence_frames(), frames_needed);
        EXPECT_EQ(s.frame_len(), kFrame);
    }
    EXPECT_EQ(PhraseSplitter(8000, rms_gate(), 400).frame_len(), 800u);
    // A tenth of 5 is 0 in whole numbers, so the length is held to at least one sample.
    EXPECT_EQ(PhraseSplitter(5, rms_gate(), 400).frame_len(), 1u);
    // Other rates always use the RMS gate.
    EXPECT_FALSE(PhraseSplitter(8000, split_gate_config(config::VadKind::Earshot, false), 400).uses_detector());
}

TEST(PhraseSplitter, FinishHandsOutTheOpenPhraseAndKeepsCounting) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> audio;
        std::optional<std::pair<std::uint64_t, std::size_t>> expected;  // start, samples
    };
    auto trailing = frames("...SSSSS");
    trailing.insert(trailing.end(), 800, kLoud);
    const std::vector<Case> cases = {
        {"all speech to the end keeps the unfinished frame", trailing, {{2 * kFrame, 6 * kFrame + 800}}},
        {"two trailing silent frames end it after the first", frames("..SSS.."), {{kFrame, 5 * kFrame}}},
        {"one trailing silent frame is kept whole", frames("..SSS."), {{kFrame, 5 * kFrame}}},
        {"two speech frames do not qualify", frames("..SS"), std::nullopt},
        {"idle gives nothing", frames("...."), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhraseSplitter s(16000, rms_gate(), 400);
        // Nothing may come out yet: no row has the four silent frames after speech that would end
        // a phrase.
        EXPECT_TRUE(s.push(c.audio).empty());
        auto got = s.finish();
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->start, c.expected->first);
            EXPECT_EQ(got->samples.size(), c.expected->second);
            EXPECT_FALSE(got->continued);
        }
        // Positions go on from the audio already given.
        const auto again = frames("SSS....");
        // The frame grid starts afresh where finish() stopped. In the first row that is sample
        // 13600, in the middle of an old frame, and the phrase starts exactly there, with no
        // lead-in from the earlier audio.
        auto next = s.push(again);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].start, c.audio.size());
    }
}

TEST(PhraseSplitter, FinishResetsTheDetector) {
    int resets = 0;
    PhraseSplitter s(16000, split_gate_config(config::VadKind::Earshot, false), 400,
                     std::make_unique<ScriptedMarks>("SSS....", &resets));
    // 4800 samples are 18 whole detector frames with 192 samples left pending, so finish() has to
    // keep the third speech frame before all of it is judged.
    s.push(frames("SSS"));
    auto got = s.finish();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples.size(), 3 * kFrame);
    EXPECT_EQ(resets, 1);
    // The script starts again after the reset: the same frames are speech.
    auto next = s.push(frames("SSS...."));
    // Without the reset the script would go on at its silent part, and no phrase would come.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].start, 3 * kFrame);
    EXPECT_EQ(next[0].samples.size(), 4 * kFrame);
}

TEST(SplitPhrases, PushesAsOneOrInOneSecondPiecesAlike) {
    // 1200 ms is held to 900 ms: a pause of 9 frames ends the phrase, 8 do not.
    const std::string pattern = "..SSS........SSS.........SSS" + repeat('.', 10);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        // Were 1200 ms taken as given, twelve frames would be needed and the nine-frame pause
        // would not cut either. The first phrase runs from frame 1 to 16 with the eight-frame
        // pause inside it.
        const auto got = split_phrases(frames(pattern), 1200, chunked, rms_gate());
        EXPECT_EQ(spans(got), (std::vector<Span>{{1, 16, false}, {24, 5, false}}));
    }
}

TEST(SplitAtSilences, ZerosGiveNoPhraseEitherWay) {
    const std::vector<std::int16_t> zeros(16000, 0);
    EXPECT_TRUE(split_at_silences(config::VadKind::Rms, false, zeros).empty());
    EXPECT_TRUE(split_at_silences(config::VadKind::Earshot, true, zeros).empty());
    // The fixed 400 ms pause.
    const auto got = split_at_silences(config::VadKind::Rms, false, frames(".SSS...SSS...."));
    EXPECT_EQ(spans(got), (std::vector<Span>{{0, 11, false}}));
}

TEST(SplitAtSilences, GateFollowsTheOptions) {
    const auto soft = split_gate_config(config::VadKind::Earshot, true);
    EXPECT_EQ(soft.rise_margin_db, 6.0f);
    EXPECT_FALSE(soft.rms);
    EXPECT_FALSE(soft.adaptive_margin_db);
    EXPECT_EQ(soft.min_speech_dbfs, -80.0f);
    EXPECT_EQ(soft.rise_probability, 0.25f);
    const auto rms = split_gate_config(config::VadKind::Rms, false);
    EXPECT_FALSE(rms.rise_margin_db);
    EXPECT_TRUE(rms.rms);
    EXPECT_EQ(rms.rms_threshold, 0.003);
}

namespace {

// The grouping tests compare only positions, counts and the continued mark, so the samples are a
// constant 1.
Phrase phrase_at(std::uint64_t start, std::size_t length, bool continued = false) {
    return Phrase{std::vector<std::int16_t>(length, 1), start, continued};
}

}  // namespace

// At a rate of 10, a window holds at most 280 samples.
TEST(GroupPhrases, WindowsOfAtMost28Seconds) {
    std::vector<Phrase> sixty;
    for (std::uint64_t i = 0; i < 10; ++i) sixty.push_back(phrase_at(i * 60, 60));
    struct Case {
        const char* name;
        std::vector<Phrase> phrases;
        std::vector<SampleRange> gaps;
        bool balanced;
        std::vector<DecodeWindow> expected;
    };
    // Windows read as start, end, phrase count, continued. Unbalanced, four phrases of 60 make 240
    // and a fifth would make 300, over the limit. Balanced, 600 over three windows is 200 each:
    // 180 is 20 off and 240 is 40 off, so the first ends at 180. The remaining 420 over two is
    // 210; ends at 360 and 420 both miss 390 by 30, so the longer one is taken.
    const std::vector<Case> cases = {
        {"none", {}, {}, false, {}},
        {"ending exactly 28 s after the start joins",
         {phrase_at(0, 100), phrase_at(150, 130)}, {}, false, {{0, 280, 2, false}}},
        {"one sample more opens a window",
         {phrase_at(0, 100), phrase_at(150, 131, true)}, {}, false, {{0, 100, 1, false}, {150, 281, 1, true}}},
        {"a gap between the window and the phrase opens one",
         {phrase_at(0, 50), phrase_at(100, 50)}, {{60, 90}}, false, {{0, 50, 1, false}, {100, 150, 1, false}}},
        {"a gap before the window's end does not",
         {phrase_at(0, 50), phrase_at(100, 50)}, {{10, 40}}, false, {{0, 150, 2, false}}},
        {"unbalanced fills each window", sixty, {}, false,
         {{0, 240, 4, false}, {240, 480, 4, false}, {480, 600, 2, false}}},
        {"balanced aims at even windows; equal distances extend", sixty, {}, true,
         {{0, 180, 3, false}, {180, 420, 4, false}, {420, 600, 3, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(group_phrases(c.phrases, 10, c.gaps, c.balanced), c.expected);
    }
}

TEST(RecordingWindows, ZeroRunsOfNineTenthsOfASecondAreGaps) {
    struct Case {
        std::size_t zeros;
        bool at_end;
        std::vector<SampleRange> expected;
    };
    // 0.9 s at 16 kHz is 14400 samples, so one zero fewer is no gap. A run that reaches the end of
    // the audio counts too.
    const std::vector<Case> cases = {
        {14'400, false, {{100, 14'500}}},
        {14'399, false, {}},
        {14'400, true, {{100, 14'500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeros);
        std::vector<std::int16_t> samples(100, 5);
        samples.insert(samples.end(), c.zeros, 0);
        if (!c.at_end) samples.insert(samples.end(), 100, 5);
        EXPECT_EQ(digital_silence_gaps(samples, 16000), c.expected);
    }
    // A window never spans a gap, however short the phrases.
    std::vector<std::int16_t> samples(16000, 5);
    // The zeros fill samples 1000 to 15399, exactly 14400. The whole clip lasts one second and
    // would fit one window by length, so only the gap can split it.
    std::fill(samples.begin() + 1000, samples.begin() + 15'400, 0);
    const std::vector<Phrase> phrases = {phrase_at(0, 1000), phrase_at(15'400, 600)};
    EXPECT_EQ(recording_windows(samples, phrases, 16000),
              (std::vector<DecodeWindow>{{0, 1000, 1, false}, {15'400, 16'000, 1, false}}));
}
