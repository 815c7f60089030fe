// parloxd with [general] overlay on an X11 session (a private Xvfb) and on
// a Wayland one (headless sway), the dictation recording from the private
// pulseaudio's nullA monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "screenshot.hpp"
#include "support/fake_http_server.hpp"
#include "support/pulse_server.hpp"
#include "support/sway.hpp"
#include "support/thread_wakeups.hpp"
#include "support/xvfb.hpp"
#include "support/xwd_image.hpp"
#include "x_probe.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::overlay::testing::XProbe;
using parlox::overlay::testing::grab_screen;
using parlox::overlay::testing::Screenshot;
using parlox::testing::FakeHttpServer;
using parlox::testing::HeadlessSway;
using parlox::testing::PulseServer;
using parlox::testing::Rgb8;
using parlox::testing::switches_between;
using parlox::testing::thread_switches;
using parlox::testing::write_file;
using parlox::testing::Xvfb;
using parlox::testing::XwdImage;
using Clock = std::chrono::steady_clock;

// Over 10 s of idling with nothing on screen, each of the overlays' threads
// wakes less than once a second; each must be there before and after (a
// thread that died would not wake either).
void expect_overlay_threads_asleep(pid_t pid, std::initializer_list<std::string_view> names) {
    const auto before = thread_switches(pid, names);
    std::this_thread::sleep_for(10s);
    const auto woke = switches_between(before, thread_switches(pid, names));
    for (const auto name : names) {
        EXPECT_EQ(std::count_if(woke.begin(), woke.end(), [&](const auto& t) { return t.name == name; }), 1)
            << "one thread named " << name << " before and after";
    }
    for (const auto& t : woke) EXPECT_LT(t.voluntary, 10) << t.name << " woke " << t.voluntary << " times in 10 s";
}

// SIGTERM ends the daemon with status 0 within 2 s, its overlay threads
// joined; what it logged until then is added to `log`.
void expect_clean_stop(parlox::testing::ChildProcess& daemon, std::string& log) {
    const auto stopping = Clock::now();
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(5s);
    const auto took = Clock::now() - stopping;
    log += daemon.read_all_stdout(2s);
    ASSERT_TRUE(status) << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    EXPECT_LT(took, 2s) << log;
    EXPECT_EQ(log.find("still running"), std::string::npos) << log;
    EXPECT_EQ(log.find("overlay unavailable"), std::string::npos) << log;
}

TEST(OverlayProcess, ThePillShowsWhileRecordingAndTheThreadsEndWithTheDaemon) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    if (!parlox::testing::have_program("xwd")) GTEST_SKIP() << "xwd is not installed (package x11-apps)";
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    Xvfb x(Xvfb::Options{.screen = "1920x1080x24"});
    XProbe probe(x.display());
    FakeHttpServer sidecar;
    DaemonHome home;
    fs::create_directories(home.root() / "config" / "parlox");
    write_file(home.root() / "config" / "parlox" / "config.toml",
               "[general]\nbackend = \"asr-sidecar\"\noverlay = true\nnotify = false\n"
               "[audio]\ndevice = \"nullA.monitor\"\n"
               "[overlay]\ntheme = \"carbon\"\n"
               "[asr-sidecar]\nurl = \"" +
                   sidecar.url("/transcribe") +
                   "\"\n"
                   // An agent, so that the agents' panel starts too.
                   "[[agents]]\nname = \"bot\"\ndir = \"" +
                   home.root().string() + "\"\n");
    std::vector<std::string> env;
    for (auto& e : home.env("info")) {
        if (!e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));
    }
    env.push_back("DISPLAY=" + x.display());
    env.push_back("XDG_SESSION_TYPE=x11");
    env.push_back("PULSE_SERVER=" + pulse.server());
    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_until_serving(home.socket(), 30s)) << daemon->read_all_stdout(1s);
    std::string log;
    auto fail_with_log = [&] {
        log += daemon->read_all_stdout(1s);
        return log;
    };
    ASSERT_TRUE(wait_for_line(*daemon, "recording X11 overlay started", 30s)) << fail_with_log();

    // The pill opens at each recording, the second time after its loop has
    // slept through the idle time; it closes at each cancel.
    std::optional<std::uint32_t> pill;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first recording" : "a recording after the idle time");
        const auto toggled = run_parlox({"toggle"}, home.env(), 30s);
        ASSERT_TRUE(toggled && toggled->success()) << (toggled ? toggled->err : toggled.error().full_text());
        EXPECT_EQ(toggled->out, "recording\n");
        if (!pill) pill = probe.find_window("parlox overlay", 30s);
        ASSERT_TRUE(pill) << fail_with_log();
        ASSERT_TRUE(probe.wait_viewable(*pill, true, 30s)) << fail_with_log();
        // Bottom centre of the screen; the first level bar in carbon's
        // recording colour once the pill has opened.
        const auto g = probe.geometry(*pill);
        EXPECT_EQ((std::vector<std::int64_t>{g.x, g.y, g.width, g.height}),
                  (std::vector<std::int64_t>{910, 1024, 100, 40}));
        bool bar_seen = false;
        for (const auto deadline = Clock::now() + 30s; !bar_seen && Clock::now() < deadline;) {
            bar_seen = XwdImage::capture_root(x.display()).at(910 + 34, 1024 + 20) == Rgb8{0xF0, 0xED, 0xF5};
        }
        EXPECT_TRUE(bar_seen);

        const auto cancelled = run_parlox({"cancel"}, home.env(), 30s);
        ASSERT_TRUE(cancelled && cancelled->success()) << (cancelled ? cancelled->err : cancelled.error().full_text());
        EXPECT_TRUE(probe.wait_viewable(*pill, false, 30s)) << cancelled->out << fail_with_log();
        // Idle with nothing on screen: both loops wait for a change.
        if (round == 0) expect_overlay_threads_asleep(daemon->pid(), {"parlox-overlay", "parlox-agent-ov"});
    }
    expect_clean_stop(*daemon, log);
    EXPECT_NE(log.find("agent X11 overlay stopped"), std::string::npos) << log;
}

