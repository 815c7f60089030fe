// parloxd with a Codex agent: a turn that ran when the daemon stopped is
// reported at the next start, and hook events are taken in.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store.hpp"
#include "build_paths.hpp"
#include "daemon_fixture.hpp"
#include "support/dbus_daemon.hpp"
#include "support/eventually.hpp"
#include "support/fake_notification_server.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::DbusDaemon;
using parlox::testing::eventually;
using parlox::testing::FakeNotificationServer;
using parlox::testing::write_file;

// Used for the saved record, the expected log line and the final check of the store, so all of
// them speak of the same session.
constexpr const char* kThread = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";

TEST(AgentDaemon, ATurnCutByARestartIsReportedAndHookEventsAreTakenIn) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    FakeNotificationServer server(bus.address());
    DaemonHome home;
    const fs::path project = home.root() / "project";
    fs::create_directories(project);
    fs::create_directories(home.root() / "config" / "parlox");
    // The harness and dir here must agree with the record saved below. A mismatch would make the
    // daemon drop the session at start instead of watching its turn again.
    write_file(home.root() / "config" / "parlox" / "config.toml",
               "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ndir = \"" + project.string() + "\"\n");
    const fs::path store = home.root() / "data" / "parlox" / "agents.json";
    agent::AgentStore saved;
    agent::AgentRecord record = agent::new_record("codex", project);
    record.session_id = kThread;
    // Together with the start time two minutes back, this makes up a daemon that stopped in the
    // middle of a turn; no earlier daemon is run.
    record.turn_running = true;
    record.turn_started_at = agent::utc_now() - std::chrono::minutes(2);
    saved.agents["coder"] = record;
    // Has to be on disk before start_parloxd, since the daemon picks up earlier turns as it
    // starts.
    ASSERT_TRUE(agent::save_agent_store(store, saved));

    auto env = home.env("info,parloxd::agent=debug,parloxd::dispatch=debug");
    // Points the daemon at the private bus, where the fake server collects its notifications; the
    // hook program below gets the same environment.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_for_line(*daemon, std::string("agent 'coder': a turn was running before the restart; "
                                                   "watching session ") +
                                           kThread + " again",
                              20s));
    // Expected word for word in two places, as an error in the log and as the body of a
    // notification with a 10 s timeout.
    const std::string text =
        "Agent 'coder': parlox restarted during that turn, which stopped it before Codex replied. The session keeps "
        "what it did so far.";
    ASSERT_TRUE(wait_for_line(*daemon, "ERROR parloxd::agent: " + text, 20s));
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& c : server.calls())
                if (c.body == text && c.timeout == 10000) return true;
            return false;
        },
        20s));
    // The daemon saves the file in its own time, so it is read again until the turn is no longer
    // marked as running. A load with a warning or without coder counts as not there yet.
    ASSERT_TRUE(eventually(
        [&] {
            const auto loaded = agent::load_agent_store(store);
            const auto it = loaded.store.agents.find("coder");
            return !loaded.warning && it != loaded.store.agents.end() && !it->second.turn_running;
        },
        20s));
    // Only the turn is over: the session id survives, so the work done in it stays reachable.
    EXPECT_EQ(agent::load_agent_store(store).store.agents.at("coder").session_id, kThread);

    // A hook event of a session nobody knows: delivered, and kept a while.
    ASSERT_TRUE(wait_until_serving(home.socket()));
    // Runs the real parlox program as a harness would, with the event as JSON on standard input
    // and the daemon's socket given by hand.
    ProcessOptions hook;
    hook.argv = {PARLOX_PATH, "agent-hook", "--socket", home.socket().string()};
    hook.env = env;
    hook.stdin_data = R"({"session_id":"someone-else","hook_event_name":"Stop"})";
    hook.timeout = 10s;
    const auto ran = run_process(hook);
    ASSERT_TRUE(ran) << ran.error().text();
    // An event that matches no turn is still a success for the hook program; what became of it
    // shows in the daemon's log alone.
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    EXPECT_TRUE(wait_for_line(*daemon, "agent-event: no running turn matches yet; kept for a moment"));
    stop_parloxd(*daemon);
}

}  // namespace
}  // namespace parlox::daemon::testing
