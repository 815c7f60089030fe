// The private peers a parloxd process test starts before the daemon: a sound
// server with its null sinks, a session bus and a notification server on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dbus_daemon.hpp"
#include "fake_notification_server.hpp"
#include "pulse_server.hpp"

namespace parlox::testing {

// Starts all three, `sink` the default output; says what failed.
inline ::testing::AssertionResult start_sound_and_bus(std::optional<PulseServer>& pulse, std::optional<DbusDaemon>& bus,
                                                      std::optional<FakeNotificationServer>& notices,
                                                      const std::string& sink,
                                                      PulseServer::SinkClocks clocks = PulseServer::SinkClocks::Apart) {
    pulse.emplace(clocks);
    if (!pulse->ready()) return ::testing::AssertionFailure() << "pulseaudio did not start: " << pulse->log();
    if (!pulse->pactl({"set-default-sink", sink})) return ::testing::AssertionFailure() << "no sink " << sink;
    bus.emplace();
    notices.emplace(bus->address());
    return ::testing::AssertionSuccess();
}

}  // namespace parlox::testing
