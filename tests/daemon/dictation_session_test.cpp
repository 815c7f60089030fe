// The dictation session in process: toggle, stop, cancel and the batch finish
// over a fake microphone, back end, window tracker, injector and notifier.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context_fixture.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "audio/recovery.hpp"
#include "daemon/dictation/dictation_pipeline.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/dictation/neighbours.hpp"
#include "daemon/dictation/session.hpp"
#include "daemon/dictation/session_audio.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/state_publisher.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/injection/injection_front.hpp"
#include "fixtures.hpp"
#include "history/history.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"
#include "support/env_map.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_notifier.hpp"
#include "support/fake_transcription_backend.hpp"
#include "support/fake_window_tracker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "xkbtype/keyboard.hpp"

using namespace parlox;
using namespace parlox::daemon;
using namespace std::chrono_literals;
using parlox::testing::FakeAudio;
using parlox::testing::FakeDevice;
using parlox::testing::FakeNotifier;
using parlox::testing::FakeTranscriptionBackend;
using parlox::testing::FakeWindowTracker;
using parlox::testing::LogCapture;
namespace inj = parlox::daemon::injection;
namespace fx = silencegate::fixtures;

namespace {

using parlox::daemon::testing::error_text;
using parlox::daemon::testing::state_of;

using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

// The config names this device and the fake source is registered under it, so a session opens the
// fake microphone and pushed samples reach it.
constexpr const char* kMic = "mic";

// Half a second of silence (8000 samples at 16 kHz) goes on both sides of the utterance. An empty
// result means the fixture is not there; the test fixture turns that into a skip.
std::optional<Samples> speech_clip() {
    auto utterance = fx::load("espeak_en_us_0");
    if (!utterance) return std::nullopt;
    const Samples pad = fx::silence(8000);
    return fx::concat({&pad, &*utterance, &pad});
}

// Types through the fakes' journal and notes when the first key went.
class TimedInjector final : public xkbtype::KeyInjector {
public:
    // `first` is shared with the Rig, because the injection front builds injectors through a
    // factory and the test has no other hold on them. An injector built later finds the time
    // already set and leaves it alone.
    TimedInjector(std::unique_ptr<xkbtype::KeyInjector> inner, std::shared_ptr<std::optional<Clock::time_point>> first)
        : inner_(std::move(inner)), first_(std::move(first)) {}
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view text, const xkbtype::StopCheck& stop) override {
        // Stamped before the inner call, and once: the gap after a refocus is measured to the
        // first key, so later keys must not move the time.
        if (!*first_) *first_ = Clock::now();
        return inner_->type_text(text, stop);
    }
    // Passed on without a stamp; the time comes from typed text and chords.
    xkbtype::Status backspace(std::size_t n) override { return inner_->backspace(n); }
    xkbtype::Status send_chord(std::span<const std::uint16_t> codes) override {
        if (!*first_) *first_ = Clock::now();
        return inner_->send_chord(codes);
    }
    void set_key_delay(std::chrono::nanoseconds d) override { inner_->set_key_delay(d); }

private:
    std::unique_ptr<xkbtype::KeyInjector> inner_;
    std::shared_ptr<std::optional<Clock::time_point>> first_;
};

// Notes when the window was given the focus.
class TimedTracker final : public window::WindowTracker {
public:
    // Public so that tests script the fake directly: what has the focus, the window class, the
    // result of a focus call.
    FakeWindowTracker fake;
    std::optional<Clock::time_point> focused_at;
    Result<std::string> focused_window() override { return fake.focused_window(); }
    Status focus_window(std::string_view id) override {
        // Set before the fake is asked, so a refocus that fails is stamped too. An empty
        // `focused_at` therefore proves that no refocus was tried. Unlike the first key, a later
        // call overwrites the time.
        focused_at = Clock::now();
        return fake.focus_window(id);
    }
    std::optional<std::string> focused_window_class() override { return fake.focused_window_class(); }
};

// A streaming back end for the pipeline seam; nothing here transcribes.
class StreamingStandIn final : public transcription::TranscriptionBackend {
public:
    runtime::Task<Result<std::string>> transcribe(audio::ByteView, const transcription::TranscribeOptions&) const override {
        co_return std::string();
    }
    // This answer marks the session as a streaming one; GatedBackend answers false and stands for
    // the batch path.
    bool is_streaming() const override { return true; }
    bool supports_prompt(const transcription::TranscribeOptions&) const override { return false; }
    bool uses_server_turn_detection() const override { return false; }
    runtime::Task<Result<std::vector<transcription::Segment>>> transcribe_timed(
        audio::ByteView, const transcription::TranscribeOptions&) const override {
        co_return std::vector<transcription::Segment>{};
    }
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }
};

// Reads the session's audio, then ends the session itself (as a streaming
// task does) and yields what it "typed".
class FakePipeline final : public DictationPipeline {
public:
    // Copies of the settings a test wants to compare. `session_stop` is kept as the shared pointer
    // itself, so a test can check that it is the very flag held in the daemon state, not just an
    // equal value.
    struct Seen {
        std::string session_language;
        std::string options_language;
        std::optional<std::string> source_window;
        std::shared_ptr<std::atomic<bool>> session_stop;
    };
    // Empty until start() is called, which makes it the sign that the session went through the
    // pipeline at all.
    std::optional<Seen> settings_seen;
    // A plain counter added to by the task; the test reads it after the stopping toggle has
    // answered, when the task has finished.
    std::size_t samples_seen = 0;
    // Chooses who brings the daemon back to idle: true lets the task do it, false leaves it to the
    // toggle that stops the session.
    bool finishes_itself = true;

