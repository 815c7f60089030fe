/*
 * Runs detect_compositor over small environments and compares the complete result, kind and name
 * together. A Hyprland or Sway variable decides before the desktop name is looked at. A name that
 * fits no known kind is kept in lower case under Other.
 */
#include "window/compositor.hpp"

#include <gtest/gtest.h>

namespace parlox::window {
namespace {

using K = Compositor::Kind;

TEST(DetectCompositor, SocketsFirstThenTheDesktopName) {
    struct Case {
        std::map<std::string, std::string> env;
        Compositor expected;
    };
    // An unset desktop gives None, while one set to the empty string gives Other with an empty
    // name. KDE and Plasma both end up as "kde".
    const Case cases[] = {
        {{}, {K::None, {}}},
        {{{"HYPRLAND_INSTANCE_SIGNATURE", "x"}, {"SWAYSOCK", "/s"}}, {K::Hyprland, {}}},
        {{{"SWAYSOCK", "/s"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {K::Sway, {}}},
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, {K::Gnome, {}}},
        {{{"XDG_CURRENT_DESKTOP", "Hyprland"}}, {K::Hyprland, {}}},
        {{{"XDG_CURRENT_DESKTOP", "sway"}}, {K::Sway, {}}},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, {K::Other, "kde"}},
        {{{"XDG_CURRENT_DESKTOP", "Plasma"}}, {K::Other, "kde"}},
        {{{"XDG_CURRENT_DESKTOP", "i3"}}, {K::Other, "i3"}},
        {{{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, {K::Other, "x-cinnamon"}},
        {{{"XDG_CURRENT_DESKTOP", ""}}, {K::Other, ""}},
    };
    for (const auto& c : cases) {
        const auto desktop = c.env.contains("XDG_CURRENT_DESKTOP") ? c.env.at("XDG_CURRENT_DESKTOP") : "<unset>";
        EXPECT_EQ(detect_compositor(c.env), c.expected) << desktop;
    }
}

}  // namespace
}  // namespace parlox::window
