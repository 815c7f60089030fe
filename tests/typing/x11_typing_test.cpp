/*
 * Types through XTEST into a client window on a private Xvfb server and compares what that window
 * printed. Characters that the server's layout lacks go by way of the clipboard, so the tests also
 * watch how often it is used and what it holds afterwards. Each test sets the server's layout
 * before it connects a keyboard, since connecting compares the desktop's layout with the server's
 * and refuses when they differ. The remaining tests cover layout detection, chords and the
 * programs that are run on the way.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "xkbtype/keyboard.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;

// 17 characters in 20 bytes, as ö, é and Ω take two each. Those three are missing from the plain
// us layout and present in the de one.
const std::string kText = "Hello, w\xc3\xb6rld \xc3\xa9 \xce\xa9\n";

// The real X11 clipboard, counting what typing asked of it.
class CountingClipboard : public xkbtype::Clipboard {
public:
    explicit CountingClipboard(std::shared_ptr<xkbtype::Clipboard> inner) : inner_(std::move(inner)) {}
    // Goes up before the inner call, so failed calls count as well. Waiting for a reader is not
    // counted, as it neither reads nor replaces the text.
    int uses = 0;
    xkbtype::Result<std::string> get_text() override { return ++uses, inner_->get_text(); }
    xkbtype::Result<std::string> get_primary_text() override { return ++uses, inner_->get_primary_text(); }
    xkbtype::Status set_text(const std::string& text) override { return ++uses, inner_->set_text(text); }
    bool wait_until_read(std::chrono::milliseconds limit) override { return inner_->wait_until_read(limit); }

private:
    std::shared_ptr<xkbtype::Clipboard> inner_;
};

class XtestTyping : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "setxkbmap", "xclip"})
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        xvfb_ = std::make_unique<Xvfb>();
        env_ = {{"DISPLAY", xvfb_->display()}};
    }

    void setxkbmap(std::vector<std::string> args) {
        args.insert(args.begin(), "setxkbmap");
        run_tool(args, env_);
    }

    std::unique_ptr<Xvfb> xvfb_;
    std::map<std::string, std::string> env_;
};

TEST_F(XtestTyping, TypesInTheServersLayoutPastingWhatItLacks) {
    setxkbmap({"-layout", "us"});
    XTestClient client(xvfb_->display());
    // Put there first so that the end of the us part can check that pasting gave the user's
    // clipboard back.
    xclip_copy(env_, "clipboard", "earlier");
    auto host = desktop_host(env_);

    auto counting = std::make_shared<CountingClipboard>(xkbtype::x11_clipboard(host));
    auto us = xkbtype::connect_xtest(host, 2ms, counting);
    ASSERT_TRUE(us) << us.error().full_text();
    auto outcome = (*us)->type_text(kText, {});
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(client.read(kText.size()), kText);
    EXPECT_GT(counting->uses, 0);
    EXPECT_EQ(run_tool({"xclip", "-selection", "clipboard", "-o"}, env_), "earlier");
    // Destroys the us keyboard before the layout changes; the de one connects anew, with a counter
    // that starts from zero.
    us->reset();

    // ö on its own key, é through dead_acute, Ω as AltGr+Shift+Q
    setxkbmap({"-layout", "de"});
    counting = std::make_shared<CountingClipboard>(xkbtype::x11_clipboard(host));
    auto de = xkbtype::connect_xtest(host, 2ms, counting);
    ASSERT_TRUE(de) << de.error().full_text();
    // One segment per character: nothing is left over to be pasted, which the zero uses below
    // confirm from the clipboard's side.
    ASSERT_EQ(xkbtype::plan_segments(kText, (*de)->layout()).size(), 17u);  // every character typed
    outcome = (*de)->type_text(kText, {});
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(client.read(kText.size()), kText);
    EXPECT_EQ(counting->uses, 0);
}

// A client that reads the paste chord late gets its Control release while it
// waits for the clipboard; the keys typed after the paste arrive plain, and
// each paste gives its own text, not the one put back after it.
TEST_F(XtestTyping, KeysAfterAPasteArriveWithoutControlAtASlowClient) {
    setxkbmap({"-layout", "us"});
    XTestClient client(xvfb_->display(), /*slow_paste=*/300ms);
    auto keyboard = xkbtype::connect_xtest(desktop_host(env_), 2ms);
    ASSERT_TRUE(keyboard) << keyboard.error().full_text();
    // Each of the three pasted characters has a plain letter right behind it. If Control still
    // counted as held there, the client would print <C-r> in place of r.
    const std::string text = "a\xc3\xb6rld b\xc3\xa9z \xce\xa9q\n";
    ASSERT_TRUE((*keyboard)->type_text(text, {}));
    EXPECT_EQ(client.read(text.size()), text);
}

