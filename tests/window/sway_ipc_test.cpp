#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_sway_ipc.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/sway.hpp"

namespace parlox::window {
namespace {

using testing::FakeSwayIpc;
using namespace std::chrono_literals;

// Message types of the i3 and sway IPC protocol. They select which canned reply the server gives.
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetTree = 4;

// A window node; `extra` is more JSON members.
std::string con(int id, bool focused, const std::string& extra = "", const std::string& type = "con") {
    // The extra text is pasted in raw and gets its comma here, so it must be valid JSON members
    // without a leading one. con(11, true, "\"app_id\": \"foot\"") ends in "focused": true,
    // "app_id": "foot"}.
    return "{\"id\": " + std::to_string(id) + ", \"type\": \"" + type + "\", \"focused\": " +
           (focused ? "true" : "false") + (extra.empty() ? "" : ", " + extra) + "}";
}
// Both child lists are comma-joined nodes pasted between brackets, so an empty string becomes an
// empty array.
std::string container(int id, const std::string& tiled, const std::string& floating, const std::string& type,
                      bool focused = false) {
    return "{\"id\": " + std::to_string(id) + ", \"type\": \"" + type + "\", \"focused\": " +
           (focused ? "true" : "false") + ", \"nodes\": [" +
           tiled + "], \"floating_nodes\": [" + floating + "]}";
}
// Ids 1 and 2 are taken by the root and its output; the trees below number their nodes from 3.
std::string root_of(const std::string& workspaces) {
    return container(1, container(2, workspaces, "", "output"), "", "root");
}

class SwayIpcTest : public ::testing::Test {
protected:
    // The order of these members matters: the server needs the folder's path, and the tracker
    // needs the server's socket path. They are destroyed in reverse.
    testing::TempDir dir_;
    FakeSwayIpc server_{dir_.path()};
    SwayTracker tracker_{server_.socket_path(), 2000ms};
};

TEST_F(SwayIpcTest, FindsTheFocusedWindowAndItsClass) {
    struct Case {
        const char* what;
        std::string tree;
        std::optional<std::string> id;  // none: no focused window
        std::optional<std::string> cls;
    };
    // Ends right after the colon, so each case must append the window_properties object itself.
    const std::string xprops = "\"app_id\": null, \"window_properties\": ";
    const Case cases[] = {
        {"a tiled window", root_of(container(3, con(10, false) + "," + con(11, true, "\"app_id\": \"foot\""), "", "workspace")),
         "11", "foot"},
        {"a floating window", root_of(container(3, con(10, false), con(12, true, "\"app_id\": \"pad\"", "floating_con"), "workspace")),
         "12", "pad"},
        // Depth first: the focused window under the first tiled child wins
        // over a floating sibling; floating children come after tiled ones.
        {"floating after tiled at every level",
         root_of(container(3, container(4, "", con(20, true, "\"app_id\": \"deep\""), "con"),
                           con(21, false, "\"app_id\": \"float\"", "floating_con"), "workspace")),
         "20", "deep"},
        {"blank app_id, padded class",
         root_of(container(3, con(13, true, "\"app_id\": \"   \", \"window_properties\": {\"class\": \"Pad \", \"instance\": \"pad\"}"), "", "workspace")),
         "13", "Pad"},
        {"instance when the class is null",
         root_of(container(3, con(14, true, xprops + "{\"class\": null, \"instance\": \" xterm\"}"), "", "workspace")),
         "14", "xterm"},
        {"nothing to name", root_of(container(3, con(15, true, xprops + "{\"class\": \"\"}"), "", "workspace")),
         "15", std::nullopt},
        {"a focused empty workspace", root_of(container(3, "", "", "workspace", true)),
         std::nullopt, std::nullopt},
        {"no focus at all", root_of(container(3, con(10, false), "", "workspace")), std::nullopt, std::nullopt},
    };
    // One tracker serves all cases while the reply changes under it, so an answer kept from an
    // earlier tree would show up as a wrong id.
    for (const auto& c : cases) {
        server_.set_reply(kGetTree, c.tree);
        auto id = tracker_.focused_window();
        if (c.id) {
            EXPECT_EQ(id, *c.id) << c.what << (id ? "" : ": " + id.error().full_text());
        } else {
            // Must be fatal, because the next line reads the error, which exists only when there
            // is no id.
            ASSERT_FALSE(id) << c.what;
            EXPECT_EQ(id.error().full_text(), "no focused window found in sway tree") << c.what;
        }
        // Compared in the failing cases too: without a focused window the class is nullopt, not an
        // error.
        EXPECT_EQ(tracker_.focused_window_class(), c.cls) << c.what;
    }
}

// Ids are parsed before they are sent: "+42" goes out as 42, "-7" keeps its sign, and "12a" is
// refused for its trailing letter.
TEST_F(SwayIpcTest, FocusSendsTheCommandAndReportsSwaysRefusal) {
    server_.set_reply(kRunCommand, R"([{"success": true}])");
    ASSERT_TRUE(tracker_.focus_window("+42"));
    // The first result is a success and the second a failure, so looking at the first entry alone
    // would miss the refusal.
    server_.set_reply(kRunCommand, R"([{"success": true}, {"success": false, "parse_error": false, "error": "No matching node."}])");
    auto refused = tracker_.focus_window("-7");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "sway focus command failed: No matching node.");
    auto bad = tracker_.focus_window("12a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full_text(), "invalid sway con_id: 12a");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);  // nothing sent for the bad id
    EXPECT_EQ(requests[0].type, kRunCommand);
    EXPECT_EQ(requests[0].payload, "[con_id=42] focus");
    EXPECT_EQ(requests[1].payload, "[con_id=-7] focus");
}

TEST_F(SwayIpcTest, BrokenAndSilentServersFailWithinTheLimit) {
    struct Case {
        FakeSwayIpc::Mode mode;
        std::chrono::milliseconds limit;
    };
    // The tree is valid and has a focused window, so the failures below come from the server's
    // mode and not from the reply's content.
    server_.set_reply(kGetTree, root_of(container(3, con(11, true, "\"app_id\": \"foot\""), "", "workspace")));
    for (const auto& c : {Case{FakeSwayIpc::Mode::CutOff, 2000ms}, Case{FakeSwayIpc::Mode::Silent, 2000ms}}) {
        server_.set_mode(c.mode);
        // A fresh capture for each mode keeps a log line of the first round from satisfying the
        // check in the second.
        testing::LogCapture logs;
        const auto start = std::chrono::steady_clock::now();
        auto id = tracker_.focused_window();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(id);
        EXPECT_TRUE(id.error().full_text().starts_with("sway get_tree: ")) << id.error().full_text();
        // The 500 ms are slack for a busy machine; a cut connection may fail much sooner than the
        // limit.
        EXPECT_LT(took, c.limit + 500ms);
        if (c.mode == FakeSwayIpc::Mode::Silent) {
            // A silent server has to use up the whole limit, here at least 1950 ms, which shows
            // that the tracker really waited.
            EXPECT_GE(took, c.limit - 50ms);
            EXPECT_EQ(id.error().full_text(), "sway get_tree: timed out after 2 s");
        }
        // This asks the server anew, after the measured span, and turns the same failure into
        // nullopt plus a log line.
        EXPECT_EQ(tracker_.focused_window_class(), std::nullopt);
        EXPECT_TRUE(logs.contains("sway focused window class: get_tree failed: ")) << logs.joined_messages();
    }
}

TEST(SwayIpc, AMissingSocketIsAConnectError) {
    testing::TempDir dir;
    // The folder exists but nothing ever listens at this path, so connecting is the step that
    // fails.
    SwayTracker tracker((dir / "gone.sock").string(), 2000ms);
    testing::LogCapture logs;
    auto id = tracker.focused_window();
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().full_text().starts_with("sway IPC connect: ")) << id.error().full_text();
    // The id is well formed, so the error cannot come from parsing it.
    auto focus = tracker.focus_window("3");
    ASSERT_FALSE(focus);
    EXPECT_TRUE(focus.error().full_text().starts_with("sway IPC connect: "));
    EXPECT_EQ(tracker.focused_window_class(), std::nullopt);
    EXPECT_TRUE(logs.contains("sway focused window class: IPC connect failed: "));
}

}  // namespace
}  // namespace parlox::window
