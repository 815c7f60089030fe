// `cancel` and the agents' queue: interims go, replies stay, unless an
// agent's reply is being read aloud, which takes the whole queue with it.
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "daemon/agent/context.hpp"

namespace parlox::daemon::testing {
namespace {

class AgentCancel : public ContextFixture {
protected:
    // Queues one interim and one plain notice for the same agent, in that order, so each test can
    // tell from what is left which kinds a cancel removed.
    AgentCancel() {
        AgentSetup setup;
        config::ResolvedAgent coder;
        coder.name = "coder";
        setup.agents.push_back(coder);
        setup.speak_replies = true;
        ctx_->agents = std::make_shared<AgentContext>(rt_.executor(), rt_.blocking(), std::move(setup));
        ctx_->agent_notices = ctx_->agents->shared_notices();
        auto& n = ctx_->agents->notices();
        n.push_interim("coder", "On it.", InterimKind::Ack, n.now());
        n.push_plain_notice("coder", "The build passes.");
    }
    // Empties the queue as it reads it, so a second call in the same test would find nothing.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto n = ctx_->agents->notices().next_notice()) out.push_back(n->text);
        return out;
    }
};

TEST_F(AgentCancel, ACancelKeepsAQueuedReply) {
    edit_state([](DaemonState& s) { s.state = ActivityState::Recording; });
    dispatch(ipc::cmd::Cancel{});
    EXPECT_EQ(queued(), std::vector<std::string>{"The build passes."});
}

// The state alone does not select this case: the handle and its kind mark what is playing as an
// agent's reply, and then the queued reply goes along with the interim.
TEST_F(AgentCancel, ACancelOfAnAgentsReplyEmptiesTheQueue) {
    edit_state([](DaemonState& s) {
        s.state = ActivityState::Speaking;
        s.read_aloud = std::make_shared<ReadAloudHandle>();
        s.read_aloud_kind = kReadAloudAgentReply;
    });
    dispatch(ipc::cmd::Cancel{});
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
