#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace parlox {

struct ProcessOptions {
    // argv[0] is a path or a name looked up in PATH. Never run through a shell.
    std::vector<std::string> argv;
    // Bytes for the child's standard input; none gives it /dev/null.
    std::optional<std::string> stdin_data;
    // The child's whole environment as NAME=value; none inherits ours.
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // After this the child's process group is killed and reaped.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Bytes kept of each of stdout and stderr; the rest is read and dropped.
    std::size_t output_cap = 1 << 20;
};

struct ProcessResult {
    std::optional<int> exit_code;  // set when the child exited
    std::optional<int> signal;     // set when a signal ended it
    bool timed_out = false;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;

    bool success() const { return exit_code && *exit_code == 0; }
    // "exit status 3", "signal 15", "timed out"
    std::string describe() const;
};

// Fails only when the child cannot be started (program not found, fork failure);
// whatever the child does afterwards is in the result.
Result<ProcessResult> run_process(const ProcessOptions& options);

// Starts a program with all three standard streams on /dev/null and returns as
// soon as it runs; a detached thread reaps it, killing it after the time limit.
Status start_detached(const ProcessOptions& options);

// Resolves a program name through PATH (a name with a slash is returned as is).
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace parlox
