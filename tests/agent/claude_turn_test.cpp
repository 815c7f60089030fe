// Claude Code turns against the fake claude of fixtures/fake-claude.sh: the
// watch (hooks, polls, the transcript), the turn run (new session, resume,
// a run busy on its own, copies), and the driver's other operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/claude/driver.hpp"
#include "agent/claude/sessions.hpp"
#include "agent/claude/turn.hpp"
#include "agent/claude/watch.hpp"
#include "agent_printers.hpp"
#include "fake_claude.hpp"
#include "ipc/timestamp.hpp"
#include "runtime/pair.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcript_values.hpp"
#include "turn_fixture.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace parlox::agent::testing;
using namespace std::chrono_literals;
using parlox::testing::any_message_matches;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Clock = std::chrono::steady_clock;
using Events = std::vector<TurnEvent>;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// `content` is raw JSON. The default stamp equals the turn's start, and since the start instant is
// included, such a line counts as written during the turn.
std::string assistant(std::string_view content, std::string_view stamp = kTurnStart) {
    return R"({"type":"assistant","timestamp":")" + std::string(stamp) + R"(","message":{"content":)" +
           std::string(content) + "}}\n";
}

// The test's own process serves as the pid of a listed run, because it is certain to be alive
// while the test runs.
std::string pid_text() { return std::to_string(::getpid()); }

// One listed run: `fields` are its members after the id.
std::string listed(std::string_view bg, std::string_view fields) {
    // The comma is left out when there are no fields, as `[{"id":"b1",}]` would not be valid JSON.
    return R"([{"id":")" + std::string(bg) + "\"" + (fields.empty() ? "" : ",") + std::string(fields) + "}]";
}

// Progress events come from the watch's tail on a timer, so their number and place vary from run
// to run. They are removed before an exact comparison of events.
Events without_progress(Events events) {
    std::erase_if(events, [](const TurnEvent& e) { return std::holds_alternative<TurnEvent::Progress>(e.value); });
    return events;
}

