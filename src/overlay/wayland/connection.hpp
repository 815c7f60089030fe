// What both Wayland overlays share: the connection with its globals and
// outputs, the shared-memory buffers, the layer surfaces they are shown on,
// and the one wait of their loops. Each overlay thread owns its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/canvas.hpp"
#include "overlay/error.hpp"

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_output;
struct wl_registry;
struct wl_shm;
struct wl_shm_pool;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace parlox::overlay::wayland {

// Where the compositor is, taken from the environment at start.
struct SurfaceOptions {
    std::optional<std::string> display;      // WAYLAND_DISPLAY
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
};

// Layer-shell anchor bits.
inline constexpr std::uint32_t kAnchorTop = 1;
inline constexpr std::uint32_t kAnchorBottom = 2;
inline constexpr std::uint32_t kAnchorLeft = 4;
inline constexpr std::uint32_t kAnchorRight = 8;

// The highest versions bound: the overlays use nothing newer.
inline constexpr std::uint32_t kCompositorVersion = 6;
inline constexpr std::uint32_t kLayerShellVersion = 4;

// min(offered, wanted, what this libwayland's headers know).
std::uint32_t bind_version(std::uint32_t offered, std::uint32_t wanted, std::uint32_t known);

struct Output {
    std::uint32_t global = 0;  // the registry's name
    wl_output* output = nullptr;
    std::string name;  // empty until the compositor tells it
};

class Connection {
public:
    // Connected, globals read and bound (errors 0, 1, 2).
    static std::expected<std::unique_ptr<Connection>, OverlayError> open(const SurfaceOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return display_; }
    wl_compositor* compositor() const { return compositor_; }
    std::uint32_t compositor_version() const { return compositor_version_; }
    zwlr_layer_shell_v1* layer_shell() const { return layer_shell_; }
    wl_shm* shm() const { return shm_; }

    std::size_t output_count() const { return outputs_.size(); }
    // The output's name, "unknown" when it has none or is not known.
    std::string output_name(const wl_output* output) const;

    // Called while events are dispatched, after the list has changed (a
    // removed output is no longer counted).
    std::function<void()> on_output_added;
    std::function<void()> on_output_removed;

    // Runs the handlers of what is queued; error 4 when the connection failed.
    std::expected<void, OverlayError> dispatch_pending();

    // One wait of a loop: prepare the read, flush, poll the display and
    // `wake_fd` (none when negative) for at most `timeout` (none: no limit),
    // then read or cancel. Events already queued return at once with
    // nothing read. Flush and read failures are error 5, a failed poll 6.
    struct Woken {
        bool wake = false;  // the wake descriptor is readable or hung up
    };
    std::expected<Woken, OverlayError> wait(int wake_fd, std::optional<std::chrono::milliseconds> timeout);

    // The compositor's protocol error when it sent one, else the system's.
    std::string connection_error(int fallback) const;

private:
    Connection() = default;
    friend struct RegistryEvents;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    std::uint32_t compositor_version_ = 0;
    zwlr_layer_shell_v1* layer_shell_ = nullptr;
    wl_shm* shm_ = nullptr;
    std::vector<Output> outputs_;
    bool ready_ = false;  // past the first round trip: new outputs are changes
};

// Reads what the wake descriptor holds, in 64-byte pieces until a read would
// block. False when its peer has closed it; error 6 on another failure.
std::expected<bool, OverlayError> drain_wake(int fd);

// Shared-memory buffers in one pool on a memfd, of one size at a time. A
// buffer is handed out only once the compositor has released it; the pool
// grows by one when every buffer is still held.
class BufferPool {
public:
    // A pool of `bytes` (error 3).
    static std::expected<std::unique_ptr<BufferPool>, OverlayError> create(wl_shm* shm, std::size_t bytes);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    struct Buffer {
        BufferPool* pool = nullptr;
        wl_buffer* buffer = nullptr;
        std::uint8_t* data = nullptr;
        std::size_t offset = 0;
        bool busy = false;
    };
    // A free ARGB8888 buffer of width × height (stride width × 4), marked
    // busy until the compositor releases it; none when none can be had.
    Buffer* take(std::uint32_t width, std::uint32_t height);
    std::size_t buffer_count() const { return buffers_.size(); }
    std::size_t capacity() const { return capacity_; }

