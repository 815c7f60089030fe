#include "support/stand_in_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstring>
#include <stdexcept>

#include "virtual-keyboard-unstable-v1-server-protocol.h"

namespace parlox::testing {
namespace {

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    // No requests of the seat are answered: the clients under test only name it.
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    if (!seat) wl_client_post_no_memory(client);
}

using Behaviour = StandInCompositor::Behaviour;

// Neither reads nor answers any more, like a compositor that hangs, until the
// test ends.
void stall(Behaviour& behaviour) {
    while (!behaviour.stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void on_keymap(wl_client*, wl_resource*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); }
void on_key(wl_client*, wl_resource* keyboard, std::uint32_t, std::uint32_t, std::uint32_t) {
    stall(*static_cast<Behaviour*>(wl_resource_get_user_data(keyboard)));
}
void on_modifiers(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_destroy(wl_client*, wl_resource* keyboard) { wl_resource_destroy(keyboard); }

const struct zwp_virtual_keyboard_v1_interface kKeyboardImpl = {on_keymap, on_key, on_modifiers, on_destroy};

void create_keyboard(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
    auto& behaviour = *static_cast<Behaviour*>(wl_resource_get_user_data(manager));
    switch (behaviour.offers) {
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

void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version), id);
    if (!manager) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(manager, &kManagerImpl, data, nullptr);
}

int listening_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("the stand-in compositor cannot listen on " + path);
    }
    return fd;
}

}  // namespace

StandInCompositor::StandInCompositor(Offers offers) : behaviour_{offers} {
    socket_ = (dir_ / "wayland-stand-in").string();
    display_ = wl_display_create();
    if (!display_) throw std::runtime_error("wl_display_create failed");
    // The socket is made here: wl_display_add_socket would read XDG_RUNTIME_DIR.
    if (wl_display_add_socket_fd(display_, listening_socket(socket_)) != 0)
        throw std::runtime_error("the stand-in compositor cannot serve its socket");
    if (offers != Offers::nothing) wl_global_create(display_, &wl_seat_interface, 1, nullptr, bind_seat);
    if (offers != Offers::nothing && offers != Offers::seat_only)
        wl_global_create(display_, &zwp_virtual_keyboard_manager_v1_interface, 1, &behaviour_, bind_manager);
    thread_ = std::thread([this] {
        wl_event_loop* loop = wl_display_get_event_loop(display_);
        while (!behaviour_.stop) {
            wl_event_loop_dispatch(loop, 50);
            wl_display_flush_clients(display_);
        }
    });
}

StandInCompositor::~StandInCompositor() {
    behaviour_.stop = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
}

}  // namespace parlox::testing
