// The agent state at parloxd's start: agents resolved, agents.json read and
// reconciled, drivers built, and turns of an earlier run followed again.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.hpp"
#include "daemon/agent/startup.hpp"
#include "daemon/agent/turns.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::LogCapture;
using parlox::testing::write_file;

// Starts the agents through start_agents() on a runtime of its own, with home and data folders
// inside a temporary directory. Tests prepare agents.json and the config first, then look at the
// log and the file.
class AgentStartup : public ::testing::Test {
protected:
    AgentStartup() : rt_({.blocking_threads = 2, .own_thread = true}) {
        fs::create_directories(home_.path() / "app");
        fs::create_directories(home_.path() / "notes");
    }
    ~AgentStartup() override {
        // Stops the agents while rt_ can still run their tasks. The pointer is null in a test that
        // started none, or when start() timed out.
        if (agents_) rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    }
    fs::path store_file() const { return home_.path() / "data" / "parlox" / "agents.json"; }
    // Gives a raw config entry with plain strings, so the name rules and the choice of harness are
    // exercised by the start itself.
    config::AgentConfig entry(std::string name, std::string harness, std::string dir) const {
        config::AgentConfig a;
        a.name = std::move(name);
        a.harness = std::move(harness);
        a.dir = (home_.path() / dir).string();
        return a;
    }
    SharedAgents start(const config::Config& config) {
        // The data folder given here is what makes store_file() the path the daemon code arrives
        // at: data, then parlox/agents.json.
        parlox::testing::EnvMap vars{{"HOME", (home_.path() / "home").string()},
                                     {"XDG_DATA_HOME", (home_.path() / "data").string()}};
        AgentStartOptions options{.env = parlox::testing::env_of(vars), .socket = home_.path() / "parlox.sock",
                                  .daemon_program = home_.path() / "bin" / "parloxd"};
        // The result is empty when the 10 s run out; that is turned into an exception so that a
        // hang fails the test.
        auto r = rt_.block_on(runtime::with_timeout(
            10s, start_agents(config, rt_.executor(), rt_.blocking(), std::move(options))));
        if (!r) throw std::runtime_error("start_agents timed out");
        agents_ = *r;
        return agents_;
    }

    parlox::testing::TempDir home_;
    runtime::Runtime rt_;
    SharedAgents agents_;
};

TEST_F(AgentStartup, WithoutAgentsNothingIsReadWrittenOrLogged) {
    fs::create_directories(store_file().parent_path());
    // Broken on purpose: reading it would bring a warning into the log, and writing would replace
    // the text, so both would be noticed below.
    write_file(store_file(), "not json");
    config::Config config;
    config.agents.push_back(entry("Bad Name", "codex", "app"));  // skipped by the rules
    LogCapture log;
    auto agents = start(config);
    EXPECT_TRUE(agents->agents().empty());
    EXPECT_EQ(log.lines().size(), 0u) << log.joined_messages();
    EXPECT_EQ(parlox::testing::read_file(store_file()), "not json");
    // With no usable agent there is not even a store path, although the data folder is known.
    EXPECT_FALSE(agents->store_path());
}

TEST_F(AgentStartup, TwoAgentsAreNamedAndNoFileIsWritten) {
    config::Config config;
    config.agents.push_back(entry("coder", "codex", "app"));
    config.agents.push_back(entry("notes", "claude", "notes"));
    LogCapture log;
    auto agents = start(config);
    ASSERT_EQ(agents->agents().size(), 2u);
    // The hook program is the bare name here because no parlox file lies beside the daemon program
    // in bin.
    EXPECT_TRUE(log.contains("agents: 2 configured (coder, notes); hooks run parlox")) << log.joined_messages();
    // The path of the store is known, but fresh records alone are no reason to create the file.
    EXPECT_FALSE(fs::exists(store_file()));
    EXPECT_EQ(agents->store_path(), store_file());
    // The config has no tts section, so replies are not spoken; the next test turns it on and
    // expects the opposite.
    EXPECT_FALSE(agents->notices().speak_replies());
}

TEST_F(AgentStartup, AChangedHarnessStartsAFreshSessionSavedAtOnce) {
    agent::AgentStore store;
    agent::AgentRecord codex = agent::new_record("codex", home_.path() / "app");
    codex.session_id = "0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70";
    store.agents["coder"] = codex;
    // The same folder as in the config but with a slash at the end, which must not pass for a
    // changed dir and cost the agent its session.
    agent::AgentRecord same = agent::new_record("codex", (home_.path() / "notes").string() + "/");
    same.session_id = "kept";
    store.agents["notes"] = same;
    // An agent no longer in the config. Its record is to stay in the file, so that removing an
    // entry does not lose its session.
    store.agents["gone"] = codex;
    ASSERT_TRUE(agent::save_agent_store(store_file(), store));

    config::Config config;
    config.agents.push_back(entry("coder", "claude", "app"));
    config.agents.push_back(entry("notes", "codex", "notes"));
    config.tts.emplace();
    config.tts->enabled = true;
    LogCapture log;
    auto agents = start(config);
    EXPECT_TRUE(log.contains("agent 'coder': harness or dir changed, the next turn starts a new session"));
    EXPECT_FALSE(log.contains("agent 'notes': harness or dir changed"));
    // Read from disk right after the start, with no turn run in between: the new record for coder,
    // now claude and without a session id, is already saved.
    const auto loaded = agent::load_agent_store(store_file());
    ASSERT_FALSE(loaded.warning);
    EXPECT_EQ(loaded.store.agents.at("coder").harness, "claude");
    EXPECT_FALSE(loaded.store.agents.at("coder").session_id);
    EXPECT_EQ(loaded.store.agents.at("notes").session_id, "kept");
    EXPECT_TRUE(loaded.store.agents.contains("gone"));
    EXPECT_TRUE(agents->notices().speak_replies());
}

