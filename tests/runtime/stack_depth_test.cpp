// Loops over tasks and channels that are ready at once run at one stack
// depth, whatever the optimisation level: each case runs on a thread with a
// small stack, where a frame left behind per iteration overflows within a few
// thousand rounds instead of passing unnoticed under an 8 MiB stack.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace parlox::runtime {
namespace {

constexpr int kRounds = 1'000'000;
// Far more than the deepest chain needs, far less than a million frames.
constexpr std::size_t kSmallStack = 256 * 1024;

// Runs `body` to its end on a runtime driven by a thread with `stack` bytes of stack.
void run_on_small_stack(std::function<Task<void>()> body, std::size_t stack = kSmallStack) {
    struct Job {
        std::function<Task<void>()> body;
        std::string failure;
    } job{std::move(body), {}};
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    const int made = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto& j = *static_cast<Job*>(arg);
            try {
                Runtime rt{{.blocking_threads = 1}};
                rt.block_on(j.body());
            } catch (const std::exception& e) {
                j.failure = e.what();
            }
            return nullptr;
        },
        &job);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(made, 0);
    ::pthread_join(thread, nullptr);
    EXPECT_EQ(job.failure, "");
}

Task<int> ready_value(int i) { co_return i; }

Task<int> ready_through_two(int i) {
    const int inner = co_await ready_value(i);
    co_return inner + 1;
}

Task<void> ready_void() { co_return; }

TEST(ConstantStackDepth, ReadyTasksAndChannelsInALoopOfAMillionRounds) {
    struct Case {
        std::string name;
        std::function<Task<void>()> body;
    };
    const Case cases[] = {
        {"a task that ends at once",
         []() -> Task<void> {
             long long sum = 0;
             for (int i = 0; i < kRounds; ++i) sum += co_await ready_value(i);
             EXPECT_EQ(sum, static_cast<long long>(kRounds) * (kRounds - 1) / 2);
         }},
        {"a task awaiting a task, both ending at once, and a void one",
         []() -> Task<void> {
             int rounds = 0;
             for (int i = 0; i < kRounds; ++i) {
                 if (co_await ready_through_two(i) == i + 1) ++rounds;
                 co_await ready_void();
             }
             EXPECT_EQ(rounds, kRounds);
         }},
        {"a channel drained of values already queued",
         []() -> Task<void> {
             auto [tx, rx] = make_unbounded_channel<int>();
             for (int i = 0; i < kRounds; ++i) EXPECT_EQ(tx.try_send(i), TrySend::Sent);
             tx = Sender<int>();
             int expected = 0;
             while (std::optional<int> v = co_await rx.recv()) {
                 if (*v != expected) break;
                 ++expected;
             }
             EXPECT_EQ(expected, kRounds);
         }},
        {"a bounded channel whose sends and receives find room and values",
         []() -> Task<void> {
             auto [tx, rx] = make_channel<int>(1);
             int got = 0;
             for (int i = 0; i < kRounds; ++i) {
                 if (!co_await tx.send(i)) break;
                 if (co_await rx.recv() == i) ++got;
             }
             EXPECT_EQ(got, kRounds);
         }},
        {"a free mutex taken and a watch read",
         []() -> Task<void> {
             AsyncMutex mutex;
             Watch<int> watch{0};
             auto seen = watch.subscribe();
             int taken = 0;
             for (int i = 0; i < kRounds; ++i) {
                 auto guard = co_await mutex.lock();
                 if (guard.owns_lock()) ++taken;
                 watch.send(i + 1);
                 co_await seen.changed();
             }
             EXPECT_EQ(taken, kRounds);
             EXPECT_EQ(watch.get(), kRounds);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_small_stack(c.body);
    }
}

}  // namespace
}  // namespace parlox::runtime
