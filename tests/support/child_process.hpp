#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace parlox::testing {

// A peer program a test starts in the background and stops by its process id.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> extra_env;  // NAME=value added to ours
        bool capture_stdout = false;
        bool capture_stderr = false;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    // One line of captured stdout, within the time limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Everything captured so far and until the child closes its stdout/stderr or the limit.
    std::string read_all_stdout(std::chrono::milliseconds limit);
    std::string read_all_stderr(std::chrono::milliseconds limit);

    void signal(int sig);
    // SIGTERM, wait up to `grace`, then SIGKILL; returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the child to end by itself; none on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    std::string read_until_eof(int& fd, std::string& buffer, std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::string err_buf_;
    std::optional<int> status_;
};

// Whether a program is on PATH.
bool have_program(const std::string& name);

// Whether the process `pid` still runs: a zombie waiting to be reaped does
// not, and its descriptors are closed by then.
bool process_alive(pid_t pid);
// True once every thread of the process has stopped (SIGSTOP is not immediate).
bool process_stopped(pid_t pid);

}  // namespace parlox::testing