bool eventually_gone(pid_t pid) {
    // A killed process takes a moment to disappear, so this asks again every 10 ms and gives up
    // after 20 s.
    for (const auto until = Clock::now() + 20s; Clock::now() < until; ::usleep(10'000)) {
        if (!process_running(pid)) return true;
    }
    return false;
}

// The base of the turn tests: a real driver on a real runtime, with a scripted `claude` and a
// temporary configuration folder. A test makes a Turn, starts it with watch() or run_turn(), and
// passes it to run() together with a script that sends hooks or changes what the fake lists.
// Afterwards it compares the outcome, the events and the calls the fake recorded.
class ClaudeRig : public ::testing::Test {
protected:
    ClaudeRig() {
        setup_ = fake_.setup(rt_.blocking());
        // The paths are captured by value, so the function does not depend on the fixture's
        // members. Other names read as unset, which keeps the real environment out of the tests.
        setup_->env = [home = fake_.work(), config = config_.path()](const std::string& name)
            -> std::optional<std::string> {
            if (name == "HOME") return home.string();
            if (name == "CLAUDE_CONFIG_DIR") return config.string();
            return std::nullopt;
        };
        // The timings are shortened before the driver is built from the setup. Tests that want
        // another interval later change it on record() instead.
        setup_->timings.claude_watch_interval = 100ms;
        setup_->timings.claude_done_grace = 100ms;
        setup_->timings.claude_tail_period = 20ms;
        setup_->timings.claude_new_session_pause = 20ms;
        driver_ = std::make_unique<ClaudeHarnessDriver>(rt_.executor(), "/usr/bin/parlox", "/tmp/parlox.sock", setup_);
        ClaudeDriver& d = record();
        // These limits belong to the tracker inside the driver's record, so they can be set only
        // once the driver exists.
        d.tracker.list_poll = 20ms;
        d.tracker.exit_poll = 10ms;
        d.tracker.settle_pause = 10ms;
        d.tracker.copy_list_deadline = 300ms;
        d.tracker.stop_deadline = 3s;
    }
    // The body runs before the members are destroyed, so the runtime is still there to carry out
    // the stop. A test may have stopped the driver already, so a second stop has to work.
    ~ClaudeRig() override {
        // Launches left behind end with the driver.
        rt_.block_on(driver_->stop(Clock::now() + 5s));
    }

    // A reference into the driver, not a copy: changes made through it affect the turns that
    // follow.
    ClaudeDriver& record() { return driver_->record(); }

    // Writes the file where the lookup by session id finds it, one project folder below the
    // configuration folder. Writing the same id again replaces the earlier text.
    void transcript(std::string_view session_id, const std::string& lines) {
        const fs::path file = config_.path() / "projects" / "p" / (std::string(session_id) + ".jsonl");
        fs::create_directories(file.parent_path());
        write_file(file, lines);
    }
    fs::path transcript_file(std::string_view session_id) const {
        return config_.path() / "projects" / "p" / (std::string(session_id) + ".jsonl");
    }

    // A turn's channels; the test keeps the hook sender and the events.
    struct Turn {
        // Optional so that a test can close the hook channel by resetting it.
        std::optional<runtime::Sender<HookMessage>> hooks;
        runtime::Receiver<TurnEvent> events;
        // Moved into the watch or the turn run when that starts, so one Turn serves for one run.
        std::optional<TurnChannels> channels;
        Events seen;

        runtime::Task<std::optional<TurnEvent>> next() {
            auto receiving = runtime::with_timeout(20s, events.recv());
            auto got = co_await std::move(receiving);
            // Two things can be missing: the outer value when the 20 s ran out, the inner one when
            // the channel closed. Both become nullopt, so a script does not wait forever.
            if (!got || !*got) co_return std::nullopt;
            // Events taken by a script are recorded too, so that all() can return the complete
            // sequence.
            seen.push_back(**got);
            co_return **got;
        }
        // Until an event that `wanted` accepts; false when none came.
        runtime::Task<bool> until(std::function<bool(const TurnEvent&)> wanted) {
            // Events that do not match are used up on the way; they remain in `seen` but cannot be
            // waited for again.
            for (;;) {
                auto e = co_await next();
                if (!e) co_return false;
                if (wanted(*e)) co_return true;
            }
        }
        void send(std::string_view event, std::optional<Clock::time_point> received = std::nullopt) {
            // The instant matters as much as the event: the watch compares it with the launch to
            // decide whether a Stop belongs to this turn. Without one, the hook counts as received
            // now.
            hooks->try_send(HookMessage{parsed(event), received.value_or(Clock::now())});
        }
        Events all() {
            while (auto e = events.try_recv()) seen.push_back(std::move(*e));
            // The earlier events come first, then what was still queued. The queue is emptied
            // without waiting, so this gives the full list only once the turn has ended.
            return seen;
        }
    };
    Turn turn() {
        // Two channels run in opposite directions: the test keeps the sender of the hooks and the
        // receiver of the events, while the other two ends go into `channels` for the turn.
        auto [tx, rx] = runtime::make_unbounded_channel<HookMessage>();
        auto [sink, events] = new_turn_sink();
        Turn t{std::move(tx), std::move(events), std::nullopt, {}};
        t.channels.emplace(TurnChannels{std::move(rx), std::move(sink)});
        return t;
    }

    // `body` beside the script, both to their ends.
    TurnOutcome run(runtime::Task<TurnOutcome> body, runtime::Task<void> script) {
        // Waits for both tasks, so a script still waiting after the outcome holds up the result
        // until its own timeout. The 90 s limit covers the pair.
        auto both = runtime::both(std::move(body), std::move(script));
        auto [outcome, done] = run_on(rt_, std::move(both), std::chrono::seconds(90));
        return outcome;
    }
    // Launched as the test began: every hook the test sends comes later.
    runtime::Task<TurnOutcome> watch(Turn& t, AgentSession session,
                                     std::optional<std::optional<Clock::time_point>> launched_at = std::nullopt) {
        // There are two levels of optional: leaving the argument out means the fixture's own
        // instant, whereas passing kRestored gives an inner empty value, a turn without a known
        // launch.
        return watch_claude_turn(record(), agent_, std::move(session), launched_at.value_or(launched_),
                                 std::move(*t.channels), at(kTurnStart));
    }
    runtime::Task<TurnOutcome> run_turn(Turn& t, AgentSession session, std::string prompt = "again") {
        // The request's start is the fixed instant that assistant() uses as its default stamp, so
        // replies written with that default belong to this turn.
        return driver_->run_turn(agent_, std::move(session), TurnRequest{std::move(prompt), at(kTurnStart)},
                                 std::move(*t.channels));
    }

    const Clock::time_point launched_ = Clock::now();
    // Members are destroyed in reverse order. The driver therefore goes before the setup, the
    // folders and the runtime it works with, and moving these lines would change that.
    runtime::Runtime rt_;
    FakeClaude fake_;
    TempDir config_;
    std::shared_ptr<ClaudeSetup> setup_;
    std::unique_ptr<ClaudeHarnessDriver> driver_;
    // Shared with the turns, so a test can change the agent's folder in place between two runs.
    std::shared_ptr<config::ResolvedAgent> agent_ = fake_.agent();
};

// The script for turns that end without further action by the test.
runtime::Task<void> nothing() { co_return; }

// A restored turn's watch has no launch instant.
const std::optional<Clock::time_point> kRestored;

// The bg id tells a launch apart from the Session event that clears both ids when a run is no
// longer listed.
bool is_launched(const TurnEvent& e) {
    const auto* s = std::get_if<TurnEvent::Session>(&e.value);
    return s && s->session.bg_id;
}

// ---- hooks ----

TEST(AgentClaudeHooks, OnlyMembersOfTheRightTypesCount) {
    using H = ClaudeHookEvent;
    // A member of the wrong type is treated as absent and does not spoil the event: a numeric
    // message and a null path give an empty Stop. The event name must match exactly, so "stop" and
    // a list holding "Stop" are Other.
    const std::vector<std::pair<std::string, H>> cases = {
        {R"({"hook_event_name":"Stop","last_assistant_message":"Hi","transcript_path":"/t.jsonl"})",
         H::Stop{"Hi", "/t.jsonl"}},
        {R"({"hook_event_name":"Stop","last_assistant_message":7,"transcript_path":null})", H::Stop{}},
        {R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})", H::PermissionPrompt{}},
        {R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})", H::Other{}},
        {R"({"hook_event_name":"Notification"})", H::Other{}},
        {R"({"hook_event_name":"stop"})", H::Other{}},
        {R"({"hook_event_name":["Stop"]})", H::Other{}},
        {R"({})", H::Other{}},
        {R"(["Stop"])", H::Other{}},
    };
    for (const auto& [text, expected] : cases) EXPECT_TRUE(parse_claude_hook(parsed(text)) == expected) << text;

    // A relative path is dropped, because it says nothing about the folder it starts from.
    EXPECT_EQ(hook_transcript_path(H::Stop{std::nullopt, "/abs/t.jsonl"}), fs::path("/abs/t.jsonl"));
    EXPECT_EQ(hook_transcript_path(H::Stop{std::nullopt, "rel/t.jsonl"}), std::nullopt);
    // A message of white space counts as none, but one with words keeps its outer spaces.
    EXPECT_EQ(stop_message(H::Stop{" \n\t", std::nullopt}), std::nullopt);
    EXPECT_EQ(stop_message(H::Stop{" Done. ", std::nullopt}), " Done. ");
}

