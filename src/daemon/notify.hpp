#pragma once

#include <chrono>
#include <string>

namespace parlox::daemon {

inline constexpr std::chrono::milliseconds kNoticeTimeout{2000};

// Shows a desktop notice titled "parlox". Callers check `notify` first.
// Desktop notices are not wired to the session bus yet: the notice goes to the
// log at debug level only.
void send_notification(const std::string& body, std::chrono::milliseconds timeout = kNoticeTimeout);

}  // namespace parlox::daemon
