/*
 * Starts a child process, wraps its pidfd and pipe ends in Asio descriptors and awaits them on the
 * loop. Waiting tries a waitpid that does not block and, while the child runs, sleeps until the
 * pidfd turns readable. The stored exit status is shared by these paths: once it is set, the pid
 * is neither signalled nor waited for again. The inner wait leaves the child alone when aborted;
 * the public waits built on it add the kill and the reap.
 */
#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "runtime/asio.hpp"
#include "runtime/timeout.hpp"

namespace parlox::runtime {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Non-blocking mode is what lets write_all call ::write on the loop: a full pipe then answers
// EAGAIN instead of stalling the thread. The flags already set are kept.
Descriptor adopt(const Executor& ex, UniqueFd fd) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return Descriptor(asio_executor(ex), fd.release());
}

}  // namespace

struct ChildPipe::Impl {
    Impl(Descriptor d, std::string w) : fd(std::move(d)), what(std::move(w)) {}
    Descriptor fd;
    std::string what;  // "the output of sh"
};

ChildPipe::ChildPipe() = default;
ChildPipe::ChildPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildPipe::~ChildPipe() = default;
ChildPipe::ChildPipe(ChildPipe&&) noexcept = default;
ChildPipe& ChildPipe::operator=(ChildPipe&&) noexcept = default;

bool ChildPipe::is_open() const { return impl_ && impl_->fd.is_open(); }

void ChildPipe::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->fd.close(ignored);
}

Task<Result<std::size_t>> ChildPipe::read_some(std::span<char> buffer) {
    if (!is_open()) co_return fail("this stream of the child is closed or not a pipe");
    auto [ec, n] = co_await impl_->fd.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                       asio::as_tuple(use_task));
    if (!ec) co_return n;
    // The end of the stream is a result of 0 bytes, not an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    // An abort goes on as an exception, so that it ends the waiting task instead of looking like a
    // failed read.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::unexpected(Error("cannot read " + impl_->what).with_cause(ec.message()));
}

// `bytes` is only a view: the caller keeps the memory alive until the task has ended.
Task<Status> ChildPipe::write_all(std::string_view bytes) {
    if (!is_open()) co_return fail("this stream of the child is closed or not a pipe");
    while (!bytes.empty()) {
        ssize_t n;
        int err;
        {
            // Our own write: Asio's would raise SIGPIPE when the child has gone.
            SigpipeBlock no_sigpipe;
            n = ::write(impl_->fd.native_handle(), bytes.data(), bytes.size());
            // Copied at once, before leaving the scope can overwrite errno.
            err = errno;
        }
        if (n > 0) {
            // A pipe may take only part: of 100 bytes with room for 60, n is 60 and the next round
            // offers the last 40.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && err == EAGAIN) {
            // The pipe is full: sleep until the child has read some. EINTR matches no branch here
            // and simply tries again.
            co_await impl_->fd.async_wait(Descriptor::wait_write, use_task);
        } else if (n < 0 && err != EINTR) {
            co_return std::unexpected(Error::from_errno("cannot write to " + impl_->what, err));
        }
    }
    co_return Status{};
}

struct AsyncChild::Impl {
    Impl(pid_t p, std::string prog, Descriptor pfd) : pid(p), program(std::move(prog)), pidfd(std::move(pfd)) {}

    // The status once the child has ended; none while it runs.
    Result<std::optional<ExitStatus>> try_reap() {
        // A child can be reaped only once, so later calls answer from the stored status; another
        // waitpid would fail with ECHILD.
        if (status) return status;
        int st = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = ExitStatus::from_wait_status(st);
                return status;
            }
            // With WNOHANG, 0 means the child exists but has not ended.
            if (r == 0) return std::nullopt;
            if (errno != EINTR) return std::unexpected(Error::from_errno("cannot wait for " + program, errno));
        }
    }

    pid_t pid;
    std::string program;
    Descriptor pidfd;
    std::optional<ExitStatus> status;
    bool released = false;
    ChildPipe in, out, err;
};

AsyncChild::AsyncChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncChild::AsyncChild(AsyncChild&&) noexcept = default;

