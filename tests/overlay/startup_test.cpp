// start_overlays in process: a fake environment, the daemon's watch channels
// fed by the test, the windows on a private Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <atomic>

#include "overlay/service.hpp"
#include "support/env_map.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "support/dbus_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_compositor.hpp"
#include "support/xvfb.hpp"
#include "x_probe.hpp"

using namespace parlox;
using namespace parlox::overlay;
using parlox::testing::env_of;
using namespace std::chrono_literals;
using ipc::ActivityState;
using parlox::overlay::testing::XProbe;
using parlox::testing::DbusDaemon;
using parlox::testing::LogCapture;
using parlox::testing::StandInCompositor;
using Layers = std::vector<StandInCompositor::Layer>;
using parlox::testing::Xvfb;

namespace {

// The daemon's side: its channels and a loop of its own.
struct Daemon {
    runtime::Runtime rt{runtime::Runtime::Options{.own_thread = true}};
    runtime::Watch<ActivityState> indicator{ActivityState::Idle};
    runtime::Watch<float> level{0.0f};
    runtime::Watch<AgentList> agents{{}};

    std::unique_ptr<Overlays> start(std::map<std::string, std::string> env, bool pill, bool panel,
                                    std::string style = "orb", std::string corner = "bottom-right") {
        std::optional<RecordingOverlaySetup> recording;
        if (pill) recording = RecordingOverlaySetup{{}, indicator.subscribe(), level.subscribe()};
        std::optional<AgentOverlaySetup> agent_setup;
        if (panel) agent_setup = AgentOverlaySetup{style, corner, agents.subscribe(), level.subscribe()};
        auto body = [](OverlayStart s, std::optional<RecordingOverlaySetup> r,
                       std::optional<AgentOverlaySetup> a) -> runtime::Task<std::unique_ptr<Overlays>> {
            co_return start_overlays(std::move(s), std::move(r), std::move(a));
        };
        return rt.block_on(body({rt.executor(), &rt.blocking(), env_of(std::move(env))}, std::move(recording),
                                std::move(agent_setup)));
    }
    void stop(Overlays& overlays) { rt.block_on(overlays.stop(std::chrono::steady_clock::now() + 10s)); }
    // Lets the loop run its ready work (a bounded number of short turns).
    void settle() {
        rt.block_on([]() -> runtime::Task<void> {
            for (int i = 0; i < 20; ++i) co_await runtime::sleep_for(1ms);
        }());
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

agent::AgentOverlayRow working(std::string name) {
    return {std::move(name), std::nullopt, std::chrono::steady_clock::now(), std::nullopt, agent::RowKind::Working};
}

}  // namespace

TEST(OverlayStartup, OnX11ThePillFollowsTheIndicatorAndThePanelTheAgents) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    Xvfb x(Xvfb::Options{.screen = "1920x1080x24"});
    XProbe probe(x.display());
    Daemon d;
    LogCapture logs("info");
    auto overlays = d.start({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", "wayland-0"}},
                            true, true, "face", "TOP-LEFT");
    EXPECT_EQ(overlays->backend(), OverlayBackend::X11);
    EXPECT_FALSE(overlays->gnome());
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: overlay backend selected: X11"));
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: agent overlay backend selected: X11 (face, top-left)"));

    // The level changes all the time while the daemon records; no state
    // change may get lost among them.
    std::atomic<bool> speaking{true};
    std::thread microphone([&] {
        for (int i = 0; speaking; ++i) {
            d.level.send(static_cast<float>(i % 10) / 10.0f);
            std::this_thread::sleep_for(200us);
        }
    });
    d.indicator.send(ActivityState::Recording);
    const auto pill = probe.find_window("parlox overlay", 10s);
    ASSERT_TRUE(pill);
    EXPECT_TRUE(probe.wait_viewable(*pill, true, 10s));
    // The agents' window exists, so the flag turns true; its panel shows
    // once an agent is listed.
    EXPECT_TRUE(wait_until([&] { return read_overlay_flag(overlays->handle()); }));
    d.agents.send({working("coder")});
    const auto panel = probe.find_window("parlox agents", 10s);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(probe.wait_viewable(*panel, true, 10s));
    const auto g = probe.geometry(*panel);
    EXPECT_EQ((std::vector<std::int64_t>{g.x, g.y}), (std::vector<std::int64_t>{16, 16}));

    // Above all not one published together with a level, as the daemon
    // does when a recording stops.
    for (int round = 0; round < 3; ++round) {
        d.level.send(0.0f);
        d.indicator.send(ActivityState::Idle);
        EXPECT_TRUE(probe.wait_viewable(*pill, false, 10s)) << round;
        d.level.send(0.5f);
        d.indicator.send(ActivityState::Transcribing);
        EXPECT_TRUE(probe.wait_viewable(*pill, true, 10s)) << round;
    }
    d.level.send(0.0f);
    d.indicator.send(ActivityState::Idle);
    EXPECT_TRUE(probe.wait_viewable(*pill, false, 10s));
    speaking = false;
    microphone.join();
    d.agents.send({});
    EXPECT_TRUE(probe.wait_viewable(*panel, false, 10s));

    EXPECT_EQ(overlays->running_threads(), 2u);
    d.stop(*overlays);
    EXPECT_EQ(overlays->running_threads(), 0u);
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::agent_x11: agent X11 overlay stopped"));
    EXPECT_FALSE(logs.contains("still running"));
    EXPECT_FALSE(logs.contains("WARN"));
}

TEST(OverlayStartup, GnomeOnWaylandBroadcastsTheAgentsAndThePillThreadSaysWhy) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps)";
    DbusDaemon bus;
    StandInCompositor shell(StandInCompositor::Offers::desktop_without_layer_shell, {});
    Daemon d;
    LogCapture logs("info");
    auto overlays = d.start({{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                             {"WAYLAND_DISPLAY", shell.wayland_display()}, {"DISPLAY", ":0"},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                            true, true);
    EXPECT_TRUE(logs.wait_for("INFO parlox::overlay::gnome: GNOME overlay D-Bus broadcaster started", 10s));
    EXPECT_EQ(overlays->backend(), OverlayBackend::Wayland);
    EXPECT_TRUE(overlays->gnome());
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: overlay backend selected: Wayland"));
    EXPECT_TRUE(logs.wait_for("WARN parlox::overlay::service: overlay unavailable: failed to bind a Wayland global: "
                              "zwlr_layer_shell_v1 is not offered"));
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: agent overlay: GNOME on Wayland has no layer-shell, so "
                              "it is only broadcast (AgentsChanged); agent notifications stay on"));
    EXPECT_FALSE(logs.contains("agent overlay backend selected"));
    // No agents' thread: the flag stays false and reads closed.
    EXPECT_FALSE(read_overlay_flag(overlays->handle()));
    EXPECT_TRUE(overlays->handle().receiver().is_closed());
    EXPECT_TRUE(wait_until([&] { return overlays->running_threads() == 0; }));
    d.stop(*overlays);
}

