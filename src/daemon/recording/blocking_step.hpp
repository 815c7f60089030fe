#pragma once

// The recorder's blocking steps: the runtime's, whose exception becomes an
// ordinary error named after the step ("the delete panicked: ...").

#include "runtime/blocking_step.hpp"

namespace parlox::daemon {

using runtime::blocking_step;
using runtime::exception_what;

}  // namespace parlox::daemon