// ---- the watch ----

class AgentClaudeWatch : public ClaudeRig {};

TEST_F(AgentClaudeWatch, AStopHookEndsTheTurnWithItsMessageOrTheTranscript) {
    record().watch_interval = std::chrono::hours(1);  // no poll can end these
    transcript("s-1", assistant(R"([{"type":"text","text":"From the file."}])"));
    struct Case {
        std::string name;
        std::string hook;
        TurnOutcome expected;
        Events events;
    };
    const std::string file = transcript_file("s-1").string();
    // The message wins when it has words. Otherwise the text comes from the transcript, found
    // through the hook's absolute path or else through the session id. The second case also learns
    // the path and reports it in a Session event; the relative path of the third is ignored and
    // causes no event.
    const std::vector<Case> cases = {
        {"a message", R"({"hook_event_name":"Stop","last_assistant_message":" All done. "})",
         TurnOutcome::Replied{" All done. "}, {}},
        {"blank: the transcript's text",
         R"({"hook_event_name":"Stop","last_assistant_message":"  ","transcript_path":")" + file + R"("})",
         TurnOutcome::Replied{"From the file."},
         {TurnEvent::Session{AgentSession{.session_id = "s-1", .bg_id = "b1", .transcript_path = file}}}},
        {"a relative path is not taken", R"({"hook_event_name":"Stop","transcript_path":"x/s-1.jsonl"})",
         TurnOutcome::Replied{"From the file."}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Turn t = turn();
        // Sent before the watch starts: the channel holds the hook until the watch reads it.
        t.send(c.hook);
        EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}), nothing()), c.expected);
        EXPECT_EQ(without_progress(t.all()), c.events);
    }
    // Without a transcript: the empty text.
    Turn t = turn();
    t.send(R"({"hook_event_name":"Stop"})");
    // A Stop is proof that the turn ended, so a missing text is an empty reply and not a failure.
    EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-9", .bg_id = "b1"}), nothing()), TurnOutcome::Replied{""});
    // With polls an hour apart, the hooks alone ended these turns, without a single listing.
    EXPECT_EQ(fake_.count_calls("agents --json --all"), 0u);
}

TEST_F(AgentClaudeWatch, AStopFromBeforeTheLaunchIsTheSessionsOwnReplyUnlessTheTurnWasRestored) {
    record().watch_interval = std::chrono::hours(1);
    const auto launched = Clock::now();
    {
        Turn t = turn();
        // Received a second before the launch, this Stop belongs to something the session did by
        // itself. It is reported as OwnReply and the watch goes on.
        t.send(R"({"hook_event_name":"Stop","last_assistant_message":"The old answer."})", launched - 1s);
        // A permission prompt from before the launch is dropped without an event, as it no longer
        // says anything about this turn.
        t.send(R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})", launched - 1s);
        // Received at the launch instant exactly, which already counts as this turn.
        t.send(R"({"hook_event_name":"Stop","last_assistant_message":"The new one."})", launched);
        EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}, launched), nothing()),
                  TurnOutcome::Replied{"The new one."});
        EXPECT_EQ(t.all(), Events{TurnEvent::OwnReply{"The old answer."}});
    }
    {
        Turn t = turn();
        t.send(R"({"hook_event_name":"Stop","last_assistant_message":"Before the restart."})", launched - 1h);
        // Without a launch instant there is nothing to compare with, so even a Stop an hour old
        // ends the turn.
        EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}, kRestored), nothing()),
                  TurnOutcome::Replied{"Before the restart."});
    }
    Turn t = turn();
    // Restored with a session id but no bg id, the turn has no run that could be looked up in the
    // listing. It fails at once instead of waiting for a hook.
    EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1"}, kRestored), nothing()),
              TurnOutcome::Failure{"Agent 'helper': parlox lost track of that turn after a restart, and it may still "
                                   "be running. `claude agents` lists it."});
}

