// A starting recording's hold on agent speech, called directly: the reply
// being said is cut and said again afterwards, an interim is cut for good, a
// busy session lock defers the cut, and overlapping holds add up.
#include <gtest/gtest.h>

#include "agent_side_fixture.hpp"
#include "daemon/agent/recording_hold.hpp"
#include "runtime/oneshot.hpp"

namespace parlox::daemon::testing {
namespace {

class AgentRecordingHold : public AgentSide {
protected:
    void SetUp() override {
        make_agents({named("coder")});
        ctx_->agents->link_session_lock(state_);
    }
    // Guards are made and dropped on the loop, as the recorder does.
    void hold(std::optional<RecordingHold>& guard) {
        run([](std::optional<RecordingHold>& g, SharedContext c) -> runtime::Task<void> {
            g.emplace(c);
            co_return;
        }(guard, ctx_));
    }
    void release(std::optional<RecordingHold>& guard) {
        run([](std::optional<RecordingHold>& g) -> runtime::Task<void> {
            g.reset();
            co_return;
        }(guard));
    }
    // An agent's notice as the speech task plays it, without the speech.
    std::shared_ptr<ReadAloudHandle> playing(Notice notice) {
        auto handle = std::make_shared<ReadAloudHandle>();
        notices().set_playing(notice);
        edit_state([&](DaemonState& st) {
            st.state = S::Speaking;
            st.read_aloud = handle;
            st.read_aloud_kind = kReadAloudAgentReply;
            st.speaking_agent = notice.agent;
        });
        return handle;
    }
};

TEST_F(AgentRecordingHold, AReplyBeingSaidIsCutAndSaidAgainAfterTheRecording) {
    // The first back end talks until stopped; the second says the reply whole.
    scripts_ = {Script{.pieces = {loud_wav(2400)}, .endless = true}, Script{.pieces = {loud_wav(2400)}}};
    start_speech();
    notices().push_plain_notice("coder", "All tests pass.");
    ASSERT_TRUE(eventually([&] { return current_state(ctx_->publisher) == S::Speaking; }));
    notices().push_plain_notice("coder", "Later.");

    std::optional<RecordingHold> guard;
    hold(guard);
    EXPECT_TRUE(log_.contains("agent 'coder': the reply plays again after the recording"));
    EXPECT_TRUE(log_.contains("recording: stopped an agent reply to go ahead"));
    EXPECT_EQ(ctx_->speech_hold.get(), 1u);
    ASSERT_TRUE(eventually([&] { return current_state(ctx_->publisher) == S::Idle; }));
    EXPECT_EQ(spoken(), std::vector<std::string>{"All tests pass."});

    // The recording ran and ended: the cut reply first, from its start.
    release(guard);
    EXPECT_TRUE(spoken_are({"All tests pass.", "All tests pass.", "Later."}));
    EXPECT_EQ(ctx_->speech_hold.get(), 0u);
}

TEST_F(AgentRecordingHold, AnInterimIsCutForGoodAndAnEndedReadAloudIsLeftAlone) {
    auto handle = playing(Notice{.agent = "coder", .text = "Running the tests.", .expires_at = std::chrono::steady_clock::now() + 10s});
    std::optional<RecordingHold> guard;
    hold(guard);
    EXPECT_TRUE(handle->stop.load());
    EXPECT_TRUE(log_.contains("agent 'coder': the recording cut off an interim; it is not said again"));
    EXPECT_FALSE(notices().has_queued_notices());
    release(guard);

    // The slot still names a reply, but its read-aloud has ended: nothing is
    // stopped and nothing put back.
    notices().set_playing(Notice{.agent = "coder", .text = "Done."});
    edit_state([](DaemonState& st) { st = DaemonState{}; });
    hold(guard);
    EXPECT_FALSE(notices().has_queued_notices());
    EXPECT_EQ(log_.count("plays again"), 0u);
    release(guard);
}

TEST_F(AgentRecordingHold, ABusySessionLockDefersTheCutUntilItIsFree) {
    struct Case {
        const char* what;
        bool released_first;  // the recording's start ended before the lock came free
        bool cut;
    };
    for (const Case c : {Case{"the recording still starts", false, true}, Case{"the start is over", true, false}}) {
        SCOPED_TRACE(c.what);
        auto handle = playing(Notice{.agent = "coder", .text = "All tests pass."});
        // A dictation's command holds the lock.
        auto [locked_tx, locked_rx] = runtime::make_oneshot<std::monostate>();
        auto [free_tx, free_rx] = runtime::make_oneshot<std::monostate>();
        tasks_.spawn("holder", [](SharedState st, runtime::OneShotSender<std::monostate> locked,
                                  runtime::OneShotReceiver<std::monostate> free) -> runtime::Task<void> {
            auto guard = co_await st->lock();
            locked.send({});
            (void)co_await free.recv();
        }(state_, std::move(locked_tx), std::move(free_rx)));
        ASSERT_TRUE(locked_rx.recv_for(5s));

        std::optional<RecordingHold> guard;
        hold(guard);
        EXPECT_TRUE(
            log_.contains("recording: the dictation lock is busy; an agent reply is stopped once it is free"));
        EXPECT_FALSE(handle->stop.load());
        if (c.released_first) release(guard);
        free_tx.send({});
        ASSERT_TRUE(eventually([&] { return ctx_->agents->tasks().size() == 0 && tasks_.size() == 0; }));
        EXPECT_EQ(handle->stop.load(), c.cut);
        release(guard);
        // At rest again.
        (void)notices().next_notice();
        notices().set_playing(std::nullopt);
        edit_state([](DaemonState& st) { st = DaemonState{}; });
    }
}

TEST_F(AgentRecordingHold, OverlappingHoldsReleaseSpeechOnlyWhenBothAreGone) {
    std::optional<RecordingHold> first, second;
    hold(first);
    hold(second);
    EXPECT_EQ(ctx_->speech_hold.get(), 2u);
    release(first);
    EXPECT_EQ(ctx_->speech_hold.get(), 1u);
    release(second);
    EXPECT_EQ(ctx_->speech_hold.get(), 0u);
}

}  // namespace
}  // namespace parlox::daemon::testing
