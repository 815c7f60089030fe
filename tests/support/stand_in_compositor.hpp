#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

struct wl_display;

namespace parlox::testing {

// A compositor of the test's own (libwayland-server) on a socket in a private
// folder, serving on a thread of its own. It offers only what `offers` says.
class StandInCompositor {
public:
    enum class Offers {
        nothing,
        seat_only,
        // A seat and the virtual-keyboard manager, which refuses every keyboard.
        refusing_keyboards,
        // A seat and the manager; the compositor stops answering once a
        // keyboard is asked for.
        stalling_on_keyboards,
    };

    explicit StandInCompositor(Offers offers);
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;

    // The absolute socket path, for WAYLAND_DISPLAY.
    const std::string& wayland_display() const { return socket_; }

private:
    TempDir dir_;
    std::string socket_;
    wl_display* display_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace parlox::testing
