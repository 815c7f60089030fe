// One process: the daemon core with its real control socket, the hotkey
// consumer and the keyboard watcher on a FIFO keyboard; a Super+D press does
// what `parlox toggle` does, as the real `parlox status` shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "build_paths.hpp"
#include "context_fixture.hpp"
#include "daemon/control_server.hpp"
#include "daemon/control_socket.hpp"
#include "daemon/hotkey_command_loop.hpp"
#include "hotkey/keyboard_watcher.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/fifo_keyboard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;

// Linux input event codes, the numbers the fake keyboard's chord() sends. Together they have to
// match the "Super+D" text that SetUp gives the watcher.
constexpr std::uint16_t kLeftMeta = 125, kD = 32;

// Leaves microphone_opens() as the one switch for a derived fixture, so both outcomes of a toggle
// run over the same wiring.
class HotkeyEndToEnd : public ContextFixture {
protected:
    // A microphone that never opens: every toggle here ends the same way.
    virtual bool microphone_opens() const { return false; }

    // The directories, the FIFO and the scripted device must exist before start(), because the
    // watcher searches input() as it comes up. The wait at the end makes sure the keyboard is
    // being read before a test presses a key.
    void SetUp() override {
        parlox::testing::FakeDevice mic;
        mic.name = "mic";
        audio_.add_source(mic);
        // SetUp runs after construction, so this virtual call reaches the override in
        // HotkeyRecording. Three failures are queued; the test that needs them toggles three
        // times: chord, command, chord.
        if (!microphone_opens())
            for (int i = 0; i < 3; ++i) audio_.script_build("mic", {parlox::testing::FakeBuild::Kind::Fail});
        ctx_->config.audio.device = "mic";
        ctx_->audio_devices = audio_.devices();
        fs::create_directories(run_dir());
        // Replacing the mode gives exactly owner-only access, whatever the umask left on the new
        // directory.
        fs::permissions(run_dir(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(input());
        keyboard_ = std::make_unique<parlox::testing::FifoKeyboard>(input() / "event0");
        devices_.script(input() / "event0", parlox::testing::fake_keyboard("e2e keyboard"));
        // Bound before anything runs on the loop, so a failure to bind ends SetUp here and the
        // test body is not entered.
        auto listener = bind_control_socket(socket());
        ASSERT_TRUE(listener) << listener.error().full_text();

        hotkey::HotkeySources sources;
        sources.hotkeys.toggle = "Super+D";
        run(start(std::move(*listener), std::move(sources)));
        ASSERT_TRUE(log_.wait_for("hotkey listener monitoring 1 keyboard device(s)")) << log_.joined_messages();
    }
    // The members of this class are destroyed before the inherited ctx_. Stopping here lets the
    // subsystems finish while the FIFO, the scripted devices and the directory still exist.
    void TearDown() override { run(ctx_->stop_subsystems(std::chrono::steady_clock::now() + 2s)); }

    // As the start-up does it, on the loop.
    runtime::Task<void> start(UniqueFd listener, hotkey::HotkeySources sources) {
        // The sending half stays in the context, where the watcher's start below takes it from, so
        // it must be stored first. The receiving half goes to the consumer.
        auto [commands, received] = runtime::make_channel<ipc::Command>(kCommandChannelCapacity);
        ctx_->commands = std::move(commands);
        HotkeyLoopOptions options{.recording = dispatcher_recording_handler(state_),
                                  .notice = [n = notices_](std::string b) { n->notify(std::move(b)); }};
        ctx_->start(ctx_->hotkey_commands, std::make_unique<HotkeyCommands>(rt_.executor(), std::move(options)))
            .start(std::move(received), state_, ctx_);
        ctx_->start(ctx_->server, std::make_unique<ControlServer>(rt_.executor(), std::move(listener)))
            .start(state_, ctx_);
        // Both the directory and the opener are replaced, so the watcher never depends on the
        // machine's own keyboards.
        hotkey::WatcherOptions watch{.input_dir = input(), .open = devices_.opener()};
        ctx_->start(ctx_->keyboard_watch, std::make_unique<hotkey::KeyboardWatch>(rt_.executor(), std::move(watch)))
            .start(std::move(sources), ctx_->commands);
        // Nothing above awaits, so this statement is what makes the function a coroutine, as its
        // Task return type needs.
        co_return;
    }

    fs::path run_dir() const { return dir_ / "run"; }
    fs::path socket() const { return run_dir() / "parlox.sock"; }
    fs::path input() const { return dir_ / "input"; }

    // Runs the real program against the daemon in this process. If it cannot be run, the
    // expectation records the failure and an empty result comes back, so callers can go on reading
    // fields.
    ProcessResult parlox(const std::string& subcommand) {
        ProcessOptions o;
        o.argv = {PARLOX_PATH, subcommand};
        // Runtime, config, state and data directories all lie under the temporary one.
        // XDG_RUNTIME_DIR must be the directory holding the bound parlox.sock.
        o.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                         "HOME=" + dir_.path().string(),
                                         "XDG_RUNTIME_DIR=" + run_dir().string(),
                                         "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                         "XDG_STATE_HOME=" + (dir_ / "state").string(),
                                         "XDG_DATA_HOME=" + (dir_ / "data").string()};
        o.timeout = 20s;
        auto r = run_process(o);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }

    parlox::testing::LogCapture log_{"debug"};
    parlox::testing::FakeAudio audio_;
    parlox::testing::TempDir dir_;
    parlox::testing::FakeEvdevDevices devices_;
    std::unique_ptr<parlox::testing::FifoKeyboard> keyboard_;
};

TEST_F(HotkeyEndToEnd, SuperDDoesWhatParloxToggleDoes) {
    const std::string hotkey_line = "INFO parloxd::hotkey: internal command (hotkey/tray): Toggle { language: None }";
    const std::string handled = "ERROR parloxd::dictation: Failed to start audio capture: ";

    const auto before = ctx_->publisher.activity.version();
    keyboard_->chord({kLeftMeta, kD});
    ASSERT_TRUE(log_.wait_for(hotkey_line)) << log_.joined_messages();
    // The command line is logged before the outcome is known. Waiting for the failure too keeps
    // the status call from catching the toggle halfway.
    ASSERT_TRUE(log_.wait_for(handled));
    const auto after_hotkey = parlox("status");

    const auto toggled = parlox("toggle");
    // Over the socket the same failure returns to the caller, as an exit code and a message.
    EXPECT_EQ(toggled.exit_code, 1);
    EXPECT_NE(toggled.err.find("Failed to start audio capture: "), std::string::npos)
        << toggled.err;
    EXPECT_TRUE(log_.contains("INFO parloxd::server: received command: Toggle { language: None }"));
    const auto after_toggle = parlox("status");
    EXPECT_EQ(after_hotkey.exit_code, 0) << after_hotkey.err;
    EXPECT_FALSE(after_hotkey.out.empty());
    EXPECT_EQ(after_hotkey.out, after_toggle.out);
    // Equal status texts alone could mean that nothing happened; a higher version proves that
    // activity was published in between.
    EXPECT_GT(ctx_->publisher.activity.version(), before);

    // A second press is a second toggle.
    keyboard_->chord({kLeftMeta, kD});
    // Waiting for at least two and then demanding exactly two also catches a press that was
    // handled twice.
    EXPECT_TRUE(parlox::testing::eventually([&] { return log_.count(hotkey_line) >= 2; }));
    EXPECT_EQ(log_.count(hotkey_line), 2u);
    EXPECT_TRUE(notices_->bodies().empty());
}

class HotkeyRecording : public HotkeyEndToEnd {
protected:
    bool microphone_opens() const override { return true; }
};

TEST_F(HotkeyRecording, SuperDStartsARecordingThatParloxStatusShows) {
    EXPECT_NE(parlox("status").out.find("idle"), std::string::npos);
    keyboard_->chord({kLeftMeta, kD});
    ASSERT_TRUE(log_.wait_for("internal command (hotkey/tray): Toggle { language: None }")) << log_.joined_messages();
    std::string status;
    // The recording starts some time after the command is logged, so the status is asked again
    // until it shows.
    EXPECT_TRUE(parlox::testing::eventually([&] {
        status = parlox("status").out;
        return status.find("recording") != std::string::npos;
    })) << status << log_.joined_messages();
    const auto cancelled = parlox("cancel");
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
    EXPECT_NE(parlox("status").out.find("idle"), std::string::npos);
}

}  // namespace
}  // namespace parlox::daemon::testing
