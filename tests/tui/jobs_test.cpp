// The interface's background jobs against a stand-in parloxd on a socket in
// a temporary folder, through the command line's real daemon client, and the
// service manager as fake programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "cli/tui/launcher.hpp"
#include "cli/tui/results.hpp"
#include "cli/tui/worker.hpp"
#include "cli/tui_jobs.hpp"
#include "support/env_map.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::cli::tui;
using namespace std::chrono_literals;
using parlox::testing::FakeDaemon;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using std::chrono::milliseconds;

namespace {

constexpr auto& routes = FakeDaemon::routes;

// Builds the smallest full answer and adds the given JSON fields at its end. The comma is written
// only when there is something to add, since a trailing comma would not be valid JSON.
std::string info_body(const std::string& fields) {
    return R"({"status":"info","info":{"version":"0.1.0","backend":"groq","features":[],"started_at":5)" +
           (fields.empty() ? std::string() : "," + fields) + "}}";
}
const std::string kIdleInfo = info_body(R"("state":"idle")");
// What a daemon that does not know "info" answers to "status": its state and nothing more.
const std::string kIdleStatus = R"({"status":"ok","state":"idle"})";

// Empties the channel, so a second call returns only what came later. std::get throws on any other
// kind of event, which makes this a check that the monitor sends nothing but statuses.
std::vector<DaemonStatus> statuses(ResultsChannel& results) {
    std::vector<DaemonStatus> out;
    for (auto& event : results.drain()) out.push_back(std::get<app_event::Status>(event).status);
    return out;
}

// Waits in virtual time: records each limit, and lets the test act before
// answering wait number i (from 1).
struct VirtualWaits {
    std::vector<milliseconds> limits;
    // Must be set before the run, because calling an empty std::function throws. An answer that
    // never says Closed would keep the loop under test going for ever.
    std::function<WakeUp::Wait(std::size_t)> answer;
    WakeWait wait() {
        // The function keeps a pointer to this object, so the object has to stay in place while
        // the loop runs. The limit is stored before the answer is asked for, which is what makes
        // the first wait number 1.
        return [this](const WakeUp&, milliseconds limit) {
            limits.push_back(limit);
            return answer(limits.size());
        };
    }
};

struct MonitorRun {
    // The folder comes first because the socket path is built from it, and members are initialised
    // in the order they are declared.
    TempDir dir;
    std::filesystem::path socket = dir / "parlox.sock";
    ResultsChannel results;
    WakeUp wake;
    VirtualWaits waits;
    void run() {
        // Runs on the test's own thread and returns once a wait answers Closed. After that, the
        // recorded limits and the queued events are complete and can be read without locks.
        run_status_monitor(results.sender(), socket, cli::tui_daemon_calls(), wake, waits.wait());
    }
};

}  // namespace

TEST(StatusMonitor, NotRunningOnceThenTheStartAtTheNextPoll) {
    for (const bool poke : {false, true}) {
        MonitorRun m;
        // Kept outside the callback, so that the daemon started during the third wait is still
        // there for the poll after it.
        std::optional<FakeDaemon> daemon;
        // Polls one to three find no socket, and only the first of them sends a status. The daemon
        // starts during the third wait, the fourth poll finds it, and the fourth wait ends the
        // run: four polls, two events.
        m.waits.answer = [&](std::size_t i) {
            if (i < 3) return WakeUp::Wait::TimedOut;
            if (i == 3) {
                daemon.emplace(m.socket, routes({{"info", kIdleInfo}}));
                return poke ? WakeUp::Wait::Woken : WakeUp::Wait::TimedOut;
            }
            return WakeUp::Wait::Closed;
        };
        m.run();
        const auto seen = statuses(m.results);
        ASSERT_EQ(seen.size(), 2u) << poke;
        EXPECT_TRUE(std::holds_alternative<daemon_status::NotRunning>(seen[0]));
        ASSERT_TRUE(std::holds_alternative<daemon_status::Info>(seen[1]));
        EXPECT_EQ(std::get<daemon_status::Info>(seen[1]).info.state, ipc::ActivityState::Idle);
        // Quiet polls wait 2 s; the one after a poke waits 250 ms.
        const std::vector<milliseconds> expected{2000ms, 2000ms, 2000ms, poke ? 250ms : 2000ms};
        // The poke changes only the limit of the wait that follows it. Both runs must see the same
        // two statuses.
        EXPECT_EQ(m.waits.limits, expected) << poke;
    }
}

TEST(StatusMonitor, APokeGivesTwentyFastPollsAndOneResend) {
    MonitorRun m;
    FakeDaemon daemon(m.socket, routes({{"info", kIdleInfo}}));
    // Wait 1 is poked, waits 2 to 21 are the twenty short ones, and waits 22 and 23 are back at
    // two seconds, where the last one closes the channel. That gives the 1 + 20 + 2 limits
    // expected below.
    m.waits.answer = [](std::size_t i) {
        if (i == 1) return WakeUp::Wait::Woken;
        return i <= 22 ? WakeUp::Wait::TimedOut : WakeUp::Wait::Closed;
    };
    m.run();
    std::vector<milliseconds> expected{2000ms};
    expected.insert(expected.end(), 20, 250ms);
    expected.insert(expected.end(), {2000ms, 2000ms});
    EXPECT_EQ(m.waits.limits, expected);
    // The daemon's answer never changes, so only the first status would be sent without the poke.
    // The second is sent although it says the same, so that whoever poked gets an answer.
    EXPECT_EQ(statuses(m.results).size(), 2u);  // the first and the one at the end of the burst
}

