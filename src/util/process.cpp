/*
 * Starts child programs and, for run_process, gathers their output, exit status and time limit.
 * spawn_process prepares everything before fork, lets the child set itself up and exec, and learns
 * of a failed start through a close-on-exec pipe. run_process builds on it with one poll loop that
 * feeds stdin, drains the output pipes and watches for the exit and the deadline. The child must
 * be reaped exactly once, which the exited flag tracks.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace parlox {
namespace {

// Both ends are close-on-exec from birth, so a child that another thread forks meanwhile cannot
// carry them through its exec. On failure errno is left for the caller to report.
bool make_pipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on error.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
    char buf[16384];
    // Expects a non-blocking descriptor: the loop goes on until the pipe is empty, and a blocking
    // read would hold up the caller's other streams and its deadline.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes past the cap are still read, so the child never stalls on a full pipe. With
            // cap 10, 8 bytes held and 5 read, room is 2: two bytes are kept and truncated is set.
            const std::size_t room = into.size() < cap ? cap - into.size() : 0;
            const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
            into.append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Empty for now is not the end: true tells the caller to keep the descriptor and poll
        // again.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// What a file written by the child holds from its start, up to `cap`.
void read_back(int fd, std::string& into, std::size_t cap, bool& truncated) {
    char buf[16384];
    // The child's copy of this descriptor shares its file offset, which stands wherever the child
    // stopped writing. pread with an offset of its own starts at the beginning and does not move a
    // writer that is still running.
    off_t at = 0;
    while (into.size() < cap) {
        const ssize_t n = ::pread(fd, buf, std::min(sizeof buf, cap - into.size()), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    // The loop gets here only when the cap is reached; one byte more in the file then means
    // something was left out.
    char more;
    truncated = ::pread(fd, &more, 1, at) == 1;
}

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// One end of a pipe for the child, or /dev/null when the stream is not piped.
bool child_end(bool piped, bool inherit, bool child_reads, UniqueFd& child, UniqueFd& ours) {
    if (!piped && inherit) return true;  // the child keeps our stream
    if (!piped) {
        child.reset(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        return static_cast<bool>(child);
    }
    // make_pipe takes the read end first: for stdin that end is the child's, for stdout and stderr
    // it is ours.
    return child_reads ? make_pipe(child, ours) : make_pipe(ours, child);
}

}  // namespace

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    // Gives callers the same outcome as a kernel that lacks the call.
    errno = ENOSYS;
    return UniqueFd();
#endif
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    // A status that is neither an exit nor a death by signal leaves both fields empty, and
    // describe then says "unknown status".
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

std::string ExitStatus::describe() const {
    if (code) return "exit status " + std::to_string(*code);
    if (signal) return "signal " + std::to_string(*signal);
    return "unknown status";
}

std::string ProcessResult::describe() const {
    // Checked first, since a run stopped at the deadline usually carries the SIGKILL as well.
    if (timed_out) return "timed out";
    return ExitStatus{exit_code, signal}.describe();
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Not checked for existence here; a wrong path shows up as the exec error in spawn_process.
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH only. A PATH that is set but empty gives one empty entry,
    // which means the current directory.
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon counts as an empty entry: for "/bin:" the
    // second round starts at 5, the size, and looks in ".".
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

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    // The zero timeout takes a pending SIGPIPE without waiting for one. This has to come before
    // the old mask returns, or the pending signal would be delivered at that moment.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
    if (options.argv.empty()) return fail("cannot run a process without a program name");
    const std::string& program = options.argv.front();
    const auto resolved = find_program(program);
    if (!resolved) return fail("failed to run " + program + ": program not found", ErrorKind::NotFound);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    const std::string exe = resolved->string();
    std::vector<char*> argv;
    // The pointers lead into the strings of options, which outlive the fork; execve does not write
    // through them.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    // A list that is present but empty gives the child an empty environment, not ours.
    char** child_env = options.env ? envp.data() : environ;
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const int death_signal = options.parent_death_signal.value_or(0);
    const pid_t spawner = ::getpid();

    SpawnedProcess sp;
    // The child's ends close on our side when this function returns. If our copy of out_w or err_w
    // stayed open, the reader would never see end of file.
    UniqueFd in_r, out_w, err_w, exec_r, exec_w;
    // Reads errno when called, so it must directly follow the call that failed.
    const auto os_fail = [&] { return std::unexpected(Error::from_errno("failed to run " + program, errno)); };
    if (!make_pipe(exec_r, exec_w)) return os_fail();
    if (!child_end(options.pipe_stdin, options.inherit_stdio, true, in_r, sp.stdin_fd) ||
        !child_end(options.pipe_stdout, options.inherit_stdio, false, out_w, sp.stdout_fd) ||
        !child_end(options.pipe_stderr, options.inherit_stdio, false, err_w, sp.stderr_fd)) {
        return os_fail();
    }
    if (options.stderr_to >= 0) {
        // Replaces the /dev/null or pipe end chosen above. A copy numbered 3 or higher cannot land
        // on 0 to 2, which the child's dup2 calls overwrite, and the caller keeps its own
        // descriptor.
        err_w.reset(::fcntl(options.stderr_to, F_DUPFD_CLOEXEC, 3));
        if (!err_w) return os_fail();
    }

    const pid_t pid = ::fork();
    if (pid < 0) return os_fail();
    const bool new_group = options.new_group;
    if (pid == 0) {
        // Sends the errno value to the waiting parent. _exit is used because exit would run our
        // handlers and flush our stdio buffers a second time from the child.
        const auto refuse = [&](int e) {
            (void)!::write(exec_w.get(), &e, sizeof e);
            ::_exit(127);
        };
        if (new_group) ::setpgid(0, 0);
        if (death_signal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) refuse(errno);
            // The spawner may have gone before the signal was armed; then
            // nothing would ever tell this child to stop.
            if (::getppid() != spawner) refuse(ESRCH);
        }
        // Blocked and ignored signals both survive an exec, so without this the program would
        // inherit whatever this thread has blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2 are not close-on-exec and so reach the program. An empty
        // descriptor leaves the inherited stream in place.
        if (in_r) ::dup2(in_r.get(), 0);
        if (out_w) ::dup2(out_w.get(), 1);
        if (err_w) ::dup2(err_w.get(), 2);
        // Whatever else this process holds (ours or inherited) stays with us.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // The range above is only marked close-on-exec, not closed, so exec_w can still carry an
        // error from here. A relative program path such as "./tool" is resolved after this chdir,
        // hence from cwd.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) refuse(errno);
        ::execve(exe.c_str(), argv.data(), child_env);
        refuse(errno);
    }
    // The child does this too; whichever comes first, a signal to the group
    // reaches it from the moment fork returns here.
    if (new_group) ::setpgid(pid, pid);
    sp.pid = pid;
    // Our own write end has to go first, or the read below would never reach end of file.
    exec_w.reset();

    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    // A successful exec closes the child's end and the read returns 0 bytes; a full int means the
    // child refused to start.
    if (n != sizeof exec_errno) exec_errno = 0;
    if (exec_errno != 0) {
        int st;
        // The refusing child exits at once, so this wait is short and leaves no zombie behind.
        reap(pid, st);
        return std::unexpected(Error::from_errno("failed to run " + program, exec_errno));
    }
    return sp;
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
    const bool capture = options.output == OutputMode::Capture;
    const bool terminal = options.output == OutputMode::Terminal;
    // Without a file for it, standard error goes where Discard sends it.
    UniqueFd errors;
    if (options.output == OutputMode::DiscardKeepingErrors) errors.reset(::memfd_create("stderr", MFD_CLOEXEC));
    auto spawned = spawn_process(SpawnOptions{.argv = options.argv,
                                              .env = options.env,
                                              .cwd = options.cwd,
                                              .pipe_stdin = options.stdin_data.has_value() && !terminal,
                                              .pipe_stdout = capture,
                                              .pipe_stderr = capture,
                                              .inherit_stdio = terminal,
                                              .stderr_to = errors ? errors.get() : -1,
                                              .new_group = !terminal});
    if (!spawned) return std::unexpected(spawned.error());
    const pid_t pid = spawned->pid;
    UniqueFd& in_w = spawned->stdin_fd;
    UniqueFd& out_r = spawned->stdout_fd;
    UniqueFd& err_r = spawned->stderr_fd;

    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    // Compared before adding, since the largest millisecond count does not fit the clock's finer
    // unit and the sum would overflow.
    const auto deadline = options.timeout >= kNoTimeLimit ? std::chrono::steady_clock::time_point::max()
                                                          : start + options.timeout;
    if (out_r) set_nonblock(out_r.get());
    if (err_r) set_nonblock(err_r.get());
    std::size_t stdin_done = 0;
    // With a blocking write, a large input could lock both sides: we wait for the child to read
    // while it waits for us to empty its full output pipe.
    if (in_w) set_nonblock(in_w.get());
    UniqueFd pidfd = open_pidfd(pid);
    bool exited = false;
    int wait_status = 0;

    auto try_reap = [&] {
        // Once reaped, the pid may belong to another process, so it must not be waited for again.
        if (exited) return;
        const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) exited = true;
    };

    {
        // Writing to a child that closed its stdin must not raise SIGPIPE in us.
        SigpipeBlock no_sigpipe;
        while (true) {
            try_reap();
            // In Capture mode the exit alone is not enough, as output may still sit in the pipes
            // or come from a grandchild. In the other modes both are empty and the exit ends the
            // loop.
            if (exited && !out_r && !err_r) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                // The whole group goes: a grandchild that kept our pipes open
                // too. A child in our own group goes alone.
                if (!terminal) ::kill(-pid, SIGKILL);
                // If the child had already exited and only a grandchild held the pipes, the
                // child's own status stands and the run does not count as timed out.
                if (!exited) {
                    result.timed_out = true;
                    ::kill(pid, SIGKILL);
                    reap(pid, wait_status);
                    exited = true;
                }
                break;
            }
            pollfd fds[4];
            int n = 0;
            // Positions shift with the streams still open, so -1 marks one that is not polled in
            // this round.
            int idx_out = -1, idx_err = -1, idx_in = -1;
            if (out_r) { idx_out = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
            if (err_r) { idx_err = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
            if (in_w) { idx_in = n; fds[n++] = {in_w.get(), POLLOUT, 0}; }
            // Left out once the child is reaped: it would stay readable and turn the loop into a
            // busy one.
            if (!exited && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
            // The cast rounds down, so 0.4 ms left would become 0 and spin; the added 1 makes poll
            // sleep past the deadline instead. The cap below keeps the value within an int, and a
            // wait cut short just goes round again.
            auto wait_ms = deadline == std::chrono::steady_clock::time_point::max()
                               ? std::int64_t{60'000}
                               : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            wait_ms = std::min<std::int64_t>(wait_ms, 60'000);
            // Without a pidfd nothing wakes poll when the child exits, so try_reap has to look
            // every 20 ms.
            if (!exited && !pidfd && wait_ms > 20) wait_ms = 20;
            const int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
            if (pr < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Takes any event, not just POLLIN: a hangup with nothing left to read makes drain
            // return false and closes the stream.
            if (idx_out >= 0 && fds[idx_out].revents) {
                if (!drain(out_r.get(), result.out, options.output_cap, result.out_truncated)) out_r.reset();
            }
            if (idx_err >= 0 && fds[idx_err].revents) {
                if (!drain(err_r.get(), result.err, options.output_cap, result.err_truncated)) err_r.reset();
            }
            if (idx_in >= 0 && fds[idx_in].revents) {
                const std::string& data = *options.stdin_data;
                // The child has closed its input; what is unsent stays unsent and shows in
                // stdin_incomplete.
                if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                    in_w.reset();
                } else {
                    const ssize_t w = ::write(in_w.get(), data.data() + stdin_done, data.size() - stdin_done);
                    if (w > 0) stdin_done += static_cast<std::size_t>(w);
                    else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
                }
                // Closing our end is what gives the child its end of input. Empty data gets here
                // with 0 >= 0 after the first round that finds the pipe writable.
                if (in_w && stdin_done >= data.size()) in_w.reset();
            }
        }
    }

    result.stdin_incomplete = options.stdin_data && stdin_done < options.stdin_data->size();
    // True only after poll failed with something other than EINTR; the other ways out of the loop
    // leave the child reaped.
    if (!exited) {
        // The child is gone only when its pipes closed early; reap it all the same.
        if (terminal) {
            ::kill(pid, SIGKILL);
        } else {
            ::kill(-pid, SIGKILL);
        }
        reap(pid, wait_status);
    }
    if (errors) read_back(errors.get(), result.err, options.output_cap, result.err_truncated);
    const auto status = ExitStatus::from_wait_status(wait_status);
    result.exit_code = status.code;
    result.signal = status.signal;
    return result;
}

}  // namespace parlox