TEST(OverlayStartup, OnWaylandThePillAndThePanelFollowTheirChannelsAndEndAtStop) {
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    Daemon d;
    LogCapture logs("info");
    auto overlays = d.start({{"WAYLAND_DISPLAY", compositor.wayland_display()}}, true, true, "face", "bottom-left");
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: overlay backend selected: Wayland"));
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: agent overlay backend selected: Wayland (face, "
                              "bottom-left)"));
    auto by_name = [](const Layers& ls, const std::string& name) -> const StandInCompositor::Layer* {
        for (const auto& l : ls)
            if (l.name_space == name && !l.destroyed) return &l;
        return nullptr;
    };
    auto shows = [&](const std::string& name, bool visible) {
        return compositor.wait_for([&](const Layers& ls) {
            const auto* l = by_name(ls, name);
            if (!l || l->buffer_commits == 0) return false;
            const bool any = std::any_of(l->pixels.begin(), l->pixels.end(), [](std::uint8_t b) { return b != 0; });
            return any == visible;
        });
    };
    EXPECT_TRUE(shows("parlox", false));
    EXPECT_TRUE(shows("parlox-agents", false));
    EXPECT_TRUE(wait_until([&] { return read_overlay_flag(overlays->handle()); }));

    // The state reaches the pill through its wake socket, the list the panel.
    d.indicator.send(ActivityState::Recording);
    EXPECT_TRUE(shows("parlox", true));
    d.agents.send({working("coder")});
    EXPECT_TRUE(shows("parlox-agents", true));
    d.indicator.send(ActivityState::Idle);
    EXPECT_TRUE(shows("parlox", false));

    d.stop(*overlays);
    EXPECT_EQ(overlays->running_threads(), 0u);
    EXPECT_TRUE(logs.contains("agent overlay stopped"));
    EXPECT_FALSE(logs.contains("still running"));
    EXPECT_FALSE(logs.contains("WARN"));
}

