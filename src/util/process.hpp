#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace parlox {

// What happens to a child's standard output and error.
enum class OutputMode {
    // Both are read until every process holding them closed them; at the time
    // limit the whole group is killed.
    Capture,
    // Both go to /dev/null and the run is over when the child itself exits;
    // what it leaves running in the background (wl-copy's clipboard server) is
    // left alone, and the group is killed only when the child overran the limit.
    Discard,
    // Like Discard, but standard error goes to an unnamed file that is read
    // back (up to the cap) once the child itself has exited: its own words
    // when it fails, while a background server it leaves can write on with
    // no reader to wait for and no pipe to break.
    DiscardKeepingErrors,
    // The child shares our terminal: standard input, output and error are
    // ours, and it stays in our process group, so that it can read the
    // terminal (an editor, sudo asking for a password). The run is over when
    // the child exits.
    Terminal,
};

// No time limit: for a program the person works in as long as they like.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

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
    OutputMode output = OutputMode::Capture;
};

// How a program ends: exactly one of code and signal is set.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    static ExitStatus from_wait_status(int status);
    bool success() const { return code && *code == 0; }
    // "exit status 3", "signal 15"
    std::string describe() const;
};

struct ProcessResult {
    std::optional<int> exit_code;  // set when the child exited
    std::optional<int> signal;     // set when a signal ended it
    bool timed_out = false;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    // The child stopped reading before it took all of stdin_data.
    bool stdin_incomplete = false;

    bool success() const { return exit_code && *exit_code == 0; }
    // "exit status 3", "signal 15", "timed out"
    std::string describe() const;
};

// Fails only when the child cannot be started (program not found, fork failure);
// whatever the child does afterwards is in the result.
Result<ProcessResult> run_process(const ProcessOptions& options);

struct SpawnOptions {
    // argv[0] is a path or a name looked up in PATH. Never run through a shell.
    std::vector<std::string> argv;
    // The child's whole environment as NAME=value; none inherits ours.
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Each stream not piped is /dev/null, or with `inherit_stdio` ours.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool inherit_stdio = false;
    // When set, the child's standard error is a copy of this descriptor
    // instead.
    int stderr_to = -1;
    // Leads a process group of its own; false keeps it in ours (the
    // terminal's foreground group, when we are in it).
    bool new_group = true;
    // The signal the child gets when the thread that spawned it ends (the
    // kernel's parent-death signal). A child whose spawner is already gone
    // when it would arm it fails to start (ESRCH) instead of running
    // unwatched. Spawn such children from a thread that lives as long as
    // they should: the loop's, never a pool thread that may leave.
    std::optional<int> parent_death_signal;
};

// A started child; the caller reaps it. Our ends of its pipes are close-on-exec.
struct SpawnedProcess {
    pid_t pid = -1;
    UniqueFd stdin_fd;   // we write
    UniqueFd stdout_fd;  // we read
    UniqueFd stderr_fd;  // we read
};

// Starts a program (as the leader of a new process group unless told not to), with a default signal
// mask and SIGPIPE, and none of our other descriptors. Returns once the program
// runs: a missing program, a bad working directory or a failed exec is the
// error, naming the program.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

// A descriptor that turns readable once our child `pid` has ended; empty (with
// errno set) where the kernel has no pidfd.
UniqueFd open_pidfd(pid_t pid);

// SIGPIPE held back on this thread while it lives, so that writing to a child
// that closed its input fails with EPIPE instead of ending the process; a
// SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
};

// Resolves a program name through PATH (a name with a slash is returned as is).
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace parlox
