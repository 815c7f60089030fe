// Which display back end the overlays use, and what counts as GNOME.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "overlay/service.hpp"
#include "support/env_map.hpp"

using namespace parlox;
using namespace parlox::overlay;
using parlox::testing::env_of;

// Each case is a whole environment, and a variable left out of the map is unset. The session type
// is compared without regard to case. As x11 it needs a DISPLAY that is not empty and ignores
// WAYLAND_DISPLAY; as wayland it is enough alone. With another type or none, WAYLAND_DISPLAY is
// tried before DISPLAY, so "tty" with both set would still give Wayland.
TEST(OverlayBackendChoice, FromTheSessionTypeAndTheDisplays) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        OverlayBackend expected;
    };
    const Case cases[] = {
        {"x11 with WAYLAND_DISPLAY set",
         {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
         OverlayBackend::X11},
        {"x11 with WAYLAND_DISPLAY set, no DISPLAY",
         {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         OverlayBackend::Unavailable},
        {"x11 with an empty DISPLAY", {{"XDG_SESSION_TYPE", "X11"}, {"DISPLAY", ""}}, OverlayBackend::Unavailable},
        {"unset, empty WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":1"}}, OverlayBackend::X11},
        {"unset, empty WAYLAND_DISPLAY, no DISPLAY", {{"WAYLAND_DISPLAY", ""}}, OverlayBackend::Unavailable},
        {"WAYLAND without WAYLAND_DISPLAY", {{"XDG_SESSION_TYPE", "WAYLAND"}}, OverlayBackend::Wayland},
        {"wayland also with DISPLAY", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, OverlayBackend::Wayland},
        {"unset with WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}}, OverlayBackend::Wayland},
        {"tty with WAYLAND_DISPLAY", {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "w"}}, OverlayBackend::Wayland},
        {"nothing at all", {}, OverlayBackend::Unavailable},
        {"a session type that is not UTF-8 counts as unset",
         {{"XDG_SESSION_TYPE", "x11\xff"}, {"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}},
         OverlayBackend::Wayland},
        {"a DISPLAY that is not UTF-8 counts as unset", {{"DISPLAY", ":0\xff"}}, OverlayBackend::Unavailable},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_overlay_backend(env_of(c.env)), c.expected) << c.what;
    EXPECT_EQ(backend_name(OverlayBackend::Wayland), "Wayland");
    EXPECT_EQ(backend_name(OverlayBackend::X11), "X11");
    EXPECT_EQ(backend_name(OverlayBackend::Unavailable), "Unavailable");
}

// The value is split at colons and each entry compared whole, ignoring case: "ubuntu:GNOME" holds
// the entry GNOME, while "GNOME-Flashback" is one longer entry and does not match. Empty entries
// do no harm, as ":gnome:" shows.
TEST(OverlayBackendChoice, GnomeIsOneEntryOfTheCurrentDesktop) {
    struct Case {
        // nullopt leaves the variable out of the map, which is a different case from setting it to
        // an empty string; both must give false.
        std::optional<std::string> desktop;
        bool gnome;
    };
    const Case cases[] = {
        {"GNOME", true},         {"ubuntu:GNOME", true},   {"gnome", true},   {"GNOME:GNOME-Classic", true},
        {"GNOME-Flashback", false}, {"gnome-classic", false}, {"KDE", false}, {"", false},
        {"Unity:GNOME\xff", false}, {std::nullopt, false},  {":gnome:", true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.desktop) vars["XDG_CURRENT_DESKTOP"] = *c.desktop;
        EXPECT_EQ(is_gnome_desktop(env_of(vars)), c.gnome) << c.desktop.value_or("(unset)");
    }
    // Letter case is folded but blanks are not trimmed, so "wayland " with its trailing space is
    // another session type.
    EXPECT_TRUE(read_xdg_session_type(env_of({{"XDG_SESSION_TYPE", "WayLand"}}), "wayland"));
    EXPECT_FALSE(read_xdg_session_type(env_of({{"XDG_SESSION_TYPE", "wayland "}}), "wayland"));
}
