/*
 * Keeps the evdev nodes of a directory in step with a map of open keyboards and reads their key
 * states to tell whether a modifier is down. The check looks only at devices the last update
 * opened, so a refresh has to come first for a newly plugged keyboard to count. The shared form
 * wraps that map in a breakable lock, and the free functions at the end go through a single shared
 * cache made on demand.
 */
#include "daemon/injection/keyboard_cache.hpp"

#include <algorithm>
#include <set>

#include "hotkey/find_keyboards.hpp"
#include "log/log.hpp"
#include "util/duration.hpp"

namespace parlox::daemon::injection {
namespace {

constexpr const char* kInjectionKeyboardCacheLog = "parloxd::injection";

}  // namespace

bool holds_modifier_key(const hotkey::KeyBits& state) {
    return std::ranges::any_of(kModifierKeys, [&](std::uint16_t code) { return state.test(code); });
}

std::vector<std::string> own_keyboard_names() {
    return {std::begin(hotkey::kOwnDeviceNames), std::end(hotkey::kOwnDeviceNames)};
}

KeyboardCache::KeyboardCache(KeyboardCacheOptions options) : options_(std::move(options)) {}

Status KeyboardCache::update_keyboards() {
    auto nodes = hotkey::list_event_nodes(options_.dir);
    if (!nodes) return std::unexpected(nodes.error());
    std::set<DeviceKey> present;
    for (auto& node : *nodes) present.insert({std::move(node.path), node.inode});

    // Dropping stale entries first also closes their devices. The inode is part of the key, so a
    // node made again under the same path loses its old entry here and is examined afresh below.
    std::erase_if(devices_, [&](const auto& entry) { return !present.contains(entry.first); });
    for (const auto& key : present) {
        if (devices_.contains(key)) continue;
        auto device = options_.open(key.path);
        if (!device) {
            log::debug(kInjectionKeyboardCacheLog, "cannot open {}: {}", key.path.string(), device.error().full_text());
            // A failed open leaves no entry, so the next update tries this node again, unlike the
            // null entry below.
            continue;
        }
        const bool keyboard = hotkey::is_keyboard(**device, key.path);
        const auto name = (*device)->name();
        // Without this test, the modifiers the daemon presses itself would read as held by the
        // user. A device without a name is not taken for its own.
        const bool own = name && std::ranges::find(options_.own_device_names, *name) != options_.own_device_names.end();
        if (!keyboard || own) {
            // The null entry records that the node was examined, so later updates do not open it
            // again.
            devices_.emplace(key, nullptr);
        } else {
            devices_.emplace(key, std::move(*device));
        }
    }
    return {};
}

bool KeyboardCache::holds_modifier() {
    bool held = false;
    std::vector<DeviceKey> unreadable;
    for (const auto& [key, device] : devices_) {
        if (!device) continue;
        const auto state = device->key_state();
        if (!state) {
            log::debug(kInjectionKeyboardCacheLog, "cannot read key state of {}: {}", key.path.string(), state.error().full_text());
            // Erasing here would invalidate the running iteration, so the keys are collected and
            // dropped after the loop.
            unreadable.push_back(key);
            continue;
        }
        if (holds_modifier_key(*state)) {
            held = true;
            break;
        }
    }
    for (const auto& key : unreadable) devices_.erase(key);
    return held;
}

std::size_t KeyboardCache::count_open_keyboards() const {
    return static_cast<std::size_t>(std::ranges::count_if(devices_, [](const auto& e) { return e.second != nullptr; }));
}

std::map<DeviceKey, bool> KeyboardCache::entries() const {
    std::map<DeviceKey, bool> out;
    for (const auto& [key, device] : devices_) out.emplace(key, device != nullptr);
    return out;
}

SharedKeyboardCache::SharedKeyboardCache(KeyboardCacheOptions options) : cache_(KeyboardCache(std::move(options))) {}

void SharedKeyboardCache::refresh() {
    auto cache = cache_.lock();
    if (!cache) return;
    if (auto updated = (*cache)->update_keyboards(); !updated) {
        log::debug(kInjectionKeyboardCacheLog, "cannot list keyboards for modifier check: {}", updated.error().full_text());
    }
}

bool SharedKeyboardCache::any_modifier_held() {
    auto cache = cache_.lock();
    return cache && (*cache)->holds_modifier();
}

std::size_t SharedKeyboardCache::count_open_keyboards() {
    auto cache = cache_.lock();
    return cache ? (*cache)->count_open_keyboards() : 0;
}

void SharedKeyboardCache::probe() {
    const auto start = std::chrono::steady_clock::now();
    refresh();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The count takes the lock again, which works because refresh has released it, and it runs
    // after the time was measured.
    log::debug(kInjectionKeyboardCacheLog, "modifier probe: {} keyboard(s) cached in {}", count_open_keyboards(),
               format_duration(elapsed));
}

namespace {

struct ProcessCache {
    std::mutex m;
    KeyboardCacheOptions options;
    std::unique_ptr<SharedKeyboardCache> cache;
};

ProcessCache& process_cache_slot() {
    static ProcessCache slot;
    return slot;
}

}  // namespace

SharedKeyboardCache& process_keyboard_cache() {
    auto& slot = process_cache_slot();
    std::lock_guard lk(slot.m);
    // The returned reference outlives the mutex because the cache, once made, is not replaced.
    if (!slot.cache) slot.cache = std::make_unique<SharedKeyboardCache>(slot.options);
    return *slot.cache;
}

bool point_process_keyboard_cache(KeyboardCacheOptions options) {
    auto& slot = process_cache_slot();
    std::lock_guard lk(slot.m);
    // The cache got its options when it was made, so a later change would have no effect and is
    // refused.
    if (slot.cache) return false;
    slot.options = std::move(options);
    return true;
}

void refresh_keyboard_cache() { process_keyboard_cache().refresh(); }
bool any_modifier_held() { return process_keyboard_cache().any_modifier_held(); }
void modifier_probe() { process_keyboard_cache().probe(); }

}  // namespace parlox::daemon::injection
