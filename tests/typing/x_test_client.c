/* A focused X window that prints what the keyboard typed into it: each
 * character at once (Return as LF), dead keys composed, Ctrl+V and
 * Ctrl+Shift+V as the CLIPBOARD's text, other Control chords as <C-x>,
 * BackSpace as <BS>. It prints READY once it has the focus.
 * With X_TEST_CLIENT_SLOW_PASTE set to a number of milliseconds it asks for
 * the clipboard only once the paste chord's Control release has reached it
 * and that long more has passed, as a client slowed down by a busy machine
 * does. With X_TEST_CLIENT_SELECTION set it holds that text selected: Ctrl+C
 * and Ctrl+Shift+C make it the CLIPBOARD's owner, serving that text. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>
#include <xcb/xkb.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>

static xcb_connection_t* conn;
static struct xkb_context* ctx;
static struct xkb_keymap* keymap;
static struct xkb_state* state;
static struct xkb_compose_state* compose;
static int32_t device;
static xcb_window_t window;
static xcb_atom_t clipboard_atom, utf8_atom, property_atom, targets_atom, text_atom;
static int slow_paste;
static const char* selected_text;

/* Events that arrived while a paste waited for the selection, in order: they
 * are handled afterwards, like any client's event queue. Dropping them loses
 * the chord's Control release and leaves Control "held" for what follows. */
static xcb_generic_event_t** held;
static size_t held_count, held_first, held_capacity;

static void hold(xcb_generic_event_t* e) {
    if (held_count == held_capacity) {
        held_capacity = held_capacity ? 2 * held_capacity : 64;
        held = realloc(held, held_capacity * sizeof *held);
        if (!held) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
    }
    held[held_count++] = e;
}

static xcb_generic_event_t* next_event(void) {
    if (held_first < held_count) {
        xcb_generic_event_t* e = held[held_first++];
        if (held_first == held_count) held_first = held_count = 0;
        return e;
    }
    return xcb_wait_for_event(conn);
}

/* The next event from the server within `limit_ms`, or NULL. */
static xcb_generic_event_t* poll_event(int limit_ms, int* waited) {
    for (;;) {
        xcb_generic_event_t* e = xcb_poll_for_event(conn);
        if (e || *waited >= limit_ms) return e;
        struct pollfd p = {xcb_get_file_descriptor(conn), POLLIN, 0};
        poll(&p, 1, 10);
        *waited += 10;
    }
}

static xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

static int load_keymap(void) {
    struct xkb_keymap* km = xkb_x11_keymap_new_from_device(ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return 0;
    struct xkb_state* st = xkb_x11_state_new_from_device(km, conn, device);
    if (!st) {
        xkb_keymap_unref(km);
        return 0;
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    keymap = km;
    state = st;
    return 1;
}

/* Waits (up to 2 s) until a Control key's release arrived, then
 * `slow_paste` ms more, holding every event for later. */
static void wait_for_control_release(void) {
    int waited = 0;
    xcb_generic_event_t* e;
    while ((e = poll_event(2000, &waited))) {
        hold(e);
        if ((e->response_type & 0x7f) != XCB_KEY_RELEASE) continue;
        xcb_keycode_t code = ((xcb_key_release_event_t*)e)->detail;
        xkb_keysym_t sym = xkb_state_key_get_one_sym(state, code);
        if (sym == XKB_KEY_Control_L || sym == XKB_KEY_Control_R) break;
    }
    int later = 0;
    while ((e = poll_event(slow_paste, &later))) hold(e);
}

/* Blocks until the CLIPBOARD's text arrived (or 2 s passed). */
static void print_clipboard(void) {
    if (slow_paste) wait_for_control_release();
    xcb_convert_selection(conn, window, clipboard_atom, utf8_atom, property_atom, XCB_CURRENT_TIME);
    xcb_flush(conn);
    int waited = 0;
    xcb_generic_event_t* e;
    while ((e = poll_event(2000, &waited))) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
            hold(e);
            continue;
        }
        xcb_selection_notify_event_t* n = (xcb_selection_notify_event_t*)e;
        if (n->property != XCB_ATOM_NONE) {
            xcb_get_property_reply_t* r = xcb_get_property_reply(
                conn, xcb_get_property(conn, 1, window, property_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), NULL);
            if (r) {
                fwrite(xcb_get_property_value(r), 1, xcb_get_property_value_length(r), stdout);
                free(r);
            }
        }
        free(e);
        fflush(stdout);
        return;
    }
}

