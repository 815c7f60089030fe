/*
 * Serves a small Wayland display on a thread of its own and records what clients do with it, so
 * that a test can check and steer them. Client requests arrive as handlers on the serving thread,
 * which note them in Desktop::layers under its mutex; the test copies that list or waits for it to
 * change. Going the other way, a test's call is queued as a function, an eventfd wakes the loop,
 * and the caller waits until it has run. Resources, pending callbacks and outputs belong to the
 * serving thread and take no lock.
 */
#include "support/stand_in_compositor.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-layer-shell-unstable-v1-server-protocol.h"

namespace parlox::testing {
namespace {

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    // No requests of the seat are answered: the clients under test only name it.
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    // Posting no-memory disconnects the client, so a bind or create handler that fails this way
    // has nothing more to tidy up.
    if (!seat) wl_client_post_no_memory(client);
}

using Behaviour = StandInCompositor::Behaviour;

// Neither reads nor answers any more, like a compositor that hangs, until the
// test ends.
void stall(Behaviour& behaviour) {
    while (!behaviour.stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The handler owns the descriptor that came with the request; without the close, each keymap would
// leave one open in the test process.
void on_keymap(wl_client*, wl_resource*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); }
// Blocks inside the handler, which runs on the serving thread, so every client goes unanswered and
// calls queued by the test do not run either.
void on_key(wl_client*, wl_resource* keyboard, std::uint32_t, std::uint32_t, std::uint32_t) {
    stall(*static_cast<Behaviour*>(wl_resource_get_user_data(keyboard)));
}
void on_modifiers(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_destroy(wl_client*, wl_resource* keyboard) { wl_resource_destroy(keyboard); }

const struct zwp_virtual_keyboard_v1_interface kKeyboardImpl = {on_keymap, on_key, on_modifiers, on_destroy};

// Picks how a keyboard request fails or hangs. The default case serves refusing_keyboards: the
// posted error is fatal in Wayland, so the client is disconnected and not merely denied the
// keyboard.
void create_keyboard(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
    auto& behaviour = *static_cast<Behaviour*>(wl_resource_get_user_data(manager));
    switch (behaviour.offers) {
        // No resource is made for the new id: the client's request stays without any reply, and
        // its later round trips hang as well.
        case StandInCompositor::Offers::stalling_on_keyboards: stall(behaviour); return;
        case StandInCompositor::Offers::stalling_on_keys: {
            wl_resource* keyboard = wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, id);
            if (!keyboard) return wl_client_post_no_memory(client);
            wl_resource_set_implementation(keyboard, &kKeyboardImpl, &behaviour, nullptr);
            return;
        }
        default:
            wl_resource_post_error(manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED,
                                   "virtual keyboards are not allowed here");
    }
}

const struct zwp_virtual_keyboard_manager_v1_interface kManagerImpl = {create_keyboard};

// `data` is the compositor's Behaviour, handed on as the manager's user data so that
// create_keyboard can read the mode and the stop flag.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version), id);
    if (!manager) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(manager, &kManagerImpl, data, nullptr);
}

// Returns a listening descriptor that the caller owns, or throws.
int listening_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as `addr` starts zeroed, the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Closed before the throw, since the descriptor has no owner yet.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("the stand-in compositor cannot listen on " + path);
    }
    return fd;
}

// ---- desktop mode ----

using Layer = StandInCompositor::Layer;
using DesktopOptions = StandInCompositor::DesktopOptions;

struct SurfaceState;

// A committed frame callback. `layer` is empty when its surface had no layer role at the commit;
// such a callback is still fired but counted for no layer.
struct PendingCallback {
    wl_resource* callback;
    std::optional<std::size_t> layer;
};

struct OutputGlobal {
    std::string name;
    wl_global* global;
};

}  // namespace

// State shared by the protocol handlers and the test's calls. An index names the same layer
// surface in `layers`, `layer_resources` and `layer_serials`; entries are appended and not erased,
// so an index stays valid after its surface is gone.
struct StandInCompositor::Desktop {
    DesktopOptions options;
    wl_display* display = nullptr;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<Layer> layers;                        // guarded by m
    std::deque<std::function<void()>> commands;       // guarded by m
    // The serving thread's own.
    std::vector<wl_resource*> layer_resources;        // by index; null once destroyed
    std::vector<std::uint32_t> layer_serials;         // the last configure's serial
    std::vector<PendingCallback> pending_callbacks;   // committed, waiting for done
    // Held by pointer because libwayland keeps the address of each entry as its global's data;
    // growth of the vector must not move them.
    std::vector<std::unique_ptr<OutputGlobal>> outputs;
    // One counter for all layers, so two configures do not share a serial even when they go to
    // different surfaces.
    std::uint32_t serial = 1;
    wl_event_source* timer = nullptr;

