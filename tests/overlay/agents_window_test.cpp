// The agents' panel window on a private 1920 × 1080 Xvfb, pass by pass with
// the test's own clock; its requests seen through a recording wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/x11/agents_window.hpp"
#include "recorded_requests.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "support/xwd_image.hpp"
#include "x_probe.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace parlox::overlay::x11;
using namespace std::chrono_literals;
using agent::AgentOverlayRow;
using agent::RowKind;
using parlox::overlay::testing::covered;
using parlox::overlay::testing::only;
using parlox::overlay::testing::RecordedRequests;
using parlox::overlay::testing::XProbe;
using parlox::testing::LogCapture;
using parlox::testing::Rgb8;
using parlox::testing::Xvfb;
using parlox::testing::XwdImage;

namespace {

const Clock::time_point T = Clock::now();

AgentOverlayRow agent_row(std::string name, RowKind kind = RowKind::Working,
                          std::optional<Clock::time_point> fade_at = std::nullopt) {
    return {std::move(name), std::nullopt, T - 5s, fade_at, kind};
}

std::vector<std::string> since(const std::vector<std::string>& log, std::size_t from) {
    return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()};
}

class AgentsWindowOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
        x_ = std::make_unique<Xvfb>(Xvfb::Options{.screen = "1920x1080x24"});
        probe_ = std::make_unique<XProbe>(x_->display());
    }

    void open(std::optional<std::size_t> max_request = std::nullopt,
              config::AgentOverlayCorner corner = config::AgentOverlayCorner::BottomRight) {
        auto host = new_agent_overlay_host(list_.subscribe(), level_.subscribe(), config::AgentOverlayStyle::Orb,
                                           corner);
        ASSERT_TRUE(host);
        WindowOptions options{.display = x_->display(),
                              .wrap_requests = RecordedRequests::wrap(log_, max_request, put_targets_)};
        auto w = AgentsWindow::open(std::move(*host), on_screen_, options);
        ASSERT_TRUE(w) << w.error().text();
        window_ = std::move(*w);
    }
    bool pass(Clock::duration at) {
        auto r = window_->pass(T + at);
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    }

    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<XProbe> probe_;
    runtime::Watch<AgentList> list_{{}};
    runtime::Watch<float> level_{0.0f};
    runtime::Watch<bool> on_screen_{false};
    std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::uint32_t>> put_targets_ = std::make_shared<std::vector<std::uint32_t>>();
    std::unique_ptr<AgentsWindow> window_;
};

}  // namespace

TEST_F(AgentsWindowOnX, ScaledByTheResourceDatabaseInItsCorner) {
    probe_->set_root_text("RESOURCE_MANAGER", "Xft.antialias:\t1\nXft.dpi:\t144\n");
    LogCapture logs("info");
    open();
    EXPECT_TRUE(logs.contains("INFO parlox::overlay::agent_x11: agent X11 overlay started (scale 1.5)"));
    // The window exists: the daemon may leave progress to it.
    EXPECT_TRUE(on_screen_.get());
    const auto win = probe_->find_window("parlox agents");
    ASSERT_TRUE(win);
    EXPECT_EQ(*win, window_->window_id());
    EXPECT_TRUE(probe_->attributes(*win).override_redirect);
    EXPECT_TRUE(probe_->shape(*win, 2).empty());
    EXPECT_EQ(window_->margin(), 24u);
    auto g = probe_->geometry(*win);
    EXPECT_EQ((std::vector<std::int64_t>{g.x, g.y, g.width, g.height, g.depth}),
              (std::vector<std::int64_t>{1446, 702, 450, 354, 32}));
    EXPECT_FALSE(window_->mapped());

    // Nothing to show yet: the first pass draws an idle frame and sends nothing.
    EXPECT_TRUE(pass(0ms));
    EXPECT_FALSE(window_->mapped());
    EXPECT_TRUE(only(*log_, "put").empty());
    EXPECT_EQ(window_->wait_until(), std::nullopt);

    // Two cards of a still state, so that their outlines stay as they are.
    list_.send({agent_row("coder", RowKind::Failed), agent_row("writer", RowKind::Failed)});
    std::size_t before = log_->size();
    EXPECT_TRUE(pass(10ms));
    ASSERT_TRUE(window_->mapped());
    // The frame is whole in the back buffer, the shape set, before the
    // window is placed on the (only) monitor, raised and mapped.
    EXPECT_EQ(since(*log_, before),
              (std::vector<std::string>{"put 354@0", "configure above", "map", "copy", "flush"}));
    ASSERT_TRUE(probe_->wait_viewable(*win, true));
    g = probe_->geometry(*win);
    EXPECT_EQ((std::vector<std::int64_t>{g.x, g.y}), (std::vector<std::int64_t>{1446, 702}));
    EXPECT_EQ(window_->wait_until(), T + 10ms + kAgentFrame);
    // As the cards slide in, the shape is grown before the pixels are shown
    // and trimmed after them.
    before = log_->size();
    pass(200ms);
    EXPECT_EQ(since(*log_, before),
              (std::vector<std::string>{"put 354@0", "shape union bounding", "copy", "shape set bounding", "flush"}));

    // Once the cards have slid in, the two identical cards give bands, and
    // the shape covers exactly the visible pixels.
    pass(1s);
    const Canvas& canvas = window_->host().canvas;
    const auto rects = agent_shape_rects(canvas);
    std::size_t tall = 0;
    for (const auto& r : rects) tall += r.height > 1 ? 1 : 0;
    EXPECT_GE(tall, 2u);
    std::vector<bool> visible(std::size_t{450} * 354);
    for (std::uint32_t y = 0; y < 354; ++y) {
        for (std::uint32_t x = 0; x < 450; ++x) visible[y * 450 + x] = canvas.rgba_at(x, y).a != 0;
    }
    EXPECT_EQ(covered(rects, 450, 354), visible);
    EXPECT_EQ(covered(probe_->shape(*win, 0), 450, 354), visible);
    // Unchanged outline: the next frame sends only pixels.
    const std::size_t steady = log_->size();
    pass(1s + 40ms);
    EXPECT_EQ(since(*log_, steady), (std::vector<std::string>{"put 354@0", "copy", "flush"}));
}

