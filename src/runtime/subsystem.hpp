#pragma once

#include <chrono>
#include <string_view>

#include "runtime/task.hpp"

namespace parlox::runtime {

using Deadline = std::chrono::steady_clock::time_point;

// A long-lived part of the daemon that owns tasks or threads. The start-up
// builds it, the daemon context owns it, and the shutdown stops the
// subsystems in the reverse order of their start.
class Subsystem {
public:
    virtual ~Subsystem() = default;
    virtual std::string_view subsystem_name() const = 0;
    // Ends the subsystem's work: its tasks aborted and joined, its threads
    // joined. Past `deadline` it gives up waiting for what it can abandon.
    virtual Task<void> stop(Deadline deadline) = 0;
};

}  // namespace parlox::runtime