AsyncChild& AsyncChild::operator=(AsyncChild&& o) noexcept {
    if (this != &o) {
        // The child held so far would lose its only owner, so it is ended first. The check above
        // keeps a self-assignment from killing the child it should keep.
        kill_and_reap();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

AsyncChild::~AsyncChild() { kill_and_reap(); }

Result<AsyncChild> AsyncChild::spawn(Executor ex, ChildOptions options) {
    auto sp = spawn_process(options);
    if (!sp) return std::unexpected(sp.error());
    const std::string& program = options.argv.front();
    UniqueFd pidfd = open_pidfd(sp->pid);
    if (!pidfd) {
        // Saved before kill and waitpid can change errno. The child is already running at this
        // point, so it is killed with its group and reaped, leaving no zombie behind.
        const int e = errno;
        ::kill(-sp->pid, SIGKILL);
        int st;
        while (::waitpid(sp->pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(Error::from_errno("cannot watch " + program + " for its end", e));
    }
    auto impl = std::make_unique<Impl>(sp->pid, program, Descriptor(asio_executor(ex), pidfd.release()));
    const auto pipe = [&](UniqueFd fd, const std::string& what) {
        // A stream that was not made a pipe gets a ChildPipe without an Impl, which reports itself
        // closed and fails reads and writes with an error.
        if (!fd) return ChildPipe();
        return ChildPipe(std::make_unique<ChildPipe::Impl>(adopt(ex, std::move(fd)), what + program));
    };
    impl->in = pipe(std::move(sp->stdin_fd), "the input of ");
    impl->out = pipe(std::move(sp->stdout_fd), "the output of ");
    impl->err = pipe(std::move(sp->stderr_fd), "the error output of ");
    return AsyncChild(std::move(impl));
}

pid_t AsyncChild::pid() const { return impl_->pid; }
ChildPipe& AsyncChild::stdin_pipe() { return impl_->in; }
ChildPipe& AsyncChild::stdout_pipe() { return impl_->out; }
ChildPipe& AsyncChild::stderr_pipe() { return impl_->err; }
std::optional<ExitStatus> AsyncChild::exit_status() const { return impl_ ? impl_->status : std::nullopt; }

void AsyncChild::kill() {
    // After the reap the number may belong to someone else.
    if (impl_ && !impl_->status && !impl_->released) ::kill(-impl_->pid, SIGKILL);
}

void AsyncChild::release() {
    if (impl_) impl_->released = true;
}

void AsyncChild::kill_and_reap() {
    // A released child stops here as well, so an aborted wait leaves it running.
    if (!impl_ || impl_->status || impl_->released) return;
    kill();
    int st = 0;
    // SIGKILL cannot be ignored: this waits only for the kernel to end it.
    while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
    }
    impl_->status = ExitStatus::from_wait_status(st);
}

Task<Result<ExitStatus>> AsyncChild::reaped() {
    Impl& c = *impl_;
    for (;;) {
        auto status = c.try_reap();
        if (!status) co_return std::unexpected(status.error());
        if (*status) co_return **status;
        // The pidfd turns readable when the child ends, but that does not reap it: the next
        // round's waitpid collects the status.
        co_await c.pidfd.async_wait(Descriptor::wait_read, use_task);
    }
}

Task<Result<ExitStatus>> AsyncChild::wait() {
    try {
        auto ended = reaped();
        co_return co_await std::move(ended);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    // Aborted: the child goes with its group.
    kill_and_reap();
    // Thrown only after the reap, so the caller sees its own cancellation once the child is gone.
    throw boost::system::system_error(asio::error::operation_aborted);
}

Task<Result<ExitStatus>> AsyncChild::wait_for(std::chrono::steady_clock::duration limit,
                                              std::function<void()> at_limit) {
    bool aborted = false;
    try {
        // At the limit the race leaves the child running, for `at_limit`
        // to speak before the kill.
        auto race = with_timeout(limit, reaped());
        auto outcome = co_await std::move(race);
        // Empty when the limit came first. An outcome that is present may still hold the error of
        // a failed waitpid.
        if (outcome) co_return std::move(*outcome);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        aborted = true;
    }
    if (aborted) {
        kill_and_reap();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (at_limit) at_limit();
    // The child may have ended by itself while at_limit ran. Its pid stays reserved until the
    // reap, so the kill cannot hit a stranger; the result is a Timeout all the same, with the real
    // status left in exit_status().
    kill_and_reap();
    co_return std::unexpected(
        Error(impl_->program + " " + timeout_message(limit) + " and was killed", ErrorKind::Timeout));
}

}  // namespace parlox::runtime
