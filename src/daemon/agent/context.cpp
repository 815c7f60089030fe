/*
 * Builds the agents' shared state from the start-up setup, hands out its parts and takes them down
 * in order at shutdown. The constructor wires up two channels, whose receiving ends each go to one
 * taker, and the task groups for turns and for file writes. The status functions read the state
 * under a lock their caller holds, except agent_turn_status, which tries the lock itself. A
 * separate counter covers voice turns that are not in the table yet.
 */
#include "daemon/agent/context.hpp"

#include <stdexcept>

#include "agent/process/sweep.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace parlox::daemon {

// The map's operator[] adds an empty entry for a new name. Code that only wants to look uses find,
// which adds nothing.
AgentRuntime& AgentState::entry(const std::string& agent) { return runtime[agent]; }

const AgentRuntime* AgentState::find(std::string_view agent) const {
    const auto it = runtime.find(agent);
    return it == runtime.end() ? nullptr : &it->second;
}

namespace {

std::vector<AgentContext::Agent> share_agents(std::vector<config::ResolvedAgent> agents) {
    std::vector<AgentContext::Agent> out;
    out.reserve(agents.size());
    for (auto& a : agents) out.push_back(std::make_shared<const config::ResolvedAgent>(std::move(a)));
    return out;
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list. The
// writer uses the job group and the store path, so both must stay declared before it.
AgentContext::AgentContext(runtime::Executor executor, runtime::BlockingPool& pool, AgentSetup setup)
    : executor_(executor),
      agents_(share_agents(std::move(setup.agents))),
      store_path_(std::move(setup.store_path)),
      drivers_(std::move(setup.drivers)),
      driver_stops_(std::move(setup.driver_stops)),
      sweeper_(std::move(setup.sweeper)),
      state_(AgentState{.store = std::move(setup.store)}),
      write_jobs_(executor, "agents.json writes"),
      writer_(pool, write_jobs_, store_path_, std::move(setup.save)),
      tasks_(executor, "agent turns") {
    NoticeQueueSetup queue{.speak_replies = setup.speak_replies,
                           .agent_count = agents_.size(),
                           .desktop = std::move(setup.desktop),
                           .clock = std::move(setup.clock)};
    // Without agents nothing is ever sent to an overlay.
    if (!agents_.empty()) {
        auto [tx, rx] = runtime::make_unbounded_channel<AgentOverlayEvent>();
        queue.overlay_events = std::move(tx);
        overlay_receiver_.emplace(std::move(rx));
    }
    notices_ = std::make_shared<AgentNotices>(std::move(queue));
    // One slot is enough: a wake-up carries no data, and one that is already waiting makes the
    // watcher look again.
    auto [wake_tx, wake_rx] = runtime::make_channel<std::monostate>(1);
    background_wake_ = std::move(wake_tx);
    background_receiver_.emplace(std::move(wake_rx));
}

AgentContext::~AgentContext() = default;

AgentContext::Agent AgentContext::find_agent(std::string_view name) const {
    for (const auto& a : agents_)
        if (a->name == name) return a;
    return nullptr;
}

agent::HarnessDriver& AgentContext::driver_for(config::Harness harness) const {
    const auto it = drivers_.find(harness);
    // A null driver in the table counts as missing, so the reference returned below always has an
    // object behind it.
    if (it == drivers_.end() || !it->second)
        throw std::logic_error("no driver for the harness " + std::string(config::harness_name(harness)));
    return *it->second;
}

std::optional<runtime::Receiver<std::monostate>> AgentContext::take_background_wake() {
    // The exchange leaves the member empty, so a second caller gets nothing and the channel keeps
    // a single reader.
    return std::exchange(background_receiver_, {});
}

std::optional<runtime::Receiver<AgentOverlayEvent>> AgentContext::take_overlay_events() {
    return std::exchange(overlay_receiver_, {});
}

runtime::Task<void> AgentContext::stop(runtime::Deadline deadline) {
    // Aborted, a turn task skips its finishing steps: its record keeps
    // turn_running, and the next start follows the turn again.
    tasks_.close();
    tasks_.abort_all();
    auto joining = tasks_.join(deadline);
    co_await std::move(joining);
    // Drained only after the turns are joined, so that a snapshot a turn queued at the last moment
    // is still written. Every step shares the one deadline, and time spent early is missing later.
    auto draining = writer_.drain(deadline);
    co_await std::move(draining);
    write_jobs_.close();
    // The drivers come last, one after another, when the turn tasks that used them have been
    // joined.
    for (auto& stop_driver : driver_stops_) {
        auto stopping = stop_driver(deadline);
        co_await std::move(stopping);
    }
}

ipc::AgentInfo agent_info(const AgentState& state, const config::ResolvedAgent& agent) {
    ipc::AgentInfo info;
    info.name = agent.name;
    info.harness = std::string(config::harness_name(agent.harness));
    // Without an entry or a saved record the fields keep their defaults, so an agent that never
    // ran can be listed too.
    if (const auto* entry = state.find(agent.name)) info.phase = entry->phase;
    if (const auto it = state.store.agents.find(agent.name); it != state.store.agents.end()) {
        info.session = it->second.session_id;
        info.bg_id = it->second.bg_id;
    }
    return info;
}

std::vector<ipc::AgentInfo> agent_infos(const AgentState& state, const AgentContext& agents) {
    std::vector<ipc::AgentInfo> out;
    for (const auto& a : agents.agents()) out.push_back(agent_info(state, *a));
    return out;
}

// The counter must not be null. It is shared, so a mark may outlive the context that made it.
AgentContext::TurnStarting::TurnStarting(std::shared_ptr<std::atomic<std::uint32_t>> count)
    : count_(std::move(count)) {
    ++*count_;
}

AgentContext::TurnStarting& AgentContext::TurnStarting::operator=(TurnStarting&& other) noexcept {
    if (this != &other) {
        // The mark held so far is given back before the new one is taken over; otherwise the
        // counter would never return to zero.
        release();
        count_ = std::move(other.count_);
    }
    return *this;
}

void AgentContext::TurnStarting::release() {
    // Emptying the pointer first makes a repeated call harmless: an early release followed by the
    // destructor counts down once. A moved-from mark holds no pointer and counts down nothing.
    if (auto count = std::exchange(count_, nullptr)) --*count;
}

AgentTurnStatus agent_turn_status(AgentContext* agents) {
    if (!agents) return AgentTurnStatus::None;
    // Checked before the lock, because a voice turn in preparation has no entry in the table yet.
    if (agents->turn_starting()) return AgentTurnStatus::Running;
    auto locked = agents->state().try_lock();
    // Somebody else holds the state, so the answer is unknown. The caller gets a value of its own
    // for this instead of a wait or a false None.
    if (!locked) return AgentTurnStatus::Locked;
    // Only turns count; an agent that merely works in the background does not make the status
    // Running.
    for (const auto& [name, entry] : (*locked)->runtime)
        if (entry.turn) return AgentTurnStatus::Running;
    return AgentTurnStatus::None;
}

}  // namespace parlox::daemon