TEST(StatusMonitor, AStatusOnlyDaemonIsAskedInfoEveryTenthPoll) {
    MonitorRun m;
    // The empty reply to "info" is how an older daemon behaves when it does not know a command: it
    // closes the connection.
    FakeDaemon daemon(m.socket, routes({{"info", ""}, {"status", kIdleStatus}}));
    // Twenty waits time out and the 21st closes, which makes 21 polls.
    m.waits.answer = [](std::size_t i) { return i < 21 ? WakeUp::Wait::TimedOut : WakeUp::Wait::Closed; };
    m.run();
    std::vector<std::string> infos;
    const auto requests = daemon.requests();
    // Collects the positions of the info requests in the log, which show how often the monitor
    // tries again.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i] == R"({"cmd":"info"})") infos.push_back(std::to_string(i));
    }
    // Polls 0, 10 and 20 ask info (then status in its place); the rest status alone.
    EXPECT_EQ(requests.size(), 21u + 3u);
    // A poll that asks for info takes two requests and the others one. Poll 0 fills positions 0
    // and 1, polls 1 to 9 fill 2 to 10, and so poll 10 asks at 11; in the same way poll 20 asks at
    // 22.
    EXPECT_EQ(infos, (std::vector<std::string>{"0", "11", "22"}));
    const auto seen = statuses(m.results);
    // Falling back to "status" again and again is not a change: the same state is sent just once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], DaemonStatus(daemon_status::StateOnly{ipc::ActivityState::Idle}));
}

TEST(StatusMonitor, EndsWhenItsWakeUpChannelCloses) {
    TempDir dir;
    ResultsChannel results;
    WakeUp wake;
    // This sender keeps the channel open. Resetting it below is what closes the channel and ends
    // the monitor.
    auto sender = wake.sender();
    std::atomic<bool> ended{false};
    // The thread gets its own sender for the results, while the other objects are used by
    // reference and so have to live until the join.
    std::thread monitor([&, events = results.sender()] {
        run_status_monitor(events, dir / "none.sock", cli::tui_daemon_calls(), wake, real_wake_wait());
        ended = true;
    });
    std::optional<AppEvent> first;
    // The first status shows that the monitor has polled once and is on its way into its real
    // wait, so the close comes while it is running.
    EXPECT_EQ(results.receive_for(10s, first), ResultsChannel::Wait::Got);
    sender.reset();
    // If the monitor did not notice the close, this join would never return.
    monitor.join();  // a 2 s wait cut short by the close
    EXPECT_TRUE(ended);
}

// ---- restart ----

namespace {

// Stands in for the service manager with shell scripts in a temporary folder, so that no test
// touches the services of the machine. Each script writes its arguments to a log before it exits,
// and that log shows whether a restart was really asked for.
struct ServiceFakes {
    TempDir dir;
    service::ServiceHost host;
    ServiceFakes(const std::string& enabled_status, const std::string& restart_status) {
        // The listing has to agree with the is-enabled status, since both tell the caller whether
        // the service is there.
        const std::string list_output = enabled_status == "0" ? "parlox.service enabled" : "0 unit files listed.";
        auto program = [&](const std::string& name, const std::string& body) {
            const auto path = dir / name;
            // Logs before the body runs, because the bodies end in an exit.
            write_file(path, "#!/bin/sh\necho \"$*\" >> '" + (dir / "calls.log").string() + "'\n" + body + "\n");
            ::chmod(path.c_str(), 0755);
            return path.string();
        };
        // The subcommand is looked for in the second argument, after an option such as --user.
        // Anything other than is-enabled and restart prints the listing and succeeds.
        host.systemctl = program("systemctl", "case \"$2\" in is-enabled) exit " + enabled_status +
                                                   ";; restart) exit " + restart_status + ";; *) echo '" +
                                                   list_output + "'; exit 0;; esac");
        // For OpenRC the same restart status is the script's exit code, whatever it is called
        // with.
        host.rc_service = program("rc-service", "exit " + restart_status);
        // Keeps the look-ups under the run folder inside the temporary one, away from the state of
        // the real system.
        host.run_root = dir / "run";
        host.query_timeout = 5s;
        host.restart_timeout = 5s;
    }
    bool restarted() const {
        // No log means that none of the programs was ever started, which is a normal result when
        // the daemon is busy.
        if (!std::filesystem::exists(dir / "calls.log")) return false;
        // The blank before the word is there because the subcommand is never the first argument in
        // the log line.
        return parlox::testing::read_file(dir / "calls.log").find(" restart") != std::string::npos;
    }
};

}  // namespace

