// A listener reading records from a FIFO in place of an evdev node, sending
// into a real command channel.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <thread>

#include "hotkey/keyboard_listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/fifo_keyboard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::hotkey {
namespace {

using namespace std::chrono_literals;
using ipc::Command;
using parlox::testing::FifoKeyboard;
namespace cmd = ipc::cmd;

// The bindings below name only 125, so the right Super case passes only if the listener counts 126
// as the same modifier.
constexpr std::uint16_t kLeftMeta = 125, kRightMeta = 126, kLeftShift = 42, kLeftCtrl = 29;
constexpr std::uint16_t kA = 30, kD = 32, kF13 = 183;

const cmd::Agent kAgentToggle{.action = ipc::AgentAction::Toggle, .name = "claude", .new_session = false};
const cmd::Agent kAgentNew{.action = ipc::AgentAction::Toggle, .name = "claude", .new_session = true};

// Each entry is a set of modifiers, the key that completes it, and the command to send. The order
// of the entries matters where two share a combination.
std::vector<HotkeyBinding> test_bindings() {
    return {
        {{{125}, kD}, cmd::Toggle{}},
        {{{}, kF13}, cmd::Cancel{}},
        {{{125}, kA}, kAgentToggle},
        {{{125, 42}, kA}, kAgentNew},
        // Ctrl+Alt+D twice: one press sends both, in this order.
        {{{29, 56}, kD}, cmd::LlmCommand{"first"}},
        {{{56, 29}, kD}, cmd::LlmCommand{"second"}},
    };
}

// Key records written to a FIFO are read by a listener task, matched against test_bindings() and
// sent as commands through one channel, which the test thread drains with next() and quiet(). All
// keyboards of a test share that channel, so a received command does not tell which one it came
// from.
class Listener : public ::testing::Test {
protected:
    Listener() {
        auto [tx, rx] = runtime::make_channel<Command>(16);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    // Stops and joins the listeners while the channel, FIFOs and runtime they use still exist. The
    // join gives up after 2 s, so a stuck task cannot hang the run for good.
    ~Listener() override {
        tasks_.abort_all();
        rt_.block_on(tasks_.join(std::chrono::steady_clock::now() + 2s));
    }

    // A listener on a new FIFO node `name`.
    FifoKeyboard& keyboard(const std::string& name = "event0") {
        // The FIFO has to exist before the opener is given its path. It is held by unique_ptr so
        // that references returned earlier stay valid when a later call grows the vector.
        keyboards_.push_back(std::make_unique<FifoKeyboard>(dir_ / name));
        auto device = devices_.opener()(dir_ / name);
        EXPECT_TRUE(device);
        tasks_.spawn(name, keyboard_listener(std::move(*device), "kbd " + name, test_bindings(), tx_));
        return *keyboards_.back();
    }
    // Gives nullopt whenever recv_for yields no command, so a missing command shows up as a failed
    // comparison rather than a hang.
    std::optional<Command> next(std::chrono::milliseconds limit = 2s) {
        auto r = rx_.recv_for(limit);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    // Nothing more arrives within a short while.
    bool quiet() { return !next(100ms); }

    // Captures at debug level because the tests look for the DEBUG line of a match.
    parlox::testing::LogCapture log_{"debug"};
    // The test thread sleeps and waits without driving the runtime, so the listeners need another
    // thread to make progress.
    runtime::Runtime rt_{{.blocking_threads = 1, .own_thread = true}};
    parlox::testing::TempDir dir_;
    parlox::testing::FakeEvdevDevices devices_;
    std::vector<std::unique_ptr<FifoKeyboard>> keyboards_;
    runtime::Sender<Command> tx_;
    runtime::Receiver<Command> rx_;
    // Declared after rt_, whose executor it takes, and so destroyed before it.
    runtime::TaskGroup tasks_{rt_.executor(), "listeners"};
};

TEST_F(Listener, PressesAndTheCommandsTheySend) {
    struct Case {
        const char* what;
        // Pairs of key code and evdev value: 1 is a press, 0 a release, 2 an auto-repeat.
        std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
        std::vector<Command> sent;
    };
    // The held modifiers must equal a binding's set exactly: Super+Shift+D holds {125, 42}, which
    // is not {125}, so nothing is sent. A held A is no modifier, so the set stays {125} and D
    // still matches.
    const std::vector<Case> cases = {
        {"left Super then D", {{kLeftMeta, 1}, {kD, 1}}, {cmd::Toggle{}}},
        {"right Super then D", {{kRightMeta, 1}, {kD, 1}}, {cmd::Toggle{}}},
        {"Super+Shift+D is another combination", {{kLeftMeta, 1}, {kLeftShift, 1}, {kD, 1}}, {}},
        {"D then Super: the key must come last", {{kD, 1}, {kLeftMeta, 1}}, {}},
        {"holding A does not spoil Super+D", {{kA, 1}, {kLeftMeta, 1}, {kD, 1}}, {cmd::Toggle{}}},
        {"F13 alone", {{kF13, 1}}, {cmd::Cancel{}}},
        {"F13 with Ctrl held", {{kLeftCtrl, 1}, {kF13, 1}}, {}},
        {"F13 after Ctrl was released", {{kLeftCtrl, 1}, {kLeftCtrl, 0}, {kF13, 1}}, {cmd::Cancel{}}},
        {"one combination bound twice", {{kLeftCtrl, 1}, {56, 1}, {kD, 1}},
         {cmd::LlmCommand{"first"}, cmd::LlmCommand{"second"}}},
        {"auto-repeat fires once", {{kLeftMeta, 1}, {kD, 1}, {kD, 2}, {kD, 2}, {kD, 2}}, {cmd::Toggle{}}},
        {"D pressed again after a release fires again", {{kLeftMeta, 1}, {kD, 1}, {kD, 0}, {kD, 1}},
         {cmd::Toggle{}, cmd::Toggle{}}},
        {"an agent's hotkey", {{kLeftMeta, 1}, {kA, 1}}, {kAgentToggle}},
        {"an agent's new-session hotkey", {{kLeftMeta, 1}, {kLeftShift, 1}, {kA, 1}}, {kAgentNew}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh keyboard per case: nothing held from the one before.
        auto& kbd = keyboard("event" + std::to_string(n++));
        for (auto [code, value] : c.keys) kbd.key(code, value);
        std::vector<Command> got;
        // Waits only for as many commands as expected, so a passing case never runs into the 2 s
        // limit; quiet() below then catches any extra one.
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            if (auto command = next()) got.push_back(std::move(*command));
        }
        EXPECT_EQ(got, c.sent) << c.what;
        EXPECT_TRUE(quiet()) << c.what;
    }
}

TEST_F(Listener, RecordsSplitAcrossWritesStillDecode) {
    auto& kbd = keyboard();
    // With 24-byte records, as struct input_event has on 64-bit Linux, the 72 bytes go out in
    // pieces of 10, 55 and 7.
    const std::string bytes = parlox::testing::input_record(EV_KEY, kLeftMeta, 1) +
                              parlox::testing::input_record(EV_SYN, SYN_REPORT, 0) +
                              parlox::testing::input_record(EV_KEY, kD, 1);
    // Cut inside the first record and inside the last.
    kbd.write_raw(bytes.substr(0, 10));
    // Gives the listener time to read the fragment alone; without the pause the pieces could
    // gather in the FIFO and be read as one.
    std::this_thread::sleep_for(30ms);
    kbd.write_raw(bytes.substr(10, bytes.size() - 10 - 7));
    std::this_thread::sleep_for(30ms);
    // The D record still lacks its last 7 bytes, so nothing may be sent yet.
    EXPECT_TRUE(quiet());
    kbd.write_raw(bytes.substr(bytes.size() - 7));
    EXPECT_EQ(next(), Command(cmd::Toggle{}));
    EXPECT_TRUE(log_.contains("DEBUG parloxd::hotkey: hotkey matched: Toggle { language: None }")) << log_.joined_messages();
}

TEST_F(Listener, AClosedNodeEndsOnlyItsOwnListener) {
    auto& gone = keyboard("event0");
    auto& stays = keyboard("event1");
    gone.close();
    // Waiting for the end of the first listener before typing shows that the second one works
    // after it, not merely beside it.
    ASSERT_TRUE(log_.wait_for("hotkey listener for 'kbd event0' stopped: End of file")) << log_.joined_messages();
    stays.chord({kLeftMeta, kD});
    EXPECT_EQ(next(), Command(cmd::Toggle{}));
    EXPECT_FALSE(log_.contains("'kbd event1' stopped"));
}

TEST_F(Listener, ModifiersHeldOnOneKeyboardDoNotReachAnother) {
    auto& left = keyboard("event0");
    auto& right = keyboard("event1");
    // Super stays down on the left keyboard while D goes down on the right; a modifier state
    // shared between listeners would send Toggle here.
    left.press(kLeftMeta);
    right.press(kD);
    EXPECT_TRUE(quiet());
}

TEST_F(Listener, AClosedChannelDropsTheCommandAndTheListenerGoesOn) {
    auto& kbd = keyboard();
    rx_.close();
    kbd.chord({kLeftMeta, kD});
    kbd.chord({kLeftCtrl, 56, kD});
    // This is the last of the three expected matches, so the count below is not taken too early:
    // one from Super+D and two from Ctrl+Alt+D, which is bound twice. The second chord also shows
    // that the listener outlived the first failed send.
    ASSERT_TRUE(log_.wait_for("hotkey matched: LlmCommand { name: \"second\" }")) << log_.joined_messages();
    EXPECT_EQ(log_.count("hotkey matched: "), 3u);
    EXPECT_FALSE(log_.contains("stopped"));
}

TEST_F(Listener, ADeviceWithoutAnEventStreamStopsAtOnce) {
    parlox::testing::write_file(dir_ / "event0", "");
    // Scripted before the opener is called on this path. The error surfaces when the listener
    // runs, not at opening, which still has to succeed.
    devices_.script(dir_ / "event0", {.name = "x", .descriptor_error = Error("no stream here")});
    auto device = devices_.opener()(dir_ / "event0");
    ASSERT_TRUE(device);
    tasks_.spawn("plain", keyboard_listener(std::move(*device), "broken", test_bindings(), tx_));
    EXPECT_TRUE(log_.wait_for("hotkey listener for 'broken' stopped: no stream here")) << log_.joined_messages();
}

}  // namespace
}  // namespace parlox::hotkey
