// The `parlox` program itself, run as a user would, against a stand-in daemon
// or the real parloxd, each under temporary XDG folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "build_paths.hpp"
#include "cli/daemon_client.hpp"
#include "ipc/command.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"
#include "util/json_reader.hpp"
#include "util/process.hpp"

namespace parlox::cli {
namespace {

using parlox::testing::FakeDaemon;
using parlox::testing::ForeignListener;

// Gives each test a private home and runs the built program in it. parlox() starts the program
// with the variables from env() and returns its streams and status; answering() puts a FakeDaemon
// on the socket that the program finds through XDG_RUNTIME_DIR; decoded() turns a recorded request
// back into a command to compare. A daemon kept in a test body is destroyed before the fixture's
// members, so its thread has ended while `home` still exists.
class Parlox : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    parlox::testing::TempDir home;
    std::filesystem::path runtime_dir = home / "run";
    std::filesystem::path sock = runtime_dir / "parlox.sock";

    void SetUp() override {
        // The folders have to exist before a test begins, since a Unix socket can only be bound
        // inside an existing directory.
        for (const char* d : {"run", "config", "state", "data", "cache"}) std::filesystem::create_directories(home / d);
    }

    // TZ=XST-2 fixes local time at two hours ahead of UTC, because POSIX counts the offset
    // westwards. The history test depends on it for its printed times.
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin",
                "HOME=" + home.path().string(),
                "XDG_RUNTIME_DIR=" + runtime_dir.string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_STATE_HOME=" + (home / "state").string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CACHE_HOME=" + (home / "cache").string(),
                "TZ=XST-2"};
    }

    // Fails the test only if the process could not be run to its end; judging the exit status is
    // left to the caller. After such a failure an empty result is returned, so the caller's checks
    // still run.
    ProcessResult parlox(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt,
                         std::optional<std::filesystem::path> cwd = std::nullopt) const {
        ProcessOptions o;
        o.argv = {PARLOX_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = env();
        o.stdin_data = std::move(stdin_data);
        o.cwd = std::move(cwd);
        o.timeout = std::chrono::seconds(20);
        auto r = run_process(o);
        // The streamed part is evaluated only when the check fails, so error() is not asked of a
        // result that holds a value.
        EXPECT_TRUE(r) << r.error().full_text();
        return r ? *r : ProcessResult{};
    }

    // Answers every client with `body` after reading its request.
    std::unique_ptr<FakeDaemon> answering(const std::string& body) {
        // The socket is served only while the returned object lives, so a test has to keep it in a
        // variable until its last run of the program.
        return std::make_unique<FakeDaemon>(sock, FakeDaemon::answering(body));
    }

    // A body that does not decode records a failure and gives a default command, so the comparison
    // that follows never reads a missing value.
    static ipc::Command decoded(const std::string& body) {
        auto c = ipc::decode_command(body);
        EXPECT_TRUE(c) << body;
        return c ? *c : ipc::Command{};
    }
};

