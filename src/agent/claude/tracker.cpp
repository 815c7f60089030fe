/*
 * Tells when a background Claude Code run has really ended, by checking the session list against
 * processes read from /proc. Code that finds a run in a listing hands its entry to the shared
 * process map, and the waits ask that map whether the run's process still lives, even when the
 * list no longer names it. The map's mutex is taken inside the tracker's own methods, so no wait
 * sleeps while holding it. stop_and_wait sends the stop first and then polls until the run is gone
 * or the deadline passes.
 */
#include "agent/claude/tracker.hpp"

#include <algorithm>

#include "agent/claude/args.hpp"
#include "agent/process/scope.hpp"
#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "util/file_bytes.hpp"

namespace parlox::agent {

namespace {

constexpr std::string_view kClaudeTrackerLog = "parloxd::agent";

using Clock = std::chrono::steady_clock;

// Reads /proc anew at each call. If pid 4242 was remembered with start time 1000 and the file now
// gives 5000, the pid belongs to another process and the answer is false.
bool still_runs(const ProcessIdentity& known, const std::filesystem::path& proc_root) {
    const auto now = read_process_identity(known.pid, proc_root);
    return now && now->start_time == known.start_time;
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(std::int32_t pid, const std::filesystem::path& proc_root) {
    const auto text = read_file_bytes(proc_root / std::to_string(pid) / "stat", ReadLimit{1 << 16, LinkRule::Follow});
    if (!text) return std::nullopt;
    const std::string& stat = *text;
    const auto state = proc_stat_state(stat);
    // An exited process keeps its stat file until its parent collects it. Counting Z as running
    // would hold the waits until their deadline although the run has ended.
    if (!state || *state == 'X' || *state == 'Z' || *state == 'x') return std::nullopt;
    const auto start = proc_stat_start_time(stat);
    if (!start) return std::nullopt;
    return ProcessIdentity{pid, *start};
}

ClaudeSessionTracker::ClaudeSessionTracker(std::shared_ptr<const ClaudeSetup> s)
    : processes(std::make_shared<SessionProcesses>()), setup(std::move(s)) {}

void ClaudeSessionTracker::remember_session_process(std::string_view bg_id, const SessionEntry& entry) const {
    if (!entry.pid) return;
    std::lock_guard lock(processes->mutex);
    auto found = processes->by_bg.find(bg_id);
    if (found == processes->by_bg.end()) {
        found = processes->by_bg.emplace(std::string(bg_id), std::vector<ProcessIdentity>{}).first;
    }
    auto& known = found->second;
    // The same run is met again at later polls, so a known pid is neither added twice nor read
    // again.
    const bool seen = std::ranges::any_of(known, [&](const ProcessIdentity& p) { return p.pid == *entry.pid; });
    if (!seen) {
        if (const auto identity = read_process_identity(*entry.pid, setup->tools.proc_root)) known.push_back(*identity);
    }
    // If the process could not be read, the vector made above is still empty. Removing it keeps
    // the rule that a bg id in the map has at least one process, which has_session_processes
    // relies on.
    if (known.empty()) processes->by_bg.erase(found);
}

bool ClaudeSessionTracker::session_process_alive(std::string_view bg_id) const {
    std::lock_guard lock(processes->mutex);
    const auto found = processes->by_bg.find(bg_id);
    // An unknown bg id counts as not alive, so a run never seen with a process does not hold up
    // the waits.
    if (found == processes->by_bg.end()) return false;
    return std::ranges::any_of(found->second,
                               [&](const ProcessIdentity& p) { return still_runs(p, setup->tools.proc_root); });
}

void ClaudeSessionTracker::forget_session_processes(std::string_view bg_id) const {
    std::lock_guard lock(processes->mutex);
    const auto found = processes->by_bg.find(bg_id);
    if (found != processes->by_bg.end()) processes->by_bg.erase(found);
}

bool ClaudeSessionTracker::has_session_processes(std::string_view bg_id) const {
    std::lock_guard lock(processes->mutex);
    return processes->by_bg.contains(bg_id);
}

Activity listed_activity(const ClaudeSessionTracker& tracker, const SessionList& list, std::string_view bg_id) {
    const auto entry = find_session_entry(list, bg_id);
    // Asking for the activity thereby also gathers the pids that a later stop has to wait for.
    if (entry) tracker.remember_session_process(bg_id, *entry);
    return entry_activity(entry);
}

runtime::Task<bool> wait_for_session_exit(const ClaudeSessionTracker& tracker, std::string bg_id,
                                          Clock::time_point started) {
    for (;;) {
        // The processes are tested before the deadline, so a run that exits during the last pause
        // still counts as exited.
        if (!tracker.session_process_alive(bg_id)) {
            tracker.forget_session_processes(bg_id);
            co_return true;
        }
        // Time counts from the caller's start: if the listing rounds have used 7 of the 10
        // seconds, 3 are left here.
        if (Clock::now() - started >= tracker.stop_deadline) co_return false;
        co_await runtime::sleep_for(tracker.exit_poll);
    }
}

runtime::Task<std::optional<SessionList>> list_for_wait(const config::ResolvedAgent& agent,
                                                        const ClaudeSessionTracker& tracker) {
    auto listing = list_claude_sessions(*tracker.setup, agent, tracker.setup->timings.claude_list_limit);
    SessionListResult list = co_await std::move(listing);
    if (!list) {
        log::debug(kClaudeTrackerLog, "agent '{}': {}", agent.name, list.error());
        co_return std::nullopt;
    }
    co_return std::move(*list);
}

runtime::Task<bool> wait_until_listed(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                      std::string bg_id, bool with_process) {
    const auto started = Clock::now();
    for (;;) {
        auto listing = list_for_wait(agent, tracker);
        const std::optional<SessionList> list = co_await std::move(listing);
        // A failed listing is treated like one without the run: both are tried again until the
        // deadline.
        if (list) {
            if (const auto entry = find_session_entry(*list, bg_id)) {
                tracker.remember_session_process(bg_id, *entry);
                if (!with_process || entry->has_pid) co_return true;
            }
        }
        // This test follows a listing, so at least one is made. With the default 5 s and 250 ms
        // there are at most about 20 pauses.
        if (Clock::now() - started >= tracker.copy_list_deadline) co_return false;
        co_await runtime::sleep_for(tracker.list_poll);
    }
}

runtime::Task<StoppedResult> ensure_last_run_stopped(const config::ResolvedAgent& agent,
                                                     const ClaudeSessionTracker& tracker, std::string bg_id) {
    const auto started = Clock::now();
    for (;;) {
        auto listing = list_for_wait(agent, tracker);
        const std::optional<SessionList> list = co_await std::move(listing);
        if (!list) {
            // Logged; the wait goes on.
        } else if (const auto entry = find_session_entry(*list, bg_id); !entry) {
            // Absence from the list does not prove the end, so the remembered processes decide.
            // True can also come on a later round, when the run drops out of the list while it is
            // polled.
            if (!tracker.session_process_alive(bg_id)) {
                tracker.forget_session_processes(bg_id);
                co_return true;
            }
            log::debug(kClaudeTrackerLog, "agent '{}': bg {} is not listed, but its process still runs", agent.name, bg_id);
        } else if (entry->has_pid) {
            // Claude Code still counts the run as running.
            tracker.remember_session_process(bg_id, *entry);
        } else {
            // Listed without a pid, the run has only its remembered processes left to wait for.
            // Passing on the same start time makes both waits share one deadline; if this one runs
            // out, the check below ends the loop.
            auto waiting = wait_for_session_exit(tracker, bg_id, started);
            const bool exited = co_await std::move(waiting);
            if (exited) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
                log::debug(kClaudeTrackerLog, "agent '{}': bg {} exited {} ms after the stop", agent.name, bg_id, ms);
                co_await runtime::sleep_for(tracker.settle_pause);
                co_return false;
            }
        }
        if (Clock::now() - started >= tracker.stop_deadline) break;
        co_await runtime::sleep_for(tracker.list_poll);
    }
    log::warn(kClaudeTrackerLog, "agent '{}': bg {} still runs {} s after `claude stop`", agent.name, bg_id,
              std::chrono::duration_cast<std::chrono::seconds>(tracker.stop_deadline).count());
    co_return std::unexpected("Agent '" + agent.name +
                              "': Claude Code did not stop the session's last run in time, so this turn was not "
                              "sent. Try it again in a moment.");
}

runtime::Task<StoppedResult> stop_and_wait(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                           std::string bg_id) {
    auto stopping = stop_claude_session(*tracker.setup, agent, bg_id);
    const DriverStatus stopped = co_await std::move(stopping);
    // A failed stop does not settle the matter, since the run may already be gone; the polling
    // below decides.
    if (!stopped) log::debug(kClaudeTrackerLog, "agent '{}': {}", agent.name, stopped.error());
    auto waiting = ensure_last_run_stopped(agent, tracker, std::move(bg_id));
    StoppedResult result = co_await std::move(waiting);
    co_return result;
}

// Unlike stop_and_wait, this returns the status of the stop itself and does not wait for the run
// to exit.
runtime::Task<DriverStatus> stop_when_listed(const config::ResolvedAgent& agent, const ClaudeSessionTracker& tracker,
                                             std::string bg_id) {
    auto waiting = wait_until_listed(agent, tracker, bg_id, true);
    const bool found = co_await std::move(waiting);
    if (!found) {
        log::debug(kClaudeTrackerLog, "agent '{}': bg {} is not listed with a process after the resume; stopping it anyway",
                   agent.name, bg_id);
    }
    auto stopping = stop_claude_session(*tracker.setup, agent, std::move(bg_id));
    DriverStatus result = co_await std::move(stopping);
    co_return result;
}

ClaudeDriver::ClaudeDriver(runtime::Executor executor, const std::filesystem::path& hook_program,
                           const std::filesystem::path& socket_path, std::shared_ptr<const ClaudeSetup> setup)
    : hook_command(build_hook_command(hook_program, socket_path)),
      tracker(std::move(setup)),
      scoped(runs_inside_service()),
      launches(executor, "claude launches") {
    // The setup parameter has been moved into the tracker by now, so the timings are read through
    // tracker.setup, which must not be null. They replace the defaults given in the class.
    watch_interval = tracker.setup->timings.claude_watch_interval;
    done_grace = tracker.setup->timings.claude_done_grace;
}

}  // namespace parlox::agent