    // Changes the layers under the lock and wakes wait_for after releasing it. The mutex is not
    // recursive, so `f` must not call update again, and callers must not hold `m`.
    template <typename F>
    void update(F&& f) {
        {
            std::lock_guard lk(m);
            f(layers);
        }
        cv.notify_all();
    }
};

namespace {

using Desktop = StandInCompositor::Desktop;

// Lets frames be compared without keeping the pixels of each one. The product wraps modulo 2^64,
// as unsigned arithmetic does, and byte order matters.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

struct RegionState {
    bool empty = true;
};

// Per-surface state, owned by the wl_surface resource and deleted in surface_gone. The pending
// fields collect requests until a commit takes them over. The two listeners are linked into the
// buffers' destroy lists, so this object must stay at one address and unlink them before it dies.
struct SurfaceState {
    Desktop* d;
    wl_resource* resource;
    wl_resource* pending_buffer = nullptr;
    // Tells an attach of no buffer, which takes the surface's content away, from a commit without
    // any attach, which leaves the shown buffer in place.
    bool attached = false;
    std::vector<wl_resource*> pending_frames;
    // Empty means that no input region was set since the last recorded commit, so the layer's
    // earlier value stands.
    std::optional<bool> pending_input_empty;
    std::int32_t pending_scale = 1;
    std::optional<std::size_t> layer;
    bool layer_committed = false;
    wl_resource* held = nullptr;  // the buffer shown, not released yet
    wl_listener held_gone{};
    wl_listener pending_gone{};
};

// Drops the buffer without sending a release; a caller that means to give it back must do so
// first. The listener is linked exactly while `held` is set, which is what makes the early return
// right.
void forget_held(SurfaceState& s) {
    if (!s.held) return;
    wl_list_remove(&s.held_gone.link);
    s.held = nullptr;
}
void forget_pending(SurfaceState& s) {
    if (!s.pending_buffer) return;
    wl_list_remove(&s.pending_gone.link);
    s.pending_buffer = nullptr;
}

void resource_destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

// wl_region
void region_add(wl_client*, wl_resource* r, std::int32_t, std::int32_t, std::int32_t w, std::int32_t h) {
    // Only a rectangle with an area counts: 0 by 50 leaves the region empty, 1 by 1 does not. Once
    // cleared, the flag stays so, as subtract changes nothing.
    if (w > 0 && h > 0) static_cast<RegionState*>(wl_resource_get_user_data(r))->empty = false;
}
void region_subtract(wl_client*, wl_resource*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
const struct wl_region_interface kRegionImpl = {resource_destroy, region_add, region_subtract};

// wl_callback
void callback_gone(wl_resource* cb) {
    // Runs whenever a callback resource dies, be it fired or lost with its client, and takes it
    // off the waiting list so that fire_callbacks does not meet a dead pointer.
    auto* d = static_cast<Desktop*>(wl_resource_get_user_data(cb));
    std::erase_if(d->pending_callbacks, [cb](const PendingCallback& p) { return p.callback == cb; });
}

// wl_surface
void surface_attach(wl_client*, wl_resource* r, wl_resource* buffer, std::int32_t, std::int32_t) {
    auto& s = *static_cast<SurfaceState*>(wl_resource_get_user_data(r));
    // A second attach before the commit replaces the first. The old listener has to be unlinked
    // before pending_gone is added to another buffer's list.
    forget_pending(s);
    s.attached = true;
    if (buffer) {
        s.pending_buffer = buffer;
        s.pending_gone.notify = [](wl_listener* l, void*) {
            // The buffer died between attach and commit. `attached` stays true, so the commit acts
            // as if no buffer had been attached.
            SurfaceState* st = wl_container_of(l, st, pending_gone);
            wl_list_remove(&st->pending_gone.link);
            st->pending_buffer = nullptr;
        };
        wl_resource_add_destroy_listener(buffer, &s.pending_gone);
    }
}
void surface_damage(wl_client*, wl_resource*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
void surface_frame(wl_client* client, wl_resource* r, std::uint32_t id) {
    auto& s = *static_cast<SurfaceState*>(wl_resource_get_user_data(r));
    wl_resource* cb = wl_resource_create(client, &wl_callback_interface, 1, id);
    if (!cb) return wl_client_post_no_memory(client);
    // The user data is the Desktop and not the surface, as the callback may outlive the surface
    // once committed.
    wl_resource_set_implementation(cb, nullptr, s.d, callback_gone);
    s.pending_frames.push_back(cb);
}
void surface_opaque(wl_client*, wl_resource*, wl_resource*) {}
void surface_input(wl_client*, wl_resource* r, wl_resource* region) {
    auto& s = *static_cast<SurfaceState*>(wl_resource_get_user_data(r));
    // The region's state is read now, not at the commit, so the client may destroy the region
    // right after this request. A null region means the whole surface takes input and therefore
    // counts as not empty.
    s.pending_input_empty = region ? static_cast<RegionState*>(wl_resource_get_user_data(region))->empty : false;
}
void surface_transform(wl_client*, wl_resource*, std::int32_t) {}
void surface_scale(wl_client*, wl_resource* r, std::int32_t scale) {
    // Not reset by a commit: the scale holds for later commits until the client sets another.
    static_cast<SurfaceState*>(wl_resource_get_user_data(r))->pending_scale = scale;
}
void surface_offset(wl_client*, wl_resource*, std::int32_t, std::int32_t) {}

// Sends the size the client last asked for, under a new serial; a destroyed layer is skipped. The
// lock covers just the read, because update takes the same mutex again to count the configure.
void send_configure(Desktop& d, std::size_t index) {
    wl_resource* layer = d.layer_resources[index];
    if (!layer) return;
    std::uint32_t w = 0, h = 0;
    {
        std::lock_guard lk(d.m);
        w = d.layers[index].width;
        h = d.layers[index].height;
    }
    const std::uint32_t serial = d.serial++;
    d.layer_serials[index] = serial;
    zwlr_layer_surface_v1_send_configure(layer, serial, w, h);
    d.update([&](std::vector<Layer>& ls) { ++ls[index].configures_sent; });
}

// Applies what was collected since the last commit, in three steps: frame callbacks join the
// desktop's waiting list, the new buffer is copied and swapped with the held one, and the outcome
// is noted if the surface has a layer role.
void surface_commit(wl_client*, wl_resource* r) {
    auto& s = *static_cast<SurfaceState*>(wl_resource_get_user_data(r));
    Desktop& d = *s.d;
    const auto now = std::chrono::steady_clock::now();
    // Looked up before this commit's own callbacks are queued. Otherwise each buffer that comes
    // with a frame request would count as sent while a callback was waiting.
    const bool had_pending_callback =
        s.layer && std::any_of(d.pending_callbacks.begin(), d.pending_callbacks.end(),
                               [&](const PendingCallback& p) { return p.layer == s.layer; });
    for (wl_resource* cb : s.pending_frames) d.pending_callbacks.push_back({cb, s.layer});
    const std::size_t frames = s.pending_frames.size();
    s.pending_frames.clear();

    std::optional<std::vector<std::uint8_t>> pixels;
    std::uint32_t bw = 0, bh = 0;
    bool reused_held = false;
    if (s.attached && s.pending_buffer) {
        wl_resource* buffer = s.pending_buffer;
        forget_pending(s);
        if (wl_shm_buffer* shm = wl_shm_buffer_get(buffer)) {
            bw = static_cast<std::uint32_t>(wl_shm_buffer_get_width(shm));
            bh = static_cast<std::uint32_t>(wl_shm_buffer_get_height(shm));
            const auto stride = static_cast<std::size_t>(wl_shm_buffer_get_stride(shm));
            // Rows are packed at four bytes a pixel, without the padding of the client's stride.
            // With a width of 3 and a stride of 16, rows are read from offsets 0, 16 and 32 and
            // written to 0, 12 and 24.
            pixels.emplace(std::size_t{bw} * bh * 4);
            // The pool is memory shared with the client, which could shrink it; between begin and
            // end, libwayland turns the resulting bus error into a protocol error for that client.
            wl_shm_buffer_begin_access(shm);
            const auto* from = static_cast<const std::uint8_t*>(wl_shm_buffer_get_data(shm));
            for (std::uint32_t y = 0; y < bh; ++y)
                std::memcpy(pixels->data() + std::size_t{y} * bw * 4, from + y * stride, std::size_t{bw} * 4);
            wl_shm_buffer_end_access(shm);
        }
        // The buffer shown before goes back; this one is held until the next.
        reused_held = buffer == s.held;
        // A buffer committed again while held stays on show, so it gets no release. The comparison
        // above must come before forget_held, which clears `held`.
        if (s.held && s.held != buffer) wl_buffer_send_release(s.held);
        forget_held(s);
        s.held = buffer;
        // If the client destroys the buffer on show, it is just forgotten: a later commit must not
        // send a release to a dead resource.
        s.held_gone.notify = [](wl_listener* l, void*) {
            SurfaceState* st = wl_container_of(l, st, held_gone);
            wl_list_remove(&st->held_gone.link);
            st->held = nullptr;
        };
        wl_resource_add_destroy_listener(buffer, &s.held_gone);
    } else if (s.attached) {
        if (s.held) wl_buffer_send_release(s.held);
        forget_held(s);
    }
    s.attached = false;

    // Without a layer role nothing is recorded. A pending input region is kept and applies at the
    // first commit after the role is given.
    if (!s.layer) return;
    const std::size_t index = *s.layer;
    const bool first = !s.layer_committed;
    s.layer_committed = true;
    d.update([&](std::vector<Layer>& ls) {
        Layer& l = ls[index];
        if (s.pending_input_empty) l.input_region_empty = *s.pending_input_empty;
        l.buffer_scale = s.pending_scale;
        l.frame_requests += frames;
        if (pixels) {
            ++l.buffer_commits;
            l.last_buffer_asked_frame = frames > 0;
            // Judged by the acks seen so far: a buffer that arrives before any ack_configure is
            // early, even if a configure has already been sent.
            if (l.acks == 0) ++l.early_buffers;
            if (reused_held) ++l.held_buffer_reuses;
            if (had_pending_callback) ++l.buffers_while_callback_pending;
            l.buffer_width = bw;
            l.buffer_height = bh;
            // Hashed before the pixels are moved into the layer below, which leaves the local copy
            // without them.
            l.hashes.push_back(fnv1a(*pixels));
            l.commit_times.push_back(now);
            l.pixels = std::move(*pixels);
        }
    });
    s.pending_input_empty.reset();
    // Comes after the update because send_configure locks the mutex itself. Later commits send no
    // configure; from then on it is up to the test.
    if (first && d.options.configure_at_once) send_configure(d, index);
}

const struct wl_surface_interface kSurfaceImpl = {
    .destroy = resource_destroy,
    .attach = surface_attach,
    .damage = surface_damage,
    .frame = surface_frame,
    .set_opaque_region = surface_opaque,
    .set_input_region = surface_input,
    .commit = surface_commit,
    .set_buffer_transform = surface_transform,
    .set_buffer_scale = surface_scale,
    .damage_buffer = surface_damage,
    .offset = surface_offset,
};

// Unlinks both listeners before the delete, as a buffer that outlives the surface would otherwise
// call into freed memory. Callbacks never committed are destroyed here; those already committed
// stay in the desktop's list and can still fire.
void surface_gone(wl_resource* r) {
    auto* s = static_cast<SurfaceState*>(wl_resource_get_user_data(r));
    forget_held(*s);
    forget_pending(*s);
    for (wl_resource* cb : s->pending_frames) wl_resource_destroy(cb);
    delete s;
}

// wl_compositor
void create_surface(wl_client* client, wl_resource* compositor, std::uint32_t id) {
    auto* d = static_cast<Desktop*>(wl_resource_get_user_data(compositor));
    wl_resource* r = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(compositor), id);
    if (!r) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(r, &kSurfaceImpl, new SurfaceState{.d = d, .resource = r}, surface_gone);
}
void create_region(wl_client* client, wl_resource*, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, &wl_region_interface, 1, id);
    if (!r) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(r, &kRegionImpl, new RegionState{},
                                   [](wl_resource* res) { delete static_cast<RegionState*>(wl_resource_get_user_data(res)); });
}
const struct wl_compositor_interface kCompositorImpl = {create_surface, create_region};

void bind_compositor(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    if (!r) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(r, &kCompositorImpl, data, nullptr);
}

// zwlr_layer_surface_v1
struct LayerState {
    Desktop* d;
    std::size_t index;
};
std::size_t layer_index(wl_resource* r) { return static_cast<LayerState*>(wl_resource_get_user_data(r))->index; }
Desktop& layer_desktop(wl_resource* r) { return *static_cast<LayerState*>(wl_resource_get_user_data(r))->d; }

// Changes the resource's layer record at once. Size, anchor, margins and the like are thus visible
// to the test before the client commits them.
template <typename F>
void edit_layer(wl_resource* r, F&& f) {
    const std::size_t i = layer_index(r);
    layer_desktop(r).update([&](std::vector<Layer>& ls) { f(ls[i]); });
}
void layer_size(wl_client*, wl_resource* r, std::uint32_t w, std::uint32_t h) {
    edit_layer(r, [&](Layer& l) {
        l.width = w;
        l.height = h;
    });
}
void layer_anchor(wl_client*, wl_resource* r, std::uint32_t a) {
    edit_layer(r, [&](Layer& l) { l.anchor = a; });
}
void layer_zone(wl_client*, wl_resource* r, std::int32_t z) {
    edit_layer(r, [&](Layer& l) { l.exclusive_zone = z; });
}
void layer_margin(wl_client*, wl_resource* r, std::int32_t t, std::int32_t ri, std::int32_t b, std::int32_t le) {
    edit_layer(r, [&](Layer& l) {
        l.margin_top = t;
        l.margin_right = ri;
        l.margin_bottom = b;
        l.margin_left = le;
    });
}
void layer_keyboard(wl_client*, wl_resource* r, std::uint32_t k) {
    edit_layer(r, [&](Layer& l) { l.keyboard = k; });
}
void layer_popup(wl_client*, wl_resource*, wl_resource*) {}
// Counts acks without comparing the serial, so an ack of an older configure counts as well.
void layer_ack(wl_client*, wl_resource* r, std::uint32_t) {
    edit_layer(r, [&](Layer& l) { ++l.acks; });
}
void layer_set_layer(wl_client*, wl_resource* r, std::uint32_t layer) {
    edit_layer(r, [&](Layer& l) { l.layer = layer; });
}
const struct zwlr_layer_surface_v1_interface kLayerImpl = {
    layer_size, layer_anchor, layer_zone, layer_margin, layer_keyboard, layer_popup, layer_ack,
    resource_destroy, layer_set_layer};

// The slot is set to null, not erased, so that the indices of later layers hold. The record stays
// in `layers`, marked destroyed, for the test to read.
void layer_gone(wl_resource* r) {
    auto* st = static_cast<LayerState*>(wl_resource_get_user_data(r));
    st->d->layer_resources[st->index] = nullptr;
    st->d->update([&](std::vector<Layer>& ls) { ls[st->index].destroyed = true; });
    delete st;
}

void get_layer_surface(wl_client* client, wl_resource* shell, std::uint32_t id, wl_resource* surface,
                       wl_resource* output, std::uint32_t layer, const char* name_space) {
    auto* d = static_cast<Desktop*>(wl_resource_get_user_data(shell));
    wl_resource* r = wl_resource_create(client, &zwlr_layer_surface_v1_interface, wl_resource_get_version(shell), id);
    if (!r) return wl_client_post_no_memory(client);
    // The index is the list's length before the append: the first layer surface gets 0, the next
    // 1. The resource and serial lists must grow in the same call to stay in step.
    std::size_t index = 0;
    d->update([&](std::vector<Layer>& ls) {
        index = ls.size();
        Layer l;
        l.name_space = name_space ? name_space : "";
        l.layer = layer;
        l.output_given = output != nullptr;
        ls.push_back(std::move(l));
    });
    d->layer_resources.push_back(r);
    d->layer_serials.push_back(0);
    // From here on, commits of this wl_surface are recorded under that layer.
    static_cast<SurfaceState*>(wl_resource_get_user_data(surface))->layer = index;
    wl_resource_set_implementation(r, &kLayerImpl, new LayerState{d, index}, layer_gone);
}
const struct zwlr_layer_shell_v1_interface kShellImpl = {get_layer_surface, resource_destroy};

void bind_shell(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, &zwlr_layer_shell_v1_interface, static_cast<int>(version), id);
    if (!r) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(r, &kShellImpl, data, nullptr);
}

