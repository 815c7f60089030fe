// parlox config and parlox setup in a real terminal, under a private tmux
// server, on temporary HOME and XDG folders: the refusals, the frame at a
// known size, the key pages, the size message and a resize, input from
// before the first frame, the editor hand-over, and the terminal given back
// after q, SIGTERM and a crash; the restart key against a stand-in parloxd and
// a fake systemctl.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

struct PaneRun {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TmuxServer> tmux;
    fs::path config;

    std::string file(const std::string& name) const {
        const fs::path p = dir->path() / name;
        return fs::exists(p) ? read_file(p) : std::string();
    }
};

const std::string kConfig = "# my settings\n[general]\nlanguage = \"en\"\n";

// `command` runs in the pane between two readings of `stty -g`, with the
// program's pid in the file pid; the shell then waits so that the pane stays.
PaneRun start(const std::string& command, std::uint16_t width = 100, std::uint16_t height = 30,
          std::vector<std::string> extra_env = {}) {
    PaneRun run;
    run.dir = std::make_unique<TempDir>();
    const fs::path home = run.dir->path() / "home";
    run.config = home / ".config" / "parlox" / "config.toml";
    fs::create_directories(run.config.parent_path());
    write_file(run.config, kConfig);
    fs::create_directories(home / "run");
    const std::string d = run.dir->path().string();
    TmuxServer::Options o;
    o.width = width;
    o.height = height;
    o.env = private_home_env(home);
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.command = "cd " + d + "; stty -g > before; " + command + "; echo status=$?; stty -g > after; echo RUN-DONE; exec sleep 3600";
    run.tmux = std::make_unique<TmuxServer>(o);
    return run;
}

// The program started through a shell that first notes its pid.
std::string program(const std::string& binary, const std::string& args) {
    return "sh -c 'echo $$ > pid; exec " + binary + " " + args + "'";
}

void expect_given_back(PaneRun& run, const std::string& status) {
    TmuxServer& tmux = *run.tmux;
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text(status)) << tmux.last_capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
    const std::string before = run.file("before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(run.file("after"), before);
}

const std::string kHeader = "   │ parlox ▁▃▅▃▁" + std::string(67, ' ') + "config · ○  │";

bool frame_shown(TmuxServer& tmux) {
    return tmux.wait_for_line([](const std::string& line) { return line == kHeader; });
}

TEST(ParloxUnderTmux, APipeIsRefusedWithTheConfigPathAndTheTerminalUntouched) {
    PaneRun run = start("{ " + std::string(PARLOX_PATH) + " config 2> err; echo $? > code; } | cat -v > out");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    expect_given_back(run, "status=0");
    EXPECT_EQ(run.file("code"), "1\n");
    EXPECT_EQ(run.file("err"), "parlox config needs an interactive terminal. Edit ~/.config/parlox/config.toml "
                               "(reference: docs/config-reference.md), then run parlox restart.\n");
    EXPECT_EQ(run.file("out"), "") << "nothing reached the terminal: no alternate screen";
}

TEST(ParloxUnderTmux, TermDumbRefusesAndNoTermOpens) {
    PaneRun dumb = start("TERM=dumb " + std::string(PARLOX_PATH) + " config 2> err");
    ASSERT_EQ(dumb.tmux->error(), "");
    expect_given_back(dumb, "status=1");
    EXPECT_NE(dumb.file("err").find("parlox config needs an interactive terminal."), std::string::npos);

    PaneRun none = start("env -u TERM " + std::string(PARLOX_PATH) + " config");
    ASSERT_EQ(none.tmux->error(), "");
    ASSERT_TRUE(frame_shown(*none.tmux)) << none.tmux->last_capture();
    none.tmux->send_keys({"q"});
    expect_given_back(none, "status=0");
}

