/*
 * Connects to the compositor, binds the globals it needs and shows shared-memory buffers on layer
 * surfaces. Connection::open fills the connection through the registry handlers; afterwards a loop
 * alternates wait, which only queues events, with dispatch_pending, which runs their handlers.
 * Those handlers clear a buffer's busy mark, start the next frame, or let SurfaceLife replace its
 * surface. A picture goes from a Canvas through copy_canvas into a buffer from BufferPool::take,
 * then to LayerSurface::present. Protocol objects must go before their Connection, and surfaces
 * that were replaced stay alive until turn, because their own handler may still be running.
 */
#include "overlay/wayland/connection.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "log/log.hpp"
#include "overlay/wlr-layer-shell-unstable-v1-client-protocol.h"

namespace parlox::overlay::wayland {

// Asking for more than is offered is a protocol error, and going past the known version could
// bring events the listener tables have no slot for. Offered 4, wanted 6 and known 6 gives 4.
std::uint32_t bind_version(std::uint32_t offered, std::uint32_t wanted, std::uint32_t known) {
    return std::min({offered, wanted, known});
}

namespace {

OverlayError error(OverlayErrorKind kind, std::string cause) { return OverlayError{kind, std::move(cause)}; }

std::string errno_text(int e) { return std::strerror(e); }

// The socket is found here rather than by libwayland, which would read the
// process environment (and WAYLAND_SOCKET) instead of the options.
std::expected<int, OverlayError> connect_socket(const SurfaceOptions& options) {
    // A bare name is looked up under the runtime directory, an absolute path is used as it is:
    // "wayland-1" with "/run/user/1000" gives "/run/user/1000/wayland-1". Only the bare name needs
    // runtime_dir to be set.
    const std::string name = options.display.value_or("wayland-0");
    std::string path = name;
    if (!name.starts_with('/')) {
        if (!options.runtime_dir) return std::unexpected(error(OverlayErrorKind::WaylandConnect, "XDG_RUNTIME_DIR is not set"));
        path = *options.runtime_dir + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero must fit too, and the copy below takes
    // size() + 1 bytes.
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(error(OverlayErrorKind::WaylandConnect, "the socket path is too long: " + path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error(OverlayErrorKind::WaylandConnect, errno_text(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return std::unexpected(error(OverlayErrorKind::WaylandConnect, "cannot connect to " + path + ": " + errno_text(e)));
    }
    return fd;
}

}  // namespace

// The registry's handlers, friends of the connection.
struct RegistryEvents {
    // Runs after the output was added to the list, as the event can only be dispatched once the
    // bind in global has been sent.
    static void output_name(void* data, wl_output* output, const char* name) {
        auto* c = static_cast<Connection*>(data);
        for (auto& o : c->outputs_)
            if (o.output == output) o.name = name ? name : "";
    }
    // Runs during open for what exists at the start, and later from dispatch_pending for what
    // appears. Each single global is bound once, so a second compositor, layer shell or shm is
    // ignored, while outputs are collected.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* c = static_cast<Connection*>(data);
        const std::string_view iface = interface;
        if (iface == wl_compositor_interface.name && !c->compositor_) {
            // The version is kept because surfaces inherit it from the compositor object, and it
            // decides which requests present may send.
            c->compositor_version_ = bind_version(version, kCompositorVersion, wl_compositor_interface.version);
            c->compositor_ = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, c->compositor_version_));
        } else if (iface == zwlr_layer_shell_v1_interface.name && !c->layer_shell_) {
            c->layer_shell_ = static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(
                registry, name, &zwlr_layer_shell_v1_interface,
                bind_version(version, kLayerShellVersion, zwlr_layer_shell_v1_interface.version)));
        } else if (iface == wl_shm_interface.name && !c->shm_) {
            c->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (iface == wl_output_interface.name) {
            // Version 4 tells the output's name; older ones stay "unknown".
            auto* output = static_cast<wl_output*>(
                wl_registry_bind(registry, name, &wl_output_interface, bind_version(version, 4, wl_output_interface.version)));
            // libwayland aborts when an event arrives for an empty listener slot, so the events of
            // no interest get handlers that do nothing.
            static const wl_output_listener listener = {
                .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               const char*, const char*, std::int32_t) {},
                .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
                .done = [](void*, wl_output*) {},
                .scale = [](void*, wl_output*, std::int32_t) {},
                .name = output_name,
                .description = [](void*, wl_output*, const char*) {},
            };
            // The listener's data is the connection and not the Output, whose address changes when
            // the vector grows; output_name finds the entry again by its proxy.
            wl_output_add_listener(output, &listener, c);
            c->outputs_.push_back(Output{.global = name, .output = output});
            // Outputs found during open are the starting state and not a change, so the callback
            // waits for ready_.
            if (c->ready_ && c->on_output_added) c->on_output_added();
        }
    }
    static void global_remove(void* data, wl_registry*, std::uint32_t name) {
        auto* c = static_cast<Connection*>(data);
        auto it = std::find_if(c->outputs_.begin(), c->outputs_.end(), [&](const Output& o) { return o.global == name; });
        // The event carries only a number and comes for globals of other kinds too; those are not
        // in the list and are passed over.
        if (it == c->outputs_.end()) return;
        // The release request tells the compositor that the object is finished with, but exists
        // only from its own version on; below that only the client's side can be freed.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(it->output)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(it->output);
        else
            wl_output_destroy(it->output);
        // Erased before the callback, which reads output_count() to decide whether a surface can
        // be made at all.
        c->outputs_.erase(it);
        if (c->on_output_removed) c->on_output_removed();
    }
};

// The object lives on the heap from the start because the listeners keep its raw address. On an
// early return the unique_ptr runs the destructor, which copes with a half-filled connection.
std::expected<std::unique_ptr<Connection>, OverlayError> Connection::open(const SurfaceOptions& options) {
    auto fd = connect_socket(options);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<Connection> c(new Connection());
    c->display_ = wl_display_connect_to_fd(*fd);  // closes the socket on failure
    if (!c->display_) return std::unexpected(error(OverlayErrorKind::WaylandConnect, errno_text(errno)));
    c->registry_ = wl_display_get_registry(c->display_);
    static const wl_registry_listener listener = {RegistryEvents::global, RegistryEvents::global_remove};
    if (!c->registry_ || wl_registry_add_listener(c->registry_, &listener, c.get()) != 0)
        return std::unexpected(error(OverlayErrorKind::WaylandGlobals, "no registry"));
    // Two round trips: the globals, then what the bound outputs tell.
    for (int i = 0; i < 2; ++i) {
        // The first trip delivers the globals, whose handler sends the binds; the names that
        // answer those binds arrive before the second trip ends.
        if (wl_display_roundtrip(c->display_) < 0)
            return std::unexpected(error(OverlayErrorKind::WaylandGlobals, c->connection_error(errno)));
    }
    const char* missing = !c->compositor_    ? "wl_compositor"
                          : !c->layer_shell_ ? "zwlr_layer_shell_v1"
                          : !c->shm_         ? "wl_shm"
                                             : nullptr;
    if (missing) return std::unexpected(error(OverlayErrorKind::WaylandBind, std::string(missing) + " is not offered"));
    c->ready_ = true;
    return c;
}

// Without a display nothing else was created. The proxies must be destroyed before the disconnect,
// and the flush sends out the destroy requests still waiting in the client's buffer.
Connection::~Connection() {
    if (!display_) return;
    for (auto& o : outputs_) wl_output_destroy(o.output);
    if (shm_) wl_shm_destroy(shm_);
    if (layer_shell_) zwlr_layer_shell_v1_destroy(layer_shell_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

std::string Connection::output_name(const wl_output* output) const {
    for (const auto& o : outputs_)
        if (o.output == output && !o.name.empty()) return o.name;
    return "unknown";
}

// EPROTO is how libwayland marks an error sent by the compositor, and only then are a code and an
// interface to be had. With no error stored on the display, the caller's errno is used.
std::string Connection::connection_error(int fallback) const {
    const int err = wl_display_get_error(display_);
    if (err != EPROTO) return errno_text(err != 0 ? err : fallback);
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    std::string text = "the compositor reported protocol error " + std::to_string(code);
    if (interface) text += " on " + std::string(interface->name);
    return text;
}

// The handlers run inside this call, on the calling thread, so surfaces may be replaced and frames
// presented before it returns.
std::expected<void, OverlayError> Connection::dispatch_pending() {
    if (wl_display_dispatch_pending(display_) < 0)
        return std::unexpected(error(OverlayErrorKind::WaylandDispatch, connection_error(errno)));
    return {};
}

// Once prepare_read has succeeded, each way out must either read the events or cancel the read; a
// new early return has to keep to this.
std::expected<Connection::Woken, OverlayError> Connection::wait(int wake_fd,
                                                                std::optional<std::chrono::milliseconds> timeout) {
    // The wake descriptor is not looked at on this path, so `wake` is false even if bytes are
    // waiting. They stay there for the next wait.
    if (wl_display_prepare_read(display_) != 0) return Woken{};  // events are queued: dispatch them first
    bool unsent = false;
    if (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
            const int e = errno;
            wl_display_cancel_read(display_);
            return std::unexpected(error(OverlayErrorKind::WaylandConnection, connection_error(e)));
        }
        unsent = true;  // the socket is full: woken when it takes more, the next turn flushes again
    }
    int ms = -1;
    if (timeout) {
        // A negative value would make poll wait without limit, so a deadline already passed, say
        // -5 ms, becomes 0 and returns at once. The upper bound keeps the cast to int in range.
        const auto count = std::max<std::chrono::milliseconds::rep>(0, timeout->count());
        ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(count, std::numeric_limits<std::int32_t>::max()));
    }
    const short display_events = static_cast<short>(POLLIN | (unsent ? POLLOUT : 0));
    // poll skips a negative descriptor and leaves its revents at 0, which is how the wait works
    // without a wake descriptor.
    pollfd fds[2] = {{wl_display_get_fd(display_), display_events, 0}, {wake_fd, POLLIN, 0}};
    int ready = 0;
    for (;;) {
        ready = ::poll(fds, 2, ms);
        if (ready >= 0) break;
        if (errno == EINTR) continue;
        const int e = errno;
        wl_display_cancel_read(display_);
        return std::unexpected(error(OverlayErrorKind::Io, errno_text(e)));
    }
    // Errors and hang-ups take the reading path as well, so that a lost connection comes out as a
    // failure. With a timeout, a wake or only POLLOUT there is nothing to read, and the prepared
    // read is cancelled.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display_) < 0 && errno != EAGAIN)
            return std::unexpected(error(OverlayErrorKind::WaylandConnection, connection_error(errno)));
    } else {
        wl_display_cancel_read(display_);
    }
    return Woken{.wake = wake_fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0};
}

