// The event loop on the in-memory terminal: how long it waits, the
// highlight's end, which events draw, job results waking it, signals ending
// it, and input from before the first frame thrown away.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <agentbridge/bridge.hpp>

#include "app_fixture.hpp"
#include "cli/tui/agent.hpp"
#include "cli/tui/mod.hpp"
#include "support/agent_bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/json_text.hpp"
#include "tuikit/test_backend.hpp"

namespace parlox::cli::tui {
namespace {

using std::chrono::milliseconds;
using testing::AppTest;
using testing::FakeHandOver;
using testing::RecordingLauncher;

// poll_timeout is asked with nothing but the app, so each case arranges its state and compares one
// number: 33 ms where the microphone is shown, 100 ms while something runs or waits, 200 ms
// otherwise.
TEST_F(AppTest, PollTimeOutsFollowTheScreenAndWhatRuns) {
    struct Case {
        const char* name;
        std::function<void(App&)> arrange;
        long ms;
    };
    // Pushes the screen and fills its state, which are two separate things: the case named without
    // its state pushes the screen and leaves app.setup empty, and must still get 200.
    const auto on_setup = [this](App& app) {
        push_screen(app, Screen::Setup);
        app.setup = wizard();
    };
    const Case cases[] = {
        {"mic", [](App& app) { push_screen(app, Screen::Mic); }, 33},
        {"setup on its microphone step", [&](App& app) { on_setup(app); app.setup->step = 4; }, 33},
        {"setup animating", [&](App& app) { on_setup(app); app.setup->key_test_running = true; }, 100},
        {"setup downloading", [&](App& app) { on_setup(app); app.setup->download = DownloadEntry{1, "x"}; }, 100},
        {"setup idle", [&](App& app) { on_setup(app); }, 200},
        {"setup without its state", [](App& app) { push_screen(app, Screen::Setup); }, 200},
        {"home idle", [](App& app) { pop_screen(app); }, 200},
        {"config, a key test running", [](App& app) { app.config.key_tests["groq.api_key"].running = true; }, 100},
        {"config, a switch waiting", [](App& app) { app.profiles.pending = PendingSwitch{}; }, 100},
        {"history, a setup download behind it",
         [this](App& app) {
             // The wizard has state here but another screen is on top. Its download still asks for
             // 100 ms, so the choice cannot look at the top screen only.
             app.setup = wizard();
             app.setup->download = DownloadEntry{1, "x"};
             push_screen(app, Screen::History);
         },
         100},
        {"config, the wizard's checks waiting", [this](App& app) {
             app.setup = wizard();
             app.setup->step = 12;
         }, 100},
    };
    for (const Case& c : cases) {
        App app = make_app();
        c.arrange(app);
        EXPECT_EQ(poll_timeout(app).count(), c.ms) << c.name;
    }
}

// Time is passed in rather than slept through, so the test can step to exact moments. update
// clears the highlight and returns true once its time is up; left gives what remains of it.
TEST_F(AppTest, AHighlightGoesAHundredAndFiftyMillisecondsAfterItWasSeen) {
    App app = make_app();
    HighlightTimer timer;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(timer.update(app, t0));
    EXPECT_EQ(timer.left(t0), std::nullopt);
    app.highlight = "general.language";
    // The first update that sees the highlight starts its clock, here at t0; setting app.highlight
    // does not. At t0 + 100 ms, 150 - 100 = 50 ms are left.
    EXPECT_FALSE(timer.update(app, t0));
    EXPECT_EQ(timer.left(t0 + milliseconds(100)), milliseconds(50));
    EXPECT_FALSE(timer.update(app, t0 + milliseconds(149)));
    EXPECT_TRUE(app.highlight);
    EXPECT_TRUE(timer.update(app, t0 + milliseconds(150)));
    EXPECT_FALSE(app.highlight);
    EXPECT_EQ(timer.left(t0 + milliseconds(151)), std::nullopt);
    // Cleared in between (a key): the clock starts again with the next one.
    app.highlight = "a";
    (void)timer.update(app, t0 + milliseconds(200));
    app.highlight.reset();
    (void)timer.update(app, t0 + milliseconds(210));
    app.highlight = "b";
    // b is first seen at 355 ms, so it lasts until 355 + 150 = 505. A clock left over from a,
    // begun at 200, would have run out at 350 and cleared b at once.
    EXPECT_FALSE(timer.update(app, t0 + milliseconds(355)));
    EXPECT_FALSE(timer.update(app, t0 + milliseconds(504)));
    EXPECT_TRUE(timer.update(app, t0 + milliseconds(505)));
}

// What a job sends, in words, for comparing what the loop finds waiting.
std::string waiting_event(const AppEvent& event) {
    // Peak and window appear only when set, so a text without them also shows that folding added
    // none. The casts cut decimals off, which loses nothing for the whole numbers sent here.
    if (const auto* m = std::get_if<app_event::MeterReadingEvent>(&event)) {
        const std::string job = "meter " + std::to_string(m->job) + " ";
        if (const auto* l = std::get_if<meter_reading::Level>(&m->reading)) {
            std::string text = job + "level " + std::to_string(static_cast<int>(l->dbfs));
            if (l->peak_dbfs) text += " peak " + std::to_string(static_cast<int>(*l->peak_dbfs));
            if (l->window) text += " window " + std::to_string(static_cast<int>(l->window->speech_dbfs.value_or(0)));
            return text;
        }
        return job + (std::holds_alternative<meter_reading::Opened>(m->reading) ? "opened" : "failed");
    }
    if (const auto* d = std::get_if<app_event::DownloadProgress>(&event)) {
        return "download " + std::to_string(d->job) + (d->message.ended ? " ended" : " at " + std::to_string(d->message.done));
    }
    return "other";
}

// Sends events into a channel that is not being drained, then drains it once and compares the
// words. Folding joins a new level or progress with a waiting one of the same job, which keeps the
// queue short while the loop is blocked.
TEST(ResultsChannelFolding, WhileTheLoopIsHeldUpOneLevelAndOneProgressWaitPerJob) {
    using app_event::DownloadProgress;
    using app_event::MeterReadingEvent;
    const auto level = [](std::uint64_t job, float db, std::optional<float> peak = {}, std::optional<float> speech = {}) {
        meter_reading::Level l{db, peak, {}};
        if (speech) l.window = MicAnalysis{.speech_dbfs = speech};
        return AppEvent(MeterReadingEvent{job, l});
    };
    const auto progress = [](std::uint64_t job, std::uint64_t done, bool ended = false) {
        return AppEvent(DownloadProgress{job, DownloadMessage{.ended = ended, .done = done}});
    };
    struct Case {
        std::string name;
        std::vector<AppEvent> sent;
        std::vector<std::string> waiting;
    };
    std::vector<AppEvent> thousand{AppEvent(MeterReadingEvent{1, meter_reading::Opened{"mic", 16000, 1}})};
    // Only the level with i == 500 carries a peak, -3. It must survive the 499 levels that come
    // after it.
    for (int i = 0; i < 1000; ++i) thousand.push_back(level(1, -60, i == 500 ? std::optional<float>(-3) : std::nullopt));
    // A folded level takes its value from the latest and the loudest peak of those joined. In the
    // second case -40, -50, -45 give level -45, peaks -30 and -35 give -30, and the only window
    // stays. Where no peak was sent the level itself stands in: -40 then -42 gives level -42 peak
    // -40. The joined event keeps the place of the first, so job 1 stays before job 2. A failure
    // is a barrier: the -41 after it is not joined with the -40 before it.
    const Case cases[] = {
        {"a thousand levels after the opening: one, with the loudest peak", thousand,
         {"meter 1 opened", "meter 1 level -60 peak -3"}},
        {"the later level, the louder peak, the earlier window when the later has none",
         {level(1, -40, -30, -20), level(1, -50), level(1, -45, -35)},
         {"meter 1 level -45 peak -30 window -20"}},
        {"two jobs fold apart", {level(1, -40), level(2, -50), level(1, -42)},
         {"meter 1 level -42 peak -40", "meter 2 level -50"}},
        {"a failure keeps its place", {level(1, -40), AppEvent(MeterReadingEvent{1, meter_reading::Failed{"gone", false, {}}}), level(1, -41)},
         {"meter 1 level -40", "meter 1 failed", "meter 1 level -41"}},
        {"progress folds, its end does not", {progress(3, 10), progress(3, 20), progress(3, 30, true), progress(4, 5)},
         {"download 3 at 20", "download 3 ended", "download 4 at 5"}},
        {"other events never fold", {AppEvent(app_event::Tick{}), AppEvent(app_event::Tick{})}, {"other", "other"}},
    };
    for (const Case& c : cases) {
        ResultsChannel results;
        const ResultsChannel::Sender sender = results.sender();
        // Held up: as many events wait as a loop that keeps up never leaves.
        for (std::size_t i = 0; i < kResultsBeforeFolding; ++i) ASSERT_TRUE(sender.send(app_event::Tick{}));
        for (const AppEvent& e : c.sent) ASSERT_TRUE(sender.send(e)) << c.name;
        std::vector<std::string> waiting;
        for (const AppEvent& e : results.drain()) waiting.push_back(waiting_event(e));
        // The ticks put in first come out first and unjoined, so they stand before the case's own
        // lines.
        std::vector<std::string> expected(kResultsBeforeFolding, "other");
        expected.insert(expected.end(), c.waiting.begin(), c.waiting.end());
        EXPECT_EQ(waiting, expected) << c.name;
    }
    // Fewer waiting: every reading kept, as the loop takes them.
    ResultsChannel results;
    const ResultsChannel::Sender sender = results.sender();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.send(level(1, -60)));
    EXPECT_EQ(results.drain().size(), 10u);
}

class LoopTest : public AppTest {
public:
    // The order of members matters: terminal is built from backend, and effects from hand_over and
    // launcher, so those are declared before them.
    tuikit::TestBackend backend{tuikit::Size{100, 30}};
    tuikit::Terminal terminal{backend};
    RecordingLauncher launcher;
    FakeHandOver hand_over;
    ResultsChannel results;
    EffectContext effects{hand_over, launcher, SystemPrograms{}, {}, [] { return std::optional<std::string>("t"); }};

