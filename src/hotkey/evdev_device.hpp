// One open Linux input device (an evdev node under /dev/input), as the hotkey
// listeners and the modifier check read it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox::hotkey {

// Key codes a device can report (KEY_CNT of linux/input.h).
inline constexpr std::size_t kKeyCount = 0x300;
// One bit per key code.
using KeyBits = std::bitset<kKeyCount>;

inline constexpr std::uint16_t kKeyA = 30;
inline constexpr std::uint16_t kKeyLeftMeta = 125;

class EvdevDevice {
public:
    virtual ~EvdevDevice() = default;

    virtual const std::filesystem::path& path() const = 0;
    // The name the device reports (EVIOCGNAME); none when it has none.
    virtual std::optional<std::string> name() = 0;
    // The keys it can send (EVIOCGBIT for EV_KEY); an error when it reports
    // no key capabilities.
    virtual Result<KeyBits> key_capabilities() = 0;
    // The keys down right now (EVIOCGKEY).
    virtual Result<KeyBits> key_state() = 0;
    // A descriptor of its own for reading `struct input_event` records
    // (non-blocking, close-on-exec); the device stays usable.
    virtual Result<UniqueFd> event_descriptor() = 0;
};

// Opens the node at a path as a device.
using DeviceOpener = std::function<Result<std::unique_ptr<EvdevDevice>>(const std::filesystem::path&)>;

// The real side: read-only, non-blocking, close-on-exec; no exclusive grab.
Result<std::unique_ptr<EvdevDevice>> open_evdev_device(const std::filesystem::path& path);

// A device node as its directory lists it.
struct EventNode {
    std::filesystem::path path;
    std::uint64_t inode = 0;  // the directory entry's
};

// The `event*` entries of `dir` (names that are valid UTF-8), in directory
// order; fails with "cannot list <dir>" and the system's reason.
Result<std::vector<EventNode>> list_event_nodes(const std::filesystem::path& dir);

// The device's name, or "unknown".
std::string device_name_or_unknown(EvdevDevice& device);

// True when the device can send both KEY_A and KEY_LEFTMETA; such a device is
// logged at debug level as "found keyboard: <name> (<path>)".
bool is_keyboard(EvdevDevice& device, const std::filesystem::path& path);

}  // namespace parlox::hotkey