// The bytes are thrown away, so several wakes merge into one. With three bytes waiting and the
// peer gone, the first recv takes all three and the second returns 0, hence false; with the peer
// still open it would block, hence true.
std::expected<bool, OverlayError> drain_wake(int fd) {
    char buf[64];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // Not a socket (a pipe in some callers): read it the plain way.
        if (errno == ENOTSOCK) {
            // MSG_DONTWAIT has no counterpart here: a pipe must already be non-blocking, or the
            // read after its last byte would hang.
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) continue;
            if (r == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        }
        return std::unexpected(error(OverlayErrorKind::Io, errno_text(errno)));
    }
}

// ---- buffers ----

std::expected<std::unique_ptr<BufferPool>, OverlayError> BufferPool::create(wl_shm* shm, std::size_t bytes) {
    std::unique_ptr<BufferPool> p(new BufferPool());
    p->shm_ = shm;
    p->fd_ = ::memfd_create("parlox-overlay", MFD_CLOEXEC);
    if (p->fd_ < 0) return std::unexpected(error(OverlayErrorKind::SharedMemory, errno_text(errno)));
    // wl_shm carries pool sizes as signed 32-bit numbers, and an empty mapping is not possible.
    if (bytes == 0 || bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(error(OverlayErrorKind::SharedMemory, "no pool of " + std::to_string(bytes) + " bytes"));
    if (::ftruncate(p->fd_, static_cast<off_t>(bytes)) != 0)
        return std::unexpected(error(OverlayErrorKind::SharedMemory, errno_text(errno)));
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, p->fd_, 0);
    // Checked before map_ is set: MAP_FAILED is not null, and the destructor would otherwise unmap
    // it.
    if (map == MAP_FAILED) return std::unexpected(error(OverlayErrorKind::SharedMemory, errno_text(errno)));
    p->map_ = static_cast<std::uint8_t*>(map);
    p->capacity_ = bytes;
    p->pool_ = wl_shm_create_pool(shm, p->fd_, static_cast<std::int32_t>(bytes));
    if (!p->pool_) return std::unexpected(error(OverlayErrorKind::SharedMemory, "wl_shm_create_pool failed"));
    return p;
}

