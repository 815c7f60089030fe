#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/pulse_server.hpp"

// Skips a test when the process has no server; `server` names it.
#define REQUIRE_SERVER()                                                                                   \
    parlox::testing::PulseServer* server = parlox::testing::test_pulse_server();                           \
    if (!server) GTEST_SKIP() << "pulseaudio did not start (packages pulseaudio, pulseaudio-utils)";

namespace parlox::testing {

// The server this test process started before any thread; none when
// pulseaudio is missing or did not come up.
PulseServer* test_pulse_server();

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n);
// The RMS of the loudest tenth of a second.
double loudest_tenth(const std::vector<std::int16_t>& s);

}  // namespace parlox::testing
