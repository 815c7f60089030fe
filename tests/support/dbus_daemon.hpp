#pragma once

#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

// A private session bus on a Unix socket in a temporary folder.
class DbusDaemon {
public:
    struct Options {
        // A bus of the system kind (a login manager's peers look for one).
        bool system = false;
        // Starts the services that /usr/share/dbus-1 names on request; off,
        // a request for one fails at once and nothing outlives the test.
        bool activation = true;
    };
    static bool available();
    DbusDaemon();
    explicit DbusDaemon(const Options& options);
    ~DbusDaemon();
    // The address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    pid_t pid() const { return process_->pid(); }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace parlox::testing