/* Answers a request for the CLIPBOARD it owns: its targets or its text. */
static void answer_selection_request(const xcb_selection_request_event_t* r) {
    xcb_selection_notify_event_t n;
    memset(&n, 0, sizeof n);
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = XCB_ATOM_NONE;
    xcb_atom_t property = r->property != XCB_ATOM_NONE ? r->property : r->target;
    if (selected_text && r->selection == clipboard_atom) {
        if (r->target == targets_atom) {
            xcb_atom_t list[] = {targets_atom, utf8_atom, XCB_ATOM_STRING, text_atom};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, 4, list);
            n.property = property;
        } else if (r->target == utf8_atom || r->target == XCB_ATOM_STRING || r->target == text_atom) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property,
                                r->target == text_atom ? utf8_atom : r->target, 8, strlen(selected_text),
                                selected_text);
            n.property = property;
        }
    }
    xcb_send_event(conn, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, (const char*)&n);
    xcb_flush(conn);
}

static void key_press(xcb_keycode_t code, xcb_timestamp_t time) {
    xkb_keysym_t sym = xkb_state_key_get_one_sym(state, code);
    int ctrl = xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    if (ctrl) {
        xkb_keysym_t lower = xkb_keysym_to_lower(sym);
        if (lower == XKB_KEY_c && selected_text) {
            xcb_set_selection_owner(conn, window, clipboard_atom, time);
            xcb_flush(conn);
        }
        if (lower == XKB_KEY_v) {
            print_clipboard();
        } else if (lower >= 0x20 && lower < 0x7f) {
            printf("<C-%c>", (char)lower);
        }
        fflush(stdout);
        return;
    }
    if (sym == XKB_KEY_BackSpace) {
        printf("<BS>");
        fflush(stdout);
        return;
    }
    char text[64] = "";
    if (compose && xkb_compose_state_feed(compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (xkb_compose_state_get_status(compose)) {
            case XKB_COMPOSE_COMPOSING: return;
            case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(compose); return;
            case XKB_COMPOSE_COMPOSED:
                xkb_compose_state_get_utf8(compose, text, sizeof text);
                xkb_compose_state_reset(compose);
                break;
            case XKB_COMPOSE_NOTHING: xkb_state_key_get_utf8(state, code, text, sizeof text); break;
        }
    } else {
        xkb_state_key_get_utf8(state, code, text, sizeof text);
    }
    if (sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter) strcpy(text, "\n");
    fputs(text, stdout);
    fflush(stdout);
}

int main(void) {
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    const char* slow = getenv("X_TEST_CLIENT_SLOW_PASTE");
    slow_paste = slow ? atoi(slow) : 0;
    selected_text = getenv("X_TEST_CLIENT_SELECTION");
    conn = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(conn)) {
        fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    uint8_t event_base;
    if (!xkb_x11_setup_xkb_extension(conn, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, NULL, NULL, &event_base,
                                     NULL)) {
        fprintf(stderr, "no XKB\n");
        return 1;
    }
    ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    device = xkb_x11_get_core_keyboard_device_id(conn);
    if (!ctx || device < 0 || !load_keymap()) {
        fprintf(stderr, "cannot load the keymap\n");
        return 1;
    }
    struct xkb_compose_table* table =
        xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (table) compose = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);

    uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                      XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                         XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                         XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(conn, device, events, 0, events, map_parts, map_parts, NULL);

    clipboard_atom = atom("CLIPBOARD");
    utf8_atom = atom("UTF8_STRING");
    property_atom = atom("X_TEST_CLIENT_PASTE");
    targets_atom = atom("TARGETS");
    text_atom = atom("TEXT");

    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    window = xcb_generate_id(conn);
    uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                    XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(conn, window);
    xcb_flush(conn);

    xcb_generic_event_t* e;
    while ((e = next_event())) {
        int type = e->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
            xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
            free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL));
            printf("READY\n");
            fflush(stdout);
        } else if (type == XCB_KEY_PRESS) {
            xcb_key_press_event_t* k = (xcb_key_press_event_t*)e;
            key_press(k->detail, k->time);
        } else if (type == XCB_SELECTION_REQUEST) {
            answer_selection_request((xcb_selection_request_event_t*)e);
        } else if (type == event_base) {
            /* XKB events share one type; the second byte names the kind */
            uint8_t kind = ((uint8_t*)e)[1];
            if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) {
                load_keymap();
            } else if (kind == XCB_XKB_STATE_NOTIFY) {
                xcb_xkb_state_notify_event_t* s = (xcb_xkb_state_notify_event_t*)e;
                xkb_state_update_mask(state, s->baseMods, s->latchedMods, s->lockedMods, s->baseGroup,
                                      s->latchedGroup, s->lockedGroup);
            }
        }
        free(e);
    }
    return 0;
}
