#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace parlox::runtime {

namespace detail {
struct TaskCore;
}

// Owns a changing set of tasks (a session's, a subsystem's, the connections):
// a task leaves the group as soon as it ends, so a long-lived group does not
// grow. Failures are logged as "task '<name>' failed: <what>". Used on the
// loop; abort_all and the destructor may run anywhere.
class TaskGroup {
public:
    TaskGroup(Executor ex, std::string name);
    ~TaskGroup();  // aborts what is left
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `body` in the group; false (and `body` never runs) once closed.
    bool spawn(std::string task_name, Task<void> body);
    // Like spawn, but `body` runs up to its first suspension inside this
    // call, which must be on the loop: a task that needs no wait is done
    // before the call returns, with no trip through the loop's queue.
    bool spawn_now(std::string task_name, Task<void> body);
    // One task of the group that can be stopped alone; it stays the group's
    // (abort_all and join see it). Empty once the task has ended.
    class Member {
    public:
        Member() = default;
        // As abort_all, for this task only; nothing once it has ended.
        void abort() const;

    private:
        friend class TaskGroup;
        explicit Member(std::weak_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
        std::weak_ptr<detail::TaskCore> core_;
    };
    // Like spawn, with the task's own stop; none (and `body` never runs) once closed.
    std::optional<Member> spawn_member(std::string task_name, Task<void> body);
    // Asks every task to stop at its current or next suspension point.
    void abort_all();
    // No more spawns.
    void close();
    // True once every task has ended, false when some are still running at
    // `deadline` (they are named in the log). It does not abort them.
    Task<bool> join(std::chrono::steady_clock::time_point deadline);
    std::size_t size() const;
    const std::string& name() const { return name_; }

private:
    struct State;
    std::optional<Member> add(std::string task_name, Task<void> body, bool now);
    Executor ex_;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace parlox::runtime
