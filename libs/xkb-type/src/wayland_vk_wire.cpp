// The virtual keyboard's requests over libwayland-client, on an event queue
// of its own so that nothing else dispatched on the connection meets it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "xkbtype/wayland_vk.hpp"

namespace xkbtype {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A compositor that stops reading would otherwise hold the keyboard, and the
// lock around it, for good.
constexpr auto kAnswerLimit = 2s;

// Shared by connect_socket and connect_wayland_wire, so a missing directory, an overlong path, a
// refused socket and a failed libwayland setup lead with the same message and differ in the cause
// passed with it.
constexpr char kConnectFailed[] = "failed to connect to Wayland display (is WAYLAND_DISPLAY set?)";

// Registry names collected while open() runs. 0 stands for not advertised, and open() turns it
// into an error.
struct Globals {
    std::uint32_t seat = 0;
    std::uint32_t manager = 0;
};

// Called for each global the compositor announces. The == 0 tests keep the first match, so with
// seats named 5 and 9 the keyboard is created on 5.
void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == 0) globals->seat = name;
    if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && globals->manager == 0)
        globals->manager = name;
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// data is the done flag on round_trip's stack; setting it ends the loop in wait_for_sync.
void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener{on_sync_done};

// Clamped at 0 because poll takes a negative timeout as no timeout at all. Partial milliseconds
// are dropped: 1999.7 ms left gives 1999, and 0.4 ms gives 0, with which poll still checks once.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The 2 s is spelled out in the text, so it has to change together with kAnswerLimit.
Error no_answer() { return Error("the compositor did not answer within 2 s"); }

// Waits for `events` on `fd` until the deadline; false when it passed.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        // A signal restarts the wait with the time left worked out again from the fixed deadline,
        // so repeated signals cannot stretch it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno("waiting for the compositor", errno));
        // n > 0 also covers POLLERR and POLLHUP, which poll reports unasked. True therefore means
        // that the flush or read is worth trying, and that call then reports a broken connection.
        return n > 0;
    }
}

// On success the caller owns the descriptor; on failure nothing is left open.
Result<int> connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps a byte for the NUL copied below: with a sun_path of 108 bytes the longest
    // accepted path is 107.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(Error::from_errno(kConnectFailed, ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(kConnectFailed, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno(kConnectFailed, err));
    }
    return fd;
}

// Owns the display from construction on. open() has to succeed before keymap, key or modifiers is
// called, because keyboard_ is null until then.
class WaylandWire : public VkWire {
public:
    explicit WaylandWire(wl_display* display) : display_(display) {
        queue_ = wl_display_create_queue(display_);
        // Objects created through the wrapper start out on queue_, and objects made from those
        // inherit it. Setting the queue on a proxy after creating it would leave a moment in which
        // its events could land on the default queue.
        wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
        if (wrapper_) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
    }

    ~WaylandWire() override {
        // The destroy request only enters libwayland's buffer, so it is flushed before the
        // disconnect. The result is dropped as a destructor cannot report it; a full socket can
        // hold this up for kAnswerLimit.
        if (keyboard_) {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
            (void)flush();
        }
        // Proxies and the wrapper go before the queue they are attached to, and the connection
        // goes last. The null tests cover an open() that stopped halfway.
        if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
        if (queue_) wl_event_queue_destroy(queue_);
        wl_display_disconnect(display_);
    }

    Status open() {
        if (!queue_ || !wrapper_) return fail("failed to initialise Wayland registry/globals");
        registry_ = wl_display_get_registry(wrapper_);
        if (!registry_) return fail("failed to initialise Wayland registry/globals");
        Globals globals;
        wl_registry_add_listener(registry_, &kRegistryListener, &globals);
        // The compositor handles requests in order, so once the sync is answered the initial
        // globals have been through on_global and a 0 really means absent.
        if (auto s = round_trip(); !s) return fail("failed to initialise Wayland registry/globals", s.error());
        if (globals.seat == 0) return fail("compositor exposes no wl_seat");
        if (globals.manager == 0) return fail("compositor does not support zwp_virtual_keyboard_v1");
        seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, globals.seat, &wl_seat_interface, 1));
        manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry_, globals.manager, &zwp_virtual_keyboard_manager_v1_interface, 1));
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        // Binding and creating have no reply of their own. This second round trip brings back a
        // refusal, such as unauthorized, here instead of at the first key.
        if (auto s = round_trip(); !s) return fail("initial Wayland roundtrip failed", s.error());
        return {};
    }

    // Like key and modifiers, this only queues a request; flush or round_trip sends it. libwayland
    // duplicates fd while queueing, so the caller still has to close its own. The keymap must come
    // before the first key, or the compositor answers with the no_keymap error.
    void keymap(int fd, std::uint32_t size) override {
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
    }
    void key(std::uint32_t time_ms, std::uint32_t evdev_code, bool pressed) override {
        zwp_virtual_keyboard_v1_key(keyboard_, time_ms, evdev_code,
                                    pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                   std::uint32_t group) override {
        zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, latched, locked, group);
    }

    Status flush() override { return flush_until(Clock::now() + kAnswerLimit); }

    // One deadline covers both sending the sync and waiting for its answer, so the call takes
    // about 2 s at worst, not 2 s for each part.
    Status round_trip() override {
        auto deadline = Clock::now() + kAnswerLimit;
        bool done = false;
        wl_callback* callback = wl_display_sync(wrapper_);
        wl_callback_add_listener(callback, &kSyncListener, &done);
        auto waited = wait_for_sync(done, deadline);
        // Destroyed after a timeout too: a late answer would otherwise make on_sync_done write to
        // a done that no longer exists.
        wl_callback_destroy(callback);
        return waited;
    }