    // The most buffers one surface may hold at once.
    static constexpr std::size_t kMaxBuffers = 4;

private:
    BufferPool() = default;
    bool grow(std::size_t bytes);
    void drop_buffers();

    wl_shm* shm_ = nullptr;
    wl_shm_pool* pool_ = nullptr;
    int fd_ = -1;
    std::uint8_t* map_ = nullptr;
    std::size_t capacity_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::unique_ptr<Buffer>> buffers_;
};

// Copies a canvas into a buffer of its size: cairo's premultiplied ARGB32
// words are already wl_shm's ARGB8888.
void copy_canvas(const Canvas& canvas, std::uint8_t* into);

// What a layer surface is made with.
struct LayerSettings {
    const char* name_space = "parlox";
    std::uint32_t anchor = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t margin = 16;
};

// The surface's events, for the overlay that owns it.
struct LayerEvents {
    std::function<void()> configured;
    std::function<void()> closed;
    std::function<void(wl_output*)> entered;
    // The compositor's preferred buffer scale (surfaces of version 6; the
    // event is listened for where libwayland's headers know it).
    std::function<void(std::int32_t)> preferred_scale;
};

// A wl_surface with the layer-surface role on the overlay layer, no
// particular output, exclusive zone 0, no keyboard and an empty input
// region; committed without a buffer. Destroyed with the object.
class LayerSurface {
public:
    LayerSurface(const Connection& conn, const LayerSettings& settings, LayerEvents events);
    ~LayerSurface();
    LayerSurface(const LayerSurface&) = delete;
    LayerSurface& operator=(const LayerSurface&) = delete;

    wl_surface* surface() const { return surface_; }

    // Damages all of `buffer`, asks for a frame callback when `on_frame` is
    // given, attaches and commits. The callback replaces an earlier one.
    void present(wl_buffer* buffer, std::uint32_t width, std::uint32_t height, std::int32_t scale,
                 std::function<void()> on_frame);
    bool frame_pending() const { return frame_ != nullptr; }

    // For the event trampolines.
    LayerEvents events;
    std::function<void()> frame_done;
    void clear_frame();

private:
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    wl_callback* frame_ = nullptr;
};

// Why the surface may have to be made again.
enum class SurfaceReason : std::uint8_t { Closed, OutputAdded, OutputRemoved, Opened };

// What the surface's life depends on.
struct SurfaceFlags {
    bool unconfigured = true;  // no first configure yet
    bool closed = false;       // closed by the compositor
    bool outputs_changed = false;
};
// Whether `reason` makes the surface again, with `outputs` known (a removed
// one not counted). None of them: never.
bool should_recreate(SurfaceReason reason, const SurfaceFlags& flags, std::size_t outputs);

// One overlay's current layer surface through its life: closed by the
// compositor, outputs coming and going, and made again when that calls for
// it. Only the current surface's events reach the hooks.
class SurfaceLife {
public:
    struct Hooks {
        const char* target;  // the log target
        const char* what;    // "overlay" or "agent overlay", in the log lines
        std::function<void()> first_configure;
        // After `closed` is set and before the surface may be made again.
        std::function<void()> closed;
        // A new surface has replaced the old one.
        std::function<void()> recreated;
        std::function<void(std::int32_t)> preferred_scale;
    };
    SurfaceLife(Connection& conn, const LayerSettings& settings, Hooks hooks);
    ~SurfaceLife();
    SurfaceLife(const SurfaceLife&) = delete;
    SurfaceLife& operator=(const SurfaceLife&) = delete;

    LayerSurface& surface() { return *surface_; }
    const SurfaceFlags& flags() const { return flags_; }
    // Makes the surface again when `reason` calls for it; whether it did.
    bool ensure(SurfaceReason reason);
    // Destroys the surfaces replaced since the last turn (a replacement may
    // happen inside one of their own handlers).
    void turn() { retired_.clear(); }

private:
    void make_surface();
    void on_closed();

    Connection& conn_;
    LayerSettings settings_;
    Hooks hooks_;
    std::unique_ptr<LayerSurface> surface_;
    std::vector<std::unique_ptr<LayerSurface>> retired_;
    std::uint64_t generation_ = 0;
    SurfaceFlags flags_;
};

}  // namespace parlox::overlay::wayland
