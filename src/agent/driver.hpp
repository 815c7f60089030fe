#pragma once

// What every agent driver offers the rest of the agent side, and the records
// that cross between them: the turn to run, what the driver reports while it
// runs (through the turn's TurnSink), and how the turn ended. Drivers are
// shared objects made once at start-up; every operation may run concurrently
// with any other. The asynchronous ones are tasks: dropping one cancels it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/store.hpp"
#include "config/agent_config.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/json_reader.hpp"

namespace parlox::agent {

// The turn itself.
struct TurnRequest {
    std::string prompt;  // what the user said or typed; empty for a restored turn
    UtcTime turn_started_at{};
};

// A hook event routed to a running turn, with the moment the daemon got it.
struct HookMessage {
    json::Value event;
    std::chrono::steady_clock::time_point received_at{};
};

// What a driver reports while a turn runs.
struct TurnEvent {
    // New session fields to save; `pending` while the program has not confirmed them.
    struct Session {
        AgentSession session;
        bool operator==(const Session&) const = default;
    };
    // The session waits for the user (a permission question).
    struct NeedsYou {
        std::string text;
        bool operator==(const NeedsYou&) const = default;
    };
    // It works again after it needed the user.
    struct Working {
        bool operator==(const Working&) const = default;
    };
    // A reply the session gave on its own, before this turn was sent.
    struct OwnReply {
        std::string text;
        bool operator==(const OwnReply&) const = default;
    };
    // A progress phrase ("Running a command").
    struct Progress {
        std::string text;
        bool operator==(const Progress&) const = default;
    };
    // An assistant message written before a tool call; may be spoken as an update.
    struct Interim {
        std::string text;
        bool operator==(const Interim&) const = default;
    };

    using Value = std::variant<Session, NeedsYou, Working, OwnReply, Progress, Interim>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    TurnEvent(T&& v) : value(std::forward<T>(v)) {}

    bool operator==(const TurnEvent&) const = default;

    Value value;
};

// How a turn ended.
struct TurnOutcome {
    struct Replied {
        std::string text;
        bool operator==(const Replied&) const = default;
    };
    // Read from the transcript because no Stop hook came; kept so that the
    // Stop hook, when it still arrives, is not spoken twice.
    struct RepliedFromTranscript {
        std::string text;
        bool operator==(const RepliedFromTranscript&) const = default;
    };
    // Not sent: the session works on its own.
    struct BusyOnItsOwn {
        bool operator==(const BusyOnItsOwn&) const = default;
    };
    // No reply; a whole message for the user, "Agent '<name>': …".
    struct Failure {
        std::string text;
        bool operator==(const Failure&) const = default;
    };

    using Value = std::variant<Replied, RepliedFromTranscript, BusyOnItsOwn, Failure>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    TurnOutcome(T&& v) : value(std::forward<T>(v)) {}

    bool operator==(const TurnOutcome&) const = default;

    Value value;
};

// What an agent's session does on its own.
enum class Activity : std::uint8_t {
    Idle = 0,     // nothing runs, or the run ended
    Working = 1,
    Blocked = 2,  // it waits for the user
};

// The reaction to a hook event that arrives while no turn runs.
struct HookReaction {
    struct Finished {
        std::string text;
        bool operator==(const Finished&) const = default;
    };
    struct FinishedSilently {
        bool operator==(const FinishedSilently&) const = default;
    };
    struct NeedsYou {
        std::string text;
        bool operator==(const NeedsYou&) const = default;
    };
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };

    using Value = std::variant<Finished, FinishedSilently, NeedsYou, Ignored>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    HookReaction(T&& v) : value(std::forward<T>(v)) {}

    bool operator==(const HookReaction&) const = default;

    Value value;
};

// The turn's side of its event channel, shared by every holder (async tasks
// and plain threads alike). Besides sending, it remembers the last session
// reported and whether the turn was stopped, so that a child that starts
// after a stop can be stopped at once. The slot's mutex is held only for the
// single read or write; sending happens outside it.
class TurnSink {
public:
    // Stores a Session's fields as `latest` first, then sends. An event the
    // turn task can no longer read is dropped without an error.
    void report(TurnEvent event) const;
    // Stores the session as `latest`, sends it, and returns whether the turn
    // was stopped (read under the lock together with the store).
    bool report_session(AgentSession session) const;
    bool is_stopped() const;
    // Marks the turn stopped and returns the last session reported.
    std::optional<AgentSession> stop() const;
    std::optional<AgentSession> latest_session() const;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<AgentSession> latest;
        bool stopped = false;
    };
    friend struct NewTurnSink new_turn_sink();
    TurnSink(runtime::Sender<TurnEvent> events, std::shared_ptr<Slot> slot)
        : events_(std::move(events)), slot_(std::move(slot)) {}

    mutable runtime::Sender<TurnEvent> events_;  // try_send works from any thread
    std::shared_ptr<Slot> slot_;
};

struct NewTurnSink {
    TurnSink sink;
    runtime::Receiver<TurnEvent> events;  // for the turn task
};

// An empty sink (no session, not stopped) and the receiver of its events.
NewTurnSink new_turn_sink();

// The turn's channels: the hook events routed to it and its sink.
struct TurnChannels {
    runtime::Receiver<HookMessage> hooks;
    TurnSink sink;
};

// "Success, or an error text" of the driver's operations.
using DriverStatus = std::expected<void, std::string>;
using ActivityResult = std::expected<Activity, std::string>;

// One item of a batch query of session activities.
struct SessionQuery {
    const config::ResolvedAgent* agent = nullptr;
    const AgentSession* session = nullptr;
};

// The interface of every driver, in its fixed order of operations. Arguments
// passed by reference must outlive the awaited task.
class HarnessDriver {
public:
    virtual ~HarnessDriver() = default;

    // Runs one turn to its end.
    virtual runtime::Task<TurnOutcome> run_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                AgentSession session, TurnRequest turn, TurnChannels channels) = 0;
    // Follows a turn that was running before the daemon restarted; the prompt
    // is empty and the start time the saved one.
    virtual runtime::Task<TurnOutcome> recover_turn(std::shared_ptr<const config::ResolvedAgent> agent,
                                                    AgentSession session, TurnRequest turn,
                                                    TurnChannels channels) = 0;
    virtual runtime::Task<DriverStatus> stop_turn(const config::ResolvedAgent& agent,
                                                  const AgentSession& session) = 0;
    // The session is dropped for a fresh one.
    virtual void forget_session(const AgentSession& session) = 0;
    virtual bool owns_hook_event(const json::Value& event, const std::optional<std::string>& session_id) const = 0;
    virtual runtime::Task<ActivityResult> session_activity(const config::ResolvedAgent& agent,
                                                           const AgentSession& session) = 0;
    // One result per item, in the same order.
    virtual runtime::Task<std::vector<ActivityResult>> session_activities(std::vector<SessionQuery> items) = 0;
    // A hook event of an agent while none of its turns runs.
    virtual runtime::Task<HookReaction> idle_hook_event(const json::Value& event, const AgentSession& session) = 0;
};

}  // namespace parlox::agent
