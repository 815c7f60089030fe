#pragma once

#include "service/service_manager.hpp"

namespace parlox::service {

// The same as restart_own_service, which now waits for OpenRC's restart too
// (a failing `rc-service` reads as Failed); kept for its callers.
RestartOutcome restart_service_waiting(InitSystem init, const ServiceHost& host = default_host());

}  // namespace parlox::service
