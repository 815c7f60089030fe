/*
 * Gives agent tests an `AgentContext` whose surroundings they control: a fake driver, a clock
 * moved by hand and a temporary store file. A test calls `make_agents` first, then acts on the
 * context and reads the results as copies through the helpers. Work runs on the runtime's own
 * thread, so waits go through `run` or `eventually`, both bounded in time, and data shared with
 * callbacks is locked or atomic. The destructor stops the context before the members its callbacks
 * use are destroyed.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/store.hpp"
#include "daemon/agent/context.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/fake_harness_driver.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {

using namespace std::chrono_literals;

// A steady clock the test moves by hand.
class ManualClock {
public:
    SteadyInstant now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
    // The returned function refers to this clock, so the clock has to outlive everything that was
    // given the function.
    SteadyClock function() {
        return [this] { return now(); };
    }

private:
    SteadyInstant base_ = std::chrono::steady_clock::now();
    // Atomic because the test advances it while code on the runtime's thread may be reading the
    // time.
    std::atomic<long long> offset_{0};
};

inline config::ResolvedAgent resolved_agent(std::string name, config::Harness harness = config::Harness::Codex,
                                            config::Feedback feedback = config::Feedback::Brief) {
    config::ResolvedAgent a;
    a.name = std::move(name);
    // Reads the member, as the parameter has just been moved from. An agent "a" gets "/work/a".
    a.dir = "/work/" + a.name;
    a.command = "codex";
    a.harness = harness;
    a.feedback = feedback;
    return a;
}

struct ShownNotice {
    std::string body;
    std::chrono::milliseconds timeout;
};

// An agent state on a real loop with one fake driver behind every harness,
// agents.json in a temporary folder, a hand-moved clock, and the desktop
// notices and overlay events kept.
class AgentFixture : public ::testing::Test {
protected:
    AgentFixture() : rt_({.blocking_threads = 2, .own_thread = true}) {}
    ~AgentFixture() override {
        // The stop gets a deadline of 5 s, inside the outer limit of 10 s, so a stuck shutdown
        // cannot hang the test run. Tests that never made a context skip it.
        if (agents_) rt_.block_on(runtime::with_timeout(10s, agents_->stop(std::chrono::steady_clock::now() + 5s)));
    }

    void make_agents(std::vector<config::ResolvedAgent> agents, agent::AgentStore store = {}, bool speak = true) {
        AgentSetup setup;
        setup.agents = std::move(agents);
        setup.store_path = dir_.path() / "agents.json";
        setup.store = std::move(store);
        // One driver serves all harnesses, so the calls of every agent end up in a single list, in
        // order.
        for (auto h : {config::Harness::Claude, config::Harness::OpenCode, config::Harness::Codex,
                       config::Harness::Copilot})
            setup.drivers[h] = driver_;
        setup.speak_replies = speak;
        setup.desktop = [this](std::string body, std::chrono::milliseconds timeout) {
            std::lock_guard lk(shown_mutex_);
            shown_.push_back({std::move(body), timeout});
        };
        setup.clock = clock_.function();
        agents_ = std::make_shared<AgentContext>(rt_.executor(), rt_.blocking(), std::move(setup));
        overlay_ = agents_->take_overlay_events();
    }

    template <typename T>
    T run(runtime::Task<T> body) {
        // A body that hangs becomes an exception after 10 s, which fails only the test that ran
        // it.
        auto r = rt_.block_on(runtime::with_timeout(10s, std::move(body)));
        if (!r) throw std::runtime_error("test body timed out");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // A copy of the locked state, taken on the loop.
    AgentState state() {
        // The lock is held just for the copy. Changing the returned state has no effect on the
        // context.
        return run([](SharedAgents a) -> runtime::Task<AgentState> {
            auto locked = co_await a->state().lock();
            co_return *locked;
        }(agents_));
    }
    // Waits until the agent has no running turn.
    bool turn_ended(const std::string& agent) {
        return parlox::testing::eventually([&] {
            // The copy needs a name because `e` points into it. An agent that isn't found counts
            // as not ended.
            const AgentState s = state();
            const AgentRuntime* e = s.find(agent);
            return e && !e->turn;
        });
    }
    std::vector<ShownNotice> shown() {
        std::lock_guard lk(shown_mutex_);
        return shown_;
    }
    // Takes the events out of the channel, so each call returns only those since the last one.
    std::vector<AgentOverlayEvent> overlay_events() {
        std::vector<AgentOverlayEvent> out;
        if (!overlay_) return out;
        while (auto e = overlay_->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // Every queued notice, taken in order.
    std::vector<Notice> take_notices() {
        std::vector<Notice> out;
        while (auto n = agents_->notices().next_notice()) out.push_back(std::move(*n));
        return out;
    }
    std::vector<std::string> texts(const std::vector<Notice>& notices) {
        std::vector<std::string> out;
        for (const auto& n : notices) out.push_back(n.text);
        return out;
    }
    // What agents.json holds once the writer has caught up.
    std::optional<agent::AgentStore> saved_store() {
        // Changes are written in the background, so the file is read only after the written
        // generation has reached the store's. A timeout or a load warning gives no value.
        if (!parlox::testing::eventually(
                [&] { return agents_->writer().written_generation() >= agents_->writer().store_generation(); }))
            return std::nullopt;
        auto loaded = agent::load_agent_store(dir_.path() / "agents.json");
        if (loaded.warning) return std::nullopt;
        return loaded.store;
    }

    parlox::testing::TempDir dir_;
    // Declared before the context so that it is destroyed after it; the context holds this
    // runtime's executors.
    runtime::Runtime rt_;
    ManualClock clock_;
    std::shared_ptr<parlox::testing::FakeHarnessDriver> driver_ = std::make_shared<parlox::testing::FakeHarnessDriver>();
    SharedAgents agents_;
    std::optional<runtime::Receiver<AgentOverlayEvent>> overlay_;
    std::mutex shown_mutex_;
    std::vector<ShownNotice> shown_;
};

}  // namespace parlox::daemon::testing
