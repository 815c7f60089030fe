// The Wayland overlays against the stand-in compositor: what their layer
// surfaces are made with, what they commit, and how they come back after the
// compositor closes them or outputs come and go.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "overlay/wayland/agents_surface.hpp"
#include "overlay/wayland/recording_surface.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_compositor.hpp"
#include "wayland_runs.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace parlox::overlay::wayland;
using namespace std::chrono_literals;
using parlox::testing::eventually;
using parlox::testing::LogCapture;
using parlox::testing::StandInCompositor;
using Layer = StandInCompositor::Layer;
using Layers = std::vector<Layer>;
using parlox::overlay::testing::all_zero;
using parlox::overlay::testing::Panel;
using parlox::overlay::testing::Pill;
using parlox::overlay::testing::socket_pair;
using parlox::overlay::testing::wake;

namespace {

// The size is checked first, so an index for a surface not made yet gives false instead of reading
// past the end. It holds from the given number of buffer commits onwards, not just at that number.
bool drawn(const Layers& ls, std::size_t index, std::uint64_t commits = 1) {
    return ls.size() > index && ls[index].buffer_commits >= commits;
}

}  // namespace

// Runs the pill once for each position and reads back what the compositor was asked for.
TEST(WaylandPill, LayerSurfaceSettingsForEachPosition) {
    struct Case {
        const char* position;
        std::uint32_t width, height;
        std::uint32_t anchor;
        std::uint32_t surface_w, surface_h;
    };
    // The sizes show the limits: 60 × 100 becomes 90 × 48 and 200 × 10 becomes 120 × 36, while 100
    // × 40 passes unchanged. A centred position anchors to a single edge, and an unknown one such
    // as "sideways" gets the anchor of bottom-center.
    const Case cases[] = {
        {"top-left", 100, 40, kAnchorTop | kAnchorLeft, 100, 40},
        {"top-center", 100, 40, kAnchorTop, 100, 40},
        {"top-right", 100, 40, kAnchorTop | kAnchorRight, 100, 40},
        {"bottom-left", 100, 40, kAnchorBottom | kAnchorLeft, 100, 40},
        {"bottom-center", 60, 100, kAnchorBottom, 90, 48},
        {"bottom-right", 200, 10, kAnchorBottom | kAnchorRight, 120, 36},
        {"sideways", 100, 40, kAnchorBottom, 100, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        // A new compositor for each case, so that layer 0 belongs to this case's pill.
        StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
        config::OverlayConfig config;
        config.position = c.position;
        config.width = c.width;
        config.height = c.height;
        Pill pill(compositor.wayland_display(), config);
        // Once a buffer has been committed, the settings that had to come before it have arrived
        // too.
        ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
        const Layer l = compositor.layers().at(0);
        EXPECT_EQ(l.name_space, "parlox");
        EXPECT_EQ(l.layer, 3u);  // overlay
        // No output is named, which leaves the choice to the compositor.
        EXPECT_FALSE(l.output_given);
        EXPECT_EQ(l.anchor, c.anchor);
        // The margin is set on all four sides whatever the anchor; the order here is top, right,
        // bottom, left.
        EXPECT_EQ(std::vector<int>({l.margin_top, l.margin_right, l.margin_bottom, l.margin_left}),
                  std::vector<int>({16, 16, 16, 16}));
        // Zero reserves no screen space. Together with no keyboard focus and an empty input
        // region, it keeps the pill from taking room, keys or clicks from the windows beneath.
        EXPECT_EQ(l.exclusive_zone, 0);
        EXPECT_EQ(l.keyboard, 0u);
        EXPECT_TRUE(l.input_region_empty);
        EXPECT_EQ(l.width, c.surface_w);
        EXPECT_EQ(l.height, c.surface_h);
        // At scale 1 the buffer has exactly the size of the surface.
        EXPECT_EQ(l.buffer_width, c.surface_w);
        EXPECT_EQ(l.buffer_height, c.surface_h);
        EXPECT_EQ(l.buffer_scale, 1);
        EXPECT_TRUE(pill.stop());
    }
}

TEST(WaylandPill, DrawsFromTheFirstConfigureWhatTheRendererDrew) {
    LogCapture logs("info");
    // The first configure is held back until the test sends it. The layer shell protocol forbids
    // attaching a buffer before that, and early_buffers below counts such cases.
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.configure_at_once = false});
    Pill pill(compositor.wayland_display());
    ASSERT_TRUE(logs.wait_for("recording overlay started"));
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 1; }));
    compositor.configure(0);
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    EXPECT_TRUE(all_zero(compositor.layers()[0].pixels));  // idle: transparent

    pill.state(1);
    // Twenty levels from 0 to 0.95, so that the frames have something to react to.
    for (int i = 0; i < 20; ++i) pill.level(0.05f * static_cast<float>(i));
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return !all_zero(ls[0].pixels); }));
    const auto at = compositor.layers()[0].buffer_commits;
    // Ten more buffers give the reuse and pacing counters below a run of frames to judge.
    ASSERT_TRUE(compositor.wait_for([at](const Layers& ls) { return ls[0].buffer_commits >= at + 10; }));
    // Stopped before the comparison, so the pill adds no further hashes while they are read.
    ASSERT_TRUE(pill.stop());

    const Layer l = compositor.layers()[0];
    EXPECT_EQ(l.early_buffers, 0u);
    // A buffer may be drawn into again only after the compositor has released it, and no new
    // buffer should come while a frame callback is outstanding.
    EXPECT_EQ(l.held_buffer_reuses, 0u);
    EXPECT_EQ(l.buffers_while_callback_pending, 0u);
    // Every committed buffer holds the pixmap the renderer had just drawn.
    EXPECT_EQ(l.hashes, pill.hashes());
    EXPECT_EQ(compositor.layers().size(), 1u);
}