TEST(OverlayStartup, OnWaylandWithoutACompositorBothThreadsSayWhy) {
    Daemon d;
    LogCapture logs("info");
    auto overlays = d.start({{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}}, true, true);
    EXPECT_TRUE(logs.wait_for("WARN parlox::overlay::service: overlay unavailable: Wayland connection error: cannot "
                              "connect to /nonexistent/wayland-9"));
    EXPECT_TRUE(logs.wait_for("WARN parlox::overlay::agent_wayland: agent overlay unavailable: Wayland connection "
                              "error: cannot connect to /nonexistent/wayland-9"));
    // The threads closed their ends: the relays end at their next wake-up.
    EXPECT_TRUE(wait_until([&] { return overlays->running_threads() == 0; }));
    d.agents.send({working("coder")});
    EXPECT_TRUE(wait_until([&] { return !d.agents.has_receivers(); }));
    d.stop(*overlays);
}

TEST(OverlayStartup, WithoutADisplayNothingShowsAndTheRelayEndsAtTheNextStateChange) {
    Daemon d;
    LogCapture logs("info");
    auto overlays = d.start({{"XDG_SESSION_TYPE", "tty"}}, true, true, "sparkles", "middle");
    EXPECT_EQ(overlays->backend(), OverlayBackend::Unavailable);
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::service: overlay backend selected: Unavailable"));
    // Unknown style and corner count as orb and bottom-right.
    EXPECT_TRUE(
        logs.contains("INFO parlox::overlay::service: agent overlay backend selected: Unavailable (orb, bottom-right)"));
    EXPECT_TRUE(logs.contains(
        "WARN parlox::overlay::service: agent overlay unavailable: no Wayland or X11 display in environment"));
    EXPECT_TRUE(logs.wait_for(
        "WARN parlox::overlay::service: overlay unavailable: no Wayland or X11 display in environment"));
    EXPECT_TRUE(wait_until([&] { return overlays->running_threads() == 0; }));
    EXPECT_FALSE(read_overlay_flag(overlays->handle()));
    EXPECT_TRUE(overlays->handle().receiver().is_closed());

    // The pill's thread is gone; levels alone keep the relay going...
    for (int i = 0; i < 5; ++i) {
        d.level.send(0.1f * static_cast<float>(i));
        d.settle();
        EXPECT_TRUE(d.indicator.has_receivers()) << "level " << i;
    }
    // ...the next state change ends it, and with it its receivers.
    d.indicator.send(ActivityState::Recording);
    EXPECT_TRUE(wait_until([&] { return !d.indicator.has_receivers() && !d.level.has_receivers(); }));
    d.stop(*overlays);
}
