#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace parlox::testing {

// A menu entry as libdbusmenu-glib's client sees it.
struct DbusmenuNode {
    std::string label;
    std::string type;         // "standard", "separator"
    bool enabled = true;
    std::string toggle_type;  // "", "radio"
    int toggle_state = -1;    // -1 when the item has none
    std::vector<DbusmenuNode> children;
};

// Debian's python3 with libdbusmenu-glib's bindings (python3-gi,
// gir1.2-dbusmenu-glib-0.4), which a tray host uses to read menus.
bool dbusmenu_client_available();

// The menu that `name` serves at /MenuBar on the bus at `bus_address`.
Result<std::vector<DbusmenuNode>> dbusmenu_layout(const std::string& bus_address, const std::string& name);
// Clicks the entry reached through `labels` from the top ("Profile", "work")
// and waits until the item answered.
Status dbusmenu_click(const std::string& bus_address, const std::string& name, const std::vector<std::string>& labels);

// "label|label(child,child)|---" for comparing whole menus in one line;
// separators are "---", disabled entries end in "~", radio options carry
// "*" when selected.
std::string menu_outline(const std::vector<DbusmenuNode>& nodes);

}  // namespace parlox::testing