// Band by band, a row a request when the limit is below one row, into the
// back buffer and never into the window: the window gets each frame only
// once it is whole, in one copy.
TEST_F(AgentsWindowOnX, ARequestLimitBelowOneRowSendsARowPerRequestIntoTheBackBuffer) {
    open(100);
    list_.send({agent_row("coder")});
    pass(0ms);
    pass(40ms);
    const auto puts = only(*log_, "put");
    ASSERT_EQ(puts.size(), 2 * 236u);
    for (std::size_t y = 0; y < 236; ++y) EXPECT_EQ(puts[y], "put 1@" + std::to_string(y));
    ASSERT_EQ(put_targets_->size(), puts.size());
    for (const std::uint32_t target : *put_targets_) EXPECT_NE(target, window_->window_id());
    EXPECT_EQ(only(*log_, "copy").size(), 2u);
    const auto copy = std::find(log_->begin(), log_->end(), "copy");
    EXPECT_EQ(std::count(log_->begin(), copy, std::string("put 1@235")), 1);
}

TEST_F(AgentsWindowOnX, TheLastFadeOutUnmapsAfterOneTransparentUploadAndANewAgentMapsItAgain) {
    open();
    list_.send({agent_row("coder", RowKind::Finished, T + 100ms)});
    pass(0ms);
    ASSERT_TRUE(window_->mapped());
    pass(400ms);  // fading
    ASSERT_TRUE(window_->mapped());
    const std::size_t before = log_->size();
    pass(800ms);  // the fade ended 700 ms after T
    EXPECT_FALSE(window_->mapped());
    EXPECT_EQ(since(*log_, before), (std::vector<std::string>{"put 236@0", "unmap", "flush"}));
    EXPECT_TRUE(probe_->wait_viewable(window_->window_id(), false));
    // Idle: nothing is drawn until the list changes, and the loop may wait.
    EXPECT_EQ(window_->wait_until(), std::nullopt);
    const std::size_t idle = log_->size();
    pass(900ms);
    EXPECT_EQ(log_->size(), idle);

    list_.send({agent_row("coder", RowKind::Finished, T + 100ms), agent_row("reviewer", RowKind::Waiting)});
    pass(1s);
    EXPECT_TRUE(window_->mapped());
    EXPECT_EQ(only(*log_, "map").size(), 2u);
    EXPECT_EQ(only(*log_, "configure above").size(), 2u);
    EXPECT_TRUE(probe_->wait_viewable(window_->window_id(), true));
}

TEST_F(AgentsWindowOnX, TheLoopEndsWithItsRelayOrItsPublisher) {
    for (const bool close_list : {false, true}) {
        runtime::Watch<AgentList> list{{agent_row("coder")}};
        auto [wake_tx, wake_rx] = runtime::make_unbounded_channel<AgentWake>();
        runtime::Watch<bool> on_screen{false};
        LogCapture logs("info");
        std::thread loop([&, rx = std::move(wake_rx)]() mutable {
            agent_overlay_thread_x11(on_screen, std::move(rx), list.subscribe(), level_.subscribe(),
                                     config::AgentOverlayStyle::Face, config::AgentOverlayCorner::TopLeft,
                                     WindowOptions{.display = x_->display()});
        });
        wake_tx.try_send({});
        // No ASSERT while the loop runs: leaving with it unjoined would
        // terminate the test instead of reporting. A busy machine gets time.
        const auto win = probe_->find_window("parlox agents", 20s);
        EXPECT_TRUE(win) << close_list;
        if (win) {
            EXPECT_TRUE(probe_->wait_viewable(*win, true, 20s));
        }
        if (close_list) {
            list.close();
            wake_tx.try_send({});
        } else {
            wake_tx = {};
        }
        loop.join();
        // Gone before the next pass looks for its own.
        EXPECT_TRUE(probe_->wait_no_window("parlox agents")) << close_list;
        EXPECT_TRUE(logs.contains("INFO parlox::overlay::agent_x11: agent X11 overlay stopped")) << close_list;
        EXPECT_FALSE(logs.contains("agent overlay unavailable"));
        EXPECT_TRUE(on_screen.get());
    }
}