// Must run while the connection is still open, since it sends requests for the buffers and the
// pool.
BufferPool::~BufferPool() {
    drop_buffers();
    if (pool_) wl_shm_pool_destroy(pool_);
    if (map_) ::munmap(map_, capacity_);
    if (fd_ >= 0) ::close(fd_);
}

// Destroying the proxy also drops a release event still on its way, so the listener cannot reach a
// Buffer that has been freed.
void BufferPool::drop_buffers() {
    for (auto& b : buffers_) wl_buffer_destroy(b->buffer);
    buffers_.clear();
}

// The file is extended before the mapping and the pool, because touching pages past its end raises
// SIGBUS. The pool never shrinks, as wl_shm allows only growth; on failure capacity_ and the old
// mapping stay as they were.
bool BufferPool::grow(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return false;
    void* map = ::mremap(map_, capacity_, bytes, MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return false;
    map_ = static_cast<std::uint8_t*>(map);
    // mremap may have moved the mapping, so each data pointer is worked out again from its offset.
    // A data pointer copied out of a Buffer is therefore stale after a later take that grows the
    // pool.
    for (auto& b : buffers_) b->data = map_ + b->offset;
    capacity_ = bytes;
    wl_shm_pool_resize(pool_, static_cast<std::int32_t>(bytes));
    return true;
}

BufferPool::Buffer* BufferPool::take(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return nullptr;
    if (width != width_ || height != height_) {
        // A new size (another scale): the old buffers go; the compositor
        // keeps what it shows until the next commit.
        drop_buffers();
        width_ = width;
        height_ = height;
    }
    // A released buffer is used again before a new one is made, and still holds the pixels of an
    // earlier frame.
    for (auto& b : buffers_)
        if (!b->busy) {
            b->busy = true;
            return b.get();
        }
    // With all four still held by the compositor the caller gets none and has to try again after a
    // release.
    if (buffers_.size() >= kMaxBuffers) return nullptr;
    const std::size_t size = std::size_t{width} * height * 4;
    // Buffers lie one after another. At 300 × 236 each takes 283200 bytes, so the third starts at
    // 566400 and the pool must hold 849600. After a change of size the list is empty and offsets
    // start at 0 again.
    const std::size_t offset = buffers_.size() * size;
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) || !grow(offset + size)) return nullptr;
    auto b = std::make_unique<Buffer>();
    b->pool = this;
    b->offset = offset;
    b->data = map_ + offset;
    b->buffer = wl_shm_pool_create_buffer(pool_, static_cast<std::int32_t>(offset), static_cast<std::int32_t>(width),
                                          static_cast<std::int32_t>(height), static_cast<std::int32_t>(width * 4),
                                          WL_SHM_FORMAT_ARGB8888);
    if (!b->buffer) return nullptr;
    static const wl_buffer_listener listener = {
        .release = [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
    };
    // The listener keeps the Buffer's address, which is why the vector holds pointers: it may grow
    // without moving the Buffers themselves.
    wl_buffer_add_listener(b->buffer, &listener, b.get());
    b->busy = true;
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
}

