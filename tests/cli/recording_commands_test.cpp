// `parlox recording` run as the entry runs it: the store's subcommands on
// recordings written under temporary XDG folders with no daemon, and the
// daemon's subcommands against a stand-in daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cli/commands/recording.hpp"
#include "command_fixture.hpp"
#include "ipc/command.hpp"
#include "recording/delete_question.hpp"
#include "recording/record_json.hpp"
#include "recording/store.hpp"
#include "support/fake_daemon.hpp"
#include "support/recording_store.hpp"
#include "support/time_zone.hpp"
#include "support/unknown_user.hpp"
#include "util/process.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
namespace rec = cmd::rec;
using parlox::testing::FakeDaemon;
using parlox::testing::put_record;
using parlox::testing::put_record_bytes;
using parlox::testing::record_time;
using parlox::testing::stored_record;
using recording::RecordingMeta;
using recording::RecordingPhase;

// Runs the `recording` subcommands in process and compares exit code, output and error text. List,
// show and path work from the recordings folder alone, and start, stop, status, retry, copy and
// summarize go to a FakeDaemon on `sock`. Name and delete need both: the daemon takes the request
// and the store supplies the speakers or the full id. The tests without the fixture cover the
// built program under a user with no home, and the prompt and the question that come before a
// deletion.
class RecordingCommands : public testing::CommandTest {
protected:
    // Berlin is one hour ahead of UTC on the early March dates used here, so a start at 08:00Z is
    // listed as 09:00.
    parlox::testing::ScopedTimeZone zone_{"Europe/Berlin"};
    // Has to agree with the XDG_DATA_HOME that SetUp hands to the command, or the records written
    // here would not be the ones it reads.
    fs::path root = dir / "data" / "parlox" / "recordings";

    void SetUp() override {
        // HOME is the temporary folder itself, so a `~` in a configuration stays inside it.
        vars["HOME"] = dir.path().string();
        vars["XDG_DATA_HOME"] = (dir / "data").string();
        vars["XDG_CONFIG_HOME"] = (dir / "config").string();
    }

    // Empties both streams first, so a test can call this repeatedly and compare the whole output
    // of the latest call. `input` is the text offered as standard input.
    int recording(cmd::RecordingSubcommand sub, std::optional<std::string> input = std::nullopt) {
        out.str("");
        err.str("");
        return run(cmd::Recording{std::move(sub)}, std::move(input));
    }

    // A done recording with a transcript file.
    fs::path done_with_md(const RecordingMeta& meta, const std::string& md) {
        // The transcript is named after the record's id and lies beside recording.json, which is
        // where `show` looks for it.
        const fs::path folder = put_record(root, meta);
        parlox::testing::write_file(folder / (meta.id + ".md"), md);
        return folder;
    }
};

