// The agents' overlay rows: one line per agent that has something going on,
// derived from what each agent does and from what the daemon records,
// transcribes or says for one of them. Times are passed in, never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace parlox::agent {

using OverlayInstant = std::chrono::steady_clock::time_point;

enum class RowKind : std::uint8_t {
    Recording = 0,
    Transcribing = 1,
    Working = 2,
    Speaking = 3,
    Waiting = 4,
    Finished = 5,
    Failed = 6,
};

// "listening", "transcribing", "working", "speaking", "needs-you", "done",
// "error": the words of the overlay's log line.
std::string_view row_phase_label(RowKind kind);

struct AgentOverlayRow {
    std::string name;
    std::optional<std::string> label;
    OverlayInstant timer_start;  // the row's timer counts from here
    // The row begins to fade here and is gone 600 ms later.
    std::optional<OverlayInstant> fade_at;
    RowKind kind = RowKind::Recording;
    friend bool operator==(const AgentOverlayRow&, const AgentOverlayRow&) = default;
};

// How long a finished row fades.
inline constexpr std::chrono::milliseconds kRowFade{600};
// How long a finished row stays before it fades.
inline constexpr std::chrono::milliseconds kFinishedRowStay{2'500};

// What the agent side tells the overlay: one event per change of an agent's
// row, in the order they happened.
struct AgentOverlayEvent {
    using Instant = OverlayInstant;

    // The agent works (a turn, or its session on its own) since `at`.
    struct BackgroundWork {
        std::string agent;
        Instant at{};
        bool operator==(const BackgroundWork&) const = default;
    };
    struct ActivityText {
        std::string agent;
        std::string text;
        bool operator==(const ActivityText&) const = default;
    };
    struct WaitingForYou {
        std::string agent;
        Instant at{};
        bool operator==(const WaitingForYou&) const = default;
    };
    struct WorkingAgain {
        std::string agent;
        bool operator==(const WorkingAgain&) const = default;
    };
    struct TurnEnded {
        std::string agent;
        Instant at{};
        bool replied = false;
        bool operator==(const TurnEnded&) const = default;
    };
    // The agents that have something queued or playing, sorted.
    struct SpeakersChanged {
        std::vector<std::string> agents;
        Instant at{};
        bool operator==(const SpeakersChanged&) const = default;
    };
    struct BackgroundEnded {
        std::string agent;
        bool operator==(const BackgroundEnded&) const = default;
    };

    using Value = std::variant<BackgroundWork, ActivityText, WaitingForYou, WorkingAgain, TurnEnded, SpeakersChanged,
                               BackgroundEnded>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    AgentOverlayEvent(T&& v) : value(std::forward<T>(v)) {}

    bool operator==(const AgentOverlayEvent&) const = default;

    Value value;
};

// One agent's state as the overlay follows it.
struct AgentOverlayEntry {
    struct LastRun {
        OverlayInstant started;
        OverlayInstant ended;
        bool replied = false;
        bool operator==(const LastRun&) const = default;
    };

    std::string name;
    bool working = false;
    std::optional<std::string> activity_text;  // while working only
    OverlayInstant since{};                    // start of the working stretch
    std::optional<OverlayInstant> waiting_since;
    std::optional<LastRun> last_run;
    std::optional<OverlayInstant> last_spoken;  // when it last left the speakers
    bool speaking = false;

    bool operator==(const AgentOverlayEntry&) const = default;
};

struct OverlayHighlight {
    std::string agent;
    RowKind kind = RowKind::Recording;
    OverlayInstant since{};
    bool operator==(const OverlayHighlight&) const = default;
};

struct AgentOverlayModel {
    std::vector<AgentOverlayEntry> entries;  // in configuration order
    std::optional<OverlayHighlight> highlight;
};

// One empty entry per name, in order.
AgentOverlayModel new_overlay_model(std::span<const std::string> names);

// Events that name no entry change nothing.
void apply_overlay_event(AgentOverlayModel& model, const AgentOverlayEvent& event);
// None clears it; the same agent and kind keep their start.
void set_overlay_highlight(AgentOverlayModel& model, std::optional<std::pair<std::string, RowKind>> highlight,
                           OverlayInstant now);
// The rows at `now`, in entry order.
std::vector<AgentOverlayRow> overlay_rows(const AgentOverlayModel& model, OverlayInstant now);
// When the next fading row is gone; none when no row fades.
std::optional<OverlayInstant> next_overlay_deadline(const AgentOverlayModel& model, OverlayInstant now);

// Whole seconds as "M:SS", or "H:MM:SS" from an hour on.
std::string format_run_time(std::int64_t seconds);

// `[("coder", "working"), …]`: the rows as the log line names them.
std::string describe_overlay_rows(std::span<const AgentOverlayRow> rows);

}  // namespace parlox::agent