TEST(ParloxUnderTmux, TheFrameAndTheKeyPagesReadExactly) {
    PaneRun run = start(program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    std::vector<std::string> lines = tmux.lines();
    lines.resize(30);  // capture-pane leaves out empty rows at the end
    EXPECT_EQ(lines[0], "   ╭" + repeat("─", 92) + "╮");
    EXPECT_EQ(lines[1], kHeader);
    EXPECT_EQ(lines[2], "   │" + std::string(92, ' ') + "│");
    EXPECT_EQ(lines[28], "   ╰" + repeat("─", 92) + "╯");
    EXPECT_EQ(lines[29].find("     j/k move"), 0u) << "the Config screen's hints";

    tmux.send_keys({"?"});
    ASSERT_TRUE(tmux.wait_for_text("┏ keys ")) << tmux.last_capture();
    lines = tmux.lines();
    lines.resize(30);
    const std::string left = "   │                  ┃ ";
    const std::vector<std::string> page = {
        "j k       move, g G first and last         ", "h l       change a value, step a number; else panes",
        "H L       a number by its big step         ", "enter     pick from a list, or type a value",
        "space     flip a toggle, or the next value ", "x         back to the default              ",
        "a d       add or delete, in a list         ", "/         filter the rows; esc clears it   ",
        "tab       the other pane                   ", "w         save, then restart the daemon if idle",
        "r         restart the daemon               ", "e         edit config.toml in $EDITOR      ",
        "t         test a key row: one request, no audio", "esc       back one level, or cancel        ",
        "q         quit, asking first about unsaved edits", "?         in a picker or a hotkey dialog: its keys",
    };
    // The popup's own columns: the page list shows to the left of it.
    auto popup = [](const std::string& line) {
        std::size_t edge = std::string::npos;
        for (const char* glyph : {"┏", "┃", "┗"}) edge = std::min(edge, line.find(glyph));
        return edge == std::string::npos ? line : line.substr(edge);
    };
    EXPECT_EQ(popup(lines[6]), "┏ keys " + repeat("━", 47) + "┓                   │");
    for (std::size_t i = 0; i < page.size(); ++i) {
        std::string row = page[i];
        row.resize(51, ' ');
        EXPECT_EQ(popup(lines[7 + i]), "┃ " + row + " ┃                   │") << i;
    }
    EXPECT_EQ(popup(lines[23]), "┗" + repeat("━", 53) + "┛                   │");

    tmux.send_keys({"x"});
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : tmux.lines()) {
            if (line.find("┏ keys") != std::string::npos) return false;
        }
        return true;
    })) << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, TheSizeMessageIsCentredAndAResizeRedrawsAlone) {
    PaneRun run = start(program(PARLOX_PATH, "config"), 50, 15);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    const std::string message = "    parlox needs 60x18, this terminal is 50x15";
    ASSERT_TRUE(tmux.wait_for_line([&](const std::string& l) { return l == message; })) << tmux.last_capture();
    EXPECT_EQ(tmux.lines()[7], message);
    tmux.resize(100, 30);
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, KeysTypedBeforeTheFirstFrameAreDropped) {
    PaneRun run = start("while [ ! -e go ]; do sleep 0.05; done; " + program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    tmux.send_keys({"q"});
    write_file(run.dir->path() / "go", "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    // Had the q been read, the interface would be gone and ? would open nothing.
    tmux.send_keys({"?"});
    ASSERT_TRUE(tmux.wait_for_text("┏ keys ")) << tmux.last_capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "1");
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(eventually([&] {
        for (const std::string& line : tmux.lines()) {
            if (line.find("┏ keys") != std::string::npos) return false;
        }
        return true;
    }));
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, TheEditorGetsTheTerminalAndGivesTheScreenBack) {
    TempDir scripts;
    // The editor reads the terminal: it must run in the terminal's
    // foreground group, or the read stops it.
    const fs::path editor = scripts.path() / "append-and-fail";
    write_file(editor, "#!/bin/sh\necho 'editor ready'\nread line\necho \"# $line\" >> \"$1\"\n"
                       "touch \"$1.edited\"\nexit 1\n");
    fs::permissions(editor, fs::perms::owner_all);
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 30, {"EDITOR=" + editor.string()});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"e"});
    ASSERT_TRUE(tmux.wait_for_text("editor ready")) << tmux.last_capture();
    tmux.send_text("added in the editor");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(eventually([&] { return fs::exists(run.config.string() + ".edited"); }));
    ASSERT_TRUE(eventually([&] {
        auto lines = tmux.lines();
        lines.resize(30);
        return lines[0] == "   ╭" + repeat("─", 92) + "╮" && lines[1] == kHeader &&
               lines[28] == "   ╰" + repeat("─", 92) + "╯";
    })) << tmux.last_capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "1");
    EXPECT_EQ(read_file(run.config), kConfig + "# added in the editor\n");
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, SigtermGivesTheTerminalBackAndExitsWithOne) {
    PaneRun run = start(program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    const pid_t pid = static_cast<pid_t>(std::stol(run.file("pid")));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_given_back(run, "status=1");
    EXPECT_TRUE(tmux.wait_for_text("config failed: stopped by SIGTERM")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, ACrashGivesTheTerminalBackWithAReadableMessage) {
    PaneRun run = start(program(PARLOX_CRASH_HOST_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"F12"});
    expect_given_back(run, "status=139");
    EXPECT_TRUE(tmux.wait_for_text("parlox: fatal signal SIGSEGV")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, SetupSaysTheWizardIsNotBuiltYet) {
    PaneRun run = start(std::string(PARLOX_PATH) + " setup");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    expect_given_back(run, "status=1");
    EXPECT_TRUE(tmux.wait_for_text("setup failed: the setup wizard is not built yet")) << tmux.last_capture();
}

// ---- The restart key, against a stand-in parloxd and a fake systemctl ----

// A systemctl that notes its arguments and finds the service enabled.
fs::path fake_systemctl(const TempDir& bin) {
    const fs::path path = bin.path() / "systemctl";
    write_file(path, "#!/bin/sh\necho \"$*\" >> '" + (bin.path() / "calls.log").string() +
                         "'\ncase \"$2\" in is-enabled|restart) exit 0;; *) echo 'parlox.service enabled'; exit 0;; esac\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}


// The pane's parlox, the daemon on its socket, the fake's calls.
struct RestartRun {
    TempDir bin;
    std::unique_ptr<FakeDaemon> daemon;
    PaneRun run;

    explicit RestartRun(FakeDaemon::OnClient on_client) {
        fake_systemctl(bin);
        // Set in the command: tmux does not pass PATH on to the pane.
        run = start("PATH=" + bin.path().string() + ":\"$PATH\" " + program(PARLOX_SYSTEMD_HOST_PATH, "config"));
        daemon = std::make_unique<FakeDaemon>(run.dir->path() / "home" / "run" / "parlox.sock", std::move(on_client));
    }
    ~RestartRun() {
        run.tmux.reset();  // parlox goes before its daemon
        daemon.reset();
    }
    std::string calls() const {
        const fs::path log = bin.path() / "calls.log";
        return fs::exists(log) ? read_file(log) : std::string();
    }
};

TEST(ParloxUnderTmux, RestartSkipsADaemonThatIsDictating) {
    RestartRun r(FakeDaemon::answering(
        R"({"status":"info","info":{"version":"0.1.0","backend":"groq","features":[],"started_at":5,"state":"recording"}})"));
    TmuxServer& tmux = *r.run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("config · ●")) << tmux.last_capture();
    tmux.send_keys({"r"});
    EXPECT_TRUE(tmux.wait_for_text("restart skipped: daemon is dictating, press r later")) << tmux.last_capture();
    EXPECT_EQ(r.calls().find("restart"), std::string::npos);
    tmux.send_keys({"q"});
    expect_given_back(r.run, "status=0");
}

TEST(ParloxUnderTmux, RestartAsksAboutADaemonThatNeverAnswers) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        RestartRun r([](int, FakeDaemon& d) { d.hold_until_stopped(); });
        TmuxServer& tmux = *r.run.tmux;
        ASSERT_EQ(tmux.error(), "");
        ASSERT_TRUE(tmux.wait_for_text(" config · ")) << tmux.last_capture();
        tmux.send_keys({"r"});
        ASSERT_TRUE(tmux.wait_for_text("Restart it anyway?")) << tmux.last_capture();
        EXPECT_EQ(r.calls().find("restart"), std::string::npos);
        tmux.send_keys({yes ? "y" : "n"});
        if (yes) {
            EXPECT_TRUE(tmux.wait_for_text("daemon restarted")) << tmux.last_capture();
            EXPECT_NE(r.calls().find("--user restart parlox.service"), std::string::npos) << r.calls();
        } else {
            EXPECT_TRUE(tmux.wait_for_text("restart skipped: daemon is not answering")) << tmux.last_capture();
            EXPECT_EQ(r.calls().find("restart"), std::string::npos) << r.calls();
        }
        tmux.send_keys({"q"});
        expect_given_back(r.run, "status=0");
    }
}

}  // namespace
}  // namespace parlox::testing
