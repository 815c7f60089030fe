/*
 * Drives LocalWhisperBackend::transcribe_stream with a fake engine and checks how the audio is cut
 * in three modes: at silences, in overlapping windows, or not before the end. StreamRun runs the
 * call on a second thread; samples go in through one channel and pieces of text come out through
 * another. A test prepares the engine, builds the run, feeds it and calls finish(), which joins
 * the thread; outcome() may be read only after that. The engine's recorded decodes then show which
 * audio was decoded and on which state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "support/fake_whisper_engine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/whisper_audio.hpp"
#include "transcription/local_whisper.hpp"
#include "transcription/local_whisper_stream.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::digital_silence;
using parlox::testing::FakeDecode;
using parlox::testing::FakeWhisperEngine;
using parlox::testing::joined;
using parlox::testing::LogCapture;
using parlox::testing::tone_burst;

namespace {

// Samples in one second of 16 kHz mono audio, so that lengths below read as seconds.
constexpr std::size_t kSecond = 16'000;
// Longest wait for a single piece. next_piece() then returns no value, so a stalled stream shows
// up as a missing piece.
constexpr auto kPieceLimit = std::chrono::seconds(10);

// A square wave whose level changes every second, so that no two windows
// of it hold the same samples.
std::vector<std::int16_t> stepped_tone(std::size_t samples) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // 6000 in second 0, 6300 in second 1, 8100 in second 7. The level fits 16 bits up to
        // second 89, far beyond the clips used here.
        const auto level = static_cast<std::int16_t>(6000 + 300 * (i / kSecond));
        // The sign changes every 20 samples, which makes a period of 40 samples, or 400 Hz.
        out[i] = (i / 20) % 2 == 0 ? level : static_cast<std::int16_t>(-level);
    }
    return out;
}

// One stream call on a thread of its own, fed and read over its real
// channels from the test's thread.
class StreamRun {
public:
    StreamRun(Segmentation segmentation, std::shared_ptr<FakeWhisperEngine> engine) : engine_(std::move(engine)) {
        parlox::testing::write_file(model_, "weights");
        backend_ = std::make_unique<LocalWhisperBackend>(LocalWhisperSettings{model_.string(), false, segmentation, 400},
                                                         engine_, rt_.blocking());
        // The audio channel is unbounded, so feeding does not have to wait for the decoding,
        // whereas the text channel holds at most eight unread pieces.
        auto [chunk_tx, chunk_rx] = runtime::make_unbounded_channel<AudioChunk>();
        auto [text_tx, text_rx] = runtime::make_channel<std::string>(8);
        audio_ = std::move(chunk_tx);
        text_ = std::move(text_rx);
        TranscribeOptions options;
        options.vad = config::VadKind::Rms;
        // Started last, when all that the call uses is in place. The thread takes its ends of both
        // channels with it, which leaves the test just the sending end of the audio and the
        // receiving end of the text. It also captures this, so the object must stay where it is
        // while the thread runs.
        runner_ = std::thread([this, chunks = std::move(chunk_rx), out = std::move(text_tx), options]() mutable {
            outcome_ = rt_.block_on(backend_->transcribe_stream(std::move(chunks), std::move(out), options));
        });
    }
    // A failed ASSERT can leave a test before finish(). Closing the audio lets the call come to
    // its end, and the join is required because destroying a joinable std::thread terminates the
    // program. After finish() the thread is no longer joinable and is skipped.
    ~StreamRun() {
        close_audio();
        if (runner_.joinable()) runner_.join();
    }

    // In 100 ms chunks, as a capture delivers them. A call that already
    // ended (a failure it cannot go on from) takes no more: the rest is
    // dropped, as a capture's would be.
    void feed(const std::vector<std::int16_t>& samples) {
        // Steps of 1600 samples, the last one shorter if need be: 143,999 samples go out as 89
        // full chunks and one of 1599.
        for (std::size_t at = 0; at < samples.size(); at += kSecond / 10) {
            const std::size_t end = std::min(samples.size(), at + kSecond / 10);
            if (audio_.try_send(AudioChunk(samples.begin() + at, samples.begin() + end)) != runtime::TrySend::Sent) return;
        }
    }
    // Assigning an empty sender drops the test's sending end, which tells the stream that no more
    // audio will come. A second call changes nothing.
    void close_audio() { audio_ = {}; }
    std::optional<std::string> next_piece() {
        auto piece = text_.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPieceLimit));
        if (!piece) return std::nullopt;
        return std::move(*piece);
    }
    // Ends the audio, waits for the call and returns the pieces not read yet.
    std::vector<std::string> finish() {
        // The order matters: the call ends only once its audio has, and the pieces are read before
        // the join so that a call waiting for room in the text channel can go on.
        close_audio();
        std::vector<std::string> rest;
        while (auto piece = next_piece()) rest.push_back(std::move(*piece));
        // The join orders the thread's write to outcome_ before any later read, so no lock is
        // needed.
        runner_.join();
        return rest;
    }
    const Status& outcome() const { return outcome_; }

private:
    // The order of the members counts: model_ is initialised from dir_, and the engine and the
    // runtime are declared before the backend that is given both, so they are destroyed after it.
    parlox::testing::TempDir dir_;
    std::filesystem::path model_ = dir_ / "ggml-test.bin";
    std::shared_ptr<FakeWhisperEngine> engine_;
    runtime::Runtime rt_;
    std::unique_ptr<LocalWhisperBackend> backend_;
    runtime::Sender<AudioChunk> audio_;
    runtime::Receiver<std::string> text_;
    Status outcome_;
    std::thread runner_;
};

// The samples in [start, end), converted by the library's own decode_input so that they can be
// compared with the engine's recorded audio for exact equality.
std::vector<float> floats_of(const std::vector<std::int16_t>& samples, std::size_t start, std::size_t end) {
    return decode_input(std::span(samples).subspan(start, end - start));
}

}  // namespace

TEST(SilenceStream, EachPhraseIsTypedOnceItEnds) {
    auto engine = std::make_shared<FakeWhisperEngine>();
    // The spaces around the first text must not reach the piece.
    engine->script({FakeDecode::text(" First part. "), FakeDecode::text("Second part.")});
    StreamRun run(Segmentation::Silence, engine);
    run.feed(joined({tone_burst(kSecond), digital_silence(kSecond)}));
    // The first piece arrives while the audio channel is still open.
    EXPECT_EQ(run.next_piece(), "First part.");
    run.feed(tone_burst(kSecond));
    // No silence follows the second phrase; here the end of the audio completes it.
    EXPECT_EQ(run.finish(), std::vector<std::string>{"Second part."});
    ASSERT_TRUE(run.outcome()) << run.outcome().error().full_text();
    const auto decodes = engine->decodes();
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0].state, decodes[1].state);  // one state for the whole stream
    // The options name no language, and the engine is asked for none.
    EXPECT_EQ(decodes[0].request.language, std::nullopt);
}

TEST(SilenceStream, APhraseCutForLengthGoesOnInLowerCase) {
    auto engine = std::make_shared<FakeWhisperEngine>();
    engine->script({FakeDecode::text("Opening words"), FakeDecode::text("The rest")});
    StreamRun run(Segmentation::Silence, engine);
    // 30 seconds without a pause are decoded in two parts, so the cut comes from the length alone.
    // The second part continues a sentence and loses its capital: "The rest" is sent as "the
    // rest".
    run.feed(tone_burst(30 * kSecond));
    EXPECT_EQ(run.finish(), (std::vector<std::string>{"Opening words", "the rest"}));
    EXPECT_TRUE(run.outcome());
}

TEST(SilenceStream, AFailedOrBlankPhraseDoesNotStopTheNext) {
    struct Case {
        const char* name;
        FakeDecode first;
        std::string warning;  // empty: none
        // Whether the second decode must run on another engine state than the first.
        bool fresh_state;
    };
    // A failure and a throw both cost the phrase and the state it ran on, and are logged. Blank
    // text is an ordinary result: no piece is sent, but the state is kept and no warning is
    // expected.
    const std::vector<Case> cases = {
        {"failure", FakeDecode::failure("failed to eval"),
         "whisper phrase inference failed: whisper inference failed: failed to eval", true},
        {"throw", FakeDecode::exception(), "whisper phrase task panicked: the decoding task failed: scripted throw", true},
        {"blank", FakeDecode::text("  "), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<FakeWhisperEngine>();
        engine->script({c.first, FakeDecode::text("Still here")});
        LogCapture logs;
        StreamRun run(Segmentation::Silence, engine);
        run.feed(joined({tone_burst(kSecond), digital_silence(kSecond), tone_burst(kSecond)}));
        EXPECT_EQ(run.finish(), std::vector<std::string>{"Still here"});
        EXPECT_TRUE(run.outcome());
        const auto decodes = engine->decodes();
        ASSERT_EQ(decodes.size(), 2u);
        EXPECT_EQ(decodes[0].state != decodes[1].state, c.fresh_state);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.joined_messages();
        }
    }

    // If no new state can be created after a failed decode, the stream cannot go on: it sends no
    // piece, and the creation error becomes the outcome.
    auto engine = std::make_shared<FakeWhisperEngine>();
    engine->script({FakeDecode::failure("failed to eval")});
    engine->fail_states(1, "no memory", 1);
    StreamRun run(Segmentation::Silence, engine);
    run.feed(joined({tone_burst(kSecond), digital_silence(kSecond), tone_burst(kSecond)}));
    EXPECT_TRUE(run.finish().empty());
    ASSERT_FALSE(run.outcome());
    EXPECT_EQ(run.outcome().error().full_text(), "failed to create whisper state: no memory");
}

TEST(WindowStream, WindowsEndEveryTwoSecondsAndTheTailDecidesTheLastOne) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        std::size_t total;
        Ranges windows;
    };
    // Regular windows end at 4, 6, 8 and 10 s and reach back at most 8 s, so the one ending at 10
    // s starts at 2 s. The audio left over decides the final window: 16,000 samples are decoded
    // alone, from 8 s on, but with 15,999 the window starts at 6 s and overlaps the one before. A
    // clip of 3 s never fills a regular window and is decoded once, whole.
    const std::vector<Case> cases = {
        {3 * kSecond, {{0, 3 * kSecond}}},
        {8 * kSecond + 16'000, {{0, 4 * kSecond}, {0, 6 * kSecond}, {0, 8 * kSecond}, {8 * kSecond, 8 * kSecond + 16'000}}},
        {8 * kSecond + 15'999, {{0, 4 * kSecond}, {0, 6 * kSecond}, {0, 8 * kSecond}, {6 * kSecond, 8 * kSecond + 15'999}}},
        {11 * kSecond, {{0, 4 * kSecond}, {0, 6 * kSecond}, {0, 8 * kSecond}, {2 * kSecond, 10 * kSecond},
                        {10 * kSecond, 11 * kSecond}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        auto engine = std::make_shared<FakeWhisperEngine>();
        // Makes the fake engine keep the samples of its decodes, which the comparison below needs.
        engine->keep_audio(true);
        const auto audio = stepped_tone(c.total);
        StreamRun run(Segmentation::Window, engine);
        run.feed(audio);
        // The pieces are ignored, since only the decoded ranges matter here.
        run.finish();
        EXPECT_TRUE(run.outcome());
        const auto decodes = engine->decodes();
        // Must stop the test on a mismatch, as the loop uses the same index for both lists.
        ASSERT_EQ(decodes.size(), c.windows.size());
        for (std::size_t i = 0; i < decodes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decodes[i].audio, floats_of(audio, c.windows[i].first, c.windows[i].second));
        }
    }
}

TEST(WindowStream, RepeatedWordsAreDroppedAndSilentWindowsSkipped) {
    auto engine = std::make_shared<FakeWhisperEngine>();
    // The windows ending at 4, 6 and 8 s all start at 0, so each text repeats the one before. Only
    // the new words go out: the second text without "alpha beta gamma" leaves "delta epsilon".
    engine->script({FakeDecode::text("alpha beta gamma"), FakeDecode::text("alpha beta gamma delta epsilon"),
                    FakeDecode::text("alpha beta gamma delta epsilon zeta eta")});
    StreamRun run(Segmentation::Window, engine);
    run.feed(stepped_tone(8 * kSecond));
    EXPECT_EQ(run.next_piece(), "alpha beta gamma");
    EXPECT_EQ(run.finish(), (std::vector<std::string>{"delta epsilon", "zeta eta"}));

    auto quiet = std::make_shared<FakeWhisperEngine>();
    quiet->keep_audio(true);
    LogCapture logs;
    StreamRun silent_start(Segmentation::Window, quiet);
    // The silence fills the first window, 0 to 64,000, which is skipped without a decode. The next
    // one ends at 6 s and contains the tone, so it is decoded from sample 0, silence included.
    const auto audio = joined({digital_silence(4 * kSecond), stepped_tone(2 * kSecond)});
    silent_start.feed(audio);
    silent_start.finish();
    EXPECT_TRUE(logs.contains("skipping silent window at samples 0..64000")) << logs.joined_messages();
    const auto decodes = quiet->decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].audio, floats_of(audio, 0, 6 * kSecond));
}

TEST(WindowStream, AFailedWindowGetsAFreshStateAndAFailedFinalWindowStillSucceeds) {
    auto engine = std::make_shared<FakeWhisperEngine>();
    engine->script({FakeDecode::failure("failed to eval"), FakeDecode::text("later words"),
                    FakeDecode::exception()});
    LogCapture logs;
    StreamRun run(Segmentation::Window, engine);
    // 7 s give windows ending at 4 and 6 s and a final one for the rest, one for each scripted
    // decode.
    run.feed(stepped_tone(7 * kSecond));
    EXPECT_EQ(run.finish(), std::vector<std::string>{"later words"});
    // The final window throws, yet the call succeeds: the loss is only logged, and the piece
    // already sent stands.
    ASSERT_TRUE(run.outcome()) << run.outcome().error().full_text();
    const auto decodes = engine->decodes();
    ASSERT_EQ(decodes.size(), 3u);
    EXPECT_NE(decodes[0].state, decodes[1].state);
    EXPECT_TRUE(logs.contains("whisper window inference failed: whisper inference failed: failed to eval"));
    EXPECT_TRUE(logs.contains("whisper final task panicked: the decoding task failed: scripted throw"));
}

TEST(WholeStream, SilenceSendsNothingAndSpeechIsDecodedOnceAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> audio;
        std::size_t decodes;
        // Checked only when set; the case with two decodes leaves it empty.
        std::optional<std::size_t> samples;  // of a single decode
        std::vector<std::string> pieces;
    };
    // The 29 s clip has a pause in its middle and takes two decodes, but their texts are joined
    // with a space and sent as one piece.
    const std::vector<Case> cases = {
        {"silent", digital_silence(2 * kSecond), 0, std::nullopt, {}},
        {"10 s", tone_burst(10 * kSecond), 1, 10 * kSecond, {"part"}},
        {"29 s", joined({tone_burst(14 * kSecond), digital_silence(kSecond), tone_burst(14 * kSecond)}), 2,
         std::nullopt, {"part part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<FakeWhisperEngine>();
        // Answers however many decodes a case makes, so no script has to match their number.
        engine->set_fallback([](const parlox::testing::RecordedDecode&) { return FakeDecode::text("part"); });
        StreamRun run(Segmentation::None, engine);
        run.feed(c.audio);
        // Nothing is decoded before the audio ends.
        EXPECT_TRUE(engine->decodes().empty());
        EXPECT_EQ(run.finish(), c.pieces);
        EXPECT_TRUE(run.outcome());
        const auto decodes = engine->decodes();
        ASSERT_EQ(decodes.size(), c.decodes);
        if (c.samples) {
            EXPECT_EQ(decodes[0].samples, *c.samples);
        }
        // Holds for each part of a split clip as well as for a clip decoded whole.
        for (const auto& d : decodes) EXPECT_LE(d.samples, kWholeClipSamples);
    }
}
