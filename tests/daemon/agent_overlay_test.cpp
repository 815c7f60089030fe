// The agents' overlay feed and its two links on a real loop: events and the
// published activity in, rows out (only on change, and at a row's fade);
// the on-screen flag copied into the context.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "context_fixture.hpp"
#include "daemon/agent/overlay_feed.hpp"
#include "daemon/agent_overlay_link.hpp"
#include "daemon/state_publisher.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

using parlox::testing::eventually;
using agent::RowKind;
using OverlayEvent = AgentOverlayEvent;
using Rows = std::vector<agent::AgentOverlayRow>;

// Runs the real feed as a task on the fixture's loop. The tests drive it from two sides, events_
// and publish(), and read the result back from the overlay list in ctx_, so they have to wait for
// a row rather than expect it at once.
class AgentOverlayFeed : public ContextFixture {
protected:
    AgentOverlayFeed() {
        auto [tx, rx] = runtime::make_unbounded_channel<AgentOverlayEvent>();
        events_ = std::move(tx);
        // The feed is set up for two agents, coder and notes. It owns the receiving end of the
        // event channel while the fixture keeps the sender; the activity reaches it by a separate
        // subscription.
        tasks_.spawn("feed", agent_overlay_feed(OverlayFeedSetup{{"coder", "notes"},
                                                                 ctx_->agent_overlay_list,
                                                                 std::move(rx),
                                                                 ctx_->publisher.agent.subscribe(),
                                                                 {}}));
    }
    // A derived destructor runs before its base is torn down, so the feed is stopped while the
    // ctx_ it works on still exists.
    ~AgentOverlayFeed() override { stop_feed(); }
    void stop_feed() {
        tasks_.abort_all();
        // The abort is followed by a join on the loop, with a deadline 5 s away, so that the task
        // is given time to wind down before the fixture's members go.
        rt_.block_on(tasks_.join(std::chrono::steady_clock::now() + 5s));
    }

    Rows shown() const { return ctx_->agent_overlay_list.get(); }
    std::uint64_t version() const { return ctx_->agent_overlay_list.version(); }
    std::vector<std::pair<std::string, RowKind>> kinds() const {
        std::vector<std::pair<std::string, RowKind>> out;
        for (const auto& r : shown()) out.emplace_back(r.name, r.kind);
        return out;
    }
    // Compares the whole list, in order, until it matches or the wait runs out. An extra row or a
    // swapped pair therefore fails too.
    bool shows(std::vector<std::pair<std::string, RowKind>> want) {
        return eventually([&] { return kinds() == want; });
    }
    // Publishes the activity as a handler would.
    void publish(ActivityState s, std::optional<std::string> recording = {},
                 std::optional<std::string> transcribing = {}) {
        // Starts from a default state each time, so an agent that is not passed is cleared:
        // publishing Transcribing for coder also takes back its recording label.
        DaemonState st;
        st.state = s;
        st.recording_agent = std::move(recording);
        st.transcribing_agent = std::move(transcribing);
        set_state(ctx_->publisher, st);
    }
    static SteadyInstant now() { return std::chrono::steady_clock::now(); }

    parlox::testing::LogCapture log_{"debug"};
    runtime::Sender<AgentOverlayEvent> events_;
};

TEST_F(AgentOverlayFeed, PublishesOnlyChangesAndFollowsAVoiceTurn) {
    // Nothing going on: the empty list stands and is not published again.
    EXPECT_TRUE(shown().empty());
    events_.try_send(OverlayEvent::BackgroundWork{"notes", now()});
    ASSERT_TRUE(shows({{"notes", RowKind::Working}}));
    // Taken as the base for the count below. It is 1 because the feed did not publish its empty
    // start, so the row for notes is the first publication.
    const std::uint64_t after_work = version();
    EXPECT_EQ(after_work, 1u);
    EXPECT_TRUE(log_.contains(R"(agents: overlay shows [("notes", "working")])"));

    // A dictation carries no label: it highlights nothing and wakes nobody.
    publish(ActivityState::Recording);
    publish(ActivityState::Idle);
    // Events that change no row publish nothing either; the next real one does.
    events_.try_send(OverlayEvent::ActivityText{"ghost", "x"});
    // The row for notes is already Working, and ghost is not one of the two agents, so neither
    // event changes a row.
    events_.try_send(OverlayEvent::WorkingAgain{"notes"});
    events_.try_send(OverlayEvent::ActivityText{"notes", "Reading files"});
    ASSERT_TRUE(eventually([&] { return shown().size() == 1 && shown()[0].label == "Reading files"; }));
    // One step up for everything since after_work: the three events share a channel, so once the
    // last one's label shows, the two before it have been taken as well.
    EXPECT_EQ(version(), after_work + 1);

    // A voice turn for coder: listening, then transcribing, then nothing.
    publish(ActivityState::Recording, "coder");
    // The voice row for coder joins the background row for notes instead of replacing it, and has
    // no label of its own.
    ASSERT_TRUE(shows({{"coder", RowKind::Recording}, {"notes", RowKind::Working}}));
    EXPECT_EQ(shown()[0].label, std::nullopt);
    publish(ActivityState::Transcribing, std::nullopt, "coder");
    ASSERT_TRUE(shows({{"coder", RowKind::Transcribing}, {"notes", RowKind::Working}}));
    publish(ActivityState::Idle);
    ASSERT_TRUE(shows({{"notes", RowKind::Working}}));
}

