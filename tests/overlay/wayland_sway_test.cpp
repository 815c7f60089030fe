// The Wayland overlays on a real compositor: headless sway (1280 × 720),
// with grim's screenshots as the oracle of what a user sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/overlay_palette.hpp"
#include "screenshot.hpp"
#include "support/eventually.hpp"
#include "support/sway.hpp"
#include "util/process.hpp"
#include "wayland_runs.hpp"

using namespace parlox;
using namespace parlox::overlay;
using namespace std::chrono_literals;
using parlox::overlay::testing::grab_screen;
using parlox::overlay::testing::Panel;
using parlox::overlay::testing::Pill;
using parlox::overlay::testing::Rgb8;
using parlox::overlay::testing::Screenshot;
using parlox::testing::eventually;
using parlox::testing::HeadlessSway;

namespace {

// Each test gets its own compositor and a picture of its empty desktop. A test drives one overlay
// and then compares fresh screenshots with that picture by the bounding box of what differs.
// Overlays are locals of the test body, so they are gone before the fixture lets go of sway_.
class OverlaysOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the compositor is started, so a machine without the tools reports a
        // skipped test instead of a failed one.
        if (!HeadlessSway::available() || !find_program("swaymsg") || !find_program("grim"))
            GTEST_SKIP() << "needs root, runuser, sway, swaymsg and grim (scripts/install-deps)";
        sway_ = std::make_unique<HeadlessSway>();
        // The socket path is empty until sway has made it, so it is polled. swaymsg() depends on
        // the value stored here.
        ASSERT_TRUE(eventually([&] { return !(ipc_ = sway_->ipc_socket()).empty(); })) << "sway made no IPC socket";
        // The empty desktop, to tell the overlays' pixels from.
        ASSERT_TRUE(eventually([&] { return screen(background_); }, 10s, 50ms)) << error_;
    }

    // Speaks to this fixture's sway through the explicit socket, not one named in the environment.
    // A run that fails throws, which gtest reports as a failure of the test.
    std::string swaymsg(std::vector<std::string> args) {
        ProcessOptions o;
        o.argv = {"swaymsg", "-s", ipc_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.timeout = 5s;
        auto r = run_process(o);
        if (!r) throw std::runtime_error(r.error().full_text());
        return r->out;
    }

    // `into` is replaced only when the grab succeeds, so a failed one leaves the earlier picture
    // in place.
    bool screen(Screenshot& into) {
        auto shot = grab_screen(sway_->wayland_display(), error_);
        if (!shot) return false;
        into = std::move(*shot);
        return true;
    }

    // Waits until what differs from the empty desktop is exactly `want`.
    ::testing::AssertionResult shows(Screenshot::Box want, std::chrono::milliseconds limit = 10s) {
        // Kept outside the lambda so that the failure message can tell where the last difference
        // was.
        std::optional<Screenshot::Box> last;
        const bool ok = eventually(
            [&] {
                if (!screen(shot_)) return false;
                // Both corners of a box are inclusive: x0 16 and x1 115 make a width of 100.
                last = shot_.differing_from(background_);
                return last && last->x0 == want.x0 && last->y0 == want.y0 && last->x1 == want.x1 && last->y1 == want.y1;
            },
            limit, 30ms);
        if (ok) return ::testing::AssertionSuccess();
        if (!last) return ::testing::AssertionFailure() << "nothing differs from the desktop " << error_;
        return ::testing::AssertionFailure() << "differs at x " << last->x0 << "–" << last->x1 << ", y " << last->y0
                                             << "–" << last->y1;
    }
    ::testing::AssertionResult shows_nothing(std::chrono::milliseconds limit = 10s) {
        // The grab has to succeed as well, otherwise a failing grim would pass for an empty
        // desktop.
        const bool ok = eventually(
            [&] { return screen(shot_) && !shot_.differing_from(background_); }, limit, 30ms);
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the desktop is not empty";
    }

    std::unique_ptr<HeadlessSway> sway_;
    std::string ipc_;
    std::string error_;
    Screenshot background_;
    Screenshot shot_;
};

agent::AgentOverlayRow working(std::string name) {
    return {std::move(name), std::string("editing"), AgentClock::now(), std::nullopt, agent::RowKind::Working};
}

}  // namespace

