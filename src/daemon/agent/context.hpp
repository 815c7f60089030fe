#pragma once

// The daemon's agent state, built once at start: the resolved agents, one
// driver per harness, the saved sessions, the run-time table of turns and
// phases, the pending hook events, the notice queue and the overlay event
// channel. It owns every turn task and every write of agents.json.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/driver.hpp"
#include "agent/progress.hpp"
#include "agent/store.hpp"
#include "agent/store_writer.hpp"
#include "config/agent_config.hpp"
#include "daemon/agent/notices.hpp"
#include "daemon/agent/overlay_event.hpp"
#include "ipc/payloads.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task_group.hpp"

namespace parlox::agent {
class ScopeSweeper;
}
namespace parlox::runtime {
class BlockingPool;
}

namespace parlox::daemon {

struct DaemonState;

// The turn an agent runs now.
struct RunningTurn {
    std::uint64_t number = 0;  // unique within this daemon run
    std::string prompt;
    SteadyInstant started{};
    agent::TurnSink sink;
    runtime::Sender<agent::HookMessage> hooks;  // holds at most kTurnHookLimit
    std::uint64_t hooks_dropped = 0;
    runtime::TaskGroup::Member task;
    agent::ProgressTracker progress{config::Feedback::Brief};
};

// One agent's entry of the run-time table: created empty the first time it
// changes, then kept for the daemon's life.
struct AgentRuntime {
    std::optional<RunningTurn> turn;
    ipc::AgentPhase phase = ipc::AgentPhase::Idle;
    std::optional<std::string> waiting_text;
    // The last turn's reply when it was read from the transcript, so that
    // its late Stop hook is not said twice.
    std::optional<std::string> waiting_reply;
    bool background = false;  // its session works on its own
};

// A hook event no session claimed yet.
struct PendingHookEvent {
    json::Value payload;
    SteadyInstant received_at{};
};

// What the state lock guards.
struct AgentState {
    agent::AgentStore store;
    std::map<std::string, AgentRuntime, std::less<>> runtime;
    std::deque<PendingHookEvent> pending_hooks;  // oldest first
    std::uint64_t next_turn = 0;

    // The agent's entry, created empty when missing.
    AgentRuntime& entry(const std::string& agent);
    const AgentRuntime* find(std::string_view agent) const;
};

// The pending hook queue keeps at most this many events, none this old.
inline constexpr std::size_t kPendingHookLimit = 32;
inline constexpr std::chrono::seconds kPendingHookAge{120};
// A running turn's hook events not yet taken by its driver: past this many,
// a new one is dropped (logged). A hook sends a few events a turn; a flood of
// agent-event requests stays bounded.
inline constexpr std::size_t kTurnHookLimit = 256;

using DriverTable = std::map<config::Harness, std::shared_ptr<agent::HarnessDriver>>;
// Stops a driver's children at shutdown.
using DriverStop = std::function<runtime::Task<void>(runtime::Deadline)>;

// Everything start_agents made; tests build their own.
struct AgentSetup {
    std::vector<config::ResolvedAgent> agents;  // in configuration order
    std::optional<std::filesystem::path> store_path;
    agent::AgentStore store;
    DriverTable drivers;
    std::vector<DriverStop> driver_stops;
    std::shared_ptr<agent::ScopeSweeper> sweeper;
    bool speak_replies = false;
    DesktopNotice desktop;
    SteadyClock clock;  // empty: steady_clock::now
    agent::SaveFunction save = agent::save_agent_store;
};

class AgentContext final : public runtime::Subsystem, public std::enable_shared_from_this<AgentContext> {
public:
    AgentContext(runtime::Executor executor, runtime::BlockingPool& pool, AgentSetup setup);
    ~AgentContext() override;
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    std::string_view subsystem_name() const override { return "agents"; }
    // The turn tasks are aborted without their finishing steps (a running
    // turn stays marked in agents.json for the next start) and joined; the
    // queued writes drain (at most 2 s); then the drivers stop their children.
    runtime::Task<void> stop(runtime::Deadline deadline) override;

    using Agent = std::shared_ptr<const config::ResolvedAgent>;
    const std::vector<Agent>& agents() const { return agents_; }
    Agent find_agent(std::string_view name) const;
    // Every resolved agent's harness has one; asking for another is a bug.
    agent::HarnessDriver& driver_for(config::Harness harness) const;

