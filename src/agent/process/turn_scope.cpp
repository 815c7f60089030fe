/*
 * Follows the processes of a turn until the last one has ended, and stops them on request. A turn
 * is seen in three ways: the child's process group, the descendants recorded by pid and start
 * time, and the control group of its scope if it has one. has_ended() wants all of them empty and
 * the child's exit published. reap_turn_child() publishes that exit and wait_for_exit() hands it
 * on, so a stop can succeed just when the reaping task runs beside it. stop_turn_scope() runs
 * escalate() through the turn's result cell, which refreshes the record, signals and polls.
 */
#include "agent/process/turn_scope.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "agent/process/scope.hpp"
#include "log/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

constexpr const char* kProcessTurnScopeLog = "parloxd::agent";
// A kernel file of a process or a control group: a stat line, a list of ids.
constexpr std::uint64_t kProcFileLimit = 1 << 20;

// The number goes to kill(2) for the group and the descendants, the name to systemctl for the
// scope.
struct StopSignal {
    int number;
    const char* name;
};
constexpr std::array<StopSignal, 3> kStopSignals = {{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}}};

// A small kernel file read whole; none when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path) {
    auto bytes = read_file_bytes(path, ReadLimit{kProcFileLimit, LinkRule::Follow});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The whole token must be a positive number that fits pid_t, so "12a", "0", "-5" and the empty
// token give none. This also sorts the process folders of /proc from entries such as "self".
std::optional<pid_t> parse_pid(std::string_view token) {
    pid_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || value <= 0) return std::nullopt;
    return value;
}

// The pieces handed to `take` are views into `text` and last no longer than it does.
template <typename F>
void for_each_token(std::string_view text, F&& take) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t')) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n' && text[pos] != '\t') ++pos;
        if (pos > start) take(text.substr(start, pos - start));
    }
}

// The children of every thread of `pid`, as the kernel lists them.
template <typename F>
void for_each_child(const std::string& proc_root, pid_t pid, F&& take) {
    const std::string tasks = proc_root + "/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const auto children = read_proc_file(tasks + "/" + entry->d_name + "/children");
        // A thread may end between the folder listing and this read; the others are still worth
        // reading.
        if (!children) continue;
        for_each_token(*children, [&](std::string_view token) {
            if (auto child = parse_pid(token)) take(*child);
        });
    }
    ::closedir(dir);
}

// Such a process still has a stat file but runs no more code, so it counts as ended.
bool is_gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Field 5 of a stat text: the third piece after the command name.
std::optional<pid_t> proc_stat_group(std::string_view stat) {
    // The last ')' is searched because the command name may hold one itself: "42 (a) b) S 1 40"
    // leaves "S 1 40", whose third piece is group 40.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<pid_t> group;
    int index = 0;
    for_each_token(stat.substr(close + 1), [&](std::string_view token) {
        // parse_pid refuses 0, so a process shown with group 0 yields none and
        // read_process_status() reports nothing for it.
        if (++index == 3) group = parse_pid(token);
    });
    return group;
}

std::string did_not_exit_text(pid_t pid) {
    return "its process " + std::to_string(pid) + " or one it started did not exit";
}

// Gives nothing when the whole turn has ended, else the text saying what did not. Each signal is
// followed by its own wait, cut short as soon as has_ended() holds.
runtime::Task<std::optional<std::string>> escalate(std::shared_ptr<TurnProcess> process, StopWaits waits) {
    TurnProcess& p = *process;
    const auto poll = p.access().timings.poll;
    std::optional<std::string> pending = did_not_exit_text(p.pid());
    for (std::size_t step = 0; step < kStopSignals.size() && pending; ++step) {
        const StopSignal& signal = kStopSignals[step];
        if (TurnScope* scope = p.scope()) {
            // The control group has to be known before has_ended() is asked, since an unknown one
            // counts as empty. Once found, further calls return at once.
            auto showing = scope->show();
            co_await std::move(showing);
        }
        // Recorded before the signal: when a parent dies its children move to another parent, and
        // the walk from the turn's process no longer finds them.
        p.refresh_descendants();
        if (p.has_ended()) {
            pending.reset();
            break;
        }
        log::debug(kProcessTurnScopeLog, "turn process {}: {} to its group, tree and scope", p.pid(), signal.name);
        // The three ways overlap on purpose: a child that made its own group is missed by the
        // first, one that lost its parent before it was recorded by the second, and a turn without
        // a scope has no third. A process may get the same signal more than once.
        p.signal_group(signal.number);
        p.signal_descendants(signal.number);
        if (TurnScope* scope = p.scope()) {
            auto killing = scope->kill(signal.name);
            co_await std::move(killing);
        }
        const auto deadline = std::chrono::steady_clock::now() + waits[step];
        for (;;) {
            p.refresh_descendants();
            if (p.has_ended()) {
                pending.reset();
                break;
            }
            // Tested after has_ended(), so there is a look even with a wait of zero, and one more
            // after the last sleep.
            if (std::chrono::steady_clock::now() >= deadline) break;
            auto sleeping = runtime::sleep_for(poll);
            co_await std::move(sleeping);
        }
    }
    // Done on success and failure alike, so the unit does not stay behind in the manager.
    if (TurnScope* scope = p.scope()) {
        auto stopping = scope->stop();
        co_await std::move(stopping);
    }
    // The hook is left unrun while something still lives.
    if (!pending) p.note_ended();
    co_return pending;
}

