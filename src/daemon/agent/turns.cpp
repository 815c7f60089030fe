/*
 * Carries an agent's turn from the prompt to the spoken reply. start_turn decides whether a turn
 * may begin, spawn_turn_task numbers and registers it, and turn_task runs the driver beside a
 * follower of its events before finish_turn clears the turn and announces the result. The shared
 * state is touched under the agents' state lock, and a turn's events and end count only while its
 * number is still the current one, so a replaced turn changes nothing. Work that a session does
 * without a turn is tracked by the background flag.
 */
#include "daemon/agent/turns.hpp"

#include <variant>

#include "agent/spoken.hpp"
#include "daemon/agent/hooks.hpp"
#include "log/log.hpp"
#include "runtime/pair.hpp"
#include "runtime/watch.hpp"
#include "util/file_bytes.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kAgentTurnsLog = "parloxd::agent";

using agent::TurnEvent;
using agent::TurnOutcome;

// The turn's start on the monotonic clock: as old as its request says by
// the wall clock, so a restored turn keeps its age; now when the start time
// is unknown or in the future.
SteadyInstant turn_start_instant(SteadyInstant now, agent::UtcTime requested) {
    // A zero time stands for "unknown".
    if (requested.time_since_epoch().count() == 0) return now;
    const auto age = agent::utc_now() - requested;
    if (age <= agent::UtcTime::duration::zero()) return now;
    const auto since_epoch = now.time_since_epoch();
    const auto steady_age = std::chrono::duration_cast<SteadyInstant::duration>(age);
    // With a request 90 s old and a steady clock at 1000 s, the turn starts at 910 s. If the clock
    // stands at only 60 s, as after a reboot, the age does not fit, and the clock's own zero is
    // used instead of a negative instant.
    return steady_age >= since_epoch ? SteadyInstant{} : now - steady_age;
}

// The turn's entry, while `number` is still the agent's current turn.
AgentRuntime* current_entry(AgentState& state, std::string_view agent, std::uint64_t number) {
    // Null also when the turn has already ended. The numbers come from the state's running
    // counter, so a new turn is not mistaken for the one it replaced. The pointer is good only
    // while the lock is held.
    auto it = state.runtime.find(agent);
    if (it == state.runtime.end() || !it->second.turn || it->second.turn->number != number) return nullptr;
    return &it->second;
}

