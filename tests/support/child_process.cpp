/*
 * Starts a child process for a test, captures its output through pipes and makes sure that it is
 * reaped. The constructor forks and executes the program, the read methods take output with a time
 * limit, and `running`, `wait` and `stop` collect the wait status. That status is stored once and
 * shared by all of them, since a child can be reaped only once. The two free functions on process
 * state read /proc instead and so work for processes that are not children.
 */
#include "support/child_process.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "util/process.hpp"

extern char** environ;

namespace parlox::testing {

bool have_program(const std::string& name) { return parlox::find_program(name).has_value(); }

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The program name in parentheses may itself hold blanks and parentheses, so the last ")" is
    // the one to look for. In "12 (a) b) S 1" the state, S, stands two characters after it. A
    // zombie counts as not alive.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool process_stopped(pid_t pid) {
    // Every thread, since a signal stops them one by one.
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Stays false when the process is gone or no thread could be read, so an empty listing is not
    // taken for a stopped process.
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A thread may end between the listing and this read, and is then skipped.
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return false;
        const char state = text[close + 2];
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any;
}

ChildProcess::ChildProcess(const Options& options) {
    const auto exe = parlox::find_program(options.argv.at(0));
    if (!exe) throw std::runtime_error("program not found: " + options.argv.at(0));
    // The test's values replace inherited ones of the same name.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        // Whole names are compared, so "PATH=/x" replaces PATH but leaves a variable such as
        // PATH_EXTRA alone.
        for (const auto& x : options.extra_env) overridden = overridden || x.substr(0, x.find('=')) == name;
        if (!overridden) env.push_back(entry);
    }
    for (const auto& e : options.extra_env) env.push_back(e);
    std::vector<char*> argv, envp;
    // These pointers lead into `options.argv` and `env`, which must not change before execve.
    // Everything is built ahead of the fork, so that the child makes only plain system calls and
    // allocates nothing.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = exe->string();

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC closes the child's spare pipe ends at execve, while the copies that dup2 makes on
    // 1 and 2 stay open. An output that is not captured goes where the test's own goes.
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        if (out[1] >= 0) ::dup2(out[1], 1);
        if (err[1] >= 0) ::dup2(err[1], 2);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent has to give up its write ends, or reading would never come to an end of file.
    if (out[1] >= 0) ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) stop();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::running() {
    if (status_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // After this the pid may be given to another process, so the stored status keeps later
        // calls from using it.
        status_ = st;
        return false;
    }
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A time-out or an interrupted poll returns to the top, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_fd_);
            // The next turn searches the buffer once more and then returns nothing. An unfinished
            // last line stays there for `read_all_stdout`.
            out_fd_ = -1;
            continue;
        }
        out_buf_.append(buf, static_cast<std::size_t>(n));
    }
}

// `fd` is a reference, so the member itself becomes -1 at the end of the stream. The result starts
// with what `read_line` left in the buffer, and on time-out holds what has come so far.
std::string ChildProcess::read_until_eof(int& fd, std::string& buffer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            break;
        }
        buffer.append(buf, static_cast<std::size_t>(n));
    }
    std::string all = std::move(buffer);
    buffer.clear();
    return all;
}

std::string ChildProcess::read_all_stdout(std::chrono::milliseconds limit) {
    return read_until_eof(out_fd_, out_buf_, limit);
}
std::string ChildProcess::read_all_stderr(std::chrono::milliseconds limit) {
    return read_until_eof(err_fd_, err_buf_, limit);
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Returns the raw wait status, not the exit code: a child that exits with 3 gives 768, which
// WEXITSTATUS turns back into 3.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int st;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            break;
        }
        // An error such as having no such child ends the loop with the status still empty.
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    // The child gets `grace` to end after SIGTERM. SIGKILL cannot be caught or ignored, so the
    // wait after it needs no limit.
    if (auto st = wait(grace)) return *st;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    return st;
}

}  // namespace parlox::testing
