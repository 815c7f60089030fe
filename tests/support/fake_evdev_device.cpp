/*
 * Evdev devices whose descriptors are real but whose answers are scripted. The opener looks up the
 * path's script under the shared lock, opens the node and gives the new device its own copy of the
 * script. Changing a script therefore affects later opens, not devices already open.
 */
#include "support/fake_evdev_device.hpp"

#include <fcntl.h>

#include <cerrno>

namespace parlox::testing {
namespace {

using hotkey::KeyBits;

class FakeEvdevDevice final : public hotkey::EvdevDevice {
public:
    FakeEvdevDevice(std::filesystem::path path, UniqueFd fd, FakeDeviceScript script)
        : path_(std::move(path)), fd_(std::move(fd)), script_(std::move(script)) {}

    const std::filesystem::path& path() const override { return path_; }
    std::optional<std::string> name() override { return script_.name; }
    Result<KeyBits> key_capabilities() override {
        if (script_.capabilities_error) return std::unexpected(*script_.capabilities_error);
        return script_.keys;
    }
    // With two scripted states, calls one, two and three answer entries 0, 1 and 1: the index
    // keeps growing and is clamped to the last entry. The position belongs to this device, so
    // reopening the path starts over.
    Result<KeyBits> key_state() override {
        if (script_.key_states.empty()) return KeyBits{};
        auto answer = script_.key_states[std::min(next_state_, script_.key_states.size() - 1)];
        ++next_state_;
        return answer;
    }
    Result<UniqueFd> event_descriptor() override {
        if (script_.descriptor_error) return std::unexpected(*script_.descriptor_error);
        // The caller gets a descriptor of its own to close while the device keeps fd_. Both refer
        // to one open file, so they share the non-blocking flag and the unread data.
        UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dup) return std::unexpected(Error::from_errno("cannot duplicate the descriptor", errno));
        return dup;
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    FakeDeviceScript script_;
    std::size_t next_state_ = 0;
};

}  // namespace

KeyBits key_bits(std::initializer_list<std::uint16_t> codes) {
    KeyBits k;
    for (auto c : codes) k.set(c);
    return k;
}

// The fields left out stay empty, so no error is scripted and key_state() reports nothing down.
FakeDeviceScript fake_keyboard(std::optional<std::string> name) {
    return {.name = std::move(name), .keys = key_bits({hotkey::kKeyA, hotkey::kKeyLeftMeta, 32, 42})};
}

FakeDeviceScript fake_non_keyboard(std::optional<std::string> name) {
    return {.name = std::move(name), .keys = key_bits({hotkey::kKeyA, 116})};
}

void FakeEvdevDevices::script(const std::filesystem::path& path, FakeDeviceScript script) {
    std::lock_guard lk(shared_->m);
    shared_->scripts[path] = std::move(script);
}

int FakeEvdevDevices::opens(const std::filesystem::path& path) const {
    std::lock_guard lk(shared_->m);
    auto it = shared_->opens.find(path);
    return it == shared_->opens.end() ? 0 : it->second;
}

hotkey::DeviceOpener FakeEvdevDevices::opener() {
    // Holds the shared state itself, so the opener keeps working after the FakeEvdevDevices that
    // made it is gone.
    return [shared = shared_](const std::filesystem::path& path) -> Result<std::unique_ptr<hotkey::EvdevDevice>> {
        FakeDeviceScript script;
        {
            std::lock_guard lk(shared->m);
            // Counted before anything can fail, so opens() includes refused attempts and missing
            // nodes.
            ++shared->opens[path];
            if (auto it = shared->scripts.find(path); it != shared->scripts.end()) script = it->second;
        }
        // A scripted error wins before the node is touched, so the path need not exist.
        if (script.open_error) return std::unexpected(*script.open_error);
        // O_NONBLOCK also matters for the open itself: a FIFO without a writer would otherwise
        // block here.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return std::unexpected(*Error::from_errno("", errno).cause());
        return std::make_unique<FakeEvdevDevice>(path, std::move(fd), std::move(script));
    };
}

}  // namespace parlox::testing