runtime::Task<void> stop_unread(std::shared_ptr<TurnProcess> process, std::string agent,
                                std::shared_ptr<RunningTurns> running, StopWaits waits) {
    auto stopping = stop_turn_scope(process, waits);
    const std::optional<std::string> text = co_await std::move(stopping);
    if (text) log::warn(kProcessTurnScopeLog, "agent '{}': stopping a turn nobody reads: {}", agent, *text);
    // The entry goes even when the stop failed, but a newer turn of the same agent stays.
    running->remove_if_same(agent, process.get());
}

// Makes sure the turn's exit is told even when its reaper never ran (its
// group was aborted before the task's first step): the waiter then ends.
struct ExitPromise {
    std::shared_ptr<TurnProcess> process;

    explicit ExitPromise(std::shared_ptr<TurnProcess> p) : process(std::move(p)) {}
    // Moving empties the source's pointer, so of all the moves on the way into the task just the
    // last holder publishes.
    ExitPromise(ExitPromise&&) noexcept = default;
    ExitPromise& operator=(ExitPromise&&) = delete;
    ~ExitPromise() {
        if (process && !process->exit_published()) process->publish_exit(fail("the daemon stopped waiting for it"));
    }
};

// Waits for the child's end through its pidfd and tells it. Aborted (the
// driver stops), the wait kills the child's group and reaps the child.
runtime::Task<void> reap(ExitPromise promise, runtime::AsyncChild child) {
    TurnProcess& process = *promise.process;
    std::optional<Result<ExitStatus>> exit;
    try {
        auto waiting = child.wait();
        Result<ExitStatus> status = co_await std::move(waiting);
        exit.emplace(std::move(status));
    } catch (...) {
        // The abort goes on after this. If the child has no status to tell, the promise's
        // destructor publishes a failure, so waiters end either way.
        if (auto status = child.exit_status()) process.publish_exit(*status);
        throw;
    }
    process.publish_exit(std::move(*exit));
}

}  // namespace

TurnScope::TurnScope(std::string unit, std::shared_ptr<const ServiceAccess> access)
    : unit_(std::move(unit)), access_(std::move(access)) {}

std::optional<std::filesystem::path> TurnScope::cgroup_path() const {
    std::lock_guard lock(mutex_);
    return cgroup_;
}

// Finds the scope's control group and keeps it; on any failure it stays unset and the next call
// asks again.
runtime::Task<void> TurnScope::show() {
    if (cgroup_path()) co_return;
    const std::filesystem::path& root = access_->tools.cgroup_root;
    if (!cgroup_v2_present(root)) co_return;
    auto asking = systemctl_user(access_, {"show", "--property=ControlGroup", "--value", unit_});
    const SystemctlResult answer = co_await std::move(asking);
    if (!answer) co_return;
    std::string_view path = utf8::trim(*answer);
    // The leading slashes must go, as joining an absolute path would drop the root:
    // "/user.slice/a.scope" becomes "/sys/fs/cgroup/user.slice/a.scope" with the default root. An
    // empty answer means no control group.
    if (!path.starts_with('/')) co_return;
    while (path.starts_with('/')) path.remove_prefix(1);
    // Taken after the wait for systemctl, not across it; hence the second test, as a concurrent
    // show() may have stored the path meanwhile.
    std::lock_guard lock(mutex_);
    if (!cgroup_) cgroup_ = root / std::string(path);
}

