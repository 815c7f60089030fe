/*
 * Types through the X server's XTEST keyboard, after making sure that its keys give what the
 * detected layout expects. open_xtest_keyboard connects, turns Xwayland away, finds the XTEST
 * device, reads its symbols and compares them with the layout; a difference ends the attempt
 * before any key is sent. The resulting XtestKeyboard queues key events and remembers which keys
 * it holds, so that its destructor can release them. Symbol tables use evdev codes, which are X
 * keycodes less 8, while key() takes X keycodes.
 */
#include "xkbtype/xtest.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "text.hpp"
#include "x11_connection.hpp"

namespace xkbtype {

struct XtestKeyboard::Impl {
    XcbConnection connection;
    xcb_window_t root = 0;
    // Indexed by X keycode; 256 entries cover every std::uint8_t, so send_fake_key needs no range
    // check.
    std::array<bool, 256> pressed{};
};

namespace {

constexpr char kXtestDevice[] = "Virtual core XTEST keyboard";
constexpr char kXwayland[] = "the X server is Xwayland; XTEST keys would only reach X11 clients";

// Keeps no reply apart from a reply saying absent, so callers can tell a failed query from a
// missing extension.
struct Extension {
    bool answered = false;
    bool present = false;
    std::uint8_t major_opcode = 0;
};

Extension query_extension(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbReply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(c, cookie, nullptr));
    if (!reply) return {};
    return {true, reply->present != 0, reply->major_opcode};
}

// Debian 12's Xwayland has no XWAYLAND extension; its RandR outputs give it away.
bool has_xwayland_outputs(xcb_connection_t* c, xcb_window_t root) {
    auto randr = query_extension(c, "RANDR");
    if (!randr.present) return false;
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    // A failed RandR query counts as no evidence of Xwayland, not as an error; likewise an output
    // without a reply is skipped below.
    if (!res) return false;
    auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    for (int i = 0; i < count; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
        if (!info) continue;
        // The name in the reply has no terminating NUL, so its length is passed along.
        std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                         xcb_randr_get_output_info_name_length(info.get()));
        if (name.starts_with("XWAYLAND")) return true;
    }
    return false;
}

// Finds the XTEST device by type and name, since its id is assigned by the server. XInput 2 has to
// be negotiated before devices can be queried.
Result<std::uint16_t> xtest_device_id(xcb_connection_t* c) {
    auto xi = query_extension(c, "XInputExtension");
    if (!xi.answered || !xi.present) return fail("failed to query XInput");
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), &error));
    // An X error means the server refused the version, while no error and no reply means the
    // exchange itself failed. The error is malloc'd by xcb and freed here.
    if (error) {
        std::free(error);
        return fail("the X server does not support XInput 2");
    }
    if (!version) return fail("failed to query XInput");
    XcbReply<xcb_input_xi_query_device_reply_t> devices(
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return fail("failed to list input devices");
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
        // The query lists master and slave devices alike; both the type and the exact name have to
        // match.
        if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD || name != kXtestDevice) continue;
        if (it.data->deviceid > 255) return fail("XTEST keyboard device id out of range");
        return it.data->deviceid;
    }
    return fail("the X server has no XTEST keyboard");
}

// Reads the symbols of this one device, not of the core keyboard, as XTEST keys are interpreted
// with the device's own map. The result is keyed by evdev code, with four levels of the first
// group.
Result<ServerKeySyms> server_key_syms(xcb_connection_t* c, std::uint16_t device) {
    auto xkb = query_extension(c, "XKEYBOARD");
    if (!xkb.answered) return fail("failed to query the XKB extension");
    // libxkbcommon-x11 sends XkbUseExtension 1.0; xcb's own xkb header is not
    // C++.
    if (!xkb.present || !xkb_x11_setup_xkb_extension(c, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                                     nullptr, nullptr))
        return fail("the X server does not support the XKB extension");
    // libxkbcommon-x11 asks GetMap for the device and lays its symbols out by
    // group and level.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                    &xkb_context_unref);
    if (!ctx) return fail("failed to request the XTEST keyboard mapping");
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_x11_keymap_new_from_device(ctx.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    if (!keymap) return fail("failed to read the XTEST keyboard mapping");
    ServerKeySyms table;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap.get()); kc <= xkb_keymap_max_keycode(keymap.get()); ++kc) {
        // Keeps the subtraction below from going under 0; X keycode 38 is stored as 30.
        if (kc < 8) continue;
        std::array<std::uint32_t, 4> syms{};
        for (xkb_level_index_t level = 0; level < 4; ++level) {
            const xkb_keysym_t* list = nullptr;
            // Only the first symbol of a level is kept. A level the key lacks stays 0.
            if (xkb_keymap_key_get_syms_by_level(keymap.get(), kc, 0, level, &list) > 0) syms[level] = list[0];
        }
        table[static_cast<std::uint16_t>(kc - 8)] = syms;
    }
    return table;
}

