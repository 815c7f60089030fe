// Finding the keyboards in an input folder, and the watcher's attempts and
// pauses until it finds some or gives up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hotkey/find_keyboards.hpp"
#include "hotkey/keyboard_watcher.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::hotkey {
namespace {

namespace fs = std::filesystem;
using parlox::testing::FakeEvdevDevices;
using parlox::testing::fake_keyboard;
using parlox::testing::fake_non_keyboard;
using parlox::testing::write_file;

// Reduces the devices to file names and sorts them, because a folder is listed in no fixed order.
std::vector<std::string> paths_of(const std::vector<std::unique_ptr<EvdevDevice>>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The input folder is not created here: a missing folder is one of the cases, so each test that
// wants one makes it itself.
class FindKeyboards : public ::testing::Test {
protected:
    fs::path input() const { return dir_ / "input"; }
    // Creates a plain file for the folder listing and, when a script is given, tells the fake
    // opener how a device at that path behaves. The script is keyed by the full path.
    void node(const std::string& name, std::optional<parlox::testing::FakeDeviceScript> script) {
        write_file(input() / name, "");
        if (script) devices_.script(input() / name, std::move(*script));
    }

    parlox::testing::TempDir dir_;
    FakeEvdevDevices devices_;
};

TEST_F(FindKeyboards, AMissingFolderOrAFileInItsPlaceIsAnError) {
    auto missing = find_keyboards(input(), devices_.opener());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), input().string() + " does not exist");

    // With a regular file in its place the path exists but cannot be listed, which must give a
    // different message from the missing folder above.
    write_file(input(), "");
    auto file = find_keyboards(input(), devices_.opener());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().full_text(), "cannot list " + input().string() + ": Not a directory");
}

TEST_F(FindKeyboards, KeepsOnlyKeyboardsOfOthersAmongTheEventNodes) {
    // The failed open of event9 is logged at debug level, so the capture has to start that low.
    parlox::testing::LogCapture log("debug");
    fs::create_directories(input());
    node("event0", fake_keyboard("AT Translated Set 2 keyboard"));
    node("event1", fake_non_keyboard("Power Button"));
    // This node and the next have the keys of a keyboard and are left out by their names alone.
    node("event2", fake_keyboard("parlox virtual keyboard"));
    node("event3", fake_keyboard("parlox command"));
    // A device that gives no name is still kept, and the log calls it "unknown".
    node("event4", fake_keyboard(std::nullopt));
    // Capabilities that cannot be read drop this one device without failing the whole search.
    node("event5", parlox::testing::FakeDeviceScript{.name = "no caps", .capabilities_error = Error("EINVAL")});
    node("mouse0", fake_keyboard("not an event node"));
    node("by-id", fake_keyboard("not an event node either"));
    // The name starts like an event node, but the byte 0xff can never occur in UTF-8 text, so it
    // is passed over.
    node("event\xff", fake_keyboard("a name that is not text"));
    // A dangling link is listed like any other entry and fails only when opened. The search logs
    // that and goes on.
    fs::create_symlink(dir_ / "gone", input() / "event9");

    auto found = find_keyboards(input(), devices_.opener());
    ASSERT_TRUE(found) << found.error().full_text();
    EXPECT_EQ(paths_of(*found), (std::vector<std::string>{"event0", "event4"}));
    // Zero opens shows that these were refused by file name, before any device was touched.
    for (const char* other : {"mouse0", "by-id", "event\xff"}) EXPECT_EQ(devices_.opens(input() / other), 0) << other;
    EXPECT_TRUE(log.contains("DEBUG parloxd::hotkey: cannot open " + (input() / "event9").string() +
                             ": No such file or directory"))
        << log.joined_messages();
    EXPECT_TRUE(log.contains("found keyboard: AT Translated Set 2 keyboard (" + (input() / "event0").string() + ")"));
    EXPECT_TRUE(log.contains("found keyboard: unknown (" + (input() / "event4").string() + ")"));
}