TEST(RestartJob, BusyWordsFromTheDaemonsAnswer) {
    struct Case {
        const char* name;
        // Commands and the replies to them. A case with a filled "info" is a current daemon; an
        // empty one makes the job ask "status", "recording" and "agent" instead.
        std::map<std::string, std::string> replies;
        RestartKind kind;
        std::string word;
    };
    const std::string idle_recorder = R"({"status":"recording","recording":{"phase":"idle"}})";
    const std::string no_agents = R"({"status":"agents","agents":[]})";
    // The order of the checks matters when several things go on at once. Dictating wins over an
    // agent turn, and a recording being processed wins over transcribing. For an older daemon,
    // error replies from the recorder and the agents do not count as busy, so the restart goes
    // ahead.
    const Case cases[] = {
        {"dictating", {{"info", info_body(R"("state":"recording")")}}, RestartKind::Busy, "dictating"},
        {"transcribing", {{"info", info_body(R"("state":"transcribing")")}}, RestartKind::Busy, "transcribing"},
        {"synthesizing", {{"info", info_body(R"("state":"synthesizing")")}}, RestartKind::Busy, "speaking"},
        {"speaking", {{"info", info_body(R"("state":"speaking")")}}, RestartKind::Busy, "speaking"},
        {"recorder recording", {{"info", info_body(R"("state":"idle","recording":"recording")")}}, RestartKind::Busy,
         "recording"},
        {"recorder processing", {{"info", info_body(R"("state":"transcribing","recording":"processing")")}},
         RestartKind::Busy, "processing a recording"},
        {"agent turn", {{"info", info_body(R"("state":"idle","agent_turn":true)")}}, RestartKind::Busy,
         "running an agent turn"},
        {"agent turn while dictating", {{"info", info_body(R"("state":"recording","agent_turn":true)")}},
         RestartKind::Busy, "dictating"},
        {"busy flag", {{"info", info_body(R"("state":"idle","busy":true)")}}, RestartKind::Busy, "busy"},
        {"idle", {{"info", kIdleInfo}}, RestartKind::Restarted, ""},
        // An older daemon: its state, then the recorder, then the agents.
        {"old: recording", {{"info", ""}, {"status", R"({"status":"ok","state":"recording"})"}}, RestartKind::Busy,
         "dictating"},
        {"old: speaking", {{"info", ""}, {"status", R"({"status":"ok","state":"speaking"})"}}, RestartKind::Busy,
         "speaking"},
        {"old: meeting", {{"info", ""}, {"status", kIdleStatus},
                          {"recording", R"({"status":"recording","recording":{"phase":"recording"}})"}},
         RestartKind::Busy, "recording"},
        {"old: processing", {{"info", ""}, {"status", kIdleStatus},
                             {"recording", R"({"status":"recording","recording":{"phase":"processing"}})"}},
         RestartKind::Busy, "processing a recording"},
        {"old: agent working", {{"info", ""}, {"status", kIdleStatus}, {"recording", idle_recorder},
                                {"agent", R"({"status":"agents","agents":[{"name":"a","harness":"claude","phase":"working"}]})"}},
         RestartKind::Busy, "running an agent turn"},
        {"old: refuses both", {{"info", ""}, {"status", kIdleStatus}, {"recording", R"({"status":"error","message":"no"})"},
                               {"agent", R"({"status":"error","message":"no"})"}},
         RestartKind::Restarted, ""},
        {"old: idle", {{"info", ""}, {"status", kIdleStatus}, {"recording", idle_recorder}, {"agent", no_agents}},
         RestartKind::Restarted, ""},
    };
    for (const auto& c : cases) {
        // The service is enabled and its restart succeeds, so a busy daemon is the only thing here
        // that can stop the restart. New fakes for each case also start with an empty log.
        ServiceFakes fakes("0", "0");
        TempDir dir;
        FakeDaemon daemon(dir / "s.sock", routes(c.replies));
        // The false means not to restart anyway, so the daemon is asked first what it is doing.
        const auto got = restart_daemon(daemon.socket(), service::InitSystem::Systemd, false, cli::tui_daemon_calls(),
                                        fakes.host);
        EXPECT_EQ(got, (RestartOutcome{c.kind, service::InitSystem::Systemd, c.word})) << c.name;
        // The outcome alone is not enough: a busy daemon must not have been restarted, and a
        // reported restart must have reached the service manager.
        EXPECT_EQ(fakes.restarted(), c.kind == RestartKind::Restarted) << c.name;
    }
}

TEST(RestartJob, WhenTheDaemonDoesNotAnswer) {
    // Closes takes the connection and hangs up, Silent takes it and says nothing, and Absent has
    // no socket at all. Only the last one shows that there is no daemon whose work could be lost.
    enum class Peer { Closes, Silent, Absent };
    struct Case {
        const char* name;
        Peer peer;
        bool anyway;
        service::InitSystem init;
        const char* enabled;  // is-enabled's status
        const char* restart;  // the restart's status
        RestartKind kind;
    };
    using service::InitSystem;
    // A daemon that is there but gives no answer stops the restart unless it is forced. The check
    // for a service comes before that verdict: a closed connection with a service that is not
    // enabled gives NoService, not NotAnswering.
    const Case cases[] = {
        {"closed, enabled", Peer::Closes, false, InitSystem::Systemd, "0", "0", RestartKind::NotAnswering},
        {"silent, enabled", Peer::Silent, false, InitSystem::Systemd, "0", "0", RestartKind::NotAnswering},
        {"silent, anyway", Peer::Silent, true, InitSystem::Systemd, "0", "0", RestartKind::Restarted},
        {"closed, not enabled", Peer::Closes, false, InitSystem::Systemd, "1", "0", RestartKind::NoService},
        {"absent, enabled", Peer::Absent, false, InitSystem::Systemd, "0", "0", RestartKind::Restarted},
        {"absent, restart fails", Peer::Absent, false, InitSystem::Systemd, "0", "1", RestartKind::CommandFailed},
        {"absent, OpenRC", Peer::Absent, false, InitSystem::OpenRc, "0", "0", RestartKind::Restarted},
        {"absent, no manager", Peer::Absent, false, InitSystem::None, "0", "0", RestartKind::NoService},
    };
    for (const auto& c : cases) {
        ServiceFakes fakes(c.enabled, c.restart);
        TempDir dir;
        std::optional<FakeDaemon> daemon;
        // Both questions are closed here, so the fallback to "status" gets no answer either.
        if (c.peer == Peer::Closes) daemon.emplace(dir / "s.sock", routes({{"info", ""}, {"status", ""}}));
        if (c.peer == Peer::Silent) daemon.emplace(dir / "s.sock", routes({{"info", "hold"}}));
        const auto begun = std::chrono::steady_clock::now();
        const auto got = restart_daemon(dir / "s.sock", c.init, c.anyway, cli::tui_daemon_calls(), fakes.host);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.init_system, c.init) << c.name;
        if (c.peer == Peer::Silent) {
            // A silent daemon would block for ever without a time limit on the question. The bound
            // covers that limit and the run of the fake programs.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s) << c.name;
        }
    }
}