// Applies one event of a turn. The lock is taken and the entry looked up anew for each event, as
// the turn may have been replaced since the last one. The branches that show, queue or await
// something release the lock first, and must not touch `entry` after that.
runtime::Task<void> handle_turn_event(SharedAgents agents, AgentContext::Agent agent, std::uint64_t number,
                                      TurnEvent event) {
    const std::string& name = agent->name;
    auto locked = co_await agents->state().lock();
    AgentRuntime* entry = current_entry(*locked, name, number);
    if (!entry) co_return;  // a replaced turn's events do nothing
    AgentNotices& notices = agents->notices();
    if (auto* s = std::get_if<TurnEvent::Session>(&event.value)) {
        // An id over the limit is not shortened, as a cut id would name no session. An empty
        // session takes its place and goes through the same steps below.
        if (const auto oversized = agent::oversized_agent_id(s->session)) {
            log::warn(kAgentTurnsLog, "agent '{}': {}, more than {}; it is not kept, and the next turn starts a new session",
                      name, *oversized, byte_bound_text(agent::kMaxAgentIdBytes));
            s->session = agent::AgentSession{};
        }
        agent::AgentRecord& record = record_for_agent(locked->store, *agent);
        agent::set_record_session(record, s->session);
        record.updated_at = agent::utc_now();
        agents->persist_store(locked->store);
        // Done a second time here because the session may be known only now; spawn_turn_task made
        // the same call with the session it had at the start.
        deliver_early_hook_events(*agents, *locked, *agent, s->session, entry->turn->hooks, entry->turn->started);
    } else if (auto* waits = std::get_if<TurnEvent::NeedsYou>(&event.value)) {
        entry->phase = ipc::AgentPhase::NeedsYou;
        // Kept for waiting_answer, and copied because the same text is announced below after the
        // lock is released.
        entry->waiting_text = waits->text;
        notices.send_overlay_event(AgentOverlayEvent::WaitingForYou{name, agents->now()});
        locked.unlock();
        needs_you(*agents, *agent, waits->text);
    } else if (std::holds_alternative<TurnEvent::Working>(event.value)) {
        // The old waiting_text may stay: waiting_answer reads it only in the NeedsYou phase.
        entry->phase = ipc::AgentPhase::Working;
        notices.send_overlay_event(AgentOverlayEvent::WorkingAgain{name});
    } else if (auto* own = std::get_if<TurnEvent::OwnReply>(&event.value)) {
        // Released before the await, so the state is not locked for as long as the reply takes to
        // handle.
        locked.unlock();
        auto replying = handle_session_reply(agents, agent, std::move(own->text));
        co_await std::move(replying);
    } else if (auto* progress = std::get_if<TurnEvent::Progress>(&event.value)) {
        log::debug(kAgentTurnsLog, "agent '{}': activity: {}", name, progress->text);
        notices.send_overlay_event(AgentOverlayEvent::ActivityText{name, progress->text});
    } else if (auto* interim = std::get_if<TurnEvent::Interim>(&event.value)) {
        const std::optional<std::string> spoken = agent::interim_spoken_text(interim->text);
        if (!spoken) {
            log::debug(kAgentTurnsLog, "agent '{}': a message before a tool call has nothing to say", name);
            co_return;
        }
        const SteadyInstant now = agents->now();
        // The tracker belongs to the running turn and is updated by this call, so it must happen
        // before the unlock; what follows needs only the result. The same `now` serves the
        // admission and the queued interim.
        const agent::ProgressAdmission admission = entry->turn->progress.admit_progress(*spoken, now);
        locked.unlock();
        const std::string_view feedback = config::feedback_name(agent->feedback);
        if (admission == agent::ProgressAdmission::Skip) {
            log::debug(kAgentTurnsLog, "agent '{}': an interim is not spoken at feedback {}", name, feedback);
            co_return;
        }
        // Skip has returned above, so whatever is not the first admitted message is a progress
        // update.
        const InterimKind kind =
            admission == agent::ProgressAdmission::First ? InterimKind::Ack : InterimKind::Progress;
        log::info(kAgentTurnsLog, "agent '{}': {} ({} chars) at feedback {}", name, interim_kind_name(kind),
                  utf8::char_count(*spoken), feedback);
        notices.push_interim(name, *spoken, kind, now);
    }
}

// Waits for the driver's end in `done`, applying each event as it comes.
runtime::Task<void> follow_events(SharedAgents agents, AgentContext::Agent agent, std::uint64_t number,
                                  runtime::Receiver<TurnEvent>& events, runtime::Watch<bool> done) {
    // Subscribed before the first look at `done`, so that an end arriving between the look and the
    // wait still wakes the follower.
    auto ended = done.subscribe();
    bool closed = false;
    while (!done.get()) {
        // A closed event channel would answer every receive at once and make the loop spin, so
        // from then on only the driver's end is awaited.
        if (closed) {
            auto ending = ended.changed();
            co_await std::move(ending);
            continue;
        }
        auto receiving = events.recv();
        auto ending = ended.changed();
        // When the end wins the race, events may still be queued. They stay there, and turn_task
        // drains them afterwards.
        auto racing = runtime::first_of(std::move(receiving), std::move(ending));
        auto next = co_await std::move(racing);
        // Both may have ended: an event taken is never lost.
        if (next.a) {
            if (*next.a) {
                auto handling = handle_turn_event(agents, agent, number, std::move(**next.a));
                co_await std::move(handling);
            } else {
                closed = true;
            }
        }
    }
}

// Runs the driver's side of the turn. `outcome` and the events' follower live in turn_task's
// frame, which waits for both sides.
runtime::Task<void> drive(agent::HarnessDriver& driver, AgentContext::Agent agent, agent::AgentSession session,
                          agent::TurnRequest request, agent::TurnChannels channels, bool restored,
                          std::optional<TurnOutcome>& outcome, runtime::Watch<bool> done) {
    auto call = restored ? driver.recover_turn(agent, std::move(session), std::move(request), std::move(channels))
                         : driver.run_turn(agent, std::move(session), std::move(request), std::move(channels));
    TurnOutcome result = co_await std::move(call);
    // Stored before `done` is sent: whoever sees the end must also find the outcome.
    outcome.emplace(std::move(result));
    done.send(true);
}

