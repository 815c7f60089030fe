#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "xkbtype/error.hpp"

namespace xkbtype {

struct InputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const InputEvent&) const = default;
};

inline constexpr std::uint16_t ev_syn = 0;
inline constexpr std::uint16_t ev_key = 1;

// The few uinput calls a virtual keyboard needs; errors carry the errno.
class UinputSink {
public:
    virtual ~UinputSink() = default;
    virtual Status open(const std::string& path) = 0;
    // Declares EV_KEY and each code.
    virtual Status enable_keys(std::uint16_t first, std::uint16_t last) = 0;
    virtual Status setup(const std::string& name) = 0;
    virtual Status create() = 0;
    // Events with zero timestamps.
    virtual Status write(std::span<const InputEvent> events) = 0;
    // Removes the device and closes it; safe to call twice.
    virtual void destroy() = 0;
};

// The kernel's /dev/uinput through ioctl and write.
std::unique_ptr<UinputSink> kernel_uinput_sink();

}  // namespace xkbtype
