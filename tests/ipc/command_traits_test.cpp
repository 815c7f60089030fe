// The command table: one row per request, as the connection, the dispatcher
// and the client read it.

#include "ipc/command_traits.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "print.hpp"

namespace parlox::ipc {
namespace {

using RA = RecordingAction;
using AA = AgentAction;
using L = CommandLogLevel;

// Checks the traits that command_traits gives for each kind of request: whether it republishes
// state, whether a profile switch blocks it, its log level, and whether an older daemon may not
// know it. Two small builders make recording and agent commands with nothing but an action set,
// because for those two the traits depend on the action. Two static assertions use the function at
// compile time, and one table-driven test compares the rest at run time.
Command recording_of(RA a) { return cmd::Recording{a, {}, {}, {}}; }
Command agent(AA a) { return cmd::Agent{a, {}, {}, false}; }

// The table is usable where a constant is needed.
static_assert(command_traits(Command(cmd::Info{})).log_level == L::Debug);
// Takes an alternative directly, without wrapping it in Command first.
static_assert(!command_traits(cmd::Status{}).republishes_state);

TEST(CommandTraits, EveryRow) {
    // The fields after the command follow the order of the columns in the table: republishes,
    // blocked, level, maybe unknown.
    struct Case {
        Command command;
        bool republishes;
        bool blocked;
        L level;
        bool maybe_unknown;
    };
    // Neighbouring actions can differ in one column only. Recording Start is blocked during a
    // profile switch while Stop is not, and Delete is the one recording row that an older daemon
    // may not know.
    const std::vector<Case> cases = {
        {cmd::Toggle{}, true, true, L::Info, false},
        {cmd::Cancel{}, true, false, L::Info, false},
        {cmd::Status{}, false, false, L::Info, false},
        {cmd::Info{}, false, false, L::Debug, true},
        {cmd::Log{}, false, false, L::Info, false},
        {cmd::ClearHistory{}, true, false, L::Info, false},
        {cmd::CommandMode{}, true, true, L::Info, false},
        {cmd::LlmCommand{"fix"}, true, true, L::Info, false},
        {cmd::SetLlmInstruction{"fix"}, true, false, L::Info, false},
        {cmd::Speak{}, true, true, L::Info, false},
        {cmd::SpeakText{"hi"}, true, true, L::Info, true},
        {agent(AA::List), true, false, L::Info, true},
        {agent(AA::Toggle), true, true, L::Info, true},
        {agent(AA::Send), true, true, L::Info, true},
        {agent(AA::Reset), true, false, L::Info, true},
        {agent(AA::Stop), true, false, L::Info, true},
        {cmd::AgentEvent{}, true, false, L::Info, true},
        {recording_of(RA::Start), true, true, L::Info, false},
        {recording_of(RA::Stop), true, false, L::Info, false},
        {recording_of(RA::Cancel), true, false, L::Info, false},
        {recording_of(RA::Status), false, false, L::Debug, false},
        {recording_of(RA::Toggle), true, true, L::Info, false},
        {recording_of(RA::Retry), true, true, L::Info, false},
        {recording_of(RA::Copy), true, false, L::Info, false},
        {recording_of(RA::Name), true, true, L::Info, false},
        {recording_of(RA::Summarize), true, true, L::Info, false},
        {recording_of(RA::Delete), true, true, L::Info, true},
        {cmd::TranscribeRecovery{}, true, true, L::Info, true},
        {cmd::SwitchProfile{}, false, false, L::Info, true},
    };
    for (const auto& c : cases) {
        // Names the command in a failure message, since the loop would otherwise report the same
        // line for each row.
        SCOPED_TRACE(describe_command(c.command));
        // Compares the whole struct at once. The field names matter because three of the four
        // values are bools and could be swapped unnoticed.
        EXPECT_EQ(command_traits(c.command), (CommandTraits{.republishes_state = c.republishes,
                                                            .blocked_during_profile_switch = c.blocked,
                                                            .log_level = c.level,
                                                            .may_be_unknown_to_older_daemon = c.maybe_unknown}));
    }
}

}  // namespace
}  // namespace parlox::ipc