// ---- commands ----

TEST(CommandJobs, ClearHistoryAndRecordingTexts) {
    using ipc::RecordingAction;
    struct Case {
        const char* name;
        // An empty body is not the same as none: the first is a daemon that hangs up, the second
        // no daemon at all, and the two give different messages.
        std::optional<std::string> body;  // none: no daemon
        std::optional<RecordingAction> action;  // none: clear-history
        std::optional<std::string> error;
    };
    // The advice to restart an older daemon is given when it hangs up on delete, but not on retry
    // or on clearing the history. Clearing also needs the right kind of reply, while a recording
    // action is refused only by an error.
    const Case cases[] = {
        {"clear: no daemon", std::nullopt, std::nullopt,
         "cannot clear the history: parloxd is not running. Start it with systemctl --user enable --now parlox.service"},
        {"clear: ok", R"({"status":"ok","state":"idle"})", std::nullopt, std::nullopt},
        {"clear: refused", R"({"status":"error","message":"history is off"})", std::nullopt, "history is off"},
        {"clear: closed", "", std::nullopt, "parloxd closed the connection without answering"},
        {"clear: other reply", R"({"status":"agents","agents":[]})", std::nullopt,
         "parloxd gave an answer this parlox does not know"},
        {"delete: closed", "", RecordingAction::Delete,
         "parloxd closed the connection without answering. It may be older than this parlox and not know delete: "
         "restart it (parlox restart)"},
        {"retry: closed", "", RecordingAction::Retry, "parloxd closed the connection without answering"},
        {"retry: no daemon", std::nullopt, RecordingAction::Retry,
         "cannot retry: parloxd is not running. Start it with systemctl --user enable --now parlox.service"},
        // Only an error reply refuses: "ok" is the action done.
        {"name: ok", R"({"status":"ok","state":"idle"})", RecordingAction::Name, std::nullopt},
        {"summarize: an agents reply", R"({"status":"agents","agents":[]})", RecordingAction::Summarize, std::nullopt},
        {"copy: done", R"({"status":"recording","recording":{"phase":"idle"}})", RecordingAction::Copy, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::optional<FakeDaemon> daemon;
        // Both commands get the same body, since each case sends just one of them.
        if (c.body) daemon.emplace(dir / "s.sock", routes({{"clear-history", *c.body}, {"recording", *c.body}}));
        // The two jobs report failure in different ways. Bringing both to an optional text lets
        // one comparison serve the whole table.
        std::optional<std::string> error;
        if (!c.action) {
            auto got = clear_history(dir / "s.sock", service::InitSystem::Systemd, cli::tui_daemon_calls());
            if (!got) error = got.error();
        } else {
            RecordingRequest request{ipc::cmd::Recording{.action = *c.action, .id = "r1"}, "r1"};
            auto got = recording_command(dir / "s.sock", service::InitSystem::Systemd, request, cli::tui_daemon_calls());
            // The answer carries the request back, so that the receiver can tell which recording
            // and which action it belongs to.
            EXPECT_EQ(got.action, request) << c.name;
            error = got.error;
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(CommandJobs, ProfileSwitchAnswers) {
    struct Case {
        const char* name;
        // Entry 0 is the daemon at the start, and each wait for a restart moves on to the next
        // entry. Beyond the end of the list there is no daemon, as with "none".
        std::vector<std::string> bodies;  // one per connection; "none" leaves no daemon
        RestartWaitResult wait;
        std::string expected;  // the answer as text
        // Requests received by the daemon that is there at the end, or zero when there is none.
        std::size_t sends;
    };
    // Turns each kind of answer into a short text, so that the table can compare the kind and its
    // content in one string.
    auto text = [](const ProfileSwitchAnswer& a) -> std::string {
        return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, switch_answer::Failed>) return "failed: " + v.error;
                if constexpr (std::is_same_v<T, switch_answer::Switching>) return "switching " + v.name;
                if constexpr (std::is_same_v<T, switch_answer::AlreadyOn>) return "on " + v.name;
                if constexpr (std::is_same_v<T, switch_answer::Restarting>) return "restarting";
                if constexpr (std::is_same_v<T, switch_answer::Message>) return "message: " + v.text;
                return "";
            },
            a);
    };
    const Case cases[] = {
        {"switching", {R"({"status":"profile","active":"work","switching":true})"}, RestartWaitResult::NotRestarting,
         "switching work", 1},
        {"already on", {R"({"status":"profile","active":"work","switching":false})"},
         RestartWaitResult::NotRestarting, "on work", 1},
        {"refused", {R"({"status":"error","message":"no such profile"})"}, RestartWaitResult::NotRestarting,
         "failed: no such profile", 1},
        {"closed", {""}, RestartWaitResult::NotRestarting,
         "failed: parloxd closed the connection without answering. It may be older than this parlox and not know "
         "profiles: restart it (parlox restart)",
         1},
        {"other reply", {R"({"status":"agents","agents":[]})"}, RestartWaitResult::NotRestarting,
         "failed: parloxd gave an answer this parlox does not know", 1},
        {"restarting, then back", {"none", R"({"status":"profile","active":"work","switching":true})"},
         RestartWaitResult::Back, "switching work", 1},
        {"back but gone again", {"none", "none"}, RestartWaitResult::Back, "restarting", 0},
        {"still restarting", {"none"}, RestartWaitResult::StillRestarting, "restarting", 0},
        {"not running", {"none"}, RestartWaitResult::NotRestarting,
         "message: parloxd is not running; work applies when it starts", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto socket = dir / "s.sock";
        std::filesystem::create_directories(dir / "profiles");
        write_file(dir / "config.toml", "");
        // An empty file is enough for "work" to exist as a profile.
        write_file(dir / "profiles" / "work.toml", "");
        const config::ProfilePaths paths{dir / "config.toml", dir / "profiles", dir / "active-profile"};
        std::optional<FakeDaemon> daemon;
        auto calls = cli::tui_daemon_calls();
        std::size_t step = 0;
        // The old daemon has to go before the next one is started, because both use the same
        // socket path.
        auto serve = [&](std::size_t i) {
            daemon.reset();
            if (i < c.bodies.size() && c.bodies[i] != "none") {
                daemon.emplace(socket, routes({{"switch-profile", c.bodies[i]}}));
            }
        };
        serve(step);
        // Takes the place of the real wait for a restarting daemon. The world changes during the
        // call: in "restarting, then back" nothing listens at step 0, this call starts the daemon
        // of step 1, and the switch is then sent to it and answered with "switching work".
        calls.wait_for_restart = [&](const std::filesystem::path&, const std::filesystem::path& state) {
            // The wait must be given the state file of these paths, not that of the user who runs
            // the tests.
            EXPECT_EQ(state, paths.state);
            serve(++step);
            return c.wait;
        };
        const auto answer = switch_profile(socket, "work", paths, calls);
        EXPECT_EQ(text(answer), c.expected) << c.name;
        // A switch must reach the daemon once and not be sent twice, even when the first attempt
        // found nobody there.
        EXPECT_EQ(daemon ? daemon->requests().size() : 0u, c.sends) << c.name;
    }
}

// ---- recordings loader ----

TEST(RecordingsLoader, SendsChangesAndEndsWithItsChannel) {
    ResultsChannel results;
    WakeUp wake;
    // One list per read: empty, empty again, then one recording. The first is sent even though it
    // is empty, the second is not because nothing changed, and the third is.
    std::vector<RecordingsList> lists{{}, {}, {{RecordingEntry{.id = "a"}}, std::nullopt}};
    std::size_t reads = 0;
    RecordingsReader read = [&](const RecordingListSettings&, const RecordingStatusQuery&) {
        // Stays on the last list once they are used up, so further reads see no change. The second
        // run below starts from there.
        return lists[std::min(reads++, lists.size() - 1)];
    };
    // No recorder status at all, which keeps the lists as the only thing that can change.
    const RecordingStatusQuery status = [] { return std::optional<ipc::RecordingStatus>(); };
    VirtualWaits waits;
    // Wait 1 follows the first list and wait 2 the unchanged one. The wake-up leads to the third
    // read, and wait 3 closes the channel.
    waits.answer = [](std::size_t i) {
        if (i == 1) return WakeUp::Wait::TimedOut;  // unchanged: nothing sent
        if (i == 2) return WakeUp::Wait::Woken;     // changed: sent at once
        return WakeUp::Wait::Closed;
    };
    run_recordings_loader(results.sender(), {}, read, status, wake, waits.wait());
    const auto events = results.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::get<app_event::RecordingsListed>(events[0]).list.entries.empty());
    EXPECT_EQ(std::get<app_event::RecordingsListed>(events[1]).list.entries.at(0).id, "a");
    // Being woken does not shorten the next wait, unlike the status monitor's short polls after a
    // poke.
    EXPECT_EQ(waits.limits, (std::vector<milliseconds>{2000ms, 2000ms, 2000ms}));

    // A loader whose interface is gone ends after its failed send.
    std::optional<ResultsChannel> gone(std::in_place);
    auto sender = gone->sender();
    gone.reset();
    waits.limits.clear();
    run_recordings_loader(sender, {}, read, status, wake, waits.wait());
    // No wait was recorded, so the loop ended at the failed send and did not go on polling for
    // nobody.
    EXPECT_TRUE(waits.limits.empty());
}

// ---- the launcher ----

TEST(Launcher, SlotsAndWakeUpsOnEmptySlotsDoNothing) {
    TempDir dir;
    ResultsChannel results;
    // The socket does not exist, so the monitor that starts with the launcher reports a daemon
    // that is not running.
    LauncherParts parts{.socket = dir / "none.sock", .daemon = cli::tui_daemon_calls()};
    auto made = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(made);
    JobLauncher& launcher = **made;
    // No download 7 was ever started, and the calls after this one find no recordings loader,
    // meter or setup test either. None of them may crash or block.
    launcher.cancel_download(7);
    launcher.reload_recordings();
    launcher.stop_meter();
    launcher.stop_meter();
    launcher.cancel_setup_test();
    launcher.poke_monitor();
    std::optional<AppEvent> event;
    // The first event has to be the monitor's status, which shows that the calls above put nothing
    // in the channel before it.
    ASSERT_EQ(results.receive_for(10s, event), ResultsChannel::Wait::Got);
    EXPECT_EQ(std::get<app_event::Status>(*event).status, DaemonStatus(daemon_status::NotRunning{}));
}

TEST(Launcher, JobsReportAndClosingKeepsItsDeadline) {
    TempDir dir;
    // Declared before the launcher and so destroyed after it, which means the channel is still
    // there while the jobs are being ended.
    ResultsChannel results;
    // A daemon that takes every connection and never answers.
    FakeDaemon silent(dir / "s.sock", routes({{"info", "hold"}, {"clear-history", "hold"}}));
    ServiceFakes fakes("0", "0");
    // The limit says how long closing may wait for jobs that do not finish.
    LauncherParts parts{.socket = silent.socket(),
                        .init = service::InitSystem::Systemd,
                        .daemon = cli::tui_daemon_calls(),
                        .host = fakes.host,
                        .close_limit = 3000ms};
    auto made = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(made);
    (*made)->clear_history_job();  // blocked for up to 30 s
    const auto begun = std::chrono::steady_clock::now();
    // This resets the unique_ptr inside the result and so destroys the launcher. The monitor and
    // the clearing job are both stuck on a silent daemon, and closing must stop waiting for them
    // at 3 s; the check adds half a second for the scheduler.
    made->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3500ms);
}

