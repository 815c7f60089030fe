/*
 * Forwards each notice under one fixed title, with its timeout as a 32-bit millisecond count.
 */
#include "daemon/notify.hpp"

#include "notify/notification.hpp"

namespace parlox::daemon {

void send_notification(const std::string& body, std::chrono::milliseconds timeout) {
    notify::send_notification("parlox", body, static_cast<std::uint32_t>(timeout.count()));
}

}  // namespace parlox::daemon