// Ends a turn in two steps. Under the lock the turn is removed, the agent set to idle and the
// record saved; only after that, with the lock released, is the result shown and queued for
// speech. A turn that has been replaced does neither.
runtime::Task<void> finish_turn(SharedAgents agents, AgentContext::Agent agent, std::uint64_t number,
                                TurnOutcome outcome) {
    const std::string& name = agent->name;
    std::string prompt;
    {
        auto locked = co_await agents->state().lock();
        AgentRuntime* entry = current_entry(*locked, name, number);
        if (!entry) {
            log::debug(kAgentTurnsLog, "agent '{}': a replaced turn finished; ignored", name);
            co_return;
        }
        // Taken out before the turn is destroyed in the next line; refuse_busy needs the prompt
        // further down.
        prompt = std::move(entry->turn->prompt);
        entry->turn.reset();
        entry->phase = ipc::AgentPhase::Idle;
        const auto* transcript = std::get_if<TurnOutcome::RepliedFromTranscript>(&outcome.value);
        // Kept only for a reply that was read from the transcript; any other outcome clears an
        // older one.
        entry->waiting_reply = transcript ? std::optional<std::string>(transcript->text) : std::nullopt;

        agent::AgentRecord& record = record_for_agent(locked->store, *agent);
        // Saved as not running, so that start_agent_tasks does not follow this turn again after a
        // restart.
        record.turn_running = false;
        record.turn_started_at.reset();
        record.updated_at = agent::utc_now();
        agents->persist_store(locked->store);

        // mark_background_work does nothing while the agent has a turn, so the reset above has to
        // come first.
        if (std::holds_alternative<TurnOutcome::BusyOnItsOwn>(outcome.value)) {
            mark_background_work(*agents, *locked, name);
        } else {
            const bool replied = !std::holds_alternative<TurnOutcome::Failure>(outcome.value);
            agents->notices().send_overlay_event(AgentOverlayEvent::TurnEnded{name, agents->now(), replied});
        }
    }
    AgentNotices& notices = agents->notices();
    if (auto* replied = std::get_if<TurnOutcome::Replied>(&outcome.value)) {
        log::info(kAgentTurnsLog, "agent '{}': turn done", name);
        post_reply(*agents, *agent, replied->text);
    } else if (auto* transcript = std::get_if<TurnOutcome::RepliedFromTranscript>(&outcome.value)) {
        log::info(kAgentTurnsLog, "agent '{}': turn done", name);
        post_reply(*agents, *agent, transcript->text);
    } else if (std::holds_alternative<TurnOutcome::BusyOnItsOwn>(outcome.value)) {
        notices.refuse_busy(name, true, prompt);
    } else if (auto* failure = std::get_if<TurnOutcome::Failure>(&outcome.value)) {
        log::error(kAgentTurnsLog, "{}", failure->text);
        notices.show(failure->text);
        // Waiting interims go first; otherwise old progress would be spoken before the news that
        // the turn failed.
        notices.drop_interims(name);
        std::string spoken = agent::failure_spoken_text(failure->text);
        // The name is said only when there is more than one agent to tell apart: with two, a
        // failure of "web" begins with "web: ", with one it is the bare text.
        if (notices.agent_count() > 1) spoken = name + ": " + spoken;
        notices.push_plain_notice(name, std::move(spoken));
    }
}

// The body of a turn's task. `events`, `done` and `outcome` live in this frame and are lent to the
// driving and the following side, which is why both must finish before anything else happens here.
runtime::Task<void> turn_task(SharedAgents agents, AgentContext::Agent agent, agent::AgentSession session,
                              agent::TurnRequest request, bool restored, agent::TurnSink sink,
                              runtime::Receiver<TurnEvent> events, runtime::Receiver<agent::HookMessage> hooks,
                              std::uint64_t number) {
    agent::HarnessDriver& driver = agents->driver_for(agent->harness);
    runtime::Watch<bool> done{false};
    std::optional<TurnOutcome> outcome;
    agent::TurnChannels channels{std::move(hooks), std::move(sink)};
    auto driving = drive(driver, agent, std::move(session), std::move(request), std::move(channels), restored,
                         outcome, done);
    auto following = follow_events(agents, agent, number, events, done);
    auto running = runtime::both(std::move(driving), std::move(following));
    co_await std::move(running);
    // What the driver reported just before its end comes first: a final
    // session is saved before the reply is said.
    while (auto event = events.try_recv()) {
        auto handling = handle_turn_event(agents, agent, number, std::move(*event));
        co_await std::move(handling);
    }
    // The outcome is set by now: `both` returns only after `drive` has stored it.
    auto finishing = finish_turn(agents, agent, number, std::move(*outcome));
    co_await std::move(finishing);
}

}  // namespace

