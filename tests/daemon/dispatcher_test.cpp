/*
 * Sends commands through dispatch to an in-process daemon context and compares the typed reply, or
 * its exact error text, with what a client should see. Activities are not really run: a test
 * writes the wanted state through edit_state, or sets a flag on ctx_, and then dispatches. Side
 * effects are checked where they land, on disk, in shared stop flags or in the overlay level.
 * Because error texts are compared literally, rewording a message in the daemon means changing it
 * here too.
 */
#include "daemon/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "audio/recovery.hpp"
#include "context_fixture.hpp"
#include "daemon/commands/status.hpp"
#include "daemon/profile_switch.hpp"
#include "history/history.hpp"
#include "daemon/recording/recorder.hpp"
#include "ipc/frame_io.hpp"
#include "ipc/response.hpp"
#include "support/fake_restarter.hpp"
#include "util/json_reader.hpp"

namespace parlox::daemon::testing {
namespace {

using S = ActivityState;
namespace cmd = ipc::cmd;
using RA = ipc::RecordingAction;
using AA = ipc::AgentAction;

// Only the action varies in these tests; the other fields stay empty.
ipc::Command recording(RA a) { return cmd::Recording{a, {}, {}, {}}; }
ipc::Command agent(AA a) { return cmd::Agent{a, {}, {}, false}; }

// A context with every subsystem a command reaches: the recorder and the
// profile switcher are always there in a running daemon.
class Dispatcher : public ContextFixture {
protected:
    Dispatcher() {
        ctx_->recorder = std::make_unique<Recorder>(rt_.executor(), rt_.blocking(), RecorderSeams{});
        // The profile paths lie under the test's own xdg_ directory, and the fake restarter stands
        // in for the one a running daemon would be given.
        ctx_->profile_switch = std::make_unique<ProfileSwitcher>(
            rt_.executor(), ProfileSwitchSetup{.paths = {xdg_ / "config.toml", xdg_ / "profiles", xdg_ / "active-profile"},
                                               .restarter = std::make_unique<parlox::testing::FakeRestarter>()});
    }
    // Both stops get the same point in time, so together they have three seconds, not three each.
    // This body runs before the base fixture is torn down, so the runtime and context that the
    // stops need still exist.
    ~Dispatcher() override {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        run(ctx_->profile_switch->stop(deadline));
        run(ctx_->recorder->stop(deadline));
    }
};

TEST_F(Dispatcher, ProfileSwitchRefusesWhatItWouldDisturb) {
    struct Case {
        ipc::Command command;
        bool refused;
    };
    // The refused rows start work or change a recording. Stopping, cancelling, listing and reading
    // stay open during a switch, and so do clearing the history and setting the instruction.
    const Case cases[] = {
        {cmd::Toggle{}, true},
        {cmd::CommandMode{}, true},
        {cmd::LlmCommand{"fix"}, true},
        {cmd::Speak{}, true},
        {cmd::SpeakText{"hi"}, true},
        {cmd::TranscribeRecovery{}, true},
        {agent(AA::Toggle), true},
        {agent(AA::Send), true},
        {agent(AA::List), false},
        {agent(AA::Reset), false},
        {agent(AA::Stop), false},
        {recording(RA::Start), true},
        {recording(RA::Toggle), true},
        {recording(RA::Retry), true},
        {recording(RA::Name), true},
        {recording(RA::Summarize), true},
        {recording(RA::Delete), true},
        {recording(RA::Stop), false},
        {recording(RA::Cancel), false},
        {recording(RA::Status), false},
        {recording(RA::Copy), false},
        {cmd::Cancel{}, false},
        {cmd::Status{}, false},
        {cmd::Info{}, false},
        {cmd::Log{}, false},
        {cmd::ClearHistory{}, false},
        {cmd::SetLlmInstruction{"fix"}, false},
        {cmd::AgentEvent{}, false},
        {cmd::SwitchProfile{}, false},
    };
    // The flag is set by hand; no switch is running, so the answers depend on the flag alone.
    ctx_->profile.profile_switching = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(ipc::describe_command(c.command));
        const auto reply = dispatch(c.command);
        // A false row only promises that the reply is not the switching refusal. It may still be
        // another error, such as the one for agents that are not configured.
        EXPECT_EQ(error_text(reply) == kSwitchingProfile, c.refused) << error_text(reply);
    }
    // With the flag down the same Toggle must get a different answer, which ties the refusal to
    // the flag.
    ctx_->profile.profile_switching = false;
    EXPECT_NE(error_text(dispatch(cmd::Toggle{})), kSwitchingProfile);
}

TEST_F(Dispatcher, UnconfiguredFeaturesAnswerAnErrorNotASuccess) {
    struct Case {
        ipc::Command command;
        const char* message;
    };
    const Case cases[] = {
        // Read-aloud is always there: without [tts] it says what to add.
        {cmd::Speak{}, "TTS is not configured: add a [tts] section to config.toml"},
        {cmd::SpeakText{"hello"}, "TTS is not configured: add a [tts] section to config.toml"},
        {agent(AA::Stop), "no agents are configured: add an [[agents]] entry to config.toml (see docs/agents.md)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(dispatch(c.command)), c.message);
    }
}

TEST_F(Dispatcher, HistoryAndRecoveryArms) {
    const auto file = xdg_ / "data" / "parlox" / "history.jsonl";
    // A history file that does not exist yet counts as an empty history, not as a read error.
    EXPECT_EQ(dispatch(cmd::Log{5}), ipc::Response(ipc::reply::History{}));
    std::filesystem::create_directories(file.parent_path());
    parlox::testing::write_file(
        file, R"({"timestamp":"2026-03-01T08:00:00Z","text":"kept","backend":"groq","language":"en"})" "\n");
    const auto listed = dispatch(cmd::Log{5});
    ASSERT_TRUE(std::holds_alternative<ipc::reply::History>(listed)) << error_text(listed);
    EXPECT_EQ(std::get<ipc::reply::History>(listed).entries.at(0).text, "kept");

    // Clearing answers the activity of the moment.
    edit_state([](DaemonState& s) { s.state = S::Recording; });
    EXPECT_EQ(dispatch(cmd::ClearHistory{}), ipc::ok_reply(S::Recording));
    // Clearing removes the file itself instead of leaving an empty one. The directory made at this
    // same path further down depends on that.
    EXPECT_FALSE(std::filesystem::exists(file));

    // A recovery request while recording is refused and leaves the file alone.
    const std::vector<std::int16_t> clip(1600, 0);
    const auto saved = audio::save_recovery_audio(audio::recovery_dir(ctx_->env), clip, audio::kRecoveryKeep).value();
    EXPECT_EQ(error_text(dispatch(cmd::TranscribeRecovery{})),
              "busy: the daemon is recording; try again when it is idle");
    EXPECT_TRUE(std::filesystem::exists(saved));
    edit_state([](DaemonState& s) { EXPECT_EQ(s.state, S::Recording); });

    // A directory in place of the file makes both reading and clearing fail. Only the start of
    // each message is compared, since the rest describes the underlying failure.
    std::filesystem::create_directories(file);
    EXPECT_TRUE(error_text(dispatch(cmd::Log{5})).starts_with("failed to read history: cannot read " + file.string()));
    EXPECT_TRUE(error_text(dispatch(cmd::ClearHistory{})).starts_with("failed to clear history: "));
}

// A history whose newest entries pass a frame: the reply holds the newest
// that fit, in order, and counts the older ones asked for; a small ask is
// answered whole.
TEST_F(Dispatcher, LogFillsOneFrameWithTheNewestAndCountsTheRest) {
    const auto file = xdg_ / "data" / "parlox" / "history.jsonl";
    std::filesystem::create_directories(file.parent_path());
    std::string lines;
    constexpr int kEntries = 2000;
    for (int n = 0; n < kEntries; ++n) {
        // Entries of uneven length, about 1.2 KB, and one unusable line.
        lines += R"({"timestamp":"2026-03-01T08:00:00Z","text":"entry )" + std::to_string(n) + " " +
                 std::string(static_cast<std::size_t>(900 + n % 397), 'w') + R"(","backend":"groq","language":"en"})" "\n";
        // The bad line follows entry 1990, so nine good entries are newer than it and even the ask
        // for 20 has to read past it. It must be skipped without using up a place or being counted
        // as omitted.
        if (n == kEntries - 10) lines += "not json\n";
    }
    parlox::testing::write_file(file, lines);
    // The trailing space keeps a shorter number from matching a longer one: "entry 199 " is no
    // prefix of "entry 1990 ".
    const auto text_of = [](int n) { return "entry " + std::to_string(n) + " "; };

    struct Case {
        std::uint64_t limit;
        bool fits;
    };
    // 5000 asks for more than exists, 999 for fewer entries than exist but still about 1.2 MB of
    // them, and 20 for a reply that fits whole.
    for (const Case c : {Case{5000, false}, Case{999, false}, Case{20, true}}) {
        SCOPED_TRACE(c.limit);
        const auto answer = dispatch(cmd::Log{c.limit});
        ASSERT_TRUE(std::holds_alternative<ipc::reply::History>(answer)) << error_text(answer);
        const auto& reply = std::get<ipc::reply::History>(answer);
        // Omitted counts only entries that were asked for and exist: the sum is 2000 for the ask
        // of 5000, 999 for 999 and 20 for 20.
        EXPECT_EQ(reply.entries.size() + reply.omitted, std::min<std::uint64_t>(c.limit, kEntries));
        EXPECT_EQ(reply.omitted == 0, c.fits);
        for (std::size_t i = 0; i < reply.entries.size(); ++i) {
            // Entries come newest first, so index 0 is entry 1999 and index 19 is entry 1980. A
            // gap or a swap shows up at the first wrong index.
            ASSERT_TRUE(reply.entries[i].text.starts_with(text_of(kEntries - 1 - static_cast<int>(i)))) << i;
        }
        const std::size_t body = ipc::encode_response_body(answer).value().size();
        EXPECT_LE(body, ipc::kMaxFrameBody);
        if (!c.fits) {
            // The next older entry would not have fitted beside them.
            const auto read = history::read_history_file(file, reply.entries.size() + 1).value();
            ASSERT_EQ(read.size(), reply.entries.size() + 1);
            // The probe carries the widest count, 20 digits, instead of the real one. A dispatcher
            // that keeps room for such a count may stop a few bytes early and still pass as having
            // filled the frame.
            ipc::reply::History more{reply.entries, std::numeric_limits<std::uint64_t>::max()};
            // One entry more than the reply held was read, so the last one read is the newest that
            // was left out.
            more.entries.push_back(read.back());
            EXPECT_GT(ipc::encode_response_body(more).value().size(), ipc::kMaxFrameBody);
        }
    }
}