// Closed, the pill commits one empty frame without a frame request and its
// loop waits; the relay's wake-up opens it again.
TEST(WaylandPill, ClosedItAsksForNoFramesUntilTheNextState) {
    // Without pacing, frame callbacks wait until the test fires them, which makes it visible
    // whether the pill asked for one.
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.paced_frames = false});
    Pill pill(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    EXPECT_TRUE(all_zero(compositor.layers()[0].pixels));
    EXPECT_FALSE(compositor.layers()[0].last_buffer_asked_frame);
    // The first frame is empty and final, so it asks for no callback at all.
    EXPECT_EQ(compositor.layers()[0].frame_requests, 0u);
    // The second round shows that the pill can open again after it has closed once.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        pill.state(1);
        pill.level(0.5f);
        ASSERT_TRUE(eventually([&] {
            // Fired on each poll, because every frame of the animation waits for the callback of
            // the one before it. Fired once, the animation would stop after a single frame.
            compositor.fire_frame_callbacks();
            const Layer l = compositor.layers()[0];
            return !all_zero(l.pixels) && l.last_buffer_asked_frame;
        }));
        pill.state(0);
        ASSERT_TRUE(eventually([&] {
            compositor.fire_frame_callbacks();
            const Layer l = compositor.layers()[0];
            // The animation has ended only when the frame is empty and also asked for no callback.
            // An empty frame alone could still be one with more to follow.
            return all_zero(l.pixels) && !l.last_buffer_asked_frame;
        }));
    }
    EXPECT_EQ(compositor.layers().size(), 1u);
    EXPECT_TRUE(pill.stop());
}

TEST(WaylandPill, ClosedWithAnOutputLeftIsMadeAgain) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    Pill pill(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    // The only output is still there, so the pill need not wait: a second surface appears at index
    // 1.
    compositor.close_layer(0);
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 1); }));
    EXPECT_TRUE(logs.contains("recreating the overlay surface the compositor closed"));
    // The closed surface has to be destroyed by the client; the compositor only announces the
    // close.
    EXPECT_TRUE(compositor.layers()[0].destroyed);
    EXPECT_TRUE(pill.stop());
}

