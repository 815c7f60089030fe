#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/evdev_device.hpp"

namespace parlox::testing {

// What one node answers once opened.
struct FakeDeviceScript {
    std::optional<std::string> name;
    hotkey::KeyBits keys;  // capabilities
    std::optional<Error> capabilities_error;
    // Answered in turn, the last one again and again; none: nothing is down.
    std::vector<Result<hotkey::KeyBits>> key_states;
    std::optional<Error> open_error;
    std::optional<Error> descriptor_error;
};

// The bits of these key codes (a capability set or a key state).
hotkey::KeyBits key_bits(std::initializer_list<std::uint16_t> codes);

// A keyboard by the hotkey test: it can send A and Left Meta.
FakeDeviceScript fake_keyboard(std::optional<std::string> name);
// A device with keys but no A or no Left Meta (a mouse's buttons, a power button).
FakeDeviceScript fake_non_keyboard(std::optional<std::string> name);

// Devices scripted per path. The opener opens the node for real (read-only,
// non-blocking, close-on-exec), so a missing node fails as it would and a FIFO
// can stand in for the event stream; names, capabilities and key states come
// from the script. An unscripted node opens as a device without keys.
class FakeEvdevDevices {
public:
    void script(const std::filesystem::path& path, FakeDeviceScript script);
    hotkey::DeviceOpener opener();
    int opens(const std::filesystem::path& path) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct FakeEvdevDevices::Shared {
    mutable std::mutex m;
    std::map<std::filesystem::path, FakeDeviceScript> scripts;
    std::map<std::filesystem::path, int> opens;
};

}  // namespace parlox::testing