TEST_F(Dispatcher, StatusAndAgentEventWithoutAgentsAnswerTheActivity) {
    edit_state([](DaemonState& s) { s.state = S::Speaking; });
    EXPECT_EQ(dispatch(cmd::Status{}), ipc::ok_reply(S::Speaking));
    // An agent event is accepted even with no agents configured, whereas an agent Stop command
    // gets an error in that case.
    EXPECT_EQ(dispatch(cmd::AgentEvent{json::parse(R"({"hook_event_name":"Stop"})").value()}),
              ipc::ok_reply(S::Speaking));
}

TEST_F(Dispatcher, ReadAloudRefusalsWhileDictating) {
    // This fixture has no [tts] section, yet the empty text is what gets reported, so the text is
    // checked before the configuration. The busy refusals below take precedence over it in the
    // same way.
    EXPECT_EQ(error_text(dispatch(cmd::SpeakText{" \t\n "})), "nothing to speak: the text is empty");
    for (const S busy : {S::Recording, S::Transcribing}) {
        edit_state([&](DaemonState& s) { s.state = busy; });
        EXPECT_EQ(error_text(dispatch(cmd::SpeakText{"hello"})), "busy: finish or cancel recording first");
        // The two commands word the refusal differently, one with a colon and one with a dash, and
        // both forms are pinned.
        EXPECT_EQ(error_text(dispatch(cmd::Speak{})), "busy \u2014 finish or cancel recording first");
    }
}