TEST_F(AgentClaudeWatch, NeedsYouComesOnceUntilTheRunWorksAgain) {
    transcript("s-1", assistant(R"([{"type":"tool_use","name":"Bash"}])"));
    fake_.set("state", listed("b1", R"("sessionId":"s-1","state":"working","pid":)" + pid_text()));
    Turn t = turn();
    auto script = [&]() -> runtime::Task<void> {
        // Two prompts in a row give one NeedsYou: the second finds the turn already waiting.
        t.send(R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})");
        t.send(R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})");
        // The poll sees it working: the next event after NeedsYou is Working.
        auto until_working = t.until([](const TurnEvent& e) { return std::holds_alternative<TurnEvent::Working>(e.value); });
        // The state may change only after Working was seen. Changed earlier, the polls might never
        // find the run working, and the second NeedsYou would not come.
        co_await std::move(until_working);
        fake_.set("state", listed("b1", R"("sessionId":"s-1","state":"blocked","waitingFor":"a question","pid":)" +
                                            pid_text()));
        auto until_needsyou = t.until([](const TurnEvent& e) { return std::holds_alternative<TurnEvent::NeedsYou>(e.value); });
        co_await std::move(until_needsyou);
        // Blocked again at the next polls: nothing more until the Stop.
        t.send(R"({"hook_event_name":"Stop","last_assistant_message":"Fixed."})");
    };
    EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}), script()),
              TurnOutcome::Replied{"Fixed."});
    // The first text names the tool because it comes from the hook and the transcript. The second
    // comes from a poll that found the run blocked, and does not repeat the listed "a question".
    EXPECT_EQ(without_progress(t.all()),
              (Events{TurnEvent::NeedsYou{"Waiting for your approval to use Bash."}, TurnEvent::Working{},
                      TurnEvent::NeedsYou{"The agent needs you."}}));
}

TEST_F(AgentClaudeWatch, APollThatEndsTheTurn) {
    struct Case {
        std::string name;
        std::string state;
        bool with_reply;
        TurnOutcome expected;
        Events events;
    };
    // None of these entries has a pid, so no live process stands behind them. "failed" and
    // "stopped" are failures even though a reply is in the transcript; "done" depends on whether
    // there is one. A run that is no longer listed also clears both ids, so the next turn starts
    // afresh.
    const std::vector<Case> cases = {
        {"no longer listed", "[]", false,
         TurnOutcome::Failure{"Agent 'helper': the session ended, Claude Code no longer lists it. The next turn "
                              "starts a new one."},
         {TurnEvent::Session{AgentSession{}}}},
        {"failed", listed("b1", R"("state":"failed")"), true,
         TurnOutcome::Failure{"Agent 'helper': the session failed. Open it with `claude attach b1` to see why."}, {}},
        {"stopped", listed("b1", R"("state":"stopped")"), true,
         TurnOutcome::Failure{"Agent 'helper': the session ended before replying. The next turn continues it."}, {}},
        {"ended done with a reply", listed("b1", R"("state":"done")"), true,
         TurnOutcome::RepliedFromTranscript{"Read it."}, {}},
        {"ended done without one", listed("b1", R"("state":"done")"), false,
         TurnOutcome::Failure{"Agent 'helper': the session ended before replying. The next turn continues it."}, {}},
        {"the listed session id is learned", listed("b1", R"("sessionId":"s-7","state":"done")"), true,
         TurnOutcome::RepliedFromTranscript{"Read it."},
         {TurnEvent::Session{AgentSession{.session_id = "s-7", .bg_id = "b1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the transcripts of the case before, whose reply would otherwise be found by a
        // case that expects none.
        fs::remove_all(config_.path() / "projects");
        if (c.with_reply) {
            transcript("s-1", assistant(R"([{"type":"text","text":"Read it."}])"));
            transcript("s-7", assistant(R"([{"type":"text","text":"Read it."}])"));
        }
        fake_.set("state", c.state);
        Turn t = turn();
        // The last case starts with the bg id alone. It can find its reply only by taking "s-7"
        // from the listing, which it also reports as a Session event.
        const bool knows_id = c.name != "the listed session id is learned";
        AgentSession session{.session_id = knows_id ? std::optional<std::string>("s-1") : std::nullopt, .bg_id = "b1"};
        EXPECT_EQ(run(watch(t, session), nothing()), c.expected);
        EXPECT_EQ(without_progress(t.all()), c.events);
    }
}

TEST_F(AgentClaudeWatch, ADoneRunIsReadAfterTheGraceAndThreeEmptyReadsEndTheTurn) {
    LogCapture log;
    // Here the run is done but its process is alive, so a Stop hook may still be on its way. That
    // is why the transcript is not read at once.
    fake_.set("state", listed("b1", R"("sessionId":"s-1","state":"done","pid":)" + pid_text()));
    {
        transcript("s-1", assistant(R"([{"type":"text","text":"Done by the poll."}])"));
        Turn t = turn();
        const auto started = Clock::now();
        EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}), nothing()),
                  TurnOutcome::RepliedFromTranscript{"Done by the poll."});
        // The first poll comes after one interval and the grace follows, so with 100 ms each the
        // turn cannot end before 200 ms.
        EXPECT_GE(Clock::now() - started, record().watch_interval + record().done_grace);
        EXPECT_TRUE(any_message_matches(log, "INFO parloxd::agent: agent 'helper': turn done without a Stop hook; read the "
                                  "transcript"));
    }
    // An old reply does not count: three reads find nothing since the start.
    transcript("s-1", assistant(R"([{"type":"text","text":"Yesterday's."}])", "2026-02-28T10:00:00Z"));
    Turn t = turn();
    const auto started = Clock::now();
    EXPECT_EQ(run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}), nothing()),
              TurnOutcome::Failure{"Agent 'helper': That turn was interrupted, say it again."});
    // Three polls and one grace make at least 400 ms. A single empty read does not end the turn,
    // since the reply may reach the file late.
    EXPECT_GE(Clock::now() - started, 3 * record().watch_interval + record().done_grace);
    EXPECT_TRUE(any_message_matches(log, "WARN parloxd::agent: agent 'helper': the session is done but this turn wrote nothing"));
}

