// The wizard's drawing comes with its screen; the uinput fix's commands are
// what the core runs in the terminal.
#include "cli/tui/screens/setup.hpp"

namespace parlox::cli::tui {

void setup_render(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                  const DrawContext& /*context*/) {}

std::vector<std::vector<std::string>> uinput_fix_commands(std::string_view rule_file, std::string_view user) {
    const std::string rule(rule_file);
    return {
        {"sudo", "install", "-m", "0644", rule, "/etc/udev/rules.d/99-parlox.rules"},
        {"sudo", "udevadm", "control", "--reload-rules"},
        {"sudo", "udevadm", "trigger"},
        {"sudo", "usermod", "-aG", "input", std::string(user)},
    };
}

}  // namespace parlox::cli::tui
