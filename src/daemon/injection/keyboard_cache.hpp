// The open keyboards the modifier check reads, kept in step with /dev/input.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/injection/breakable_lock.hpp"
#include "hotkey/evdev_device.hpp"
#include "util/error.hpp"

namespace parlox::daemon::injection {

// Left and right Ctrl, Shift, Alt (right Alt is also AltGr) and Meta.
inline constexpr std::uint16_t kModifierKeys[] = {29, 97, 42, 54, 56, 100, 125, 126};

// True when any of the eight modifier keys is down in `state`.
bool holds_modifier_key(const hotkey::KeyBits& state);

// One incarnation of a device node: a node removed and made again under the
// same name gets a new inode and counts as a new device.
struct DeviceKey {
    std::filesystem::path path;
    std::uint64_t inode = 0;
    auto operator<=>(const DeviceKey&) const = default;
};

// "parlox virtual keyboard" and "parlox command".
std::vector<std::string> own_keyboard_names();

struct KeyboardCacheOptions {
    std::filesystem::path dir = "/dev/input";
    hotkey::DeviceOpener open = hotkey::open_evdev_device;
    // Devices never read for the check: the daemon's own keyboards.
    std::vector<std::string> own_device_names = own_keyboard_names();
};

class KeyboardCache {
public:
    explicit KeyboardCache(KeyboardCacheOptions options = {});

    // Brings the entries in line with the directory; fails only when the
    // directory or one of its entries cannot be read, leaving the entries.
    Status update_keyboards();
    // Reads the key state of every open keyboard; one that cannot be read is
    // dropped and opened again at the next update.
    bool holds_modifier();
    std::size_t count_open_keyboards() const;

    // Every node examined, with whether it is held open.
    std::map<DeviceKey, bool> entries() const;

private:
    KeyboardCacheOptions options_;
    // Without a device: examined and not used (no keyboard, or our own).
    std::map<DeviceKey, std::unique_ptr<hotkey::EvdevDevice>> devices_;
};

// What the injection paths ask of the keyboards before they send keys.
class ModifierProbe {
public:
    virtual ~ModifierProbe() = default;
    // Brings the keyboards up to date; never fails (problems are logged).
    virtual void refresh() = 0;
    virtual bool any_modifier_held() = 0;
};

// A cache behind its own lock. A broken lock answers "nothing held" and
// skips refreshes: injection is never blocked by it.
class SharedKeyboardCache final : public ModifierProbe {
public:
    explicit SharedKeyboardCache(KeyboardCacheOptions options = {});

    // refresh_keyboard_cache: an error is logged at debug level.
    void refresh() override;
    bool any_modifier_held() override;
    std::size_t count_open_keyboards();
    // Logs how many keyboards one refresh found and how long it took.
    void probe();

    BreakableLock<KeyboardCache>& lock() { return cache_; }

private:
    BreakableLock<KeyboardCache> cache_;
};

// The daemon's one cache, made on first use.
SharedKeyboardCache& process_keyboard_cache();
// Points the daemon's cache at another directory and opener; only before its
// first use (false afterwards, nothing changed).
bool point_process_keyboard_cache(KeyboardCacheOptions options);

// The daemon's cache: refresh, check and the start-up probe.
void refresh_keyboard_cache();
bool any_modifier_held();
void modifier_probe();

}  // namespace parlox::daemon::injection
