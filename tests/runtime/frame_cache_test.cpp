// The frames a thread frees are handed to its next frames of the same size,
// and what a thread keeps stays small even when it only frees what another
// made. Under AddressSanitizer nothing is kept (every frame goes back).

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "runtime/frame_cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace parlox::runtime {
namespace {

using detail::allocate_frame;
using detail::free_frame;
using detail::kept_frame_bytes;

bool frames_are_kept() {
    void* f = allocate_frame(200);
    const std::size_t before = kept_frame_bytes();
    free_frame(f, 200);
    const bool kept = kept_frame_bytes() > before;
    free_frame(allocate_frame(200), 200);
    return kept;
}

TEST(FrameCache, AFreedFrameServesTheNextOfItsSize) {
    if (!frames_are_kept()) GTEST_SKIP() << "frames are not kept in this build";
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{2072}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        void* first = allocate_frame(size);
        free_frame(first, size);
        void* again = allocate_frame(size);
        EXPECT_EQ(again, first);
        free_frame(again, size);
    }
    // Larger frames are the allocator's alone; they still work.
    void* big = allocate_frame(70'000);
    static_cast<char*>(big)[69'999] = 1;
    free_frame(big, 70'000);
}

TEST(FrameCache, AThreadThatOnlyFreesKeepsLittle) {
    std::vector<void*> made;
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) made.push_back(allocate_frame(512));
    });
    producer.join();
    for (void* f : made) free_frame(f, 512);
    EXPECT_LE(kept_frame_bytes(), 64u * 1024);
}

// Tasks run to their ends with their frames from the cache, over and over.
TEST(FrameCache, TasksOfEverySizeRunOnKeptFrames) {
    Runtime rt;
    const int sum = rt.block_on([]() -> Task<int> {
        auto small = []() -> Task<int> { co_return 1; };
        auto large = []() -> Task<int> {
            char pad[3000] = {};
            pad[2999] = 2;
            co_await this_executor();
            co_return pad[2999];
        };
        int total = 0;
        for (int i = 0; i < 1000; ++i) total += co_await small() + co_await large();
        co_return total;
    }());
    EXPECT_EQ(sum, 3000);
}

}  // namespace
}  // namespace parlox::runtime
