#include "daemon/notify.hpp"

#include "log/log.hpp"

namespace parlox::daemon {

void send_notification(const std::string& body, std::chrono::milliseconds timeout) {
    log::debug("parloxd::notify", "desktop notices are not built yet; not shown ({} ms): {}", timeout.count(), body);
}

}  // namespace parlox::daemon
