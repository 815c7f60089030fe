#include "hotkey/evdev_device.hpp"

#include "log/log.hpp"

namespace parlox::hotkey {

std::string device_name_or_unknown(EvdevDevice& device) { return device.name().value_or("unknown"); }

bool is_keyboard(EvdevDevice& device, const std::filesystem::path& path) {
    const auto keys = device.key_capabilities();
    if (!keys || !keys->test(kKeyA) || !keys->test(kKeyLeftMeta)) return false;
    log::debug("parloxd::hotkey", "found keyboard: {} ({})", device_name_or_unknown(device), path.string());
    return true;
}

}  // namespace parlox::hotkey
