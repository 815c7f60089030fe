/*
 * Tests the layer between the event loop and the blocking window trackers, using a fake tracker
 * that records its calls. The first test awaits three operations through TrackerFront and checks
 * the answers, the order and the thread each one ran on. The second drives refocus directly,
 * without a loop, and compares both its result and the calls it made.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/fake_window_tracker.hpp"
#include "window/noop.hpp"
#include "window/tracker_front.hpp"

namespace parlox::window {
namespace {

TEST(TrackerFront, RunsEachOperationOffTheLoopAndHandsBackItsAnswer) {
    runtime::Runtime rt;
    auto fake = std::make_shared<testing::FakeWindowTracker>();
    fake->set_focused(std::string("42"));
    fake->set_focus_result(fail("sway focus command failed: No matching node."));
    fake->set_class(std::string("foot"));
    // The fake is shared with the front, so its record can still be read here after the calls.
    TrackerFront front(fake, rt.blocking());

    // The front is passed as a parameter and not captured: a coroutine keeps its own copy of its
    // parameters, but not of the lambda's captures.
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
    // Guards the loop below, which indexes the three expected names.
    ASSERT_EQ(calls.size(), 3u);
    const char* ops[] = {"focused_window", "focus_window 42", "focused_window_class"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, ops[i]);
        // block_on runs the loop on this thread.
        EXPECT_NE(calls[i].thread, std::this_thread::get_id()) << ops[i];
    }
}

}  // namespace
TEST(Refocus, MovesTheFocusOnlyWhenAnotherWindowHasIt) {
    struct Case {
        const char* name;
        Result<std::string> focused;
        Status focus;
        // False when the window already had the focus, true when it was moved, an error when
        // moving failed. A failed query is no error: in the third row the focus is given anyway
        // and the result is true.
        Result<bool> moved;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {"the window kept the focus", std::string("42"), {}, false, {"focused_window"}},
        {"another window has it", std::string("7"), {}, true, {"focused_window", "focus_window 42"}},
        {"the query failed: focused anyway", fail("no active window"), {}, true, {"focused_window", "focus_window 42"}},
        {"the focus could not be given", std::string("7"), fail("no such window"), fail("no such window"),
         {"focused_window", "focus_window 42"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeWindowTracker fake;
        fake.set_focused(c.focused);
        fake.set_focus_result(c.focus);
        const Result<bool> moved = refocus(fake, "42");
        // Both sides must agree on success or failure before either value or error is read.
        ASSERT_EQ(moved.has_value(), c.moved.has_value());
        if (moved) {
            EXPECT_EQ(*moved, *c.moved);
        } else {
            EXPECT_EQ(moved.error().text(), c.moved.error().text());
        }
        std::vector<std::string> ops;
        for (const auto& call : fake.calls()) ops.push_back(call.op);
        EXPECT_EQ(ops, c.ops);
    }
    // The trackers that cannot move the focus are not asked anything.
    NoopTracker noop;
    EXPECT_EQ(refocus(noop, "noop"), false);
    // The noop tracker reports "noop" as its focused window, so "42" differs from it and would
    // normally lead to a focus call; false shows that no move is claimed.
    EXPECT_EQ(refocus(noop, "42"), false);
}

}  // namespace parlox::window