TEST(WaylandPill, ClosedWithoutAnOutputWaitsForOne) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    Pill pill(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    // The output goes before the close. In the other order the pill could find an output still
    // present and make its surface again at once.
    compositor.remove_output("OUT-1");
    compositor.close_layer(0);
    ASSERT_TRUE(logs.wait_for("overlay surface closed by the compositor, waiting for an output change"));
    // Noted so that the end of the test can show that the closed surface got no more buffers.
    const auto commits = compositor.layers()[0].buffer_commits;
    // A state change turns the loop; still nothing is drawn.
    pill.state(1);
    pill.state(0);
    compositor.add_output("OUT-2");
    // The new output is the change the pill was waiting for, and its second surface gets drawn.
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 1); }));
    EXPECT_EQ(compositor.layers()[0].buffer_commits, commits);
    EXPECT_EQ(compositor.layers().size(), 2u);
    EXPECT_TRUE(pill.stop());
}

// With one output the same surface serves every activity. With two, each activity gets a new
// surface, so the compositor can choose the output again.
TEST(WaylandPill, EachActivityIsPlacedAgainOnlyWithSeveralOutputs) {
    for (const std::size_t outputs : {1u, 2u}) {
        SCOPED_TRACE(outputs);
        StandInCompositor::DesktopOptions options;
        options.outputs = outputs == 1 ? std::vector<std::string>{"A"} : std::vector<std::string>{"A", "B"};
        StandInCompositor compositor(StandInCompositor::Offers::desktop, options);
        Pill pill(compositor.wayland_display());
        ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
        for (int round = 1; round <= 2; ++round) {
            pill.state(1);
            // The pill shows on the surface of this round.
            const std::size_t current = outputs == 1 ? 0 : static_cast<std::size_t>(round);
            ASSERT_TRUE(compositor.wait_for([current](const Layers& ls) {
                // A surface exists before its first buffer and has no pixels until then, so
                // existing is not enough.
                return ls.size() > current && !ls[current].pixels.empty() && !all_zero(ls[current].pixels);
            }));
            pill.state(0);
            // Waits for the pill to vanish again before the next round begins.
            ASSERT_TRUE(compositor.wait_for(
                [current](const Layers& ls) { return ls.size() > current && all_zero(ls[current].pixels); }));
        }
        // Two outputs give the first surface plus one for each of the two rounds, three in all.
        EXPECT_EQ(compositor.layers().size(), outputs == 1 ? 1u : 3u);
        EXPECT_TRUE(pill.stop());
    }
}

// Removing an output counts as an output change just as adding one does, so it ends the wait even
// though no new output appeared.
TEST(WaylandPill, AnOutputRemovedWhileClosedMakesItAgain) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop,
                                 {.configure_at_once = false, .outputs = {"A", "B"}});
    Pill pill(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 1; }));
    ASSERT_TRUE(logs.wait_for("recording overlay started"));
    // Closed before its first configure, no output changed: it waits.
    compositor.close_layer(0);
    ASSERT_TRUE(logs.wait_for("overlay surface closed by the compositor, waiting for an output change"));
    compositor.remove_output("B");
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 2; }));
    EXPECT_TRUE(logs.contains("recreating the overlay surface the compositor closed"));
    // Configures are sent by hand in this test, so the second surface needs its own before it may
    // draw.
    compositor.configure(1);
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 1); }));
    // The first surface was closed before any configure, so it must have had no buffer.
    EXPECT_EQ(compositor.layers()[0].buffer_commits, 0u);
    EXPECT_TRUE(pill.stop());
}

