#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace parlox::testing {

// A private X server on a free display, local connections only. -noreset
// keeps a layout set with setxkbmap when the last client leaves.
class Xvfb {
public:
    struct Options {
        std::string screen;               // "1920x1080x24"; empty: the server's own size
        std::vector<std::string> extra;   // further arguments ("-extension", "Composite")
    };
    static bool available();
    // Throws when the server did not announce its display within `limit`.
    explicit Xvfb(std::chrono::milliseconds limit = std::chrono::seconds(30));
    explicit Xvfb(const Options& options, std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~Xvfb();
    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

// The display an X server started with "-displayfd 1" writes to its stdout
// once it accepts clients, as ":N"; throws naming `server` after `limit`.
std::string announced_display(ChildProcess& process, const std::string& server, std::chrono::milliseconds limit);

}  // namespace parlox::testing
