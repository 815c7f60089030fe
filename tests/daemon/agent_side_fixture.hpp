/*
 * Gives tests a daemon context in which agents run turns and speak without a real harness, speech
 * service or sound card. A test first calls make_agents(), which puts an AgentContext with one
 * shared fake driver into ctx_, and then, if it needs speech, start_speech(). Commands go in
 * through dispatch, replies become notices, and the speech task builds a scripted back end whose
 * texts end up in record_. A thread drains the fake output meanwhile so that playback can finish.
 * Helpers such as agent_state() and spoken() return copies taken under the lock, because the loop
 * goes on working while the test looks.
 */
#pragma once

// The agent side on a daemon context: a fake driver behind every harness, a
// scripted speech back end and the fake host's default output.
#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <thread>

#include "audio/output_fixture.hpp"
#include "context_fixture.hpp"
#include "daemon/agent/command.hpp"
#include "daemon/agent/context.hpp"
#include "daemon/agent/speech.hpp"
#include "daemon/agent/turns.hpp"
#include "daemon/profile_switch.hpp"
#include "daemon/speak.hpp"
#include "daemon/state_publisher.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_harness_driver.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/log_capture.hpp"

namespace parlox::daemon::testing {

using S = ActivityState;
using Action = ipc::AgentAction;
using parlox::testing::eventually;
using parlox::testing::FakeHarnessDriver;
using parlox::testing::FakeTtsBackend;
using parlox::testing::loud_wav;
using Script = FakeTtsBackend::Script;

// The command is "codex" whatever the harness, which does no harm as make_agents() puts a fake
// driver behind each one. The dir is built from a.name, since name has been moved from by then.
inline config::ResolvedAgent named(std::string name, config::Harness harness = config::Harness::Codex) {
    config::ResolvedAgent a;
    a.name = std::move(name);
    a.dir = "/work/" + a.name;
    a.command = "codex";
    a.harness = harness;
    return a;
}

// Uses the same harness and dir as named() gives by default, so the record fits an agent of that
// name. The name is moved last, after the dir has been built from it.
inline agent::AgentStore store_with_session(std::string agent, std::string id, std::optional<std::string> bg = {}) {
    agent::AgentStore store;
    agent::AgentRecord record = agent::new_record("codex", "/work/" + agent);
    record.session_id = std::move(id);
    record.bg_id = std::move(bg);
    store.agents.emplace(std::move(agent), std::move(record));
    return store;
}

class AgentSide : public ContextFixture {
protected:
    AgentSide() {
        audio::testing::add_default_output(audio_);
        ReadAloudEnv env;
        // Playback opens the fake host's output, and the speech side sees an empty environment, so
        // settings of the machine running the tests do not leak in.
        env.playback.open_alsa = audio_.factories().open_alsa;
        env.tts.env = parlox::testing::env_of({});
        ctx_->read_aloud = std::make_unique<ReadAloud>(rt_.executor(), std::move(env));
        // Takes the place of a sound card's clock by pulling from the default output about every
        // half millisecond. Without it, played samples would stay in the buffer and a read-aloud
        // would not come to its end.
        puller_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                (void)audio_.pull_output("default", 48);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    // The order matters: the agents stop first because their speech uses the read-aloud, then the
    // read-aloud itself, and the puller last so that output still drains during both. The join
    // comes before audio_ is destroyed, which the thread uses through this.
    ~AgentSide() override {
        if (HasFailure()) std::cerr << log_.joined_messages();
        // A test that never called make_agents() has no agents to stop.
        if (ctx_->agents) run(ctx_->agents->stop(std::chrono::steady_clock::now() + 3s));
        run(ctx_->read_aloud->stop(std::chrono::steady_clock::now() + 3s));
        puller_.request_stop();
        puller_.join();
    }

    void make_agents(std::vector<config::ResolvedAgent> list, agent::AgentStore store = {}) {
        AgentSetup setup;
        setup.agents = std::move(list);
        setup.store_path = dir_.path() / "agents.json";
        setup.store = std::move(store);
        // All four harnesses share one driver, so a test finds the calls of every agent in one
        // place.
        for (auto h : {config::Harness::Claude, config::Harness::OpenCode, config::Harness::Codex,
                       config::Harness::Copilot})
            setup.drivers[h] = driver_;
        setup.speak_replies = true;
        // Captures a copy of notices_ rather than the fixture, so the callback does not depend on
        // this.
        setup.desktop = [n = notices_](std::string body, std::chrono::milliseconds timeout) {
            n->notify(std::move(body), timeout);
        };
        ctx_->agents = std::make_shared<AgentContext>(rt_.executor(), rt_.blocking(), std::move(setup));
        ctx_->agent_notices = ctx_->agents->shared_notices();
    }
    ipc::Response agent(Action action, std::optional<std::string> name = "coder", std::optional<std::string> text = {},
                        bool fresh = false) {
        return dispatch(ipc::cmd::Agent{action, std::move(name), std::move(text), fresh});
    }
    // Any other kind of reply, an error included, comes back as an empty list instead of throwing.
    std::vector<ipc::AgentInfo> listed(const ipc::Response& r) {
        const auto* a = std::get_if<ipc::reply::Agents>(&r);
        return a ? a->agents : std::vector<ipc::AgentInfo>{};
    }
    // Returns a copy made under the lock. Pointers found in it, as in turn_ended(), are good only
    // as long as that copy lives.
    AgentState agent_state() {
        return run([](SharedAgents a) -> runtime::Task<AgentState> {
            auto locked = co_await a->state().lock();
            co_return *locked;
        }(ctx_->agents));
    }
    bool turn_ended() {
        return eventually([&] {
            const AgentState s = agent_state();
            // Looks at coder alone, and an agent that is missing does not count as ended.
            const AgentRuntime* e = s.find("coder");
            return e && !e->turn;
        });
    }

    // The speech task, with back ends built from `scripts_` (the last one
    // repeats) or failing with `backend_error_`.
    void start_speech() {
        start_agent_speech(state_, ctx_, [this]() -> Result<std::unique_ptr<tts::TtsBackend>> {
            std::lock_guard lk(scripts_mutex_);
            ++backends_built_;
            // Moved out before it is called, so the hook runs for one build only. It runs with
            // scripts_mutex_ held and must not lock it again.
            if (on_build_) std::exchange(on_build_, {})();
            if (backend_error_) return fail(*backend_error_);
            Script script = scripts_.front();
            // The last script stays in the queue: with two scripts, the third and later back ends
            // get the second one again.
            if (scripts_.size() > 1) scripts_.pop_front();
            return std::make_unique<FakeTtsBackend>(std::move(script), record_);
        });
    }
    std::vector<std::string> spoken() {
        std::lock_guard lk(record_->m);
        return record_->texts;
    }
    bool spoken_are(const std::vector<std::string>& want) {
        // Waiting for Idle as well makes sure that the last text has finished playing, not merely
        // been handed to the back end.
        return eventually([&] { return spoken() == want && current_state(ctx_->publisher) == S::Idle; });
    }
    // Sets and publishes the activity, as a handler would.
    void set_activity(S s) {
        run([](SharedState st, SharedContext c, S to) -> runtime::Task<void> {
            auto locked = co_await st->lock();
            locked->state = to;
            // Published with the session lock still held, so no other holder can change the state
            // between the write and the publication.
            set_state(c->publisher, *locked);
        }(state_, ctx_, s));
    }
    AgentNotices& notices() { return ctx_->agents->notices(); }

    parlox::testing::LogCapture log_{"debug"};
    parlox::testing::TempDir dir_;
    parlox::testing::FakeAudio audio_;
    std::jthread puller_;
    std::shared_ptr<FakeHarnessDriver> driver_ = std::make_shared<FakeHarnessDriver>();
    // Shared by all the back ends built, so texts adds up across them in the order spoken.
    std::shared_ptr<FakeTtsBackend::Record> record_ = std::make_shared<FakeTtsBackend::Record>();
    std::mutex scripts_mutex_;
    std::deque<Script> scripts_{Script{.pieces = {loud_wav(2400)}}};
    std::optional<std::string> backend_error_;
    std::function<void()> on_build_;
    int backends_built_ = 0;
};

}  // namespace parlox::daemon::testing