TEST_F(OverlaysOnSway, ThePillOpensAtTheBottomCentreInTheThemesColour) {
    config::OverlayConfig config;
    Pill pill(sway_->wayland_display(), config);
    // The expected box is 100 × 40, centred and 16 above the bottom edge: x runs from (1280 − 100)
    // / 2 = 590 to 689, y from 720 − 16 − 40 = 664 to 703.
    pill.state(1);
    pill.level(0.5f);
    ASSERT_TRUE(shows({590, 664, 689, 703}));
    // The pill is at its full size before the opening has faded its bars in:
    // the colour is the one a later frame settles on, at the same place.
    const config::Rgba bar = config::palette_for_theme(config).recording;
    // Each channel may be off by up to 3 from the palette's value.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 3; };
    Rgb8 px;
    EXPECT_TRUE(eventually(
        [&] {
            // Box and colour are read from the same screenshot, so the colour counts only while
            // the pill has its full size and place. The sampled point is 34 pixels in from the
            // pill's left edge and 20 below its top.
            if (!screen(shot_)) return false;
            const auto box = shot_.differing_from(background_);
            px = shot_.at(624, 684);
            return box && box->x0 == 590 && box->y0 == 664 && box->x1 == 689 && box->y1 == 703 && near(px.r, bar.r) &&
                   near(px.g, bar.g) && near(px.b, bar.b);
        },
        10s, 30ms))
        << "the bar reads " << int(px.r) << "," << int(px.g) << "," << int(px.b) << " for " << int(bar.r) << ","
        << int(bar.g) << "," << int(bar.b);
    // The desktop has to clear while the pill is still running, which shows that state 0 hides it
    // and not the stop that follows.
    pill.state(0);
    EXPECT_TRUE(shows_nothing());
    EXPECT_TRUE(pill.stop());
}

TEST_F(OverlaysOnSway, TopLeftIsSixteenPixelsIn) {
    config::OverlayConfig config;
    config.position = "top-left";
    Pill pill(sway_->wayland_display(), config);
    pill.state(1);
    ASSERT_TRUE(shows({16, 16, 115, 55}));
    EXPECT_TRUE(pill.stop());
}

TEST_F(OverlaysOnSway, TheAgentsPanelShowsInItsCornerAndIsTransparentWhenIdle) {
    Panel panel(sway_->wayland_display());
    // Waiting for the panel first gives the next check its meaning: with no panel up, the desktop
    // would be empty anyway.
    ASSERT_TRUE(eventually([&] { return panel.on_screen(); }));
    EXPECT_TRUE(shows_nothing());
    panel.show({working("claude"), working("codex"), working("aider"), working("goose")});
    // The cards lie inside the panel's 300 × 236 in the bottom-right corner.
    ASSERT_TRUE(eventually(
        [&] {
            // With a margin of 16 the panel spans x 964 to 1263 and y 468 to 703. The last two
            // conditions ask that the cards also reach close to the corner, so a stray pixel
            // elsewhere in the panel is not enough.
            if (!screen(shot_)) return false;
            const auto box = shot_.differing_from(background_);
            return box && box->x0 >= 964 && box->x1 <= 1263 && box->y0 >= 468 && box->y1 <= 703 &&
                   box->x1 >= 1200 && box->y1 >= 650;
        },
        10s, 30ms));
    panel.show({});
    EXPECT_TRUE(shows_nothing(15s));
}

TEST_F(OverlaysOnSway, TheNextRecordingShowsOnTheFocusedOutput) {
    config::OverlayConfig config;
    Pill pill(sway_->wayland_display(), config);
    // A first recording on the only output, shown and hidden again, so that the later one has to
    // move to the other output.
    pill.state(1);
    ASSERT_TRUE(shows({590, 664, 689, 703}));
    pill.state(0);
    ASSERT_TRUE(shows_nothing());

    swaymsg({"create_output"});
    // The output must be listed before it can be given the focus.
    ASSERT_TRUE(eventually([&] { return swaymsg({"-t", "get_outputs"}).find("HEADLESS-2") != std::string::npos; }));
    swaymsg({"focus", "output", "HEADLESS-2"});
    // The new output widens the layout: the desktop as it now stands.
    ASSERT_TRUE(eventually([&] { return screen(background_) && background_.width > 1280; }, 10s, 50ms));
    // The background was taken again while the pill was hidden. Compared with the old, narrower
    // picture, the second output could not be told from an overlay.
    pill.state(1);
    ASSERT_TRUE(eventually(
        [&] {
            if (!screen(shot_)) return false;
            const auto box = shot_.differing_from(background_);
            // The second output starts at x 1280, so the whole difference must lie on it, with
            // nothing left on the first.
            return box && box->x0 >= 1280;
        },
        10s, 30ms));
    EXPECT_TRUE(pill.stop());
}
