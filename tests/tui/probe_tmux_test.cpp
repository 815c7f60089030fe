// The toolkit in a real terminal: the probe program under a private tmux
// server. Keys sent by tmux's own names come back as the events and Keys the
// probe lists; a resize redraws by itself; and every way out (q, a crash,
// SIGTERM) leaves the main screen on, the terminal modes as they were and the
// cursor visible.
#include <signal.h>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace parlox::testing {
namespace {

struct ProbeRun {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TmuxServer> tmux;
};

// The probe in a pane, between two readings of `stty -g`; the shell then
// waits, so that the pane stays alive to be read (the server's end stops it).
ProbeRun start_probe(const std::string& args, std::uint16_t width = 60, std::uint16_t height = 20) {
    ProbeRun run;
    run.dir = std::make_unique<TempDir>();
    const std::string d = run.dir->path().string();
    TmuxServer::Options o;
    o.width = width;
    o.height = height;
    o.env = {"LANG=C.UTF-8", "LC_ALL=", "NO_COLOR="};
    o.command = "stty -g > " + d + "/before; " + TUI_PROBE_PATH + " " + args + "; echo status=$?; stty -g > " + d +
                "/after; echo PROBE-DONE; exec sleep 3600";
    run.tmux = std::make_unique<TmuxServer>(o);
    return run;
}

pid_t probe_pid(TmuxServer& tmux) {
    for (const std::string& line : tmux.lines()) {
        const std::size_t at = line.find(" pid ");
        if (line.starts_with("tui_probe") && at != std::string::npos) return static_cast<pid_t>(std::stol(line.substr(at + 5)));
    }
    return -1;
}

// What the terminal is like once the probe has ended, whichever way.
void expect_terminal_given_back(ProbeRun& run, const std::string& status) {
    TmuxServer& tmux = *run.tmux;
    ASSERT_TRUE(tmux.wait_for_text("PROBE-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text(status)) << tmux.last_capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
    const std::string before = read_file(run.dir->path() / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(run.dir->path() / "after"), before);
}

struct KeyRow {
    std::vector<std::string> keys;  // tmux key names, or the text after "-l"
    std::string mode0;
    std::string mode1;
};

TEST(ProbeUnderTmux, KeysListTheirEventsAndKeysInModes0And1) {
    const KeyRow rows[] = {
        {{"C-c"}, "Ctrl+'c' => Quit", "Ctrl+'c' => Quit"},
        {{"M-q"}, "Alt+'q' => Quit", "Alt+'q' => None"},
        {{"Escape"}, "Esc => Esc", "Esc => Esc"},
        {{"S-Left"}, "Shift+Left => ShiftLeft", "Shift+Left => Left"},
        {{"C-Left"}, "Ctrl+Left => None", "Ctrl+Left => None"},
        {{"NPage"}, "PageDown => PageDown", "PageDown => None"},
        {{"BTab"}, "Shift+BackTab => NextField", "Shift+BackTab => None"},
        {{"-l", "é"}, "'é' => None", "'é' => 'é'"},
        {{"-l", "中"}, "'中' => None", "'中' => '中'"},
        {{"F5"}, "F5 => None", "F5 => None"},
    };
    for (const int mode : {0, 1}) {
        ProbeRun run = start_probe("--mode " + std::to_string(mode));
        TmuxServer& tmux = *run.tmux;
        ASSERT_EQ(tmux.error(), "");
        ASSERT_TRUE(tmux.wait_for_text("tui_probe mode " + std::to_string(mode))) << tmux.last_capture();
        std::vector<std::string> expected;
        for (const KeyRow& row : rows) {
            if (row.keys.front() == "-l") {
                tmux.send_text(row.keys.back());
            } else {
                tmux.send_keys(row.keys);
            }
            const std::string& line = mode == 0 ? row.mode0 : row.mode1;
            expected.push_back(line);
            // One key at a time: an Escape followed at once by a key would be Alt with it.
            ASSERT_TRUE(tmux.wait_for_line([&](const std::string& l) { return l == line; }))
                << "mode " << mode << ", " << row.keys.back() << "\n" << tmux.last_capture();
        }
        // Nothing else was decoded, and in this order.
        std::vector<std::string> listed;
        const std::vector<std::string> lines = tmux.lines();
        for (std::size_t i = 5; i < lines.size(); ++i) {
            if (!lines[i].empty()) listed.push_back(lines[i]);
        }
        EXPECT_EQ(listed, expected) << tmux.last_capture();
        tmux.send_keys({"q"});
        expect_terminal_given_back(run, "status=0");
    }
}

TEST(ProbeUnderTmux, AResizeRedrawsWithNoKeyPressed) {
    ProbeRun run = start_probe("");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("size 60x20")) << tmux.last_capture();
    tmux.resize(100, 30);
    ASSERT_TRUE(tmux.wait_for_text("size 100x30")) << tmux.last_capture();
    // At the new width the popup has room.
    EXPECT_TRUE(tmux.wait_for_text("┏ popup")) << tmux.last_capture();
    for (const std::string& line : tmux.lines()) EXPECT_EQ(line.find("Resize(100x30) =>"), std::string::npos);
    tmux.send_keys({"q"});
    expect_terminal_given_back(run, "status=0");
}

TEST(ProbeUnderTmux, ACrashGivesTheTerminalBackWithItsMessage) {
    ProbeRun run = start_probe("--crash-switch");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("tui_probe mode 0")) << tmux.last_capture();
    tmux.send_keys({"!"});
    expect_terminal_given_back(run, "status=139");
    EXPECT_TRUE(tmux.wait_for_text("tui_probe: fatal signal SIGSEGV")) << tmux.last_capture();
}

TEST(ProbeUnderTmux, SigtermGivesTheTerminalBack) {
    ProbeRun run = start_probe("");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("tui_probe mode 0")) << tmux.last_capture();
    const pid_t pid = probe_pid(tmux);
    ASSERT_GT(pid, 0) << tmux.last_capture();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_terminal_given_back(run, "status=143");
}

}  // namespace
}  // namespace parlox::testing
