// The recording pill's X11 window on a private 1920 × 1080 Xvfb, driven
// frame by frame with a clock of the test's own and read back through xcb
// and xwd.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "overlay/x11/recording_window.hpp"
#include "recorded_requests.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "support/xwd_image.hpp"
#include "util/process.hpp"
#include "x_probe.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace parlox::overlay::x11;
using namespace std::chrono_literals;
using parlox::overlay::testing::covered;
using parlox::overlay::testing::only;
using parlox::overlay::testing::RecordedRequests;
using parlox::overlay::testing::XProbe;
using parlox::testing::Rgb8;
using parlox::testing::Xvfb;
using parlox::testing::XwdImage;

namespace {

// The root is white (-wr), so that what lies outside the shape tells.
Xvfb::Options full_hd() { return {.screen = "1920x1080x24", .extra = {"-wr"}}; }

std::uint32_t word_at(const Canvas& c, std::uint32_t x, std::uint32_t y) {
    std::uint32_t w = 0;
    std::memcpy(&w, c.data() + std::size_t{y} * c.stride() + std::size_t{x} * 4, 4);
    return w;
}

void run_xrandr(const std::string& display, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"xrandr", "-display", display};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o);
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().full_text());
}

class RecordingWindowOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
        x_ = std::make_unique<Xvfb>(full_hd());
        probe_ = std::make_unique<XProbe>(x_->display());
    }

    void open(config::OverlayConfig config = {}, std::optional<bool> shape = std::nullopt) {
        auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
        state_ = std::move(state_tx);
        level_ = std::move(level_tx);
        WindowOptions options{.display = x_->display(), .wrap_requests = RecordedRequests::wrap(log_),
                              .shape_present = shape};
        auto w = RecordingWindow::open(std::move(state_rx), std::move(level_rx), config, options, t0_);
        ASSERT_TRUE(w) << w.error().text();
        window_ = std::move(*w);
    }
    bool frame(Clock::duration at) {
        auto r = window_->frame(t0_ + at);
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    }
    // Recording from t0; fully open at 300 ms.
    void show() {
        state_.try_send(1);
        level_.try_send(0.0f);
        frame(0ms);
        frame(300ms);
        ASSERT_TRUE(window_->mapped());
    }

    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<XProbe> probe_;
    runtime::Sender<std::uint8_t> state_;
    runtime::Sender<float> level_;
    std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<RecordingWindow> window_;
    Clock::time_point t0_ = Clock::now();
};

}  // namespace