TEST(Launcher, ARestartJobSendsItsOutcome) {
    TempDir dir;
    ResultsChannel results;
    ServiceFakes fakes("0", "0");
    // Nothing listens on this socket, so there is no running work to ask about and the restart
    // goes straight to the fake service manager.
    LauncherParts parts{.socket = dir / "none.sock",
                        .init = service::InitSystem::Systemd,
                        .daemon = cli::tui_daemon_calls(),
                        .host = fakes.host};
    auto made = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(made);
    (*made)->restart_daemon_job(false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<RestartOutcome> outcome;
    // The launcher's monitor sends statuses into the same channel, so other events are skipped
    // until the outcome arrives. Each receive waits at most one second, which lets the loop look
    // at its deadline again.
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        std::optional<AppEvent> event;
        if (results.receive_for(1s, event) != ResultsChannel::Wait::Got) continue;
        if (auto* done = std::get_if<app_event::RestartDone>(&*event)) outcome = done->outcome;
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, RestartKind::Restarted);
    EXPECT_TRUE(fakes.restarted());
}

TEST(ChoicesJob, DevicesOrWhyThereAreNone) {
    // Finding no devices is not a failure of the lister, but the picker would have nothing to
    // show, so the empty list is turned into an explanation.
    const auto none = list_choices(ChoiceKind::InputDevices, [] { return std::vector<FoundSource>{}; }, {});
    EXPECT_EQ(none.error, "no input devices found: is the sound server running?");
    const auto some = list_choices(
        ChoiceKind::InputDevices, [] { return std::vector<FoundSource>{{"nullA.monitor", "Monitor of FakeMic"}}; }, {});
    EXPECT_FALSE(some.error);
    ASSERT_EQ(some.sources.size(), 1u);
    EXPECT_EQ(some.sources[0].name, "nullA.monitor");
    // The lister for devices is left empty here, as the one for models was above: only the lister
    // of the kind asked for may be used.
    const auto models = list_choices(ChoiceKind::ModelFiles, {}, [] {
        return std::expected<std::vector<ModelFile>, std::string>(std::vector<ModelFile>{{"ggml-base.en.bin", 5}});
    });
    EXPECT_EQ(models.kind, ChoiceKind::ModelFiles);
    EXPECT_EQ(models.model_files, (std::vector<ModelFile>{{"ggml-base.en.bin", 5}}));
    EXPECT_FALSE(models.error);
    const auto no_models = list_choices(ChoiceKind::ModelFiles, {}, [] {
        return std::expected<std::vector<ModelFile>, std::string>(std::unexpect, "no models in ~/m yet");
    });
    // The model lister's own message is passed on unchanged.
    EXPECT_EQ(no_models.error, "no models in ~/m yet");
    EXPECT_TRUE(no_models.model_files.empty());
}