private:
    // A full socket is drained within the limit rather than failed.
    Status flush_until(Clock::time_point deadline) {
        while (wl_display_flush(display_) < 0) {
            // EAGAIN means the socket is full and the unsent rest stays buffered, so the loop
            // waits for room and flushes again. Other errors are final.
            if (errno != EAGAIN) return std::unexpected(connection_error(errno));
            auto writable = wait_for(wl_display_get_fd(display_), POLLOUT, deadline);
            if (!writable) return std::unexpected(writable.error());
            if (!*writable) return std::unexpected(no_answer());
        }
        return {};
    }

    Status wait_for_sync(const bool& done, Clock::time_point deadline) {
        // The sync request has to leave the buffer first, or the loop below would wait for an
        // answer to something never sent.
        if (auto s = flush_until(deadline); !s) return s;
        while (!done) {
            // A nonzero result means events are already queued. They are dispatched and done is
            // tested again, since polling now could wait for data that has already been read.
            if (wl_display_prepare_read_queue(display_, queue_) != 0) {
                if (wl_display_dispatch_queue_pending(display_, queue_) < 0)
                    return std::unexpected(connection_error(errno));
                continue;
            }
            auto readable = wait_for(wl_display_get_fd(display_), POLLIN, deadline);
            if (!readable || !*readable) {
                // A successful prepare must be paired with a read or a cancel; leaving it open
                // would block other threads reading this display.
                wl_display_cancel_read(display_);
                return std::unexpected(readable ? no_answer() : readable.error());
            }
            if (wl_display_read_events(display_) < 0) return std::unexpected(connection_error(errno));
            // Reading only sorts events into their queues; the listeners, and so on_sync_done, run
            // here.
            if (wl_display_dispatch_queue_pending(display_, queue_) < 0)
                return std::unexpected(connection_error(errno));
        }
        return {};
    }

    // The compositor's protocol error when it sent one, else the system's.
    Error connection_error(int fallback) const {
        // The display keeps its first fatal error, which says more than the latest errno. With err
        // 0 and fallback EPIPE, EPIPE is reported.
        int err = wl_display_get_error(display_);
        if (err != EPROTO) return Error::from_errno("the Wayland connection failed", err != 0 ? err : fallback);
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        std::string text = "the compositor reported protocol error " + std::to_string(code);
        if (interface) text += " on " + std::string(interface->name);
        // Error codes are numbered per interface, so the code means something only together with
        // the interface it came from.
        if (interface == &zwp_virtual_keyboard_v1_interface && code == ZWP_VIRTUAL_KEYBOARD_V1_ERROR_NO_KEYMAP)
            text += " (no_keymap)";
        if (interface == &zwp_virtual_keyboard_manager_v1_interface &&
            code == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED)
            text += " (unauthorized)";
        return Error(text);
    }

    wl_display* display_;
    wl_event_queue* queue_ = nullptr;
    wl_display* wrapper_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace

// Builds the path, connects, then hands the socket to libwayland and the display to WaylandWire,
// each step passing on ownership.
Result<std::unique_ptr<VkWire>> connect_wayland_wire(const Host& host) {
    // The socket is found here rather than by libwayland, which would read the
    // process environment (and WAYLAND_SOCKET) instead of the lookup.
    auto name = host.var("WAYLAND_DISPLAY").value_or("wayland-0");
    std::string path = name;
    // An absolute WAYLAND_DISPLAY is used as it is; a plain name such as wayland-1 with the
    // directory /run/user/1000 gives /run/user/1000/wayland-1.
    if (!name.starts_with('/')) {
        auto dir = host.var("XDG_RUNTIME_DIR");
        if (!dir) return fail(kConnectFailed, Error("XDG_RUNTIME_DIR is not set"));
        path = *dir + "/" + name;
    }
    auto fd = connect_socket(path);
    if (!fd) return std::unexpected(fd.error());
    wl_display* display = wl_display_connect_to_fd(*fd);  // closes the socket on failure
    if (!display) return std::unexpected(Error::from_errno(kConnectFailed, errno));
    auto wire = std::make_unique<WaylandWire>(display);
    // On failure wire goes out of scope, and its destructor releases what open() had created and
    // disconnects.
    if (auto s = wire->open(); !s) return std::unexpected(s.error());
    return wire;
}

}  // namespace xkbtype
