// The consumer of hotkey and tray commands on a daemon context: refusals
// during a profile switch, the notices it turns replies into, recording
// commands beside the loop, and a full channel.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "context_fixture.hpp"
#include "daemon/hotkey_command_loop.hpp"
#include "daemon/profile_switch.hpp"
#include "hotkey/keyboard_listener.hpp"
#include "support/fake_evdev_device.hpp"
#include "support/fake_restarter.hpp"
#include "support/fifo_keyboard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {
namespace {

using ipc::AgentAction;
using ipc::Command;
using ipc::RecordingAction;
namespace cmd = ipc::cmd;

// A recording handler that notes each command and answers `reply`; while
// gated it waits until the test opens the gate.
struct FakeRecordings {
    // Guards started and finished, which a handler may change while the test reads them.
    std::mutex m;
    std::vector<RecordingAction> started;
    int finished = 0;
    ipc::Response reply = ipc::ok_reply(ActivityState::Idle);
    // To be set before a command is sent, because the handler reads it without the lock.
    bool gated = false;
    runtime::Sender<bool> open_gate;
    runtime::Receiver<bool> gate;

    // One message through the gate lets one waiting handler go on.
    FakeRecordings() {
        auto [tx, rx] = runtime::make_unbounded_channel<bool>();
        open_gate = std::move(tx);
        gate = std::move(rx);
    }
    // Hands out a copy, so the caller can compare it after the lock is released.
    std::vector<RecordingAction> actions() {
        std::lock_guard lk(m);
        return started;
    }
    int done() {
        std::lock_guard lk(m);
        return finished;
    }
};

// Both parameters are taken by value: the coroutine keeps them across its wait, when the caller's
// own may be gone.
runtime::Task<ipc::Response> fake_recording(std::shared_ptr<FakeRecordings> r, cmd::Recording c) {
    {
        // The lock has its own scope so that it is released before the wait at the gate. Held
        // across it, it would block actions() and done(), which the test calls while the handler
        // waits.
        std::lock_guard lk(r->m);
        r->started.push_back(c.action);
    }
    if (r->gated) co_await r->gate.recv();
    std::lock_guard lk(r->m);
    ++r->finished;
    co_return r->reply;
}

// run_loop takes commands through the loop to its end, but recordings run in a group of their own
// and may still be working then. A test that counts them or needs their outcome calls
// join_recordings as well.
class HotkeyLoop : public ContextFixture {
protected:
    HotkeyLoopOptions options() {
        // The handler holds the shared recordings itself, and the notice goes to whatever notifier
        // the context has at the time it is sent.
        return {.recording = [r = recordings_](cmd::Recording c, SharedContext) { return fake_recording(r, std::move(c)); },
                .notice = [this](std::string body) { ctx_->notifier->notify(std::move(body)); }};
    }
    // Queues the commands, closes the channel and runs the loop to its end.
    void run_loop(std::vector<Command> commands) {
        auto [tx, rx] = runtime::make_channel<Command>(kCommandChannelCapacity);
        // Nothing reads the channel yet, so the commands must fit in its capacity; try_send makes
        // one too many fail at once instead of waiting for ever.
        for (auto& c : commands) ASSERT_EQ(tx.try_send(std::move(c)), runtime::TrySend::Sent);
        // Dropping the sender closes the channel. The loop works off what is queued and then ends;
        // without this, run() would wait for more commands.
        tx = {};
        run(hotkey_command_loop(std::move(rx), ctx_, state_, options(), recording_tasks_));
    }
    void join_recordings() { run(recording_tasks_.join(std::chrono::steady_clock::now() + 2s)); }
    // The version goes up by one with each publication, so the difference of two readings counts
    // them.
    std::uint64_t published() const { return ctx_->publisher.activity.version(); }
    // Only raises the flag that the refusals look at; no switch is under way.
    void start_switching() { ctx_->profile.profile_switching = true; }