// ---- the meter ----

namespace {

// Gives `per_take` samples of `amplitude` on each take; counts its drops.
struct FakeCapture final : MeterCapture {
    std::int16_t amplitude;
    std::size_t per_take;
    // A pointer to the test's counter, which must outlive the capture. It is atomic because the
    // meter can drop the capture on its own thread while the test reads the number.
    std::atomic<int>* dropped;
    FakeCapture(std::int16_t a, std::size_t n, std::atomic<int>* d) : amplitude(a), per_take(n), dropped(d) {}
    // The only sign a test has that the meter has let go of its device.
    ~FakeCapture() override { ++*dropped; }
    // Returns at once and never runs dry. ended() is not overridden, so a meter on this capture
    // goes on until it is told to stop.
    std::vector<std::int16_t> take() override { return std::vector<std::int16_t>(per_take, amplitude); }
};

// The amplitude is a tenth of full scale: 3277 / 32768 is about 0.1, and 20 * log10(0.1) is -20
// dBFS. The levels below are compared with that number.
MeterDevices fake_devices(std::atomic<int>& dropped, std::int16_t amplitude = 3277) {
    MeterDevices devices;
    devices.describe = [](const std::string& device) { return "described " + device; };
    devices.open = [&dropped, amplitude](const std::string& device)
        -> std::expected<std::unique_ptr<MeterCapture>, std::string> {
        // One device name that fails to open, for the error path.
        if (device == "broken") return std::unexpected(std::string("the capture gave no audio channel"));
        // Two chunks for each take, so that every take has enough samples for a level.
        return std::make_unique<FakeCapture>(amplitude, kMeterChunk * 2, &dropped);
    };
    return devices;
}

}  // namespace

