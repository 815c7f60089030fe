#pragma once

// A stand-in systemd user manager in a temporary folder: a `systemctl` that
// keeps its arguments and answers from files there, a `systemd-run` that
// runs the program after "--" (or refuses as an old or bus-less one does),
// and a unified control-group root whose scopes the fake's kill can empty.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/process/systemctl.hpp"
#include "support/temp_dir.hpp"

namespace parlox::agent::testing {

// An executable sh script at `path`: "#!/bin/sh" and `body`.
void write_script(const std::filesystem::path& path, const std::string& body);

// The lines of a file (none when it is missing).
std::vector<std::string> file_lines(const std::filesystem::path& path);

// Whether a process that is not a zombie is in the process group.
bool group_alive(pid_t group);

class FakeServiceManager {
public:
    enum class RunMode {
        PassThrough,  // runs the program
        TooOld,       // refuses --expand-environment=no as systemd 252 does
        NoBus,        // cannot reach the user manager
    };

    explicit FakeServiceManager(RunMode mode = RunMode::PassThrough);

    // systemctl, systemd-run and the control-group root of the fake.
    ServiceTools tools() const;
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The arguments after "--user" of each systemctl call, one line a call.
    std::vector<std::string> systemctl_calls() const;
    // The arguments of each systemd-run call, one line a call.
    std::vector<std::string> systemd_run_calls() const;

    // `show` of the unit answers "/app.slice/<unit>", whose cgroup.procs
    // holds `procs`; returns that folder.
    std::filesystem::path add_scope(const std::string& unit, const std::string& procs);
    // `kill --signal=<signal>` of the unit empties its cgroup.procs.
    void empty_on(const std::string& unit, const std::string& signal);
    // What `list-units` prints.
    void set_units(const std::string& listing);
    // `list-units` takes this long before it answers.
    void delay_listing(const std::string& seconds);

private:
    parlox::testing::TempDir dir_;
};

}  // namespace parlox::agent::testing