runtime::Task<void> TurnScope::kill(std::string signal_name) {
    std::string argument = "--signal=" + signal_name;
    auto sending = systemctl_user(access_, {"kill", argument, unit_});
    const SystemctlResult answer = co_await std::move(sending);
    // Not an error for the caller: the scope may have ended by itself, and has_processes() decides
    // whether the stop worked.
    if (!answer) log::debug(kProcessTurnScopeLog, "{}: {} not sent: {}", unit_, argument, answer.error());
}

runtime::Task<void> TurnScope::stop() {
    // With --no-block systemctl returns once the job is queued, so this does not wait for the unit
    // to go.
    auto stopping = systemctl_user(access_, {"stop", "--no-block", unit_});
    const SystemctlResult answer = co_await std::move(stopping);
    if (!answer) log::debug(kProcessTurnScopeLog, "{}: not stopped: {}", unit_, answer.error());
}

// False also means "not known": no control group found yet, or its file unreadable, as when the
// group was removed with its last process.
bool TurnScope::has_processes() const {
    const auto folder = cgroup_path();
    if (!folder) return false;
    const auto procs = read_proc_file((*folder / "cgroup.procs").string());
    return procs && !utf8::trim(*procs).empty();
}

std::optional<ProcessStatus> read_process_status(const std::filesystem::path& proc_root, pid_t pid) {
    // Read once for all three fields, so they describe the same process even if the pid changes
    // hands afterwards.
    const auto text = read_proc_file(proc_root.string() + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto state = proc_stat_state(*text);
    const auto start = proc_stat_start_time(*text);
    const auto group = proc_stat_group(*text);
    if (!state || !start || !group) return std::nullopt;
    return ProcessStatus{*state, *group, *start};
}

// A zombie stays in its group until its parent reaps it, which an init that
// never reaps (some containers) never does: the kernel's group probe alone
// would say such a group lives for ever.
bool group_has_living_member(const std::filesystem::path& proc_root, pid_t group, std::uint64_t min_start,
                             const std::vector<pid_t>& likely_members) {
    // `min_start` leaves out processes that began earlier, in clock ticks since boot; 0 accepts
    // all.
    const auto member = [&](pid_t pid) {
        const auto status = read_process_status(proc_root, pid);
        return status && status->group == group && !is_gone(status->state) && status->start_time >= min_start;
    };
    // Tried first because one hit saves reading the stat file of each process on the machine.
    for (const pid_t pid : likely_members) {
        if (member(pid)) return true;
    }
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return true;  // cannot tell: count it as living
    bool living = false;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = parse_pid(entry->d_name);
        if (pid && member(*pid)) {
            living = true;
            break;
        }
    }
    ::closedir(dir);
    return living;
}

// Unlike group_has_living_member(), an unreadable proc_root gives an empty list here: without pids
// there is nothing to act on.
std::vector<pid_t> living_group_members(const std::filesystem::path& proc_root, pid_t group, std::uint64_t min_start) {
    std::vector<pid_t> members;
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return members;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        const auto status = read_process_status(proc_root, *pid);
        if (status && status->group == group && !is_gone(status->state) && status->start_time >= min_start) {
            members.push_back(*pid);
        }
    }
    ::closedir(dir);
    return members;
}