    runtime::AsyncGuarded<AgentState>& state() { return state_; }
    AgentNotices& notices() { return *notices_; }
    const std::shared_ptr<AgentNotices>& shared_notices() const { return notices_; }
    // A numbered snapshot of the store goes to agents.json; call it with the
    // state lock held, right after the change. Without a data folder the
    // store lives in memory only and nothing is written.
    std::uint64_t persist_store(const agent::AgentStore& store) {
        return store_path_ ? writer_.persist_store(store) : 0;
    }
    agent::StoreWriter& writer() { return writer_; }
    const std::optional<std::filesystem::path>& store_path() const { return store_path_; }
    const std::shared_ptr<agent::ScopeSweeper>& sweeper() const { return sweeper_; }

    // Turn tasks and the start-up's agent tasks.
    runtime::TaskGroup& tasks() { return tasks_; }
    runtime::Executor executor() const { return executor_; }
    SteadyInstant now() const { return notices_->now(); }

    // The watcher of sessions that work on their own looks again.
    void wake_background() { background_wake_.try_send(std::monostate{}); }
    std::optional<runtime::Receiver<std::monostate>> take_background_wake();
    // The overlay feed's end of the event channel, taken once.
    std::optional<runtime::Receiver<AgentOverlayEvent>> take_overlay_events();

    // Marks a voice turn as being prepared while it lives: from its press
    // until the text is handed over, or the turn ends without one.
    class TurnStarting {
    public:
        TurnStarting() = default;
        explicit TurnStarting(std::shared_ptr<std::atomic<std::uint32_t>> count);
        TurnStarting(TurnStarting&& other) noexcept = default;
        TurnStarting& operator=(TurnStarting&& other) noexcept;
        ~TurnStarting() { release(); }
        void release();

    private:
        std::shared_ptr<std::atomic<std::uint32_t>> count_;
    };
    TurnStarting mark_turn_starting() { return TurnStarting(turn_starting_); }
    bool turn_starting() const { return turn_starting_->load() > 0; }

    // The daemon's session lock (dictation and read-aloud state), linked
    // once by start-up; none before that.
    void link_session_lock(std::weak_ptr<runtime::AsyncGuarded<DaemonState>> lock) { session_lock_ = std::move(lock); }
    std::shared_ptr<runtime::AsyncGuarded<DaemonState>> session_lock() const { return session_lock_.lock(); }

private:
    runtime::Executor executor_;
    std::vector<Agent> agents_;
    std::optional<std::filesystem::path> store_path_;
    DriverTable drivers_;
    std::vector<DriverStop> driver_stops_;
    std::shared_ptr<agent::ScopeSweeper> sweeper_;
    std::optional<runtime::Receiver<AgentOverlayEvent>> overlay_receiver_;
    std::shared_ptr<AgentNotices> notices_;
    runtime::AsyncGuarded<AgentState> state_;
    runtime::Sender<std::monostate> background_wake_;
    std::optional<runtime::Receiver<std::monostate>> background_receiver_;
    // The writer's jobs have a group of their own: its drain aborts the whole
    // group, which must not reach the turns.
    runtime::TaskGroup write_jobs_;
    agent::StoreWriter writer_;
    runtime::TaskGroup tasks_;
    std::shared_ptr<std::atomic<std::uint32_t>> turn_starting_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::weak_ptr<runtime::AsyncGuarded<DaemonState>> session_lock_;
};

using SharedAgents = std::shared_ptr<AgentContext>;

// One agent's status for the `agents` reply; with the state locked, so the
// phase and the saved session belong to one moment.
ipc::AgentInfo agent_info(const AgentState& state, const config::ResolvedAgent& agent);
std::vector<ipc::AgentInfo> agent_infos(const AgentState& state, const AgentContext& agents);

// Whether a turn runs, for `info` and the profile switch: never waits. A
// voice turn being prepared counts as running.
enum class AgentTurnStatus { None = 0, Running = 1, Locked = 2 };
AgentTurnStatus agent_turn_status(AgentContext* agents);

}  // namespace parlox::daemon
