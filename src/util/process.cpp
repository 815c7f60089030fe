#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace parlox {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on error.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = into.size() < cap ? cap - into.size() : 0;
            const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
            into.append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::string ProcessResult::describe() const {
    if (timed_out) return "timed out";
    if (exit_code) return "exit status " + std::to_string(*exit_code);
    if (signal) return "signal " + std::to_string(*signal);
    return "unknown status";
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

struct Spawned {
    pid_t pid = -1;
    Fd in_w, out_r, err_r;
};

// Forks and execs; succeeds only once the program really runs (an exec failure
// comes back through a close-on-exec pipe). Without `capture`, stdout and
// stderr go to /dev/null.
Result<Spawned> spawn_child(const ProcessOptions& options, bool capture) {
    if (options.argv.empty()) return fail("cannot run a process without a program name");
    const std::string& program = options.argv.front();
    const auto resolved = find_program(program);
    if (!resolved) return fail("failed to run " + program + ": program not found", ErrorKind::NotFound);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    const std::string exe = resolved->string();
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** child_env = options.env ? envp.data() : environ;
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    Spawned sp;
    Fd in_r, out_w, err_w, exec_r, exec_w;
    const auto os_fail = [&] { return std::unexpected(Error::from_errno("failed to run " + program, errno)); };
    if (!make_pipe(exec_r, exec_w)) return os_fail();
    if (capture) {
        if (!make_pipe(sp.out_r, out_w) || !make_pipe(sp.err_r, err_w)) return os_fail();
    } else {
        out_w.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        err_w.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out_w.fd < 0 || err_w.fd < 0) return os_fail();
    }
    if (options.stdin_data) {
        if (!make_pipe(in_r, sp.in_w)) return os_fail();
    } else {
        in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in_r.fd < 0) return os_fail();
    }

    const pid_t pid = ::fork();
    if (pid < 0) return os_fail();
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in_r.fd, 0);
        ::dup2(out_w.fd, 1);
        ::dup2(err_w.fd, 2);
        // Whatever else this process holds (ours or inherited) stays with us.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            const int e = errno;
            (void)!::write(exec_w.fd, &e, sizeof e);
            ::_exit(127);
        }
        ::execve(exe.c_str(), argv.data(), child_env);
        const int e = errno;
        (void)!::write(exec_w.fd, &e, sizeof e);
        ::_exit(127);
    }
    sp.pid = pid;
    exec_w.reset();

    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof exec_errno) exec_errno = 0;
    if (exec_errno != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(Error::from_errno("failed to run " + program, exec_errno));
    }
    return sp;
}

// Waits for `pid` until `deadline`; then kills its group and reaps it.
int wait_with_deadline(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
    Fd pidfd(pidfd_open(pid));
    int st = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return st;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd.fd < 0 && ms > 20) ms = 20;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(ms));
        } else {
            ::usleep(static_cast<useconds_t>(ms * 1000));
        }
    }
    timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

}  // namespace

Status start_detached(const ProcessOptions& options) {
    auto sp = spawn_child(options, false);
    if (!sp) return std::unexpected(sp.error());
    const pid_t pid = sp->pid;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    try {
        std::thread([pid, deadline] {
            bool timed_out = false;
            wait_with_deadline(pid, deadline, timed_out);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait in: wait here rather than leave a zombie behind.
        bool timed_out = false;
        wait_with_deadline(pid, deadline, timed_out);
    }
    return {};
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
    auto spawned = spawn_child(options, true);
    if (!spawned) return std::unexpected(spawned.error());
    const pid_t pid = spawned->pid;
    Fd& in_w = spawned->in_w;
    Fd& out_r = spawned->out_r;
    Fd& err_r = spawned->err_r;

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    set_nonblock(out_r.fd);
    set_nonblock(err_r.fd);
    std::size_t stdin_done = 0;
    if (in_w.fd >= 0) set_nonblock(in_w.fd);
    Fd pidfd(pidfd_open(pid));
    bool exited = false;
    int wait_status = 0;

    // Writing to a child that closed its stdin must not raise SIGPIPE in us.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    auto try_reap = [&] {
        if (exited) return;
        const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) exited = true;
    };

    while (true) {
        try_reap();
        if (exited && out_r.fd < 0 && err_r.fd < 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The whole group goes: a grandchild that kept our pipes open too.
            ::kill(-pid, SIGKILL);
            if (!exited) {
                result.timed_out = true;
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
                }
                exited = true;
            }
            break;
        }
        pollfd fds[4];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        if (!exited && pidfd.fd >= 0) { idx_pid = n; fds[n++] = {pidfd.fd, POLLIN, 0}; }
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (!exited && pidfd.fd < 0 && wait_ms > 20) wait_ms = 20;
        const int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (idx_out >= 0 && fds[idx_out].revents) {
            if (!drain(out_r.fd, result.out, options.output_cap, result.out_truncated)) out_r.reset();
        }
        if (idx_err >= 0 && fds[idx_err].revents) {
            if (!drain(err_r.fd, result.err, options.output_cap, result.err_truncated)) err_r.reset();
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            const std::string& data = *options.stdin_data;
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                in_w.reset();
            } else {
                const ssize_t w = ::write(in_w.fd, data.data() + stdin_done, data.size() - stdin_done);
                if (w > 0) stdin_done += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
            }
            if (in_w.fd >= 0 && stdin_done >= data.size()) in_w.reset();
        }
        (void)idx_pid;
    }

    // Consume a SIGPIPE raised while it was blocked, then restore the mask.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

    if (!exited) {
        // The child is gone only when its pipes closed early; reap it all the same.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    return result;
}

}  // namespace parlox
