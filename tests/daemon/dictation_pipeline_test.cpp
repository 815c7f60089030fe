/*
 * Runs the streaming dictation pipeline in process on a real runtime, with a scripted back end,
 * and with fakes for typing, the clipboard, notices and tones. A test sets the activity state,
 * builds the session with settings() and hands it to run(), which feeds audio chunks through a
 * channel while the pipeline consumes them. What happened is then read from the outcome, the
 * typing journal, the notices, the history file and the final state. The stop flag is shared by
 * the test, the session and the daemon state, so storing true in it cancels the session. The
 * fixture starts in Recording; tests about what follows a stop set Transcribing first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "daemon/activity.hpp"
#include "daemon/context.hpp"
#include "audio/recovery.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/pipeline.hpp"
#include "daemon/injection/fakes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "support/env_map.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace parlox::daemon::injection;
using namespace parlox::daemon::injection::testing;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;

namespace {

// A streaming back end that reads the audio to its end, sends its pieces
// (the first after the first chunk) and answers with `result`.
class ScriptedStreamingBackend final : public transcription::TranscriptionBackend {
public:
    // With the defaults the pieces go out at once after the first chunk and the audio is read to
    // its end. The result is returned in every case, also when the back end gives up early.
    ScriptedStreamingBackend(std::vector<std::string> pieces, Status result, std::chrono::milliseconds delay = {},
                             std::optional<int> gives_up_after = {})
        : pieces_(std::move(pieces)), result_(std::move(result)), delay_(delay), gives_up_after_(gives_up_after) {}

    runtime::Task<Result<std::string>> transcribe(audio::ByteView, const transcription::TranscribeOptions&) const override {
        co_return std::string();
    }
    runtime::Task<Status> transcribe_stream(runtime::Receiver<transcription::AudioChunk> chunks,
                                            runtime::Sender<std::string> text,
                                            transcription::TranscribeOptions) const override {
        bool sent = false;
        for (;;) {
            auto next = chunks.recv();
            auto chunk = co_await std::move(next);
            if (!chunk) break;
            // The count goes up before the check, so the chunk at which the back end gives up is
            // counted as taken. With gives_up_after 2 the pieces go out after chunk 1 and the loop
            // ends at chunk 2; with 1 no piece would be sent.
            ++*chunks_seen;
            if (gives_up_after_ && *chunks_seen >= *gives_up_after_) break;
            if (!sent) {
                // No audio is read during this wait, so later chunks stay in the channel until the
                // pieces are out. Without a single chunk the pieces are never sent.
                co_await runtime::sleep_for(delay_);
                for (const auto& p : pieces_) {
                    auto send = text.send(p);
                    co_await std::move(send);
                }
                sent = true;
            }
        }
        co_return result_;
    }
    bool is_streaming() const override { return true; }
    bool supports_prompt(const transcription::TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    runtime::Task<Result<std::vector<transcription::Segment>>> transcribe_timed(
        audio::ByteView, const transcription::TranscribeOptions&) const override {
        co_return std::vector<transcription::Segment>{};
    }
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }

    // Behind a pointer because transcribe_stream is const: the method may not change a plain
    // member but may change what this points to. Tests read it after the session.
    std::shared_ptr<int> chunks_seen = std::make_shared<int>(0);

private:
    std::vector<std::string> pieces_;
    Status result_;
    std::chrono::milliseconds delay_;
    std::optional<int> gives_up_after_;  // returns after this many chunks, the rest unread
};

// Types slowly: each text takes `delay`, not cut short by a stop.
class SlowInjector final : public xkbtype::KeyInjector {
public:
    explicit SlowInjector(std::chrono::milliseconds delay) : delay_(delay) {}
    // The stop check is ignored and the calling thread sleeps through the whole delay, so only the
    // pipeline's own drain limit can end the wait for this text.
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view, const xkbtype::StopCheck&) override {
        std::this_thread::sleep_for(delay_);
        return xkbtype::TypeOutcome::done();
    }
    xkbtype::Status backspace(std::size_t) override { return {}; }
    xkbtype::Status send_chord(std::span<const std::uint16_t>) override { return {}; }
    void set_key_delay(std::chrono::nanoseconds) override {}

private:
    std::chrono::milliseconds delay_;
};

// A private data folder, where the history goes.
struct DataHome {
    // A file that was never written reads as an empty string, so comparing with "" checks that the
    // session left no history.
    std::string history() const {
        std::ifstream in(dir.path() / "parlox" / "history.jsonl");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    parlox::testing::TempDir dir;
};

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest() {
        auto notifier = std::make_unique<parlox::testing::FakeNotifier>();
        // The raw pointer is taken before the move, as ctx owns the notifier from then on. It
        // stays valid only as long as ctx keeps this notifier.
        notices = notifier.get();
        ctx->notifier = std::move(notifier);
        ctx->play_tone = [this](FeedbackTone t, float) { tones.push_back(t); };
        ctx->env = parlox::testing::env_of({{"XDG_DATA_HOME", home.dir.path().string()}});
        use_front(fake_openers(journal), {false});
        edit([](DaemonState& st) { st.state = ActivityState::Recording; });
    }

    // Replaces the front made by the constructor, so a test that needs other openers or a held
    // modifier calls this before it runs its session. The clipboard closure holds the same object
    // as the fixture, which lets tests inspect what the pipeline put there. The keyboard is opened
    // for the Xtest back end, so custom openers need to fill in xtest.
    void use_front(injection::InjectorOpeners openers, std::vector<bool> held) {
        injection::InjectionFrontOptions options;
        options.openers = std::move(openers);
        options.probe = std::make_shared<FakeProbe>(std::move(held));
        options.clipboard = [c = clipboard] { return c; };
        ctx->injection = std::make_shared<injection::InjectionFront>(std::move(options));
        ctx->injection->init_virtual_keyboard(2ms, config::InjectorBackend::Xtest);
    }

    template <typename F>
    void edit(F&& f) {
        // try_lock does not wait, so call this only while no session holds the state. If the lock
        // is taken, the assertion records a failure and leaves just this function: f is not run,
        // and activity() returns its zero value.
        auto locked = state->try_lock();
        ASSERT_TRUE(locked);
        f(**locked);
    }
    ActivityState activity() {
        ActivityState a{};
        edit([&](DaemonState& st) { a = st.state; });
        return a;
    }

    PipelineSettings settings(std::shared_ptr<ScriptedStreamingBackend> backend, runtime::Receiver<transcription::AudioChunk> audio) {
        PipelineSettings s;
        s.audio = std::move(audio);
        s.options.language = "en";
        s.session_stop = stop;
        s.backend = std::move(backend);
        s.window_tracker = std::make_shared<parlox::testing::FakeWindowTracker>();
        s.ctx = ctx;
        s.state = state;
        s.session_language = "en";
        s.history_label = "openai-compatible-realtime";
        s.audio_feedback = true;
        s.key_delay = 0ms;
        // The daemon state gets the same flag as the session, so both see one cancel. This edit
        // takes the state lock, so settings() has to be called before the pipeline starts.
        edit([&](DaemonState& st) { st.stream_stop = stop; });
        return s;
    }

    // Runs one session: `chunks` go in 100 ms apart, then the capture ends
    // (unless the pipeline stopped it); `during` runs at `at` after the start.
    SessionOutcome run(PipelineSettings s, std::vector<transcription::AudioChunk> chunks,
                       runtime::Sender<transcription::AudioChunk> capture, PipelineTimings timings = quick(),
                       std::function<void()> during = {}, std::chrono::milliseconds at = 0ms) {
        // The coroutine captures nothing and takes all it needs as parameters, which are kept in
        // its own frame; captures would live in the closure object instead.
        auto feed = [](std::vector<transcription::AudioChunk> chunks, runtime::Sender<transcription::AudioChunk> tx,
                       std::function<void()> during, std::chrono::milliseconds at) -> runtime::Task<void> {
            auto elapsed = 0ms;
            for (auto& c : chunks) {
                // The result is not looked at, so a chunk offered after the pipeline has stopped
                // taking audio is simply lost. The tests' channels hold 64 chunks and no test
                // feeds more than 23, so they do not fill up.
                tx.try_send(std::move(c));
                co_await runtime::sleep_for(10ms);
                elapsed += 10ms;
            }
            // Dropping the last sender is what ends the capture. It has to come before during(),
            // so that a cancel made there arrives after the stop; without it the receiver would go
            // on waiting for audio.
            tx = {};
            if (during) {
                // The time already spent on feeding is taken off, so `at` counts from the start:
                // with one chunk and 1200 ms, 1190 ms are left to wait. If feeding took longer
                // than `at`, during() runs right away.
                if (at > elapsed) co_await runtime::sleep_for(at - elapsed);
                during();
            }
        };
        auto feeder = runtime::spawn_task(rt.executor(), "capture",
                                          feed(std::move(chunks), std::move(capture), std::move(during), at));
        auto outcome = rt.block_on(dictation_pipeline(std::move(s), timings));
        (void)rt.block_on(feeder.join());
        return outcome;
    }

    // Only the drain limit is shortened, so that tests which run into it end soon; the other
    // timings keep their defaults.
    static PipelineTimings quick() {
        PipelineTimings t;
        t.typing_drain = 300ms;
        return t;
    }

    DataHome home;
    // Declared before ctx, which is built from its executor and blocking pool. Members go in
    // reverse order, so the runtime also outlives the fixture's hold on the context.
    runtime::Runtime rt{{.blocking_threads = 4}};
    SharedContext ctx = std::make_shared<DaemonContext>(config::Config{}, std::nullopt, std::nullopt, 1, rt.executor(),
                                                        rt.blocking());
    SharedState state = make_shared_state();
    parlox::testing::FakeNotifier* notices = nullptr;
    std::vector<FeedbackTone> tones;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // The starting text lets a test tell an untouched clipboard from one that was written to.
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>("earlier");
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Each chunk is a square wave of 1600 samples: 20 at 8000, then 20 at -8000, 40 whole periods in
// all, so chunks join without a break. It is loud throughout and passes for speech, where an
// all-zero chunk passes for silence.
std::vector<transcription::AudioChunk> tone_chunks(int n) {
    std::vector<transcription::AudioChunk> out;
    for (int i = 0; i < n; ++i) {
        transcription::AudioChunk c(1600);
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<std::int16_t>((k % 40) < 20 ? 8000 : -8000);
        out.push_back(std::move(c));
    }
    return out;
}

TEST_F(PipelineTest, TypesWhatTheBackEndSendsAndEndsTheSession) {
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"Hello world", "how are you"}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    auto outcome = run(settings(backend, std::move(rx)), tone_chunks(3), std::move(tx));
    ASSERT_TRUE(outcome) << outcome.error().message();
    // Neither piece carries a space at its edge; the pipeline puts one between them. The typed
    // text, the notice and the history all have to show the same joined text.
    EXPECT_EQ(outcome->text, "Hello world how are you");
    EXPECT_EQ(journal->snapshot(), std::vector<std::string>{"type Hello world how are you"});
    EXPECT_EQ(activity(), ActivityState::Idle);
    EXPECT_EQ(notices->bodies(), std::vector<std::string>{"Done: Hello world how are you"});
    EXPECT_EQ(tones, std::vector<FeedbackTone>{FeedbackTone::Done});
    EXPECT_NE(home.history().find(R"("text":"Hello world how are you")"), std::string::npos) << home.history();
    EXPECT_NE(home.history().find("openai-compatible-realtime"), std::string::npos);
}

// A text that could not be typed ends on the clipboard with its own notice,
// never with a "Done:" as if it had been typed.
TEST_F(PipelineTest, TextThatCouldNotBeTypedIsNotAnnouncedAsDone) {
    use_front(fake_openers(journal, {.typing_fails = true}), {false});
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"Hello world"}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    auto outcome = run(settings(backend, std::move(rx)), tone_chunks(2), std::move(tx));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->text, "Hello world");
    // Failed typing does not make the session fail: the outcome still holds the text, and only
    // this flag tells that it was not typed.
    EXPECT_FALSE(outcome->typed);
    EXPECT_EQ(clipboard->text(), "Hello world");
    const auto bodies = notices->bodies();
    ASSERT_EQ(bodies.size(), 1u) << ::testing::PrintToString(bodies);
    EXPECT_NE(bodies[0].find("clipboard"), std::string::npos) << bodies[0];
    EXPECT_EQ(activity(), ActivityState::Idle);
}

TEST_F(PipelineTest, SilenceAfterSpeechStopsTheRecordingOnItsOwn) {
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    auto s = settings(backend, std::move(rx));
    s.silence_timeout_ms = 300;
    s.options.vad = config::VadKind::Rms;
    auto chunks = tone_chunks(3);
    // Three loud chunks are followed by twenty silent ones. The third silent chunk completes the
    // 300 ms at 100 ms of audio each, so the back end sees 3 + 2 = 5 chunks. As chunks arrive only
    // 10 ms apart, the timeout is counted in audio and not on the clock.
    chunks.insert(chunks.end(), 20, transcription::AudioChunk(1600, 0));
    LogCapture logs;
    auto outcome = run(std::move(s), std::move(chunks), std::move(tx));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->text, "");
    EXPECT_EQ(*backend->chunks_seen, 5);  // the chunk that ended the wait and those after it stay here
    EXPECT_EQ(logs.count("silence auto-stop triggered after 300ms"), 1u);
    EXPECT_EQ(logs.count("nothing typed: the backend returned no text"), 1u);
    EXPECT_EQ(notices->bodies(), std::vector<std::string>{"Auto-stopped (silence detected)"});
    EXPECT_EQ(activity(), ActivityState::Idle);
    EXPECT_EQ(home.history(), "");
}

TEST_F(PipelineTest, ASilentClipSaysWhyNothingWasTyped) {
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    // One chunk of 16000 zero samples, as long as ten of the usual ones. With no text back and no
    // sound in the audio, the notice names the silence as the reason.
    auto outcome = run(settings(backend, std::move(rx)), {transcription::AudioChunk(16000, 0)}, std::move(tx));
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto bodies = notices->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].starts_with("Nothing typed: the audio was silent")) << bodies[0];
    EXPECT_EQ(activity(), ActivityState::Idle);
}

TEST_F(PipelineTest, ABackEndErrorAfterTextKeepsTheTextAndSaysSo) {
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"Hello"},
                                                              fail("realtime transcription failed for ws://h: boom"));
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    auto outcome = run(settings(backend, std::move(rx)), tone_chunks(2), std::move(tx));
    // The caller gets the error, yet the text that came before it is still typed, announced and
    // stored. The failure notice comes first. No recovery is set here, so it says nothing about
    // saved audio.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "realtime transcription failed for ws://h: boom");
    EXPECT_EQ(notices->bodies(), (std::vector<std::string>{
                                     "Transcription failed — partial text may have been typed.\nrealtime transcription "
                                     "failed for ws://h: boom",
                                     "Done: Hello"}));
    EXPECT_NE(home.history().find(R"("text":"Hello")"), std::string::npos);
}

TEST_F(PipelineTest, TypingThatOutlastsTheDrainIsAborted) {
    use_front(
        [] {
            // No environment variable is found and only the xtest opener is set, so the slow
            // injector is the one the front opens.
            InjectorOpeners o;
            o.env = [](const std::string&) { return std::nullopt; };
            o.xtest = [](std::chrono::nanoseconds) -> InjectorResult {
                return KeyInjectorPtr(std::make_unique<SlowInjector>(1500ms));
            };
            return o;
        }(),
        {false});
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"Hello"}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run(settings(backend, std::move(rx)), tone_chunks(1), std::move(tx));
    // Typing takes 1500 ms against a drain limit of 300 ms. Giving up on it is logged but is not
    // an error of the session, and the state must return to Idle so that the next dictation can
    // start.
    EXPECT_TRUE(outcome);
    EXPECT_EQ(logs.count("typing task did not finish within 300 ms; aborting to unblock daemon state"), 1u);
    EXPECT_EQ(activity(), ActivityState::Idle);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(PipelineTest, AHeldModifierHoldsTheDrainOffUntilACancel) {
    use_front(fake_openers(journal), {true});
    edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"Hello"}, Status{});
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    auto s = settings(backend, std::move(rx));
    // With the fallback on, the text could still have reached the clipboard; finding "earlier"
    // there shows that a cancel discards that way out too.
    s.clipboard_fallback = true;
    LogCapture logs;
    // The user cancels after the stop, long after the drain limit.
    auto outcome = run(std::move(s), tone_chunks(1), std::move(tx), quick(), [this] { stop->store(true); }, 1200ms);
    EXPECT_TRUE(outcome);
    EXPECT_GE(logs.count("typing task is waiting for a held modifier key; still draining"), 1u);
    EXPECT_EQ(logs.count("typing task did not finish within"), 0u);
    EXPECT_EQ(logs.count("streaming session cancelled after stop; discarding its transcript"), 1u);
    EXPECT_TRUE(journal->snapshot().empty());
    EXPECT_EQ(clipboard->text(), "earlier");
    EXPECT_TRUE(tones.empty());
    for (const auto& b : notices->bodies()) EXPECT_FALSE(b.starts_with("Done: ")) << b;
}

TEST_F(PipelineTest, ACancelWhileRecordingTypesNothingAfterIt) {
    auto backend = std::make_shared<ScriptedStreamingBackend>(std::vector<std::string>{"late text"}, Status{}, 300ms);
    auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
    // Started directly and not through run(), because the test needs the task handle to abort it.
    // tx stays open here, so the session is still recording when the abort comes.
    StreamingDictationPipeline pipeline(quick());
    auto s = settings(backend, std::move(rx));
    rt.block_on([&]() -> runtime::Task<void> {
        auto task = pipeline.start(std::move(s));
        tx.try_send(tone_chunks(1)[0]);
        co_await runtime::sleep_for(100ms);
        // Aborting the session task alone must end its back end and typing.
        task.abort();
        auto ended = co_await task.join();
        EXPECT_FALSE(ended);
        // The back end would send its text about 300 ms after the chunk, and the abort comes at
        // 100 ms. Waiting another 600 ms gives a back end or typing task that survived the abort
        // time to show itself.
        co_await runtime::sleep_for(600ms);
    }());
    EXPECT_TRUE(journal->snapshot().empty());
    EXPECT_EQ(home.history(), "");
}

TEST_F(PipelineTest, TheAudioIsKeptForRecoveryOnlyWhenItsTextDidNotAllArrive) {
    const Status boom = fail("realtime transcription failed for ws://h: boom");
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Status result = Status{};
        std::vector<transcription::AudioChunk> chunks = tone_chunks(6);
        std::optional<int> gives_up_after = {};
        // Counted in samples. The case with 1600 holds no more than one chunk of its six, so the
        // rest has to take the path that writes audio out during the session.
        std::size_t held_limit = kHeldRecoverySamples;
        bool cancelled = false;
        bool kept = false;
        std::string notice_head = {};  // of the failure notice, when one is shown
    };
    // Audio is kept when speech got no text, when the back end failed, or when it left before the
    // recording ended, even if it reported success. It is dropped when the text arrived, when
    // there was only silence, and on a cancel, which wins over a failure. An empty notice_head
    // means that the case does not check for a failure notice.
    const std::vector<Case> cases = {
        {.name = "the text arrived: nothing kept", .pieces = {"Hello"}},
        {.name = "the back end failed before any text", .result = boom, .kept = true,
         .notice_head = "Transcription error: realtime transcription failed for ws://h: boom\nAudio saved to "},
        {.name = "a failure after some text keeps the whole session",
         .pieces = {"Hello"}, .result = boom, .kept = true,
         .notice_head = "Transcription failed \u2014 partial text may have been typed.\nrealtime transcription failed "
                        "for ws://h: boom\nAudio saved to "},
        {.name = "speech but no text back", .kept = true},
        {.name = "silence and no text back", .chunks = {transcription::AudioChunk(16000, 0)}},
        {.name = "written out as it comes beyond the held limit", .result = boom, .held_limit = 1600, .kept = true,
         .notice_head = "Transcription error: "},
        {.name = "a back end gone early: the rest of the audio is kept until the stop", .result = boom,
         .gives_up_after = 2, .kept = true, .notice_head = "Transcription error: "},
        // A server that closes mid-stream ends its session well; what is said
        // after that reached no one.
        {.name = "a back end gone early without an error: the rest is kept too", .gives_up_after = 2, .kept = true,
         .notice_head = "Transcription failed: the transcription service stopped listening before the recording "
                        "ended\nAudio saved to "},
        {.name = "gone early after some text: the rest is kept too", .pieces = {"Hello"}, .gives_up_after = 3,
         .kept = true, .notice_head = "Transcription failed: the transcription service stopped listening"},
        {.name = "cancelled after the stop: dropped", .pieces = {"Hello"}, .result = boom, .cancelled = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parlox::testing::TempDir cache;
        // The cases share one notifier, whose list only grows, so the notices of this case are
        // those from this index on. The state and the stop flag are left over from the case before
        // and are set again for the same reason.
        const std::size_t seen = notices->bodies().size();
        stop->store(c.cancelled);
        edit([](DaemonState& st) { st.state = ActivityState::Transcribing; });
        auto backend = std::make_shared<ScriptedStreamingBackend>(c.pieces, c.result, 0ms, c.gives_up_after);
        auto [tx, rx] = runtime::make_channel<transcription::AudioChunk>(64);
        auto s = settings(backend, std::move(rx));
        s.options.vad = config::VadKind::Rms;
        s.recovery = std::make_shared<DictationRecovery>(cache.path(), rt.blocking(), true, c.held_limit);
        LogCapture logs;
        (void)run(std::move(s), c.chunks, std::move(tx));

        auto listed = audio::list_recovery_files(cache.path());
        const std::size_t files = listed ? listed->size() : 0;
        // This has to stop the test on a mismatch, because the code below takes the first listed
        // file without checking again.
        ASSERT_EQ(files, c.kept ? 1u : 0u) << logs.joined_messages();
        std::size_t entries = 0;
        // Counts everything in the folder, not just what the recovery listing recognises, so a
        // leftover under another name shows up as a difference.
        if (std::filesystem::exists(cache.path())) entries = static_cast<std::size_t>(std::distance(
                                         std::filesystem::directory_iterator(cache.path()), {}));
        EXPECT_EQ(entries, files) << "a temporary file was left";
        if (c.kept) {
            transcription::AudioChunk all;
            // The file must hold the whole session, not just what the back end took: with
            // gives_up_after 2 it read 2 x 1600 = 3200 samples, but all 9600 are expected back, in
            // order.
            for (const auto& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
            auto back = audio::read_recovery_audio(listed->front());
            ASSERT_TRUE(back) << back.error().full_text();
            EXPECT_EQ(*back, all);
            EXPECT_EQ(logs.count("audio saved for recovery: " + listed->front().string()), 1u);
        }
        const auto all_bodies = notices->bodies();
        const std::vector<std::string> bodies(all_bodies.begin() + static_cast<std::ptrdiff_t>(seen), all_bodies.end());
        // Starts out true when no failure notice is expected; otherwise one notice of this case
        // has to begin with the given text, whatever other notices came with it.
        bool noticed = c.notice_head.empty();
        for (const auto& b : bodies) noticed = noticed || b.starts_with(c.notice_head);
        EXPECT_TRUE(noticed) << c.notice_head;
        if (c.kept && !c.notice_head.empty()) {
            for (const auto& b : bodies) {
                if (b.find("Audio saved to ") != std::string::npos) {
                    EXPECT_TRUE(b.ends_with("\nRetry with: parlox transcribe-recovery")) << b;
                }
            }
        }
    }
}

}  // namespace
