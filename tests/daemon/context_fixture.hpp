#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "audio/lingering_threads.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timeout.hpp"
#include "support/env_map.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon::testing {

using namespace std::chrono_literals;

// A daemon context on a real runtime, without sockets. The loop has a thread
// of its own: the connection and profile-switch tests block on this one while
// it serves.
class ContextFixture : public ::testing::Test {
protected:
    ContextFixture()
        : rt_({.blocking_threads = 2, .own_thread = true}),
          ctx_(std::make_shared<DaemonContext>(config::Config{}, std::nullopt, std::nullopt, 1234, rt_.executor(),
                                               rt_.blocking())),
          state_(make_shared_state()) {
        // The handlers' files stay in the test's own folders.
        ctx_->env = parlox::testing::env_of({{"XDG_DATA_HOME", (xdg_ / "data").string()},
                                             {"XDG_CACHE_HOME", (xdg_ / "cache").string()},
                                             {"HOME", (xdg_ / "home").string()}});
        auto notifier = std::make_unique<parlox::testing::FakeNotifier>();
        notices_ = notifier.get();
        ctx_->notifier = std::move(notifier);
    }
    // A capture the test stopped may still be ending on its thread (one
    // period's wait); it hands its last words to the loop, which must
    // outlive it, as parloxd's shutdown waits for it too.
    ~ContextFixture() override {
        EXPECT_EQ(audio::lingering_threads().join_until(std::chrono::steady_clock::now() + 10s), 0u);
    }

    template <typename T>
    T run(runtime::Task<T> body) {
        auto r = rt_.block_on(runtime::with_timeout(5s, std::move(body)));
        if (!r) throw std::runtime_error("test body timed out");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    ipc::Response dispatch(ipc::Command c) { return run(handle_command(std::move(c), state_, ctx_)); }

    // Sets the activity (and whatever else) directly, as a handler would.
    template <typename F>
    void edit_state(F&& f) {
        auto locked = state_->try_lock();
        ASSERT_TRUE(locked);
        f(**locked);
    }

    parlox::testing::TempDir xdg_;
    runtime::Runtime rt_;
    SharedContext ctx_;
    SharedState state_;
    parlox::testing::FakeNotifier* notices_ = nullptr;  // owned by the context
    runtime::TaskGroup tasks_{rt_.executor(), "test"};
};

inline std::string error_text(const ipc::Response& r) {
    const auto* e = std::get_if<ipc::reply::Error>(&r);
    return e ? e->message : "<not an error reply>";
}

// The state an Ok reply gives; 255 for any other reply.
inline ActivityState state_of(const ipc::Response& r) {
    const auto* ok = std::get_if<ipc::reply::Ok>(&r);
    return ok ? ok->state : static_cast<ActivityState>(255);
}

}  // namespace parlox::daemon::testing