TEST_F(XtestTyping, DetectsTheLayoutSetWithSetxkbmap) {
    setxkbmap({"-layout", "de", "-variant", "nodeadkeys"});
    // The variant is asked for along with the layout, as nodeadkeys changes what the accent keys
    // type.
    EXPECT_EQ(xkbtype::detect_layout(desktop_host(env_)), (xkbtype::LayoutNames{"de", "nodeadkeys"}));
}

TEST_F(XtestTyping, ChordsBackspaceAndKeysBeyondX11) {
    setxkbmap({"-layout", "us"});
    XTestClient client(xvfb_->display());
    auto keyboard = xkbtype::connect_xtest(desktop_host(env_), 0ms);
    ASSERT_TRUE(keyboard) << keyboard.error().full_text();
    // Evdev code 30 is the A key, which the client reports as <C-a>.
    const std::uint16_t select_all[] = {xkbtype::evdev::left_ctrl, 30};
    ASSERT_TRUE((*keyboard)->send_chord(select_all));
    ASSERT_TRUE((*keyboard)->backspace(2));
    // A count of zero succeeds and sends nothing: the expected line has just the two <BS> of the
    // call before.
    ASSERT_TRUE((*keyboard)->backspace(0));
    ASSERT_TRUE((*keyboard)->type_text("\n", {}));
    EXPECT_EQ(client.read(1), "<C-a><BS><BS>\n");

    // X11 keycodes are evdev codes plus 8 and end at 255, so 247 is the last that fits and 248
    // would need 256.
    const std::uint16_t beyond[] = {248};
    auto sent = (*keyboard)->send_chord(beyond);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "evdev keycode 248 has no X11 keycode");
}

TEST_F(XtestTyping, RefusesAServerThatTypesDifferently) {
    // The option swaps Control and Caps Lock, so chords sent by key position would press the wrong
    // modifier. The error has to name Control_L first among the differing keys.
    setxkbmap({"-layout", "us", "-option", "ctrl:swapcaps"});
    auto swapped = xkbtype::connect_xtest(desktop_host(env_), 2ms);
    ASSERT_FALSE(swapped);
    const auto& message = swapped.error().message();
    EXPECT_NE(message.find("(keys for [Control_L"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("use backend = \"auto\"")) << message;

    // A desktop that says de while the server types us differs in many keys.
    setxkbmap({"-layout", "us", "-option", ""});
    TempDir dir;
    auto script = dir / "setxkbmap";
    // Plays a setxkbmap that reports de whatever the server has. Only the host's program path
    // points to it; the fixture's own calls still run the real tool.
    write_file(script, "#!/bin/sh\necho 'rules:      evdev'\necho 'layout:     de'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto host = desktop_host(env_);
    host.programs.setxkbmap = script.string();
    auto off = xkbtype::connect_xtest(host, 2ms);
    ASSERT_FALSE(off);
    const auto& text = off.error().message();
    auto open = text.find("(keys for [");
    auto close = text.find("] differ)");
    ASSERT_NE(open, std::string::npos) << text;
    ASSERT_NE(close, std::string::npos) << text;
    // The 11 is the length of "(keys for [", so the list begins right behind the bracket.
    auto list = text.substr(open + 11, close - open - 11);
    // Eleven commas separate twelve entries.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 11) << list;
}

// Only the uinput keyboard switches GNOME input sources.
TEST_F(XtestTyping, NeverAsksGnomeForInputSources) {
    setxkbmap({"-layout", "us"});
    XTestClient client(xvfb_->display());
    auto env = env_;
    // Adds to the copied map, which keeps its DISPLAY, so the session looks like GNOME on Wayland
    // while the X server stays the test's own.
    env.insert({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"WAYLAND_DISPLAY", "wayland-gnome-test"}, {"XKB_DEFAULT_LAYOUT", "us"}});
    auto host = desktop_host(env);
    auto ran = std::make_shared<std::vector<std::string>>();
    // The capture copies the old run function before the assignment replaces it, so the wrapper
    // calls the original and not itself. The list is shared because copies of the host carry the
    // wrapper along while the test reads the result.
    host.run = [ran, inner = host.run](const xkbtype::ProgramRun& run) {
        ran->push_back(run.argv.at(0));
        return inner(run);
    };
    auto keyboard = xkbtype::connect_xtest(host, 0ms);
    ASSERT_TRUE(keyboard) << keyboard.error().full_text();
    ASSERT_TRUE((*keyboard)->type_text("hi\n", {}));
    EXPECT_EQ(client.read(3), "hi\n");
    // The whole list of programs is printed on failure, to show what was run instead.
    EXPECT_EQ(std::count(ran->begin(), ran->end(), "gdbus"), 0) << ::testing::PrintToString(*ran);
}

}  // namespace
}  // namespace parlox::testing