TEST(OverlayProcess, OnSwayThePillShowsAndTheDaemonStopsInTime) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
    if (!HeadlessSway::available() || !parlox::testing::have_program("grim"))
        GTEST_SKIP() << "needs root, runuser, sway and grim (scripts/install-deps)";
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    HeadlessSway sway;
    std::string grim_error;
    std::optional<Screenshot> background;
    for (const auto deadline = Clock::now() + 30s; !background && Clock::now() < deadline;)
        background = grab_screen(sway.wayland_display(), grim_error);
    ASSERT_TRUE(background) << grim_error;
    FakeHttpServer sidecar;
    DaemonHome home;
    fs::create_directories(home.root() / "config" / "parlox");
    write_file(home.root() / "config" / "parlox" / "config.toml",
               "[general]\nbackend = \"asr-sidecar\"\noverlay = true\nnotify = false\n"
               "[audio]\ndevice = \"nullA.monitor\"\n"
               "[asr-sidecar]\nurl = \"" +
                   sidecar.url("/transcribe") +
                   "\"\n"
                   // An agent, so that the agents' panel starts too.
                   "[[agents]]\nname = \"bot\"\ndir = \"" +
                   home.root().string() + "\"\n");
    std::vector<std::string> env;
    for (auto& e : home.env("info")) {
        if (!e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DISPLAY=")) env.push_back(std::move(e));
    }
    env.push_back("WAYLAND_DISPLAY=" + sway.wayland_display());
    env.push_back("XDG_SESSION_TYPE=wayland");
    env.push_back("PULSE_SERVER=" + pulse.server());
    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_until_serving(home.socket(), 30s)) << daemon->read_all_stdout(1s);
    std::string log;
    auto fail_with_log = [&] {
        log += daemon->read_all_stdout(1s);
        return log;
    };
    ASSERT_TRUE(wait_for_line(*daemon, "overlay backend selected: Wayland", 30s)) << fail_with_log();
    // Both threads start, in either order.
    bool pill_started = false, panel_started = false;
    for (const auto deadline = Clock::now() + 30s; !(pill_started && panel_started) && Clock::now() < deadline;) {
        const auto line = daemon->read_line(1s);
        if (!line) continue;
        log += *line + "\n";
        pill_started = pill_started || line->find("recording overlay started") != std::string::npos;
        panel_started = panel_started || line->find("agent overlay started") != std::string::npos;
    }
    ASSERT_TRUE(pill_started && panel_started) << fail_with_log();

    // What differs from the empty desktop, until `done` holds of it.
    auto screen_until = [&](const std::function<bool(const std::optional<Screenshot::Box>&)>& done) {
        for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            auto shot = grab_screen(sway.wayland_display(), grim_error);
            if (shot && done(shot->differing_from(*background))) return true;
        }
        return false;
    };
    // The pill opens at each recording, the second time after its loop has
    // slept through the idle time; it closes at each cancel.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first recording" : "a recording after the idle time");
        const auto toggled = run_parlox({"toggle"}, home.env(), 30s);
        ASSERT_TRUE(toggled && toggled->success()) << (toggled ? toggled->err : toggled.error().full_text());
        EXPECT_EQ(toggled->out, "recording\n");
        // The pill, fully open at the bottom centre of the 1280 × 720 output.
        EXPECT_TRUE(screen_until([](const auto& box) {
            return box && box->x0 == 590 && box->y0 == 664 && box->x1 == 689 && box->y1 == 703;
        })) << fail_with_log();
        const auto cancelled = run_parlox({"cancel"}, home.env(), 30s);
        ASSERT_TRUE(cancelled && cancelled->success()) << (cancelled ? cancelled->err : cancelled.error().full_text());
        EXPECT_TRUE(screen_until([](const auto& box) { return !box; })) << fail_with_log();
        // Idle with nothing on screen: both loops wait for a change.
        if (round == 0) expect_overlay_threads_asleep(daemon->pid(), {"parlox-overlay", "parlox-agent-ov"});
    }
    expect_clean_stop(*daemon, log);
    EXPECT_NE(log.find("agent overlay stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlox::daemon::testing
