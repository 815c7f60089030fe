/*
 * Tests the X11 tracker against a private Xvfb server, with a small window manager helper that
 * maps windows, sets the active window and class properties, and reads the input focus back. The
 * tracker reads the active window from a property but sets the input focus directly, so tests
 * check the two through different helper calls. Further tests stop or kill the server to check
 * time limits and recovery, and the last one covers which tracker gets chosen when X11 cannot be
 * used.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/env_map.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/x_window_manager.hpp"
#include "support/xvfb.hpp"
#include "window/dbus.hpp"
#include "window/log_lines.hpp"
#include "window/noop.hpp"
#include "window/x11.hpp"

namespace parlox::window {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tracker does not wait for the server to carry out a focus, and the
// server serves its connection and ours in any order.
std::uint32_t focus_after(testing::XWindowManager& wm, std::uint32_t expected) {
    // Polls every 5 ms for up to 10 s and returns the last focus seen, so on a timeout the
    // caller's comparison shows the wrong id.
    std::uint32_t focus = wm.input_focus();
    for (auto until = Clock::now() + 10s; focus != expected && Clock::now() < until; focus = wm.input_focus()) {
        std::this_thread::sleep_for(5ms);
    }
    return focus;
}

// Lower case and without the prefix, which callers add: 4194305 gives 400001.
std::string hex(std::uint32_t w) { return fmt::format("{:x}", w); }

class X11TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        xvfb_ = std::make_unique<testing::Xvfb>();
        wm_ = std::make_unique<testing::XWindowManager>(xvfb_->display());
        // May fail, so the result is checked before the tracker is moved out of it.
        auto made = new_x11_tracker(xvfb_->display());
        ASSERT_TRUE(made) << made.error().full_text();
        tracker_ = std::move(*made);
    }
    // Destroyed in reverse order: the tracker and the window manager go before the server they are
    // connected to.
    std::unique_ptr<testing::Xvfb> xvfb_;
    std::unique_ptr<testing::XWindowManager> wm_;
    std::unique_ptr<X11Tracker> tracker_;
};

TEST_F(X11TrackerTest, ReadsTheActiveWindowAndItsClass) {
    const std::uint32_t w = wm_->map_window();
    struct Case {
        const char* what;
        std::optional<std::string> wm_class;  // none: no property
        std::optional<std::string> cls;
        std::string line;
    };
    // The lengths are spelled out because a string made from a literal alone would stop at its
    // first zero byte. "xterm\0XTerm\0" is 5 + 1 + 5 + 1 = 12 bytes, while 6 for "a\0Term" leaves
    // the value without a closing zero.
    const Case cases[] = {
        {"instance and class", std::string("xterm\0XTerm\0", 12), "XTerm", "X11 focused window class: XTerm"},
        {"class empty", std::string("xterm\0\0", 7), "xterm",
         "X11 focused window class: xterm (class field empty, used instance)"},
        {"class padded", std::string("pad\0  Pad \0", 11), "Pad", "X11 focused window class: Pad"},
        {"no final zero", std::string("a\0Term", 6), "Term", "X11 focused window class: Term"},
        {"both empty", std::string("\0\0", 2), std::nullopt,
         "X11 focused window class: empty (WM_CLASS has neither class nor instance)"},
    };
    wm_->set_active(w);
    for (const auto& c : cases) {
        wm_->set_wm_class(w, *c.wm_class);
        // Made anew for each case so that a line logged for an earlier class cannot match.
        testing::LogCapture logs;
        EXPECT_EQ(tracker_->focused_window(), std::to_string(w)) << c.what;
        EXPECT_EQ(tracker_->focused_window_class(), c.cls) << c.what;
        EXPECT_TRUE(logs.contains(c.line)) << c.what << "\n" << logs.joined_messages();
        EXPECT_TRUE(logs.contains("X11 focused window: 0x" + hex(w))) << c.what;
    }

    // This window never gets a class, which must be logged differently from a class that is
    // present but empty.
    const std::uint32_t bare = wm_->map_window();
    wm_->set_active(bare);
    testing::LogCapture logs;
    EXPECT_EQ(tracker_->focused_window_class(), std::nullopt);
    EXPECT_TRUE(logs.contains("X11 focused window class: no WM_CLASS property on 0x" + hex(bare)));
}

TEST_F(X11TrackerTest, TellsARootFocusFromAMissingProperty) {
    struct Case {
        std::optional<std::uint32_t> active;
        std::string error;
    };
    // 0u makes an optional that holds zero, which is a different case from nullopt: the first is a
    // property naming no window, the second has no value to read.
    for (const auto& c : {Case{0u, "no active window (root focused)"},
                          Case{std::nullopt, "_NET_ACTIVE_WINDOW returned empty value"}}) {
        wm_->set_active(c.active);
        testing::LogCapture logs;
        auto id = tracker_->focused_window();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().full_text(), c.error);
        EXPECT_EQ(tracker_->focused_window_class(), std::nullopt);
        // The class lookup starts with the active window, so it logs that step's error text and
        // returns nullopt.
        EXPECT_TRUE(logs.contains("X11 focused window class: active window lookup failed: " + c.error));
    }
}

TEST_F(X11TrackerTest, FocusesByDecimalIdAndIgnoresWindowsThatAreGone) {
    const std::uint32_t a = wm_->map_window();
    const std::uint32_t b = wm_->map_window();
    ASSERT_TRUE(tracker_->focus_window(std::to_string(a)));
    // Success from focus_window means the request was sent, so the result has to be polled for.
    EXPECT_EQ(focus_after(*wm_, a), a);
    ASSERT_TRUE(tracker_->focus_window("+" + std::to_string(b)));
    EXPECT_EQ(focus_after(*wm_, b), b);

    wm_->destroy(a);
    // Still a success: the server's complaint about the missing window comes later and does not
    // reach the caller.
    EXPECT_TRUE(tracker_->focus_window(std::to_string(a)));
    // 4294967296 is 2^32, one more than a 32-bit window id can hold. The others are a negative
    // number, hexadecimal notation and no digits at all.
    for (const char* bad : {"4294967296", "-1", "0x10", ""}) {
        auto r = tracker_->focus_window(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().full_text(), std::string("invalid X11 window ID: ") + bad);
    }
    // The discarded error of the focus left the connection usable.
    wm_->set_active(b);
    EXPECT_EQ(tracker_->focused_window(), std::to_string(b));
}

// Eight threads make 40 calls each, 320 in all, through one tracker. A reply handed to the wrong
// caller would show as a wrong id or class.
TEST_F(X11TrackerTest, CallersOnManyThreadsEachGetTheirOwnAnswers) {
    const std::uint32_t w = wm_->map_window();
    wm_->set_wm_class(w, std::string("foot\0Foot\0", 10));
    wm_->set_active(w);
    // Focusing this window moves the input focus but not the active window property, which the
    // test set to w, so the expected answers stay the same throughout.
    const std::uint32_t other = wm_->map_window();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Adding t shifts the pattern, so neighbouring threads make different kinds of
                // call at the same step. Each comparison adds 0 or 1 to the count.
                switch ((t + i) % 3) {
                    case 0: wrong += tracker_->focused_window() != std::to_string(w); break;
                    case 1: wrong += tracker_->focused_window_class() != "Foot"; break;
                    default: wrong += !tracker_->focus_window(std::to_string(other)); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(X11TrackerTest, AStoppedServerTimesOutAndTheConnectionRecovers) {
    const std::uint32_t w = wm_->map_window();
    wm_->set_active(w);
    ::kill(xvfb_->pid(), SIGSTOP);
    // The signal takes effect some time after kill returns. Without this wait the server might
    // still answer the question.
    ASSERT_TRUE(parlox::testing::eventually([&] { return parlox::testing::process_stopped(xvfb_->pid()); }));
    const auto start = Clock::now();
    auto id = tracker_->focused_window();
    const auto took = Clock::now() - start;
    ::kill(xvfb_->pid(), SIGCONT);
    // Checked after the server has been resumed, because a fatal failure leaves the body and the
    // teardown would otherwise face a stopped server.
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().full_text(), "failed to get _NET_ACTIVE_WINDOW property: timed out after 2 s");
    // The lower bound allows 100 ms of tolerance below the 2 s limit; the upper one is loose for
    // slow machines.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    // The late reply is dropped, not taken for the next question's.
    const std::uint32_t next = wm_->map_window();
    wm_->set_active(next);
    // The late reply would carry w, so getting the id of next proves that the answers are matched
    // to their questions.
    EXPECT_EQ(tracker_->focused_window(), std::to_string(next));
}

TEST_F(X11TrackerTest, AServerThatIsGoneFailsEveryLaterCallAtOnce) {
    ::kill(xvfb_->pid(), SIGKILL);
    // Waits until the process is really gone, so that the calls below meet a closed connection.
    ASSERT_TRUE(parlox::testing::eventually([&] { return !parlox::testing::process_alive(xvfb_->pid()); }));
    const auto start = Clock::now();
    EXPECT_FALSE(tracker_->focused_window());
    EXPECT_FALSE(tracker_->focus_window("5"));
    EXPECT_EQ(tracker_->focused_window_class(), std::nullopt);
    EXPECT_FALSE(tracker_->focused_window());
    EXPECT_LT(Clock::now() - start, 1500ms);  // less than one 2 s time limit for all four
}

TEST_F(X11TrackerTest, TheChoiceFallsBackWhenTheScreenDoesNotExist) {
    struct Case {
        std::string display;
        std::optional<std::string> desktop;
        bool x11;
        bool dbus;
    };
    // The suffix .5 asks for screen 5 of a server that is running, so connecting fails for the
    // screen alone. With GNOME as the desktop the choice then lands on D-Bus, and without a
    // desktop on neither type.
    const Case cases[] = {
        {xvfb_->display(), std::nullopt, true, false},
        {xvfb_->display() + ".5", "GNOME", false, true},
        {xvfb_->display() + ".5", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        testing::EnvMap env{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", c.display}};
        if (c.desktop) env["XDG_CURRENT_DESKTOP"] = *c.desktop;
        testing::LogCapture logs;
        // The choice reads its variables from this map, so the session the tests run in does not
        // affect it.
        auto tracker = create_window_tracker(testing::env_of(env));
        EXPECT_EQ(dynamic_cast<X11Tracker*>(tracker.get()) != nullptr, c.x11) << c.display;
        EXPECT_EQ(dynamic_cast<DbusTracker*>(tracker.get()) != nullptr, c.dbus) << c.display;
        const auto lines = testing::window_lines(logs);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "INFO parlox::window: detected X11 session for window tracking");
        // The remaining checks concern the fallback lines, which a working X11 tracker does not
        // log.
        if (c.x11) continue;
        // Fatal, since lines[1] is read next. A failed X11 start logs the detection, the failure
        // and at least one line about what follows.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("WARN parlox::window: failed to initialize X11 tracker: failed to connect "
                                         "to X11 display: "))
            << lines[1];
        EXPECT_TRUE(lines[1].ends_with("; falling back to noop")) << lines[1];
        // The closing warning appears exactly when D-Bus was not chosen either.
        EXPECT_EQ(lines.back().starts_with("WARN parlox::window: could not detect compositor"), !c.dbus);
    }
}

}  // namespace
}  // namespace parlox::window