TEST(Meter, DescriptionThenLevelsUntilStopped) {
    // Silence has no logarithm, so no samples at all give the floor of -120 and not minus
    // infinity.
    EXPECT_EQ(rms_dbfs({}), -120.0f);
    // For samples that are all the same, the root mean square is the amplitude itself.
    const std::vector<std::int16_t> tenth(kMeterChunk, 3277);
    EXPECT_NEAR(rms_dbfs(tenth), -20.0f, 0.05f);

    ResultsChannel results;
    std::atomic<int> dropped{0};
    std::atomic<bool> stop{false};
    auto devices = fake_devices(dropped);
    std::thread meter([&, events = results.sender()] { run_meter(events, 4, "mic", stop, devices); });
    std::vector<MeterReading> readings;
    // Six readings are the description and five levels.
    while (readings.size() < 6) {
        std::optional<AppEvent> event;
        ASSERT_EQ(results.receive_for(10s, event), ResultsChannel::Wait::Got);
        const auto& reading = std::get<app_event::MeterReadingEvent>(*event);
        // Each reading carries the number of its job, by which the receiver can drop readings of a
        // meter that has been replaced.
        EXPECT_EQ(reading.job, 4u);
        readings.push_back(reading.reading);
    }
    const auto asked = std::chrono::steady_clock::now();
    // The meter looks at this flag by itself and nothing wakes it, so it may finish the step it is
    // in before it ends.
    stop = true;
    meter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms * 10);  // about 100 ms; generous under load
    EXPECT_EQ(std::get<meter_reading::Opened>(readings[0]).description, "described mic");
    for (std::size_t i = 1; i < readings.size(); ++i) {
        EXPECT_NEAR(std::get<meter_reading::Level>(readings[i]).dbfs, -20.0f, 0.05f);
    }
    // The thread has been joined, so the capture must be gone by now, and must have been opened
    // only once.
    EXPECT_EQ(dropped, 1);

    // A device that does not open: the error, with the devices there are.
    std::atomic<bool> never{false};
    ResultsChannel failing;
    // Set only for this part, since the list of devices is wanted when opening fails.
    devices.list = [] { return std::vector<std::string>{"usb", "hdmi"}; };
    run_meter(failing.sender(), 5, "broken", never, devices);
    const auto events = failing.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& failed = std::get<meter_reading::Failed>(std::get<app_event::MeterReadingEvent>(events[0]).reading);
    EXPECT_EQ(failed.error, "the capture gave no audio channel");
    // Tells a device that never opened from one that stopped later; the device list goes with the
    // first.
    EXPECT_TRUE(failed.opening);
    EXPECT_EQ(failed.devices, (std::vector<std::string>{"usb", "hdmi"}));
}

