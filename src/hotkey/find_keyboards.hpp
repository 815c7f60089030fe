#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "hotkey/evdev_device.hpp"
#include "util/error.hpp"

namespace parlox::hotkey {

inline constexpr std::string_view kInputDir = "/dev/input";

// The daemon's own uinput devices, which type what it is told to.
inline constexpr std::string_view kOwnDeviceNames[] = {"parlox virtual keyboard", "parlox command"};

// The keyboards among the `event*` nodes of `dir`, open, in directory order.
// Fails with "<dir> does not exist" when `dir` cannot be examined, and with
// the listing error when it cannot be read; a node that does not open is
// logged at debug level and skipped.
Result<std::vector<std::unique_ptr<EvdevDevice>>> find_keyboards(const std::filesystem::path& dir,
                                                                 const DeviceOpener& open);

}  // namespace parlox::hotkey
