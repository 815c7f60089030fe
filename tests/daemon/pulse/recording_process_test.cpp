// parlox recording against a running parloxd: the microphone from nullA's
// monitor, the system audio from the default sink (nullB), notices on a
// private session bus, the recordings under temporary XDG folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "build_paths.hpp"
#include "recording_daemon_fixture.hpp"
#include "audio/wav.hpp"
#include "recording/record.hpp"
#include "recording/store.hpp"
#include "support/dbus_daemon.hpp"
#include "support/diarization_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notification_server.hpp"
#include "support/json_text.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_and_bus.hpp"
#include "support/tmux.hpp"
#include "support/xvfb.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeNotificationServer;
using parlox::testing::PulseServer;
using parlox::testing::write_file;
using recording::RecordingPhase;

// The base fixture supplies the daemon, the Pulse server, the fake sidecar and the notices. This
// class adds one helper for tests that need a finished recording with one known phrase on each
// track.
class RecordingProcess : public RecordingDaemonTest {
protected:
    // Records each phrase on its track, then stops; the recording's folder.
    fs::path record_both_phrases() {
        // The checks here are EXPECT, not ASSERT, because a gtest ASSERT returns without a value
        // and this method has to return a path. It therefore runs on after a failure. Each phrase
        // is waited for before the next one is played, so the two do not overlap and the mic's
        // comes first.
        const auto started = parlox({"recording", "start"});
        EXPECT_EQ(started.exit_code, 0) << started.out << started.err << log();
        auto played = pulse_->play(PARLOX_MIC_PHRASE, "nullA");
        EXPECT_TRUE(played->wait(20s));
        played = pulse_->play(PARLOX_SYSTEM_PHRASE, "nullB");
        EXPECT_TRUE(played->wait(20s));
        const auto stopped = parlox({"recording", "stop"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err << log();
        // With no folder in the store the result is an empty path, so callers must check it before
        // using it. With several, the last one listed is taken, which is this recording when the
        // store was empty before.
        const auto f = folders();
        return f.empty() ? fs::path() : f.back();
    }
};

// Follows one recording through start, the commands refused while it runs, stop, transcription and
// display, then starts a second and cancels it. Each stage is checked from outside: exit codes and
// output, recording metadata on disk, the control socket, the log and the notices.
TEST_F(RecordingProcess, ARecordingFromStartToTheQueue) {
    keep_running("nullA");
    keep_running("nullB");
    start();
    const auto started = parlox({"recording", "start", "--title", "Weekly sync"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << log();
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders().front();
    const std::string id = folder.filename().string();
    // The title "Weekly sync" becomes the suffix "_weekly-sync" after the start time. The time
    // itself is not known here, so only the length is compared: 15 characters of date and time
    // plus 12 of suffix make 27. Anything extra between the two would fail this.
    EXPECT_TRUE(id.ends_with("_weekly-sync")) << id;
    EXPECT_EQ(id.size(), std::string("2026-01-01_0900_weekly-sync").size()) << id;
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that stat reports along with the permissions. What remains
    // must be exactly owner access, as a recording is private to its user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(folder / "audio/mic.wav"));
    EXPECT_TRUE(fs::exists(folder / "audio/system.wav"));
    auto meta = recording::load_meta(folder);
    ASSERT_TRUE(meta) << meta.error().full_text();
    // The metadata is already on disk while the recording runs. A daemon that dies in the middle
    // can be recovered only because this record exists from the start.
    EXPECT_EQ(meta->status, RecordingPhase::Recording);

    const auto status = parlox({"recording", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find(id), std::string::npos) << status.out;
    // While a recording runs, dictation and profile switches must both fail with exit code 1 and
    // say why on stderr. Neither attempt may disturb the recording, which the later checks of its
    // tracks and end reason depend on.
    const auto toggle = parlox({"toggle"});
    EXPECT_EQ(toggle.exit_code, 1);
    EXPECT_NE(toggle.err.find("A recording is in progress. Dictation is off until you stop it."), std::string::npos)
        << toggle.err;
    const auto profile = parlox({"profile", "work"});
    EXPECT_EQ(profile.exit_code, 1);
    EXPECT_NE(profile.err.find("cannot switch profile while a recording runs"), std::string::npos) << profile.err;
    const auto info = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(parlox::testing::json_value(*info, "/info/recording"), "recording") << *info;

    auto played = pulse_->play(PARLOX_MIC_PHRASE, "nullA");
    EXPECT_TRUE(played->wait(20s));
    played = pulse_->play(PARLOX_SYSTEM_PHRASE, "nullB");
    EXPECT_TRUE(played->wait(20s));

    // The answers are queued before the stop, because the worker may send the first track as soon
    // as the recording ends. There is one answer for each track. The checks below look for both
    // texts but not for which speaker got which.
    sidecar_.queue(said("Good morning from the microphone"));
    sidecar_.queue(said("And this is the meeting"));
    const auto stopped = parlox({"recording", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err << log();
    // The metadata is read again from disk, since the copy loaded during the recording has no end
    // time, end reason or final track lengths.
    meta = recording::load_meta(folder);
    ASSERT_TRUE(meta) << meta.error().full_text();
    // The worker may be done with it already.
    EXPECT_TRUE(meta->status == RecordingPhase::Processing || meta->status == RecordingPhase::Done)
        << recording::wire_name(meta->status);
    EXPECT_EQ(meta->end_reason, recording::RecordingEndReason::Stopped);
    EXPECT_TRUE(meta->ended_at);
    ASSERT_EQ(meta->tracks.size(), 2u);
    // Both times are wall clock times from the metadata, so this is the length the daemon claims.
    // The loop compares it with the audio that was really stored, at 16000 samples a second. For a
    // claimed 10 s, a track may hold from 7.5 to 10.5 s, that is between 120000 and 168000
    // samples.
    const double duration = std::chrono::duration<double>(meta->ended_at->time - meta->started_at.time).count();
    for (const auto& t : meta->tracks) {
        SCOPED_TRACE(recording::wire_name(t.kind));
        // A null sink's monitor gives its first client audio up to 2 s late.
        const double recorded = double(t.samples) / 16000.0;
        EXPECT_GT(recorded, duration - 2.5) << duration;
        EXPECT_LT(recorded, duration + 0.5) << duration;
        EXPECT_LT(t.offset_ms, 3000u);
    }
    // The quality record is optional, so its presence is asserted before it is dereferenced on the
    // next line.
    ASSERT_TRUE(meta->tracks[0].quality);
    EXPECT_EQ(meta->tracks[0].quality->vad, "earshot");
    EXPECT_TRUE(noticed("Recording your mic and system audio")) << ::testing::PrintToString(notice_bodies());
    EXPECT_TRUE(noticed("Recording stopped. Transcribing...")) << ::testing::PrintToString(notice_bodies());
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    // The transcript lies in the recording's own folder and is named after its id, so it can be
    // told apart even when copied elsewhere.
    const fs::path md = folder / (id + ".md");
    // The Done status on disk and the log line are separate steps, and seeing the first does not
    // mean the second has arrived. The log is therefore polled rather than read once.
    EXPECT_TRUE(parlox::testing::eventually(
        [&] { return log().find("recording " + id + " transcript ready: " + md.string()) != std::string::npos; }));
    EXPECT_TRUE(noticed("Recording transcript ready: " + md.string())) << ::testing::PrintToString(notice_bodies());
    EXPECT_TRUE(sidecar_.wait_for_requests(2, 10s));
    const auto shown = parlox({"recording", "show", "last"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // The phrases are searched for from the heading onwards, so text that happened to stand above
    // the transcript would not satisfy the checks.
    const std::size_t heading = shown.out.find("## Transcript");
    ASSERT_NE(heading, std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Good morning from the microphone", heading), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("And this is the meeting", heading), std::string::npos) << shown.out;
    const auto idle = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(idle);
    EXPECT_EQ(parlox::testing::json_value(*idle, "/info/recording"), "idle") << *idle;

    // A second one, cancelled.
    ASSERT_EQ(parlox({"recording", "start"}).exit_code, 0) << log();
    ASSERT_EQ(folders().size(), 2u);
    // Cancelling removes the recording's folder at once. Comparing the whole list with the first
    // folder shows both that the second is gone and that the finished recording was left alone.
    const auto cancelled = parlox({"recording", "cancel"});
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
    EXPECT_EQ(folders(), std::vector<fs::path>{folder});
    EXPECT_TRUE(noticed("Recording cancelled and deleted"));
}

// A start still opening its devices (the sound server holds every request
// meanwhile) keeps the daemon busy: a profile switch is refused, so no
// restart's shutdown takes the recording that is starting.
TEST_F(RecordingProcess, AStartStillOpeningItsDevicesIsBusy) {
    keep_running("nullA");
    keep_running("nullB");
    start();
    const auto info_before = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(info_before);
    // From here to SIGCONT the sound server answers nothing, so the start command cannot finish.
    // It runs on its own thread for that reason. No ASSERT may stand between the two signals: it
    // would return early, and the destructor of the std::async future would then wait for a
    // command that the stopped server is holding up.
    pulse_->signal(SIGSTOP);
    auto starting = std::async(std::launch::async, [this] { return parlox({"recording", "start"}); });
    // The folder is made before the devices are asked for.
    const bool made = parlox::testing::eventually([&] { return folders().size() == 1; });
    std::optional<std::string> info;
    ProcessResult switched;
    // The daemon is asked only once the folder shows that the start is under way. Otherwise "busy"
    // could be tested too early. The answers are merely kept here and are judged after the sound
    // server runs again.
    if (made) {
        info = request(home_.socket(), R"({"cmd":"info"})");
        switched = parlox({"profile", "work"});
    }
    pulse_->signal(SIGCONT);
    // Collecting the result also joins the thread, so from this point on an ASSERT may leave the
    // test.
    const ProcessResult started = starting.get();
    ASSERT_TRUE(made) << log();
    ASSERT_TRUE(info);
    EXPECT_EQ(parlox::testing::json_value(*info, "/info/busy"), "true") << *info;
    EXPECT_EQ(switched.exit_code, 1) << switched.out;
    EXPECT_NE(switched.err.find("cannot switch profile while a recording starts or stops"), std::string::npos)
        << switched.err;

    EXPECT_EQ(started.exit_code, 0) << started.out << started.err << log();
    ASSERT_EQ(folders().size(), 1u);
    auto meta = recording::load_meta(folders().front());
    ASSERT_TRUE(meta) << meta.error().full_text();
    EXPECT_EQ(meta->status, RecordingPhase::Recording);
    // The same daemon, on the same profile.
    const auto info_after = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(info_after);
    // An unchanged start time shows that the daemon was not restarted by the refused switch. It is
    // asserted to be present first, since two missing values would also compare equal.
    const std::optional<std::string> started_at = parlox::testing::json_value(*info_before, "/info/started_at");
    ASSERT_TRUE(started_at) << *info_before;
    EXPECT_EQ(parlox::testing::json_value(*info_after, "/info/started_at"), started_at);
    // The refused switch must leave no trace on disk either: a stored profile would take effect at
    // a later start.
    EXPECT_FALSE(fs::exists(home_.root() / "state/parlox/active-profile"));
    EXPECT_EQ(parlox({"recording", "cancel"}).exit_code, 0) << log();
}

// Without [recording] mic_device a recording takes the microphone the daemon
// resolved for dictation at its start, and stores that device's name rather
// than the configured text.
TEST_F(RecordingProcess, TheMicTrackNamesTheDeviceResolvedAtStart) {
    // The dictation device is given by its description, and the recording's own setting is
    // removed. Both are set before start(), so the daemon resolves the device under them. The
    // track must then carry the resolved source name "nullA.monitor" and not the description.
    audio_device_ = "Monitor of FakeMic";
    mic_device_.reset();
    keep_running("nullA");
    keep_running("nullB");
    start();
    const auto started = parlox({"recording", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << log();
    ASSERT_EQ(folders().size(), 1u);
    auto meta = recording::load_meta(folders().front());
    ASSERT_TRUE(meta) << meta.error().full_text();
    ASSERT_FALSE(meta->tracks.empty());
    EXPECT_EQ(meta->tracks[0].kind, recording::TrackChannel::Mic);
    EXPECT_EQ(meta->tracks[0].device, "nullA.monitor");
    EXPECT_EQ(parlox({"recording", "cancel"}).exit_code, 0) << log();
}

// A service error must end in a Failed record whose audio is kept, and a retry must be able to
// finish the same recording without a new one being made.
TEST_F(RecordingProcess, AFailedTranscriptionIsRetriedOnceTheServiceIsMended) {
    keep_running("nullA");
    keep_running("nullB");
    // The fake gives this reply to the requests that follow until another is set, so the daemon's
    // own repeats meet the same error. Both the status and the body must reach the stored error
    // text, as the expected message below shows: (500) and then the body.
    parlox::testing::FakeHttpServer::Reply broken;
    broken.status = 500;
    broken.body = "the model fell over";
    sidecar_.reply_with(broken);
    start();
    const fs::path folder = record_both_phrases();
    ASSERT_FALSE(folder.empty());
    const std::string id = folder.filename().string();
    const auto failed = wait_for_status(folder, RecordingPhase::Failed, 120s);
    ASSERT_TRUE(failed) << log();
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(*failed->error, "failed to transcribe the mic track: ASR sidecar error (500): the model fell over");
    // The notice follows the record over the bus.
    EXPECT_TRUE(parlox::testing::eventually([&] {
        // Only the end of the notice is compared. The part that matters to the user is the command
        // to type, with the full id in it, whatever wording of the failure comes before.
        for (const auto& b : notice_bodies()) {
            if (b.ends_with(". Retry with: parlox recording retry " + id)) return true;
        }
        return false;
    })) << ::testing::PrintToString(notice_bodies());

    // The service is mended before the retry is asked for. In the other order the queued job could
    // still meet the 500 reply and fail again.
    sidecar_.reply_with(said("Mended at last"));
    const auto retried = parlox({"recording", "retry", "last"});
    EXPECT_EQ(retried.exit_code, 0) << retried.err << log();
    EXPECT_NE(retried.out.find("Queued for transcription."), std::string::npos) << retried.out;
    const auto done = wait_for_status(folder, RecordingPhase::Done);
    ASSERT_TRUE(done) << log();
    ASSERT_FALSE(done->segments.empty());
    EXPECT_EQ(done->segments.front().text, "Mended at last");
}

// Two voices in the system audio, told apart by the diarization sidecar; the
// transcript names the user and numbers the others, in time order.
TEST_F(RecordingProcess, TheSidecarTellsTheVoicesOfTheMeetingApart) {
    // Only the system track goes to the diarization sidecar. The mic track is taken as one voice,
    // the user's, which is why a single diarization request is expected below although two tracks
    // are transcribed.
    keep_running("nullA");
    keep_running("nullB");
    parlox::testing::FakeHttpServer diarizer;
    diarizer.reply_by([](const auto& r) { return parlox::testing::energy_turns_reply(r, 2, 1000); });
    std::mutex m;
    std::size_t uploads = 0;
    // The reply depends on the order of the uploads. The first gets one line of text and any later
    // one gets the two lines for the two voices. The lock guards the counter, since the server may
    // call this away from the test's thread.
    sidecar_.reply_by([&](const auto& r) {
        std::lock_guard lk(m);
        // The mic's chunk comes first.
        if (uploads++ == 0) return parlox::testing::energy_segments_reply(r, {"Good morning from my desk"}, 1000);
        return parlox::testing::energy_segments_reply(r, {"Hello everyone from the first voice",
                                                          "And the second voice answers"}, 1000);
    });
    // The second argument adds lines to the configuration. The diarizer has to exist by now,
    // because its port is known only once it is listening.
    start({}, "user_name = \"Ann Lee\"\ndiarization_url = \"" + diarizer.url("/diarize") + "\"\n");
    ASSERT_EQ(parlox({"recording", "start"}).exit_code, 0) << log();
    auto played = pulse_->play(PARLOX_MIC_PHRASE, "nullA");
    EXPECT_TRUE(played->wait(20s));
    played = pulse_->play(PARLOX_SYSTEM_VOICES, "nullB");
    EXPECT_TRUE(played->wait(20s));
    ASSERT_EQ(parlox({"recording", "stop"}).exit_code, 0) << log();
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders().front();
    const std::string id = folder.filename().string();
    const auto done = wait_for_status(folder, RecordingPhase::Done, 120s);
    ASSERT_TRUE(done) << log();

    // The record names the back end by host and port only; the path "/diarize" from the configured
    // URL is not part of it.
    EXPECT_EQ(done->diarization, "sidecar:127.0.0.1:" + std::to_string(diarizer.port())) << log();
    EXPECT_TRUE(fs::exists(folder / ".cache/diarization-system.json"));
    EXPECT_EQ(diarizer.requests().size(), 1u) << "the mic is one voice";
    std::vector<std::string> names;
    for (const auto& s : done->speakers) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Ann Lee", "Speaker 1", "Speaker 2"})) << log();
    auto md = parlox::testing::read_file(folder / (id + ".md"));
    // Each search starts where the one before ended, so the three names are found only in this
    // order. The first starts at the heading, which skips a mention of the user above the
    // transcript. If one is missing, npos carries on into the next search, which then fails as
    // well.
    const std::size_t me = md.find("Ann Lee", md.find("## Transcript"));
    const std::size_t one = md.find("Speaker 1", me);
    const std::size_t two = md.find("Speaker 2", one);
    EXPECT_NE(me, std::string::npos) << md;
    EXPECT_NE(one, std::string::npos) << md;
    EXPECT_NE(two, std::string::npos) << md;
    EXPECT_LT(md.find("Hello everyone from the first voice"), md.find("And the second voice answers")) << md;
}

// A done recording written the way the store writes one.
fs::path put_done(const fs::path& root, const std::string& id, const std::string& md) {
    // No track is entered in the metadata and the audio folder stays empty. The delete question
    // below therefore lists only the transcript as what would be lost.
    const fs::path dir = root / id;
    fs::create_directories(dir / "audio");
    recording::RecordingMeta meta;
    meta.id = id;
    meta.status = RecordingPhase::Done;
    meta.started_at = recording::Time::local(std::chrono::system_clock::now());
    EXPECT_TRUE(recording::save_meta(dir, meta));
    parlox::testing::write_file(dir / (id + ".md"), md);
    return dir;
}

// The recordings are written straight into the store while the daemon runs, so no sound is needed.
// The tests then work on the command line's selection of a recording by the start of its id, and
// on what it refuses.
TEST_F(RecordingProcess, DeleteAsksAndCopyPutsTheTranscriptOnTheClipboard) {
    if (!parlox::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed (package xclip)";
    parlox::testing::Xvfb x;
    // The daemon gets the private X display, so the copied transcript lands on that clipboard and
    // not on the one of the user running the tests.
    start({"DISPLAY=" + x.display()});
    const fs::path done = put_done(root(), "2026-01-01_0900_notes", "# Notes\n\nHello there.\n");
    const fs::path processing = root() / "2026-01-02_0900";
    fs::create_directories(processing);
    recording::RecordingMeta p;
    p.id = "2026-01-02_0900";
    // Failed rather than processing: the start's recovery would take that one up.
    p.status = RecordingPhase::Failed;
    ASSERT_TRUE(recording::save_meta(processing, p));

    // The date alone is enough to pick the recording, because only one id begins with it.
    const auto copied = parlox({"recording", "copy", "2026-01-01"});
    EXPECT_EQ(copied.exit_code, 0) << copied.err << log();
    EXPECT_TRUE(copied.out.starts_with("Transcript copied to the clipboard.\n")) << copied.out;
    // The clipboard is read back by a separate program on the same display. This shows that other
    // clients can paste the text, and that it is the exact Markdown of the file, final newline
    // included.
    ProcessOptions xclip;
    xclip.argv = {"/usr/bin/xclip", "-o", "-selection", "clipboard"};
    xclip.env = std::vector<std::string>{"DISPLAY=" + x.display()};
    xclip.timeout = 10s;
    auto pasted = run_process(xclip);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->out, "# Notes\n\nHello there.\n");
    // A recording without a transcript is refused, and the message spells out the full id and the
    // status, although only the date was typed.
    const auto early = parlox({"recording", "copy", "2026-01-02"});
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_EQ(early.err,
              "error: recording 2026-01-02_0900 has no transcript yet (status failed). Retry with: parlox recording "
              "retry 2026-01-02_0900\n");

    const auto last = parlox({"recording", "delete", "last"});
    EXPECT_EQ(last.exit_code, 1);
    EXPECT_EQ(last.err,
              "error: delete takes the recording's id, not \"last\", so the newest recording is never deleted by "
              "mistake: parlox recording list shows the ids\n");
    // The command's input is no terminal here, so there is nobody to ask. It must refuse rather
    // than assume an answer, and the folder must still be there afterwards.
    const auto asked = parlox({"recording", "delete", "2026-01-01"});
    EXPECT_EQ(asked.exit_code, 1);
    EXPECT_EQ(asked.err,
              "error: parlox recording delete asks before it deletes, and this is not a terminal: parlox recording "
              "delete 2026-01-01_0900_notes --yes deletes it without asking\n");
    EXPECT_TRUE(fs::exists(done));
    const auto deleted = parlox({"recording", "delete", "2026-01-01", "--yes"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Deleted 2026-01-01_0900_notes (" + done.string() + ").\n");
    EXPECT_FALSE(fs::exists(done));

    // On a terminal the question is asked: "ye" keeps, "y" deletes.
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (package tmux)";
    const fs::path other = put_done(root(), "2026-01-03_0900_retro", "# Retro\n");
    // The order matters: "ye" has to keep the recording, or the second round would have nothing to
    // delete. It also shows that an answer merely close to "yes" counts as no.
    for (const auto& [answer, printed] : std::vector<std::pair<std::string, std::string>>{
             {"ye", "Kept 2026-01-03_0900_retro."}, {"y", "Deleted 2026-01-03_0900_retro (" + other.string() + ")."}}) {
        // env -i clears the environment, so the XDG folders are named one by one. Without them the
        // command would look for its store and its socket outside the test's folders.
        std::string command = "env -i PATH=/usr/bin:/bin HOME=" + (home_.root() / "home").string() +
                              " XDG_RUNTIME_DIR=" + home_.runtime_dir().string() +
                              " XDG_DATA_HOME=" + (home_.root() / "data").string() +
                              " XDG_CONFIG_HOME=" + (home_.root() / "config").string() + " NO_COLOR=1 TERM=xterm " +
                              PARLOX_PATH + " recording delete 2026-01-03";
        // tmux supplies the terminal that makes the command ask. The pane is far wider than the
        // question, so the text to wait for is not broken across lines.
        parlox::testing::TmuxServer tmux({.width = 200, .height = 10, .command = command, .env = {}});
        ASSERT_EQ(tmux.error(), "");
        // No track has a file: only the transcript is lost.
        ASSERT_TRUE(tmux.wait_for_text("Delete 2026-01-03_0900_retro: transcript. This cannot be undone. [y/N]"))
            << tmux.last_capture();
        tmux.send_text(answer);
        tmux.send_keys({"Enter"});
        EXPECT_TRUE(tmux.wait_for_text(printed)) << tmux.last_capture();
    }
    EXPECT_TRUE(parlox::testing::eventually([&] { return !fs::exists(other); }));
}

// The refusal must come before anything is stored. Checking summary_pending on disk matters,
// because a flag left there would mark the summary as still to be made.
TEST_F(RecordingProcess, SummarizeWithoutAnLlmSectionIsRefusedAndQueuesNothing) {
    start();
    const fs::path done = put_done(root(), "2026-01-01_0900_notes", "# Notes\n");
    const auto refused = parlox({"recording", "summarize", "last"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "error: a summary needs the [llm] section in config.toml (api_key, model and api_url, as for command "
              "mode)\n");
    EXPECT_EQ(refused.out, "");
    auto meta = recording::load_meta(done);
    ASSERT_TRUE(meta) << meta.error().full_text();
    EXPECT_FALSE(meta->summary_pending);
}

}  // namespace
}  // namespace parlox::daemon::testing
