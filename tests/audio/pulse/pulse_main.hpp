#pragma once

#include "support/pulse_server.hpp"

namespace parlox::testing {

// The server this test process started before any thread; none when
// pulseaudio is missing or did not come up.
PulseServer* test_pulse_server();

}  // namespace parlox::testing