// wl_output
const struct wl_output_interface kOutputImpl = {resource_destroy};
// Describes the output as soon as a client binds it. Events newer than the bound version must not
// be sent, hence the checks; done goes last, since it closes the batch.
void bind_output(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* out = static_cast<OutputGlobal*>(data);
    wl_resource* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
    if (!r) return wl_client_post_no_memory(client);
    // No user data is set, so a client's bound output does not refer to the entry that
    // remove_output frees.
    wl_resource_set_implementation(r, &kOutputImpl, nullptr, nullptr);
    wl_output_send_geometry(r, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "parlox", "stand-in",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, 1280, 720, 60000);
    if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(r, 1);
    if (version >= WL_OUTPUT_NAME_SINCE_VERSION) wl_output_send_name(r, out->name.c_str());
    if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(r);
}

void add_output_global(Desktop& d, const std::string& name) {
    auto out = std::make_unique<OutputGlobal>(OutputGlobal{name, nullptr});
    out->global = wl_global_create(d.display, &wl_output_interface, 4, out.get(), bind_output);
    d.outputs.push_back(std::move(out));
}

// Fires all waiting callbacks and returns their number. With two waiting for layer 0 and one
// without a layer, frames_done of layer 0 grows by 2 and the result is 3.
std::size_t fire_callbacks(Desktop& d) {
    // The list is taken out first: each destroy below runs callback_gone, which erases from the
    // desktop's list and would upset a loop over it.
    auto pending = std::move(d.pending_callbacks);
    d.pending_callbacks.clear();
    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    for (const auto& p : pending) {
        wl_callback_send_done(p.callback, ms);
        wl_resource_destroy(p.callback);
    }
    d.update([&](std::vector<Layer>& ls) {
        for (const auto& p : pending)
            if (p.layer) ++ls[*p.layer].frames_done;
    });
    return pending.size();
}

