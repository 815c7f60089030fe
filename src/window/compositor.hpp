#pragma once

#include <map>
#include <string>

namespace parlox::window {

// The desktop the user's session runs, as far as keybindings are concerned.
struct Compositor {
    enum class Kind { Hyprland, Sway, Gnome, Other, None };
    Kind kind = Kind::None;
    std::string name;  // Other: the desktop's lower-case name
    bool operator==(const Compositor&) const = default;
};

// From a snapshot of the environment (name to value).
Compositor detect_compositor(const std::map<std::string, std::string>& env);

}  // namespace parlox::window