// Gives the agent's record, creating it when missing and starting it afresh when it belongs to
// another harness or folder, so a session is not carried over to a place where it does not belong.
// The reference points into the store and is to be used only under the lock that guards it.
agent::AgentRecord& record_for_agent(agent::AgentStore& store, const config::ResolvedAgent& agent) {
    const std::string_view harness = config::harness_name(agent.harness);
    auto it = store.agents.find(agent.name);
    if (it == store.agents.end()) {
        it = store.agents.emplace(agent.name, agent::new_record(harness, agent.dir)).first;
    } else if (!agent::record_matches(it->second, harness, agent.dir)) {
        it->second = agent::new_record(harness, agent.dir);
    }
    return it->second;
}

// The session that may be working without a turn, for start_turn to ask about. There is none while
// a turn is registered, since the work is then the turn's own, nor when the record has no
// background id.
std::optional<agent::AgentSession> background_session(const AgentState& state, const config::ResolvedAgent& agent) {
    if (const AgentRuntime* entry = state.find(agent.name); entry && entry->turn) return std::nullopt;
    const auto it = state.store.agents.find(agent.name);
    if (it == state.store.agents.end() || !it->second.bg_id) return std::nullopt;
    return agent::record_session(it->second);
}

// Notes that the agent's session works on its own; the caller holds the state lock. Nothing
// happens during a turn or when the mark is already set, so repeated calls send one overlay event
// and one wake-up for each stretch of background work.
void mark_background_work(AgentContext& agents, AgentState& state, const std::string& agent) {
    AgentRuntime& entry = state.entry(agent);
    if (entry.turn || entry.background) return;
    entry.background = true;
    entry.phase = ipc::AgentPhase::Idle;
    agents.notices().send_overlay_event(AgentOverlayEvent::BackgroundWork{agent, agents.now()});
    agents.wake_background();
}

// Applies what the session of an agent without a turn was found doing. For an agent in the
// background, the reports Working, Blocked, Working, Idle have these effects in turn: nothing,
// WaitingForYou, WorkingAgain, BackgroundEnded.
runtime::Task<void> apply_background_activity(SharedAgents agents, std::string agent, agent::Activity activity) {
    auto locked = co_await agents->state().lock();
    AgentRuntime* entry = locked->runtime.contains(agent) ? &locked->entry(agent) : nullptr;
    // While a turn is registered, its own events decide the phase, and a report from outside would
    // get in their way.
    if (!entry || entry->turn) co_return;
    // An agent that neither works in the background nor waits for an answer has nothing to update,
    // so a late report cannot bring it back.
    if (!entry->background && entry->phase != ipc::AgentPhase::NeedsYou) co_return;
    AgentNotices& notices = agents->notices();
    switch (activity) {
    case agent::Activity::Blocked:
        // A session that stays blocked is reported again and again, but announced once. The
        // background flag is left as it is, so the Working case can tell how the wait began.
        if (entry->phase != ipc::AgentPhase::NeedsYou) {
            entry->phase = ipc::AgentPhase::NeedsYou;
            entry->waiting_text = "It's waiting for you.";
            notices.send_overlay_event(AgentOverlayEvent::WaitingForYou{agent, agents->now()});
        }
        break;
    case agent::Activity::Idle:
        entry->background = false;
        entry->phase = ipc::AgentPhase::Idle;
        log::info(kAgentTurnsLog, "agent '{}': its session no longer works or waits on its own", agent);
        notices.send_overlay_event(AgentOverlayEvent::BackgroundEnded{agent});
        break;
    case agent::Activity::Working:
        if (entry->phase != ipc::AgentPhase::NeedsYou) break;
        // Idle although the session works: the Working phase stands for a turn, and waiting_answer
        // would report one as running.
        entry->phase = ipc::AgentPhase::Idle;
        if (entry->background) {
            notices.send_overlay_event(AgentOverlayEvent::WorkingAgain{agent});
        } else {
            // The agent was waiting without being marked as in the background, so this is a new
            // stretch of work with its own start time.
            entry->background = true;
            notices.send_overlay_event(AgentOverlayEvent::BackgroundWork{agent, agents->now()});
        }
        break;
    }
}

