/*
 * Forwards to restart_own_service and hands its outcome back unchanged.
 */
#include "service/waited_restart.hpp"

namespace parlox::service {

RestartOutcome restart_service_waiting(InitSystem init, const ServiceHost& host) { return restart_own_service(init, host); }

}  // namespace parlox::service
