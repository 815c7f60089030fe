#include "runtime/timer.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/pair.hpp"
#include "runtime/spawn.hpp"
#include "runtime_test_support.hpp"

namespace {
std::atomic<int> g_unwinds{0};
}  // namespace

// Every throw and rethrow of this program starts its unwinding here first:
// counted, then passed on to the unwinder.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto raise = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    g_unwinds.fetch_add(1);
    return raise(e);
}

namespace parlox::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_limited;

bool counter_works() {
    const int before = g_unwinds.load();
    try {
        throw std::runtime_error("counted");
    } catch (const std::exception&) {
    }
    return g_unwinds.load() == before + 1;
}

// A timer that loses a race or outlives a time limit is cancelled on the
// start and idle paths of the daemon all the time; its end throws nothing,
// which keeps the program's exception tables out of memory.
TEST(CancelledSleep, EndsRacesAndTimeLimitsWithoutAThrow) {
    if (!counter_works()) GTEST_SKIP() << "this build does not unwind through _Unwind_RaiseException";
    Runtime rt;
    struct Case {
        const char* name;
        std::function<Task<void>()> body;
    };
    const Case cases[] = {
        {"time limit met at once",
         [] {
             return []() -> Task<void> {
                 auto r = co_await with_timeout(30s, []() -> Task<int> { co_return 5; }());
                 EXPECT_EQ(r.value_or(0), 5);
             }();
         }},
        {"time limit met after a sleep",
         [] {
             return []() -> Task<void> {
                 auto r = co_await with_timeout(30s, sleep_for(1ms));
                 EXPECT_TRUE(r.has_value());
             }();
         }},
        {"race won by a receive",
         [] {
             return []() -> Task<void> {
                 auto [tx, rx] = make_channel<int>(1);
                 tx.try_send(7);
                 auto r = co_await race(rx.recv(), sleep_until(std::chrono::steady_clock::now() + 30s));
                 EXPECT_EQ(r.index(), 0u);
             }();
         }},
        {"first of two sleeps",
         [] {
             return []() -> Task<void> {
                 auto r = co_await first_of(sleep_for(1ms), sleep_for(30s));
                 EXPECT_EQ(r.order[0], 0u);
                 EXPECT_TRUE(r.a.has_value());
                 EXPECT_TRUE(r.b_error);
                 EXPECT_FALSE(r.b.has_value());
             }();
         }},
    };
    for (const auto& c : cases) {
        const int before = g_unwinds.load();
        run_limited(rt, c.body());
        EXPECT_EQ(g_unwinds.load() - before, 0) << c.name;
    }
}

// The loser's outcome is still the abort, and a frame that awaits a
// cancelled sleep itself sees it thrown, cancelled before or while it sleeps.
TEST(CancelledSleep, IsStillTheAbortToWhoeverAsks) {
    Runtime rt;
    run_limited(rt, [&]() -> Task<void> {
        auto r = co_await first_of(sleep_for(1ms), sleep_for(30s));
        EXPECT_TRUE(runtime::is_abort(r.b_error));
    }());
    for (const bool before_it_sleeps : {true, false}) {
        std::string ended;
        run_limited(rt, [&]() -> Task<void> {
            auto sleeper = [](std::string& ended) -> Task<void> {
                try {
                    for (;;) co_await sleep_for(30s);
                } catch (const boost::system::system_error& e) {
                    ended = e.code() == boost::asio::error::operation_aborted ? "aborted" : "other";
                    throw;
                }
            };
            auto quick = [](bool at_once) -> Task<void> {
                if (!at_once) co_await sleep_for(5ms);
            };
            auto r = co_await first_of(quick(before_it_sleeps), sleeper(ended));
            EXPECT_EQ(r.order[0], 0u);
            EXPECT_TRUE(runtime::is_abort(r.b_error));
        }());
        EXPECT_EQ(ended, "aborted") << before_it_sleeps;
    }
    // An aborted task that sleeps ends as aborted.
    run_limited(rt, [&]() -> Task<void> {
        auto sleeping = spawn_task(rt.executor(), "sleeping", sleep_for(30s));
        sleeping.abort();
        auto joined = co_await sleeping.join();
        CO_ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message(), "task 'sleeping' was aborted");
    }());
}

}  // namespace
}  // namespace parlox::runtime