// Starts a turn or says why not. The state is checked twice, because the lock is released while
// the driver is asked about background work. A turn that runs refuses the new one; a turn that
// waits for the user is replaced, and the prompt serves as the answer.
runtime::Task<TurnStart> start_turn(SharedAgents agents, AgentContext::Agent agent, std::string prompt) {
    const std::string& name = agent->name;
    agent::HarnessDriver& driver = agents->driver_for(agent->harness);
    std::optional<agent::AgentSession> background;
    {
        auto locked = co_await agents->state().lock();
        if (const AgentRuntime* entry = locked->find(name);
            entry && entry->turn && entry->phase != ipc::AgentPhase::NeedsYou)
            co_return TurnStart::Busy;
        background = background_session(*locked, *agent);
    }
    if (background) {
        // Neither lock is held while the driver asks the program.
        auto asking = driver.session_activity(*agent, *background);
        const agent::ActivityResult activity = co_await std::move(asking);
        // Only work under way refuses the turn. A blocked or idle session does not, and neither
        // does a failed query, which is merely logged.
        if (activity && *activity == agent::Activity::Working) {
            log::info(kAgentTurnsLog, "agent '{}': its session is working on its own; not stopped for a new turn", name);
            auto locked = co_await agents->state().lock();
            mark_background_work(*agents, *locked, name);
            co_return TurnStart::BusyInBackground;
        }
        if (!activity) log::debug(kAgentTurnsLog, "agent '{}': cannot tell what its session does: {}", name, activity.error());
    }
    // Another turn may have begun or ended since the first check, so nothing learned under the
    // earlier lock is relied on here.
    auto locked = co_await agents->state().lock();
    AgentRuntime& entry = locked->entry(name);
    std::optional<agent::AgentSession> latest;
    if (entry.turn) {
        if (entry.phase != ipc::AgentPhase::NeedsYou) co_return TurnStart::Busy;
        log::info(kAgentTurnsLog, "agent '{}': a new turn answers the one waiting for you", name);
        // Moved out before the entry is cleared, because the sink and the task handle are still
        // needed to end the old turn.
        RunningTurn waiting = std::move(*entry.turn);
        entry.turn.reset();
        // Stopping the sink can hand back a session. It is written to the record below, so that
        // the new turn goes on in the conversation that asked the question.
        latest = waiting.sink.stop();
        waiting.task.abort();
    }
    const agent::UtcTime now = agent::utc_now();
    agent::AgentRecord& record = record_for_agent(locked->store, *agent);
    if (latest) agent::set_record_session(record, *latest);
    // Saved as running before the task is spawned: if the daemon goes down during the turn, the
    // next start finds the mark and the start time.
    record.turn_running = true;
    record.turn_started_at = now;
    record.updated_at = now;
    agents->persist_store(locked->store);
    // Read only after `latest` has been written, so it includes the session taken over from the
    // waiting turn.
    agent::AgentSession session = agent::record_session(record);
    log::info(kAgentTurnsLog, "agent '{}': starting a turn ({} chars) in {}", name, utf8::char_count(prompt),
              agent->dir.string());
    spawn_turn_task(*locked, agents, agent, std::move(session), agent::TurnRequest{std::move(prompt), now}, false);
    co_return TurnStart::Started;
}