TEST(WaylandPill, NoLayerShellIsABindError) {
    StandInCompositor compositor(StandInCompositor::Offers::desktop_without_layer_shell, {});
    auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
    // Called directly on the test's thread: with no layer shell the call returns an error before
    // it would wait for anything, so an empty wake descriptor is enough.
    auto ran = run_wayland_overlay(std::move(state_rx), std::move(level_rx), {},
                                   {.display = compositor.wayland_display()}, UniqueFd());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, OverlayErrorKind::WaylandBind);
    // Only the start of the message is fixed here; the rest may name the global or the reason.
    EXPECT_TRUE(ran.error().text().starts_with("failed to bind a Wayland global: ")) << ran.error().text();
}

TEST(WaylandPill, EndsWhenASenderIsGoneOrNoCompositorListens) {
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    // Written on the thread and read after its join, so it needs no lock.
    std::expected<void, OverlayError> ran;
    {
        auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
        auto [relay, thread_end] = socket_pair();
        std::thread t([&, state_rx = std::move(state_rx), level_rx = std::move(level_rx),
                       thread_end = std::move(thread_end)]() mutable {
            ran = run_wayland_overlay(std::move(state_rx), std::move(level_rx), {},
                                      {.display = compositor.wayland_display()}, std::move(thread_end));
        });
        ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
        { auto gone = std::move(state_tx); }
        // The loop may be asleep, and a vanished sender does not wake it. The relay's end stays
        // open throughout, so it is the lost sender that ends the run and not a closed socket.
        wake(relay);
        t.join();
    }
    EXPECT_TRUE(ran);

    auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
    // With no socket at this path the connection itself fails, which is reported as a different
    // kind from a missing global.
    auto none = run_wayland_overlay(std::move(state_rx), std::move(level_rx), {},
                                    {.display = "/nonexistent/wayland-9"}, UniqueFd());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, OverlayErrorKind::WaylandConnect);
}

// ---- the agents' panel ----

namespace {

// Taken once at start-up, so that all rows made by working() carry the same time.
const AgentClock::time_point T0 = AgentClock::now();

agent::AgentOverlayRow working(std::string name) {
    return {std::move(name), std::string("editing"), T0, std::nullopt, agent::RowKind::Working};
}

}  // namespace

TEST(WaylandAgents, EachCornerAnchorsItsSurface) {
    // The anchors are written as the protocol's bits: top 1, bottom 2, left 4, right 8. Bottom
    // right is 2 + 8 = 10, and top left is 1 + 4 = 5.
    const std::pair<config::AgentOverlayCorner, std::uint32_t> cases[] = {
        {config::AgentOverlayCorner::BottomRight, 10},
        {config::AgentOverlayCorner::BottomLeft, 6},
        {config::AgentOverlayCorner::TopRight, 9},
        {config::AgentOverlayCorner::TopLeft, 5},
    };
    for (const auto& [corner, anchor] : cases) {
        SCOPED_TRACE(anchor);
        StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
        Panel panel(compositor.wayland_display(), corner);
        ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
        const Layer l = compositor.layers()[0];
        EXPECT_EQ(l.anchor, anchor);
        EXPECT_EQ(l.name_space, "parlox-agents");
        EXPECT_EQ(l.layer, 3u);
        EXPECT_EQ(std::vector<int>({l.margin_top, l.margin_right, l.margin_bottom, l.margin_left}),
                  std::vector<int>({16, 16, 16, 16}));
        EXPECT_EQ(l.exclusive_zone, 0);
        EXPECT_EQ(l.keyboard, 0u);
        EXPECT_TRUE(l.input_region_empty);
        // The surface has one fixed size, whichever corner it sits in.
        EXPECT_EQ(l.width, 300u);
        EXPECT_EQ(l.height, 236u);
    }
}

