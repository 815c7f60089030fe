#pragma once

// What the agent side tells the agent overlay's feed: one event per change of
// an agent's row, in the order they happened.

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace parlox::daemon {

struct AgentOverlayEvent {
    using Instant = std::chrono::steady_clock::time_point;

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

}  // namespace parlox::daemon