// Registers and launches a turn, new or restored. The caller holds the state lock throughout. A
// turn waiting in the entry must have been stopped by the caller, as replacing the entry does not
// abort its task.
void spawn_turn_task(AgentState& state, const SharedAgents& agents, const AgentContext::Agent& agent,
                     agent::AgentSession session, agent::TurnRequest request, bool restored) {
    const std::string& name = agent->name;
    const std::uint64_t number = state.next_turn++;
    auto [hook_tx, hook_rx] = runtime::make_unbounded_channel<agent::HookMessage>();
    auto [sink, events] = agent::new_turn_sink();
    const SteadyInstant now = agents->now();
    // Done before the task exists, so whatever is delivered is already in the hook channel when
    // the driver begins to read.
    deliver_early_hook_events(*agents, state, *agent, session, hook_tx, now);
    const SteadyInstant started = turn_start_instant(now, request.turn_started_at);
    // The overlay event for background work also serves a turn. It carries the computed start, so
    // a restored turn keeps its age instead of counting from zero.
    if (agents->notices().has_overlay()) {
        agents->notices().send_overlay_event(AgentOverlayEvent::BackgroundWork{name, started});
        agents->wake_background();
    }
    // Copied because the request is moved into the task, while finish_turn needs the prompt if the
    // turn is refused as busy.
    std::string prompt = request.prompt;
    auto task = agents->tasks().spawn_member("agent '" + name + "' turn",
                                             turn_task(agents, agent, std::move(session), std::move(request),
                                                       restored, sink, std::move(events), std::move(hook_rx), number));
    if (!task) {
        // The daemon is stopping: the record keeps the turn for the next start.
        log::debug(kAgentTurnsLog, "agent '{}': not starting a turn while parloxd stops", name);
        return;
    }
    // The task may be running already, but its events and its end need the lock the caller still
    // holds, so they find this entry filled in.
    AgentRuntime& entry = state.entry(name);
    entry.phase = ipc::AgentPhase::Working;
    entry.background = false;
    // A turn still there is dropped, not aborted: it finds out at its end.
    entry.turn.emplace(RunningTurn{.number = number,
                                   .prompt = std::move(prompt),
                                   .started = started,
                                   .sink = std::move(sink),
                                   .hooks = std::move(hook_tx),
                                   .task = *task,
                                   .progress = agent::ProgressTracker(agent->feedback)});
}

// Shows a final reply and queues it for speech. Interims still waiting are dropped first, since
// the reply makes them stale.
void post_reply(AgentContext& agents, const config::ResolvedAgent& agent, std::string_view reply) {
    AgentNotices& notices = agents.notices();
    std::string spoken = agent::final_spoken_text(reply);
    log::info(kAgentTurnsLog, "agent '{}': reply ({} chars, {} spoken)", agent.name, utf8::char_count(reply),
              utf8::char_count(spoken));
    if (const auto n = notices.drop_interims(agent.name); n > 0)
        log::info(kAgentTurnsLog, "agent '{}': the reply replaces {} queued acknowledgement(s) or update(s)", agent.name, n);
    notices.show(agent.name + ": " + spoken);
    // Without an expires_at, so a recording that cuts this reply has it said again. The text is
    // moved, which is why it had to be shown first.
    notices.push_notice(Notice{.agent = agent.name, .text = std::move(spoken)});
}

// Tells the user that the agent waits for an answer. It works on the notices alone and needs no
// state lock; the name is put before the shown text but not before the spoken one.
void needs_you(AgentContext& agents, const config::ResolvedAgent& agent, std::string_view text) {
    AgentNotices& notices = agents.notices();
    log::info(kAgentTurnsLog, "agent '{}': needs you: {}", agent.name, text);
    notices.show(agent.name + ": " + std::string(text));
    notices.push_keyed_notice(agent.name, "waiting-for-you", std::string(text));
}

// What can be said about an agent that has no reply to give. A waiting turn is reported as Waiting
// only if `turn_only` is set; without it, an agent in NeedsYou gets the default answer, just like
// an unknown or idle one.
WaitingAnswer waiting_answer(const AgentState& state, std::string_view agent, bool turn_only) {
    const AgentRuntime* entry = state.find(agent);
    if (!entry) return {};
    if (entry->phase == ipc::AgentPhase::Working) return {WaitingAnswer::Kind::Running, {}};
    if (turn_only && entry->turn) {
        if (entry->phase == ipc::AgentPhase::NeedsYou)
            return {WaitingAnswer::Kind::Waiting, entry->waiting_text.value_or("It's waiting for you.")};
        return {WaitingAnswer::Kind::Running, {}};
    }
    return {};
}

}  // namespace parlox::daemon