TEST_F(Parlox, NoDaemonTellsHowToStartOne) {
    const auto r = parlox({"toggle"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The advice depends on the init system of the machine running the test, so the expected text
    // is built with the same functions. The next check spells out the beginning, which keeps the
    // pair from agreeing on a wrong text.
    EXPECT_EQ(r.err, daemon_not_running_message(service::detect_init_system()) + "\n");
    EXPECT_EQ(r.err.rfind("parloxd is not running. Start it with:\n\n  parloxd &", 0), 0u);
}

TEST_F(Parlox, PrintsTheReplyAndSendsTheNormalisedLanguage) {
    auto daemon = answering(R"({"status":"ok","state":"transcribing"})");
    const auto r = parlox({"toggle", "-l", "pt-br"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "transcribing\n");  // no escape sequences into a pipe
    EXPECT_EQ(r.err, "");
    // No waiting is needed: the handler reads the request before it replies, and the program has
    // already ended after printing that reply. ASSERT guards the index below.
    ASSERT_EQ(daemon->requests().size(), 1u);
    EXPECT_EQ(decoded(daemon->requests()[0]), ipc::Command(ipc::cmd::Toggle{"pt-BR"}));
}

TEST_F(Parlox, StatusPrintsTheState) {
    auto daemon = answering(R"({"status":"ok","state":"idle"})");
    const auto r = parlox({"status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "idle\n");
}

// What the program loads on first use (the sound, HTTP, maths libraries)
// stays unloaded through a status: nothing run at start may call into it.
TEST_F(Parlox, AStatusOpensNoLibraryBeyondThoseLoadedAtStart) {
    auto daemon = answering(R"({"status":"ok","state":"idle"})");
    ProcessOptions o;
    o.argv = {PARLOX_PATH, "status"};
    std::vector<std::string> vars = env();
    // Makes glibc's dynamic loader write its file handling to standard error. Libraries opened at
    // run time appear there as \"dynamically loaded by\", those linked in as \"needed by\", so the
    // search below tells them apart. Standard error is therefore not expected to be empty in this
    // test.
    vars.push_back("LD_DEBUG=files");
    o.env = std::move(vars);
    o.timeout = std::chrono::seconds(20);
    const auto r = run_process(o);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "idle\n");
    EXPECT_EQ(r->err.find("dynamically loaded by"), std::string::npos) << r->err;
}

TEST_F(Parlox, ErrorReplyGoesToStderrWithStatus1) {
    auto daemon = answering(R"({"status":"error","message":"cannot toggle while transcribing"})");
    // The reply speaks of a toggle although `cancel` is run: the daemon's message must be printed
    // as it came, not composed from the command.
    const auto r = parlox({"cancel"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: cannot toggle while transcribing\n");
    // at() throws when no request arrived, which fails the test where an index would read past the
    // end.
    EXPECT_EQ(decoded(daemon->requests().at(0)), ipc::Command(ipc::cmd::Cancel{}));
}

TEST_F(Parlox, ClosedWithoutAnswer) {
    // Takes the request and returns without writing, so the program meets the end of the stream
    // where a reply should begin. Clients are served in turn, which lets the same handler serve
    // both runs below.
    FakeDaemon daemon(sock, [](int fd, FakeDaemon& d) { d.read_request(fd); });
    // A command every daemon knows: the failure itself.
    const auto toggle = parlox({"toggle"});
    EXPECT_EQ(toggle.exit_code, 1);
    EXPECT_EQ(toggle.err, "Error: early eof\n");
    // A newer command: explained as a version mismatch.
    const auto agent = parlox({"agent", "claude"});
    EXPECT_EQ(agent.exit_code, 1);
    EXPECT_EQ(agent.out, "");
    EXPECT_EQ(agent.err,
              "error: parloxd closed the connection without answering (early eof). It may be older than this parlox "
              "and not know this command: restart it (parlox restart).\n");
}

TEST_F(Parlox, HistoryAndTheRequestsOfLog) {
    auto daemon = answering(
        R"({"status":"history","entries":[{"timestamp":"2026-03-01T08:00:00Z","text":"hello","backend":"groq",)"
        R"("language":"en","duration_secs":2.0}]})");
    const auto r = parlox({"log", "-n", "5"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 08:00 UTC is shown as 10:00 because of the TZ value in env().
    EXPECT_EQ(r.out, "2026-03-01 10:00:00  [groq | en | 2.0s]\n  hello\n\n");
    // `--clear` wins over the limit: the second request recorded is ClearHistory, and the 5 is not
    // sent at all.
    EXPECT_EQ(parlox({"log", "--clear", "-n", "5"}).exit_code, 0);
    EXPECT_EQ(parlox({"log"}).exit_code, 0);
    const auto requests = daemon->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(decoded(requests[0]), ipc::Command(ipc::cmd::Log{5}));
    EXPECT_EQ(decoded(requests[1]), ipc::Command(ipc::cmd::ClearHistory{}));
    // The default of 20 is filled in by the program, so the daemon always receives a number.
    EXPECT_EQ(decoded(requests[2]), ipc::Command(ipc::cmd::Log{20}));
}

TEST_F(Parlox, TextFromStdin) {
    auto daemon = answering(R"({"status":"ok","state":"synthesizing"})");
    // Text from standard input loses its trailing whitespace, here a blank and two newlines, but
    // keeps what stands in front. The next run gives its text directly and loses nothing.
    EXPECT_EQ(parlox({"speak", "--text", "-"}, "  read this \n\n").exit_code, 0);
    EXPECT_EQ(parlox({"read", "--text", " as is "}).exit_code, 0);
    EXPECT_EQ(parlox({"agent", "claude", "--new", "--text", "-"}, "fix the test\n").exit_code, 0);
    const auto requests = daemon->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(decoded(requests[0]), ipc::Command(ipc::cmd::SpeakText{"  read this"}));
    EXPECT_EQ(decoded(requests[1]), ipc::Command(ipc::cmd::SpeakText{" as is "}));
    EXPECT_EQ(decoded(requests[2]),
              ipc::Command(ipc::cmd::Agent{ipc::AgentAction::Send, "claude", "fix the test", true}));

    // The four bytes end in the first half of a two-byte sequence. Status is 1 here, whereas the
    // same bytes as an argument are a usage error with status 2: the command line itself was
    // valid, and the fault shows only once the input is read.
    const auto bad = parlox({"speak", "--text", "-"}, std::string("caf\xc3", 4));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "error: cannot read the text from stdin: stream did not contain valid UTF-8\n");
    const auto nameless = parlox({"agent", "--text", "-"}, "hello");
    EXPECT_EQ(nameless.exit_code, 1);
    EXPECT_EQ(nameless.err, "error: which agent? Pass its name: parlox agent <name> ...\n");
    EXPECT_EQ(daemon->requests().size(), 3u);  // neither was sent
}

TEST_F(Parlox, RequestOverTheFrameLimitIsNotSent) {
    auto daemon = answering(R"({"status":"ok","state":"idle"})");
    const std::string text(1'048'576, 'a');
    // Goes through standard input because Linux limits a single argument to 128 KiB, far less than
    // this text.
    const auto r = parlox({"speak", "--text", "-"}, text);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // {"cmd":"speak-text","text":"..."}: 30 bytes around the text.
    EXPECT_EQ(r.err, "Error: message too large: " + std::to_string(text.size() + 30) + " bytes\n");
    // The size is checked before anything is written, so the daemon has no request to show.
    EXPECT_TRUE(daemon->requests().empty());
}

TEST_F(Parlox, TranscribeRecoveryReportsOnBothStreams) {
    auto daemon = answering(R"({"status":"transcript","text":"","file":"f.wav","copied":false,"removed":false})");
    // The program runs inside `home`, and the request below carries the absolute path: the daemon
    // has a working directory of its own and could not resolve a relative one. No such file is
    // created here, so the path is passed on without its existence being required.
    const auto r = parlox({"transcribe-recovery", "saved/f.wav"}, std::nullopt, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The empty text and the two false flags in the reply choose this wording. It goes to standard
    // error, so standard output holds nothing but a transcript.
    EXPECT_EQ(r.err,
              "Nothing transcribed in f.wav; could not remove it (see the daemon log): it is still there, so `last` "
              "may pick it again.\n");
    EXPECT_EQ(decoded(daemon->requests().at(0)),
              ipc::Command(ipc::cmd::TranscribeRecovery{(home / "saved/f.wav").string(), std::nullopt}));
}

TEST_F(Parlox, TranscribeRecoveryRefusesAnUnexpectedReply) {
    auto daemon = answering(R"({"status":"ok","state":"idle"})");
    const auto r = parlox({"transcribe-recovery"});
    EXPECT_EQ(r.exit_code, 1);
    // The reply is well-formed but of another kind than a transcript, so it is shown for diagnosis
    // and not treated as success.
    EXPECT_EQ(r.err, "Error: unexpected answer from parloxd: Ok { state: Idle }\n");
}

TEST_F(Parlox, AgentHookForwardsTheEvent) {
    // A socket other than the fixture's, on which nothing listens here: a request can arrive only
    // if `--socket` is obeyed.
    const auto other = home / "hook.sock";
    // The daemon refuses the event, yet the hook must still print nothing and exit with 0.
    FakeDaemon daemon(other, FakeDaemon::answering(R"({"status":"error","message":"no"})"));
    const auto r = parlox({"agent-hook", "--socket", other.string()}, R"({"hook_event_name":"Stop","n":[1,2.5]})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(daemon.requests().size(), 1u);
    const auto event = std::get<ipc::cmd::AgentEvent>(decoded(daemon.requests()[0]));
    // Compared as parsed JSON, so spacing does not matter, while the nested list and the fraction
    // must survive the trip.
    EXPECT_EQ(event.payload, json::parse(R"({"hook_event_name":"Stop","n":[1,2.5]})").value());
}

TEST_F(Parlox, AgentHookIsSilentAndExitsZeroWhateverHappens) {
    // Holding the client matters: if the handler returned, the connection would end and the hook
    // would stop at once without reaching its deadline. The destructor of FakeDaemon releases the
    // wait.
    FakeDaemon silent(sock, [](int fd, FakeDaemon& d) {
        d.read_request(fd);
        d.hold_until_stopped();
    });
    // Malformed input: nothing is sent.
    const auto malformed = parlox({"agent-hook"}, "{not json");
    EXPECT_EQ(malformed.exit_code, 0);
    EXPECT_EQ(malformed.out + malformed.err, "");
    // Counts connections and not requests, so this shows that the input is checked before the
    // daemon is contacted at all.
    EXPECT_EQ(silent.connections(), 0);

    // No daemon there: at once (held against the case below, which waits
    // out the deadline: a loaded machine slows both alike).
    auto start = std::chrono::steady_clock::now();
    const auto absent = parlox({"agent-hook", "--socket", (home / "none.sock").string()}, "{}");
    const auto absent_took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(absent.exit_code, 0);
    EXPECT_EQ(absent.out + absent.err, "");

    // A daemon that never answers: at the deadline.
    start = std::chrono::steady_clock::now();
    const auto hung = parlox({"agent-hook"}, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung.exit_code, 0);
    EXPECT_EQ(hung.out + hung.err, "");
    // The hook's help speaks of two seconds; ending before 1.7 would mean that it gave up without
    // waiting for an answer.
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::seconds(10));  // ends near the deadline; a busy machine adds seconds
    // Compares the two runs with each other: if the hung one takes 1.8 s, the one without a daemon
    // must have taken less than 0.9 s.
    EXPECT_LT(absent_took + std::chrono::milliseconds(900), took);
}

TEST_F(Parlox, AgentHookGivesUpOnAnInputThatNeverEnds) {
    // The agent keeps its end of standard input open: a FIFO that the shell
    // also holds for writing never reaches its end.
    ProcessOptions o;
    // The words after the script become `$0`, the program, and `$1`, the home folder, so neither
    // needs quoting inside the script. Opening the FIFO with `3<>` does not block on Linux, as
    // opening it only for reading would, and it keeps a writer alive. `rc=$?` has to come before
    // the second `date`, which would overwrite the status. Nanoseconds divided by 1000000 give
    // milliseconds, so the output is a line such as `0 1800`.
    o.argv = {"/bin/sh", "-c",
              "cd \"$1\" && mkfifo in && exec 3<>in && s=$(date +%s%N) && \"$0\" agent-hook <&3; rc=$?; "
              "e=$(date +%s%N); echo \"$rc $(( (e - s) / 1000000 ))\"",
              PARLOX_PATH, home.path().string()};
    o.env = env();
    o.timeout = std::chrono::seconds(20);
    auto r = run_process(o);
    ASSERT_TRUE(r);
    int rc = -1;
    long ms = -1;
    // Both numbers must be read; otherwise the -1 values would be judged below, and the message
    // shows what the shell printed instead.
    ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %ld", &rc, &ms), 2) << r->out << r->err;
    EXPECT_EQ(rc, 0);
    EXPECT_GE(ms, 1700);
    EXPECT_LT(ms, 10000);  // ends near the deadline; a busy machine adds seconds
    EXPECT_EQ(r->err, "");
}

// A control socket served by another user may be a stranger waiting for
// dictated text: both commands that only ask refuse it before sending.
TEST_F(Parlox, StatusAndProfileRefuseASocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user (uid 65534)";
    // The other user must be able to enter both folders and create the socket file there, so this
    // has to come before the listener is set up.
    for (const auto& d : {home.path(), runtime_dir}) std::filesystem::permissions(d, std::filesystem::perms::all);
    ForeignListener stranger(sock);
    const std::string refusal = "Error: IPC error: the control socket " + sock.string() +
                                " belongs to user id 65534, not to you (0); nothing was sent. Check XDG_RUNTIME_DIR\n";
    for (const char* command : {"status", "profile"}) {
        const auto r = parlox({command});
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, refusal) << command;
    }
    // One zero for each of the two commands: both reached the stranger's socket and left without
    // sending a byte.
    EXPECT_EQ(stranger.received(2, std::chrono::seconds(5)), (std::vector<std::uint64_t>{0, 0}));
}

// Styling follows standard output being a terminal, also for what goes to
// standard error. `script` gives the program a terminal.
TEST_F(Parlox, StyledOnlyWhenStdoutIsATerminal) {
    if (!parlox::testing::have_program("script")) GTEST_SKIP() << "needs script(1) from util-linux";
    auto on_terminal = [&](const std::string& args) {
        ProcessOptions o;
        // `-q` drops script's own messages, `-e` passes on the command's status, `-c` names the
        // command, and the typescript goes to /dev/null. The redirection sits inside the command,
        // so standard error goes to a file while standard output stays a terminal. The file name
        // travels in a variable, which spares it from quoting.
        o.argv = {"script", "-qec", std::string(PARLOX_PATH) + " " + args + " 2>\"$ERR\"", "/dev/null"};
        o.env = env();
        o.env->push_back("ERR=" + (home / "err.txt").string());
        o.timeout = std::chrono::seconds(20);
        auto r = run_process(o);
        EXPECT_TRUE(r);
        // The shell empties the file at each run, so the second call does not see the message of
        // the first.
        return std::make_pair(r ? r->out : std::string(), parlox::testing::read_file(home / "err.txt"));
    };
    const auto [out, err] = on_terminal("toggle");
    EXPECT_EQ(out, "");
    // Red although it was written to a file, since the decision rests on standard output.
    EXPECT_EQ(err, "\x1b[31m" + daemon_not_running_message(service::detect_init_system()) + "\x1b[0m\n");

    // Started only now: the run above needs the socket to be unserved.
    auto daemon = answering(R"({"status":"ok","state":"transcribing"})");
    const auto [styled, none] = on_terminal("toggle");
    EXPECT_EQ(styled, "\x1b[1m\x1b[33mtranscribing\x1b[0m\r\n");  // the terminal turns \n into \r\n
    EXPECT_EQ(none, "");
}

// Both programs name the product's one version number.
TEST_F(Parlox, BothProgramsNameOneVersion) {
    for (const char* flag : {"--version", "-V"}) {
        const auto r = parlox({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind("parlox \n", 0), 0u) << r.out;
        // The number is also spelled out in the daemon check below and in the grammar tests, so a
        // new version has to change all of them together.
        EXPECT_TRUE(r.out.ends_with("\n\n  speak. type. done.\n\n0.2.3\n")) << r.out;
    }
    ProcessOptions o;
    o.argv = {PARLOXD_PATH, "--version"};
    o.env = env();
    auto daemon = run_process(o);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->out, "parloxd 0.2.3\n");
    EXPECT_EQ(daemon->exit_code, 0);
}

TEST_F(Parlox, TheInterfaceRefusesAPipeNamingTheFileToEdit) {
    for (const std::string command : {"setup", "config"}) {
        // The output is captured here, so the program finds no terminal and must refuse before
        // drawing anything.
        const auto r = parlox({command});
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.out, "");
        // The configuration folder lies inside HOME: the path starts with "~".
        EXPECT_EQ(r.err, "parlox " + command +
                             " needs an interactive terminal. Edit ~/config/parlox/config.toml"
                             " (reference: docs/config-reference.md), then run parlox restart.\n");
    }
}

TEST_F(Parlox, UsageErrorsAndHelpStatuses) {
    // These runs check that the status and the streams decided by the parser reach the process
    // itself: 2 for a usage error, 0 for help and version.
    const auto none = parlox({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("Usage: parlox <COMMAND>"), std::string::npos);
    const auto bad = parlox({"log", "-n", "ten"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--limit"), std::string::npos);
    const auto help = parlox({"help", "toggle"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: parlox toggle [OPTIONS]"), std::string::npos);
    const auto version = parlox({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("parlox \n", 0), 0u);
}

// Against the real daemon, once it serves its control socket.
TEST_F(Parlox, RecordingsAreListedWithoutADaemon) {
    const auto empty = parlox({"recording", "list"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    // An empty list is a normal answer with status 0, while `path last` further down fails with 1,
    // as it has no path to print.
    EXPECT_EQ(empty.out, "No recordings in " + (home / "data" / "parlox" / "recordings").string() + ".\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_FALSE(std::filesystem::exists(home / "data" / "parlox"));  // reading creates nothing
    const auto json = parlox({"recording", "list", "--json"});
    // The JSON form stays valid with nothing to list: an empty array and no sentence.
    EXPECT_EQ(json.out, "[]\n");
    const auto path = parlox({"recording", "path", "last"});
    EXPECT_EQ(path.exit_code, 1);
    EXPECT_EQ(path.err, "error: no recordings found in " + (home / "data" / "parlox" / "recordings").string() + "\n");
}

// Without a daemon only the active-profile file changes, and only to a
// profile that parloxd could start on.
TEST_F(Parlox, ProfileSwitchWithoutADaemonChecksTheTarget) {
    const auto dir = home / "config" / "parlox";
    const auto state = home / "state" / "parlox" / "active-profile";
    std::filesystem::create_directories(dir / "profiles");
    parlox::testing::write_file(dir / "config.toml", "[general]\nlanguage = \"en\"\n");
    // This is valid TOML with a word where the setting is a time in milliseconds, so checking the
    // syntax alone would not refuse it.
    parlox::testing::write_file(dir / "profiles" / "work.toml", "[general]\nsilence_timeout_ms = \"soon\"\n");
    const auto broken = parlox({"profile", "work"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    // Compared only up to the colon; the loader's own explanation follows it.
    EXPECT_EQ(broken.err.rfind("error: cannot switch to work: profiles/work.toml does not load over config.toml: ", 0),
              0u)
        << broken.err;
    // A refused switch must leave no trace: the state file is written only after the target has
    // loaded.
    EXPECT_FALSE(std::filesystem::exists(state));

    parlox::testing::write_file(dir / "profiles" / "work.toml", "[general]\nlanguage = \"de\"\n");
    const auto fixed = parlox({"profile", "work"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    EXPECT_EQ(fixed.out, "parloxd is not running; work applies when it starts\n");
    EXPECT_EQ(parlox::testing::read_file(state), "work\n");

    // Switches in a row, at once: a file written with no daemon about is no
    // restart under way, so nothing waits for one.
    parlox::testing::write_file(dir / "profiles" / "x-ray.toml", "[general\n");
    // After `work` comes `x-ray`, whose table header lacks its closing bracket. It is passed over
    // and the cycle returns to `base`, which is written to the file by name like any other
    // profile.
    const auto next = parlox({"profile", "next"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "parloxd is not running; base applies when it starts (skipped x-ray: it does not load)\n");
    EXPECT_EQ(parlox::testing::read_file(state), "base\n");
    const auto started = std::chrono::steady_clock::now();
    const auto back = parlox({"profile", "work"});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, "parloxd is not running; work applies when it starts\n");
    EXPECT_EQ(parlox::testing::read_file(state), "work\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "no wait for a restart";
}

TEST_F(Parlox, StatusFromTheRealDaemon) {
    // env -i: the daemon sees only the temporary folders, not this process's variables.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    // The assignments must come before the program: `env` takes the first word without `=` as the
    // command to run.
    for (const auto& e : env()) argv.push_back(e);
    argv.push_back(PARLOXD_PATH);
    parlox::testing::ChildProcess daemon({argv, {}, false, true});
    // The socket's file is there from its bind, a moment before the daemon
    // listens: it serves once a status request is answered.
    const bool serving = parlox::testing::eventually(
        [&] { return !daemon.running() || query_status(sock, std::chrono::seconds(1)).has_value(); },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    // Three endings are told apart: without a socket file the test is skipped, with one but no
    // answer in time the assertion below fails, and otherwise it goes on. The wait also ends when
    // the daemon exits, so a daemon that cannot start does not cost the full 20 seconds.
    if (!std::filesystem::exists(sock)) {
        daemon.stop();
        GTEST_SKIP() << "parloxd does not serve its control socket in this build";
    }
    ASSERT_TRUE(serving) << "parloxd did not answer within 20 s";
    const auto r = parlox({"status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "idle\n");
    EXPECT_EQ(r.err, "");
    // The recording request goes out and the recorder answers.
    const auto recording = parlox({"recording", "status"});
    EXPECT_EQ(recording.exit_code, 0) << recording.err;
    EXPECT_EQ(recording.err, "");
    EXPECT_EQ(recording.out, "Idle\n");
    // Ending the daemon is part of the test: it has to shut down with status 0 after serving both
    // requests.
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace parlox::cli
