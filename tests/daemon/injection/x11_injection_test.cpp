// The injection front against a private X server: XTEST keys into the X test
// client, the X11 clipboard read back with xclip.
#include <gtest/gtest.h>

#include <mutex>

#include "daemon/injection/injection_front.hpp"
#include "desktop.hpp"
#include "fakes.hpp"
#include "notify/notifier.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/fake_notification_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace parlox::daemon::injection::testing {
namespace {

using namespace std::chrono_literals;
using parlox::testing::desktop_host;
using parlox::testing::have_program;
using parlox::testing::LogCapture;
using parlox::testing::run_tool;
using parlox::testing::xclip_copy;
using parlox::testing::XTestClient;
using parlox::testing::Xvfb;

// The real injector, with the chords it was asked for noted on the way.
class ChordNotingInjector final : public xkbtype::KeyInjector {
public:
    ChordNotingInjector(KeyInjectorPtr inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view text,
                                                    const xkbtype::StopCheck& should_stop) override {
        return inner_->type_text(text, should_stop);
    }
    xkbtype::Status backspace(std::size_t count) override { return inner_->backspace(count); }
    xkbtype::Status send_chord(std::span<const std::uint16_t> codes) override {
        std::string e;
        for (auto c : codes) e += (e.empty() ? "" : "+") + std::to_string(c);
        journal_->add(e);
        return inner_->send_chord(codes);
    }
    void set_key_delay(std::chrono::nanoseconds delay) override { inner_->set_key_delay(delay); }

private:
    KeyInjectorPtr inner_;
    std::shared_ptr<Journal> journal_;
};

class XtestInjection : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "setxkbmap", "xclip"})
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        xvfb_ = std::make_unique<Xvfb>();
        env_ = {{"DISPLAY", xvfb_->display()}};
        run_tool({"setxkbmap", "-layout", "us"}, env_);
    }

    // `held_restores`: the restores wait for run_restores(); else each runs
    // on its own thread, as in the daemon.
    std::unique_ptr<InjectionFront> front(std::shared_ptr<ModifierProbe> probe, bool held_restores = true) {
        InjectionFrontOptions options;
        options.openers = system_injector_openers(desktop_host(env_));
        options.openers.xtest = [real = options.openers.xtest, journal = chords_](std::chrono::nanoseconds delay)
            -> InjectorResult {
            auto made = real(delay);
            if (!made) return made;
            return KeyInjectorPtr(std::make_unique<ChordNotingInjector>(std::move(*made), journal));
        };
        options.probe = std::move(probe);
        if (!held_restores) return std::make_unique<InjectionFront>(std::move(options));
        // The restore waits here until the test lets it run, so that what the
        // clipboard holds before it does not depend on how busy the machine is.
        options.start_restore = [this](std::function<void()> job) -> Status {
            std::lock_guard lk(restores_m_);
            restores_.push_back(std::move(job));
            return {};
        };
        return std::make_unique<InjectionFront>(std::move(options));
    }
    // Runs the restores asked for so far (each waits its 500 ms first).
    std::size_t run_restores() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lk(restores_m_);
            jobs.swap(restores_);
        }
        for (auto& job : jobs) job();
        return jobs.size();
    }
    std::string clipboard() { return run_tool({"xclip", "-selection", "clipboard", "-o"}, env_); }

    std::unique_ptr<Xvfb> xvfb_;
    std::map<std::string, std::string> env_;
    std::shared_ptr<Journal> chords_ = std::make_shared<Journal>();
    std::mutex restores_m_;
    std::vector<std::function<void()>> restores_;
};

