// The command line's runtime: blocking work (MCP tool bodies among it) runs
// side by side, on threads started only once work comes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/entry.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliRuntime, BlockingJobsRunSideBySideOnThreadsStartedAsTheyCome) {
    runtime::Runtime rt(cli_runtime_options());
    EXPECT_EQ(rt.blocking().thread_count(), 0u);

    // Each job waits until all of them run: only a pool that runs them at
    // once lets every one see the others.
    constexpr int kJobs = 4;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> saw_all{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i) {
        rt.blocking().post([&](std::stop_token) {
            std::unique_lock lk(m);
            ++running;
            cv.notify_all();
            if (cv.wait_for(lk, 20s, [&] { return running == kJobs; })) ++saw_all;
            ++done;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, kJobs);
    EXPECT_EQ(saw_all, kJobs);
}

}  // namespace
}  // namespace parlox::cli