// Copied row by row because the canvas may pad its rows while the buffer does not: at width 300,
// row 2 starts at byte 2400 of the buffer. `into` must have room for width × height × 4 bytes.
void copy_canvas(const Canvas& canvas, std::uint8_t* into) {
    const std::size_t row = std::size_t{canvas.width()} * 4;
    const std::uint8_t* from = canvas.data();
    for (std::uint32_t y = 0; y < canvas.height(); ++y) {
        std::memcpy(into + y * row, from + std::size_t{y} * canvas.stride(), row);
    }
}

// ---- layer surfaces ----

namespace {

void layer_configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t, std::uint32_t) {
    // Acknowledged before the handler runs, since the handler may present, and a buffer may only
    // be committed after the first configure is acknowledged. The size the compositor proposes is
    // not used.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    auto* s = static_cast<LayerSurface*>(data);
    if (s->events.configured) s->events.configured();
}
void layer_closed(void* data, zwlr_layer_surface_v1*) {
    // The handler may replace this very surface; SurfaceLife then parks the object instead of
    // deleting it, so the function being run stays valid.
    auto* s = static_cast<LayerSurface*>(data);
    if (s->events.closed) s->events.closed();
}
const zwlr_layer_surface_v1_listener kLayerListener = {layer_configure, layer_closed};

