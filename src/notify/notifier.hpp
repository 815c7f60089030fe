#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/subsystem.hpp"

namespace parlox::notify {

inline constexpr std::uint32_t kDefaultTimeoutMs = 2000;

struct Notice {
    std::string title;
    std::string body;
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
};

// Desktop notices. `send` never waits: a failure to show a notice is logged,
// never reported to the caller.
class Notifier : public runtime::Subsystem {
public:
    std::string_view subsystem_name() const override { return "notifier"; }
    virtual void send(Notice notice) = 0;
    // A notice titled "parlox".
    void notify(std::string body, std::chrono::milliseconds timeout = std::chrono::milliseconds(kDefaultTimeoutMs)) {
        send({"parlox", std::move(body), static_cast<std::uint32_t>(timeout.count())});
    }
};

// Notices over the session bus (`bus_address` none: the environment's), sent
// one after another from a thread of its own that starts with the first one.
std::unique_ptr<Notifier> make_session_notifier(std::optional<std::string> bus_address = std::nullopt);

}  // namespace parlox::notify