// The watcher with a pause that only records, so no test sleeps.
class Watcher : public FindKeyboards {
protected:
    // What one watcher run did: the pauses it asked for, in seconds, and the number of listener
    // tasks it left in the group.
    struct Run {
        std::vector<long> pauses;
        std::size_t listeners = 0;
    };
    // Runs the watcher to its end on a fresh runtime. The fake devices and the folder belong to
    // the fixture, so they carry over when a test calls this twice.
    Run watch(HotkeySources sources) {
        Run run;
        runtime::Runtime rt;
        // Nothing reads rx. Holding it keeps the receiving end of the channel alive while
        // listeners may still have the sender.
        auto [tx, rx] = runtime::make_channel<ipc::Command>(16);
        WatcherOptions options{.input_dir = input(), .open = devices_.opener()};
        options.pause = [&run, this](std::chrono::seconds d) -> runtime::Task<void> {
            run.pauses.push_back(d.count());
            // The pause is recorded before the callback runs, so the callback gets 1 at the first
            // pause, 2 at the second and so on.
            if (on_pause_) on_pause_(run.pauses.size());
            co_return;
        };
        runtime::TaskGroup listeners(rt.executor(), "listeners");
        rt.block_on(keyboard_watcher(std::move(sources), tx, options, listeners));
        // The count is taken before the tasks are aborted and joined, while they still belong to
        // the group.
        run.listeners = listeners.size();
        listeners.abort_all();
        rt.block_on(listeners.join(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
        return run;
    }
    static HotkeySources toggle_only() {
        HotkeySources s;
        s.hotkeys.toggle = "Super+D";
        return s;
    }
    // Lets a test change the folder between two attempts. Left empty, the pauses do nothing.
    std::function<void(std::size_t)> on_pause_;
};

TEST_F(Watcher, PausesDoubleUpToTenSecondsThenHotkeysAreDisabled) {
    parlox::testing::LogCapture log("info");
    const auto run = watch(toggle_only());
    // The pause doubles from 1 to 8, and the next step, 16, is cut to 10. Ten attempts have nine
    // pauses between them, since nothing is waited for after the last.
    EXPECT_EQ(run.pauses, (std::vector<long>{1, 2, 4, 8, 10, 10, 10, 10, 10}));
    const std::string why = input().string() + " does not exist";
    EXPECT_TRUE(log.contains("INFO parloxd::hotkey: failed to enumerate input devices (attempt 1/10): " + why +
                             " \u2014 retrying in 1s"))
        << log.joined_messages();
    EXPECT_TRUE(log.contains("(attempt 5/10): " + why + " \u2014 retrying in 10s"));
    EXPECT_TRUE(log.contains("(attempt 9/10): " + why + " \u2014 retrying in 10s"));
    // The last attempt has no retry to announce, so the final warning takes the place of its line.
    EXPECT_FALSE(log.contains("attempt 10/10"));
    EXPECT_TRUE(log.contains("WARN parloxd::hotkey: failed to enumerate input devices after 10 attempts: " + why +
                             " \u2014 hotkeys disabled"));
    EXPECT_EQ(run.listeners, 0u);
}

TEST_F(Watcher, AFolderWithoutKeyboardsEndsWithItsOwnWarning) {
    parlox::testing::LogCapture log("info");
    fs::create_directories(input());
    node("event0", fake_non_keyboard("Power Button"));
    const auto run = watch(toggle_only());
    // Finding no keyboard is retried on the same schedule as a folder that cannot be listed. Only
    // the wording differs.
    EXPECT_EQ(run.pauses.size(), 9u);
    EXPECT_TRUE(log.contains("no keyboard devices found (attempt 1/10) \u2014 retrying in 1s")) << log.joined_messages();
    EXPECT_TRUE(log.contains("no keyboard devices found (attempt 9/10) \u2014 retrying in 10s"));
    EXPECT_TRUE(log.contains("WARN parloxd::hotkey: no keyboard input devices found after 10 attempts \u2014 hotkeys disabled"));
}

TEST_F(Watcher, KeyboardsThatTurnUpLateAreCountedWithTheirAttempt) {
    parlox::testing::LogCapture log("info");
    // Attempt 1 finds no folder, attempt 2 an empty one, and attempt 3 two keyboards. The doubling
    // carries on when the kind of failure changes, so the second pause is 2 and not 1 again.
    on_pause_ = [this](std::size_t pauses) {
        if (pauses == 1) fs::create_directories(input());
        if (pauses == 2) {
            node("event0", fake_keyboard("one"));
            node("event1", fake_keyboard("two"));
        }
    };
    const auto run = watch(toggle_only());
    EXPECT_EQ(run.pauses, (std::vector<long>{1, 2}));
    EXPECT_TRUE(log.contains("no keyboard devices found (attempt 2/10) \u2014 retrying in 2s")) << log.joined_messages();
    EXPECT_TRUE(log.contains("INFO parloxd::hotkey: found 2 keyboard device(s) (attempt 3)"));
    EXPECT_TRUE(log.contains("INFO parloxd::hotkey: hotkey listener monitoring 2 keyboard device(s)"));
    // Each keyboard gets a listener task of its own.
    EXPECT_EQ(run.listeners, 2u);
}

TEST_F(Watcher, AtTheFirstAttemptNoAttemptLineAndWithoutBindingsNoSearch) {
    parlox::testing::LogCapture log("debug");
    fs::create_directories(input());
    node("event0", fake_keyboard("one"));
    EXPECT_EQ(watch(toggle_only()).listeners, 1u);
    // The line with the attempt number is left out when the first search already succeeds.
    EXPECT_FALSE(log.contains("found 1 keyboard device(s) (attempt")) << log.joined_messages();
    EXPECT_TRUE(log.contains("hotkey listener monitoring 1 keyboard device(s)"));

    // The only combination here does not parse, so the binding table is empty and the watcher ends
    // before it opens a device. The open count below spans both runs, so 1 means the second added
    // none.
    HotkeySources broken;
    broken.hotkeys.toggle = "Nope+D";
    const auto run = watch(broken);
    EXPECT_TRUE(log.contains("DEBUG parloxd::hotkey: no hotkeys configured"));
    EXPECT_EQ(devices_.opens(input() / "event0"), 1);  // only the first watch looked
    EXPECT_EQ(run.listeners, 0u);
}

}  // namespace
}  // namespace parlox::hotkey
