#include "support/dbus_daemon.hpp"

#include <stdexcept>

namespace parlox::testing {

bool DbusDaemon::available() { return have_program("dbus-daemon"); }

DbusDaemon::DbusDaemon() {
    const std::string listen = "unix:path=" + (dir_.path() / "bus").string();
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + listen, "--print-address"},
        .capture_stdout = true,
    });
    auto line = process_->read_line(std::chrono::seconds(10));
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not print its address");
    address_ = *line;
}

DbusDaemon::~DbusDaemon() { process_->stop(); }

}  // namespace parlox::testing
