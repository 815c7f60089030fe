#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
        // A desktop for the overlays: wl_compositor, wl_shm, regions, frame
        // callbacks, outputs the test adds and removes, and the wlr layer
        // shell, which records what its surfaces are made with.
        desktop,
        // The same without the layer shell (as GNOME).
        desktop_without_layer_shell,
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

    // ---- desktop mode ----

    // One layer surface as the client made it, in order of making.
    struct Layer {
        std::string name_space;
        std::uint32_t layer = 0;
        bool output_given = false;
        std::uint32_t anchor = 0;
        std::int32_t margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;
        std::int32_t exclusive_zone = -1;
        std::uint32_t keyboard = 99;
        std::uint32_t width = 0, height = 0;
        bool input_region_empty = false;  // set and without rectangles
        std::uint32_t configures_sent = 0;
        std::uint32_t acks = 0;
        bool closed_sent = false;
        bool destroyed = false;
        // Commits with a buffer, and those that came before the first ack
        // or reused a buffer the compositor still held (both client faults).
        std::uint64_t buffer_commits = 0;
        std::uint64_t early_buffers = 0;
        std::uint64_t held_buffer_reuses = 0;
        std::uint64_t frame_requests = 0;
        std::uint64_t frames_done = 0;
        bool last_buffer_asked_frame = false;  // the last buffer came with a frame request
        std::int32_t buffer_scale = 1;
        std::uint32_t buffer_width = 0, buffer_height = 0;
        // The last committed buffer's pixels (ARGB8888 words, rows packed),
        // every buffer's FNV-1a hash and commit time, in order.
        std::vector<std::uint8_t> pixels;
        std::vector<std::uint64_t> hashes;
        std::vector<std::chrono::steady_clock::time_point> commit_times;
        // Buffers that came while a frame callback of this surface waited.
        std::uint64_t buffers_while_callback_pending = 0;
    };

    struct DesktopOptions {
        // Configure each layer surface at its first commit; otherwise the
        // test calls configure().
        bool configure_at_once = true;
        // Fire frame callbacks every 16 ms like a 60 Hz output; otherwise
        // the test calls fire_frame_callbacks().
        bool paced_frames = true;
        // Output names made at start.
        std::vector<std::string> outputs = {"OUT-1"};
    };
    StandInCompositor(Offers offers, DesktopOptions desktop);

    std::vector<Layer> layers() const;
    // Waits until `ready` holds of the layers, for at most `limit`.
    bool wait_for(const std::function<bool(const std::vector<Layer>&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Sends closed to layer `index` (in making order).
    void close_layer(std::size_t index);
    void configure(std::size_t index);
    // Fires every pending frame callback; the number fired.
    std::size_t fire_frame_callbacks();
    std::size_t pending_frame_callbacks() const;
    // Adds an output global; removes one by name.
    void add_output(const std::string& name);
    void remove_output(const std::string& name);

    struct Desktop;

private:
    // Runs `fn` on the serving thread and waits for it.
    void run_on_server(std::function<void()> fn) const;

    TempDir dir_;
    std::string socket_;
    wl_display* display_ = nullptr;
    Behaviour behaviour_;
    std::unique_ptr<Desktop> desktop_;
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace parlox::testing