void surface_enter(void* data, wl_surface*, wl_output* output) {
    auto* s = static_cast<LayerSurface*>(data);
    if (s->events.entered) s->events.entered(output);
}
void surface_leave(void*, wl_surface*, wl_output*) {}
#ifdef WL_SURFACE_PREFERRED_BUFFER_SCALE_SINCE_VERSION
void surface_preferred_scale(void* data, wl_surface*, std::int32_t factor) {
    auto* s = static_cast<LayerSurface*>(data);
    if (s->events.preferred_scale) s->events.preferred_scale(factor);
}
void surface_preferred_transform(void*, wl_surface*, std::uint32_t) {}
const wl_surface_listener kSurfaceListener = {.enter = surface_enter,
                                              .leave = surface_leave,
                                              .preferred_buffer_scale = surface_preferred_scale,
                                              .preferred_buffer_transform = surface_preferred_transform};
#else
const wl_surface_listener kSurfaceListener = {.enter = surface_enter, .leave = surface_leave};
#endif

void frame_done(void* data, wl_callback*, std::uint32_t) {
    auto* s = static_cast<LayerSurface*>(data);
    // Cleared before the callback runs, so that frame_pending() is already false there and a new
    // frame can be asked for.
    s->clear_frame();
    if (s->frame_done) {
        // Moved out first because the callback may call present, which assigns frame_done; the
        // function would otherwise be overwritten while it runs.
        auto done = std::move(s->frame_done);
        s->frame_done = nullptr;
        done();
    }
}
const wl_callback_listener kFrameListener = {frame_done};

}  // namespace

// The listeners keep `this`, so the object must stay at its address. Nothing can be shown yet: the
// commit at the end asks for the first configure, and only after that may present be called.
LayerSurface::LayerSurface(const Connection& conn, const LayerSettings& settings, LayerEvents ev)
    : events(std::move(ev)) {
    surface_ = wl_compositor_create_surface(conn.compositor());
    wl_surface_add_listener(surface_, &kSurfaceListener, this);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(conn.layer_shell(), surface_, nullptr,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, settings.name_space);
    zwlr_layer_surface_v1_add_listener(layer_, &kLayerListener, this);
    zwlr_layer_surface_v1_set_anchor(layer_, settings.anchor);
    // Only the margins of anchored edges count: with anchor 10, bottom 2 plus right 8, the top and
    // left values have no effect.
    zwlr_layer_surface_v1_set_margin(layer_, settings.margin, settings.margin, settings.margin, settings.margin);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    zwlr_layer_surface_v1_set_size(layer_, settings.width, settings.height);
    // An empty input region: pointer input passes through.
    wl_region* region = wl_compositor_create_region(conn.compositor());
    wl_surface_set_input_region(surface_, region);
    // The surface has taken a copy of the region, so the object can go at once.
    wl_region_destroy(region);
    wl_surface_commit(surface_);
}

LayerSurface::~LayerSurface() {
    // The callback and the role object go before the wl_surface they belong to; the layer-shell
    // protocol wants the role destroyed first.
    clear_frame();
    zwlr_layer_surface_v1_destroy(layer_);
    wl_surface_destroy(surface_);
}

// May be called with no callback pending. A destroyed callback no longer fires, so the function
// left in frame_done does not run and is replaced by the next present that asks for a frame.
void LayerSurface::clear_frame() {
    if (frame_) wl_callback_destroy(frame_);
    frame_ = nullptr;
}

