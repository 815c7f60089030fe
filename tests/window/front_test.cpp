#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "support/fake_window_tracker.hpp"
#include "window/tracker_front.hpp"

namespace parlox::window {
namespace {

TEST(TrackerFront, RunsEachOperationOffTheLoopAndHandsBackItsAnswer) {
    runtime::Runtime rt;
    auto fake = std::make_shared<testing::FakeWindowTracker>();
    fake->set_focused(std::string("42"));
    fake->set_focus_result(fail("sway focus command failed: No matching node."));
    fake->set_class(std::string("foot"));
    TrackerFront front(fake, rt.blocking());

    auto [id, focused, cls] = rt.block_on([](TrackerFront f) -> runtime::Task<std::tuple<Result<std::string>, Status, std::optional<std::string>>> {
        auto id = co_await f.focused_window();
        auto focused = co_await f.focus_window("42");
        auto cls = co_await f.focused_window_class();
        co_return std::tuple{std::move(id), std::move(focused), std::move(cls)};
    }(front));
    EXPECT_EQ(id, "42");
    ASSERT_FALSE(focused);
    EXPECT_EQ(focused.error().text(), "sway focus command failed: No matching node.");
    EXPECT_EQ(cls, "foot");

    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    const char* ops[] = {"focused_window", "focus_window 42", "focused_window_class"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, ops[i]);
        // block_on runs the loop on this thread.
        EXPECT_NE(calls[i].thread, std::this_thread::get_id()) << ops[i];
    }
}

}  // namespace
}  // namespace parlox::window
