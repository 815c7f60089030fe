#pragma once

// What each request is, as the daemon's connection, its dispatcher and the
// client treat it: one row per command. A new command without a row does not
// compile.

#include <concepts>
#include <cstdint>
#include <variant>

#include "ipc/command.hpp"

namespace parlox::ipc {

// The level a request is logged at when it arrives.
enum class CommandLogLevel : std::uint8_t { Debug, Info };

struct CommandTraits {
    // It may change the published state: the connection republishes after it.
    bool republishes_state;
    // A profile switch under way refuses it.
    bool blocked_during_profile_switch;
    CommandLogLevel log_level;
    // An older daemon may not know it, so a connection closed without an
    // answer is explained as a version mismatch.
    bool may_be_unknown_to_older_daemon;

    bool operator==(const CommandTraits&) const = default;
};

constexpr CommandTraits command_traits(const cmd::Toggle&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::Cancel&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::Status&) {
    return {.republishes_state = false,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::Info&) {
    return {.republishes_state = false,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Debug,
            .may_be_unknown_to_older_daemon = true};
}

constexpr CommandTraits command_traits(const cmd::Log&) {
    return {.republishes_state = false,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::ClearHistory&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::CommandMode&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::LlmCommand&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::SetLlmInstruction&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::Speak&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = false};
}

constexpr CommandTraits command_traits(const cmd::SpeakText&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = true};
}

constexpr CommandTraits command_traits(const cmd::Agent& c) {
    // Listing, resetting and stopping agents do not start a turn.
    return {.republishes_state = true,
            .blocked_during_profile_switch = c.action == AgentAction::Toggle || c.action == AgentAction::Send,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = true};
}

constexpr CommandTraits command_traits(const cmd::AgentEvent&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = true};
}

constexpr CommandTraits command_traits(const cmd::Recording& c) {
    using A = RecordingAction;
    // Status is polled: it changes nothing and stays out of the info log.
    const bool status = c.action == A::Status;
    // What starts or rewrites a recording waits for the new profile; stopping,
    // cancelling and copying do not.
    const bool blocked = c.action == A::Start || c.action == A::Toggle || c.action == A::Retry ||
                         c.action == A::Name || c.action == A::Summarize || c.action == A::Delete;
    return {.republishes_state = !status,
            .blocked_during_profile_switch = blocked,
            .log_level = status ? CommandLogLevel::Debug : CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = c.action == A::Delete};
}

constexpr CommandTraits command_traits(const cmd::TranscribeRecovery&) {
    return {.republishes_state = true,
            .blocked_during_profile_switch = true,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = true};
}

constexpr CommandTraits command_traits(const cmd::SwitchProfile&) {
    return {.republishes_state = false,
            .blocked_during_profile_switch = false,
            .log_level = CommandLogLevel::Info,
            .may_be_unknown_to_older_daemon = true};
}

// Only for Command itself: a variant without a row must not convert to
// Command and land here.
template <std::same_as<Command> C>
constexpr CommandTraits command_traits(const C& command) {
    return std::visit([](const auto& c) { return command_traits(c); }, command);
}

}  // namespace parlox::ipc