// Leaves out control characters 0 to 31, except tab, newline and carriage return, and 127 to 159;
// U+00A0 is accepted again.
bool printable(char32_t c) { return (c > 31 && (c < 127 || c > 159)) || c == U'\t' || c == U'\n' || c == U'\r'; }

std::string quoted(char32_t c) {
    switch (c) {
        case U'\t': return "'\\t'";
        case U'\n': return "'\\n'";
        case U'\r': return "'\\r'";
        case U'\'': return "'\\''";
        case U'\\': return "'\\\\'";
        default: break;
    }
    std::string out = "'";
    append_utf8(out, c);
    return out + "'";
}

// A key missing from the table gives 0, the same as an empty level. level must be 0 to 3.
std::uint32_t sym_at(const ServerKeySyms& table, std::uint16_t code, int level) {
    auto it = table.find(code);
    return it == table.end() ? 0 : it->second[static_cast<std::size_t>(level)];
}

Status send_fake_key(XtestKeyboard::Impl& impl, std::uint8_t keycode, bool pressed) {
    xcb_test_fake_input(impl.connection.get(), pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        impl.root, 0, 0, 0);
    // Shows only a broken connection; the event itself is just queued. pressed is updated after
    // this test, so it follows what was handed to xcb.
    if (xcb_connection_has_error(impl.connection.get())) return fail("failed to send XTEST key event");
    impl.pressed[keycode] = pressed;
    return {};
}

}  // namespace

// Lists what would type differently, modifiers first and then characters by code point; an empty
// result means the keyboard can be used.
std::vector<std::string> xtest_mapping_differences(const LayoutKeymap& layout, const ServerKeySyms& server) {
    std::vector<std::string> diffs;
    // Each modifier goes with its expected symbol and its evdev code, which is looked up at level
    // 0 of the server's table.
    constexpr std::pair<const char*, std::pair<std::uint32_t, std::uint16_t>> kModifiers[] = {
        {"Shift_L", {keysym::shift_l, 42}}, {"Control_L", {keysym::control_l, 29}}};
    for (const auto& [name, entry] : kModifiers)
        if (!keysyms_agree(sym_at(server, entry.second, 0), entry.first)) diffs.emplace_back(name);

    auto uses_level3 = [](const KeySequence& s) { return s.first.level3 || (s.second && s.second->level3); };
    // Every such character relies on the same level3_key, so the first one settles it and the loop
    // stops. If none needs it, a differing key is no obstacle.
    for (const auto& [c, seq] : layout.chars) {
        if (!printable(c) || !uses_level3(seq)) continue;
        if (!keysyms_agree(sym_at(server, layout.level3_key, 0), keysym::iso_level3_shift))
            diffs.emplace_back("ISO_Level3_Shift");
        break;
    }

    auto differs = [&](const KeyStroke& s) {
        // Matches the order in which server_key_syms stores levels: plain 0, shift 1, level3 2,
        // both 2 * 1 + 1 = 3.
        int level = 2 * (s.level3 ? 1 : 0) + (s.shift ? 1 : 0);
        return !keysyms_agree(sym_at(layout.key_syms, s.code, level), sym_at(server, s.code, level));
    };
    for (const auto& [c, seq] : layout.chars) {  // ordered by code point
        if (!printable(c)) continue;
        // A character typed with two strokes is listed once, whichever stroke differs.
        if (differs(seq.first) || (seq.second && differs(*seq.second))) diffs.push_back(quoted(c));
    }
    // Keeps the error message short. Modifier names were added first, so they survive the cut.
    if (diffs.size() > 12) diffs.resize(12);
    return diffs;
}