void LayerSurface::present(wl_buffer* buffer, std::uint32_t width, std::uint32_t height, std::int32_t scale,
                           std::function<void()> on_frame) {
    const auto version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(surface_));
    // The surface has the version the compositor was bound at, and sending it a newer request
    // would be a protocol error.
    if (version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) wl_surface_set_buffer_scale(surface_, scale);
    if (version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
        wl_surface_damage_buffer(surface_, 0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    else
        wl_surface_damage(surface_, 0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    // The request belongs to the next commit, so it must come before it. Without `on_frame` a
    // callback already pending is left in place.
    if (on_frame) {
        clear_frame();
        frame_ = wl_surface_frame(surface_);
        wl_callback_add_listener(frame_, &kFrameListener, this);
        frame_done = std::move(on_frame);
    }
    wl_surface_attach(surface_, buffer, 0, 0);
    wl_surface_commit(surface_);
}

// ---- a surface's life ----

bool should_recreate(SurfaceReason reason, const SurfaceFlags& flags, std::size_t outputs) {
    if (outputs == 0) return false;  // waits for an output
    switch (reason) {
        // A surface closed before its first configure is not made again unless outputs have
        // changed since, as the compositor could refuse each new one in the same way and the two
        // would go round without end.
        case SurfaceReason::Closed: return !flags.unconfigured || flags.outputs_changed;
        // A surface that is configured and open stays where it is when another output appears.
        case SurfaceReason::OutputAdded: return flags.unconfigured || flags.closed;
        case SurfaceReason::OutputRemoved: return flags.closed;
        // With a single output there is no other one the surface could be placed on.
        case SurfaceReason::Opened: return outputs > 1;
    }
    return false;
}

SurfaceLife::SurfaceLife(Connection& conn, const LayerSettings& settings, Hooks hooks)
    : conn_(conn), settings_(settings), hooks_(std::move(hooks)) {
    conn_.on_output_added = [this] {
        // Set before ensure and kept when nothing is made again, so that a later close before the
        // first configure still gets a new try.
        flags_.outputs_changed = true;
        ensure(SurfaceReason::OutputAdded);
    };
    conn_.on_output_removed = [this] {
        flags_.outputs_changed = true;
        ensure(SurfaceReason::OutputRemoved);
    };
    make_surface();
}

// The callbacks capture `this`, and the connection outlives this object, so they must be taken off
// it.
SurfaceLife::~SurfaceLife() {
    conn_.on_output_added = nullptr;
    conn_.on_output_removed = nullptr;
}

void SurfaceLife::make_surface() {
    if (surface_) {
        // The old surface waits in retired_ until turn, and without this its frame callback could
        // still start a redraw meanwhile.
        surface_->clear_frame();
        retired_.push_back(std::move(surface_));
    }
    // Each surface's handlers remember the number it was made under. After a replacement raises
    // generation_ from 1 to 2, events still queued for the first surface compare 1 with 2 and are
    // dropped.
    const std::uint64_t generation = ++generation_;
    auto current = [this, generation] { return generation == generation_; };
    LayerEvents events{
        .configured =
            [this, current] {
                // The compositor may configure a surface several times; the hook runs for the
                // first one only, until ensure resets the flags for a new surface.
                if (!current() || !flags_.unconfigured) return;
                flags_.unconfigured = false;
                if (hooks_.first_configure) hooks_.first_configure();
            },
        .closed =
            [this, current] {
                if (current()) on_closed();
            },
        .entered =
            [this](wl_output* output) {
                log::debug(hooks_.target, "{} surface on output {}", hooks_.what, conn_.output_name(output));
            },
        .preferred_scale =
            [this, current](std::int32_t factor) {
                if (current() && hooks_.preferred_scale) hooks_.preferred_scale(factor);
            },
    };
    surface_ = std::make_unique<LayerSurface>(conn_, settings_, std::move(events));
}

void SurfaceLife::on_closed() {
    flags_.closed = true;
    // No further frame is wanted from a closed surface. The hook then runs while surface_ is still
    // the closed one, as ensure replaces it only afterwards.
    surface_->clear_frame();
    if (hooks_.closed) hooks_.closed();
    if (!ensure(SurfaceReason::Closed))
        log::info(hooks_.target, "{} surface closed by the compositor, waiting for an output change", hooks_.what);
}

// A configured surface closed with one output left is made again. If the new one is closed before
// its configure and no output has changed, the answer is false, and the next OutputAdded makes it,
// since `closed` is still set.
bool SurfaceLife::ensure(SurfaceReason reason) {
    if (!should_recreate(reason, flags_, conn_.output_count())) return false;
    if (flags_.closed)
        log::info(hooks_.target, "recreating the {} surface the compositor closed", hooks_.what);
    else if (flags_.unconfigured)
        log::info(hooks_.target, "recreating the unconfigured {} surface", hooks_.what);
    make_surface();
    // Reset after the log lines have read the old flags and before the hook, which sees a surface
    // that is open but not configured yet.
    flags_ = SurfaceFlags{};
    if (hooks_.recreated) hooks_.recreated();
    return true;
}

}  // namespace parlox::overlay::wayland
