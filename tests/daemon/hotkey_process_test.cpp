// parloxd with hotkeys configured: the binding lines, the watcher's first
// search, and the socket still served meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "build_paths.hpp"
#include "daemon_fixture.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;

// Lines until one holds `text` (that one included), within the limit.
std::string read_until(parlox::testing::ChildProcess& p, const std::string& text, std::chrono::milliseconds limit) {
    // Collects what was read even when the text never comes; the caller's own assertions then fail
    // with that log in hand.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The remaining time is worked out anew for each line, so the limit covers the whole wait.
        // With 10 s allowed and 4 s spent, the next read gets 6 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = p.read_line(left);
        if (!line) break;
        out += *line + "\n";
        if (line->find(text) != std::string::npos) break;
    }
    return out;
}

TEST(HotkeyDaemon, LogsTheBindingsAndTheWatchersFirstSearchWhileServing) {
    DaemonHome home;
    fs::create_directories(home.root() / "config" / "parlox");
    // One binding is good and one has an unknown modifier, which shows that a bad entry is
    // reported without stopping the other.
    parlox::testing::write_file(home.root() / "config" / "parlox" / "config.toml",
                                "[hotkeys]\ntoggle = \"Super+D\"\ncancel = \"Nope+X\"\n");
    auto daemon = start_parloxd(home.env("info"));
    // Every line of the watcher's first search names devices; no binding line does.
    std::string log = read_until(*daemon, "device", 10s);
    // Kept in a variable and checked after the daemon has stopped, so a failure prints the
    // complete log.
    const bool serving = wait_until_serving(home.socket());
    ProcessOptions status;
    status.argv = {PARLOX_PATH, "status"};
    status.env = home.env();
    status.timeout = 20s;
    const auto answered = run_process(status);
    log += stop_parloxd(*daemon);
    EXPECT_TRUE(serving) << log;
    ASSERT_TRUE(answered) << answered.error().full_text();
    EXPECT_EQ(answered->exit_code, 0) << answered->err;
    EXPECT_FALSE(answered->out.empty());

    const auto bound = log.find("INFO parloxd::hotkey: hotkey: toggle = Super+D");
    const auto invalid = log.find(
        "WARN parloxd::hotkey: invalid cancel hotkey 'Nope+X': unknown modifier 'Nope' in hotkey 'Nope+X'. "
        "Valid: Super, Alt, Ctrl, Shift");
    // A machine without /dev/input, such as a container, gets the retry line instead of one that
    // names devices, so the expected text follows the machine.
    const std::string first = fs::exists("/dev/input")
                                  ? std::string("device")
                                  : "INFO parloxd::hotkey: failed to enumerate input devices (attempt 1/10): "
                                    "/dev/input does not exist \u2014 retrying in 1s";
    // Searching from the refusal onward proves the order and ignores an earlier "device". If the
    // refusal is missing, the search starts at 0 and the assertion on it reports the problem.
    const auto searched = log.find(first, invalid == std::string::npos ? 0 : invalid);
    ASSERT_NE(bound, std::string::npos) << log;
    ASSERT_NE(invalid, std::string::npos) << log;
    EXPECT_LT(bound, invalid) << log;
    EXPECT_NE(searched, std::string::npos) << log;
    // If the listening line is missing, find gives npos, the largest value, and the comparison
    // fails as it should.
    EXPECT_LT(log.find("listening on "), bound) << log;
}

TEST(HotkeyDaemon, OnlyTheAgentsThatResolvedAreBound) {
    DaemonHome home;
    const fs::path project = home.root() / "project";
    fs::create_directories(project);
    fs::create_directories(home.root() / "config" / "parlox");
    // Values are pasted between quotes without escaping, so names and paths passed in must hold no
    // quote or backslash.
    const auto agent = [&](const std::string& name, const fs::path& dir, const std::string& hotkey) {
        return "[[agents]]\nname = \"" + name + "\"\nharness = \"codex\"\ncommand = \"/bin/true\"\ndir = \"" +
               dir.string() + "\"\nhotkey = \"" + hotkey + "\"\n";
    };
    // Three entries must not bind: a refused name, a missing directory and a blank hotkey. The
    // good one comes last, so a bad entry that stopped the rest would be noticed.
    parlox::testing::write_file(home.root() / "config" / "parlox" / "config.toml",
                                agent("My-Agent", project, "Super+F10") + agent("gone", home.root() / "missing", "Super+F11") +
                                    agent("c1", project, "   ") + agent("coder", project, "Super+F12"));
    auto daemon = start_parloxd(home.env("info"));
    // This is the one binding expected here, so its line is what to wait for.
    std::string log = read_until(*daemon, "hotkey: agent 'coder' hotkey = Super+F12", 20s);
    const bool serving = wait_until_serving(home.socket());
    log += stop_parloxd(*daemon);
    EXPECT_TRUE(serving) << log;
    EXPECT_NE(log.find("INFO parloxd::hotkey: hotkey: agent 'coder' hotkey = Super+F12"), std::string::npos) << log;
    // The refusals are the configuration check's; the table binds nothing of theirs.
    EXPECT_NE(log.find("[[agents]] name 'My-Agent' is skipped"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The configuration check names the skipped agents in its own lines, so just the hotkey
        // lines are searched.
        if (line.find("parloxd::hotkey") == std::string::npos) continue;
        // The short names are matched with their quotes, so that ordinary words in a line cannot
        // match. The blank hotkey has no key name to look for.
        for (const char* unbound : {"My-Agent", "'gone'", "'c1'", "Super+F10", "Super+F11"}) {
            EXPECT_EQ(line.find(unbound), std::string::npos) << line;
        }
    }
}

TEST(HotkeyDaemon, WithoutHotkeysNoWatcherRuns) {
    DaemonHome home;
    // No config is written, and the debug level is used so that even a minor line from the hotkey
    // code would show up.
    auto daemon = start_parloxd(home.env("debug"));
    const bool serving = wait_until_serving(home.socket());
    const std::string log = stop_parloxd(*daemon);
    EXPECT_TRUE(serving) << log;
    EXPECT_EQ(log.find("parloxd::hotkey"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlox::daemon::testing
