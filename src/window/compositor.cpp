/*
 * Guesses the running compositor from a map of environment variables. Variables set by a
 * particular compositor decide first, then the desktop name, compared in lower case.
 */
#include "window/compositor.hpp"

namespace parlox::window {

Compositor detect_compositor(const std::map<std::string, std::string>& env) {
    using K = Compositor::Kind;
    if (env.contains("HYPRLAND_INSTANCE_SIGNATURE")) return {K::Hyprland, {}};
    if (env.contains("SWAYSOCK")) return {K::Sway, {}};
    const auto desktop = env.find("XDG_CURRENT_DESKTOP");
    if (desktop == env.end()) return {K::None, {}};
    std::string lower = desktop->second;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Substring tests, so a list such as "ubuntu:GNOME" counts.
    auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
    // The first match wins, so the order settles lists that name several desktops.
    if (has("hyprland")) return {K::Hyprland, {}};
    if (has("sway")) return {K::Sway, {}};
    if (has("gnome")) return {K::Gnome, {}};
    if (has("kde") || has("plasma")) return {K::Other, "kde"};
    if (has("i3")) return {K::Other, "i3"};
    // An unknown desktop keeps its whole lower-cased value as the name.
    return {K::Other, lower};
}

}  // namespace parlox::window
