// The start-up's desktop steps in process: the session-bus check and the
// profile names for the tray.
#include <gtest/gtest.h>

#include "daemon/desktop_start.hpp"
#include "runtime/runtime.hpp"
#include "support/dbus_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

namespace parlox::daemon {
namespace {

using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;

// An empty argument leaves c.hooks unset, which is not the same as hooks present with
// media_auto_pause false; the bus check has to be skipped in both cases.
config::Config with_hooks(std::optional<bool> media_auto_pause) {
    config::Config c;
    if (media_auto_pause) c.hooks = config::HooksConfig{.media_auto_pause = *media_auto_pause};
    return c;
}

// The start-up's lines, without time stamps and targets.
std::vector<std::string> startup_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
        const auto at = m.find("parloxd::startup: ");
        // The level is padded to five characters and may begin with a space, so the search for its
        // end starts at index 1. The prefix is 18 characters long: " INFO parloxd::startup: D-Bus
        // session bus: available" becomes " INFO D-Bus session bus: available". Lines from other
        // targets are dropped.
        if (at != std::string::npos) out.push_back(m.substr(0, m.find(' ', 1)) + " " + m.substr(at + 18));
    }
    return out;
}

TEST(SessionBusCheck, SaysInWordsWhatIsMissing) {
    if (!parlox::testing::DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    parlox::testing::DbusDaemon bus;
    TempDir empty;
    runtime::Runtime rt;
    // Before the runtime goes: closing it ends the attempt still waiting on it.
    parlox::testing::SilentSocket hung;
    // The folder exists but holds no bus, so this attempt fails with FileNotFound instead of
    // running into the limit.
    const std::string missing = "unix:path=" + (empty.path() / "bus").string();
    struct Case {
        config::Config config;
        std::string address;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {with_hooks(true), bus.address(), {" INFO D-Bus session bus: available"}},
        {with_hooks(true), missing,
         {" WARN D-Bus session bus unavailable: org.freedesktop.DBus.Error.FileNotFound: Failed to open bus (No such "
          "file or directory)",
          " WARN MPRIS media pause will not work.",
          " WARN Install dbus-broker or dbus-daemon and ensure DBUS_SESSION_BUS_ADDRESS is set."}},
        {with_hooks(true), hung.address(),
         {" WARN D-Bus session bus connection timed out (5 s)", " WARN MPRIS media pause will not work.",
          " WARN Ensure dbus-broker or dbus-daemon is running and DBUS_SESSION_BUS_ADDRESS is set."}},
        // No check at all: the hung bus is never asked.
        {with_hooks(false), hung.address(), {}},
        {with_hooks(std::nullopt), hung.address(), {}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps its lines out of the next comparison, which is
        // exact: the cases without a check expect no line at all.
        LogCapture log("info");
        const auto began = std::chrono::steady_clock::now();
        // The 300 ms limit keeps the hung case short. The expected warning still reads 5 s,
        // because its wording does not follow the limit passed in.
        rt.block_on(check_session_bus(c.config, rt.blocking(), {.address = c.address, .limit = 300ms}));
        EXPECT_EQ(startup_lines(log), c.lines) << c.address;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    }
}

TEST(ProfileNames, EveryProblemIsWarnedAbout) {
    TempDir dir;
    const auto profiles = dir / "profiles";
    {
        // The folder does not exist yet, which counts as having no profiles and gives no warning.
        LogCapture log("info");
        EXPECT_TRUE(list_profile_names(profiles).empty());
        EXPECT_TRUE(startup_lines(log).empty());
    }
    std::filesystem::create_directories(profiles);
    // work.toml is created before home.toml, yet the names come back sorted and without their
    // extension. The warnings are expected in name order too, "bad name.toml" before "notes.txt".
    for (const char* f : {"work.toml", "home.toml", "notes.txt", "bad name.toml"})
        parlox::testing::write_file(profiles / f, "");
    {
        LogCapture log("info");
        EXPECT_EQ(list_profile_names(profiles), (std::vector<std::string>{"home", "work"}));
        const auto lines = startup_lines(log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind(" WARN skipped profiles/bad name.toml: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], " WARN skipped profiles/notes.txt: not a .toml file");
    }
    // A file in the way of the folder.
    const auto in_the_way = dir / "file";
    // Unlike a missing folder, a path that exists but is not a folder gives a warning along with
    // the empty list.
    parlox::testing::write_file(in_the_way, "");
    {
        LogCapture log("info");
        EXPECT_TRUE(list_profile_names(in_the_way).empty());
        EXPECT_EQ(startup_lines(log),
                  (std::vector<std::string>{" WARN cannot read " + in_the_way.string() + ": Not a directory"}));
    }
}

}  // namespace
}  // namespace parlox::daemon
