/*
 * Checks SwayTracker against a real headless sway, with xterms running under Xwayland as the
 * windows. The fixture starts sway, waits for its IPC socket and connects both the tracker and
 * swaymsg to it. Tests change the focus through one of the two and read it back through the other,
 * so the tracker is not judged by its own answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_capture.hpp"
#include "support/sway.hpp"
#include "util/json_reader.hpp"
#include "util/process.hpp"
#include "window/sway.hpp"

namespace parlox::window {
namespace {

using namespace std::chrono_literals;

// A real sway with Xwayland, two xterms in it and swaymsg as the oracle.
class HeadlessSwayTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here returns from SetUp, and the test body is then not run, so
    // tests may use sway_ and tracker_ without null checks.
    void SetUp() override {
        if (!testing::HeadlessSway::available() || !find_program("swaymsg") || !find_program("xterm") ||
            !find_program("Xwayland")) {
            GTEST_SKIP() << "needs root, runuser, sway, swaymsg, Xwayland and xterm";
        }
        sway_ = std::make_unique<testing::HeadlessSway>(15s, true);
        // The socket may appear some time after sway starts, so it is asked for every 20 ms, for
        // up to 10 s.
        for (auto until = std::chrono::steady_clock::now() + 10s; socket_.empty(); std::this_thread::sleep_for(20ms)) {
            socket_ = sway_->ipc_socket();
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "sway made no IPC socket";
        }
        tracker_ = std::make_unique<SwayTracker>(socket_, 2000ms);
    }

    // The socket is named explicitly so that the command reaches this sway and not one the user's
    // session points to. Failures are thrown because ASSERT cannot be used in a function that
    // returns a value; GoogleTest reports the exception as a test failure.
    std::string swaymsg(std::vector<std::string> args) {
        ProcessOptions o;
        o.argv = {"swaymsg", "-s", socket_};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.timeout = 5s;
        auto r = run_process(o);
        if (!r) throw std::runtime_error(r.error().full_text());
        return r->out;
    }

    struct Window {
        std::int64_t id;
        bool focused;
        std::string cls;
    };
    // Every xterm in the tree, from swaymsg.
    std::vector<Window> windows() {
        auto tree = json::parse(swaymsg({"-t", "get_tree"}));
        if (!tree) throw std::runtime_error(tree.error().text());
        std::vector<Window> out;
        walk(*tree, out);
        return out;
    }
    // Collects nodes that carry a window_properties object, which sway gives to X11 windows, and
    // skips plain containers. It visits the node itself, then tiled children, then floating ones.
    static void walk(const json::Value& node, std::vector<Window>& out) {
        if (const json::Value* props = node.find("window_properties"); props && props->is_object()) {
            const json::Value* cls = props->find("class");
            const json::Value* id = node.find("id");
            out.push_back({static_cast<std::int64_t>(id->as_u64()), node.find("focused")->as_bool(),
                           cls && cls->is_string() ? cls->as_string() : ""});
        }
        for (const char* key : {"nodes", "floating_nodes"}) {
            if (const json::Value* kids = node.find(key)) {
                for (const auto& k : kids->items()) walk(k, out);
            }
        }
    }
    // Waits for an exact count, so it serves both for windows that are opening and for windows
    // that are closing.
    std::vector<Window> wait_for_windows(std::size_t n) {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            auto w = windows();
            if (w.size() == n) return w;
        }
        throw std::runtime_error("the xterms did not appear");
    }
    // Returns -1 when none of the listed windows has the focus.
    std::int64_t focused_by_oracle() {
        for (const auto& w : windows()) {
            if (w.focused) return w.id;
        }
        return -1;
    }

    // Declared first so that it is destroyed last, after the tracker that talks to it.
    std::unique_ptr<testing::HeadlessSway> sway_;
    std::string socket_;
    std::unique_ptr<SwayTracker> tracker_;
};

TEST_F(HeadlessSwayTest, FollowsAndRestoresTheFocusOfXwaylandWindows) {
    swaymsg({"exec", "xterm -class ParloxA -name parlox-a"});
    // Waiting here makes sure ParloxB opens second and so takes the focus from ParloxA.
    wait_for_windows(1);
    swaymsg({"exec", "xterm -class ParloxB -name parlox-b"});
    const auto both = wait_for_windows(2);
    // The order of windows in the tree is not relied on; the class tells which id is which.
    const std::int64_t a = both[0].cls == "ParloxA" ? both[0].id : both[1].id;
    const std::int64_t b = both[0].cls == "ParloxA" ? both[1].id : both[0].id;

    EXPECT_EQ(tracker_->focused_window(), std::to_string(focused_by_oracle()));
    EXPECT_EQ(tracker_->focused_window(), std::to_string(b));
    EXPECT_EQ(tracker_->focused_window_class(), "ParloxB");

    swaymsg({"[con_id=" + std::to_string(a) + "]", "focus"});
    // Fatal, because the tracker checks below mean nothing unless the focus has moved to a.
    ASSERT_EQ(focused_by_oracle(), a);
    EXPECT_EQ(tracker_->focused_window(), std::to_string(a));
    EXPECT_EQ(tracker_->focused_window_class(), "ParloxA");

    ASSERT_TRUE(tracker_->focus_window(std::to_string(b)));
    EXPECT_EQ(focused_by_oracle(), b);

    swaymsg({"[con_id=" + std::to_string(a) + "]", "kill"});
    // A kill asks the window to close. Until it has left the tree, focusing it could still
    // succeed.
    wait_for_windows(1);
    auto gone = tracker_->focus_window(std::to_string(a));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full_text(), "sway focus command failed: No matching node.");
}

// No xterm is started, so the focus rests on the workspace, which must not be reported as a
// window.
TEST_F(HeadlessSwayTest, AnEmptyWorkspaceHasNoFocusedWindow) {
    testing::LogCapture logs;
    auto id = tracker_->focused_window();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().full_text(), "no focused window found in sway tree");
    EXPECT_EQ(tracker_->focused_window_class(), std::nullopt);
    EXPECT_TRUE(logs.contains("sway focused window class: no focused node in sway tree"));
}

}  // namespace
}  // namespace parlox::window