TEST_F(RecordingCommands, ListTheTable) {
    // Without an end time the duration column shows a dash.
    RecordingMeta running = stored_record("2025-03-07_0900_standup", "2025-03-07T08:00:00Z", RecordingPhase::Recording);
    running.title = "Standup";
    RecordingMeta short_one = stored_record("2025-03-07_1000_review-q3", "2025-03-07T09:00:00Z");
    // 65.9 seconds are listed as 1:05: the fraction is dropped, not rounded.
    short_one.ended_at = record_time("2025-03-07T09:01:05.900Z");
    RecordingMeta long_one = stored_record("2025-03-06_1000", "2025-03-06T09:00:00Z", RecordingPhase::Failed);
    long_one.ended_at = record_time("2025-03-06T10:00:00Z");
    // Written in another order than the one expected below, so the newest-first order has to come
    // from the listing itself.
    for (const auto& m : {running, short_one, long_one}) put_record(root, m);

    EXPECT_EQ(recording(rec::List{}), 0) << err.str();
    // The ID column is as wide as the longest id plus two spaces. A row without a title keeps the
    // padding of its status column, so the trailing spaces matter.
    EXPECT_EQ(out.str(),
              "ID                         STARTED           DURATION  STATUS      TITLE\n"
              "2025-03-07_1000_review-q3  2025-03-07 10:00      1:05  done        \n"
              "2025-03-07_0900_standup    2025-03-07 09:00         -  recording   Standup\n"
              "2025-03-06_1000            2025-03-06 10:00   1:00:00  failed      \n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(RecordingCommands, ListAShortIdAndNothing) {
    EXPECT_EQ(recording(rec::List{}), 0);
    EXPECT_EQ(out.str(), "No recordings in " + root.string() + ".\n");
    // The flag asks for JSON, where an empty store is an empty array and not a sentence.
    EXPECT_EQ(recording(rec::List{true}), 0);
    EXPECT_EQ(out.str(), "[]\n");
    // Listing must not create the folder it looks in.
    EXPECT_FALSE(fs::exists(root));

    // An id shorter than its heading: the column keeps the width of "ID". The record is done but
    // has no end time, so its duration is a dash as well.
    put_record(root, stored_record("x", "2025-03-07T08:00:00Z"));
    EXPECT_EQ(recording(rec::List{}), 0);
    EXPECT_EQ(out.str(),
              "ID  STARTED           DURATION  STATUS      TITLE\n"
              "x   2025-03-07 09:00         -  done        \n");
}

TEST_F(RecordingCommands, ListAsJson) {
    parlox::testing::ScopedTimeZone utc("UTC");
    // The offset is resolved on output: 09:00:00.250+01:00 appears as 08:00:00.250Z, with its
    // milliseconds kept.
    RecordingMeta a = stored_record("a", "2025-03-07T09:00:00.250+01:00", RecordingPhase::Failed);
    a.ended_at = record_time("2025-03-07T09:00:30.250+01:00");
    // The quotes inside the message check that the output escapes them.
    a.error = "the \"network\" failed";
    a.title = "Retro";
    const fs::path folder_a = put_record(root, a);
    const fs::path folder_b = put_record(root, stored_record("b", "2025-03-07T07:00:00Z", RecordingPhase::Recording));
    EXPECT_EQ(recording(rec::List{true}), 0) << err.str();
    // Keys come in alphabetical order, and a value the record lacks is written as null, so each
    // entry has the same keys.
    EXPECT_EQ(out.str(), "[\n"
                         "  {\n"
                         "    \"dir\": \"" + folder_a.string() + "\",\n"
                         "    \"duration_secs\": 30,\n"
                         "    \"ended_at\": \"2025-03-07T08:00:30.250Z\",\n"
                         "    \"error\": \"the \\\"network\\\" failed\",\n"
                         "    \"id\": \"a\",\n"
                         "    \"started_at\": \"2025-03-07T08:00:00.250Z\",\n"
                         "    \"status\": \"failed\",\n"
                         "    \"title\": \"Retro\"\n"
                         "  },\n"
                         "  {\n"
                         "    \"dir\": \"" + folder_b.string() + "\",\n"
                         "    \"duration_secs\": null,\n"
                         "    \"ended_at\": null,\n"
                         "    \"error\": null,\n"
                         "    \"id\": \"b\",\n"
                         "    \"started_at\": \"2025-03-07T07:00:00Z\",\n"
                         "    \"status\": \"recording\",\n"
                         "    \"title\": null\n"
                         "  }\n"
                         "]\n");
}

TEST_F(RecordingCommands, TheConfiguredFolder) {
    fs::create_directories(dir / "config" / "parlox");
    // The configured folder takes the place of the one under XDG_DATA_HOME, and its `~` expands to
    // the HOME set in SetUp.
    parlox::testing::write_file(dir / "config" / "parlox" / "config.toml", "[recording]\ndir = \"~/Meetings\"\n");
    EXPECT_EQ(recording(rec::List{}), 0);
    EXPECT_EQ(out.str(), "No recordings in " + (dir / "Meetings").string() + ".\n");
}

TEST_F(RecordingCommands, ShowInEachFormat) {
    RecordingMeta m = stored_record("2025-03-07_0900_standup", "2025-03-07T08:00:00Z");
    // Only S1 has a name. S9 speaks below without an entry here, so the text falls back to the
    // bare id.
    m.speakers = {recording::Speaker{"S1", "Ann", "llm"}};
    // Times are in milliseconds: 3723400 is 3723 whole seconds, shown as 01:02:03. The next
    // segment has the same speaker, so its trimmed text joins this line under the first time. S9
    // starts a new line at 3725000, which is 01:02:05.
    m.segments = {{3723400, 3724000, "S1", recording::TrackChannel::System, "Hello"},
                  {3724000, 3725000, "S1", recording::TrackChannel::System, " there "},
                  {3725000, 3726000, "S9", recording::TrackChannel::System, "Bye"}};
    // The last byte is not valid UTF-8, so the Markdown format has to pass the file through
    // without decoding it.
    const fs::path folder = done_with_md(m, "# any bytes\n\xFF");

    EXPECT_EQ(recording(rec::Show{"last", rec::TranscriptFormat::Md}), 0) << err.str();
    EXPECT_EQ(out.str(), "# any bytes\n\xFF");
    // A date is enough here, since the start of an id selects the recording when only one matches.
    EXPECT_EQ(recording(rec::Show{"2025-03-07", rec::TranscriptFormat::Txt}), 0) << err.str();
    EXPECT_EQ(out.str(), "[01:02:03] Ann: Hello there\n[01:02:05] S9: Bye\n");
    EXPECT_EQ(recording(rec::Show{"2025-03-07_0900_standup", rec::TranscriptFormat::Json}), 0);
    EXPECT_EQ(out.str(), recording::write_recording_meta(m));

    // A record whose transcript no longer reads is still shown raw.
    std::string bytes = parlox::testing::read_file(folder / "recording.json");
    // Still valid JSON, but with a number where a list belongs. If the text were not found,
    // replace would throw, so a changed record layout cannot slip by unnoticed.
    bytes.replace(bytes.find("\"errors\": []"), 12, "\"errors\": 5");
    parlox::testing::write_file(folder / "recording.json", bytes);
    EXPECT_EQ(recording(rec::Show{"last", rec::TranscriptFormat::Json}), 0) << err.str();
    EXPECT_EQ(out.str(), bytes);
    // Markdown needs the parsed record even though its transcript file is intact, so this format
    // fails where JSON still prints.
    EXPECT_EQ(recording(rec::Show{"last", rec::TranscriptFormat::Md}), 1);
    // rfind from position 0 tests for a prefix; the rest of the message is the parser's own
    // wording.
    EXPECT_EQ(err.str().rfind("error: failed to parse " + (folder / "recording.json").string() + ": ", 0), 0u)
        << err.str();
}

TEST_F(RecordingCommands, NoTranscriptYet) {
    RecordingMeta failed = stored_record("f", "2025-03-07T08:00:00Z", RecordingPhase::Failed);
    RecordingMeta waiting = stored_record("w", "2025-03-07T07:00:00Z", RecordingPhase::Waiting);
    // The message's deadline is 24 hours after the first time: 09:30 on 7 March gives 09:30 on 8
    // March. The count and the second time do not appear in it.
    waiting.network_wait = recording::NetworkWait{record_time("2025-03-07T09:30:00+01:00"), 2,
                                                  record_time("2025-03-07T10:30:00+01:00")};
    RecordingMeta processing = stored_record("p", "2025-03-07T06:00:00Z", RecordingPhase::Processing);
    for (const auto& m : {failed, waiting, processing}) put_record(root, m);
    struct Case {
        std::string id;
        rec::TranscriptFormat format;
        std::string message;
    };
    // None of these records carries an error, so the failed one reads "unknown error" and the
    // waiting one "no network".
    const Case cases[] = {
        {"f", rec::TranscriptFormat::Md,
         "recording f failed to process: unknown error. Run `parlox recording retry f` to try again."},
        {"w", rec::TranscriptFormat::Txt,
         "recording w is waiting for the network: no network. parlox tries again every 10 minutes until 2025-03-08 "
         "09:30; `parlox recording retry w` tries now."},
        {"p", rec::TranscriptFormat::Md, "recording p has no transcript yet (status: processing)."},
        {"p", rec::TranscriptFormat::Txt, "recording p has no transcript yet (status: processing)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording(rec::Show{c.id, c.format}), 1) << c.id;
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "error: " + c.message + "\n");
    }
    failed.error = "the backend said no";
    // Asks for the message directly, from the changed copy in memory; the record on disk stays as
    // it was.
    EXPECT_EQ(no_transcript_message(failed),
              "recording f failed to process: the backend said no. Run `parlox recording retry f` to try again.");
    // Without the wait's data no deadline can be worked out, so the message leaves out its "until"
    // part.
    waiting.network_wait.reset();
    waiting.error = "offline";
    EXPECT_EQ(no_transcript_message(waiting),
              "recording w is waiting for the network: offline. parlox tries again every 10 minutes; `parlox "
              "recording retry w` tries now.");
}

TEST_F(RecordingCommands, ADoneRecordingWithoutItsTranscript) {
    // put_record writes the record alone, so the status promises a transcript that is not on disk.
    const fs::path folder = put_record(root, stored_record("d", "2025-03-07T08:00:00Z"));
    EXPECT_EQ(recording(rec::Show{"d", rec::TranscriptFormat::Md}), 1);
    EXPECT_EQ(err.str(), "error: failed to read " + (folder / "d.md").string() + ": No such file or directory\n");
    // A folder without recording.json no longer counts as a recording. It was the only one, so the
    // answer is that there are none, rather than that `d` does not match.
    fs::remove(folder / "recording.json");
    EXPECT_EQ(recording(rec::Show{"d", rec::TranscriptFormat::Json}), 1);
    EXPECT_EQ(err.str(), "error: no recordings found in " + root.string() + "\n");
}

TEST_F(RecordingCommands, AHostileIdReadsNothingOutsideItsFolder) {
    // This is the file the id below would reach if it were joined to its folder:
    // 2025-03-07_0900/../secret.md is secret.md in the root.
    parlox::testing::write_file(root / "secret.md", "not yours");
    // Written as raw bytes under a chosen folder name, because the folder and the id inside the
    // record have to differ.
    put_record_bytes(root, "2025-03-07_0900", recording::write_recording_meta(stored_record("../secret", "2025-03-07T08:00:00Z")));
    const std::string refused = "error: recording.json in " + (root / "2025-03-07_0900").string() +
                                " has the id '../secret', which is not its folder's name\n";
    // Refused by its folder's name and by the id it claims, in every format.
    for (const char* id : {"2025-03-07_0900", "../secret"}) {
        for (auto format : {rec::TranscriptFormat::Md, rec::TranscriptFormat::Txt, rec::TranscriptFormat::Json}) {
            EXPECT_EQ(recording(rec::Show{id, format}), 1) << id;
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(err.str(), refused) << id;
        }
    }
    // No listing has it, so it is not the newest either.
    EXPECT_EQ(recording(rec::Show{"last", rec::TranscriptFormat::Md}), 1);
    EXPECT_EQ(err.str(), "error: no recordings found in " + root.string() + "\n");
    EXPECT_EQ(recording(rec::List{}), 0);
    EXPECT_EQ(out.str(), "No recordings in " + root.string() + ".\n");
}

TEST_F(RecordingCommands, PathOfTheNewestOrTheResolversWords) {
    put_record(root, stored_record("2025-03-06_0900", "2025-03-06T08:00:00Z"));
    // Newer by its start time, which is what `last` goes by.
    const fs::path newest = put_record(root, stored_record("2025-03-07_0900", "2025-03-07T08:00:00Z"));
    EXPECT_EQ(recording(rec::Path{"last"}), 0);
    EXPECT_EQ(out.str(), newest.string() + "\n");
    EXPECT_EQ(recording(rec::Path{"2024"}), 1);
    EXPECT_EQ(err.str(), "error: no recording matches '2024'\n");
    // Both ids begin with 2025. An ambiguous start is an error that names the candidates, newest
    // first, and does not pick one.
    EXPECT_EQ(recording(rec::Path{"2025"}), 1);
    EXPECT_EQ(err.str(), "error: '2025' matches 2 recordings: 2025-03-07_0900, 2025-03-06_0900\n");
}

const std::string kIdle = FakeDaemon::frame(R"({"status":"recording","recording":{"phase":"idle"}})");

TEST_F(RecordingCommands, DaemonRequestsCarryWhatWasGiven) {
    // The expected commands are built by hand, setting only the options the user gave, so an
    // option that was left out must stay unset on the wire too.
    ipc::cmd::Recording start{ipc::RecordingAction::Start, "Weekly sync", std::nullopt, {}};
    start.options.language = "de";
    start.options.others = "Video";
    start.options.shared_mic = false;
    start.options.num_speakers = 3;
    start.options.participants = std::vector<std::string>{"Maren", "Joss"};
    ipc::cmd::Recording retry{ipc::RecordingAction::Retry, std::nullopt, "last", {}};
    // An empty list is not the same as no list: this retry must send the empty one, while the
    // plain retry in the table sends none.
    retry.options.participants = std::vector<std::string>{};
    ipc::cmd::Recording name{ipc::RecordingAction::Name, std::nullopt, "last", {}};
    name.options.speaker = "S2";
    name.options.name = "Team Lead";
    struct Case {
        cmd::RecordingSubcommand sub;
        ipc::cmd::Recording sent;
        std::string out;
    };
    const Case cases[] = {
        {rec::Start{"Weekly sync", {"de", std::nullopt, std::nullopt}, "Video",
                    {false, 3u, std::vector<std::string>{"Maren", "Joss"}}},
         start, "Idle\n"},
        {rec::Stop{}, {ipc::RecordingAction::Stop, std::nullopt, std::nullopt, {}}, "Idle\n"},
        {rec::Status{}, {ipc::RecordingAction::Status, std::nullopt, std::nullopt, {}}, "Idle\n"},
        {rec::Retry{"last", {}, {std::nullopt, std::nullopt, std::vector<std::string>{}}}, retry,
         "Queued for transcription.\nIdle\n"},
        {rec::Retry{"last", {}, {}}, {ipc::RecordingAction::Retry, std::nullopt, "last", {}},
         "Queued for transcription.\nIdle\n"},
        {rec::Copy{"2025"}, {ipc::RecordingAction::Copy, std::nullopt, "2025", {}},
         "Transcript copied to the clipboard.\nIdle\n"},
        {rec::Summarize{"last"}, {ipc::RecordingAction::Summarize, std::nullopt, "last", {}}, "Queued for a summary.\nIdle\n"},
    };
    for (const Case& c : cases) {
        // A new daemon for each case, gone at the end of the loop body, so its requests belong to
        // this case alone.
        FakeDaemon daemon(sock, FakeDaemon::replying(kIdle));
        EXPECT_EQ(recording(c.sub), 0) << err.str();
        EXPECT_EQ(out.str(), c.out);
        const auto requests = daemon.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Compares decoded commands and not their text, so the order of the JSON keys does not
        // matter.
        EXPECT_EQ(ipc::decode_command(requests[0]).value(), ipc::Command(c.sent));
    }

    // `name` lists the speakers from the store after the answer.
    RecordingMeta named = stored_record("2025-03-07_0900", "2025-03-07T08:00:00Z");
    named.speakers = {recording::Speaker{"me", "Ann", "self"}, recording::Speaker{"S2", "Team Lead", "user"}};
    put_record(root, named);
    FakeDaemon daemon(sock, FakeDaemon::replying(kIdle));
    // The words of the name arrive separately and are joined with a space, giving "Team Lead".
    EXPECT_EQ(recording(rec::Name{"last", "S2", {"Team", "Lead"}}), 0) << err.str();
    EXPECT_EQ(out.str(), "Speakers of 2025-03-07_0900:\n  me  Ann  (self)\n  S2  Team Lead  (user)\n");
    // Here `last` goes to the daemon as typed, unlike in a deletion, which sends the full id.
    EXPECT_EQ(ipc::decode_command(daemon.requests().at(0)).value(), ipc::Command(name));
}

TEST_F(RecordingCommands, DaemonRefusalsAndOtherReplies) {
    {
        // The block ends this daemon's life before the next one takes the same socket path.
        FakeDaemon daemon(sock, FakeDaemon::replying(FakeDaemon::frame(
                                    R"({"status":"error","message":"the daemon is shutting down"})")));
        EXPECT_EQ(recording(rec::Start{}), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "error: the daemon is shutting down\n");
    }
    {
        // A well-formed answer of the wrong kind: it reports a state but no recording, so the
        // command fails instead of taking it for success.
        FakeDaemon daemon(sock, FakeDaemon::replying(FakeDaemon::frame(R"({"status":"ok","state":"idle"})")));
        EXPECT_EQ(recording(rec::Stop{}), 1);
        EXPECT_EQ(err.str().rfind("error: unexpected daemon response: Ok", 0), 0u) << err.str();
    }
    // Both daemons above are gone by now, so nobody serves the socket.
    EXPECT_EQ(recording(rec::Toggle{}), 1);  // no daemon
    EXPECT_NE(err.str().find("parloxd is not running"), std::string::npos) << err.str();
}

TEST_F(RecordingCommands, DeleteNeverLastAndSendsTheFullId) {
    FakeDaemon daemon(sock, FakeDaemon::replying(kIdle));
    // Neither capitals nor surrounding spaces get `last` past the refusal, and the `true` below,
    // which skips the question, does not either.
    for (const char* last : {"LAST", " last ", "Last"}) {
        EXPECT_EQ(recording(rec::Delete{last, true}), 1);
        EXPECT_EQ(err.str(),
                  "error: delete takes the recording's id, not \"last\", so the newest recording is never deleted by "
                  "mistake: parlox recording list shows the ids\n");
    }
    // The refusal comes before any connection is made.
    EXPECT_EQ(daemon.connections(), 0);
    const fs::path folder = put_record(root, stored_record("2025-03-07_0900_standup", "2025-03-07T08:00:00Z"));
    // The start of the id is resolved against the store on the client's side, so the request names
    // exactly the recording that the output reports.
    EXPECT_EQ(recording(rec::Delete{"2025-03-07_09", true}), 0) << err.str();
    EXPECT_EQ(out.str(), "Deleted 2025-03-07_0900_standup (" + folder.string() + ").\n");
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(ipc::decode_command(daemon.requests()[0]).value(),
              ipc::Command(ipc::cmd::Recording{ipc::RecordingAction::Delete, std::nullopt, "2025-03-07_0900_standup", {}}));
}

// A user with no home anywhere: no XDG_DATA_HOME, no HOME and no entry in the
// user database. No recordings folder is made up under the working folder.
TEST(RecordingWithoutDataDirectory, ListFailsAndCreatesNothing) {
    // Only root can switch to another user id, so the test is skipped for everyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a user database entry";
    parlox::testing::TempDir cwd;
    ASSERT_EQ(::chmod(cwd.path().c_str(), 0777), 0);  // writable, so a stray folder would show
    // The findings come back as one string, which is compared outside the lambda.
    const std::string report = parlox::testing::run_as_unknown_user(cwd.path(), [] {
        // Asks the library first; finding a root here would return a text that fails the
        // comparison below.
        if (recording::recordings_root(std::nullopt, parlox::testing::env_of({}))) return std::string("a root");
        ProcessOptions o;
        o.argv = {PARLOX_PATH, "recording", "list"};
        // The child gets an empty environment, so neither HOME nor XDG_DATA_HOME can reach it from
        // the test run.
        o.env = std::vector<std::string>{};
        auto r = run_process(o);
        if (!r) return "not run: " + r.error().full_text();
        // Exit code, output and error text with bars between them. A process that ended without an
        // exit code shows as -1.
        return std::to_string(r->exit_code.value_or(-1)) + "|" + r->out + "|" + r->err;
    });
    // Exit code 1, nothing between the bars for the output, then the error.
    EXPECT_EQ(report, "1||error: cannot find the data directory: set XDG_DATA_HOME or HOME\n");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace parlox::cli

namespace parlox::cli {
namespace {

TEST_F(RecordingCommands, DeleteOutsideATerminalNeedsYes) {
    FakeDaemon daemon(sock, FakeDaemon::replying(kIdle));
    put_record(root, stored_record("2025-03-07_0900_standup", "2025-03-07T08:00:00Z"));
    // The "y" on standard input must not count as consent, because the input is not a terminal.
    EXPECT_EQ(recording(rec::Delete{"2025-03-07_09", false}, std::string("y\n")), 1);
    // The suggested command carries the full id although only its start was typed, so it can be
    // run as printed.
    EXPECT_EQ(err.str(),
              "error: parlox recording delete asks before it deletes, and this is not a terminal: parlox recording "
              "delete 2025-03-07_0900_standup --yes deletes it without asking\n");
    // Without consent the daemon is not even contacted.
    EXPECT_EQ(daemon.connections(), 0);
}

TEST(ConfirmDelete, OnlyYAndYesDelete) {
    struct Case {
        // What reading the answer yields: a line, or an error when the input is closed.
        std::expected<std::string, std::string> line;
        bool yes;
    };
    // Case and surrounding spaces are ignored, but the word has to be complete: "ye" is a no. So
    // are an empty line and a closed input, which makes keeping the recording the default.
    const std::vector<Case> cases = {
        {"y", true}, {"Y", true}, {"  YES ", true}, {"yes", true}, {"ye", false},
        {"n", false}, {"", false}, {std::unexpected(std::string("closed")), false},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        auto answer = confirm_delete(false, true, "Delete x: audio. This cannot be undone.", "x", out,
                                     [&] { return c.line; });
        // A closed input must still produce an answer, namely no, and not an error, so this holds
        // for each case.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, c.yes) << (c.line ? *c.line : c.line.error());
        EXPECT_EQ(out.str(), "Delete x: audio. This cannot be undone. [y/N] ");
    }
    std::ostringstream out;
    // With the first flag set, the result is yes without a prompt. The reader would say "n", so a
    // yes also shows that its line was not used.
    EXPECT_EQ(confirm_delete(true, false, "q", "x", out, [] { return std::expected<std::string, std::string>("n"); }),
              true);
    EXPECT_EQ(out.str(), "");
}

// Builds a folder and a record for each case and checks the question against both, since some of
// what would be lost is found on disk and some in the record.
TEST(DeleteQuestion, NamesTheLengthAndWhatIsLost) {
    parlox::testing::TempDir dir;
    struct Case {
        const char* title;
        const char* ended;  // none: still running
        bool audio_file, md, summary, audio_deleted;
        std::string question;
    };
    // Lengths keep whole units only: 45 seconds is 45s, 12 minutes 59 seconds is 12m, and 65
    // minutes is 1h 05m. A blank title counts as none, so the id is shown without quotes.
    const std::vector<Case> cases = {
        {"Weekly sync", "2025-03-07T08:00:45Z", true, true, true, false,
         "Delete \"Weekly sync\" (45s): audio, transcript and summary. This cannot be undone."},
        {" ", "2025-03-07T08:12:59Z", false, true, false, false,
         "Delete r (12m): transcript. This cannot be undone."},
        {nullptr, "2025-03-07T09:05:00Z", false, false, false, true,
         "Delete r (1h 05m): its folder. This cannot be undone."},
        // Audio counts only when it is there and retention has not deleted it.
        {nullptr, nullptr, true, false, false, true, "Delete r: its folder. This cannot be undone."},
    };
    for (const auto& c : cases) {
        // The element's distance from the start of the vector numbers the folder, case0 to case3.
        // This relies on `c` being a reference; a copy would have an unrelated address.
        const fs::path folder = dir / ("case" + std::to_string(&c - cases.data())) / "r";
        // The audio folder is there in each case, so an empty one must not be enough for the
        // question to mention audio.
        fs::create_directories(folder / "audio");
        RecordingMeta meta = stored_record("r", "2025-03-07T08:00:00Z");
        if (c.title) meta.title = c.title;
        // Without an end time the question leaves out the length and its brackets.
        meta.ended_at = c.ended ? std::optional(record_time(c.ended)) : std::nullopt;
        meta.tracks = {recording::TrackMeta{}};
        // The path is relative to the recording's folder. Each case lists this track, so the
        // mention of audio depends on the file and on the deleted mark.
        meta.tracks[0].file = "audio/mic.wav";
        if (c.audio_file) parlox::testing::write_file(folder / "audio" / "mic.wav", "RIFF");
        if (c.md) parlox::testing::write_file(folder / "r.md", "# r\n");
        // The summary is part of the record itself, while the transcript above counts by its file.
        if (c.summary) meta.summary = "Notes";
        meta.audio_deleted = c.audio_deleted;
        EXPECT_EQ(recording::delete_question(folder, meta), c.question);
    }
}

}  // namespace
}  // namespace parlox::cli
