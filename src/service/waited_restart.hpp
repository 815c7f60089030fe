#pragma once

#include "service/service_manager.hpp"

namespace parlox::service {

// restart_own_service, except that OpenRC's restart is waited for too, so a
// failing `rc-service` reads as Failed rather than as a restart under way.
RestartOutcome restart_service_waiting(InitSystem init, const ServiceHost& host = default_host());

}  // namespace parlox::service
