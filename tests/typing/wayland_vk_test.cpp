#include <gtest/gtest.h>

#include <filesystem>

#include "desktop.hpp"
#include "support/stand_in_compositor.hpp"
#include "support/sway.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_window.hpp"
#include "xkbtype/wayland_vk.hpp"

namespace parlox::testing {
namespace {

using namespace std::chrono_literals;

class VirtualKeyboardUnderSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HeadlessSway::available()) GTEST_SKIP() << "needs root, runuser and sway (scripts/install-deps)";
        sway_ = std::make_unique<HeadlessSway>();
        // Relative to no runtime folder of ours: the absolute socket path.
        auto keyboard = xkbtype::connect_wayland_vk(desktop_host({{"WAYLAND_DISPLAY", sway_->wayland_display()}}), 0ms);
        // A fatal failure in SetUp keeps the test body from running, so no case meets a null
        // keyboard.
        ASSERT_TRUE(keyboard) << keyboard.error().full_text();
        keyboard_ = std::move(*keyboard);
        // The seat has a keyboard only now that ours exists.
        client_ = std::make_unique<WaylandTestClient>(sway_->wayland_display());
        client_->wait_ready();
    }

    // Members are destroyed in reverse order: the client and the keyboard go before the compositor
    // they are connected to.
    std::unique_ptr<HeadlessSway> sway_;
    std::unique_ptr<xkbtype::WaylandVirtualKeyboard> keyboard_;
    std::unique_ptr<WaylandTestClient> client_;
};

// Sixty distinct Greek and Cyrillic letters: more than one keymap holds.
std::string greek_and_cyrillic() {
    std::string s;
    // U+03B1 to U+03C9 is 25 code points, 24 without the final sigma. Each takes two bytes: U+03B1
    // becomes ce b1.
    for (char32_t c = U'α'; c <= U'ω'; ++c)
        if (c != U'ς') s += static_cast<char>(0xc0 | (c >> 6)), s += static_cast<char>(0x80 | (c & 0x3f));
    // Starts at U+0430 and runs 36 code points, four past the 32 basic lower-case letters, to
    // U+0453. With the 24 Greek letters that makes sixty.
    for (char32_t c = U'а'; c < U'а' + 36; ++c)
        s += static_cast<char>(0xc0 | (c >> 6)), s += static_cast<char>(0x80 | (c & 0x3f));
    return s;
}

TEST_F(VirtualKeyboardUnderSway, TheClientGetsExactlyWhatWasTyped) {
    // One step for the keyboard and the text the client must show for it; keys that give no text
    // appear as markers such as <BS>.
    struct Case {
        std::string name;
        std::function<xkbtype::Status(xkbtype::WaylandVirtualKeyboard&)> act;
        std::string shown;
    };
    // Builds a step that types the text. The inner lambda holds its own copy, as it runs long
    // after this call has returned, and it drops the success value so that typing fits the same
    // signature as backspace and chords.
    auto types = [](std::string text) {
        return [text](xkbtype::WaylandVirtualKeyboard& k) -> xkbtype::Status {
            auto typed = k.type_text(text, {});
            if (!typed) return std::unexpected(typed.error());
            return {};
        };
    };
    const std::string ascii = "Hello, World! (a+b) = \"c\"; 100% ~done? {x} [y] <z> |\\ _^&*#@$\tTab`'\n";
    const std::uint16_t ctrl_v[] = {29, 47};
    const Case cases[] = {
        {"ascii with Shift, Tab and LF", types(ascii), ascii},
        {"level 3 characters", types("\xce\xa9\xcf\x80\xe2\x82\xac\n"), "\xce\xa9\xcf\x80\xe2\x82\xac\n"},
        {"the chunked path", types(greek_and_cyrillic() + " then ASCII\n"), greek_and_cyrillic() + " then ASCII\n"},
        {"CR is a line break", types("one\rtwo\n"), "one\ntwo\n"},
        {"no keysym for U+FDD0", types("a\xef\xb7\x90z\n"), "az\n"},
        {"backspaces", [](auto& k) { return k.backspace(3); }, "<BS><BS><BS>"},
        {"Ctrl+V", [&](auto& k) { return k.send_chord(ctrl_v); }, "<C-v>"},
        // After the chunked path the keymap is built again.
        {"level 3 again", types("\xce\xa9!\n"), "\xce\xa9!\n"},
    };
    // The order of the cases matters: they share one keyboard, and the last checks the state left
    // behind by the earlier chunked typing.
    for (const auto& c : cases) {
        auto status = c.act(*keyboard_);
        ASSERT_TRUE(status) << c.name << ": " << status.error().full_text();
        // Markers end no line: a line feed of ours closes them.
        std::string shown = c.shown;
        if (shown.back() != '\n') {
            ASSERT_TRUE(keyboard_->type_text("\n", {}));
            shown += "\n";
        }
        EXPECT_EQ(client_->read(shown.size()), shown) << c.name;
    }
}

