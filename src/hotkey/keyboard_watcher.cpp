/*
 * Looks for keyboards until some are found or the attempts run out, then starts one listener for
 * each. keyboard_watcher builds the bindings first and ends at once when there are none, before
 * any device is opened. A failed search and an empty one are retried alike, after a pause from
 * retry_pause. KeyboardWatch passes its own task group in for the listeners, so that its stop
 * covers the watcher and the listeners together.
 */
#include "hotkey/keyboard_watcher.hpp"

#include <algorithm>

#include "hotkey/keyboard_listener.hpp"
#include "log/log.hpp"

namespace parlox::hotkey {
namespace {

constexpr const char* kKeyboardWatcherLog = "parloxd::hotkey";

}  // namespace

// attempt counts from 1. Attempts 1 to 4 give 1, 2, 4 and 8 seconds; from 5 on the shift gives 16,
// which is cut to 10. Capping the doublings keeps the shift in range however large attempt gets.
std::chrono::seconds retry_pause(int attempt) {
    const int doublings = std::min(attempt - 1, 4);
    return std::chrono::seconds(std::min(1 << doublings, 10));
}

runtime::Task<void> keyboard_watcher(HotkeySources sources, runtime::Sender<ipc::Command> commands,
                                     WatcherOptions options, runtime::TaskGroup& listeners) {
    const std::vector<HotkeyBinding> bindings = hotkey_bindings(sources);
    if (bindings.empty()) {
        log::debug(kKeyboardWatcherLog, "no hotkeys configured");
        co_return;
    }
    std::vector<std::unique_ptr<EvdevDevice>> keyboards;
    for (int attempt = 1;; ++attempt) {
        auto found = find_keyboards(options.input_dir, options.open);
        const bool last = attempt == kFindAttempts;
        const auto pause = retry_pause(attempt);
        if (!found) {
            const std::string why = found.error().full_text();
            if (last) {
                log::warn(kKeyboardWatcherLog, "failed to enumerate input devices after {} attempts: {} \u2014 hotkeys disabled",
                          kFindAttempts, why);
                co_return;
            }
            log::info(kKeyboardWatcherLog, "failed to enumerate input devices (attempt {}/{}): {} \u2014 retrying in {}s", attempt,
                      kFindAttempts, why, pause.count());
        } else if (found->empty()) {
            if (last) {
                log::warn(kKeyboardWatcherLog, "no keyboard input devices found after {} attempts \u2014 hotkeys disabled",
                          kFindAttempts);
                co_return;
            }
            log::info(kKeyboardWatcherLog, "no keyboard devices found (attempt {}/{}) \u2014 retrying in {}s", attempt,
                      kFindAttempts, pause.count());
        } else {
            if (attempt > 1) log::info(kKeyboardWatcherLog, "found {} keyboard device(s) (attempt {})", found->size(), attempt);
            keyboards = std::move(*found);
            break;
        }
        auto wait = options.pause(pause);
        co_await std::move(wait);
    }

    log::info(kKeyboardWatcherLog, "hotkey listener monitoring {} keyboard device(s)", keyboards.size());
    for (auto& device : keyboards) {
        // Name and path are read before the device is moved into its listener. Each listener gets
        // its own copy of bindings and commands.
        std::string name = device_name_or_unknown(*device);
        std::string task_name = "hotkey listener " + device->path().string();
        listeners.spawn(std::move(task_name), keyboard_listener(std::move(device), std::move(name), bindings, commands));
    }
    // The watcher's own sender goes with it; the listeners hold theirs.
}

KeyboardWatch::KeyboardWatch(runtime::Executor ex, WatcherOptions options)
    : options_(std::move(options)), tasks_(std::move(ex), "keyboard watcher") {}

void KeyboardWatch::start(HotkeySources sources, runtime::Sender<ipc::Command> commands) {
    // tasks_ runs the watcher and is also handed to it by reference for the listeners, so it must
    // outlive the task; options_ is copied.
    tasks_.spawn("keyboard watcher", keyboard_watcher(std::move(sources), std::move(commands), options_, tasks_));
}

runtime::Task<void> KeyboardWatch::stop(runtime::Deadline deadline) {
    tasks_.close();
    tasks_.abort_all();
    co_await tasks_.join(deadline);
}

}  // namespace parlox::hotkey