TEST_F(AgentOverlayFeed, AFinishedRowGoesAtItsDeadlineWithNothingElseHappening) {
    // The turn ended 2.9 s ago: its row is gone 0.2 s from now.
    const SteadyInstant ended = now() - 2900ms;
    // The start lies 102 s before the end, which is where the label "Finished in 1:42" comes from:
    // 60 + 42 seconds.
    events_.try_send(OverlayEvent::BackgroundWork{"coder", ended - 102s});
    events_.try_send(OverlayEvent::TurnEnded{"coder", ended, true});
    ASSERT_TRUE(shows({{"coder", RowKind::Finished}}));
    EXPECT_EQ(shown()[0].label, "Finished in 1:42");
    // Fading starts 2.5 s after the end and the row is gone at 3.1 s. With an end 2.9 s in the
    // past, the row first shows when it is already fading, which keeps the test short.
    EXPECT_EQ(shown()[0].fade_at, ended + 2500ms);
    ASSERT_TRUE(eventually([&] { return shown().empty(); }));
    // Checks that the row did not go early. There is no tight upper limit, because the polling
    // above may notice the empty list a little late.
    EXPECT_GE(now(), ended + 3100ms);
}

TEST_F(AgentOverlayFeed, EndsWhenTheActivityChannelCloses) {
    // The sender events_ is still open here, so it is the closed activity channel alone that ends
    // the task.
    ctx_->publisher.agent.close();
    EXPECT_TRUE(eventually([&] { return tasks_.size() == 0; }));
}

TEST(AgentOverlayPublish, AnEqualListIsDroppedWithoutALogLineOrAWakeUp) {
    parlox::testing::LogCapture log{"debug"};
    AgentOverlayList list{{}};
    auto reader = list.subscribe();
    // One instant is shared by all the rows below. A second reading of the clock would make
    // otherwise equal rows differ and defeat the comparison under test.
    const auto at = std::chrono::steady_clock::now();
    const Rows working = {agent::AgentOverlayRow{"coder", std::nullopt, at, std::nullopt, RowKind::Working}};

    // The list starts out empty, so publishing an empty one is already a repeat.
    EXPECT_FALSE(publish_agent_overlay(list, {}));
    EXPECT_FALSE(reader.has_changed());
    EXPECT_TRUE(publish_agent_overlay(list, working));
    EXPECT_TRUE(reader.has_changed());
    (void)reader.get_and_update();
    EXPECT_EQ(log.count("agents: overlay shows"), 1u);

    EXPECT_FALSE(publish_agent_overlay(list, working));
    EXPECT_FALSE(reader.has_changed());
    EXPECT_EQ(log.count("agents: overlay shows"), 1u);

    // Only the kind differs from the published row, and that is enough to count as a change.
    Rows waiting = working;
    waiting[0].kind = RowKind::Waiting;
    EXPECT_TRUE(publish_agent_overlay(list, waiting));
    EXPECT_TRUE(log.contains(R"(agents: overlay shows [("coder", "needs-you")])"));
    (void)reader.get_and_update();
    // Going from a row to no rows is a change, unlike the empty publication at the top, so the
    // reader is woken to clear the display.
    EXPECT_TRUE(publish_agent_overlay(list, {}));
    EXPECT_TRUE(reader.has_changed());
    EXPECT_TRUE(list.get().empty());
}

// Has no feed running, so the link is the one task in tasks_ and a size of 0 means that it has
// ended.
class AgentOverlayLink : public ContextFixture {};

TEST_F(AgentOverlayLink, CopiesTheOnScreenFlagUntilTheOverlayGoes) {
    parlox::testing::LogCapture log{"debug"};
    runtime::Watch<bool> on_screen{false};
    tasks_.spawn("link", agent_overlay_task(on_screen.subscribe(), *ctx_));
    EXPECT_FALSE(ctx_->agent_overlay_on_screen.load());

    on_screen.send(true);
    ASSERT_TRUE(eventually([&] { return ctx_->agent_overlay_on_screen.load(); }));
    EXPECT_TRUE(log.wait_for("agent overlay on screen: agent progress toasts off"));
    on_screen.send(false);
    EXPECT_TRUE(log.wait_for("agent overlay not on screen: agent progress toasts on"));
    // Read straight after the log line without polling, so the link has to store the flag before
    // it logs.
    EXPECT_FALSE(ctx_->agent_overlay_on_screen.load());

    on_screen.send(true);
    // The flag is raised again before the close. Left at false, it could not show whether closing
    // resets it.
    ASSERT_TRUE(eventually([&] { return ctx_->agent_overlay_on_screen.load(); }));
    // The overlay goes: the task ends quietly and the flag stays.
    const std::size_t lines = log.lines().size();
    on_screen.close();
    ASSERT_TRUE(eventually([&] { return tasks_.size() == 0; }));
    EXPECT_TRUE(ctx_->agent_overlay_on_screen.load());
    EXPECT_EQ(log.lines().size(), lines);
}

}  // namespace
}  // namespace parlox::daemon::testing