TEST(VirtualKeyboardWire, AProtocolErrorEndsTheStepWithTheCompositorsWords) {
    if (!HeadlessSway::available()) GTEST_SKIP() << "needs root, runuser and sway (scripts/install-deps)";
    HeadlessSway sway;
    auto host = desktop_host({{"WAYLAND_DISPLAY", sway.wayland_display()}});
    auto wire = xkbtype::connect_wayland_wire(host);
    ASSERT_TRUE(wire) << wire.error().full_text();
    // A key before any keymap: sway ends the connection.
    (*wire)->key(0, 30, true);
    // The key request returns nothing, so the compositor's refusal can show only once an answer is
    // awaited.
    auto answered = (*wire)->round_trip();
    ASSERT_FALSE(answered);
    const std::string no_keymap = "the compositor reported protocol error 0 on zwp_virtual_keyboard_v1 (no_keymap)";
    EXPECT_EQ(answered.error().full_text(), no_keymap);
    // Whatever comes next fails at its own step, with the same cause.
    xkbtype::WaylandVirtualKeyboard keyboard(std::move(*wire), host, 0ms);
    auto typed = keyboard.type_text("a", {});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().full_text(), "flush after keymap upload: " + no_keymap);
}

TEST(VirtualKeyboardConnection, ErrorsNameWhatTheCompositorLacks) {
    using Offers = StandInCompositor::Offers;
    struct Case {
        std::string name;
        std::optional<Offers> compositor;  // none: no socket at all
        bool relative_name;
        std::string error;
    };
    // The cases follow the connection's progress: the socket, the seat, the keyboard manager, its
    // permission, and at last an answer that never comes.
    const Case cases[] = {
        {"no socket", std::nullopt, false, "failed to connect to Wayland display (is WAYLAND_DISPLAY set?)"},
        {"no globals", Offers::nothing, false, "compositor exposes no wl_seat"},
        {"a name under XDG_RUNTIME_DIR", Offers::nothing, true, "compositor exposes no wl_seat"},
        {"only a seat", Offers::seat_only, false, "compositor does not support zwp_virtual_keyboard_v1"},
        {"keyboards refused", Offers::refusing_keyboards, false,
         "initial Wayland roundtrip failed: the compositor reported protocol error 0 on "
         "zwp_virtual_keyboard_manager_v1 (unauthorized)"},
        {"no answer", Offers::stalling_on_keyboards, false,
         "initial Wayland roundtrip failed: the compositor did not answer within 2 s"},
    };
    for (const auto& c : cases) {
        // A fresh empty folder per case, so the default path below leads to no socket and the
        // first case cannot reach a compositor that happens to run on the machine.
        TempDir empty;
        std::unique_ptr<StandInCompositor> compositor;
        std::map<std::string, std::string> env{{"WAYLAND_DISPLAY", (empty / "wayland-0").string()}};
        if (c.compositor) {
            compositor = std::make_unique<StandInCompositor>(*c.compositor);
            std::filesystem::path socket = compositor->wayland_display();
            // Splits the socket path into name and folder, so this case passes only if the two
            // variables are joined again. Reaching the missing seat proves that the connection was
            // made.
            env = c.relative_name ? std::map<std::string, std::string>{{"WAYLAND_DISPLAY", socket.filename()},
                                                                       {"XDG_RUNTIME_DIR", socket.parent_path()}}
                                  : std::map<std::string, std::string>{{"WAYLAND_DISPLAY", socket.string()}};
        }
        auto started = std::chrono::steady_clock::now();
        auto keyboard = xkbtype::connect_wayland_vk(desktop_host(env), 0ms);
        ASSERT_FALSE(keyboard) << c.name;
        // Compares only as many characters as the case expects, so an error may carry further
        // detail after them.
        EXPECT_EQ(keyboard.error().full_text().substr(0, c.error.size()), c.error) << c.name;
        // Leaves a second above the 2 s wait of the stalled case and holds for the others as well.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    }
}

TEST(VirtualKeyboardConnection, ACompositorThatStopsReadingFailsTheFlushWithinTheLimit) {
    auto compositor = std::make_unique<StandInCompositor>(StandInCompositor::Offers::stalling_on_keys);
    auto keyboard =
        xkbtype::connect_wayland_vk(desktop_host({{"WAYLAND_DISPLAY", compositor->wayland_display()}}), 0ms);
    ASSERT_TRUE(keyboard) << keyboard.error().full_text();
    // Far more key events than the socket holds: the sending side fills up.
    auto started = std::chrono::steady_clock::now();
    // The size matters: a short text could fit into the socket's buffers, and the flush would then
    // succeed although nobody reads.
    auto typed = (*keyboard)->type_text(std::string(200000, 'a'), {});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().full_text(), "flush after key event: the compositor did not answer within 2 s");
    // The lower bound shows that the full limit was waited for, the upper one that it was waited
    // for once: two waits of 2 s would reach 4 s.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    // Gone first, the compositor leaves the keyboard's last flush nothing to
    // wait for.
    compositor.reset();
}

}  // namespace
}  // namespace parlox::testing