int paced_tick(void* data) {
    auto* d = static_cast<Desktop*>(data);
    fire_callbacks(*d);
    // A Wayland timer fires once for each arming, so it has to be set again on every tick to keep
    // the pace.
    wl_event_source_timer_update(d->timer, 16);
    return 0;
}

}  // namespace

StandInCompositor::StandInCompositor(Offers offers) : StandInCompositor(offers, DesktopOptions{}) {}

// Sets up the display, its globals and the wake-up before the thread starts, so none of this needs
// a lock. Throws if the display, the socket or the eventfd cannot be made.
StandInCompositor::StandInCompositor(Offers offers, DesktopOptions desktop) : behaviour_{offers} {
    socket_ = (dir_ / "wayland-stand-in").string();
    display_ = wl_display_create();
    if (!display_) throw std::runtime_error("wl_display_create failed");
    // The socket is made here: wl_display_add_socket would read XDG_RUNTIME_DIR.
    if (wl_display_add_socket_fd(display_, listening_socket(socket_)) != 0)
        throw std::runtime_error("the stand-in compositor cannot serve its socket");
    // The desktop modes leave out the seat and the keyboard manager, and the keyboard modes leave
    // out the compositor and the shell.
    const bool is_desktop = offers == Offers::desktop || offers == Offers::desktop_without_layer_shell;
    if (offers != Offers::nothing && !is_desktop) wl_global_create(display_, &wl_seat_interface, 1, nullptr, bind_seat);
    if (offers != Offers::nothing && offers != Offers::seat_only && !is_desktop)
        wl_global_create(display_, &zwp_virtual_keyboard_manager_v1_interface, 1, &behaviour_, bind_manager);
    wl_event_loop* loop = wl_display_get_event_loop(display_);
    // The test's calls run on the serving thread, woken through this.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
    // Made in every mode, since the wake-up handler and the queued calls need it even when no
    // desktop globals are offered.
    desktop_ = std::make_unique<Desktop>();
    desktop_->display = display_;
    desktop_->options = desktop;
    wl_event_loop_add_fd(
        loop, wake_fd_, WL_EVENT_READABLE,
        [](int fd, std::uint32_t, void* data) {
            std::uint64_t n = 0;
            // Reading resets the eventfd; otherwise it would stay readable and the loop would
            // spin. Several writes may merge into one wake-up, which is why the queue is then
            // emptied and not just one call taken.
            [[maybe_unused]] auto got = ::read(fd, &n, sizeof n);
            auto* d = static_cast<Desktop*>(data);
            for (;;) {
                std::function<void()> fn;
                {
                    std::lock_guard lk(d->m);
                    if (d->commands.empty()) break;
                    fn = std::move(d->commands.front());
                    d->commands.pop_front();
                }
                // Run with the lock released, because most queued calls end in update, which takes
                // it.
                fn();
            }
            return 0;
        },
        desktop_.get());
    if (is_desktop) {
        wl_display_init_shm(display_);
        wl_global_create(display_, &wl_compositor_interface, 4, desktop_.get(), bind_compositor);
        if (offers == Offers::desktop)
            wl_global_create(display_, &zwlr_layer_shell_v1_interface, 4, desktop_.get(), bind_shell);
        for (const auto& name : desktop.outputs) add_output_global(*desktop_, name);
        if (desktop.paced_frames) {
            desktop_->timer = wl_event_loop_add_timer(loop, paced_tick, desktop_.get());
            wl_event_source_timer_update(desktop_->timer, 16);
        }
    }
    thread_ = std::thread([this, loop] {
        while (!behaviour_.stop) {
            // The 50 ms limit bounds how long the destructor waits for an idle loop to notice the
            // stop flag. Events sent by handlers or queued calls are buffered until the flush.
            wl_event_loop_dispatch(loop, 50);
            wl_display_flush_clients(display_);
        }
    });
}

