#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hotkey/evdev_device.hpp"
#include "hotkey/hotkey_bindings.hpp"
#include "ipc/command.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace parlox::hotkey {

// Follows the keys held on one keyboard and sends the command of every
// binding a press completes, in table order, waiting while the channel is
// full; a closed channel drops the command. No exclusive grab: other programs
// still see the keys. Ends when reading fails, with the debug line
// "hotkey listener for '<name>' stopped: <error>".
runtime::Task<void> keyboard_listener(std::unique_ptr<EvdevDevice> device, std::string name,
                                      std::vector<HotkeyBinding> bindings, runtime::Sender<ipc::Command> commands);

}  // namespace parlox::hotkey