// What the screen shows while the panel animates on its own thread: each of
// 40 screenshots has the three orbs whole, never a frame on its way.
TEST_F(AgentsWindowOnX, EveryScreenshotShowsEveryOrbWhole) {
    if (!parlox::testing::have_program("xwd")) GTEST_SKIP() << "xwd is not installed (package x11-apps)";
    // A small screen: 40 screenshots of it take little time.
    Xvfb small(Xvfb::Options{.screen = "640x400x24"});
    XProbe probe(small.display());
    runtime::Watch<AgentList> list{{agent_row("coder"), agent_row("writer"), agent_row("reviewer")}};
    auto [wake_tx, wake_rx] = runtime::make_unbounded_channel<AgentWake>();
    runtime::Watch<bool> on_screen{false};
    std::thread loop([&, rx = std::move(wake_rx)]() mutable {
        agent_overlay_thread_x11(on_screen, std::move(rx), list.subscribe(), level_.subscribe(),
                                 config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomRight,
                                 WindowOptions{.display = small.display()});
    });
    wake_tx.try_send({});
    // The orbs' still centre discs, bottom card first, in the window.
    const Rgb8 working{0xF2, 0xB3, 0x4B};
    const auto orbs_whole = [&](const XwdImage& shot, std::int32_t wx, std::int32_t wy) {
        for (int card = 0; card < 3; ++card) {
            const std::int32_t cx = wx + 262;
            const std::int32_t cy = wy + 202 - 56 * card;
            for (const auto& [dx, dy] : {std::pair{0, 0}, {3, 0}, {-3, 0}, {0, 3}, {0, -3}}) {
                const auto x = static_cast<std::uint32_t>(cx + dx);
                const auto y = static_cast<std::uint32_t>(cy + dy);
                if (!(shot.at(x, y) == working)) return false;
            }
        }
        return true;
    };
    // No ASSERT while the loop runs: leaving with it unjoined would
    // terminate the test instead of reporting.
    const auto win = probe.find_window("parlox agents", 20s);
    EXPECT_TRUE(win);
    if (win && probe.wait_viewable(*win, true, 20s)) {
        const auto g = probe.geometry(*win);
        // Once the cards have slid in.
        EXPECT_TRUE(parlox::testing::eventually(
            [&] { return orbs_whole(XwdImage::capture_root(small.display()), g.x, g.y); }, 20s));
        int whole = 0;
        for (int shot = 0; shot < 40; ++shot) {
            if (orbs_whole(XwdImage::capture_root(small.display()), g.x, g.y)) ++whole;
        }
        EXPECT_EQ(whole, 40);
        // It kept animating all along.
        EXPECT_TRUE(probe.attributes(*win).viewable);
    }
    list.close();
    wake_tx.try_send({});
    loop.join();
}

namespace {

// The agents' thread run to its end against `display`: what it logged, and
// whether it set the on-screen flag.
std::pair<std::string, bool> agents_thread_on(const std::string& display) {
    runtime::Watch<AgentList> list{{}};
    runtime::Watch<float> level{0.0f};
    runtime::Watch<bool> on_screen{false};
    auto [wake_tx, wake_rx] = runtime::make_unbounded_channel<AgentWake>();
    LogCapture logs("info");
    agent_overlay_thread_x11(on_screen, std::move(wake_rx), list.subscribe(), level.subscribe(),
                             config::AgentOverlayStyle::Orb, config::AgentOverlayCorner::BottomRight,
                             WindowOptions{.display = display});
    return {logs.joined_messages(), on_screen.get()};
}

}  // namespace

TEST(AgentsWindowWithoutArgb, TheThreadSaysSoAndEnds) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    // Without Composite the server offers no 32-bit visual.
    Xvfb x(Xvfb::Options{.extra = {"-extension", "Composite"}});
    const auto [logged, on_screen] = agents_thread_on(x.display());
    EXPECT_NE(logged.find("WARN parlox::overlay::agent_x11: agent overlay unavailable: X11 ARGB visual not available\n"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(on_screen);
    // The same for the pill.
    auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
    auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
    auto pill = run_x11_overlay(std::move(state_rx), std::move(level_rx), {}, WindowOptions{.display = x.display()});
    ASSERT_FALSE(pill);
    EXPECT_EQ(pill.error().text(), "X11 ARGB visual not available");
}

TEST(AgentsWindowWithoutServer, ConnectingFailsWithError7) {
    const auto [logged, on_screen] = agents_thread_on(":999");
    EXPECT_NE(logged.find("agent overlay unavailable: X11 display connect error: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("(DISPLAY=:999)"), std::string::npos) << logged;
    EXPECT_FALSE(on_screen);
}
