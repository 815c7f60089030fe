// The agents' notice queue: what is merged, what expires, what a cancel
// drops, and what the overlay learns about who has something to say.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "daemon/agent/notices.hpp"
#include "notify/notifier.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_notification_server.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

using parlox::testing::LogCapture;

// Pushes notices into AgentNotices and reads back what would be spoken and what the overlay is
// told. Most tests go through Queue, which hands the notices a clock moved by hand and the sending
// end of a channel, and keeps the receiving end. Reading empties both sides, so each check sees
// what came since the one before. The tests play the speech task themselves: next_notice takes a
// notice, set_playing tells which one is being spoken, and requeue_notice puts one back. The
// refusal test builds its own AgentNotices, since it needs a desktop function.
struct Queue {
    // The channel is made in the body, so the receiver and the notices are held in wrappers that
    // are filled here. The agent count is the number configured, not how many have something
    // queued.
    explicit Queue(std::size_t agents = 1, bool speak = true) {
        auto [tx, rx] = runtime::make_unbounded_channel<AgentOverlayEvent>();
        overlay.emplace(std::move(rx));
        notices = std::make_unique<AgentNotices>(NoticeQueueSetup{.speak_replies = speak,
                                                                  .agent_count = agents,
                                                                  .overlay_events = std::move(tx),
                                                                  .desktop = {},
                                                                  .clock = clock.function()});
    }
    // Goes through next_notice, so expiry and the naming of the speaker show in the result. It
    // never calls set_playing, so what counts as playing stays as it was.
    std::vector<std::string> take_texts() {
        std::vector<std::string> out;
        while (auto n = notices->next_notice()) out.push_back(n->text);
        return out;
    }
    // The speaker lists the overlay was sent, in order.
    std::vector<std::vector<std::string>> speaker_lists() {
        std::vector<std::vector<std::string>> out;
        // Overlay events of other kinds are taken from the channel too, and passed over.
        while (auto e = overlay->try_recv()) {
            if (auto* s = std::get_if<AgentOverlayEvent::SpeakersChanged>(&e->value)) out.push_back(s->agents);
        }
        return out;
    }

    // Declared before notices and so destroyed after it, as notices holds a function made from
    // this clock.
    ManualClock clock;
    std::optional<runtime::Receiver<AgentOverlayEvent>> overlay;
    std::unique_ptr<AgentNotices> notices;
};

// Builds a notice for set_playing without taking it from the queue. All three arguments are
// strings: the key comes before the text.
Notice keyed(std::string agent, std::string key, std::string text) {
    return Notice{.agent = std::move(agent), .text = std::move(text), .key = std::move(key)};
}

TEST(AgentNoticeQueue, KeyedNoticesAreSaidOncePerAgentAtATime) {
    LogCapture log;
    Queue q;
    auto& n = *q.notices;
    // A twin already queued takes the newer text and keeps its place.
    n.push_plain_notice("coder", "reply one");
    n.push_keyed_notice("coder", "Still working on the last one.", "Still working on the last one.");
    n.push_keyed_notice("coder", "Still working on the last one.", "Still working on the last one.");
    // Has the same key and text but another agent, so it stays a notice of its own.
    n.push_keyed_notice("notes", "Still working on the last one.", "Still working on the last one.");
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the edit?");
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the command?");
    // Plain notices are never merged.
    n.push_plain_notice("coder", "reply one");
    // Seven pushes leave five notices: the repeated "Still working" of coder and its second wait
    // each went into the one already queued.
    EXPECT_EQ(q.take_texts(), (std::vector<std::string>{"reply one", "Still working on the last one.",
                                                         "Still working on the last one.", "Allow the command?",
                                                         "reply one"}));
    EXPECT_TRUE(log.contains("agent 'coder': that notice is already queued; it says the newer text"));

    // The same notice playing right now is dropped; another text is queued.
    n.set_playing(keyed("coder", "waiting-for-you", "Allow the edit?"));
    // A playing notice can no longer take a newer text, so here the text is compared as well as
    // agent and key.
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the edit?");
    EXPECT_FALSE(n.has_queued_notices());
    EXPECT_TRUE(log.contains("agent 'coder': that notice is playing"));
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the command?");
    EXPECT_EQ(q.take_texts(), std::vector<std::string>{"Allow the command?"});
    // Emptying the queue does not change who is speaking: the notice given to set_playing above
    // still counts.
    EXPECT_EQ(n.speaking_agent(), "coder");
}

