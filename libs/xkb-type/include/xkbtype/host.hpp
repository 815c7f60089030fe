#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xkbtype/error.hpp"

namespace xkbtype {

// How the library reads the environment: the caller's lookup, never getenv.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct ProgramRun {
    std::vector<std::string> argv;  // argv[0] from Programs; never a shell
    std::optional<std::string> input;  // standard input; none is /dev/null
    std::chrono::milliseconds timeout{2000};
    // The run is over when the program itself exits, with its standard
    // output discarded and only what it wrote to standard error by then: a
    // server it leaves behind keeps running (wl-copy).
    bool leave_background = false;
};

struct ProgramResult {
    std::optional<int> exit_code;  // none when a signal ended it
    bool timed_out = false;
    bool input_incomplete = false;  // it stopped reading before taking all input
    std::string out;
    std::string err;

    bool success() const { return !timed_out && exit_code == 0; }
};

// Fails only when the program cannot be started.
using ProgramRunner = std::function<Result<ProgramResult>(const ProgramRun&)>;

// The names (or paths) of the programs the library runs.
struct Programs {
    std::string wl_copy = "wl-copy";
    std::string wl_paste = "wl-paste";
    std::string hyprctl = "hyprctl";
    std::string setxkbmap = "setxkbmap";
    std::string localectl = "localectl";
    std::string gdbus = "gdbus";
};

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// What the caller hands the library: its environment, a program runner, the
// program table and how to sleep (none: the thread sleeps).
struct Host {
    EnvLookup env;
    ProgramRunner run;
    Programs programs;
    Sleeper sleep;

    std::optional<std::string> var(const std::string& name) const { return env ? env(name) : std::nullopt; }
    bool has_var(const std::string& name) const { return var(name).has_value(); }
    void pause(std::chrono::nanoseconds d) const;
};

}  // namespace xkbtype