TEST_F(AgentClaudeWatch, AFailedPollIsOnlyAWarningAndAClosedHookChannelLeavesThePolls) {
    LogCapture log;
    fake_.set("list-exit", "1");
    Turn t = turn();
    // Dropping the sender closes the channel. The watch must take that as the end of the hooks,
    // not of the turn, and go on polling.
    t.hooks.reset();  // no more hooks
    auto script = [&]() -> runtime::Task<void> {
        while (!any_message_matches(log, "WARN parloxd::agent: agent 'helper': poll failed: ")) co_await runtime::sleep_for(10ms);
        // Once the warning is there, the listing works again and is empty, so the failure that
        // ends the turn comes from a later poll and not from the failed one.
        fake_.remove("list-exit");
        fake_.set("state", "[]");
    };
    const TurnOutcome outcome = run(watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"}), script());
    EXPECT_TRUE(std::holds_alternative<TurnOutcome::Failure>(outcome.value));
}

TEST_F(AgentClaudeWatch, AWatchDroppedMidPollLeavesNoTailAndNoChild) {
    transcript("s-1", assistant(R"([{"type":"tool_use","name":"Read"}])"));
    // Keeps the listing command running long enough for the watch to be dropped in the middle of a
    // poll.
    fake_.set("list-sleep", "30");
    Turn t = turn();
    auto body = watch(t, AgentSession{.session_id = "s-1", .bg_id = "b1"});
    auto script = [&]() -> runtime::Task<void> {
        // The tail runs, and a poll is under way.
        auto until_progress = t.until([](const TurnEvent& e) { return std::holds_alternative<TurnEvent::Progress>(e.value); });
        // A Progress event shows that the tail has started, and the pid file awaited next shows
        // that the child process has. Dropping the watch sooner would leave nothing to clean up.
        co_await std::move(until_progress);
        while (!fake_.get("agents-pid")) co_await runtime::sleep_for(10ms);
    };
    // The script finishes first, and the watch is dropped with the race while its poll is still
    // open.
    auto racing = runtime::first_of(std::move(body), script());
    (void)run_on(rt_, std::move(racing));
    // Every sender of the turn's events went with the watch: its tail too.
    while (t.events.try_recv()) {
    }
    // After the queue is emptied, recv() gives an empty value only when the last sender is gone. A
    // tail that outlived the watch would keep the channel open or send another event.
    const auto closed = run_on(rt_, t.events.recv());
    EXPECT_FALSE(closed.has_value()) << "an event came after the watch ended";
    const pid_t lister = std::stoi(*fake_.get("agents-pid"));
    EXPECT_TRUE(eventually_gone(lister));
}

// ---- the turn run ----

class AgentClaudeTurn : public ClaudeRig {
protected:
    // Ends the watch with a Stop once the run was launched.
    runtime::Task<void> stop_once_launched(Turn& t, std::string reply = "Done.") {
        // Named: g++ 12 mishandles a co_await on a call with temporaries.
        auto waiting = t.until(is_launched);
        // When no launch is seen, no Stop is sent either. The reply is pasted into the JSON as it
        // is, so it must not need escaping.
        if (co_await std::move(waiting)) {
            t.send(R"({"hook_event_name":"Stop","last_assistant_message":")" + reply + R"("})");
        }
    }
    // The launches without the listings, whose number depends on timing. A new session's words are
    // cut at `--settings`, because what follows holds the hook command; a resume has no such
    // option and stays whole.
    Lines calls_without_lists() {
        Lines out;
        for (const auto& c : fake_.calls())
            if (c != "agents --json --all") out.push_back(c.substr(0, c.find(" --settings")));
        return out;
    }
};

TEST_F(AgentClaudeTurn, AFreshAgentStartsANewSessionWithoutListingFirst) {
    LogCapture log;
    // The pid is a placeholder here, since the process does not exist before the launch.
    fake_.set("state.in", listed("b1", R"("sessionId":"s-1","state":"working","pid":@PID@)"));
    Turn t = turn();
    EXPECT_EQ(run(run_turn(t, AgentSession{}, "fix the build"), stop_once_launched(t)), TurnOutcome::Replied{"Done."});
    // The order is the point: the first call is the launch, and the listing after it finds the
    // session id that belongs to the new bg id.
    const Lines calls = fake_.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("--bg --name parlox-helper --permission-mode auto")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with("-- fix the build")) << calls[0];
    EXPECT_EQ(calls[1], "agents --json --all");
    EXPECT_TRUE(any_message_matches(log, "INFO parloxd::agent: agent 'helper': started session s-1 \\(bg b1\\)"));
    const Events events = t.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (TurnEvent::Session{AgentSession{.session_id = "s-1", .bg_id = "b1"}}))
        << "the session is reported before the watch";
}

