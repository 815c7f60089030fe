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
        // A seat and the manager; the compositor stops reading and answering
        // once a keyboard is asked for.
        stalling_on_keyboards,
        // Keyboards are made; the compositor stops reading at their first key.
        stalling_on_keys,
    };

    explicit StandInCompositor(Offers offers);
    // Ends a stall, then stops serving.
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;

    // The absolute socket path, for WAYLAND_DISPLAY.
    const std::string& wayland_display() const { return socket_; }

    // What the serving thread's handlers see.
    struct Behaviour {
        Offers offers;
        std::atomic<bool> stop{false};
    };

private:
    TempDir dir_;
    std::string socket_;
    wl_display* display_ = nullptr;
    Behaviour behaviour_;
    std::thread thread_;
};

}  // namespace parlox::testing
