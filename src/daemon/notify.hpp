#pragma once

#include <chrono>
#include <string>

namespace parlox::daemon {

inline constexpr std::chrono::milliseconds kNoticeTimeout{2000};

// Shows a desktop notice titled "parlox" without waiting for it. Callers
// check `notify` first.
void send_notification(const std::string& body, std::chrono::milliseconds timeout = kNoticeTimeout);

}  // namespace parlox::daemon
