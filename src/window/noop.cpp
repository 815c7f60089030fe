/*
 * focused_window and focus_window report success without contacting any desktop, while the class
 * lookup reports none.
 */
#include "window/noop.hpp"

namespace parlox::window {

Result<std::string> NoopTracker::focused_window() { return std::string("noop"); }

Status NoopTracker::focus_window(std::string_view) { return {}; }

std::optional<std::string> NoopTracker::focused_window_class() { return std::nullopt; }

}  // namespace parlox::window