TEST_F(Dispatcher, CancelStopsWhatRunsOrSaysWhyNot) {
    // Idle, nothing playing: the transition error.
    EXPECT_EQ(error_text(dispatch(cmd::Cancel{})), "invalid state transition from idle on cancel");
    // A plain transcription runs to its end.
    edit_state([](DaemonState& s) { s.state = S::Transcribing; });
    EXPECT_EQ(error_text(dispatch(cmd::Cancel{})), "invalid state transition from transcribing on cancel");

    // A finishing streaming session stops typing; the transcription goes on.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The test keeps its own reference to the flag, so it can still read it after the state has
    // dropped its copy.
    edit_state([&](DaemonState& s) { s.stream_stop = stop; });
    EXPECT_EQ(dispatch(cmd::Cancel{}), ipc::ok_reply(S::Transcribing));
    EXPECT_TRUE(stop->load());
    // With the flag gone from the state, a second Cancel would meet the plain transcription case
    // above and be refused.
    edit_state([](DaemonState& s) { EXPECT_FALSE(s.stream_stop); });

    // A read-aloud is stopped and the activity goes back to idle.
    auto handle = std::make_shared<ReadAloudHandle>();
    ctx_->overlay_level.emplace(0.7f);
    const auto overlay = ctx_->overlay_level->subscribe();  // the level is sent only while watched
    edit_state([&](DaemonState& s) {
        s.state = S::Speaking;
        s.read_aloud = handle;
    });
    EXPECT_EQ(dispatch(cmd::Cancel{}), ipc::ok_reply(S::Idle));
    EXPECT_TRUE(handle->stop.load());
    // The level started at 0.7, so zero here can only come from the cancel.
    EXPECT_EQ(ctx_->overlay_level->get(), 0.0f);
    edit_state([](DaemonState& s) { EXPECT_FALSE(s.read_aloud); });
}