TEST_F(AgentClaudeTurn, WhatASavedSessionResumesAfter) {
    struct Case {
        std::string name;
        AgentSession session;
        std::optional<std::string> state;  // listed before the turn; @RUN@ is a live run's pid
        Lines calls;                       // besides the lists, up to the settings
        bool listed_first;
    };
    const std::string fresh = "--bg --name parlox-helper --permission-mode auto --append-system-prompt ";
    // The rule the table walks through: with a bg id the listing is asked first, and it can supply
    // the session id. A run that is blocked, or done and not busy, is stopped before the resume.
    // Without a usable session id a new session starts, after the stop if there was something to
    // stop.
    const std::vector<Case> cases = {
        {"a session id alone resumes directly", {.session_id = "s-1"}, std::nullopt,
         {"--bg --resume s-1 -- again"}, false},
        {"a bg id adopts the listed session id", {.bg_id = "b0"}, listed("b0", R"("sessionId":"s-0")"),
         {"--bg --resume s-0 -- again"}, true},
        {"a blocked run is stopped first", {.session_id = "s-0", .bg_id = "b0"},
         listed("b0", R"("sessionId":"s-0","state":"blocked","pid":@RUN@)"), {"stop b0", "--bg --resume s-0 -- again"},
         true},
        {"a done run that is not busy is stopped first", {.session_id = "s-0", .bg_id = "b0"},
         listed("b0", R"("sessionId":"s-0","state":"done","status":"idle","pid":@RUN@)"),
         {"stop b0", "--bg --resume s-0 -- again"}, true},
        {"a run no longer listed: a new session", {.session_id = "s-0", .bg_id = "b0"}, "[]", {fresh}, true},
        {"a bg id alone, no session id listed: a new session after the stop", {.bg_id = "b0"},
         listed("b0", R"("state":"blocked","pid":@RUN@)"), {"stop b0", fresh}, true},
        {"an id that looks like an option is never passed", {.session_id = "-rf"}, std::nullopt, {fresh}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.remove("calls");
        fake_.remove("state");
        // The cases reuse the bg id "b0" with a new process each time, so what the tracker
        // remembers of the last one has to go.
        record().tracker.forget_session_processes("b0");
        // The old run: `claude stop` ends it, and then it is listed as stopped.
        SleepProcess old_run;
        // Tells the fake which process `stop b0` has to end. It is a real one, because the driver
        // looks at whether the run's process is alive.
        fake_.set("pid-b0", std::to_string(old_run.pid()));
        if (c.state) fake_.set("state", std::regex_replace(*c.state, std::regex("@RUN@"), std::to_string(old_run.pid())));
        fake_.set("state-after-stop", listed("b0", R"("state":"stopped")"));
        // A resume continues in place: the run keeps its bg id.
        fake_.set("bg-id", "b0");
        // With the same bg id and session id, the resumed run is seen as the old one continued and
        // not as a copy.
        fake_.set("state.in", listed("b0", R"("sessionId":"s-0","state":"working","pid":@PID@)"));
        Turn t = turn();
        EXPECT_EQ(run(run_turn(t, c.session), stop_once_launched(t)), TurnOutcome::Replied{"Done."});
        Lines calls = calls_without_lists();
        // A new session's call is reduced to its fixed beginning, so the table need not repeat the
        // system prompt.
        for (auto& call : calls)
            if (call.starts_with(fresh)) call = fresh;
        EXPECT_EQ(calls, c.calls);
        // Listing first is needed only for a saved bg id; the two cases without one go straight to
        // the launch.
        EXPECT_EQ(fake_.calls().front() == "agents --json --all", c.listed_first);
    }
}

TEST_F(AgentClaudeTurn, ARunWorkingOnItsOwnIsLeftAloneAndTheTurnIsNotSent) {
    const std::string me = pid_text();
    // A done run still counts as working when its status is "busy"; with "idle" it would be
    // stopped and resumed, as in the table above.
    for (const std::string& fields : {R"("sessionId":"s-0","state":"working","pid":)" + me,
                                      R"("sessionId":"s-0","state":"done","status":"busy","pid":)" + me}) {
        SCOPED_TRACE(fields);
        fake_.remove("calls");
        fake_.set("state", listed("b0", fields));
        Turn t = turn();
        EXPECT_EQ(run(run_turn(t, AgentSession{.session_id = "s-0", .bg_id = "b0"}), nothing()),
                  TurnOutcome::BusyOnItsOwn{});
        // One listing and nothing else: the run is neither stopped nor resumed, so its work is not
        // disturbed.
        EXPECT_EQ(fake_.calls(), Lines{"agents --json --all"});
    }
}

TEST_F(AgentClaudeTurn, TwoCopiesInARowEndTheTurnWithTheFreshSessionAdvice) {
    LogCapture log;
    // The resumed run comes back under another bg id each time: a copy.
    fake_.set("state", listed("b0", R"("sessionId":"s-0")"));
    Turn t = turn();
    EXPECT_EQ(run(run_turn(t, AgentSession{.session_id = "s-0", .bg_id = "b0"}), nothing()),
              TurnOutcome::Failure{"Agent 'helper': Claude Code could not continue the session, so this turn was not "
                                   "sent. `parlox agent helper --new` starts a fresh one."});
    EXPECT_EQ(fake_.count_calls("--bg --resume s-0 -- again"), 2u);
    // Both copies are removed again, so a turn that was not sent leaves no extra run behind.
    EXPECT_EQ(fake_.count_calls("rm b1"), 2u);
    EXPECT_TRUE(any_message_matches(log, "INFO parloxd::agent: agent 'helper': resuming session s-0 once more"));
    EXPECT_TRUE(any_message_matches(log, "WARN parloxd::agent: agent 'helper': resume 2 of session s-0 started a copy too \\(bg "
                              "b1\\); the turn is not sent"));
}

TEST_F(AgentClaudeTurn, ARunNeverListedIsWatchedByItsBgId) {
    LogCapture log;
    fake_.set("list-exit", "1");
    Turn t = turn();
    EXPECT_EQ(run(run_turn(t, AgentSession{}), stop_once_launched(t)), TurnOutcome::Replied{"Done."});
    // Ten listings are tried before the turn goes on without a session id. The Stop then arrives
    // ahead of the watch's first poll, which would have made it eleven.
    EXPECT_EQ(fake_.count_calls("agents --json --all"), 10u);
    EXPECT_TRUE(any_message_matches(log, "WARN parloxd::agent: Agent 'helper': Claude Code started session b1 but does not list "
                              "it \\(`claude agents --json --all` failed: \\); watching it by its bg id"));
    // The bg id alone is reported, as the session id could not be learned.
    EXPECT_EQ(t.all().back(), (TurnEvent::Session{AgentSession{.bg_id = "b1"}}));
}

TEST_F(AgentClaudeTurn, AMissingFolderOrAStoppedDriverEndsTheTurnAtOnce) {
    {
        Turn t = turn();
        // The agent is shared, so the turn sees the changed folder. It is set back below,
        // otherwise the second half would fail for this reason and not because of the stop.
        agent_->dir = fake_.work() / "gone";
        EXPECT_EQ(run(run_turn(t, AgentSession{}), nothing()),
                  TurnOutcome::Failure{"Agent 'helper': its dir " + agent_->dir.string() + " no longer exists."});
        agent_->dir = fake_.work();
    }
    // After this the driver refuses to launch, and the turn reports that refusal as its failure.
    rt_.block_on(driver_->stop(Clock::now() + 5s));
    Turn t = turn();
    EXPECT_EQ(run(run_turn(t, AgentSession{}), nothing()),
              TurnOutcome::Failure{"the launch task failed: task 'agent 'helper' launch' was not started (parloxd is "
                                   "stopping)"});
    // Covers both halves: in neither did the turn get as far as running `claude`.
    EXPECT_TRUE(fake_.calls().empty());
}

// ---- the other operations ----

class AgentClaudeDriverOps : public ClaudeRig {};

TEST_F(AgentClaudeDriverOps, StopsActivitiesAndHookOwnership) {
    // stop_turn: nothing to stop without a bg id; else listed, then stopped.
    EXPECT_TRUE(run_on(rt_, driver_->stop_turn(*agent_, AgentSession{.session_id = "s-1"})));
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_TRUE(run_on(rt_, driver_->stop_turn(*agent_, AgentSession{.bg_id = "b1"})));
    // The run is looked up before the stop is sent, and the order of the two calls is part of the
    // check.
    EXPECT_EQ(fake_.calls(), (Lines{"agents --json --all", "stop b1"}));
    fake_.set("stop-fails", "");
    const DriverStatus failed = run_on(rt_, driver_->stop_turn(*agent_, AgentSession{.bg_id = "b1"}));
    // Asserted, not merely expected, because error() may be read only when there is one.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "`claude stop b1` failed: no run b1");

    // session_activity: Idle without a bg id (nothing run), the listing's error text.
    fake_.remove("calls");
    // A session without a bg id has no run that could be busy, so the answer needs no call to
    // `claude`.
    EXPECT_EQ(run_on(rt_, driver_->session_activity(*agent_, AgentSession{})), ActivityResult(Activity::Idle));
    EXPECT_TRUE(fake_.calls().empty());
    fake_.set("state", listed("b1", R"("state":"blocked","pid":)" + pid_text()));
    EXPECT_EQ(run_on(rt_, driver_->session_activity(*agent_, AgentSession{.bg_id = "b1"})),
              ActivityResult(Activity::Blocked));
    fake_.set("list-exit", "1");
    // A listing that fails is an error and not Idle, so a caller can tell "unknown" from "nothing
    // is running".
    EXPECT_EQ(run_on(rt_, driver_->session_activity(*agent_, AgentSession{.bg_id = "b1"})),
              ActivityResult(std::unexpected("`claude agents --json --all` failed: ")));
    fake_.remove("list-exit");

    // owns_hook_event: the session id as a JSON string, byte for byte.
    const json::Value event = parsed(R"({"session_id":"s-1"})");
    // Ownership is an exact match: another case, the number 1 against "1", or an event that is a
    // list and not an object do not match. Without a known session id, no event is owned.
    EXPECT_TRUE(driver_->owns_hook_event(event, "s-1"));
    EXPECT_FALSE(driver_->owns_hook_event(event, std::nullopt));
    EXPECT_FALSE(driver_->owns_hook_event(event, "S-1"));
    EXPECT_FALSE(driver_->owns_hook_event(parsed(R"({"session_id":1})"), "1"));
    EXPECT_FALSE(driver_->owns_hook_event(parsed(R"(["s-1"])"), "s-1"));
}

TEST_F(AgentClaudeDriverOps, AgentsWithOneCommandShareOneListing) {
    // A copy differs from the original in its name alone. The command is the same, and that is
    // what lets the agents share a listing.
    auto other = std::make_shared<config::ResolvedAgent>(*agent_);
    other->name = "second";
    auto third = std::make_shared<config::ResolvedAgent>(*agent_);
    third->name = "third";
    fake_.set("state", R"([{"id":"b1","state":"working","pid":)" + pid_text() + R"(},{"id":"b2","state":"done"}])");
    // Named variables, because the request below holds pointers to them and they must last until
    // the call has finished.
    const AgentSession s1{.bg_id = "b1"}, s2{.bg_id = "b2"}, s3{};
    const auto results = run_on(rt_, driver_->session_activities({{agent_.get(), &s1}, {other.get(), &s2},
                                                                   {third.get(), &s3}}));
    // Results come in the order of the request. The second run is done and has no process, and the
    // third agent has no run, so both are Idle.
    EXPECT_EQ(results, (std::vector<ActivityResult>{Activity::Working, Activity::Idle, Activity::Idle}));
    EXPECT_EQ(fake_.calls(), Lines{"agents --json --all"});

    fake_.remove("calls");
    fake_.set("list-exit", "1");
    const auto failed = run_on(rt_, driver_->session_activities({{agent_.get(), &s1}, {third.get(), &s3},
                                                                  {other.get(), &s2}}));
    const ActivityResult error = std::unexpected("`claude agents --json --all` failed: ");
    // The one failure reaches both agents that needed the listing, while the agent without a run
    // stays Idle. The failed listing is not tried again for the second of them.
    EXPECT_EQ(failed, (std::vector<ActivityResult>{error, Activity::Idle, error}));
    EXPECT_EQ(fake_.calls(), Lines{"agents --json --all"});
}

TEST_F(AgentClaudeDriverOps, AHookEventWhileIdle) {
    transcript("s-1", assistant(R"([{"type":"tool_use","name":"Bash"}])"));
    const AgentSession session{.session_id = "s-1", .bg_id = "b1"};
    // With no turn under way, a Stop with words is handed on as a finished reply, and a blank or
    // missing message gives FinishedSilently. The permission prompt takes its tool name from the
    // transcript written above.
    const std::vector<std::pair<std::string, HookReaction>> cases = {
        {R"({"hook_event_name":"Stop","last_assistant_message":"Hi."})", HookReaction::Finished{"Hi."}},
        {R"({"hook_event_name":"Stop","last_assistant_message":" \n\t "})", HookReaction::FinishedSilently{}},
        {R"({"hook_event_name":"Stop"})", HookReaction::FinishedSilently{}},
        {R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})",
         HookReaction::NeedsYou{"Waiting for your approval to use Bash."}},
        {R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})", HookReaction::Ignored{}},
        {R"({"hook_event_name":"SessionStart"})", HookReaction::Ignored{}},
    };
    for (const auto& [event, expected] : cases) {
        EXPECT_TRUE(run_on(rt_, driver_->idle_hook_event(parsed(event), session)) == expected) << event;
    }
    EXPECT_TRUE(fake_.calls().empty()) << "claude is never asked";

    // forget_session drops what was remembered of the run's processes.
    fake_.set("state", listed("b1", R"("state":"working","pid":)" + pid_text()));
    (void)run_on(rt_, driver_->session_activity(*agent_, session));
    // Asking for the activity once is what makes the tracker remember the run's process under its
    // bg id. Checked first, so that the absence after forget_session means something.
    EXPECT_TRUE(record().tracker.has_session_processes("b1"));
    driver_->forget_session(session);
    EXPECT_FALSE(record().tracker.has_session_processes("b1"));
}

}  // namespace
