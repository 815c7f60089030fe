// parloxd makes its XTEST injector at start-up on a private X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "../daemon_fixture.hpp"
#include "support/xvfb.hpp"

namespace parlox::daemon::testing {
namespace {

// Needs a real Xvfb, since the daemon probes and opens the display itself. The daemon runs as a
// child process, so its log is the only evidence of which injector it made.
TEST(DaemonInjection, MakesTheConfiguredInjectorAndProbesTheKeyboardsAtStart) {
    if (!parlox::testing::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    parlox::testing::Xvfb xvfb;
    DaemonHome home;
    std::filesystem::create_directories(home.root() / "config" / "parlox");
    std::ofstream(home.root() / "config" / "parlox" / "config.toml") << "[input]\nbackend = \"xtest\"\n";
    std::vector<std::string> env = {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + xvfb.display()};
    // The fixture's own WAYLAND_DISPLAY assignment is dropped, so the variable appears only in the
    // `-u` pair at the front and the daemon sees just the X display.
    for (auto& e : home.env("info,parloxd::injection=debug"))
        if (!e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));

    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_until_serving(home.socket()));
    // Both warm-ups run beside the start, on the blocking pool.
    const char* const expected[] = {" INFO parloxd::injection: using X11 XTEST injection backend\n",
                                    " INFO parloxd::injection: virtual keyboard initialized\n",
                                    " DEBUG parloxd::injection: modifier probe: 0 keyboard(s) cached in "};
    auto all_seen = [&](const std::string& log) {
        return std::ranges::all_of(expected, [&](const char* line) { return log.find(line) != std::string::npos; });
    };
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The expected lines may come in either order, so the whole log is searched after each read. A
    // read waits up to 1 s, so a quiet daemon delays the deadline check by at most that much.
    while (!all_seen(log) && std::chrono::steady_clock::now() < deadline) {
        auto line = daemon->read_line(1s);
        // The line feed is put back because two of the expected strings end in one.
        if (line) log += *line + "\n";
    }
    const auto status = request(home.socket(), R"({"cmd":"status"})");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\"status\":\"ok\""), std::string::npos) << *status;
    // Lines written during shutdown are added too, so the check for warnings below covers the
    // whole run.
    log += stop_parloxd(*daemon);
    for (const char* line : expected) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("WARN parloxd::injection"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlox::daemon::testing
