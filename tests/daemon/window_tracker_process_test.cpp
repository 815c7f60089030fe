// Which window tracker parloxd picks from the environment it starts in.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_fixture.hpp"

namespace parlox::daemon::testing {
namespace {

TEST(DaemonWindowTracker, LogsItsChoiceAtStart) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string choice;
    };
    // The socket path names no real file, so the Sway case rests on the variable being set and not
    // on a compositor answering.
    const Case cases[] = {
        {"sway", {"SWAYSOCK=/nonexistent/sway-ipc.sock"},
         " INFO parlox::window: detected Sway compositor for window tracking"},
        {"nothing", {}, " WARN parlox::window: could not detect compositor — window tracking disabled (using noop)"},
    };
    for (const auto& c : cases) {
        DaemonHome home;
        // The desktop this test runs in must not leak into the choice.
        std::vector<std::string> env;
        for (const char* name :
             {"HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET", "SWAYSOCK", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) {
            // These are arguments in the form the env program takes, where each -u NAME has to
            // stand before the first NAME=VALUE. The case's own variables go last, after the
            // removal of the same name.
            env.insert(env.end(), {"-u", name});
        }
        for (auto& e : home.env("info")) env.push_back(std::move(e));
        env.insert(env.end(), c.extra.begin(), c.extra.end());
        auto daemon = start_parloxd(env);
        const bool serving = wait_until_serving(home.socket());
        const std::string log = stop_parloxd(*daemon);
        ASSERT_TRUE(serving) << c.what << "\n" << log;
        const auto choice = log.find(c.choice);
        const auto line = log.find(" INFO parloxd::startup: window tracker: WindowTracker\n");
        EXPECT_NE(choice, std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(line, std::string::npos) << c.what << "\n" << log;
        // A missing choice is npos, the largest value, and fails here too. A missing line would
        // let this pass, which is why it has its own check above.
        EXPECT_LT(choice, line) << c.what;
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