TEST_F(Dispatcher, InfoNeverWaitsForTheStateLock) {
    // The info is copied out because the reply is a temporary; a reference into it would dangle
    // after this line.
    auto free_reply = std::get<ipc::reply::Info>(dispatch(cmd::Info{})).info;
    EXPECT_FALSE(free_reply.busy);
    EXPECT_EQ(free_reply.state, S::Idle);
    EXPECT_EQ(free_reply.recording, ipc::RecordingPhase::Idle);
    EXPECT_EQ(free_reply.started_at, 1234u);
    EXPECT_EQ(free_reply.backend, "groq");
    EXPECT_FALSE(free_reply.profile);
    EXPECT_FALSE(free_reply.profile_error);

    // Someone holds the lock; the published activity answers instead.
    DaemonState published;
    published.state = S::Synthesizing;
    set_state(ctx_->publisher, published);
    // The guard lives to the end of the test, so an Info request that waited for the lock would
    // hang here instead of failing a check.
    auto held = state_->try_lock();
    ASSERT_TRUE(held);
    (*held)->state = S::Recording;  // not yet published
    const auto busy = std::get<ipc::reply::Info>(dispatch(cmd::Info{})).info;
    EXPECT_TRUE(busy.busy);
    EXPECT_FALSE(busy.agent_turn);
    // Published and locked state differ on purpose: Synthesizing shows that the answer came from
    // the publisher, while Recording would mean the locked state had been read.
    EXPECT_EQ(busy.state, S::Synthesizing);
}

TEST_F(Dispatcher, InfoShowsTheProfileAndItsError) {
    // A separate context is built because the profile name and its error are passed in at
    // construction.
    auto ctx = std::make_shared<DaemonContext>(config::Config{}, "work", "profile 'home' does not load", 5,
                                               rt_.executor(), rt_.blocking());
    const auto info = commands::info_reply(*state_, *ctx);
    const auto body = ipc::encode_response_body(info);
    ASSERT_TRUE(body);
    // The search spans both fields, so it also pins their order and that nothing comes between
    // them.
    EXPECT_NE(body->find(R"("profile":"work","profile_error":"profile 'home' does not load")"), std::string::npos)
        << *body;
    ctx->profile.set_profile_error(std::nullopt);
    // A cleared error drops the key from the encoded body altogether; it is not sent as null. The
    // reply is built anew because the earlier one was made before the change.
    EXPECT_EQ(ipc::encode_response_body(commands::info_reply(*state_, *ctx))->find("profile_error"), std::string::npos);
}

}  // namespace
}  // namespace parlox::daemon::testing
