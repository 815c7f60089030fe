#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace parlox::runtime {

// argv (never a shell), optional whole environment and working directory,
// and which of stdin/stdout/stderr are pipes (the others are /dev/null).
using ChildOptions = SpawnOptions;

// One end of a child's standard stream, awaitable on the loop.
class ChildPipe {
public:
    ChildPipe();
    ~ChildPipe();
    ChildPipe(ChildPipe&&) noexcept;
    ChildPipe& operator=(ChildPipe&&) noexcept;

    bool is_open() const;
    // What is there, up to the buffer's (non-empty) size; 0 at the end.
    // Cancellable (operation_aborted).
    Task<Result<std::size_t>> read_some(std::span<char> buffer);
    // Everything, or an error (the child closed its input: EPIPE). Cancellable.
    Task<Status> write_all(std::string_view bytes);
    // The child's stdin sees its end; a pending read or write is aborted.
    void close();

private:
    friend class AsyncChild;
    struct Impl;
    explicit ChildPipe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A child process on the loop: the leader of a new process group, reaped
// through a pidfd (no SIGCHLD handler, no thread). A child that is not reaped
// when the object goes, or whose wait is aborted, is killed with its group
// and reaped.
class AsyncChild {
public:
    // Fails when the program cannot be started; the error names it.
    static Result<AsyncChild> spawn(Executor ex, ChildOptions options);

    AsyncChild(AsyncChild&&) noexcept;
    AsyncChild& operator=(AsyncChild&&) noexcept;
    ~AsyncChild();

    pid_t pid() const;
    ChildPipe& stdin_pipe();
    ChildPipe& stdout_pipe();
    ChildPipe& stderr_pipe();

    // Until the child has ended. Aborting the waiting task kills the group.
    Task<Result<ExitStatus>> wait();
    // Like wait(); at the limit `at_limit` runs (to say what is about to
    // happen), then the group is killed and reaped, and the result is a
    // Timeout error. A grandchild holding the pipes open does not keep it
    // waiting.
    Task<Result<ExitStatus>> wait_for(std::chrono::steady_clock::duration limit,
                                      std::function<void()> at_limit = {});
    // SIGKILL to the whole group while the child is not reaped.
    void kill();
    // Lets the child go: from now on it is neither killed nor reaped, not by
    // an aborted wait and not when this object goes. For processes that may
    // outlive the daemon, such as the user's hooks at shutdown.
    void release();
    // Set once reaped.
    std::optional<ExitStatus> exit_status() const;

private:
    struct Impl;
    explicit AsyncChild(std::unique_ptr<Impl> impl);
    void kill_and_reap();
    // Until the child has ended; an abort leaves it running.
    Task<Result<ExitStatus>> reaped();
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::runtime
