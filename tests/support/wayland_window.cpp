/*
 * Runs the test client as a child process and follows it through the lines it prints. The
 * constructor consumes MAPPED and wait_ready consumes READY, so call wait_ready before read: both
 * take from the same output.
 */
#include "support/wayland_window.hpp"

#include <stdexcept>

#include "build_paths.hpp"
#include "support/printed_text.hpp"

namespace parlox::testing {

WaylandTestClient::WaylandTestClient(const std::string& wayland_display, std::chrono::milliseconds limit) {
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {WAYLAND_TEST_CLIENT_PATH},
        .extra_env = {"WAYLAND_DISPLAY=" + wayland_display},
        .capture_stdout = true,
    });
    // Running out of time and printing some other line first fail alike.
    if (process_->read_line(limit) != "MAPPED") throw std::runtime_error("the Wayland test client was not shown");
}

void WaylandTestClient::wait_ready(std::chrono::milliseconds limit) {
    if (process_->read_line(limit) != "READY")
        throw std::runtime_error("the Wayland test client did not get the keyboard focus");
}

std::string WaylandTestClient::read(std::size_t expected, std::chrono::milliseconds limit) {
    return read_printed(*process_, expected, limit);
}

}  // namespace parlox::testing
