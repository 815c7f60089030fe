#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "hotkey/evdev_device.hpp"
#include "hotkey/find_keyboards.hpp"
#include "hotkey/hotkey_bindings.hpp"
#include "ipc/command.hpp"
#include "runtime/channel.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"

namespace parlox::hotkey {

inline constexpr int kFindAttempts = 10;

// The pause after failed attempt `attempt` (from 1): 1 s doubling, at most 10 s.
std::chrono::seconds retry_pause(int attempt);

struct WatcherOptions {
    std::filesystem::path input_dir{kInputDir};
    DeviceOpener open = open_evdev_device;
    // Waits between attempts.
    std::function<runtime::Task<void>(std::chrono::seconds)> pause = [](std::chrono::seconds d) {
        return runtime::sleep_for(d);
    };
};

// Builds the binding table, finds the keyboards (10 attempts, the pauses of
// retry_pause), starts one keyboard_listener per keyboard in `listeners` and
// ends; also when no hotkey is configured or no keyboard turned up.
runtime::Task<void> keyboard_watcher(HotkeySources sources, runtime::Sender<ipc::Command> commands,
                                     WatcherOptions options, runtime::TaskGroup& listeners);

// The watcher and its listeners, stopped with the daemon.
class KeyboardWatch final : public runtime::Subsystem {
public:
    KeyboardWatch(runtime::Executor ex, WatcherOptions options);
    std::string_view subsystem_name() const override { return "keyboard watcher"; }
    void start(HotkeySources sources, runtime::Sender<ipc::Command> commands);
    runtime::Task<void> stop(runtime::Deadline deadline) override;

private:
    WatcherOptions options_;
    runtime::TaskGroup tasks_;
};

}  // namespace parlox::hotkey