TEST_F(XtestInjection, PastesWithTheTargetsChordAndPutsTheEarlierTextBack) {
    struct Case {
        const char* what;
        Delivery delivery;
        std::string printed_before;
        std::vector<std::string> chords;
        std::optional<std::string> user_copy;
    };
    const Case cases[] = {
        {"a window", {.paste = true}, "", {"29+47"}, std::nullopt},
        {"a terminal", {.terminal = true, .paste = true}, "", {"29+42+47"}, std::nullopt},
        {"a terminal, line cleared", {.terminal = true, .paste = true, .clear_line_first = true}, "<C-a><C-k>",
         {"29+30", "29+37", "29+42+47"}, std::nullopt},
        {"a copy made meanwhile", {.paste = true}, "", {"29+47"}, "mine"},
    };
    // The client hands over whole lines.
    const std::string text = "pasted \xc3\xbc text\n";
    const InjectionSettings settings{.key_delay = 2ms, .modifier_wait = 10s, .backend = config::InjectorBackend::Xtest};
    auto injection = front(std::make_shared<FakeProbe>(std::vector<bool>{false}));
    XTestClient client(xvfb_->display());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xclip_copy(env_, "clipboard", "earlier");
        chords_->events.clear();
        auto result = injection->inject_text(text, settings, c.delivery);
        ASSERT_TRUE(result) << result.error().full_text();
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_EQ(clipboard(), text);
        if (c.user_copy) {
            xclip_copy(env_, "clipboard", *c.user_copy);
        }
        EXPECT_EQ(client.read(c.printed_before.size() + text.size()), c.printed_before + text);
        EXPECT_EQ(chords_->snapshot(), c.chords);
        EXPECT_EQ(run_restores(), 1u);
        EXPECT_EQ(clipboard(), c.user_copy.value_or("earlier"));
    }
}

// A target that asks for the clipboard later than the restore's 500 ms still
// pastes the text; the earlier one goes back once it has been read.
TEST_F(XtestInjection, ATargetSlowerThanTheRestoreStillPastesTheText) {
    const std::string text = "slow \xc3\xbc paste\n";
    const InjectionSettings settings{.key_delay = 2ms, .modifier_wait = 10s, .backend = config::InjectorBackend::Xtest};
    auto injection = front(std::make_shared<FakeProbe>(std::vector<bool>{false}), /*held_restores=*/false);
    XTestClient client(xvfb_->display(), /*slow_paste=*/800ms);
    xclip_copy(env_, "clipboard", "earlier");
    auto result = injection->inject_text(text, settings, {.paste = true});
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(client.read(text.size()), text);
    EXPECT_TRUE(parlox::testing::eventually([&] { return clipboard() == "earlier"; }, 10s, 20ms)) << clipboard();
}

TEST_F(XtestInjection, AModifierPressedMidwayCopiesTheRestAndSaysSo) {
    if (!parlox::testing::DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    LogCapture log("info");
    // One keyboard whose Shift goes down at the sixth key-state read: the
    // first is the wait before typing, then one before each character.
    parlox::testing::TempDir input;
    parlox::testing::write_file(input / "event0", "");
    parlox::testing::FakeEvdevDevices devices;
    auto keyboard = parlox::testing::fake_keyboard("AT keyboard");
    keyboard.key_states = std::vector<Result<hotkey::KeyBits>>(6, hotkey::KeyBits{});
    keyboard.key_states.push_back(parlox::testing::key_bits({42}));
    devices.script(input / "event0", keyboard);
    auto injection =
        front(std::make_shared<SharedKeyboardCache>(KeyboardCacheOptions{.dir = input.path(), .open = devices.opener()}));

    XTestClient client(xvfb_->display());
    xclip_copy(env_, "clipboard", "earlier");
    const std::string rest = ", w\xc3\xb6rld \xc3\xa9 \xce\xa9";
    const InjectionSettings settings{.key_delay = 2ms, .modifier_wait = 100ms, .backend = config::InjectorBackend::Xtest};
    auto result = injection->inject_text("Hello" + rest, settings, {});
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(*result, rest);
    // The client hands over whole lines: a line feed of another keyboard ends it.
    auto other = xkbtype::connect_xtest(desktop_host(env_), 0ms);
    ASSERT_TRUE(other) << other.error().full_text();
    ASSERT_TRUE((*other)->type_text("\n", {}));
    EXPECT_EQ(client.read(6), "Hello\n");
    EXPECT_EQ(clipboard(), rest);
    EXPECT_TRUE(log.contains(" WARN parloxd::injection: a modifier key was still held after 100 ms; copied 14 chars "
                             "to the clipboard instead of typing them"))
        << log.joined_messages();

    parlox::testing::DbusDaemon bus;
    parlox::testing::FakeNotificationServer server(bus.address());
    auto notifier = notify::make_session_notifier(bus.address());
    notify_copied_instead(*notifier, result->value());
    const auto calls = server.wait_for_calls(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Modifier key held: text copied to clipboard");
    EXPECT_EQ(calls[0].body, rest);
    EXPECT_EQ(calls[0].timeout, 2000);
}

}  // namespace
}  // namespace parlox::daemon::injection::testing