bool process_environment_has(const std::filesystem::path& proc_root, pid_t pid, std::string_view entry) {
    // An environment passes ARG_MAX only with a raised stack limit; a mark
    // past the bound is not found, and the process is left alone.
    constexpr std::uint64_t kEnvironmentLimit = 4 << 20;
    const auto text = read_file_bytes(proc_root.string() + "/" + std::to_string(pid) + "/environ",
                                      ReadLimit{kEnvironmentLimit, LinkRule::Follow});
    // An empty entry is refused, as it would match an empty piece of the text.
    if (!text || entry.empty()) return false;
    const std::string_view all = *text;
    for (std::size_t at = 0; at < all.size();) {
        // Entries are compared whole between NUL bytes. In "A=1\0B=2\0" the pieces are 0 to 3 and
        // 4 to 7, so "B=2" matches and "B=" does not. Without a final NUL, find() gives npos and
        // min() cuts it to the text's end.
        const std::size_t end = std::min(all.find('\0', at), all.size());
        if (all.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

std::vector<StopStep> escalating_steps(const StopWaits& waits) {
    std::vector<StopStep> steps;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        steps.push_back(StopStep{kStopSignals[i].number, kStopSignals[i].name, waits[i]});
    }
    return steps;
}

// Skips SIGINT but keeps each signal's own wait: SIGTERM takes the second and SIGKILL the third, 2
// s each by default.
std::vector<StopStep> leftover_steps(const StopWaits& waits) {
    return {StopStep{SIGTERM, "SIGTERM", waits[1]}, StopStep{SIGKILL, "SIGKILL", waits[2]}};
}

// Asks `ended` before each signal, so nothing is sent once it holds, and once more after the last
// wait. With no steps it just gives that answer.
runtime::Task<bool> signal_until_ended(std::vector<StopStep> steps, std::chrono::steady_clock::duration poll,
                                       std::function<bool()> ended, std::function<void(const StopStep&)> send) {
    for (const StopStep& step : steps) {
        if (ended()) co_return true;
        send(step);
        const auto deadline = std::chrono::steady_clock::now() + step.wait;
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            auto sleeping = runtime::sleep_for(poll);
            co_await std::move(sleeping);
        }
    }
    co_return ended();
}

TurnProcess::TurnProcess(pid_t pid, std::unique_ptr<TurnScope> scope, std::shared_ptr<const ServiceAccess> access)
    : pid_(pid), scope_(std::move(scope)), access_(std::move(access)) {}

void TurnProcess::publish_exit(Result<ExitStatus> exit) {
    exit_.send_if_modified([&](std::optional<Result<ExitStatus>>& slot) {
        // The first exit told stays: the reaper and the promise's destructor may both try, and a
        // waiter must not see the result change.
        if (slot) return false;
        slot.emplace(std::move(exit));
        return true;
    });
}

bool TurnProcess::exit_published() const { return exit_.get().has_value(); }

std::optional<Result<ExitStatus>> TurnProcess::exit() const { return exit_.get(); }

// The caller holds descendants_mutex_. A pid alone is not enough, since the kernel reuses numbers;
// a recorded process counts when its start time still matches.
std::vector<pid_t> TurnProcess::live_descendants_locked() const {
    std::vector<pid_t> live;
    for (const ProcessId& id : descendants_) {
        const auto status = read_process_status(access_->tools.proc_root, id.pid);
        if (status && status->start_time == id.start_time && !is_gone(status->state)) live.push_back(id.pid);
    }
    return live;
}

std::vector<pid_t> TurnProcess::live_descendants() const {
    std::lock_guard lock(descendants_mutex_);
    return live_descendants_locked();
}

std::vector<ProcessId> TurnProcess::descendants() const {
    std::lock_guard lock(descendants_mutex_);
    return descendants_;
}

void TurnProcess::add_descendant(ProcessId id) {
    std::lock_guard lock(descendants_mutex_);
    if (std::ranges::find(descendants_, id) == descendants_.end()) descendants_.push_back(id);
}

// Walks the process tree and adds what it finds; ended entries are sorted out when the record is
// read. If 100 started 200 and 200 started 300, then 300 stays a starting point after 200 has
// ended, so its later children are found too.
void TurnProcess::refresh_descendants() {
    std::lock_guard lock(descendants_mutex_);
    const std::string proc_root = access_->tools.proc_root.string();
    std::vector<pid_t> stack;
    // Once the exit is published the child is reaped and its number may belong to a stranger,
    // whose children must not be recorded.
    if (!exit_published()) stack.push_back(pid_);
    for (const pid_t live : live_descendants_locked()) stack.push_back(live);
    std::unordered_set<pid_t> visited;
    while (!stack.empty()) {
        const pid_t id = stack.back();
        stack.pop_back();
        // A pid can be reached both as a recorded descendant and as a child; each is walked once.
        if (!visited.insert(id).second) continue;
        for_each_child(proc_root, id, [&](pid_t child) {
            const auto status = read_process_status(access_->tools.proc_root, child);
            if (!status) return;
            const ProcessId found{child, status->start_time};
            if (std::ranges::find(descendants_, found) == descendants_.end()) descendants_.push_back(found);
            stack.push_back(child);
        });
    }
}

bool TurnProcess::group_has_ended() const {
    if (!exit_published()) return false;
    const std::vector<pid_t> live = live_descendants();
    // kill(-1) would address every process the daemon may signal and kill(0) its own group, so
    // smaller numbers are not probed.
    if (pid_ >= 2) {
        // Signal 0 sends nothing and just tells whether the group exists. Zombies keep it in
        // existence, hence the closer look; an error other than ESRCH, such as EPERM, counts as
        // still living.
        if (::kill(-pid_, 0) == 0) {
            if (group_has_living_member(access_->tools.proc_root, pid_, 0, live)) return false;
        } else if (errno != ESRCH) {
            return false;
        }
    }
    return live.empty();
}

bool TurnProcess::has_ended() const {
    if (!group_has_ended()) return false;
    // A turn started without a scope is judged by its group and descendants alone.
    return scope_ ? !scope_->has_processes() : true;
}

// Keeps one hook; a later one replaces it.
void TurnProcess::on_ended(std::function<void()> hook) {
    std::lock_guard lock(ended_mutex_);
    on_ended_ = std::move(hook);
}

void TurnProcess::note_ended() {
    std::function<void()> hook;
    {
        std::lock_guard lock(ended_mutex_);
        // Taken out under the lock so that it runs once, and called after the lock is released so
        // that it may call on_ended() itself.
        hook = std::exchange(on_ended_, nullptr);
    }
    if (hook) hook();
}

void TurnProcess::signal_group(int signal) const {
    // The negative pid addresses the whole group. The daemon's own pid is ruled out, as that would
    // signal the daemon too.
    if (pid_ >= 2 && pid_ != ::getpid()) ::kill(-pid_, signal);
}

void TurnProcess::signal_descendants(int signal) const {
    std::lock_guard lock(descendants_mutex_);
    const pid_t self = ::getpid();
    // Liveness and start times are read again right here, so a recorded pid that now belongs to
    // another process is passed over.
    for (const pid_t id : live_descendants_locked()) {
        if (id > 1 && id != self) ::kill(id, signal);
    }
}

runtime::Task<Result<ExitStatus>> wait_for_exit(std::shared_ptr<TurnProcess> process) {
    auto exit = process->watch_exit();
    for (;;) {
        auto published = exit.get();
        // Looked at before is_closed(), so an exit published just before the channel closed is
        // still returned.
        if (published) co_return std::move(*published);
        if (exit.is_closed()) co_return fail("the exit of the turn process was never told");
        auto changed = exit.changed();
        co_await std::move(changed);
    }
}

runtime::Task<void> reap_turn_child(std::shared_ptr<TurnProcess> process, runtime::AsyncChild child) {
    // The promise is made here and not inside the task, so it publishes a failure even when the
    // task is dropped before its first step.
    return reap(ExitPromise(std::move(process)), std::move(child));
}

// Callers share one escalation and its result; the waits that count are those of the call that
// started it. The lambda's copy of the pointer keeps the turn alive meanwhile.
runtime::Task<std::optional<std::string>> stop_turn_scope(std::shared_ptr<TurnProcess> process, StopWaits waits) {
    auto& cell = process->stop_result();
    auto stopping = cell.get_or_run([process, waits] { return escalate(process, waits); });
    std::optional<std::string> result = co_await std::move(stopping);
    co_return result;
}

// Gives shared ownership, so the turn stays valid for the caller even if it is removed right
// after.
std::shared_ptr<TurnProcess> RunningTurns::get(std::string_view agent) const {
    std::lock_guard lock(mutex_);
    const auto found = turns_.find(agent);
    return found == turns_.end() ? nullptr : found->second;
}

void RunningTurns::insert(const std::string& agent, std::shared_ptr<TurnProcess> process) {
    std::lock_guard lock(mutex_);
    turns_.insert_or_assign(agent, std::move(process));
}

void RunningTurns::remove_if_same(std::string_view agent, const TurnProcess* process) {
    std::shared_ptr<TurnProcess> removed;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    const auto found = turns_.find(agent);
    // Compares the object and not just the name: a late clean-up of an old turn must not drop the
    // one that insert() has since put under the same agent.
    if (found != turns_.end() && found->second.get() == process) {
        removed = std::move(found->second);
        turns_.erase(found);
    }
}

// A copy taken under the lock, so the caller can wait on the turns while others are added or
// removed.
std::vector<std::pair<std::string, std::shared_ptr<TurnProcess>>> RunningTurns::all() const {
    std::lock_guard lock(mutex_);
    return {turns_.begin(), turns_.end()};
}

bool stop_unread_turn(runtime::TaskGroup& jobs, std::shared_ptr<TurnProcess> process, std::string agent,
                      std::shared_ptr<RunningTurns> running, StopWaits waits) {
    // Built before `agent` is moved into the task.
    std::string task_name = "agent '" + agent + "' unread turn stop";
    return jobs.spawn(std::move(task_name), stop_unread(std::move(process), std::move(agent), std::move(running), waits));
}

}  // namespace parlox::agent