XtestKeyboard::XtestKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Releases the keys still held, which would otherwise stay down on the server, and flushes before
// impl_ closes the connection. Failures are ignored, as nobody is left to act on them.
XtestKeyboard::~XtestKeyboard() {
    for (unsigned code = 0; code < impl_->pressed.size(); ++code)
        if (impl_->pressed[code]) (void)send_fake_key(*impl_, static_cast<std::uint8_t>(code), false);
    xcb_flush(impl_->connection.get());
}

// Queues the event; it reaches the server by flush or round_trip at the latest.
Status XtestKeyboard::key(std::uint8_t keycode, bool pressed) { return send_fake_key(*impl_, keycode, pressed); }

Status XtestKeyboard::flush() {
    if (xcb_flush(impl_->connection.get()) <= 0) return fail("failed to flush X connection");
    return {};
}

// Asks for the input focus only because that request has a reply: when it arrives, the server has
// processed the requests queued before it. Waiting for the reply also flushes them. Events that
// came in meanwhile are freed so they do not pile up.
Status XtestKeyboard::round_trip() {
    auto* c = impl_->connection.get();
    auto cookie = xcb_get_input_focus(c);
    if (xcb_connection_has_error(c)) return fail("failed to send X round-trip");
    XcbReply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, cookie, nullptr));
    if (!reply) return fail("X server round-trip failed");
    while (auto* event = xcb_poll_for_event(c)) std::free(event);
    if (xcb_connection_has_error(c)) return fail("failed to read X events");
    return {};
}

Result<std::unique_ptr<XtestKeyboard>> open_xtest_keyboard(const LayoutKeymap& layout, const Host& host) {
    auto opened = connect_x11(host);
    if (!opened) return std::unexpected(opened.error());
    xcb_connection_t* c = opened->connection.get();

    auto xtest = query_extension(c, "XTEST");
    if (!xtest.answered) return fail("failed to query the XTEST extension");
    if (!xtest.present) return fail("the X server does not support the XTEST extension");
    // Asked before anything is read from the keyboard, because under Xwayland even a matching map
    // would reach X11 clients alone.
    auto xwayland = query_extension(c, "XWAYLAND");
    if (!xwayland.answered) return fail("failed to query the XWAYLAND extension");
    if (xwayland.present) return fail(kXwayland);
    xcb_screen_t* screen = screen_of(c, opened->screen);
    if (!screen) return fail("failed to connect to the X server", Error("no default screen"));
    if (has_xwayland_outputs(c, screen->root)) return fail(kXwayland);

    auto device = xtest_device_id(c);
    if (!device) return std::unexpected(device.error());
    auto server = server_key_syms(c, *device);
    if (!server) return std::unexpected(server.error());
    auto diffs = xtest_mapping_differences(layout, *server);
    if (!diffs.empty()) {
        std::string list;
        for (const auto& d : diffs) list += (list.empty() ? "" : ", ") + d;
        return fail("the X server's XTEST keyboard types differently than the detected layout (keys for [" + list +
                    "] differ); run setxkbmap with your layout, or, if an XKB option moves one of these keys (e.g. "
                    "ctrl:swapcaps), use backend = \"auto\"");
    }

    auto impl = std::make_unique<XtestKeyboard::Impl>();
    impl->root = screen->root;
    // Moving the owner leaves the connection at its address, so c remains usable below. It must
    // not be used after keyboard is destroyed.
    impl->connection = std::move(opened->connection);
    auto keyboard = std::make_unique<XtestKeyboard>(std::move(impl));
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Sends a release for each valid keycode so that typing starts with no key down. The counter
    // is unsigned because a std::uint8_t would wrap from 255 to 0 and never pass a max_keycode of
    // 255.
    for (unsigned kc = setup->min_keycode; kc <= setup->max_keycode; ++kc)
        if (auto s = keyboard->key(static_cast<std::uint8_t>(kc), false); !s) return std::unexpected(s.error());
    // Makes sure the server has handled the releases before the caller sends its first press.
    if (auto s = keyboard->round_trip(); !s) return std::unexpected(s.error());
    return keyboard;
}

}  // namespace xkbtype