// The flag ends a stall as well as the loop, so the join can finish. Only then are the clients
// destroyed, on this thread; their resources' destroy handlers still use desktop_, which lives
// until the members go. wl_display_destroy does not destroy clients itself, so they go first.
StandInCompositor::~StandInCompositor() {
    behaviour_.stop = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(wake_fd_);
}

// Must not be called from the serving thread: it would wait for itself until the limit and then
// throw. A stalled compositor has the same effect on any caller.
void StandInCompositor::run_on_server(std::function<void()> fn) const {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
        std::lock_guard lk(desktop_->m);
        // The queued call shares ownership of the promise, which therefore outlives a caller that
        // gave up waiting.
        desktop_->commands.push_back([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("the stand-in compositor did not run the call");
}

std::vector<StandInCompositor::Layer> StandInCompositor::layers() const {
    std::lock_guard lk(desktop_->m);
    return desktop_->layers;
}

// `ready` runs with the mutex held, once at the start and again after wake-ups, so it must judge
// by the list it is given and not call layers(), which would lock again. Returns false if the
// limit passes first.
bool StandInCompositor::wait_for(const std::function<bool(const std::vector<Layer>&)>& ready,
                                 std::chrono::milliseconds limit) const {
    std::unique_lock lk(desktop_->m);
    return desktop_->cv.wait_for(lk, limit, [&] { return ready(desktop_->layers); });
}

void StandInCompositor::close_layer(std::size_t index) {
    run_on_server([this, index] {
        Desktop& d = *desktop_;
        // An unknown index or a layer already destroyed is ignored, and closed_sent then stays
        // false.
        if (index >= d.layer_resources.size() || !d.layer_resources[index]) return;
        zwlr_layer_surface_v1_send_closed(d.layer_resources[index]);
        d.update([&](std::vector<Layer>& ls) { ls[index].closed_sent = true; });
    });
}

void StandInCompositor::configure(std::size_t index) {
    run_on_server([this, index] {
        if (index < desktop_->layer_resources.size()) send_configure(*desktop_, index);
    });
}

std::size_t StandInCompositor::fire_frame_callbacks() {
    std::size_t fired = 0;
    run_on_server([this, &fired] { fired = fire_callbacks(*desktop_); });
    return fired;
}

// Asks the serving thread for the number, as the list is its own and has no lock.
std::size_t StandInCompositor::pending_frame_callbacks() const {
    std::size_t n = 0;
    run_on_server([this, &n] { n = desktop_->pending_callbacks.size(); });
    return n;
}

void StandInCompositor::add_output(const std::string& name) {
    run_on_server([this, name] { add_output_global(*desktop_, name); });
}

void StandInCompositor::remove_output(const std::string& name) {
    run_on_server([this, name] {
        auto& outs = desktop_->outputs;
        auto it = std::find_if(outs.begin(), outs.end(), [&](const auto& o) { return o->name == name; });
        if (it == outs.end()) return;
        // The global goes before its entry, because the entry is the data that bind_output would
        // be given. An unknown name changes nothing, and of two outputs with the same name the one
        // added first is removed.
        wl_global_destroy((*it)->global);
        outs.erase(it);
    });
}

}  // namespace parlox::testing