TEST(AgentNoticeQueue, InterimsLiveEightOrTwelveSeconds) {
    struct Case {
        InterimKind kind;
        std::chrono::milliseconds taken_at;
        bool said;
    };
    // Each kind is tried 100 ms before its limit and exactly at it. An acknowledgement taken at
    // 7900 ms is said, one taken at 8000 ms is not.
    const Case cases[] = {
        {InterimKind::Ack, 7900ms, true},
        {InterimKind::Ack, 8000ms, false},
        {InterimKind::Progress, 11900ms, true},
        {InterimKind::Progress, 12000ms, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Queue q;
        // Reported and pushed at the same moment, so the age of the notice when taken is exactly
        // taken_at.
        const auto reported = q.clock.now();
        q.notices->push_interim("coder", "Looking at the tests.", c.kind, reported);
        q.clock.advance(c.taken_at);
        const auto texts = q.take_texts();
        EXPECT_EQ(texts.size(), c.said ? 1u : 0u) << interim_kind_name(c.kind) << " at " << c.taken_at.count();
        // The log line must appear exactly when the notice was not said, so an interim does not
        // vanish without a trace.
        EXPECT_EQ(log.contains("agent 'coder': Looking at the tests. expired before it could be spoken"), !c.said);
    }
}

TEST(AgentNoticeQueue, CancelDropsInterimsOrEverything) {
    LogCapture log("info");
    Queue q(2);
    auto& n = *q.notices;
    const auto now = q.clock.now();
    n.push_interim("coder", "On it.", InterimKind::Ack, now);
    n.push_plain_notice("coder", "The build passes.");
    n.push_interim("notes", "Reading.", InterimKind::Progress, now);
    n.push_keyed_notice("notes", "waiting-for-you", "Allow?");

    // The interims of one agent only.
    EXPECT_EQ(n.drop_interims(std::string("notes")), 1u);
    n.drop_timed_notices();
    EXPECT_TRUE(log.contains("agents: cancel dropped 1 queued acknowledgement(s) or update(s)"));
    n.drop_queued_notices();
    EXPECT_TRUE(log.contains("agents: cancel dropped 2 queued reply(s)"));
    EXPECT_FALSE(n.has_queued_notices());

    // Nothing queued: no line.
    n.drop_queued_notices();
    n.drop_timed_notices();
    // The two lines come from the two cancels that found something. Dropping one agent's interims
    // writes no such line, nor do the cancels of an empty queue.
    EXPECT_EQ(log.count("cancel dropped"), 2u);
}

TEST(AgentNoticeQueue, SeveralAgentsNameTheSpeakerOfKeyedNotices) {
    LogCapture log;
    // With one agent configured there is nobody to confuse it with, so the text stays as pushed.
    Queue one(1);
    one.notices->push_keyed_notice("coder", "waiting-for-you", "Allow the edit?");
    EXPECT_EQ(one.take_texts(), std::vector<std::string>{"Allow the edit?"});

    Queue two(2);
    auto& n = *two.notices;
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the edit?");
    // The notice taken already carries the name in its text, and this is the form that is put back
    // later.
    const auto put_back = n.next_notice();
    ASSERT_TRUE(put_back);
    EXPECT_EQ(put_back->text, "coder: Allow the edit?");
    // Meanwhile a newer wait came: it is said first, the old one not at all.
    n.push_plain_notice("notes", "Done.");
    n.push_keyed_notice("coder", "waiting-for-you", "Allow the command?");
    // The newer wait was queued behind "Done."; putting the old one back moves the newer one to
    // the front in its place.
    n.requeue_notice(*put_back);
    EXPECT_EQ(two.take_texts(), (std::vector<std::string>{"coder: Allow the command?", "Done."}));
    EXPECT_TRUE(log.contains("agent 'coder': a newer notice of that kind replaces the one put back"));
    // Without a newer one, the notice goes back to the front.
    n.push_plain_notice("notes", "Later.");
    // The text already starts with "coder: ", and the name is not added a second time.
    n.requeue_notice(*put_back);
    EXPECT_EQ(two.take_texts(), (std::vector<std::string>{"coder: Allow the edit?", "Later."}));
}

TEST(AgentNoticeQueue, SpeakersArePublishedOnlyWhenTheyChange) {
    Queue q(2);
    auto& n = *q.notices;
    n.push_plain_notice("notes", "one");
    n.push_plain_notice("coder", "two");
    n.push_plain_notice("notes", "three");
    // Three pushes give two lists: the third adds no new speaker. Each agent is listed once, and
    // coder stands before notes although notes was queued first.
    EXPECT_EQ(q.speaker_lists(), (std::vector<std::vector<std::string>>{{"notes"}, {"coder", "notes"}}));

    // The speech task takes and plays each; the list follows what is left.
    auto first = n.next_notice();
    n.set_playing(first);  // notes plays, coder and notes queued: unchanged
    EXPECT_TRUE(q.speaker_lists().empty());
    n.set_playing(n.next_notice());
    // With the last notice taken, the queue is empty while coder still counts as playing. No list
    // with coder alone is sent, so the change is published by set_playing, not by the taking.
    n.set_playing(n.next_notice());
    EXPECT_EQ(q.speaker_lists(), (std::vector<std::vector<std::string>>{{"notes"}}));
    n.set_playing(std::nullopt);
    // One list without names, which tells the overlay that nobody has anything to say; it differs
    // from no list at all, as after the next call.
    EXPECT_EQ(q.speaker_lists(), (std::vector<std::vector<std::string>>{{}}));
    n.set_playing(std::nullopt);
    EXPECT_TRUE(q.speaker_lists().empty());
}

TEST(AgentNoticeQueue, WithoutSpeechNothingIsQueued) {
    Queue q(1, false);
    q.notices->push_plain_notice("coder", "reply");
    q.notices->push_keyed_notice("coder", "waiting-for-you", "Allow?");
    q.notices->push_interim("coder", "On it.", InterimKind::Ack, q.clock.now());
    EXPECT_FALSE(q.notices->has_queued_notices());
    // The overlay is not told of a speaker either, since it would wait for speech that does not
    // come.
    EXPECT_TRUE(q.speaker_lists().empty());
}

// The refusal notices go through the real notice sender to a notification
// server on a private bus.
TEST(AgentNoticeQueue, RefusalsOfABusyAgent) {
    if (!parlox::testing::DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    parlox::testing::DbusDaemon bus;
    parlox::testing::FakeNotificationServer server(bus.address());
    auto notifier = notify::make_session_notifier(bus.address());
    LogCapture log;
    // The desktop function captures notifier by reference. That is declared earlier and so
    // outlives the notices.
    AgentNotices n(NoticeQueueSetup{
        .speak_replies = true,
        .agent_count = 2,
        .desktop = [&](std::string body, std::chrono::milliseconds t) { notifier->notify(std::move(body), t); },
    });
    // Longer than the 500 characters of a prompt that a notification quotes; the rest becomes
    // "...".
    const std::string long_prompt(600, 'x');
    EXPECT_EQ(n.refuse_busy("coder", false, "  fix the build \n"), "Still working on the last one.");
    EXPECT_EQ(n.refuse_busy("coder", false, "again"), "Still working on the last one.");
    EXPECT_EQ(n.refuse_busy("notes", true, long_prompt),
              "It's still running a background task. `parlox agent notes --stop` ends that task, then send it again.");
    // A prompt of nothing but spaces is empty once trimmed, so the notification has no "Not sent"
    // part.
    EXPECT_EQ(n.busy_refusal("coder", false, "   "), "Still working on the last one.");
    EXPECT_EQ(n.refuse_fresh_session("coder", "Allow the edit?", std::nullopt, true),
              "Allow the edit? A plain press answers it; to start fresh, stop it first: parlox agent coder --stop");

    // The calls arrive over the bus some time after the refusals returned, so they are waited for.
    // Their order is that of the refusals.
    const auto calls = server.wait_for_calls(5, 10s);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].summary, "parlox");
    EXPECT_EQ(calls[0].timeout, 10000);
    // The quoted prompt is trimmed, and the agent's name is put in front, which the returned text
    // does not have.
    EXPECT_EQ(calls[0].body, "coder: Still working on the last one. Not sent: \"fix the build\".");
    // The prompt stands between the reason and the command, so the advice to send it again comes
    // last.
    EXPECT_EQ(calls[2].body, "notes: It's still running a background task. Not sent: \"" + std::string(500, 'x') +
                                 "...\". `parlox agent notes --stop` ends that task, then send it again.");
    EXPECT_EQ(calls[3].body, "coder: Still working on the last one.");
    EXPECT_EQ(calls[4].body,
              "coder: Allow the edit? A plain press answers it; to start fresh, stop it first: parlox agent coder --stop");
    EXPECT_TRUE(log.contains("agent 'coder': refused, a turn is running"));
    EXPECT_TRUE(log.contains("agent 'notes': refused, its session works on its own"));
    EXPECT_TRUE(log.contains("agent 'coder': refused a fresh session, its turn waits for you"));

    // Said once each: the second refusal of coder merged into the first.
    std::vector<std::string> said;
    while (auto next = n.next_notice()) said.push_back(next->text);
    // Speech gets the short form: the name and the reason or question, without the prompt, the
    // command or the advice about a plain press.
    EXPECT_EQ(said, (std::vector<std::string>{"coder: Still working on the last one.",
                                              "notes: It's still running a background task.",
                                              "coder: Allow the edit?"}));
}

}  // namespace
}  // namespace parlox::daemon::testing
