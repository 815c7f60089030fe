#pragma once

#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

// A private session bus on a Unix socket in a temporary folder.
class DbusDaemon {
public:
    static bool available();
    DbusDaemon();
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
