/* A focused Wayland window that prints what the keyboard typed into it: each
 * character at once as UTF-8 (Return as LF), Control chords as <C-x>,
 * BackSpace as <BS>. It compiles every keymap it is sent and follows the
 * modifiers the compositor reports. The keyboard is bound whenever the seat
 * announces one (a compositor without input devices has none until a virtual
 * keyboard exists). Prints MAPPED once its window is shown and READY once it
 * has the keyboard focus. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

enum { width = 64, height = 64 };

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static struct wl_keyboard* keyboard;
static struct wl_surface* surface;
static struct wl_buffer* buffer;
static struct xkb_context* ctx;
static struct xkb_keymap* keymap;
static struct xkb_state* state;
/* What was already announced: configure and enter events can come again, but MAPPED and READY are
   each printed once. */
static int mapped, ready;

/* Flushes at once, because stdout on a pipe is buffered and the reader would wait for text that is
   still held here. */
static void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

/* Replaces the keymap and its state as a pair. When mapping or compiling fails, the previous pair
   stays in use. */
static void keymap_event(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
    (void)data, (void)k;
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    /* A mapping outlives its descriptor, so closing here covers the failure path as well. */
    close(fd);
    if (text == MAP_FAILED) {
        fprintf(stderr, "cannot map the keymap\n");
        return;
    }
    /* strnlen leaves out a terminating NUL and does not read past the mapping if there is none. */
    struct xkb_keymap* km = xkb_keymap_new_from_buffer(ctx, text, strnlen(text, size), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (!km) {
        fprintf(stderr, "cannot compile the keymap\n");
        return;
    }
    /* Both are null at the first keymap, which the unref functions accept. The new state starts
       without modifiers, until the next modifiers event sets them. */
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    keymap = km;
    state = xkb_state_new(km);
}

static void enter_event(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                        struct wl_array* keys) {
    (void)data, (void)k, (void)serial, (void)s, (void)keys;
    if (!ready) say("READY\n");
    ready = 1;
}

static void leave_event(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
    (void)data, (void)k, (void)serial, (void)s;
}

static void key_event(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key,
                      uint32_t key_state) {
    (void)data, (void)k, (void)serial, (void)time;
    /* Releases print nothing, and neither does a press before a keymap has compiled, as there is
       no state to translate it. */
    if (key_state != WL_KEYBOARD_KEY_STATE_PRESSED || !state) return;
    /* Wayland sends evdev key codes, and XKB keycodes are 8 higher: key 30 becomes keycode 38. */
    xkb_keycode_t code = key + 8;
    xkb_keysym_t sym = xkb_state_key_get_one_sym(state, code);
    /* Comes before the special keys, so Control with BackSpace or Return ends here and prints
       nothing, their keysyms being outside printable ASCII. The call returns -1 when the keymap
       has no such modifier, hence the comparison with 0. */
    if (xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0) {
        /* Lowercased so that Control with Shift and A prints <C-a>, just as without Shift. */
        xkb_keysym_t lower = xkb_keysym_to_lower(sym);
        if (lower >= 0x20 && lower < 0x7f) printf("<C-%c>", (char)lower);
        fflush(stdout);
        return;
    }
    /* BackSpace and Return are handled apart because their UTF-8 text would be the control
       characters 0x08 and CR. */
    if (sym == XKB_KEY_BackSpace) {
        say("<BS>");
        return;
    }
    if (sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter) {
        say("\n");
        return;
    }
    char text[64] = "";
    /* A key without text, such as Shift alone, leaves the string empty, so nothing is printed. */
    xkb_state_key_get_utf8(state, code, text, sizeof text);
    say(text);
}

static void modifiers_event(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed,
                            uint32_t latched, uint32_t locked, uint32_t group) {
    (void)data, (void)k, (void)serial;
    /* The modifiers come from the compositor and are not derived from key presses. Its group is
       already the effective layout, so it goes in as the locked one, with the depressed and
       latched layouts at 0. */
    if (state) xkb_state_update_mask(state, depressed, latched, locked, 0, 0, group);
}

static void repeat_event(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
    (void)data, (void)k, (void)rate, (void)delay;
}

static const struct wl_keyboard_listener keyboard_listener = {
    keymap_event, enter_event, leave_event, key_event, modifiers_event, repeat_event,
};

static void capabilities(void* data, struct wl_seat* s, uint32_t caps) {
    (void)data;
    /* The event can repeat, so the current pointer decides: bind when a keyboard appears, release
       when it goes. Clearing the pointer lets a later keyboard be bound anew. */
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        keyboard = wl_seat_get_keyboard(s);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard) {
        wl_keyboard_release(keyboard);
        keyboard = NULL;
    }
}

static void seat_name(void* data, struct wl_seat* s, const char* name) { (void)data, (void)s, (void)name; }

static const struct wl_seat_listener seat_listener = {capabilities, seat_name};

static void ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
    (void)data;
    /* A compositor may treat a client that leaves pings unanswered as unresponsive. */
    xdg_wm_base_pong(base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {ping};

/* One buffer in a single colour, shared with the compositor through an anonymous file: 64 * 4 =
   256 bytes a row, 16384 bytes in all. */
static struct wl_buffer* make_buffer(void) {
    int stride = width * 4, size = stride * height;
    int fd = memfd_create("wayland-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return NULL;
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) return NULL;
    for (int i = 0; i < width * height; ++i) pixels[i] = 0xff336699;
    munmap(pixels, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    /* The buffer keeps the pool's memory alive on the server, so the pool and the descriptor can
       go now. */
    wl_shm_pool_destroy(pool);
    close(fd);
    return b;
}

static void surface_configure(void* data, struct xdg_surface* xdg, uint32_t serial) {
    (void)data;
    /* xdg-shell wants the configure acknowledged before the commit that answers it, and allows no
       buffer on the surface before the first configure. That is why the buffer is attached here
       and not in main. */
    xdg_surface_ack_configure(xdg, serial);
    if (!buffer) buffer = make_buffer();
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    wl_surface_commit(surface);
    if (!mapped) say("MAPPED\n");
    mapped = 1;
}

static const struct xdg_surface_listener surface_listener = {surface_configure};

/* The suggested size is ignored: the window stays at 64 by 64. */
static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
    (void)data, (void)t, (void)w, (void)h, (void)states;
}

static void toplevel_close(void* data, struct xdg_toplevel* t) { (void)data, (void)t; }

static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

/* Runs once for each global the compositor announces and binds those the window needs. Only the
   first seat is taken. */
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data, (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        /* At version 5 the keyboard sends the repeat event, which the listener has a handler for,
           and accepts the release request. */
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 5);
        wl_seat_add_listener(seat, &seat_listener, NULL);
    }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "cannot connect to the compositor\n");
        return 1;
    }
    /* The keymap handler compiles with this context, so it has to exist before events are
       dispatched. */
    ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* Returns after the registry has announced its present globals, so a pointer still null below
       means that the compositor lacks that interface. */
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base || !seat) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
        return 1;
    }
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xdg = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xdg, &surface_listener, NULL);
    struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_title(toplevel, "parlox wayland test client");
    /* A commit without a buffer asks for the first configure event; surface_configure then
       attaches the pixels. */
    wl_surface_commit(surface);
    /* From here the listeners do the work. The loop ends when the connection fails or is closed. */
    while (wl_display_dispatch(display) != -1) {
    }
    return 0;
}
