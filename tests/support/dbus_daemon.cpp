/*
 * Runs a dbus-daemon child process whose socket lies in the object's own temporary folder.
 * Construction and restart() both go through start(), which picks the daemon's arguments, launches
 * it and blocks until it prints its address. The socket path stays the same across restarts, while
 * the printed address is replaced each time.
 */
#include "support/dbus_daemon.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace parlox::testing {

bool DbusDaemon::available() { return have_program("dbus-daemon"); }

DbusDaemon::DbusDaemon() : DbusDaemon(Options{}) {}

DbusDaemon::DbusDaemon(const Options& options) : options_(options) { start(); }

std::string DbusDaemon::socket_address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

void DbusDaemon::restart() {
    // SIGKILL leaves the daemon no chance to clean up, so its socket file can remain. It has to go
    // before start(), because binding to an existing path fails.
    process_->signal(SIGKILL);
    process_->stop();
    std::filesystem::remove(dir_.path() / "bus");
    start();
}

void DbusDaemon::start() {
    const Options& options = options_;
    const std::string listen = socket_address();
    std::vector<std::string> argv = {"dbus-daemon", "--session"};
    // The written config names no service directories, which is what turns activation off.
    if (options.system || !options.activation) {
        // Everyone on the bus is this test's: every name, every message.
        const auto config = dir_.path() / "bus.conf";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>" +
                       std::string(options.system ? "system" : "session") +
                       "</type><listen>" + listen + "</listen><auth>EXTERNAL</auth>\n"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        argv = {"dbus-daemon", "--config-file=" + config.string()};
    }
    for (const char* a : {"--nofork", "--nopidfile", "--print-address"}) argv.emplace_back(a);
    // Only the stock session config needs the address as an argument; the written one carries it
    // in its listen element.
    if (argv[1] == "--session") argv.push_back("--address=" + listen);
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(argv),
        .capture_stdout = true,
    });
    auto line = process_->read_line(std::chrono::seconds(10));
    // A throw during construction skips ~DbusDaemon, so the child is then left to ChildProcess's
    // destructor.
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not print its address");
    address_ = *line;
}

DbusDaemon::~DbusDaemon() { process_->stop(); }

}  // namespace parlox::testing