    parlox::testing::LogCapture log_{"info"};
    std::shared_ptr<FakeRecordings> recordings_ = std::make_shared<FakeRecordings>();
    runtime::TaskGroup recording_tasks_{rt_.executor(), "recordings"};
};

TEST_F(HotkeyLoop, DuringAProfileSwitchOnlyWhatTheSwitchAllowsRuns) {
    struct Case {
        Command command;
        bool refused;
    };
    // Commands that could begin something new are refused, a recording toggle among them although
    // it might only stop one. Those that stop, cancel, reset or merely look are let through.
    const Case cases[] = {
        {cmd::Toggle{}, true},
        {cmd::CommandMode{}, true},
        {cmd::Cancel{}, false},
        {cmd::Recording{.action = RecordingAction::Start}, true},
        {cmd::Recording{.action = RecordingAction::Toggle}, true},
        {cmd::Recording{.action = RecordingAction::Stop}, false},
        {cmd::Recording{.action = RecordingAction::Cancel}, false},
        {cmd::Recording{.action = RecordingAction::Status}, false},
        {cmd::Recording{.action = RecordingAction::Copy}, false},
        {cmd::Agent{.action = AgentAction::Toggle, .name = "claude"}, true},
        {cmd::Agent{.action = AgentAction::Send, .name = "claude"}, true},
        {cmd::Agent{.action = AgentAction::List}, false},
        {cmd::Agent{.action = AgentAction::Reset, .name = "claude"}, false},
        {cmd::Agent{.action = AgentAction::Stop, .name = "claude"}, false},
    };
    start_switching();
    for (const auto& c : cases) {
        const std::string what = ipc::describe_command(c.command);
        // Log, notices and handler calls pile up over the cases, so each case is judged by the
        // change from the counts taken here.
        const auto before = published();
        const auto notices = notices_->bodies().size();
        const auto recordings = recordings_->actions().size();
        // The text counted leaves out who refused, so a second refusal by the dispatcher would be
        // counted as well.
        const auto refusals = log_.count(" refused: switching profile: try again in a moment");
        run_loop({c.command});
        // The handler runs beside the loop, so its calls are counted only after it has been
        // joined.
        join_recordings();
        EXPECT_TRUE(log_.contains("INFO parloxd::hotkey: internal command (hotkey/tray): " + what)) << what;
        const bool refused =
            log_.contains("INFO parloxd::hotkey: " + what + " refused: switching profile: try again in a moment");
        EXPECT_EQ(refused, c.refused) << what << "\n" << log_.joined_messages();
        // The dispatcher, with its own refusal line, is not reached.
        EXPECT_EQ(log_.count(" refused: switching profile: try again in a moment"), refusals + (c.refused ? 1 : 0))
            << what;
        const auto bodies = notices_->bodies();
        // A refusal is one notice and no publication, as nothing has changed for anyone watching
        // the state.
        if (c.refused) {
            EXPECT_EQ(published(), before) << what;
            ASSERT_EQ(bodies.size(), notices + 1) << what;
            EXPECT_EQ(bodies.back(), "switching profile: try again in a moment");
        }
        // A recording command goes to the handler instead of the dispatcher, and not at all when
        // refused.
        const bool recording = std::holds_alternative<cmd::Recording>(c.command);
        EXPECT_EQ(recordings_->actions().size(), recordings + (recording && !c.refused ? 1 : 0)) << what;
        if (!c.refused && !recording) {
            EXPECT_EQ(published(), before + 1) << what;
        }
    }
}

TEST(HotkeyReplyNotice, OnlyAgentFailuresAndRefusedSwitchesBecomeNotices) {
    const Command agent = cmd::Agent{.action = AgentAction::Toggle, .name = "claude"};
    const Command switch_profile = cmd::SwitchProfile{};
    struct Case {
        Command command;
        ipc::Response reply;
        std::optional<std::string> notice;
    };
    // An agent's error gets "Agent: " in front unless it is one of the known phrases, a refused
    // switch is shown as it stands, and an error from toggle or speak gives no notice. An ok reply
    // gives none either.
    const Case cases[] = {
        {agent, ipc::error_reply("Still working on the last one. Give it a moment."), std::nullopt},
        {agent, ipc::error_reply("It's still running a background task."), std::nullopt},
        {agent, ipc::error_reply("claude has a question. A plain press answers it; to start fresh, stop it first: x"),
         std::nullopt},
        {agent, ipc::error_reply("A recording is in progress."), std::nullopt},
        // The three prefixes count only at the start.
        {agent, ipc::error_reply("Sorry. Still working on the last one."), "Agent: Sorry. Still working on the last one."},
        {agent, ipc::error_reply("agent 'x' is not configured"), "Agent: agent 'x' is not configured"},
        {agent, ipc::ok_reply(ActivityState::Recording), std::nullopt},
        {switch_profile, ipc::error_reply("profile 'x' not found"), "profile 'x' not found"},
        {switch_profile, ipc::ok_reply(ActivityState::Idle), std::nullopt},
        {cmd::Toggle{}, ipc::error_reply("busy: finish or cancel recording first"), std::nullopt},
        {cmd::Speak{}, ipc::error_reply("nothing selected"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_notice(c.command, c.reply), c.notice) << ipc::debug_string(c.command);
}

TEST_F(HotkeyLoop, ARefusedToggleShowsNothingButPublishesAndAnAgentFailureShowsItsMessage) {
    const auto before = published();
    // "e1" is no valid language, so the dispatcher turns the toggle down before a recording could
    // start. The loop publishes once all the same.
    run_loop({cmd::Toggle{"e1"}});
    EXPECT_TRUE(log_.contains("rejected language override: invalid language 'e1'"));
    EXPECT_TRUE(notices_->bodies().empty());
    EXPECT_EQ(published(), before + 1);

    run_loop({cmd::Agent{.action = AgentAction::Toggle, .name = "claude"}});
    // The list holds this one entry, which also shows that the toggle before it added nothing.
    EXPECT_EQ(notices_->bodies(), (std::vector<std::string>{"Agent: no agents are configured: add an [[agents]] "
                                                            "entry to config.toml (see docs/agents.md)"}));
    // The loop passes on only the body; title and display time are added by the notifier.
    EXPECT_EQ(notices_->notices().back().title, "parlox");
    EXPECT_EQ(notices_->notices().back().timeout_ms, 2000u);
}

TEST_F(HotkeyLoop, ARefusedProfileSwitchShowsItsMessage) {
    parlox::testing::TempDir dir;
    const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
    // The directory is left empty, so no profile called "nowhere" can be found.
    std::filesystem::create_directories(paths.profiles);
    ctx_->profile_switch = std::make_unique<ProfileSwitcher>(
        rt_.executor(), ProfileSwitchSetup{.paths = paths, .restarter = std::make_unique<parlox::testing::FakeRestarter>()});
    run_loop({cmd::SwitchProfile{"nowhere"}});
    // The same command is dispatched directly to learn the refusal's wording, which spares the
    // test a copy of it. The next line makes sure that it really was an error.
    const std::string refusal = error_text(dispatch(cmd::SwitchProfile{"nowhere"}));
    ASSERT_NE(refusal, "<not an error reply>");
    EXPECT_EQ(notices_->bodies(), (std::vector<std::string>{refusal}));
    // The context outlives the temporary directory, so the switcher is stopped while its paths
    // still exist.
    run(ctx_->profile_switch->stop(std::chrono::steady_clock::now() + 1s));
}

TEST_F(HotkeyLoop, ARecordingCommandDoesNotHoldUpTheNextHotkey) {
    recordings_->gated = true;
    // run_loop returns only when the loop has ended, so if the loop waited for the gated
    // recording, the test would hang here.
    run_loop({cmd::Recording{.action = RecordingAction::Stop}, cmd::Toggle{"e1"}});
    // The loop has ended, toggle dispatched, while the recording still works.
    EXPECT_TRUE(log_.contains("rejected language override: invalid language 'e1'"));
    EXPECT_EQ(recordings_->actions(), (std::vector<RecordingAction>{RecordingAction::Stop}));
    EXPECT_EQ(recordings_->done(), 0);
    // The handler finishes only after this, which takes done() from 0 to 1.
    recordings_->open_gate.try_send(true);
    join_recordings();
    EXPECT_EQ(recordings_->done(), 1);
}

TEST_F(HotkeyLoop, RecordingFailuresBecomeNoticesExceptAKeptClip) {
    struct Case {
        ipc::Response reply;
        bool notify;
        std::vector<std::string> notices;
    };
    // A failure is shown with "Recording: " in front, except the one that says the clip was not
    // transcribed. The third row repeats the first with notices turned off and expects none.
    const Case cases[] = {
        {ipc::error_reply("no recording is running"), true, {"Recording: no recording is running"}},
        {ipc::error_reply("recording stopped but not transcribed: offline"), true, {}},
        {ipc::error_reply("no recording is running"), false, {}},
        {ipc::ok_reply(ActivityState::Idle), true, {}},
    };
    for (const auto& c : cases) {
        // A fresh notifier for each case, so no earlier notice can be mistaken for this one's.
        parlox::testing::FakeNotifier notices;
        recordings_->reply = c.reply;
        ctx_->notify = c.notify;
        auto task = hotkey_recording_task(cmd::Recording{.action = RecordingAction::Stop}, ctx_,
                                          options().recording, [&](std::string b) { notices.notify(std::move(b)); });
        run(std::move(task));
        EXPECT_EQ(notices.bodies(), c.notices) << ipc::debug_string(Command(cmd::Recording{})) << c.notify;
    }
}

TEST_F(HotkeyLoop, WithoutNotifyTheSameLinesAndNoNotices) {
    start_switching();
    // One command is refused because of the switch and the other is let through but fails for want
    // of agents, which gives one notice each and two in all.
    const std::vector<Command> commands = {cmd::Toggle{}, cmd::Agent{.action = AgentAction::Stop, .name = "claude"}};
    run_loop(commands);
    const auto with_notices = log_.messages();
    EXPECT_EQ(notices_->bodies().size(), 2u);
    ctx_->notify = false;
    run_loop(commands);
    const auto all = log_.messages();
    // The log goes on growing, so the second run's lines are those after the first run's count.
    // They must be equal to the first run's, as turning notices off may silence nothing else.
    const std::vector<std::string> without(all.begin() + static_cast<long>(with_notices.size()), all.end());
    EXPECT_EQ(without, with_notices);
    EXPECT_EQ(notices_->bodies().size(), 2u);
}

TEST_F(HotkeyLoop, WithTheConsumerStuckSixteenWaitAListenerWaitsAndTheTrayDrops) {
    parlox::testing::LogCapture log("debug");
    auto [tx, rx] = runtime::make_channel<Command>(kCommandChannelCapacity);
    runtime::TaskGroup loop(rt_.executor(), "loop");
    // The consumer runs in the background here, unlike in run_loop, so the test can act while it
    // is stuck.
    loop.spawn("consumer", hotkey_command_loop(std::move(rx), ctx_, state_, options(), recording_tasks_));

    // Cancel waits for the state lock the test holds: a long dispatch.
    auto held = state_->try_lock();
    ASSERT_TRUE(held);
    tray_send_command(tx, cmd::Cancel{});
    // Waiting for this line makes sure that Cancel has left the channel. Otherwise it might still
    // take a place, and the last of the sixteen commands below would be dropped.
    ASSERT_TRUE(log.wait_for("internal command (hotkey/tray): Cancel"));
    // These fill the sixteen places exactly, so no warning is logged yet.
    for (int i = 0; i < 16; ++i) tray_send_command(tx, cmd::Status{});
    EXPECT_FALSE(log.contains("tray: failed to queue command"));

    parlox::testing::TempDir dir;
    parlox::testing::FakeEvdevDevices devices;
    parlox::testing::FifoKeyboard kbd(dir / "event0");
    auto device = devices.opener()(dir / "event0");
    ASSERT_TRUE(device);
    // The binding uses the same two key codes as the chord pressed below, so the listener matches
    // it to Toggle.
    std::vector<hotkey::HotkeyBinding> bindings = {{{{125}, 32}, cmd::Toggle{}}};
    loop.spawn("listener", hotkey::keyboard_listener(std::move(*device), "kbd", bindings, tx));
    kbd.chord({125, 32});
    // The match is logged before the command is in the channel; from here on the listener waits
    // for a free place.
    ASSERT_TRUE(log.wait_for("hotkey matched: Toggle { language: None }"));

    // The tray does not wait as the listener does: with the channel full its command is dropped
    // with a warning.
    tray_send_command(tx, cmd::Toggle{});
    EXPECT_TRUE(log.contains("WARN parloxd::tray: tray: failed to queue command for daemon: the channel is full"))
        << log.joined_messages();
    // Gives the consumer time to take another command if it could; the count of one shows that it
    // is still held at Cancel.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("internal command (hotkey/tray): "), 1u);

    // Cancel can now finish. The queue moves on, and the first free place lets the listener's
    // command in behind the sixteen.
    held.reset();
    // Toggle is the last in the queue, so once its line is there the sixteen Status lines are too
    // and can be counted.
    ASSERT_TRUE(log.wait_for("internal command (hotkey/tray): Toggle { language: None }"));
    EXPECT_EQ(log.count("internal command (hotkey/tray): Status"), 16u);
    EXPECT_EQ(log.count("internal command (hotkey/tray): Toggle"), 1u);  // the listener's, not the tray's

    tx = {};
    // The group was declared before the fake keyboard and so would be destroyed after it. Ending
    // and joining the tasks here keeps the listener from outliving the device it reads.
    loop.abort_all();
    run(loop.join(std::chrono::steady_clock::now() + 2s));

    // A closed channel: the tray's send is dropped with the same warning.
    tray_send_command(tx, cmd::Toggle{});
    EXPECT_TRUE(log.contains("tray: failed to queue command for daemon: the channel is closed"));
}

}  // namespace
}  // namespace parlox::daemon::testing