TEST_F(RecordingWindowOnX, AnUndecoratedClickThroughWindowShapedToThePill) {
    open();
    // Nothing shows before the first state.
    frame(0ms);
    EXPECT_FALSE(window_->mapped());
    EXPECT_TRUE(only(*log_, "put").empty());
    show();

    const auto found = probe_->find_window("parlox overlay");
    ASSERT_TRUE(found);
    const std::uint32_t win = *found;
    EXPECT_EQ(win, window_->window_id());
    EXPECT_TRUE(probe_->attributes(win).override_redirect);
    EXPECT_TRUE(probe_->wait_viewable(win, true));
    const auto g = probe_->geometry(win);
    EXPECT_EQ(g.depth, 32u);
    EXPECT_EQ((std::vector<std::int64_t>{g.x, g.y, g.width, g.height}), (std::vector<std::int64_t>{910, 1024, 100, 40}));

    const auto type = probe_->property(win, "_NET_WM_WINDOW_TYPE");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->words(), std::vector<std::uint32_t>{probe_->atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")});
    EXPECT_EQ(type->type, probe_->atom("ATOM"));
    const auto state = probe_->property(win, "_NET_WM_STATE");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->words(),
              (std::vector<std::uint32_t>{probe_->atom("_NET_WM_STATE_ABOVE"), probe_->atom("_NET_WM_STATE_SKIP_PAGER"),
                                          probe_->atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                          probe_->atom("_NET_WM_STATE_STICKY")}));
    const auto bypass = probe_->property(win, "_NET_WM_BYPASS_COMPOSITOR");
    ASSERT_TRUE(bypass);
    EXPECT_EQ(bypass->words(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(bypass->type, probe_->atom("CARDINAL"));
    const auto net_name = probe_->property(win, "_NET_WM_NAME");
    ASSERT_TRUE(net_name);
    EXPECT_EQ(net_name->bytes, "parlox overlay");
    EXPECT_EQ(net_name->type, probe_->atom("UTF8_STRING"));
    const auto wm_name = probe_->property(win, "WM_NAME");
    ASSERT_TRUE(wm_name);
    EXPECT_EQ(wm_name->type, probe_->atom("STRING"));

    // Clicks pass through; the outline is exactly the drawn pixels.
    EXPECT_TRUE(probe_->shape(win, 2).empty());
    const Canvas& pixmap = window_->renderer().pixmap;
    const auto drawn = covered(opaque_row_rects(pixmap), 100, 40);
    EXPECT_EQ(covered(probe_->shape(win, 0), 100, 40), drawn);

    // The window holds the pixmap as ARGB words.
    const auto image = probe_->image(win);
    std::size_t compared = 0;
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 100; ++x) {
            if (!drawn[y * 100 + x]) continue;
            ASSERT_EQ(image[y * 100 + x], word_at(pixmap, x, y)) << x << "," << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000u);

    // On screen: a bar of the recording colour, the body as drawn, and the
    // white root around the window. (Xvfb's own compositing of a 32-bit
    // window copies its whole rectangle, so the corners the shape cuts off
    // read black there rather than the root's white.)
    const XwdImage shot = XwdImage::capture_root(x_->display());
    EXPECT_EQ(shot.at(910 + 34, 1024 + 20), (Rgb8{0xF0, 0xED, 0xF5}));
    const Pixel body = pixmap.rgba_at(30, 20);
    EXPECT_EQ(shot.at(910 + 30, 1024 + 20), (Rgb8{body.r, body.g, body.b}));
    for (const auto& [x, y] : {std::pair{909, 1030}, {1010, 1030}, {950, 1023}, {100, 100}})
        EXPECT_EQ(shot.at(x, y), (Rgb8{255, 255, 255})) << x << "," << y;
}

TEST_F(RecordingWindowOnX, TheFirstIdleFrameUnmapsWithoutAnUpload) {
    open();
    show();
    ASSERT_TRUE(probe_->wait_viewable(window_->window_id(), true));
    state_.try_send(0);
    Clock::duration at = 400ms;
    std::size_t frame_start = 0;
    for (int i = 0; i < 40 && window_->mapped(); ++i, at += 16ms) {
        frame_start = log_->size();
        ASSERT_TRUE(frame(at));
    }
    ASSERT_FALSE(window_->mapped());
    // 140 ms of closing frames, then the empty one.
    EXPECT_LE(at - 400ms, 200ms);
    const std::vector<std::string> last(log_->begin() + static_cast<std::ptrdiff_t>(frame_start), log_->end());
    EXPECT_EQ(last, (std::vector<std::string>{"unmap", "flush"}));
    EXPECT_TRUE(probe_->wait_viewable(window_->window_id(), false));
    EXPECT_EQ(XwdImage::capture_root(x_->display()).at(950, 1044), (Rgb8{255, 255, 255}));
    // While idle nothing more is sent.
    const std::size_t before = log_->size();
    frame(at + 16ms);
    frame(at + 32ms);
    EXPECT_EQ(log_->size(), before);

    // It comes back, placed again, when the daemon records again.
    state_.try_send(1);
    frame(at + 48ms);
    frame(at + 148ms);
    EXPECT_TRUE(window_->mapped());
    EXPECT_EQ(only(*log_, "map").size(), 2u);
    EXPECT_EQ(only(*log_, "configure").size(), 2u);
}

TEST_F(RecordingWindowOnX, AGoneSenderEndsTheLoopWithTheWindowUnmapped) {
    open();
    show();
    state_ = {};
    EXPECT_FALSE(frame(320ms));
    EXPECT_FALSE(window_->mapped());
    EXPECT_EQ(log_->back(), "flush");
    EXPECT_EQ(log_->at(log_->size() - 2), "unmap");
}

TEST_F(RecordingWindowOnX, WithoutShapeTheWindowIsARectangleThatTakesClicks) {
    parlox::testing::LogCapture logs("info");
    open({}, false);
    show();
    EXPECT_EQ(logs.count("X11 SHAPE extension unavailable; overlay may intercept clicks"), 1u);
    EXPECT_TRUE(only(*log_, "shape").empty());
    const std::vector<ShapeRect> whole = {{0, 0, 100, 40}};
    EXPECT_EQ(probe_->shape(window_->window_id(), 0), whole);
    EXPECT_EQ(probe_->shape(window_->window_id(), 2), whole);
}

TEST_F(RecordingWindowOnX, ShownOnTheMonitorOfTheFocusedWindow) {
    if (!parlox::testing::have_program("xrandr")) GTEST_SKIP() << "xrandr is not installed (package x11-xserver-utils)";
    run_xrandr(x_->display(), {"--setmonitor", "L", "960/254x1080/286+0+0", "none"});
    run_xrandr(x_->display(), {"--setmonitor", "R", "960/254x1080/286+960+0", "none"});
    const std::uint32_t focused = probe_->create_window(1200, 100, 200, 200);
    probe_->set_active_window(focused);
    open();

    Clock::duration at = 0ms;
    auto shown_at = [&](std::uint8_t s) {
        state_.try_send(s);
        frame(at);
        frame(at + 300ms);
        EXPECT_TRUE(probe_->wait_viewable(window_->window_id(), true));
        const auto g = probe_->geometry(window_->window_id());
        state_.try_send(0);
        at += 300ms;
        for (int i = 0; i < 40 && window_->mapped(); ++i) frame(at += 16ms);
        EXPECT_FALSE(window_->mapped());
        at += 16ms;
        return std::make_pair(g.x, g.y);
    };
    // The focused window's centre (1300, 200) lies on R.
    EXPECT_EQ(shown_at(1), std::make_pair(960 + 430, 1024));
    // Unset or 0: no monitor is primary, so the first.
    probe_->delete_root_property("_NET_ACTIVE_WINDOW");
    EXPECT_EQ(shown_at(2), std::make_pair(430, 1024));
    probe_->set_active_window(0);
    EXPECT_EQ(shown_at(4), std::make_pair(430, 1024));
    // The output's own monitor made primary (it spans the screen).
    run_xrandr(x_->display(), {"--output", "screen", "--primary"});
    EXPECT_EQ(shown_at(1), std::make_pair(910, 1024));
}

TEST_F(RecordingWindowOnX, ConfiguredSizeAndPosition) {
    config::OverlayConfig c;
    c.width = 200;
    c.height = 10;
    c.position = "top-right";
    open(c);
    show();
    const auto g = probe_->geometry(window_->window_id());
    EXPECT_EQ(g.width, 120u);
    EXPECT_EQ(g.height, 36u);
    EXPECT_EQ(g.x, 1920 - 120 - 16);
    EXPECT_EQ(g.y, 16);
}