namespace {

// Gives its samples in pieces of `piece`, then ends.
struct EndingCapture final : MeterCapture {
    std::vector<std::int16_t> left;
    std::size_t piece;
    EndingCapture(std::vector<std::int16_t> samples, std::size_t n) : left(std::move(samples)), piece(n) {}
    std::vector<std::int16_t> take() override {
        // The last piece may be shorter than the others, and an empty rest gives an empty piece.
        const std::size_t n = std::min(piece, left.size());
        std::vector<std::int16_t> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    // True as soon as the last sample has been taken, so the meter has to deal with that last
    // piece before it reports the end.
    bool ended() const override { return left.empty(); }
    std::uint32_t sample_rate() const override { return 48000; }
    std::uint16_t channels() const override { return 2; }
};

std::vector<MeterReading> meter_run(std::vector<std::int16_t> samples, std::size_t piece) {
    MeterDevices devices;
    devices.describe = [](const std::string&) { return std::string("mic"); };
    devices.open = [&](const std::string&) -> std::expected<std::unique_ptr<MeterCapture>, std::string> {
        // The capture gets its own copy of the samples, since taking pieces removes them.
        return std::make_unique<EndingCapture>(samples, piece);
    };
    ResultsChannel results;
    std::atomic<bool> stop{false};
    // Runs on the calling thread with a stop flag that is never set, so it returns only because
    // the capture ends. The drained events are then the complete run.
    run_meter(results.sender(), 1, "mic", stop, devices);
    std::vector<MeterReading> readings;
    for (AppEvent& event : results.drain()) readings.push_back(std::get<app_event::MeterReadingEvent>(event).reading);
    return readings;
}

}  // namespace

TEST(Meter, FewSamplesSendNothingAndTheEndIsSaidOnce) {
    // 532 samples waiting make no update; the capture's end is one error.
    auto readings = meter_run(std::vector<std::int16_t>(532, 1000), 532);
    // Just the description and the error: 532 samples are one short of an update.
    ASSERT_EQ(readings.size(), 2u);
    const auto& opened = std::get<meter_reading::Opened>(readings[0]);
    EXPECT_EQ(opened.sample_rate, 48000u);
    EXPECT_EQ(opened.channels, 2u);
    const auto& stopped = std::get<meter_reading::Failed>(readings[1]);
    EXPECT_EQ(stopped.error, "the microphone stopped");
    // The device had opened before, so this is the end of a running meter and not a failed start.
    EXPECT_FALSE(stopped.opening);

    // 533 make one; the window's figures come with the update that reaches
    // 8,000 samples.
    readings = meter_run(std::vector<std::int16_t>(8'000, 1000), 1'000);
    // Eight pieces of 1,000 samples make eight levels, and the description and the final error
    // bring the number to ten.
    ASSERT_EQ(readings.size(), 10u);
    // Reading i comes after i * 1,000 samples, so readings 1 to 7 end at 7,000 and still have no
    // window. Reading 8 reaches 8,000.
    for (std::size_t i = 1; i < 8; ++i) EXPECT_FALSE(std::get<meter_reading::Level>(readings[i]).window) << i;
    EXPECT_TRUE(std::get<meter_reading::Level>(readings[8]).window);
    EXPECT_TRUE(std::holds_alternative<meter_reading::Failed>(readings[9]));
}

TEST(Launcher, ASecondMeterReplacesTheFirst) {
    TempDir dir;
    ResultsChannel results;
    // Declared before the launcher, because captures that are still open when it closes count
    // themselves here.
    std::atomic<int> dropped{0};
    LauncherParts parts{.socket = dir / "none.sock", .daemon = cli::tui_daemon_calls()};
    parts.meter = fake_devices(dropped);
    auto made = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(made);
    JobLauncher& launcher = **made;
    // Takes events out of the channel until the wanted one is found and throws the others away,
    // statuses and readings of other jobs included. Returns false after ten seconds instead of
    // hanging.
    auto wait_for_job = [&](std::uint64_t job) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<AppEvent> event;
            if (results.receive_for(1s, event) != ResultsChannel::Wait::Got) continue;
            // A level, not the description: only then is the job's capture open, so
            // that replacing the job has a capture to drop.
            if (auto* r = std::get_if<app_event::MeterReadingEvent>(&*event);
                r && r->job == job && std::holds_alternative<meter_reading::Level>(r->reading))
                return true;
        }
        return false;
    };
    launcher.start_meter(1, "mic", {});
    ASSERT_TRUE(wait_for_job(1));
    // There is no stop before it: starting a second meter must end the first by itself.
    launcher.start_meter(2, "mic", {});
    ASSERT_TRUE(wait_for_job(2));
    // The first capture is dropped once its flag is seen; after that only job 2 reads.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (dropped < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Exactly one, since the second capture is still open. Waiting for this before the drain makes
    // sure that the first job adds no more readings afterwards.
    ASSERT_EQ(dropped, 1);
    (void)results.drain();
    std::optional<AppEvent> event;
    ASSERT_EQ(results.receive_for(10s, event), ResultsChannel::Wait::Got);
    // The next event may also be a status from the monitor, so only a reading is checked.
    if (auto* r = std::get_if<app_event::MeterReadingEvent>(&*event)) {
        EXPECT_EQ(r->job, 2u);
    }
    launcher.stop_meter();
    // The second stop finds no meter and must change nothing; the number of dropped captures stays
    // at two.
    launcher.stop_meter();
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (dropped < 2 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dropped, 2);
}

TEST(HistoryJob, ReadsNewestFirstAndAMissingFileIsEmpty) {
    TempDir dir;
    // Before the first dictation there is no history file, so a file that does not exist is an
    // empty list and not an error.
    EXPECT_TRUE(read_history_entries(dir / "none.jsonl").entries.empty());
    EXPECT_FALSE(read_history_entries(dir / "none.jsonl").error);
    // A folder under the file's name exists but cannot be read as a history. That has to be
    // reported, so that it is not taken for an empty one.
    std::filesystem::create_directories(dir / "folder.jsonl");
    EXPECT_TRUE(read_history_entries(dir / "folder.jsonl").error);
}

// One row more than goes ahead: the newest go first, marked incomplete, and
// the whole list after them starts with the same rows.
TEST(HistoryJob, ALongHistorySendsItsNewestRowsFirst) {
    TempDir dir;
    // All entries share one time, so their order can only come from their place in the file, where
    // the newest is the last line.
    auto when = ipc::LocalTime::parse_rfc3339_fixed("2026-03-04T09:15:30+01:00");
    ASSERT_TRUE(when);
    std::string lines;
    // The <= writes one line more than the first batch holds, numbered from 0 to
    // history_first_rows.
    for (std::size_t i = 0; i <= history_first_rows; ++i) {
        lines += ipc::history_entry_line(ipc::HistoryEntry{*when, "entry " + std::to_string(i), "groq", "en", 1}) + "\n";
    }
    write_file(dir / "history.jsonl", lines);
    // Collects what the callback is given. One batch is expected, however long the rest of the
    // file is.
    std::vector<HistoryEntries> ahead;
    const HistoryEntries all =
        read_history_entries(dir / "history.jsonl", [&](HistoryEntries&& first) { ahead.push_back(std::move(first)); });
    ASSERT_EQ(ahead.size(), 1u);
    EXPECT_FALSE(ahead[0].complete);
    ASSERT_EQ(ahead[0].entries.size(), history_first_rows);
    // The last line written is the newest entry, so it comes first in the batch.
    EXPECT_EQ(ahead[0].entries.front().text, "entry " + std::to_string(history_first_rows));
    EXPECT_TRUE(all.complete);
    ASSERT_EQ(all.entries.size(), history_first_rows + 1);
    // The whole list repeats the batch at its start, so replacing one with the other does not move
    // the rows already on the screen.
    EXPECT_TRUE(std::equal(ahead[0].entries.begin(), ahead[0].entries.end(), all.entries.begin()));
    // The oldest entry is the one row that did not fit into the batch.
    EXPECT_EQ(all.entries.back().text, "entry 0");
}
