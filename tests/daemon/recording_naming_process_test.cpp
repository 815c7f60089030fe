// Speaker names at process level: a stopped recording of three voices goes
// through parloxd's processing with the diarization sidecar and the language
// model (fakes on 127.0.0.1), then `parlox recording name` renames a voice
// and the name survives transcribing the recording again.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "daemon_fixture.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/diarization_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_track.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::eventually;
using parlox::testing::FakeHttpServer;
using recording::RecordingMeta;
using recording::RecordingPhase;

// The fixture runs a real parloxd against three fake services: speech goes to asr_, speaker turns
// come from diarizer_ and names from chat_. SetUp gives the fakes their answers and writes their
// URLs into the configuration before the daemon starts. Tests add their recordings after that, so
// the start's recovery does not see them, and work begins with a `parlox` command. Results are
// read from the record on disk, the transcript file, the command's output and the daemon's log.
class RecordingNamingProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The mic holds one stretch of speech, the system audio two voices.
        asr_.reply_by([](const FakeHttpServer::Request& r) {
            // The reply is chosen by the sound itself, since both tracks are posted to the same
            // URL: one loud stretch means the mic, anything else is answered as the system audio.
            if (parlox::testing::loud_stretches(r, 1000).size() == 1) {
                return parlox::testing::energy_segments_reply(r, {"Good morning from my desk"}, 1000);
            }
            return parlox::testing::energy_segments_reply(r, {"Hello everyone, I'm Maren.", "Right, the budget."}, 1000);
        });
        diarizer_.reply_by([](const FakeHttpServer::Request& r) { return parlox::testing::energy_turns_reply(r, 2, 1000); });
        // The model names the voice that says who it is, quoting it.
        chat_.reply_by([](const FakeHttpServer::Request& r) {
            const std::string user = parlox::testing::json_value(r.body, "/messages/1/content").value_or("");
            const std::size_t line = user.rfind('\n', user.find("I'm Maren"));
            const std::string id = user.substr(line + 2, user.find(']', line) - line - 2);
            // Prose stands before the JSON object, so the daemon has to find the object inside the
            // model's text.
            const std::string content = "The speakers: {\"" + id + "\": {\"name\": \"Maren\", \"evidence\": \"I'm Maren\"}}";
            FakeHttpServer::Reply reply;
            reply.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" +
                         parlox::testing::json_quote(content) + R"(},"finish_reason":"stop"}]})";
            return reply;
        });
        fs::create_directories(home_.root() / "config/parlox");
        parlox::testing::write_file(
            home_.root() / "config/parlox/config.toml",
            "[general]\nnotify = false\n[audio]\nvad = \"rms\"\n"
            "[recording]\nbackend = \"asr-sidecar\"\nuser_name = \"Ann Lee\"\nname_speakers = true\n"
            "diarization_url = \"" + diarizer_.url("/diarize") + "\"\n"
            "[asr-sidecar]\nurl = \"" + asr_.url("/transcribe") + "\"\n"
            "[llm]\napi_key = \"sk-test-3c9e\"\nmodel = \"gpt-test\"\napi_url = \"" + chat_.url("/v1/chat/completions") + "\"\n");
        // Started last: the configuration must be on disk by then, with the ports the fakes
        // already listen on.
        daemon_ = start_parloxd(home_.env("info"));
        ASSERT_TRUE(wait_until_serving(home_.socket(), 20s)) << log();
    }
    void TearDown() override {
        if (daemon_) stop_parloxd(*daemon_);
    }

    fs::path root() const { return home_.root() / "data/parlox/recordings"; }
    // A stopped recording in `status`: the mic speaks at 6 s, the system
    // audio's two voices at 1.5 s and 4.5 s.
    fs::path stored(RecordingPhase status) {
        // Each burst comes after its silence. The mic is silent for 6000 ms and speaks until 7 s;
        // the system audio speaks from 1.5 to 3 s and from 4.5 to 6 s. No two voices overlap, so
        // each segment belongs to one speaker.
        return parlox::testing::stopped_recording(root(), parlox::testing::tone_bursts(1, 1000, 6000),
                                                  parlox::testing::tone_bursts(2, 1500, 1500), status)
            .folder;
    }
    // A command that could not be run is reported here and gives a default result, so the caller's
    // own checks still follow.
    ProcessResult parlox(std::vector<std::string> args) {
        auto r = run_parlox(args, home_.parlox_env(), 40s);
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }
    // Output is gathered in seen_, so a search also finds lines that an earlier call has already
    // read from the daemon.
    std::string log() {
        if (daemon_) seen_ += daemon_->read_all_stdout(200ms);
        return seen_;
    }
    // The record once it is done after `chats` model calls in all.
    std::optional<RecordingMeta> done_after(const fs::path& folder, std::size_t chats) {
        std::optional<RecordingMeta> meta;
        eventually(
            [&] {
                auto m = recording::load_meta(folder);
                if (m) meta = *m;
                // The call count tells a new run from the last one. Just after a second retry the
                // record may still say Done from the first run, but with 1 request made it does
                // not end a wait for 2.
                return m && m->status == RecordingPhase::Done && chat_.requests().size() == chats;
            },
            60s);
        if (!meta || meta->status != RecordingPhase::Done) return std::nullopt;
        return meta;
    }
    // Finds a speaker by what was said, because ids may differ between runs. The pointer leads
    // into `m.speakers`: it holds only while that record lives and its speakers are not changed.
    // Null means that no segment with these words has a listed speaker.
    static const recording::Speaker* saying(const RecordingMeta& m, std::string_view words) {
        for (const auto& seg : m.segments) {
            if (seg.text.find(words) == std::string::npos) continue;
            for (const auto& s : m.speakers) {
                if (s.id == seg.speaker) return &s;
            }
        }
        return nullptr;
    }

    // The fakes are declared before daemon_, so they are destroyed after it and still answer while
    // the daemon goes away.
    FakeHttpServer asr_;
    FakeHttpServer diarizer_;
    FakeHttpServer chat_;
    DaemonHome home_;
    std::unique_ptr<parlox::testing::ChildProcess> daemon_;
    std::string seen_;
};

