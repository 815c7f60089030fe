/*
 * Prints the agent's sessions, events and outcomes as short text such as `ToolStarted(Bash)`. The
 * variant printers visit the held value and test its type with one `if constexpr` per alternative,
 * so a type without a branch prints nothing instead of failing to compile. gtest finds the
 * functions by argument-dependent lookup, which is why they sit in the records' namespace.
 */
#pragma once

// How gtest shows the agent's records in a failure message. Every test file
// that compares them includes this, or the printer one file instantiated
// without it (raw bytes) may be the one the program keeps.

#include <ostream>
#include <variant>

#include "agent/driver.hpp"
#include "agent/process/harness.hpp"

namespace parlox::agent {

// A pending session prints as `{id=s-1 pending}`, one without an id as `{id=-}`.
inline void PrintTo(const AgentSession& s, std::ostream* os) {
    *os << "{id=" << s.session_id.value_or("-") << (s.pending ? " pending" : "") << "}";
}

inline void PrintTo(const ProcessEvent& e, std::ostream* os) {
    std::visit(
        [os](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // `v` is a const reference, so V must be the decayed type; compared undecayed, no
            // branch would match.
            if constexpr (std::is_same_v<V, ProcessEvent::SessionId>) *os << "SessionId(" << v.id << ")";
            if constexpr (std::is_same_v<V, ProcessEvent::Message>) *os << "Message(" << v.id << ", " << v.text << ")";
            if constexpr (std::is_same_v<V, ProcessEvent::ToolStarted>) *os << "ToolStarted(" << v.tool << ")";
            if constexpr (std::is_same_v<V, ProcessEvent::Failed>) *os << "Failed(" << v.reason << ")";
            if constexpr (std::is_same_v<V, ProcessEvent::RecoverableError>) *os << "RecoverableError(" << v.text << ")";
        },
        e.value);
}

inline void PrintTo(const TurnEvent& e, std::ostream* os) {
    std::visit(
        [os](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TurnEvent::Session>) {
                *os << "Session";
                // The braces come from the session printer, which gives `Session{id=s-1}`.
                PrintTo(v.session, os);
            }
            if constexpr (std::is_same_v<V, TurnEvent::NeedsYou>) *os << "NeedsYou(" << v.text << ")";
            if constexpr (std::is_same_v<V, TurnEvent::Working>) *os << "Working";
            if constexpr (std::is_same_v<V, TurnEvent::OwnReply>) *os << "OwnReply(" << v.text << ")";
            if constexpr (std::is_same_v<V, TurnEvent::Progress>) *os << "Progress(" << v.text << ")";
            if constexpr (std::is_same_v<V, TurnEvent::Interim>) *os << "Interim(" << v.text << ")";
        },
        e.value);
}

inline void PrintTo(const TurnOutcome& o, std::ostream* os) {
    std::visit(
        [os](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // A new alternative needs a branch of its own here before a failure message can show
            // it.
            if constexpr (std::is_same_v<V, TurnOutcome::Replied>) *os << "Replied(" << v.text << ")";
            if constexpr (std::is_same_v<V, TurnOutcome::RepliedFromTranscript>) {
                *os << "RepliedFromTranscript(" << v.text << ")";
            }
            if constexpr (std::is_same_v<V, TurnOutcome::BusyOnItsOwn>) *os << "BusyOnItsOwn";
            if constexpr (std::is_same_v<V, TurnOutcome::Failure>) *os << "Failure(" << v.text << ")";
        },
        o.value);
}

}  // namespace parlox::agent