    // Runs the loop for `passes` passes at most.
    Status run(App& app, int passes, std::function<void(int)> each = {}) {
        // LoopParts is made anew for each run, while backend, terminal and results live on in the
        // fixture. Frame counts therefore add up over two runs in one test.
        LoopParts parts{app, backend, terminal, effects, results, ColorLevel::Ansi16, 0, unicode_glyphs()};
        int done = 0;
        // Returning false ends the loop. done is raised first, so each sees 1 for the first pass
        // and is also called for the last one.
        parts.after_pass = [&] {
            ++done;
            if (each) each(done);
            return done < passes;
        };
        return run_loop(parts);
    }

    static tuikit::KeyEvent key(char32_t c, tuikit::KeyKind kind = tuikit::KeyKind::Press) {
        tuikit::KeyEvent k;
        k.ch = c;
        k.kind = kind;
        return k;
    }
};

TEST_F(LoopTest, RepeatsAndReleasesDrawNothing) {
    App app = make_app();
    backend.push(key(U'x', tuikit::KeyKind::Release));
    backend.push(key(U'x', tuikit::KeyKind::Repeat));
    backend.push(tuikit::PasteEvent{"q"});
    ASSERT_TRUE(run(app, 4));
    EXPECT_EQ(backend.frames(), 1u);
    EXPECT_FALSE(app.quit) << "a pasted q is no key";
    backend.push(key(U'x'));
    ASSERT_TRUE(run(app, 2));
    EXPECT_EQ(backend.frames(), 3u) << "the first frame of this run, then the key";
}

TEST_F(LoopTest, AResizeRedrawsAtTheNewSize) {
    App app = make_app();
    ASSERT_TRUE(run(app, 1));
    backend.resize(tuikit::Size{50, 15});
    ASSERT_TRUE(run(app, 2));
    EXPECT_EQ(backend.screen().area().width, 50);
    // Row 7 is the middle one of 15, counted from 0. The message is 42 characters long, so it fits
    // on one row of 50.
    EXPECT_NE(backend.lines()[7].find("parlox needs 60x18, this terminal is 50x15"), std::string::npos);
}

TEST_F(LoopTest, QuitEndsTheLoopAfterItsFrame) {
    App app = make_app();
    tuikit::KeyEvent ctrl_c = key(U'c');
    ctrl_c.modifiers.ctrl = true;
    backend.push(ctrl_c);
    // Ten passes are only an upper bound. Quitting is an ordinary end: the Status is good and the
    // sign of it is app.quit.
    ASSERT_TRUE(run(app, 10));
    EXPECT_TRUE(app.quit);
}

TEST_F(LoopTest, AJobResultWakesTheLoopAndAStatusThatChangesNothingDrawsNothing) {
    App app = make_app();
    app.status = daemon_status::NotRunning{};  // the status sent below again
    const ResultsChannel::Sender sender = results.sender();
    std::size_t frames_after_status = 0;
    const auto started = std::chrono::steady_clock::now();
    // Pass 1 sends an error, which pass 2 takes and draws as frame 2. The hook then notes the
    // count, before it sends the status, and pass 3 takes that status without drawing, so the
    // total stays 2.
    ASSERT_TRUE(run(app, 3, [&](int pass) {
        if (pass == 1) sender.send(app_event::Error{"something"});
        if (pass == 2) {
            frames_after_status = backend.frames();
            sender.send(app_event::Status{daemon_status::NotRunning{}});
        }
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(frames_after_status, 2u) << "another result draws";
    EXPECT_EQ(backend.frames(), 2u) << "the same status again changes nothing";
}

// The loop with `signals` waiting on its signal descriptor; `passes` ends it
// after so many passes (0: never). `continued` counts the SIGCONTs it took.
Status run_with_signals(LoopTest& t, App& app, std::vector<int> signals, int passes, int& continued) {
    int fds[2];
    if (::pipe(fds) != 0) return fail("no pipe");
    LoopParts parts{app, t.backend, t.terminal, t.effects, t.results, ColorLevel::Ansi16, 0, unicode_glyphs()};
    parts.signal_fd = fds[0];
    // Hands the list over once. Later calls get an empty list, so the same signal is not delivered
    // twice.
    parts.take_signals = [&] { return std::exchange(signals, {}); };
    parts.continued = [&]() -> Status {
        ++continued;
        return {};
    };
    int done = 0;
    // With 0 passes after_pass stays unset, so a signal has to end the loop.
    if (passes > 0) parts.after_pass = [&] { return ++done < passes; };
    // The byte is written before the loop starts, so the descriptor is ready at the first wait and
    // the test needs no second thread. Both ends are closed whether the loop succeeds or fails.
    Status result = ::write(fds[1], "x", 1) == 1 ? run_loop(parts) : fail("no write");
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
}

TEST_F(LoopTest, ASignalStopsTheLoopWithItsName) {
    App app = make_app();
    int continued = 0;
    // The order shows both outcomes: SIGCONT goes to the continued hook and the loop carries on,
    // then SIGTERM ends it with an error Status that names the signal.
    const Status result = run_with_signals(*this, app, {SIGCONT, SIGTERM}, 0, continued);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "stopped by SIGTERM");
    EXPECT_EQ(continued, 1);
}

TEST_F(LoopTest, AfterAStopTheTerminalIsTakenBackAndPaintedAgain) {
    App app = make_app();
    int continued = 0;
    const Status result = run_with_signals(*this, app, {SIGCONT}, 2, continued);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(backend.frames(), 2u) << "no key came, yet the screen is drawn again";
}

// Colours that come after the first frame are drawn at once, without a key;
// colours that change nothing draw nothing. The answer is asked for until
// it comes, and then no more.
TEST_F(LoopTest, ColoursThatComeLateAreDrawnOnceTheyCame) {
    const ColorFlags light = light_background_flag | background_known_flag;
    const struct {
        const char* name;
        bool over;  // the wait for them ended before the loop began
        ColorFlags late;
        std::size_t frames;
    } cases[] = {
        {"other colours", false, light, 2},
        {"the same colours", false, 0, 1},
        {"what came by the end of the wait", true, light, 1},
    };
    for (const auto& c : cases) {
        App app = make_app();
        pop_screen(app);
        // backend is shared by the cases, so frames are counted from here.
        const std::size_t before = backend.frames();
        LoopParts parts{app, backend, terminal, effects, results, ColorLevel::TrueColor, 0, unicode_glyphs()};
        int asked = 0;
        const auto now = std::chrono::steady_clock::now();
        // The time is the end of the wait: now means it is over already, a minute on means it
        // should not run out during the test.
        parts.late_colors = LoopParts::LateColors{c.over ? now : now + std::chrono::minutes(1),
                                                  [&](bool over) -> std::optional<ColorFlags> {
                                                      EXPECT_EQ(over, c.over) << c.name;
                                                      // ++asked stands first so that a call is counted
                                                      // even when over is true. While the wait lasts,
                                                      // calls 1 and 2 bring nothing and call 3 brings the
                                                      // colours; once it is over the first call must
                                                      // answer.
                                                      if (++asked < 3 && !over) return std::nullopt;
                                                      return c.late;
                                                  }};
        int done = 0;
        // Six passes leave room after the third question, so a loop that went on asking would push
        // asked past 3.
        parts.after_pass = [&] { return ++done < 6; };
        ASSERT_TRUE(run_loop(parts));
        EXPECT_EQ(asked, c.over ? 1 : 3) << c.name;
        EXPECT_EQ(parts.flags, c.late) << c.name;
        EXPECT_FALSE(parts.late_colors) << c.name;
        // Light colours at the third question cost a second frame. Flags of 0 equal the ones the
        // loop began with, so there is no redraw. With the wait over, the colours are in before
        // the first frame, which is then the only one.
        EXPECT_EQ(backend.frames() - before, c.frames) << c.name;
    }
}

TEST_F(LoopTest, InputFromBeforeTheFirstFrameIsDropped) {
    backend.push(key(U'q'));
    backend.push(key(U'w'));
    ASSERT_TRUE(drop_early_input(backend));
    EXPECT_FALSE(backend.next_event());
}

TEST_F(LoopTest, WithHomeOnTopAndNothingRunningItWakesFiveTimesASecond) {
    App app = make_app();
    pop_screen(app);
    // Five waits of 200 ms each can only take longer on a busy machine, never
    // shorter: a loop that spins, or wakes early, ends before a second is up.
    int passes = 0;
    const auto start = std::chrono::steady_clock::now();
    LoopParts parts{app, backend, terminal, effects, results, ColorLevel::Ansi16, 0, unicode_glyphs()};
    // Passes 1 to 5 return true and the sixth ends the loop, with five waits by then. The 30
    // seconds only bound a very slow run.
    parts.after_pass = [&] {
        ++passes;
        return passes <= 5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
    };
    ASSERT_TRUE(run_loop(parts));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(passes, 6) << "the idle loop stopped waking by itself";
    // 5 * 200 - 20 = 980 ms: the 20 ms are slack for coarse timers.
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 200 - 20));
    EXPECT_EQ(backend.frames(), 1u) << "an idle loop draws once";
}


// The loop with a real bridge on a temporary socket and a peer.
class AgentLoopTest : public LoopTest {
protected:
    // client is declared after bridge, so it is destroyed first, while the bridge still exists.
    std::unique_ptr<agentbridge::Bridge> bridge;
    std::optional<parlox::testing::AgentBridgeClient> client;