TEST_F(RecordingNamingProcess, TheModelNamesAVoiceAndTheUsersNameFollowsItsVoice) {
    const fs::path folder = stored(RecordingPhase::Failed);
    const std::string id = folder.filename().string();
    ASSERT_EQ(parlox({"recording", "retry", "last"}).exit_code, 0) << log();
    auto done = done_after(folder, 1);
    ASSERT_TRUE(done) << log();
    const recording::Speaker* maren = saying(*done, "I'm Maren");
    const recording::Speaker* other = saying(*done, "the budget");
    ASSERT_TRUE(maren && other) << log();
    // Both system voices must have been told apart, or the checks on their names would look at one
    // and the same speaker.
    ASSERT_NE(maren->id, other->id) << log();
    EXPECT_EQ(maren->name, "Maren");
    EXPECT_EQ(maren->source, "llm");
    EXPECT_EQ(maren->evidence, "I'm Maren");
    EXPECT_EQ(other->source, "none");
    const std::string other_id = other->id;
    std::string md = parlox::testing::read_file(folder / (id + ".md"));
    // The search starts at the transcript heading, so a name in an earlier part of the file does
    // not count. Without the heading the search finds nothing and the check fails.
    EXPECT_NE(md.find("Maren", md.find("## Transcript")), std::string::npos) << md;
    // Two, not three: the user's own voice on the mic is not among those the model is asked to
    // name.
    EXPECT_NE(log().find("recording " + id + ": the LLM named 1 of 2 speaker(s) with evidence"), std::string::npos)
        << log();

    // A summary made before the rename says the old names.
    done->summary = "### TL;DR\nThe budget.";
    // The whole record is written back with a planted summary, which gives the rename something to
    // mark as stale. This is done while the recording is finished and no run is writing to it.
    ASSERT_TRUE(recording::save_meta(folder, *done));
    const auto named = parlox({"recording", "name", "last", other_id, "Team Lead"});
    ASSERT_EQ(named.exit_code, 0) << named.out << named.err << log();
    EXPECT_EQ(named.out, "Speakers of " + id + ":\n  me  Ann Lee  (self)\n  " + maren->id + "  Maren  (llm)\n  " +
                             other_id + "  Team Lead  (user)\n")
        << named.out;
    auto renamed = recording::load_meta(folder);
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(renamed->speaker_names.contains(other_id));
    const auto& entry = renamed->speaker_names.at(other_id);
    EXPECT_EQ(entry.name, "Team Lead");
    ASSERT_TRUE(entry.anchor);
    // The anchor ties the name to a place in the system track, not just to an id.
    EXPECT_EQ(entry.anchor->channel, recording::TrackChannel::System);
    EXPECT_TRUE(renamed->summary_stale);
    md = parlox::testing::read_file(folder / (id + ".md"));
    EXPECT_NE(md.find("Team Lead", md.find("## Transcript")), std::string::npos) << md;
    EXPECT_NE(log().find("recording " + id + ": speaker " + other_id + " is now \"Team Lead\""), std::string::npos)
        << log();

    // Transcribed again, the voice is found again and keeps the user's name.
    ASSERT_EQ(parlox({"recording", "retry", "last"}).exit_code, 0) << log();
    // Two calls in all: the second run asks the model again, since Maren's name came from it.
    auto again = done_after(folder, 2);
    ASSERT_TRUE(again) << log();
    const recording::Speaker* lead = saying(*again, "the budget");
    ASSERT_TRUE(lead) << log();
    EXPECT_EQ(lead->name, "Team Lead");
    EXPECT_EQ(lead->source, "user");
    const recording::Speaker* maren_again = saying(*again, "I'm Maren");
    ASSERT_TRUE(maren_again);
    EXPECT_EQ(maren_again->name, "Maren");
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
}