    runtime::TaskHandle<SessionOutcome> start(PipelineSettings settings) override {
        // The copies must be taken first, since the audio, state and context are moved out of
        // `settings` below.
        settings_seen = Seen{settings.session_language, settings.options.language, settings.source_window,
                             settings.session_stop};
        // Held in a local because `settings.ctx` is moved in the same call that needs the
        // executor. Arguments are evaluated in no fixed order, so reading it there could go
        // through a pointer already emptied.
        auto executor = settings.ctx->executor;
        return runtime::spawn_task(executor, "fake pipeline",
                                   run(std::move(settings.audio), std::move(settings.state), std::move(settings.ctx)));
    }

private:
    runtime::Task<SessionOutcome> run(runtime::Receiver<transcription::AudioChunk> audio, SharedState state,
                                      SharedContext ctx) {
        while (auto chunk = co_await audio.recv()) samples_seen += chunk->size();
        // Reached once the audio channel is closed and drained, so the chunks queued before the
        // stop are counted before the session ends.
        if (finishes_itself) {
            // Event and publication happen under one lock, so no other holder of the lock can see
            // the new state before it is published.
            auto locked = co_await state->lock();
            (void)apply_activity_event(locked->state, ActivityEvent::TranscriptionDone);
            set_state(ctx->publisher, *locked);
        }
        // The text has 20 characters, the number both log lines in the streaming test expect.
        co_return SessionText{"typed while speaking", false};
    }
};

// Answers through the scripted back end after `hold`, or sooner once
// released, and notes what the recovery folder held as each upload began.
class GatedBackend final : public transcription::TranscriptionBackend {
public:
    // With the default empty `recovery` the folder is not looked at, and `seen` stays empty.
    GatedBackend(std::shared_ptr<FakeTranscriptionBackend> inner, std::chrono::milliseconds hold,
                 std::filesystem::path recovery = {})
        : inner_(std::move(inner)), hold_(hold), recovery_(std::move(recovery)) {}
    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav,
                                                  const transcription::TranscribeOptions& options) const override {
        // The folder is read before the answer is given, which is how a test learns whether the
        // clip was on disk by the time the upload began. A folder that cannot be listed counts as
        // empty, and a file that cannot be read is left out.
        if (!recovery_.empty()) {
            auto listed = audio::list_recovery_files(recovery_);
            for (const auto& f : listed ? *listed : std::vector<std::filesystem::path>{}) {
                auto samples = audio::read_recovery_audio(f);
                if (samples) seen->push_back(std::move(*samples));
            }
        }
        // Raised after `seen` is filled. A test thread that has seen this flag can then read
        // `seen` without a lock; raised earlier, the two would race.
        started->store(true);
        // The release flag is polled every 10 ms. A hold of 400 ms simply runs out, while one of
        // 10 s gives a test time to look around and then end the wait itself through `released`.
        const auto until = Clock::now() + hold_;
        while (Clock::now() < until && !released->load()) co_await runtime::sleep_for(10ms);
        auto answering = inner_->transcribe(wav, options);
        co_return co_await std::move(answering);
    }
    bool is_streaming() const override { return false; }
    bool supports_prompt(const transcription::TranscribeOptions& o) const override { return inner_->supports_prompt(o); }
    bool uses_server_turn_detection() const override { return false; }
    // Goes straight to the inner back end: no hold, no look at the folder, and `started` is not
    // raised.
    runtime::Task<Result<std::vector<transcription::Segment>>> transcribe_timed(
        audio::ByteView wav, const transcription::TranscribeOptions& o) const override {
        auto timed = inner_->transcribe_timed(wav, o);
        co_return co_await std::move(timed);
    }
    std::optional<std::uint32_t> max_request_secs() const override { return std::nullopt; }

    // The three fields are shared pointers because transcribe() is const: it cannot change its
    // members, but it can write through them.
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::vector<Samples>> seen = std::make_shared<std::vector<Samples>>();

private:
    std::shared_ptr<FakeTranscriptionBackend> inner_;
    std::chrono::milliseconds hold_;
    std::filesystem::path recovery_;
};

// One daemon context over fakes, on a loop of its own.
class Rig {
public:
    // Builds the config first, then the context from it, then swaps the context's services for
    // fakes. `configure` runs after the defaults and so can override them. Whatever it sets must
    // be set here, since the context is built from the finished config; fakes can still be
    // scripted or replaced after construction, up to the first toggle.
    explicit Rig(const std::function<void(config::Config&)>& configure = {}) {
        config::Config cfg;
        cfg.audio.device = kMic;
        cfg.general.audio_feedback = true;
        if (configure) configure(cfg);
        FakeDevice mic;
        mic.name = kMic;
        mic.description = "Fake Mic";
        audio.add_source(mic);

        ctx = std::make_shared<DaemonContext>(cfg, std::nullopt, std::nullopt, 1, rt.executor(), rt.blocking());
        auto n = std::make_unique<FakeNotifier>();
        // The raw pointer is taken before ownership moves to the context. It holds good as long as
        // the context keeps this notifier.
        notices = n.get();
        ctx->notifier = std::move(n);
        ctx->audio_devices = audio.devices();
        ctx->backend = backend;
        ctx->window_tracker = tracker;
        // Data and cache folders lie in the Rig's own temporary home, so history and recovery
        // files of one case cannot show up in the next and the user's own are not touched.
        ctx->env = parlox::testing::env_of(
            {{"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CACHE_HOME", (home / "cache").string()}});
        ctx->play_tone = [this](FeedbackTone tone, float) {
            // Tones may be played from the runtime's threads while the test reads them, so both
            // sides take this lock.
            std::lock_guard lk(m);
            tones.push_back(tone);
        };

        inj::InjectionFrontOptions options;
        auto fake_openers = inj::testing::fake_openers(journal);
        auto first = first_key;
        // Wraps the fake uinput injector in a TimedInjector. It captures its own copy of the fake
        // openers, so replacing `uinput` in the options below does not make it call itself.
        auto make = [fake_openers, first]() -> inj::InjectorResult {
            auto inner = fake_openers.uinput(0ns, false);
            // A failure to open is handed back as it is, with nothing to wrap.
            if (!inner) return inner;
            return inj::KeyInjectorPtr(std::make_unique<TimedInjector>(std::move(*inner), first));
        };
        options.openers = fake_openers;
        // The delay and flag asked for are dropped; the inner injector is opened with no key
        // delay, so the time measured between focus and first key does not come from it.
        options.openers.uinput = [make](std::chrono::nanoseconds, bool) { return make(); };
        options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
        // Returns the one shared clipboard on each call, which is why `clipboard->text()` shows
        // what the session put there.
        options.clipboard = [c = clipboard] { return c; };
        // Reports success without running the function it is given. What a session leaves on the
        // clipboard therefore stays there for the test to check.
        options.start_restore = [](std::function<void()>) -> Status { return {}; };
        ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
    }

