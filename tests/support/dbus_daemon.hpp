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
    // The socket alone, without the bus's guid, as a login session names its
    // bus: it still reaches the bus after restart().
    std::string socket_address() const;
    pid_t pid() const { return process_->pid(); }

    // Kills the bus (every connection sees it go) and starts a new one on
    // the same socket; address() is then the new bus's.
    void restart();

private:
    void start();

    Options options_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace parlox::testing
