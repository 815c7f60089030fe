/*
 * Tracks running coroutines in a map that each one leaves through its end callback, and lets a
 * joiner wait until the map is empty. The map, the id counter and the closed flag sit in a shared
 * State under the wait queue's mutex, so a callback or a suspended join does not depend on the
 * TaskGroup object. Closing only refuses new tasks; stopping and waiting are separate steps.
 */
#include "runtime/task_group.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wait_queue.hpp"

namespace parlox::runtime {

struct TaskGroup::State {
    WaitQueue queue;  // joiners, woken when the group empties
    std::map<std::uint64_t, std::shared_ptr<detail::TaskCore>> tasks;  // guarded by queue.mutex()
    std::uint64_t next_id = 0;
    bool closed = false;

    // Copies the pointers so that callers work without the mutex: the end callback locks it too,
    // and a task ending on a thread that already held it would deadlock.
    std::vector<std::shared_ptr<detail::TaskCore>> members() {
        std::lock_guard lk(queue.mutex());
        std::vector<std::shared_ptr<detail::TaskCore>> out;
        for (const auto& [id, core] : tasks) out.push_back(core);
        return out;
    }
};

TaskGroup::TaskGroup(Executor ex, std::string name)
    : ex_(std::move(ex)), name_(std::move(name)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
    // Closed first, so that no task can slip in after abort_all has taken its snapshot.
    close();
    abort_all();
}

bool TaskGroup::spawn(std::string task_name, Task<void> body) {
    return add(std::move(task_name), std::move(body), false).has_value();
}

bool TaskGroup::spawn_now(std::string task_name, Task<void> body) {
    return add(std::move(task_name), std::move(body), true).has_value();
}

std::optional<TaskGroup::Member> TaskGroup::spawn_member(std::string task_name, Task<void> body) {
    return add(std::move(task_name), std::move(body), false);
}

void TaskGroup::Member::abort() const {
    if (auto core = core_.lock()) detail::abort_core(core);
}

std::optional<TaskGroup::Member> TaskGroup::add(std::string task_name, Task<void> body, bool now) {
    auto core = std::make_shared<detail::TaskCore>(std::move(task_name));
    {
        std::lock_guard lk(state_->queue.mutex());
        if (state_->closed) return std::nullopt;
        const std::uint64_t id = state_->next_id++;
        // Weak, because State owns the core through the map and a strong pointer here would close
        // an ownership cycle.
        core->on_end = [group = std::weak_ptr<State>(state_), id] {
            const auto st = group.lock();
            if (!st) return;
            std::lock_guard lk(st->queue.mutex());
            st->tasks.erase(id);
            if (st->tasks.empty()) st->queue.wake_all_locked();
        };
        state_->tasks.emplace(id, core);
    }
    // Started only after registration and outside the lock: with Start::Now the body may end
    // inside this call, and its callback must lock the mutex and find its entry.
    detail::spawn_core(ex_, core, std::move(body), now ? detail::Start::Now : detail::Start::Posted);
    return Member(core);
}

void TaskGroup::abort_all() {
    for (const auto& core : state_->members()) detail::abort_core(core);
}

void TaskGroup::close() {
    std::lock_guard lk(state_->queue.mutex());
    state_->closed = true;
}

Task<bool> TaskGroup::join(std::chrono::steady_clock::time_point deadline) {
    // Held in the coroutine frame, so nothing after the suspension reads the TaskGroup.
    const auto st = state_;
    const std::string group = name_;
    const auto ended = [&] { return st->tasks.empty(); };
    {
        std::lock_guard lk(st->queue.mutex());
        if (ended()) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
        auto in_time = co_await with_timeout(deadline - now, st->queue.wait(ended));
        if (in_time) co_return true;
    }
    std::string names;
    for (const auto& core : st->members()) names += (names.empty() ? "" : ", ") + core->name;
    if (names.empty()) co_return true;
    log::warn("parloxd::runtime", "tasks of '{}' still running at the deadline: {}", group, names);
    co_return false;
}

std::size_t TaskGroup::size() const {
    std::lock_guard lk(state_->queue.mutex());
    return state_->tasks.size();
}

}  // namespace parlox::runtime