    // Sends a command through the daemon's dispatcher and blocks the calling thread until it has
    // answered. After 15 seconds it throws, so a session that hangs fails the test instead of
    // stalling the run. Tests that need to act while a command is under way call it from a second
    // thread.
    ipc::Response send(ipc::Command c) {
        auto r = rt.block_on(runtime::with_timeout(15s, handle_command(std::move(c), state, ctx)));
        if (!r) throw std::runtime_error("command timed out");
        return *r;
    }
    ipc::Response toggle(std::optional<std::string> language = std::nullopt) {
        return send(ipc::cmd::Toggle{std::move(language)});
    }
    ipc::Response cancel() { return send(ipc::cmd::Cancel{}); }

    // Feeds the clip as a microphone would, in chunks of 1600 samples (100 ms). The last chunk
    // takes what is left: 17000 samples give ten full chunks and one of 1000. An empty clip pushes
    // nothing.
    void speak(const Samples& clip) {
        for (std::size_t at = 0; at < clip.size(); at += 1600) {
            const auto end = std::min(clip.size(), at + 1600);
            audio.push(kMic, Samples(clip.begin() + static_cast<std::ptrdiff_t>(at), clip.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }

    template <typename F>
    void edit_state(F&& f) {
        // The lock is held in `locked` until this function returns, so `f` runs with the state to
        // itself. `f` must not call current(), toggle(), cancel() or edit_state(): they need the
        // same lock and would wait for it without end.
        auto locked = rt.block_on([](SharedState s) -> runtime::Task<StateLock::Ref> { co_return co_await s->lock(); }(state));
        f(*locked);
    }
    ActivityState current() {
        ActivityState s{};
        edit_state([&](DaemonState& st) { s = st.state; });
        return s;
    }

    // Reads the file through the context's environment, so it looks where the session wrote. A
    // failed read gives an empty list.
    std::vector<ipc::HistoryEntry> history() {
        auto h = parlox::history::read_history(parlox::history::kNoLimit, ctx->env);
        return h ? *h : std::vector<ipc::HistoryEntry>{};
    }
    std::vector<FeedbackTone> played() {
        // Copied under the lock, so the caller can compare the list while tones may still be
        // added.
        std::lock_guard lk(m);
        return tones;
    }
    std::filesystem::path recovery_dir() const { return audio::recovery_dir(ctx->env); }
    // A folder that cannot be listed counts as holding no files, just as in GatedBackend.
    std::vector<std::filesystem::path> recovery_files() const {
        auto listed = audio::list_recovery_files(recovery_dir());
        return listed ? *listed : std::vector<std::filesystem::path>{};
    }

    // Members are built in this order and destroyed in reverse. The log capture is in place before
    // anything can log, and the Rig lets go of `ctx` and `state` before the runtime, the fake
    // audio and the temporary home go.
    LogCapture logs{"debug"};
    parlox::testing::TempDir home;
    FakeAudio audio;
    runtime::Runtime rt{{.blocking_threads = 3, .own_thread = true}};
    // These 11 characters are the default answer; the expected "11 chars" log line and the "Done:
    // hello world" notice follow from them.
    std::shared_ptr<FakeTranscriptionBackend> backend = std::make_shared<FakeTranscriptionBackend>(std::string("hello world"));
    std::shared_ptr<TimedTracker> tracker = std::make_shared<TimedTracker>();
    std::shared_ptr<inj::testing::Journal> journal = std::make_shared<inj::testing::Journal>();
    // Starts with a text no case dictates, so a clipboard left untouched can be told from one the
    // session wrote.
    std::shared_ptr<inj::testing::FakeClipboard> clipboard = std::make_shared<inj::testing::FakeClipboard>("earlier");
    // Empty until some injector sends text or a chord; shared with the injectors built by the
    // factory in the constructor.
    std::shared_ptr<std::optional<Clock::time_point>> first_key = std::make_shared<std::optional<Clock::time_point>>();
    SharedContext ctx;
    SharedState state = make_shared_state();
    // Owned by the context's notifier; this is a view for reading the notices.
    FakeNotifier* notices = nullptr;
    std::mutex m;
    std::vector<FeedbackTone> tones;
};

class DictationSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip keeps the test body from running when the clip is missing, and so the tests may
        // dereference `clip_` without a check.
        clip_ = speech_clip();
        if (!clip_) GTEST_SKIP() << fx::missing_reason();
    }
    std::optional<Samples> clip_;
};

enum class Heard { Speech, Nothing };

// One way a dictation can end. The defaults describe the plain success: focus has moved from
// window 1 to 7, the text is typed after a refocus, and it is kept in the history. A case names
// just what differs. Designated initialisers must follow the order of the fields, so moving a
// field here can break the table below.
struct FinishCase {
    const char* name;
    // Changes the config before the context is built from it; an empty function is skipped.
    std::function<void(config::Config&)> configure = {};
    // Runs on the finished Rig before the first toggle, to script the fakes or replace a service.
    std::function<void(Rig&)> setup = {};
    Heard heard = Heard::Speech;
    // The window that has the focus once recording runs (the user moved on).
    std::optional<std::string> focus_moves_to = "7";
    // What comes out.
    std::vector<std::string> typed = {"type hello world"};
    std::optional<std::string> clipboard = {};  // what the clipboard holds at the end, when checked
    // Compared as a whole and in order, so an extra notice fails the case as much as a missing
    // one.
    std::vector<std::string> notices = {"Dictating...", "Transcribing...", "Done: hello world"};
    std::vector<std::string> logs = {};
    std::vector<std::string> absent_logs = {};
    std::size_t history = 1;
    std::string delivered = "hello world";  // as the history keeps it
    // Whether the session tried to give the focus back, whatever came of the attempt.
    bool refocused = true;
    // Whether the back end was asked exactly once; false means not at all.
    bool requested = true;
    std::vector<FeedbackTone> tones = {FeedbackTone::Start, FeedbackTone::Stop, FeedbackTone::Done};
    std::size_t recovery_files = 0;  // left in the recovery folder
};

// Each case gets a fresh Rig, starts a session, moves the focus, speaks and stops. The outcome is
// then checked from all sides: keys, clipboard, notices, logs, back end calls, tones, history,
// focus, recovery folder and the state left behind.
TEST_F(DictationSession, TwoTogglesDeliverTheDictationAsTheSettingsAsk) {
    const std::vector<FinishCase> cases = {
        {.name = "refocus, then the text typed into the remembered window",
         .logs = {"captured source window: 1", "transcription complete: 11 chars"}},
        {.name = "the remembered window kept the focus: typed without a refocus",
         .focus_moves_to = std::nullopt,
         .refocused = false},
        {.name = "a failed refocus is logged and the text still typed",
         .setup = [](Rig& r) { r.tracker->fake.set_focus_result(fail("the window is gone")); },
         .logs = {"WARN parloxd::dictation: failed to restore window focus: the window is gone"}},
        {.name = "a failed window query leaves nothing to refocus",
         .setup = [](Rig& r) { r.tracker->fake.set_focused(fail("no focused window")); },
         .logs = {"failed to capture focused window: no focused window"},
         .refocused = false},
        {.name = "clipboard only: no refocus, no fold, nothing typed",
         .configure = [](config::Config& c) { c.input.clipboard_only = true; },
         .setup = [](Rig& r) { r.backend->answer_with(std::string("hello\nworld")); },
         .typed = {},
         .clipboard = "hello\nworld",
         .notices = {"Dictating...", "Transcribing...", "Done: hello\nworld"},
         .absent_logs = {"folded"},
         .delivered = "hello\nworld",
         .refocused = false},
        {.name = "paste into a terminal: folded at warn, pasted with the terminal chord",
         .configure = [](config::Config& c) { c.input.paste = true; },
         .setup =
             [](Rig& r) {
                 // This class makes the remembered window a terminal. The line break in the answer
                 // is then folded to a space, so "hello\nworld" reaches both clipboard and history
                 // as "hello world".
                 r.tracker->fake.set_class(std::string("kitty"));
                 r.backend->answer_with(std::string("hello\nworld"));
             },
         .typed = {"chord 29+42+47"},
         .clipboard = "hello world",
         .logs = {"WARN parloxd::dictation: folded line breaks in dictation: the focused window is a terminal"}},
        {.name = "Deepgram paragraphs folded for a terminal are logged at debug only",
         .configure =
             [](config::Config& c) {
                 c.input.paste = true;
                 // Changes the name the config and the history carry. Requests still go to the
                 // fake, because the context's back end was set by the Rig.
                 c.general.backend = "deepgram";
                 // The section is optional, so it has to be created before a field in it can be
                 // set.
                 c.deepgram.emplace();
                 c.deepgram->paragraphs = true;
             },
         .setup =
             [](Rig& r) {
                 r.tracker->fake.set_class(std::string("kitty"));
                 // The paragraph break is two newlines, yet a single space comes out: the history
                 // check expects the default "hello world".
                 r.backend->answer_with(std::string("hello\n\nworld"));
             },
         .typed = {"chord 29+42+47"},
         .logs = {"DEBUG parloxd::dictation: folded paragraph breaks: the focused window is a terminal"},
         .absent_logs = {"folded line breaks in dictation"}},
        {.name = "a text that cannot be typed: on the clipboard, the fix named, no \"Done\"",
         .setup =
             [](Rig& r) {
                 // Replaces the whole front, so the Rig's timing injector is not part of this
                 // case. `first_key` stays empty and the wait after the refocus is not measured,
                 // though the refocus itself is still expected.
                 inj::InjectionFrontOptions options;
                 // Typing fails while the clipboard still works, which is the pairing the fallback
                 // needs.
                 options.openers = inj::testing::fake_openers(r.journal, {.typing_fails = true});
                 options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
                 options.clipboard = [c = r.clipboard] { return c; };
                 r.ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
             },
         .typed = {},
         .clipboard = "hello world",
         .notices = {"Dictating...", "Transcribing...",
                     "Could not type the text: it is on the clipboard. To type next time, run parlox setup for "
                     "/dev/uinput (or: sudo usermod -aG input $USER, then log in again)."},
         .logs = {"failed to inject text: "}},
        {.name = "a session stopped before any audio",
         .heard = Heard::Nothing,
         .typed = {},
         .notices = {"Dictating...", "Transcribing...", "Transcription failed: no audio samples captured"},
         .logs = {"ERROR parloxd::dictation: transcription failed: no audio samples captured"},
         .history = 0,
         .refocused = false,
         .requested = false,
         .tones = {FeedbackTone::Start, FeedbackTone::Stop}},
        {.name = "an empty transcript: nothing typed, no history, no Done",
         .setup = [](Rig& r) { r.backend->answer_with(std::string()); },
         .typed = {},
         .notices = {"Dictating...", "Transcribing..."},
         .history = 0,
         .refocused = false},
        {.name = "with the overlay on only the failure notices are shown",
         .configure = [](config::Config& c) { c.general.overlay = true; },
         .setup = [](Rig& r) { r.backend->answer_with(fail("HTTP 500: the server broke")); },
         .typed = {},
         .notices = {},  // checked below: the recovery notice, then the toggle's own
         .logs = {"transcription failed: HTTP 500: the server broke"},
         .history = 0,
         .refocused = false,
         .tones = {FeedbackTone::Start, FeedbackTone::Stop},
         .recovery_files = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.configure);
        if (c.setup) c.setup(rig);

        // The first toggle must have answered before the focus moves, because starting is when the
        // session remembers window 1.
        ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
        EXPECT_EQ(rig.current(), ActivityState::Recording);
        // Where the window query is scripted to fail, the focus is left alone: setting it would
        // overwrite that failure and the second half of the session would no longer run against
        // it.
        if (c.focus_moves_to && rig.tracker->fake.focused_window()) rig.tracker->fake.set_focused(*c.focus_moves_to);
        if (c.heard == Heard::Speech) rig.speak(*clip_);
        // What follows is checked without waiting, so this reply must not come before the text is
        // delivered, the history written and the state cleared.
        const auto stopped = rig.toggle();
        ASSERT_EQ(state_of(stopped), ActivityState::Idle) << error_text(stopped);
        // The published state is kept apart from the locked one and could lag behind it, hence a
        // check of its own.
        EXPECT_EQ(current_state(rig.ctx->publisher), ActivityState::Idle);

        EXPECT_EQ(rig.journal->snapshot(), c.typed);
        if (c.clipboard) {
            EXPECT_EQ(rig.clipboard->text(), *c.clipboard);
        }
        // Picked by the start of its name. The first notice holds a path in the temporary home,
        // which the table cannot know, so its parts are compared instead. Renaming the case sends
        // it to the plain comparison, where its empty list would fail.
        if (std::string(c.name).starts_with("with the overlay")) {
            const auto bodies = rig.notices->bodies();
            ASSERT_EQ(bodies.size(), 2u);
            EXPECT_TRUE(bodies[0].starts_with("Transcription failed: ")) << bodies[0];
            EXPECT_NE(bodies[0].find("\nAudio saved to "), std::string::npos) << bodies[0];
            EXPECT_TRUE(bodies[0].ends_with("\nRetry with: parlox transcribe-recovery")) << bodies[0];
            EXPECT_EQ(bodies[1], "Transcription failed: HTTP 500: the server broke");
        } else {
            EXPECT_EQ(rig.notices->bodies(), c.notices);
        }
        for (const auto& l : c.logs) EXPECT_TRUE(rig.logs.contains(l)) << l << "\n" << rig.logs.joined_messages();
        for (const auto& l : c.absent_logs) EXPECT_FALSE(rig.logs.contains(l)) << l;
        // Counted on the scripted back end, so a dictation uploaded twice fails as well.
        EXPECT_EQ(rig.backend->calls().size(), c.requested ? 1u : 0u);
        EXPECT_EQ(rig.played(), c.tones);

        const auto history = rig.history();
        // Stops here when the count is wrong, so the entry checks below look at the one expected
        // entry.
        ASSERT_EQ(history.size(), c.history);
        if (!history.empty()) {
            EXPECT_EQ(history[0].text, c.delivered);
            EXPECT_EQ(history[0].backend, rig.ctx->config.general.backend);
            EXPECT_EQ(history[0].language, "en");
            EXPECT_GT(history[0].duration_secs, 0.0);
            EXPECT_LT(history[0].duration_secs, 5.0);
        }
        if (c.refocused) {
            // Must hold before the time is dereferenced below.
            ASSERT_TRUE(rig.tracker->focused_at);
            bool tried_focus = false;
            // Window 1 had the focus when recording began. Asking for 7, where the user is now,
            // would type into the wrong window.
            for (const auto& call : rig.tracker->fake.calls()) tried_focus = tried_focus || call.op == "focus_window 1";
            EXPECT_TRUE(tried_focus);
            // A window that took the focus gets a moment before the first key.
            if (*rig.first_key && !rig.logs.contains("failed to restore window focus")) {
                // Focus given at 0 ms and the first key at 100 ms passes, at 99 ms it fails. The
                // check is left out when no key went or the refocus failed, for then there is no
                // new window to wait for.
                EXPECT_GE(**rig.first_key - *rig.tracker->focused_at, 100ms);
            }
        } else {
            EXPECT_FALSE(rig.tracker->focused_at);
        }
        // The clip went to the recovery folder before the upload; it stays only for a failure.
        EXPECT_EQ(rig.recovery_files().size(), c.recovery_files);
        // Nothing of the session stays behind.
        rig.edit_state([](DaemonState& st) {
            // A value left in one of these fields would be found by the next session, such as an
            // old source window or language.
            EXPECT_FALSE(st.recovery);
            EXPECT_FALSE(st.capture);
            EXPECT_FALSE(st.source_window);
            EXPECT_FALSE(st.session_language);
            EXPECT_FALSE(st.recording_started);
        });
    }
}

TEST_F(DictationSession, TheClipWaitsInTheRecoveryFolderWhileItIsUploaded) {
    Rig rig;
    // Gets the recovery folder so that it can record what is there when the upload begins. The 10
    // s hold keeps the session in that phase while the test looks at it; `rig.backend` still gives
    // the answer.
    auto held = std::make_shared<GatedBackend>(rig.backend, 10s, rig.recovery_dir());
    rig.ctx->backend = held;
    ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
    rig.speak(*clip_);
    // The stopping toggle blocks until the upload ends, so it needs a thread of its own. Should an
    // assertion below return early, the future's destructor waits for that thread, and the hold
    // running out lets it finish.
    auto stopping = std::async(std::launch::async, [&] { return rig.toggle(); });
    // Up to 1000 waits of 10 ms, about 10 s in all, for the upload to begin.
    for (int i = 0; i < 1000 && !held->started->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held->started->load());
    // One file, holding the whole clip with its silent ends, sample for sample.
    ASSERT_EQ(held->seen->size(), 1u);
    EXPECT_EQ(held->seen->front(), *clip_);
    // Kept for comparison: the stop below must leave this same file in place and not write a
    // second one.
    const auto waiting = rig.recovery_files();
    ASSERT_EQ(waiting.size(), 1u);

    // A stop of the daemon now keeps that file and says where it is.
    rig.rt.block_on(keep_dictation_in_progress(rig.state, std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(rig.logs.contains("INFO parloxd::dictation: saved the dictation in progress to " + waiting[0].string() +
                                  "; recover it with 'parlox transcribe-recovery'"))
        << rig.logs.joined_messages();
    EXPECT_EQ(rig.recovery_files(), waiting);

    // Once the text is typed and in the history the file goes.
    held->released->store(true);
    // Follows the release; waiting for the reply first would sit out the rest of the hold.
    EXPECT_EQ(state_of(stopping.get()), ActivityState::Idle);
    EXPECT_EQ(rig.journal->snapshot(), std::vector<std::string>{"type hello world"});
    EXPECT_EQ(rig.history().size(), 1u);
    EXPECT_TRUE(rig.recovery_files().empty());
}

// The daemon stops with no second toggle, so the capture is still running and nothing has been
// written or uploaded before the call.
TEST_F(DictationSession, AStopOfTheDaemonWhileRecordingSavesWhatWasSaid) {
    struct Case {
        const char* name;
        bool speech;
        bool saved;
    };
    const Case cases[] = {
        {"speech is saved", true, true},
        {"an all-silent capture is not", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
        // The silent case has as many samples as the spoken one, so the difference in outcome
        // comes from the content and not the length.
        rig.speak(c.speech ? *clip_ : Samples(clip_->size(), 0));
        // The limit is a point in time, not a duration, so it is counted from now.
        rig.rt.block_on(keep_dictation_in_progress(rig.state, std::chrono::steady_clock::now() + 5s));
        const auto files = rig.recovery_files();
        ASSERT_EQ(files.size(), c.saved ? 1u : 0u) << rig.logs.joined_messages();
        if (c.saved) {
            auto back = audio::read_recovery_audio(files[0]);
            ASSERT_TRUE(back);
            // Equality shows that the chunks still on their way when the stop came were collected
            // too.
            EXPECT_EQ(*back, *clip_);
            EXPECT_TRUE(rig.logs.contains("saved the dictation in progress to " + files[0].string()));
        } else {
            EXPECT_FALSE(rig.logs.contains("saved the dictation in progress"));
        }
        // Saving for later must not start a transcription.
        EXPECT_TRUE(rig.backend->calls().empty());
    }
    // Command mode's recording is not a dictation: nothing to save.
    Rig rig;
    // Sets the state alone, with no capture and no session behind it, which is what the saving
    // code has to tell from a dictation.
    rig.edit_state([](DaemonState& st) { st.state = ActivityState::Recording; });
    rig.rt.block_on(keep_dictation_in_progress(rig.state, std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(rig.recovery_files().empty());
}

TEST_F(DictationSession, TheStartingTogglesLanguageHoldsForTheWholeSession) {
    Rig rig;
    // Given in odd case on purpose: the code is normalised to "en-US" before it reaches the back
    // end, the log and the history.
    ASSERT_EQ(state_of(rig.toggle("EN-us")), ActivityState::Recording);
    rig.speak(*clip_);
    // The late "de" is warned about and dropped, but the toggle still stops the session as usual.
    ASSERT_EQ(state_of(rig.toggle("de")), ActivityState::Idle);
    ASSERT_EQ(rig.backend->calls().size(), 1u);
    EXPECT_EQ(rig.backend->calls()[0].options.language, "en-US");
    EXPECT_TRUE(rig.logs.contains("WARN parloxd::dictation: language override 'de' ignored \u2014 this session was "
                                  "started with 'en-US'; pass -l on the toggle that starts recording"));
    ASSERT_EQ(rig.history().size(), 1u);
    EXPECT_EQ(rig.history()[0].language, "en-US");
}

// A refused toggle must leave nothing half started: the state is as before, no capture is stored
// and no microphone stream is open. The last matters most where opening itself fails.
TEST_F(DictationSession, RefusalsLeaveTheDaemonAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::optional<std::string> language;
        // Compared as a prefix, since the capture error goes on with a cause.
        std::string error;
        ActivityState after = ActivityState::Idle;
    };
    const std::vector<Case> cases = {
        {"an invalid language", {}, "e1",
         "invalid language 'e1': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'"},
        {"a microphone that does not open",
         [](Rig& r) { r.audio.script_build(kMic, {parlox::testing::FakeBuild::Kind::Fail}); }, std::nullopt,
         "Failed to start audio capture: "},
        {"a selection read aloud",
         [](Rig& r) {
             // State and handle are set without a kind. That makes it a reading the user asked
             // for, which blocks the toggle; the agent reply in the next test carries a kind and
             // gives way.
             r.edit_state([](DaemonState& st) {
                 st.state = ActivityState::Speaking;
                 st.read_aloud = std::make_shared<ReadAloudHandle>();
             });
         },
         std::nullopt, "cannot toggle while reading aloud \u2014 cancel read-aloud first", ActivityState::Speaking},
        {"a meeting recording",
         [](Rig& r) { r.ctx->meeting_recording.store(true); }, std::nullopt,
         "A recording is in progress. Dictation is off until you stop it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.setup) c.setup(rig);
        const auto reply = rig.toggle(c.language);
        EXPECT_TRUE(error_text(reply).starts_with(c.error)) << error_text(reply);
        EXPECT_EQ(rig.current(), c.after);
        rig.edit_state([](DaemonState& st) { EXPECT_FALSE(st.capture); });
        EXPECT_EQ(rig.audio.live_streams(kMic), 0u);
        if (std::string(c.name).starts_with("a streaming")) {
            EXPECT_TRUE(rig.audio.builds().empty());
        }
    }
}

TEST_F(DictationSession, AToggleStopsASpokenAgentReplyAndRecords) {
    Rig rig;
    // The test keeps its own reference, so the stop flag can still be read after the daemon state
    // has let the handle go.
    auto reply = std::make_shared<ReadAloudHandle>();
    rig.edit_state([&](DaemonState& st) {
        st.state = ActivityState::Speaking;
        st.read_aloud = reply;
        // The one difference from the refused read-aloud case above, and so what lets the toggle
        // go ahead.
        st.read_aloud_kind = kReadAloudAgentReply;
    });
    EXPECT_EQ(state_of(rig.toggle()), ActivityState::Recording);
    // Speech is ended by raising this flag for its player to see.
    EXPECT_TRUE(reply->stop.load());
    EXPECT_TRUE(rig.logs.contains("toggle: stopped an agent reply to go ahead"));
    // Ends the session, so that the Rig is not torn down with a recording running.
    EXPECT_EQ(state_of(rig.cancel()), ActivityState::Idle);
}

TEST_F(DictationSession, AThirdToggleWhileTranscribingIsRefusedAndTheSessionFinishes) {
    Rig rig;
    // The 400 ms are the window in which the third toggle and the cancel must arrive. With an
    // answer given at once, the session could be idle again and the toggle would start a new
    // recording.
    rig.ctx->backend = std::make_shared<GatedBackend>(rig.backend, 400ms);
    ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
    rig.speak(*clip_);
    auto stopping = std::async(std::launch::async, [&] { return rig.toggle(); });
    // Waits for the second toggle to have gathered the audio. Sent sooner, the third toggle could
    // find the daemon still recording and become the one that stops it.
    ASSERT_TRUE(rig.logs.wait_for("collected "));
    EXPECT_EQ(error_text(rig.toggle("fr")), "cannot toggle while transcribing");
    EXPECT_TRUE(rig.logs.contains(
        "language override 'fr' ignored \u2014 daemon is still transcribing the previous session"));
    // A cancel cannot drop a batch transcription either.
    EXPECT_EQ(error_text(rig.cancel()), "invalid state transition from transcribing on cancel");
    // Neither refused command disturbed the session: it ends normally and delivers its text once.
    EXPECT_EQ(state_of(stopping.get()), ActivityState::Idle);
    EXPECT_EQ(rig.journal->snapshot(), std::vector<std::string>{"type hello world"});
    EXPECT_EQ(rig.history().size(), 1u);
}

TEST_F(DictationSession, CancelDropsTheRecordingAndEverythingPending) {
    Rig rig;
    EXPECT_EQ(error_text(rig.cancel()), "invalid state transition from idle on cancel");

    ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
    rig.speak(*clip_);
    // Kept by the test as well, because the cancel clears the state's own pointer after raising
    // the flag.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Pending work of three kinds is planted at once, so a single cancel has to clear and log each
    // of them.
    rig.edit_state([&](DaemonState& st) {
        st.stream_stop = stop;
        st.pending_command_mode = PendingCommandMode{"selected", {}};
        st.pending_llm_command = PendingLlmCommand{"tidy"};
        st.pending_agent_turn = PendingAgentTurn{"claude"};
    });
    EXPECT_EQ(state_of(rig.cancel()), ActivityState::Idle);
    EXPECT_TRUE(stop->load());
    for (const char* line : {"cancel: discarded command mode session", "cancel: discarded llm-command 'tidy' session",
                             "cancel: discarded agent 'claude' voice turn", "cancelled recording"}) {
        EXPECT_TRUE(rig.logs.contains(line)) << line;
    }
    rig.edit_state([](DaemonState& st) {
        EXPECT_FALSE(st.capture);
        EXPECT_FALSE(st.stream_stop);
        EXPECT_FALSE(st.pending_command_mode || st.pending_llm_command || st.pending_agent_turn);
        EXPECT_FALSE(st.source_window || st.session_language);
    });
    // No "Transcribing..." between the two: the audio is thrown away, not sent.
    EXPECT_EQ(rig.notices->bodies(), (std::vector<std::string>{"Dictating...", "Dictation cancelled"}));
    EXPECT_TRUE(rig.backend->calls().empty());
    EXPECT_TRUE(rig.journal->snapshot().empty());
    EXPECT_TRUE(rig.history().empty());
    // The microphone is let go.
    EXPECT_TRUE(parlox::testing::eventually([&] { return rig.audio.live_streams(kMic) == 0; }));
}

TEST_F(DictationSession, AStopDiscardsPendingRecordsAndFinishesTheCaptureAsADictation) {
    Rig rig;
    ASSERT_EQ(state_of(rig.toggle()), ActivityState::Recording);
    rig.speak(*clip_);
    // Planted while recording, as if the session had been started for that command. The plain
    // toggle drops the record but keeps the audio, which is then typed as an ordinary dictation.
    rig.edit_state([](DaemonState& st) { st.pending_llm_command = PendingLlmCommand{"tidy"}; });
    EXPECT_EQ(state_of(rig.toggle()), ActivityState::Idle);
    EXPECT_TRUE(rig.logs.contains("toggle-stop: discarded llm-command 'tidy' session"));
    EXPECT_EQ(rig.journal->snapshot(), std::vector<std::string>{"type hello world"});
}

// The pipeline takes the audio as it comes and delivers the text itself. The toggle must end the
// session properly both when the task has already gone idle and when it has not, and the log line
// tells the two apart.
TEST_F(DictationSession, AStreamingSessionRunsThroughThePipelineSeam) {
    struct Case {
        const char* name;
        bool finishes_itself;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"the task ends the session itself", true,
         "INFO parloxd::dictation: transcription complete (pipeline-finalized): 20 chars"},
        {"the toggle ends it", false, "INFO parloxd::dictation: transcription complete: 20 chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // History is off here, as the test looks at the hand-over and not at what is stored.
        Rig rig([](config::Config& cfg) { cfg.general.history = false; });
        auto pipeline = std::make_shared<FakePipeline>();
        pipeline->finishes_itself = c.finishes_itself;
        rig.ctx->backend = std::make_shared<StreamingStandIn>();
        rig.ctx->dictation_pipeline = pipeline;

        ASSERT_EQ(state_of(rig.toggle("de")), ActivityState::Recording);
        // Checked straight after the first toggle: the pipeline is started as part of it, not when
        // recording stops.
        ASSERT_TRUE(pipeline->settings_seen);
        EXPECT_EQ(pipeline->settings_seen->session_language, "de");
        EXPECT_EQ(pipeline->settings_seen->options_language, "de");
        EXPECT_EQ(pipeline->settings_seen->source_window, std::optional<std::string>("1"));
        std::shared_ptr<std::atomic<bool>> stop;
        rig.edit_state([&](DaemonState& st) {
            EXPECT_TRUE(st.pipeline_task);
            // Copied out so it can be compared once the lock is released.
            stop = st.stream_stop;
        });
        ASSERT_TRUE(stop);
        // Same pointer, so a stop raised through the daemon state is seen by the pipeline.
        EXPECT_EQ(pipeline->settings_seen->session_stop, stop);
        // Pre-focused as the recording starts.
        EXPECT_TRUE(rig.tracker->focused_at);

        rig.audio.push(kMic, Samples(1600, 100));
        // Stopping closes the audio channel, which ends the pipeline's read loop; the toggle then
        // waits for the task's result.
        EXPECT_EQ(state_of(rig.toggle()), ActivityState::Idle);
        // The chunk pushed just before the stop arrives whole, neither cut nor counted twice.
        EXPECT_EQ(pipeline->samples_seen, 1600u);
        EXPECT_TRUE(rig.logs.contains(c.log)) << rig.logs.joined_messages();
        EXPECT_TRUE(rig.backend->calls().empty());
        rig.edit_state([](DaemonState& st) {
            EXPECT_FALSE(st.stream_stop);
            EXPECT_FALSE(st.pipeline_task);
        });
    }
}

}  // namespace

namespace {

// Loud enough for the energy detector, then digital silence.
Samples loud(std::size_t n) { return Samples(n, 3000); }

// Calls the capture loop directly with made-up samples, so it needs no speech fixture and runs
// where the session tests are skipped.
TEST(SessionAudioCapture, EndsOnSilenceOnTheClosedChannelAndDropsLateChunks) {
    struct Case {
        const char* name;
        std::vector<Samples> chunks;  // queued before the capture is read
        bool close_channel;           // a second press or a cancel stopped the capture
        std::size_t returned;         // samples given back
        bool auto_stop;
    };
    // In the first case each chunk lasts 100 ms at 16 kHz. One loud chunk and two silent ones
    // reach the 200 ms limit, so 3 x 1600 = 4800 samples come back, the closing silence included,
    // and the fourth chunk is left out.
    const std::vector<Case> cases = {
        // 200 ms of silence after speech stops it; the chunk after that is dropped.
        {"silence after speech", {loud(1600), Samples(1600), Samples(1600), loud(1600)}, false, 4800, true},
        {"a stop while still talking", {loud(1600), loud(1600)}, true, 3200, false},
        {"nothing captured", {}, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig([](config::Config& cfg) {
            // An energy detector takes the constant level of loud() for speech, so the case does
            // not depend on a real voice.
            cfg.audio.vad = "rms";
            cfg.general.silence_timeout_ms = 200;
        });
        auto capture = rig.rt.block_on(audio::start_capture(rig.rt.blocking(), kMic, std::nullopt, rig.ctx->audio_devices));
        ASSERT_TRUE(capture) << capture.error().full_text();
        // Gives the auto-stop a capture to let go. The samples under test come from the channel
        // below and not from this microphone.
        rig.edit_state([&](DaemonState& st) { st.capture = std::move(*capture); });

        // Room for 16 chunks, more than the longest case queues, so try_send cannot find the
        // channel full.
        auto [tx, rx] = runtime::make_channel<audio::AudioChunk>(16);
        for (const auto& chunk : c.chunks) ASSERT_EQ(tx.try_send(chunk), runtime::TrySend::Sent);
        // Dropping the sender closes the channel, but what is queued can still be read: two chunks
        // give 3200 samples. Where the sender stays, silence is the one thing that can end the
        // read, and the 5 s limit catches a capture that misses it.
        if (c.close_channel) tx = {};
        auto samples = rig.rt.block_on(
            runtime::with_timeout(5s, capture_session_audio("command mode", rig.ctx, rig.state, std::move(rx))));
        // Fails when the time limit ran out, before the size is looked at.
        ASSERT_TRUE(samples);
        EXPECT_EQ(samples->size(), c.returned);
        EXPECT_EQ(rig.logs.contains("INFO parloxd::dictation: command mode: silence auto-stop"), c.auto_stop);
        EXPECT_TRUE(rig.logs.contains("INFO parloxd::dictation: command mode audio: ")) << rig.logs.joined_messages();
        // The auto-stop lets the microphone go; otherwise whoever stopped it holds it.
        bool held = false;
        rig.edit_state([&](DaemonState& st) { held = st.capture.has_value(); });
        EXPECT_EQ(held, !c.auto_stop);
        if (c.auto_stop) {
            EXPECT_EQ(rig.audio.live_streams(kMic), 0u);
            // The capture owned the receiver, so its end closes the channel for the sender. Asked
            // just for the auto-stop, since in the other cases the test has already given up its
            // sender.
            EXPECT_TRUE(tx.is_closed());
        }
    }
}

}  // namespace