    void SetUp() override {
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        EnvSnapshot env{{"PARLOX_AGENT_SOCKET", (dir / "agent" / "parlox.sock").string()}};
        auto started = start_agent_bridge(env);
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
        client = parlox::testing::AgentBridgeClient::connect(bridge->path());
        ASSERT_TRUE(client);
        // The bridge speaks first. Reading its greeting here keeps it out of the answers the tests
        // wait for.
        const auto hello = client->read_line();
        ASSERT_TRUE(hello && parlox::testing::json_value(*hello, ""));
    }

    Status run_with_bridge(App& app, int passes) {
        LoopParts parts{app, backend, terminal, effects, results, ColorLevel::Ansi16, 0, unicode_glyphs()};
        parts.bridge = bridge.get();
        int done = 0;
        parts.after_pass = [&] { return ++done < passes; };
        return run_loop(parts);
    }
};

TEST_F(AgentLoopTest, RequestsAfterTheQuitKeyAreAnsweredIgnoredAndNotApplied) {
    App app = make_app();
    pop_screen(app);
    const std::uint64_t quit = client->send_key("q");
    const std::uint64_t help = client->send_key("?");
    // Both requests must be waiting before the loop starts. Otherwise the loop could quit on q
    // before ? arrives, and the ignored answer would not be tested.
    ASSERT_TRUE(parlox::testing::eventually([&] { return bridge->waiting() == 2; }));
    ASSERT_TRUE(run_with_bridge(app, 100));
    EXPECT_TRUE(app.quit);
    EXPECT_FALSE(app.dialog) << "the ? after q was not applied";
    auto ack = client->wait_for_ack_text(help);
    ASSERT_TRUE(ack);
    EXPECT_EQ(parlox::testing::json_value(*ack, "/status"), "ignored");
    // The q itself was applied: the last tree sent names it.
    auto after = client->wait_for_snapshot_text_after(quit);
    EXPECT_TRUE(after);
}

TEST_F(AgentLoopTest, AnAppliedKeyIsConfirmedByTheTreeItChanged) {
    App app = make_app();
    pop_screen(app);
    const std::uint64_t help = client->send_key("?");
    ASSERT_TRUE(parlox::testing::eventually([&] { return bridge->waiting() == 1; }));
    // One pass is enough: the waiting request is applied before the pass draws, so the one frame
    // already has the dialog.
    ASSERT_TRUE(run_with_bridge(app, 1));
    ASSERT_TRUE(app.dialog);
    // Waits for a tree that comes after the key's number, not an older one from before the dialog
    // opened.
    auto shown = client->wait_for_snapshot_text_after(help);
    ASSERT_TRUE(shown);
    const auto dialog = parlox::testing::find_json_node_text(*shown, "dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(parlox::testing::json_value(*dialog, "/label"), "Keys");
    EXPECT_EQ(backend.frames(), 1u) << "one pass, one frame";
}

}  // namespace
}  // namespace parlox::cli::tui
