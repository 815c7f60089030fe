/*
 * Checks how set_state spreads one DaemonState over the activity, indicator and agent channels.
 * Activity carries the state as it is, while work done for an agent goes to the agent channel as a
 * name and a state and leaves the indicator at Idle. Each test builds fresh publishers, so version
 * counts start at 0 and can be compared with fixed numbers.
 */
#include "daemon/state_publisher.hpp"

#include <gtest/gtest.h>

namespace parlox::daemon {
namespace {

using S = ActivityState;

struct Versions {
    std::uint64_t activity, indicator, agent;
};
Versions versions(const StatePublisher& p) { return {p.activity.version(), p.indicator.version(), p.agent.version()}; }

TEST(SetState, PublishesActivityAndIndicatorEveryTimeButAgentOnlyOnChange) {
    StatePublisher p;
    EXPECT_EQ(current_state(p), S::Idle);
    // The default state already matches a new publisher, yet two calls bring activity and
    // indicator to 2; agent stays at 0 because "no agent" follows "no agent".
    DaemonState idle;
    set_state(p, idle);
    set_state(p, idle);
    const auto v = versions(p);
    EXPECT_EQ(v.activity, 2u);
    EXPECT_EQ(v.indicator, 2u);
    EXPECT_EQ(v.agent, 0u);
}

TEST(SetState, AgentWorkShowsOnTheAgentChannelOnly) {
    StatePublisher p;
    DaemonState s;
    s.state = S::Recording;
    s.recording_agent = "claude";
    set_state(p, s);
    EXPECT_EQ(p.activity.get(), S::Recording);
    EXPECT_EQ(p.indicator.get(), S::Idle);
    EXPECT_EQ(p.agent.get(), AgentActivity(std::pair{std::string("claude"), S::Recording}));

    // Same agent, new activity: a change.
    s.state = S::Transcribing;
    s.transcribing_agent = "claude";
    set_state(p, s);
    // One change for Recording and one for Transcribing make 2: the name stays the same, but the
    // pair differs.
    EXPECT_EQ(p.agent.version(), 2u);
    EXPECT_EQ(p.agent.get(), AgentActivity(std::pair{std::string("claude"), S::Transcribing}));
    EXPECT_EQ(current_state(p), S::Transcribing);
}

TEST(SetState, ReadAloudIsAnAgentsOnlyForAnAgentReplyWithAHandle) {
    struct Case {
        const char* what;
        bool handle;
        std::uint8_t kind;
        bool labelled;
    };
    const Case cases[] = {
        {"agent reply with handle", true, kReadAloudAgentReply, true},
        {"no read-aloud handle", false, kReadAloudAgentReply, false},
        {"the user's own read-aloud", true, 1, false},
    };
    // Both states need the handle and the agent-reply kind together; with either missing, the
    // indicator shows the state itself, although speaking_agent is set.
    for (const S state : {S::Synthesizing, S::Speaking}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            StatePublisher p;
            DaemonState first;
            first.state = S::Recording;
            first.recording_agent = "codex";
            set_state(p, first);  // a label to be replaced
            DaemonState s;
            s.state = state;
            s.speaking_agent = "codex";
            if (c.handle) s.read_aloud = std::make_shared<ReadAloudHandle>();
            s.read_aloud_kind = c.kind;
            set_state(p, s);
            EXPECT_EQ(p.indicator.get(), c.labelled ? S::Idle : state);
            EXPECT_EQ(p.agent.get().has_value(), c.labelled);
            EXPECT_EQ(p.agent.version(), 2u);  // present -> absent and present -> other pair both change
        }
    }
}

TEST(SetState, CopiesOfThePublisherShareTheChannels) {
    StatePublisher p;
    StatePublisher copy = p;
    // The receiver comes from the original before the copy publishes, so the change it sees must
    // have crossed a shared channel.
    auto rx = p.activity.subscribe();
    DaemonState s;
    s.state = S::Speaking;
    set_state(copy, s);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(current_state(p), S::Speaking);
}

}  // namespace
}  // namespace parlox::daemon