TEST(WaylandAgents, IdleCommitsTransparentlyAndIsWokenByTheList) {
    LogCapture logs("info");
    // Callbacks are held until fired, so a count of frame requests shows when the panel animates
    // and when it rests.
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.paced_frames = false});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    // The flag is set on the panel's thread and may come a little after or before the buffer seen
    // here, so it is polled.
    ASSERT_TRUE(eventually([&] { return panel.on_screen(); }));
    Layer l = compositor.layers()[0];
    EXPECT_TRUE(all_zero(l.pixels));
    // With an empty list there is nothing to animate, and the panel rests without asking for
    // callbacks.
    EXPECT_EQ(l.frame_requests, 0u);
    EXPECT_EQ(l.buffer_width, 300u);

    panel.show({working("claude")});
    // The card slides in from nothing; its frames ask for callbacks.
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls[0].frame_requests >= 1; }));
    // The first frames of the slide can still be empty, so callbacks are fired until something
    // shows.
    ASSERT_TRUE(eventually([&] {
        compositor.fire_frame_callbacks();
        return !all_zero(compositor.layers()[0].pixels);
    }));
    EXPECT_EQ(compositor.layers().size(), 1u);  // one output: not placed again
}

// Two limits hold the panel back: it waits for its frame callback, and it also leaves a minimum
// time between frames even if callbacks come faster.
TEST(WaylandAgents, PacedByCallbacksAndThirtyThreeMilliseconds) {
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.paced_frames = false});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    panel.show({working("claude"), working("codex")});
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls[0].frame_requests >= 1; }));
    // While its callback waits, no buffer comes however long the list animates.
    const auto held = compositor.layers()[0].buffer_commits;
    panel.show({working("claude"), working("codex"), working("aider")});
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 1; }));
    EXPECT_EQ(compositor.layers()[0].buffer_commits, held);
    for (int i = 0; i < 12; ++i) {
        const auto before = compositor.layers()[0].buffer_commits;
        // Waits for a request before firing; firing with none pending would release nothing, and
        // the wait for a new buffer below would run out.
        ASSERT_TRUE(eventually([&] { return compositor.pending_frame_callbacks() > 0; }));
        compositor.fire_frame_callbacks();
        ASSERT_TRUE(compositor.wait_for([before](const Layers& ls) { return ls[0].buffer_commits > before; }));
    }
    const Layer l = compositor.layers()[0];
    EXPECT_EQ(l.buffers_while_callback_pending, 0u);
    // Refers into the local copy of the layer, so the times stay fixed while the panel goes on
    // drawing.
    const auto& t = l.commit_times;
    ASSERT_GE(t.size(), 10u);
    // Measured where the buffers arrive: one late delivery shortens the next
    // gap, so the pace is judged over the nine gaps together (unpaced, they
    // would come back to back as fast as the callbacks are fired).
    EXPECT_GE(t.back() - t[t.size() - 10], 9 * 28ms);
}

// Compare the next test: a panel whose surface was configured before the close gets a new one
// without any output change.
TEST(WaylandAgents, CloseClearsTheFlagAndTheNextConfigureSetsIt) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    ASSERT_TRUE(eventually([&] { return panel.on_screen(); }));
    compositor.close_layer(0);
    // Configured before: made again at once, and on screen again.
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 1); }));
    EXPECT_TRUE(logs.contains("recreating the agent overlay surface the compositor closed"));
    // Polled for the same reason as before: the panel's thread sets the flag, and the compositor's
    // view of the commit does not fix when.
    ASSERT_TRUE(eventually([&] { return panel.on_screen(); }));
}

TEST(WaylandAgents, ClosedBeforeItsFirstConfigureWaitsForAnOutput) {
    LogCapture logs("info");
    // Holds the configure back, so the close below arrives on a surface that was never configured.
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.configure_at_once = false});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(logs.wait_for("agent overlay started"));
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 1; }));
    compositor.close_layer(0);
    ASSERT_TRUE(logs.wait_for("agent overlay surface closed by the compositor, waiting for an output change"));
    // The flag follows the configure, and none has come, so the panel has never counted as on
    // screen.
    EXPECT_FALSE(panel.on_screen());
    compositor.add_output("OUT-2");
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 2; }));
    // A new surface alone is not enough: without its own configure it may not draw, and the flag
    // would stay false.
    compositor.configure(1);
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 1); }));
    ASSERT_TRUE(eventually([&] { return panel.on_screen(); }));
    EXPECT_EQ(compositor.layers()[0].buffer_commits, 0u);
}