// Without a data folder (agents_json_path gives none) the store stays in
// memory: nothing is written, not even attempted.
TEST_F(AgentStartup, WithoutADataFolderNothingIsWritten) {
    LogCapture log;
    auto driver = std::make_shared<parlox::testing::FakeHarnessDriver>();
    // The store_path is left unset, which is how a missing data folder looks to the AgentContext.
    AgentSetup setup;
    setup.agents.push_back(resolved_agent("coder"));
    setup.drivers[config::Harness::Codex] = driver;
    agents_ = std::make_shared<AgentContext>(rt_.executor(), rt_.blocking(), std::move(setup));
    auto r = rt_.block_on(runtime::with_timeout(10s, start_turn(agents_, agents_->find_agent("coder"), "go")));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, TurnStart::Started);
    // Waits for the end because a turn changes its record both when it starts and when it
    // finishes; only then does a generation of 0 show that neither led to a save.
    ASSERT_TRUE(log.wait_for("agent 'coder': turn done"));
    EXPECT_EQ(agents_->writer().store_generation(), 0u);
    EXPECT_FALSE(log.contains("cannot write"));
}

TEST_F(AgentStartup, HookProgramBesideTheDaemon) {
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    // Without a parlox file beside the daemon the bare name is used, and an empty daemon path
    // gives the same result. Once the file exists, its full path wins.
    EXPECT_EQ(hook_program(bin / "parloxd"), fs::path("parlox"));
    write_file(bin / "parlox", "#!/bin/sh\n");
    EXPECT_EQ(hook_program(bin / "parloxd"), bin / "parlox");
    EXPECT_EQ(hook_program({}), fs::path("parlox"));
}

// A turn saved as running is followed again through the driver's recovery,
// with the age it had.
class AgentRestoredTurns : public AgentFixture {};

TEST_F(AgentRestoredTurns, ARunningTurnIsWatchedAgain) {
    struct Case {
        std::optional<std::string> session, bg;
        const char* what;
    };
    // The ways a session can be known: by its session id, by a background id alone, or not at all
    // when the daemon stopped before either was saved. In each case the turn is still followed.
    const Case cases[] = {
        {"s-1", std::nullopt, "watching session s-1 again"},
        {std::nullopt, "bg-2", "watching session bg bg-2 again"},
        {std::nullopt, std::nullopt, "watching a new session again"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // A new driver for each round, so calls()[0] below is this round's first call and not one
        // left from the round before.
        driver_ = std::make_shared<parlox::testing::FakeHarnessDriver>();
        agent::AgentStore store;
        agent::AgentRecord r = agent::new_record("codex", "/work/coder");
        r.session_id = c.session;
        r.bg_id = c.bg;
        r.turn_running = true;
        r.turn_started_at = agent::utc_now() - std::chrono::minutes(3);
        store.agents["coder"] = r;
        // Has no running turn and serves as the counterpart: it must not be reported or recovered.
        store.agents["notes"] = agent::new_record("codex", "/work/notes");
        make_agents({resolved_agent("coder"), resolved_agent("notes")}, store);
        // Queued before the tasks start, and held so that the recovered turn is still open when
        // the state is read; release() lets it end.
        driver_->push_turn({.hold = true});
        // Names a systemctl that does not exist, so the test cannot touch the services of the
        // machine it runs on.
        run(start_agent_tasks(agents_, parlox::testing::env_of({}), rt_.blocking(),
                              agent::ServiceTools{.systemctl = "/nonexistent/systemctl"}));
        EXPECT_TRUE(log.contains("agent 'coder': a turn was running before the restart; " + std::string(c.what)));
        EXPECT_FALSE(log.contains("agent 'notes': a turn was running"));
        ASSERT_TRUE(driver_->wait_for("recover_turn", 1));
        EXPECT_EQ(driver_->calls()[0].session.session_id, c.session);
        // Recovery follows the turn that was under way and sends no prompt of its own.
        EXPECT_EQ(driver_->calls()[0].prompt, "");
        const AgentState s = state();
        ASSERT_TRUE(s.find("coder")->turn);
        // The saved start is a UTC time while the turn counts on clock_. A start 3 minutes back
        // has to come out as an age from 3 up to 4 minutes, not as a turn that began just now.
        const auto age = clock_.now() - s.find("coder")->turn->started;
        EXPECT_GE(age, std::chrono::minutes(3));
        EXPECT_LT(age, std::chrono::minutes(4));
        driver_->release();
        ASSERT_TRUE(turn_ended("coder"));
        const auto saved = saved_store();
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->agents.at("coder").turn_running);
        // Ends this round's agents before the next round puts new ones in their place.
        rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
