#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace parlox::testing {

// The Wayland test client: a window that prints what is typed into it.
class WaylandTestClient {
public:
    // Returns once its window is shown on the compositor at `wayland_display`
    // (an absolute socket path).
    explicit WaylandTestClient(const std::string& wayland_display,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the keyboard focus; the seat needs a keyboard for it.
    void wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Everything printed until `expected` bytes arrived or the limit.
    std::string read(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace parlox::testing