TEST(WaylandAgents, EachActivityIsPlacedAgainWithTwoOutputs) {
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {.outputs = {"A", "B"}});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    panel.show({working("claude")});
    // A list that becomes non-empty starts an activity, and with two outputs it is placed on a
    // second surface.
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return ls.size() == 2 && drawn(ls, 1); }));
}

TEST(WaylandAgents, TheRelayClosingItsEndStopsTheThread) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop, {});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(compositor.wait_for([](const Layers& ls) { return drawn(ls, 0); }));
    panel.stop();
    // stop() has joined the thread, so its last message is already in the log and needs no wait.
    EXPECT_TRUE(logs.contains("agent overlay stopped"));
    // Closing the relay is the normal way to end and must not be reported as a failure.
    EXPECT_FALSE(logs.contains("agent overlay unavailable"));
}

// The panel's thread hands no result back, so the log is where the failure shows. The thread may
// be gone before the wake in Panel's constructor, which wake() accepts.
TEST(WaylandAgents, NoLayerShellIsLogged) {
    LogCapture logs("info");
    StandInCompositor compositor(StandInCompositor::Offers::desktop_without_layer_shell, {});
    Panel panel(compositor.wayland_display());
    ASSERT_TRUE(logs.wait_for("agent overlay unavailable: failed to bind a Wayland global: "));
}

// ---- the preferred buffer scale ----

TEST(WaylandAgents, PreferredBufferScaleTable) {
    LogCapture logs("debug");
    runtime::Watch<AgentList> list{{}};
    runtime::Watch<float> level{0.0f};
    // The host is made without a compositor, so the scale rules can be tried by direct calls.
    auto host = new_agent_overlay_host(list.subscribe(), level.subscribe(), config::AgentOverlayStyle::Orb,
                                       config::AgentOverlayCorner::BottomRight);
    ASSERT_TRUE(host);
    // The current scale belongs to the caller and is updated by the calls below; the host keeps
    // its own copy as a float, and the two must agree.
    std::int32_t scale = 1;

    // Zero is taken as 1, which is already the scale, so the canvas stays and nothing is logged.
    apply_preferred_buffer_scale(*host, scale, 0);  // counts as 1: nothing
    EXPECT_EQ(scale, 1);
    EXPECT_EQ(host->canvas.width(), 300u);
    EXPECT_FALSE(logs.contains("agent overlay buffer scale"));

    apply_preferred_buffer_scale(*host, scale, 2);
    EXPECT_EQ(scale, 2);
    // The 300 × 236 surface at scale 2 needs a canvas of 600 × 472.
    EXPECT_EQ(host->canvas.width(), 600u);
    EXPECT_EQ(host->canvas.height(), 472u);
    EXPECT_EQ(host->scale, 2.0f);
    EXPECT_TRUE(logs.contains("agent overlay buffer scale 2"));

    apply_preferred_buffer_scale(*host, scale, 2);  // equal: nothing
    // Still one message: asking for the same scale again returns early and does not rebuild the
    // canvas.
    EXPECT_EQ(logs.count("agent overlay buffer scale 2"), 1u);

    // The width alone would be 300 × 100000 = 30 million pixels. The allocation fails, and the old
    // canvas and scale both stay, so the panel can go on drawing.
    apply_preferred_buffer_scale(*host, scale, 100000);  // no canvas that large
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(host->canvas.width(), 600u);
    EXPECT_TRUE(logs.contains("agent overlay stays at scale 2: failed to allocate a pixmap of"));

    // A new surface starts at scale 1 under the protocol, so both copies of the scale and the
    // canvas have to go back; otherwise the first buffer would be twice too large.
    reset_buffer_scale(*host, scale);  // a new surface
    EXPECT_EQ(scale, 1);
    EXPECT_EQ(host->canvas.width(), 300u);
    EXPECT_EQ(host->scale, 1.0f);
}
