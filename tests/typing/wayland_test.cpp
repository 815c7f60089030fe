/*
 * Checks the system clipboard against wl-copy and wl-paste under a headless sway, and that the
 * XTEST keyboard turns down an Xwayland display. The fixture starts a new compositor for each test
 * and keeps one environment map, which goes both to the clipboard under test and to the tools run
 * beside it, so the two sides meet on the same display. Where a needed program is absent the tests
 * skip instead of failing.
 */
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "support/sway.hpp"
#include "xkbtype/clipboard.hpp"
#include "xkbtype/keyboard.hpp"

namespace parlox::testing {
namespace {

class WaylandDesktop : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and keeps the test body from running, so the bodies can use the
    // three members without checking them.
    void SetUp() override {
        if (!HeadlessSway::available()) GTEST_SKIP() << "needs root, runuser and sway (scripts/install-deps)";
        for (const char* program : {"wl-copy", "wl-paste"})
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        sway_ = std::make_unique<HeadlessSway>();
        env_ = {{"WAYLAND_DISPLAY", sway_->wayland_display()}, {"XDG_RUNTIME_DIR", sway_->runtime_dir().string()}};
        clipboard_ = xkbtype::system_clipboard(desktop_host(env_));
    }

    std::unique_ptr<HeadlessSway> sway_;
    std::map<std::string, std::string> env_;
    std::shared_ptr<xkbtype::Clipboard> clipboard_;
};

TEST_F(WaylandDesktop, TextRoundTripsWithItsTrailingLineFeed) {
    // The first text would expose a line feed stripped on the way, the second one that was added,
    // since it ends without any.
    for (const std::string text : {"one line\n", "w\xc3\xb6rld \xce\xa9"}) {
        ASSERT_TRUE(clipboard_->set_text(text));
        auto got = clipboard_->get_text();
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(*got, text);
    }
    // wl-copy offers several text types; ours is read as UTF-8 text.
    auto types = run_tool({"wl-paste", "--list-types"}, env_);
    EXPECT_NE(types.find("text/plain;charset=utf-8\n"), std::string::npos) << types;
    EXPECT_NE(types.find("text/plain\n"), std::string::npos) << types;
}

TEST_F(WaylandDesktop, EmptyAndNonTextClipboards) {
    run_tool({"wl-copy", "--clear"}, env_);
    // An empty clipboard has to be a success: the fallback "failed" makes an error compare unequal
    // to the empty string.
    EXPECT_EQ(clipboard_->get_text().value_or("failed"), "");
    EXPECT_EQ(clipboard_->get_primary_text().value_or("failed"), "");

    run_tool({"wl-copy", "--type", "image/png"}, env_, std::string("\x89PNG\r\n"));
    auto image = clipboard_->get_text();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(),
              "wl-paste: clipboard holds non-text content (offered types: [\"image/png\"])");
}

TEST_F(WaylandDesktop, MissingToolsNameThePackage) {
    auto host = desktop_host(env_);
    // Only the program paths are replaced while sway keeps running, so the errors below come from
    // starting the tools. Reading fails at its first step, the listing of types.
    host.programs.wl_copy = "/nonexistent/wl-copy";
    host.programs.wl_paste = "/nonexistent/wl-paste";
    auto clipboard = xkbtype::wayland_clipboard(host);
    auto set = clipboard->set_text("x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "failed to run wl-copy — is wl-clipboard installed?");
    auto got = clipboard->get_text();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to run wl-paste --list-types — is wl-clipboard installed?");
}

TEST_F(WaylandDesktop, XtestRefusesXwayland) {
    if (!Xwayland::available()) GTEST_SKIP() << "Xwayland is not installed (scripts/install-deps)";
    Xwayland xwayland(*sway_);
    // The environment given here names just DISPLAY, without WAYLAND_DISPLAY.
    auto keyboard = xkbtype::connect_xtest(desktop_host({{"DISPLAY", xwayland.display()}}),
                                           std::chrono::milliseconds(2));
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error().message(), "the X server is Xwayland; XTEST keys would only reach X11 clients");
}

}  // namespace
}  // namespace parlox::testing
