#include "support/wayland_window.hpp"

#include <stdexcept>

namespace parlox::testing {

WaylandTestClient::WaylandTestClient(const std::string& wayland_display, std::chrono::milliseconds limit) {
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {WAYLAND_TEST_CLIENT_PATH},
        .extra_env = {"WAYLAND_DISPLAY=" + wayland_display},
        .capture_stdout = true,
    });
    if (process_->read_line(limit) != "MAPPED") throw std::runtime_error("the Wayland test client was not shown");
}

void WaylandTestClient::wait_ready(std::chrono::milliseconds limit) {
    if (process_->read_line(limit) != "READY")
        throw std::runtime_error("the Wayland test client did not get the keyboard focus");
}

std::string WaylandTestClient::read(std::size_t expected, std::chrono::milliseconds limit) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.size() < expected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = process_->read_line(left);
        if (!line) break;
        text += *line + "\n";
    }
    return text;
}

}  // namespace parlox::testing