TEST_F(RecordingNamingProcess, ABusyServiceIsAskedAgainAfterTheWholeSecondsItNamed) {
    FakeHttpServer::Reply busy;
    busy.status = 503;
    busy.headers = {{"Retry-After", "1"}};
    busy.body = "busy";
    // The queued reply answers the first request only; the next one gets the usual segments, so
    // the recording still finishes.
    asr_.queue(busy);
    const fs::path folder = stored(RecordingPhase::Failed);
    ASSERT_EQ(parlox({"recording", "retry", "last"}).exit_code, 0) << log();
    ASSERT_TRUE(done_after(folder, 1)) << log();
    // The newline is part of the searched text, so the wait must be logged as exactly "1 s", with
    // nothing after it.
    EXPECT_NE(log().find("INFO parloxd::transcription: transcription got HTTP 503; retrying in 1 s\n"),
              std::string::npos)
        << log();
}

TEST_F(RecordingNamingProcess, AProcessingRecordingHasNoSpeakersToNameYet) {
    // Stored after the daemon's start, so recovery does not pick it up and it stays in processing.
    const fs::path folder = stored(RecordingPhase::Processing);
    const std::string id = folder.filename().string();
    const auto named = parlox({"recording", "name", id, "S1", "Joss"});
    EXPECT_NE(named.exit_code, 0);
    EXPECT_NE(named.err.find("recording " + id +
                             " has no transcript yet (status processing): name its speakers once it is transcribed"),
              std::string::npos)
        << named.err;
    // Leaving out the new name fails as well, and neither command may reach the model.
    const auto unnamed = parlox({"recording", "name", id, "S1"});
    EXPECT_NE(unnamed.exit_code, 0);
    EXPECT_TRUE(chat_.requests().empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
