// parlox config and parlox setup in a real terminal, under a private tmux
// server, on temporary HOME and XDG folders: the refusals, the frame at a
// known size, the key pages, the size message and a resize, input from
// before the first frame, the editor hand-over, and the terminal given back
// after q, SIGTERM and a crash, and while stopped; the restart key against a stand-in parloxd and
// a fake systemctl; Home, History and Profiles against fake daemons.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"
#include "support/tmux.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;

// Counts pieces, not bytes or columns. "─" takes three bytes in UTF-8, so repeat("─", 92) is a
// 276-byte string that covers 92 columns. With n at zero or below, the loop never runs and the
// result is empty.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Polls `condition` every 20 ms until it holds or `limit` runs out. It serves what a wait for text
// cannot express: a file appearing, a tmux flag changing, or text going away. The condition may
// run many times, so it should only look at things and change nothing.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit honest when the system's wall clock is set while a test
    // runs.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline. A condition that came true during the final sleep still
    // counts, and on a loaded machine a thread that overslept does not fail for that alone.
    return condition();
}

// One pane and the folder it works in. Both are held by unique_ptr, so start() can return the
// whole thing by value and RestartRun can fill its own later. `tmux` is declared after `dir` and
// so is destroyed before it: the server object goes while the folder object is still alive.
struct PaneRun {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TmuxServer> tmux;
    fs::path config;

    // A file that is not there reads as empty, so tests can poll for one the pane has yet to
    // write. The price is that missing and empty look the same, which is why expect_given_back
    // also checks that "before" holds something.
    std::string file(const std::string& name) const {
        const fs::path p = dir->path() / name;
        return fs::exists(p) ? read_file(p) : std::string();
    }
};

// The opening comment line makes a rewrite visible: a test that compares config.toml with this
// text fails if the comment is lost, even when the settings stay equal. The final newline lets the
// editor test expect its added line simply after it.
const std::string kConfig = "# my settings\n[general]\nlanguage = \"en\"\n";
// What setup writes from groq, a typed key, de and the rest as offered.
// groq is the default back end, so only what differs from the defaults is
// written, with the key.
const std::string kSetupWritten =
    "[general]\nlanguage = \"de\"\nremove_filler_words = true\naudio_feedback = true\n\n[groq]\n"
    "api_key = \"gsk_typed_secret_1234\"\n";

// `command` runs in the pane between two readings of `stty -g`, with the
// program's pid in the file pid; the shell then waits so that the pane stays.
// `files` (paths under the run's folder, and their bytes) are there before the pane starts.
PaneRun start(const std::string& command, std::uint16_t width = 100, std::uint16_t height = 30,
          std::vector<std::string> extra_env = {},
          const std::vector<std::pair<std::string, std::string>>& files = {}, bool with_config = true) {
    PaneRun run;
    run.dir = std::make_unique<TempDir>();
    for (const auto& [path, bytes] : files) {
        // Only the folders above the file are made, so a path may be nested as deep as a test
        // likes. With "home/.config/parlox/config.toml/in-the-way", config.toml itself becomes a
        // folder, which is how one test gets a configuration that cannot be read.
        fs::create_directories((run.dir->path() / path).parent_path());
        write_file(run.dir->path() / path, bytes);
    }
    const fs::path home = run.dir->path() / "home";
    run.config = home / ".config" / "parlox" / "config.toml";
    // Made even when `with_config` is false, so a run without a configuration still has the folder
    // and lacks only the file.
    fs::create_directories(run.config.parent_path());
    // Comes after `files` were written. A test that brings its own config.toml through `files` has
    // to pass false for `with_config`, or kConfig is written to the same path afterwards.
    if (with_config) write_file(run.config, kConfig);
    // The fake daemons put their socket at home/run/parlox.sock, and a socket can only be created
    // in a folder that exists.
    fs::create_directories(home / "run");
    const std::string d = run.dir->path().string();
    TmuxServer::Options o;
    o.width = width;
    o.height = height;
    o.env = private_home_env(home);
    // These variables go to the tmux server. PATH is not set this way: the tests that need their
    // own PATH write it into `command`, in front of the program.
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    // The order matters. The cd makes relative names such as before, pid and err land in the run's
    // folder. status=$? has to follow the command directly, since the next stty would replace $?.
    // The parts are joined with semicolons, so a failing program still gets its second stty
    // reading. RUN-DONE is printed once "after" is complete, which makes it the signal that both
    // files can be read. The final sleep keeps the pane alive for captures.
    o.command = "cd " + d + "; stty -g > before; " + command + "; echo status=$?; stty -g > after; echo RUN-DONE; exec sleep 3600";
    run.tmux = std::make_unique<TmuxServer>(o);
    return run;
}

// The program started through a shell that first notes its pid.
std::string program(const std::string& binary, const std::string& args) {
    // exec replaces the inner shell with the program under the same pid, so the number in the file
    // is parlox's own and a signal sent to it reaches parlox, not a shell around it. The single
    // quotes keep the pane's shell from putting its own pid in place of $$, so neither `binary`
    // nor `args` may hold a single quote.
    return "sh -c 'echo $$ > pid; exec " + binary + " " + args + "'";
}

// The closing check of most tests, to be called once something has made the program end. `status`
// is the text the pane's shell prints, with 128 plus the signal number for a program killed by a
// signal. An ASSERT that fails in here leaves only this function, not the test that called it.
void expect_given_back(PaneRun& run, const std::string& status) {
    TmuxServer& tmux = *run.tmux;
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text(status)) << tmux.last_capture();
    // tmux keeps these two flags for the pane: alternate_on is 0 once the program has left the
    // alternate screen, and cursor_flag is 1 while the cursor is visible.
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
    const std::string before = run.file("before");
    // Without this, two missing files would both read as empty and the comparison below would
    // pass.
    EXPECT_FALSE(before.empty());
    // `stty -g` prints the terminal's settings as one line, so equal text means that echo, line
    // editing and the other modes are back as they were, with no need to check them one by one.
    EXPECT_EQ(run.file("after"), before);
}

// The header row at 100 columns with no daemon. Between the borders are 92 columns: 13 for the
// name and its bars, 67 spaces, and 12 for the screen's name and the hollow dot. Tests with a
// running fake daemon look for "●" in its place.
const std::string kHeader = "   │ parlox ▁▃▅▃▁" + std::string(67, ' ') + "config · ○  │";

// Compares a whole row, not a part of one, so it holds only for the Config screen drawn at 100
// columns with no daemon answering. That is why it also serves after a resize or a return from the
// editor, where a half-drawn row must not pass.
bool frame_shown(TmuxServer& tmux) {
    return tmux.wait_for_line([](const std::string& line) { return line == kHeader; });
}

TEST(ParloxUnderTmux, APipeIsRefusedWithTheConfigPathAndTheTerminalUntouched) {
    // The braces note parlox's own exit code in "code", because a pipeline's status is that of its
    // last command, here cat. So the run ends with status=0 although parlox returned 1. `cat -v`
    // would spell an escape byte as ^[, so a terminal sequence sent down the pipe would be
    // readable in "out".
    PaneRun run = start("{ " + std::string(PARLOX_PATH) + " config 2> err; echo $? > code; } | cat -v > out");
    TmuxServer& tmux = *run.tmux;
    // Checked at the start of the tests, so that a tmux server that did not come up is reported as
    // such and not as a wait for text that ran out.
    ASSERT_EQ(tmux.error(), "");
    expect_given_back(run, "status=0");
    EXPECT_EQ(run.file("code"), "1\n");
    // Compared in full, since this text is all the user gets. The path is shown with ~ although
    // HOME is a temporary folder here.
    EXPECT_EQ(run.file("err"), "parlox config needs an interactive terminal. Edit ~/.config/parlox/config.toml "
                               "(reference: docs/config-reference.md), then run parlox restart.\n");
    EXPECT_EQ(run.file("out"), "") << "nothing reached the terminal: no alternate screen";
}

// Two runs side by side: TERM=dumb is refused with status 1, while a missing TERM still opens the
// interface. A change that treats an unset TERM like a dumb one breaks the second half.
TEST(ParloxUnderTmux, TermDumbRefusesAndNoTermOpens) {
    PaneRun dumb = start("TERM=dumb " + std::string(PARLOX_PATH) + " config 2> err");
    ASSERT_EQ(dumb.tmux->error(), "");
    expect_given_back(dumb, "status=1");
    EXPECT_NE(dumb.file("err").find("parlox config needs an interactive terminal."), std::string::npos);

    // tmux sets TERM for its panes, so it has to be removed in the command itself, right before
    // parlox starts.
    PaneRun none = start("env -u TERM " + std::string(PARLOX_PATH) + " config");
    ASSERT_EQ(none.tmux->error(), "");
    ASSERT_TRUE(frame_shown(*none.tmux)) << none.tmux->last_capture();
    none.tmux->send_keys({"q"});
    expect_given_back(none, "status=0");
}

// Fixes the exact text of the frame at 100 by 30 and of the key page over it. Rows are counted
// from 0, so a line added to the page or a change of the margins moves the indexes used below.
TEST(ParloxUnderTmux, TheFrameAndTheKeyPagesReadExactly) {
    PaneRun run = start(program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    std::vector<std::string> lines = tmux.lines();
    lines.resize(30);  // capture-pane leaves out empty rows at the end
    // Three columns of margin, a corner, 92 columns of line and the other corner make 97 of the
    // 100 columns, which leaves three on the right.
    EXPECT_EQ(lines[0], "   ╭" + repeat("─", 92) + "╮");
    EXPECT_EQ(lines[1], kHeader);
    EXPECT_EQ(lines[2], "   │" + std::string(92, ' ') + "│");
    // The box ends one row above the bottom, and row 29, the last of the 30, is left for the
    // hints.
    EXPECT_EQ(lines[28], "   ╰" + repeat("─", 92) + "╯");
    // find() returning 0 means that the row begins with this text; what follows it on the row is
    // not fixed here.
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
        // npos is the largest value of its type, so it works as "nothing found yet": min() takes
        // the first real position, and a glyph that is not in the line can never win. A line with
        // none of the three comes back whole, so a failed comparison shows what was really there.
        std::size_t edge = std::string::npos;
        for (const char* glyph : {"┏", "┃", "┗"}) edge = std::min(edge, line.find(glyph));
        // The cut falls on the first byte of a box glyph, so no multi-byte character is split.
        return edge == std::string::npos ? line : line.substr(edge);
    };
    // The title row and the rows below it must agree on 53 columns inside the box: here a space,
    // "keys", a space and 47 line pieces; below, 51 columns of text with a space on either side.
    EXPECT_EQ(popup(lines[6]), "┏ keys " + repeat("━", 47) + "┓                   │");
    for (std::size_t i = 0; i < page.size(); ++i) {
        std::string row = page[i];
        // Pads by bytes, which equals columns only because the page's text is plain ASCII. An
        // entry longer than 51 would be cut here, so a longer text needs a wider box in the
        // expectations as well.
        row.resize(51, ' ');
        EXPECT_EQ(popup(lines[7 + i]), "┃ " + row + " ┃                   │") << i;
    }
    // The 16 entries fill rows 7 to 22, which puts the bottom border on row 23. A key added to the
    // page has to move this index too.
    EXPECT_EQ(popup(lines[23]), "┗" + repeat("━", 53) + "┛                   │");

    // On the Config screen x sets a row back to its default. With the page open it is expected to
    // close the page, and the q below then has to quit without a question about unsaved edits.
    tmux.send_keys({"x"});
    // Waiting for something to disappear needs the whole screen each time: one row that still
    // shows the title means that the page is open.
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
    // The text is 42 columns wide, so on 50 columns four are left on each side, which gives the
    // four leading spaces. Row 7 is the middle of the 15 rows counted from 0.
    const std::string message = "    parlox needs 60x18, this terminal is 50x15";
    ASSERT_TRUE(tmux.wait_for_line([&](const std::string& l) { return l == message; })) << tmux.last_capture();
    EXPECT_EQ(tmux.lines()[7], message);
    // No key is sent between the resize and the wait, so the frame that appears can only come from
    // the change of size.
    tmux.resize(100, 30);
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, KeysTypedBeforeTheFirstFrameAreDropped) {
    // The loop holds parlox back until the file "go" exists, which gives the test a stretch of
    // time in which keys reach the terminal but no program reads them.
    PaneRun run = start("while [ ! -e go ]; do sleep 0.05; done; " + program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    // Sent before "go" is written, so the q is typed while parlox has certainly not started. The
    // other order would make this a race.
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
    // The same key that was dropped earlier now quits, which shows that only the early input was
    // thrown away and the keyboard works as usual after the first frame.
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, TheEditorGetsTheTerminalAndGivesTheScreenBack) {
    TempDir scripts;
    // The editor reads the terminal: it must run in the terminal's
    // foreground group, or the read stops it.
    const fs::path editor = scripts.path() / "append-and-fail";
    // The script prints a marker, reads one line from the terminal, appends it as a TOML comment
    // and only then creates the .edited file, so that file's presence means the append is done. It
    // ends with 1, so the test also covers an editor that reports failure: the screen has to come
    // back all the same.
    write_file(editor, "#!/bin/sh\necho 'editor ready'\nread line\necho \"# $line\" >> \"$1\"\n"
                       "touch \"$1.edited\"\nexit 1\n");
    fs::permissions(editor, fs::perms::owner_all);
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 30, {"EDITOR=" + editor.string()});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"e"});
    // The text must not be typed before this. Until the editor has the terminal, the letters would
    // go to parlox as keys.
    ASSERT_TRUE(tmux.wait_for_text("editor ready")) << tmux.last_capture();
    tmux.send_text("added in the editor");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(eventually([&] { return fs::exists(run.config.string() + ".edited"); }));
    // The top border, the header and the bottom border are checked in one capture, so text the
    // editor left on the screen cannot hide in a partly drawn frame. resize(30) comes first
    // because a short capture would otherwise be indexed past its end.
    ASSERT_TRUE(eventually([&] {
        auto lines = tmux.lines();
        lines.resize(30);
        return lines[0] == "   ╭" + repeat("─", 92) + "╮" && lines[1] == kHeader &&
               lines[28] == "   ╰" + repeat("─", 92) + "╯";
    })) << tmux.last_capture();
    EXPECT_EQ(tmux.display("#{alternate_on}"), "1");
    // kConfig's own bytes have to be there unchanged in front of the new line: handing the file to
    // the editor must not make parlox rewrite it.
    EXPECT_EQ(read_file(run.config), kConfig + "# added in the editor\n");
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, SigtermGivesTheTerminalBackAndExitsWithOne) {
    PaneRun run = start(program(PARLOX_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    // Read only after the frame is up. By then the shell in program() has written its pid, while
    // an earlier read could give an empty string, on which std::stol throws.
    const pid_t pid = static_cast<pid_t>(std::stol(run.file("pid")));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Status 1, not 143 (128 plus 15 for SIGTERM): parlox takes the signal, gives the terminal
    // back and exits by itself instead of dying from it.
    expect_given_back(run, "status=1");
    EXPECT_TRUE(tmux.wait_for_text("config failed: stopped by SIGTERM")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, AStopGivesTheScreenBackUntilContinued) {
    // A shell with job control, as at a prompt: parlox runs as its own job,
    // which a stop hands back to the shell; the file "cont" makes it fg it.
    PaneRun run = start("set -m; " + program(PARLOX_PATH, "config") +
                        "; echo stopped=$?; while [ ! -e cont ]; do sleep 0.05; done; fg");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    const pid_t pid = static_cast<pid_t>(std::stol(run.file("pid")));
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    // Stopped with the shell's screen and a visible cursor.
    ASSERT_TRUE(tmux.wait_for_text("stopped=148")) << tmux.last_capture();
    // The shell's 148 is 128 plus 20, the number of SIGTSTP on Linux. This asks about the process
    // itself as well, since a program that only left the screen and ran on would not be stopped.
    EXPECT_TRUE(process_stopped(pid));
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
    // Lets the waiting shell run fg, which gives the job the terminal again and continues it.
    write_file(run.dir->path() / "cont", "");
    ASSERT_TRUE(eventually([&] { return tmux.display("#{alternate_on}") == "1"; })) << tmux.last_capture();
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    // The cursor was made visible for the shell while parlox was stopped, so it has to be hidden
    // again and not merely left as the stop set it.
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "0");
    tmux.send_keys({"q"});
    // $? is now the status of fg, which is that of the job it waited for, so this is still
    // parlox's own exit status.
    expect_given_back(run, "status=0");
}

// parlox run by a script, as a make target runs it: the stop from outside
// reaches the script and parlox together, and the shell takes the terminal
// back as soon as the script has stopped, maybe before parlox gave it back.
TEST(ParloxUnderTmux, AStoppedScriptThatRunsItComesBackWhole) {
    // The echo on a second line keeps the script's shell alive as parlox's parent and as the
    // leader of the job's process group. It also proves the script went on: EXIT:0 can only be
    // printed after parlox has returned to it.
    const std::string script = "sh -c 'echo $$ > pid; exec " + std::string(PARLOX_PATH) + " config'\necho EXIT:$?\n";
    // The shell notes the stop in a file: on the screen it may come before
    // parlox leaves the alternate screen, and go with it.
    PaneRun run = start("set -m; sh ./wrapper; echo $? > stopped; while [ ! -e cont ]; do sleep 0.05; done; fg", 100,
                        30, {}, {{"wrapper", script}});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    const pid_t pid = static_cast<pid_t>(std::stol(run.file("pid")));
    // Reads the job's group from parlox's pid. The two numbers have to differ, otherwise parlox
    // would lead the job and the test would repeat the one above.
    const pid_t group = ::getpgid(pid);
    ASSERT_GT(group, 0);
    ASSERT_NE(group, pid);  // the script leads the job
    // A negative pid sends the signal to the whole group, so the script and parlox are both told
    // to stop, as with a stop typed at the keyboard.
    ASSERT_EQ(::kill(-group, SIGTSTP), 0);
    ASSERT_TRUE(eventually([&] { return run.file("stopped") == "148\n"; })) << run.file("stopped");
    // Polled and not read once, because the shell may note the stop before parlox has left the
    // alternate screen.
    EXPECT_TRUE(eventually([&] { return tmux.display("#{alternate_on}") == "0"; }));
    write_file(run.dir->path() / "cont", "");
    ASSERT_TRUE(eventually([&] { return tmux.display("#{alternate_on}") == "1"; })) << tmux.last_capture();
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    // Its keys are its own again: q quits.
    tmux.send_keys({"q"});
    // Shows that the script was continued along with parlox and ran its last line.
    ASSERT_TRUE(tmux.wait_for_text("EXIT:0")) << tmux.last_capture();
    expect_given_back(run, "status=0");
}

// Runs the crash host, whose main arms the crash switch before it hands over to the normal entry
// point, so the rest of the program is the usual parlox.
TEST(ParloxUnderTmux, ACrashGivesTheTerminalBackWithAReadableMessage) {
    PaneRun run = start(program(PARLOX_CRASH_HOST_PATH, "config"));
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(frame_shown(tmux)) << tmux.last_capture();
    tmux.send_keys({"F12"});
    // 139 is 128 plus 11, SIGSEGV: the process has to die from the signal itself. A handler that
    // restored the terminal and then called exit would hide the crash from whoever started it.
    expect_given_back(run, "status=139");
    // Looked for after the alternate screen has been left, so the message has to stand on the
    // ordinary screen, where the user can still read it.
    EXPECT_TRUE(tmux.wait_for_text("parlox: fatal signal SIGSEGV")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, SetupOpensTheWizardAndQuitsWithNothingToLose) {
    // Started without program(), since no signal is sent and nobody needs the pid.
    PaneRun run = start(std::string(PARLOX_PATH) + " setup");
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    // config.toml is there: the start choice, in its frame.
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("Start fresh         answer every question again")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("j/k move · enter choose · esc leave")) << tmux.last_capture();
    // No answer changed yet: q quits without asking, and config.toml stays.
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
    EXPECT_EQ(read_file(run.config), kConfig);
}

// A folder of argument-logging stand-ins for the service managers, GNOME's
// extension tool, systemd-path and parloxd, to stand first on PATH.
fs::path fake_machine_programs(const fs::path& bin) {
    // Each script appends its own name and arguments to calls.log and otherwise prints nothing and
    // succeeds. So any query, such as whether a unit is enabled, gets a silent yes, and a test can
    // tell from the log what was run and in what order. If calls.log does not exist, none of them
    // was called.
    fs::create_directories(bin);
    for (const char* name : {"systemctl", "rc-update", "rc-service", "gnome-extensions", "systemd-path", "parloxd"}) {
        const fs::path path = bin / name;
        write_file(path, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + (bin / "calls.log").string() + "'\n");
        // Without the execute bit a lookup on PATH passes over the script and may find the
        // machine's real program.
        fs::permissions(path, fs::perms::owner_all);
    }
    return bin;
}

// From step `from` (4 after the language, 3 to keep it) to the review:
// enter on the plain steps, "Keep as it is" on the four optional ones.
::testing::AssertionResult on_to_review(TmuxServer& tmux, int from) {
    // Each step's number is awaited before its key goes out, so a slow redraw cannot make one step
    // receive two keys. From 3, steps 3 to 6 get Enter, steps 7 to 10 get Down and Enter, and the
    // wizard then has to stand on 11.
    for (int step = from; step <= 10; ++step) {
        if (!tmux.wait_for_text("setup " + std::to_string(step) + "/12")) {
            return ::testing::AssertionFailure() << "no step " << step << ":\n" << tmux.last_capture();
        }
        if (step < 7) {
            tmux.send_keys({"Enter"});
            continue;
        }
        // These steps offer a choice, so the choice's own hint is awaited besides the number.
        if (!tmux.wait_for_text("enter choose")) return ::testing::AssertionFailure() << tmux.last_capture();
        // The choice starts on the entry that sets the step up; Down goes to the one that leaves
        // it alone. Enter by itself would open the step's questions.
        tmux.send_keys({"Down", "Enter"});
    }
    if (!tmux.wait_for_text("setup 11/12")) return ::testing::AssertionFailure() << tmux.last_capture();
    return ::testing::AssertionSuccess();
}

// The language step's picker: `code` typed, the entry `name` picked.
::testing::AssertionResult pick_language(TmuxServer& tmux, const std::string& code, const std::string& name) {
    // Space opens the picker, the typed code narrows the list, Enter takes the entry and a second
    // Enter leaves the step. It returns without waiting for step 4; on_to_review does that.
    if (!tmux.wait_for_text("setup 3/12")) return ::testing::AssertionFailure() << tmux.last_capture();
    tmux.send_keys({"Space"});
    if (!tmux.wait_for_text("type to filter")) return ::testing::AssertionFailure() << tmux.last_capture();
    tmux.send_text(code);
    if (!tmux.wait_for_text(name)) return ::testing::AssertionFailure() << tmux.last_capture();
    tmux.send_keys({"Enter"});
    // The value between the arrows proves which entry was taken. The name seen in the list proves
    // less, since it could be visible while another row is chosen.
    if (!tmux.wait_for_text("◂ " + code + " ▸")) return ::testing::AssertionFailure() << tmux.last_capture();
    tmux.send_keys({"Enter"});
    return ::testing::AssertionSuccess();
}

// Step 2 as offered: the key row that opens by itself closed again.
::testing::AssertionResult key_step_closed(TmuxServer& tmux) {
    if (!tmux.wait_for_text("setup 2/12")) return ::testing::AssertionFailure() << tmux.last_capture();
    // A short wait, because a row that did not open is fine too. Escape is sent only if the row is
    // seen open: with no field open, Esc asks about leaving setup, and the keys after it would go
    // to that question.
    if (tmux.wait_for_text("enter keep", std::chrono::seconds(2))) tmux.send_keys({"Escape"});
    if (!tmux.wait_for_text("enter next")) return ::testing::AssertionFailure() << tmux.last_capture();
    return ::testing::AssertionSuccess();
}

// Then on to step 3.
::testing::AssertionResult past_the_key_step(TmuxServer& tmux) {
    // The failure is passed on as it is, so the test prints the capture from the place where the
    // wizard got stuck. On success the caller still has to wait for step 3, since Enter is sent
    // without looking at its effect.
    if (auto closed = key_step_closed(tmux); !closed) return closed;
    tmux.send_keys({"Enter"});
    return ::testing::AssertionSuccess();
}

TEST(ParloxUnderTmux, SetupFromNothingWritesTheAnswersAndChecksTheMachine) {
    // Either folder would make parlox find a service manager, and both the text expected at step
    // 12 and the check that none was called would be wrong.
    if (fs::exists("/run/systemd/system") || fs::exists("/run/openrc")) {
        GTEST_SKIP() << "this machine has a service manager; the case needs neither";
    }
    TempDir programs;
    const fs::path bin = fake_machine_programs(programs.path() / "bin");
    // PATH goes on the command line: a login shell in the pane sets its own.
    PaneRun run = start("PATH='" + bin.string() + "':\"$PATH\" " + std::string(PARLOX_PATH) + " setup", 100, 34, {}, {},
                        false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    // The slash and the total are part of the text, so "setup 1/12" cannot be taken for "setup
    // 11/12".
    const auto at_step = [&](int n) { return tmux.wait_for_text("setup " + std::to_string(n) + "/12"); };
    ASSERT_TRUE(at_step(1)) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("◂ groq ▸")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    // The key row opens for typing; what is typed never shows.
    ASSERT_TRUE(at_step(2)) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("enter keep")) << tmux.last_capture();
    tmux.send_text("gsk_typed_secret_1234");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("enter next")) << tmux.last_capture();
    EXPECT_EQ(tmux.last_capture().find("gsk_typed_secret"), std::string::npos) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(pick_language(tmux, "de", "German"));
    ASSERT_TRUE(on_to_review(tmux, 4));
    ASSERT_TRUE(tmux.wait_for_text("enter write")) << tmux.last_capture();
    // Step 11 lists what will be written, the API key among it, so the secret has to stay hidden
    // here as well as on the row where it was typed.
    EXPECT_EQ(tmux.last_capture().find("gsk_typed_secret"), std::string::npos) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(at_step(12)) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("neither systemd nor OpenRC: start parloxd & from your session"))
        << tmux.last_capture();
    // Only a machine without the device gives this message, so the check is left out where
    // /dev/uinput exists.
    if (!fs::exists("/dev/uinput")) {
        // The system's words, with no error number after them.
        EXPECT_TRUE(tmux.wait_for_text("cannot open /dev/uinput: No such file or directory")) << tmux.last_capture();
        EXPECT_EQ(tmux.last_capture().find("(os error"), std::string::npos) << tmux.last_capture();
    }

    const std::string written = read_file(run.config);
    // The whole file, not parts of it: a default written without need, or a section in another
    // order, fails here. The backend was taken as offered, so no line names it, while the language
    // and the key were changed and appear.
    EXPECT_EQ(written, kSetupWritten) << written;
    struct stat st {};
    ASSERT_EQ(::stat(run.config.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries. Only the owner may read or
    // write the file, as it holds an API key in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing ran a service manager: there is none.
    EXPECT_FALSE(fs::exists(bin / "calls.log")) << read_file(bin / "calls.log");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, SetupStartsFreshOverACommentedFileAndKeepsTheRest) {
    // The file matches the fresh answers but for its language.
    const std::string before =
        "# mine\n[general]\n# spoken\nlanguage = \"de\"\nremove_filler_words = true\naudio_feedback = true\n";
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 34, {}, {{"home/.config/parlox/config.toml", before}},
                        false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Enter"});  // Start fresh
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    // groq is accepted as offered. The old file names no backend either, so this step adds nothing
    // to the list of changes.
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(past_the_key_step(tmux));
    ASSERT_TRUE(pick_language(tmux, "fr", "French"));
    ASSERT_TRUE(on_to_review(tmux, 4));
    EXPECT_TRUE(tmux.wait_for_text("What changes in config.toml:")) << tmux.last_capture();
    // Both parts have to be on one row, so that the old and the new value are shown next to the
    // key they belong to.
    EXPECT_TRUE(tmux.wait_for_line([](const std::string& line) {
        return line.find("[general] language") != std::string::npos && line.find("de → fr") != std::string::npos;
    })) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("the file is kept as ~/.config/parlox/config.toml.bak first")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    // One line changed, the comments kept; the old bytes in the backup.
    std::string after = before;
    // The four bytes are the two letters with their quotes. The expected file is built from the
    // old one by this one replacement, so a lost comment, a moved key or a changed blank would
    // show in the comparison.
    after.replace(after.find("\"de\""), 4, "\"fr\"");
    EXPECT_EQ(read_file(run.config), after);
    EXPECT_EQ(read_file(fs::path(run.config.string() + ".bak")), before);
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// The pickers take the rows the terminal has: the back-end list whole at
// 120x40, under the step's title and help; at 80x24 the review scrolls to
// its last line with the keys of the other long views.
// In colour, under a tmux that gives no colour answer (its passthrough is
// off), light or dark stays unknown: the picker's chosen row is then in the
// terminal's own colour, bold, readable on a white background as on a black
// one (carbon's White or Black would hide it on one of them).
TEST(ParloxUnderTmux, APickersChosenRowReadsOnAnyBackground) {
    // These three variables could switch colour off or hint at the terminal's background, so they
    // are removed. What is left is the case where colours are on and the background is unknown.
    PaneRun run = start("env -u NO_COLOR -u COLORFGBG -u COLORTERM " + std::string(PARLOX_PATH) + " setup", 100, 30, {},
                        {}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("Transcription backend")) << tmux.last_capture();
    tmux.send_keys({"Space"});
    ASSERT_TRUE(tmux.wait_for_text("Whisper on Groq")) << tmux.last_capture();
    std::string row;
    // Asked for with `true`, the rows come with their escape sequences, which the check below
    // reads. In the plain capture the bold would not be visible.
    for (const std::string& line : tmux.lines(true)) {
        if (line.find("Whisper on Groq") != std::string::npos) row = line;
    }
    // The styles set just before the name.
    const std::size_t name = row.find("groq");
    ASSERT_NE(name, std::string::npos) << row;
    // An escape sequence holds no space, so what stands between the last space before the name and
    // the name itself is exactly the styles in force there.
    const std::size_t from = row.rfind(' ', name);
    const std::string styles = row.substr(from + 1, name - from - 1);
    // Bold and nothing else. A colour would add its own sequence or number and make the strings
    // differ, whichever colour it was.
    EXPECT_EQ(styles, "\x1b[1m") << row;
}

TEST(ParloxUnderTmux, SetupPickersAndTheReviewUseTheTerminalsRows) {
    // A file is there on purpose: its backup note is the last thing step 11 shows, and that note
    // is what the scrolling part looks for.
    const std::string before = "# mine\n[general]\nlanguage = \"de\"\n";
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 120, 40, {}, {{"home/.config/parlox/config.toml", before}},
                        false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Enter"});  // Start fresh
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("◂ groq ▸")) << tmux.last_capture();
    tmux.send_keys({"Space"});
    ASSERT_TRUE(tmux.wait_for_text("type to filter")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("local-parakeet")) << tmux.last_capture();
    // One capture for all the checks on the list, so the rows are compared with each other as they
    // stood at one moment. row_of reads this copy and not the live screen.
    const std::vector<std::string> shown = tmux.lines();
    // Gives the first row that holds the text. An optional tells "not found" from row 0, which is
    // a valid answer.
    const auto row_of = [&](const std::string& text) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i].find(text) != std::string::npos) return i;
        }
        return std::nullopt;
    };
    std::size_t rows = 0;
    // The space after "deepgram" and "openai" is needed: without it the rows deepgram-streaming
    // and openai-realtime would answer for them, and a missing plain entry would go unnoticed.
    for (const char* name : {"groq", "deepgram-streaming", "deepgram ", "openai-realtime", "openai ",
                             "openai-compatible-realtime", "local-whisper", "asr-sidecar", "local-vosk",
                             "local-parakeet"}) {
        // An entry begins right after the box's border, with the marker if it is the chosen one
        // and with blanks if not. Anchoring on the border keeps text elsewhere on the screen from
        // counting.
        EXPECT_TRUE(row_of("┃ ▌ " + std::string(name)) || row_of("┃   " + std::string(name))) << name << "\n"
                                                                                              << tmux.last_capture();
        ++rows;
    }
    EXPECT_EQ(rows, 10u);
    EXPECT_FALSE(row_of(" more ")) << "nothing hidden\n" << tmux.last_capture();
    // The step's title stays above the list.
    const auto title = row_of("Transcription backend");
    const auto list_top = row_of("┏ ");
    ASSERT_TRUE(title && list_top) << tmux.last_capture();
    // Rows count from the top, so the smaller index is the higher one: the list has not covered
    // the title of its step.
    EXPECT_LT(*title, *list_top);
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("enter next")) << tmux.last_capture();

    // The smaller size is set while the wizard still stands on step 1, so the later steps are all
    // drawn at 80 by 24.
    tmux.resize(80, 24);
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(past_the_key_step(tmux));
    ASSERT_TRUE(on_to_review(tmux, 3));
    ASSERT_TRUE(tmux.wait_for_text("enter write")) << tmux.last_capture();
    // Too long for 24 rows: the last line is below, and the frame says so.
    // The .bak note's last words, on a line of their own at this width.
    const std::string last = "│   it is ";
    ASSERT_TRUE(tmux.wait_for_text(" more ")) << tmux.last_capture();
    // Takes the rows as an argument, so that a test can ask about a capture it has kept as well as
    // about a new one.
    const auto shows = [&](const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_FALSE(shows(tmux.lines(), last)) << "the last line is below\n" << tmux.last_capture();
    // Each key of the long views scrolls it, until the end is in view.
    for (const char* key : {"j", "Down", "C-d", "NPage"}) {
        // Taken before the key goes out, so that "the screen differs from this" is the proof that
        // the key scrolled. Each key goes on from where the one before it left the view.
        const std::vector<std::string> before = tmux.lines();
        // With the end in view there is nothing left to scroll, and a key that rightly does
        // nothing would count as a failure.
        if (shows(before, last)) break;
        tmux.send_keys({key});
        EXPECT_TRUE(eventually([&] { return tmux.lines() != before; })) << key << " scrolls nothing\n"
                                                                        << tmux.last_capture();
    }
    // Goes on to the end by half pages. The limit of 20 and the assertion inside keep a view that
    // no longer moves from looping forever.
    for (int more = 0; more < 20 && !shows(tmux.lines(), last); ++more) {
        const std::vector<std::string> before = tmux.lines();
        tmux.send_keys({"C-d"});
        ASSERT_TRUE(eventually([&] { return tmux.lines() != before; })) << tmux.last_capture();
    }
    EXPECT_TRUE(shows(tmux.lines(), last)) << tmux.last_capture();
    // At the end only lines above are hidden.
    EXPECT_TRUE(tmux.wait_for_line([](const std::string& line) { return line.find(" ↑ ") != std::string::npos; }))
        << tmux.last_capture();
    // g: back to the top.
    tmux.send_keys({"g"});
    // At the top only lines below are hidden, so the count stands beside a down arrow; at the end
    // of the text, just before, it was an up arrow.
    EXPECT_TRUE(tmux.wait_for_line([](const std::string& line) {
        return line.find("↓ ") != std::string::npos && line.find(" more ") != std::string::npos;
    })) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// From no configuration, the ASR sidecar taken with the address offered:
// the review shows that address, and enter writes it.
TEST(ParloxUnderTmux, SetupWritesTheSidecarAddressItShows) {
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 40, {}, {}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    tmux.send_keys({"Space"});
    ASSERT_TRUE(tmux.wait_for_text("type to filter")) << tmux.last_capture();
    // The filter is given the full name, and the value awaited after Enter shows that this back
    // end was picked.
    tmux.send_text("asr-sidecar");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("◂ asr-sidecar ▸")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 2/12")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("http://127.0.0.1:8765/transcribe")) << tmux.last_capture();
    ASSERT_TRUE(key_step_closed(tmux));
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(on_to_review(tmux, 3));
    ASSERT_TRUE(tmux.wait_for_text("enter write")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("http://127.0.0.1:8765/transcribe")) << tmux.last_capture();
    // The address was only offered and never typed. The check makes sure that step 11 does not
    // show it while also calling it unwritten.
    EXPECT_EQ(tmux.last_capture().find("not written yet"), std::string::npos) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    // Read only after step 12 has appeared, which follows the writing.
    const std::string written = read_file(run.config);
    EXPECT_NE(written.find("backend = \"asr-sidecar\"\n"), std::string::npos) << written;
    // The table's header and the url line are matched as one piece, so the address has to be the
    // first key of its own table and not stand somewhere else in the file.
    EXPECT_NE(written.find("[asr-sidecar]\nurl = \"http://127.0.0.1:8765/transcribe\"\n"), std::string::npos)
        << written;
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// System checks only keeps config.toml as it is, so its overlay setting
// decides whether GNOME is offered the overlay's extension.
TEST(ParloxUnderTmux, SystemChecksOnlyFollowTheKeptOverlaySetting) {
    // The same path is walked twice with only the overlay setting changed, each time in a new
    // folder and pane, so nothing from the first run can decide the second.
    for (const bool overlay : {true, false}) {
        SCOPED_TRACE(overlay ? "overlay on" : "overlay off");
        const std::string config = std::string("[general]\noverlay = ") + (overlay ? "true" : "false") + "\n";
        PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 34, {"XDG_CURRENT_DESKTOP=GNOME"},
                            {{"home/.config/parlox/config.toml", config}}, false);
        TmuxServer& tmux = *run.tmux;
        ASSERT_EQ(tmux.error(), "");
        ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
        tmux.send_keys({"Down", "Enter"});  // System checks only
        // Awaited in both cases, as the sign that the GNOME checks have been drawn. Before that, a
        // missing extension row would say nothing.
        ASSERT_TRUE(tmux.wait_for_text("bind parlox toggle in GNOME's keyboard shortcuts")) << tmux.last_capture();
        const std::string offer = "GNOME draws the overlay with an extension: space installs it";
        if (overlay) {
            EXPECT_TRUE(tmux.wait_for_text(offer)) << tmux.last_capture();
        } else {
            // No wait can prove that a row stays away, so the capture just taken is searched. The
            // row's label is looked for, since other words could stand behind it.
            EXPECT_EQ(tmux.last_capture().find("GNOME ext."), std::string::npos) << tmux.last_capture();
        }
        tmux.send_keys({"Enter"});
        EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
        EXPECT_EQ(read_file(run.config), config);
    }
}

TEST(ParloxUnderTmux, SetupOverAFileThatDoesNotLoadKeepsItsText) {
    // The table header lacks its closing bracket, so the text is not valid TOML and no setting can
    // be taken from it.
    const std::string broken = "[general\nlanguage = \"de\"\n";
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 40, {}, {{"home/.config/parlox/config.toml", broken}},
                        false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    // Goes straight to step 1: the choice "A config is there" does not come first, since there are
    // no loaded settings to keep.
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("setup starts fresh")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(past_the_key_step(tmux));
    ASSERT_TRUE(on_to_review(tmux, 3));
    EXPECT_TRUE(tmux.wait_for_text("the file there does not load: it is kept as")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    // The copy has to be the broken text byte for byte. It is the user's only way back to settings
    // that setup itself could not read.
    EXPECT_EQ(read_file(fs::path(run.config.string() + ".bak")), broken);
    EXPECT_NE(read_file(run.config), broken);
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, SetupInstallsAndRepointsTheSystemdService) {
    // A private /run with systemd's folder in it, in a mount namespace of its own.
    ProcessOptions probe{.argv = {"unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /run"}};
    // Tries the same two steps that the test itself needs. Both call for rights that an ordinary
    // user or a container often lacks, so a refusal skips the test and does not fail it.
    auto can = run_process(probe);
    if (!can || !can->success()) GTEST_SKIP() << "unshare --mount with a tmpfs on /run is refused here";
    TempDir programs;
    const fs::path bin = fake_machine_programs(programs.path() / "bin");
    const fs::path log = bin / "calls.log";
    // The parts are joined with &&, so parlox never starts on the machine's real /run if a mount
    // fails. The text is wrapped in single quotes below, so it may hold none itself, and $PATH is
    // expanded by the inner shell. The mount lives in a namespace of its own and disappears with
    // it.
    const std::string inner = "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && PATH=" + bin.string() +
                              ":$PATH exec " + std::string(PARLOX_PATH) + " setup";
    PaneRun run = start("unshare --mount sh -c '" + inner + "'", 100, 34);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Down", "Enter"});  // System checks only
    ASSERT_TRUE(tmux.wait_for_text("not installed: space installs the systemd service and starts it"))
        << tmux.last_capture();
    // One row down is the service row, and Space does what that row offers.
    tmux.send_keys({"Down", "Space"});
    // The fake finds the unit enabled and nothing running.
    ASSERT_TRUE(tmux.wait_for_text("installed, not running: space starts it")) << tmux.last_capture();
    const fs::path unit = run.dir->path() / "home/.config/systemd/user/parlox.service";
    // The unit names parloxd by its full path, as found first on PATH, and in quotes. The line
    // breaks around the text make sure that this is the whole line.
    EXPECT_NE(read_file(unit).find("\nExecStart=\"" + (bin / "parloxd").string() + "\"\n"), std::string::npos)
        << read_file(unit);
    const std::string calls = read_file(log);
    const auto reload = calls.find("systemctl --user daemon-reload\n");
    const auto enable = calls.find("systemctl --user enable --now parlox.service\n");
    ASSERT_NE(reload, std::string::npos) << calls;
    ASSERT_NE(enable, std::string::npos) << calls;
    // systemd has to read the new unit file before it is told to enable and start it. In the other
    // order the first call would not know the unit, or would use its old text.
    EXPECT_LT(reload, enable);

    // A unit that starts another daemon is offered a repoint.
    std::string other = read_file(unit);
    // Replaces from "ExecStart=" up to the end of that line. The length is the distance to the
    // next line break, which stays in place, so the rest of the unit is untouched.
    other.replace(other.find("ExecStart="), other.find('\n', other.find("ExecStart=")) - other.find("ExecStart="),
                  "ExecStart=/opt/old/parloxd --verbose");
    write_file(unit, other);
    tmux.send_keys({"Space"});  // starts it again, and the probe after it reads the changed unit
    ASSERT_TRUE(tmux.wait_for_text("runs /opt/old/parloxd, not " + (bin / "parloxd").string() + ": space repoints it"))
        << tmux.last_capture();
    tmux.send_keys({"Space"});
    ASSERT_TRUE(tmux.wait_for_text("installed, not running: space starts it")) << tmux.last_capture();
    // Only the program is exchanged: the --verbose that stood in the edited unit has to survive,
    // as it may be the user's own.
    EXPECT_NE(read_file(unit).find("\nExecStart=\"" + (bin / "parloxd").string() + "\" --verbose\n"), std::string::npos)
        << read_file(unit);
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// The wizard on its local-whisper model step, the models fetched from `base`.
PaneRun on_the_model_step(const std::string& base) {
    PaneRun run = start("PARLOX_MODEL_BASE_URL='" + base + "' " + std::string(PARLOX_PATH) + " setup", 100, 34, {}, {},
                        false);
    TmuxServer& tmux = *run.tmux;
    // EXPECT and not ASSERT, since a function that returns a value cannot use gtest's fatal
    // checks. After a failure the remaining keys are still sent, and the test goes on with
    // whatever pane there is.
    EXPECT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    tmux.send_keys({"Space"});
    EXPECT_TRUE(tmux.wait_for_text("type to filter")) << tmux.last_capture();
    tmux.send_text("local-whisper");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("◂ local-whisper ▸")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("enter download and go on")) << tmux.last_capture();
    return run;
}

// Enter on the model step. While the wizard is still listing the models
// folder it asks for Enter again, so Enter is pressed again, as a user would,
// until the pane shows one of `started`.
bool enter_starts_the_download(TmuxServer& tmux, const std::vector<std::string>& started) {
    // True for a row that holds any one of the given texts.
    const auto shows = [&](const std::string& line) {
        return std::any_of(started.begin(), started.end(),
                           [&](const std::string& text) { return line.find(text) != std::string::npos; });
    };
    // Limits the whole exchange, over all presses of Enter. Each wait inside the loop has a limit
    // of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        tmux.send_keys({"Enter"});
        // Either the download shows or the wizard asks for another Enter. If neither appears, the
        // screen is stuck somewhere else and more keys would not help.
        if (!tmux.wait_for_line([&](const std::string& line) {
                return shows(line) || line.find("enter again in a moment") != std::string::npos;
            })) {
            return false;
        }
        // The notice may be the one an earlier Enter left: the Enter just
        // sent gets its time to show what it began before the next goes.
        if (tmux.wait_for_line(shows, std::chrono::seconds(2))) return true;
    }
    return false;
}

TEST(ParloxUnderTmux, SetupDownloadsTheModelThenGoesOn) {
    // Declared before the run, so it is destroyed after it: the pane never outlives the server it
    // downloads from.
    FakeHttpServer models;
    FakeHttpServer::Reply whole;
    whole.content_type = "application/octet-stream";
    // Four bytes of magic and 199,996 of filler make exactly 200,000, the size expected of the
    // file on disk further down.
    whole.body = "lmgg" + std::string(200'000 - 4, 'm');  // a whisper.cpp model's magic first
    models.reply_with(whole);
    PaneRun run = on_the_model_step(models.url("/models"));
    TmuxServer& tmux = *run.tmux;
    // Two texts count as started. So small a file can be complete before the next look at the
    // screen, and then the line offering to cancel is never seen.
    EXPECT_TRUE(enter_starts_the_download(
        tmux, {"esc cancel the download", "downloaded ~/data/parlox/models/ggml-base.en.bin"}))
        << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("downloaded ~/data/parlox/models/ggml-base.en.bin")) << tmux.last_capture();
    // No key was sent since the download began, so the wizard has to go on to the language step by
    // itself.
    EXPECT_TRUE(tmux.wait_for_text("setup 3/12")) << tmux.last_capture();
    const fs::path model = run.dir->path() / "home/data/parlox/models/ggml-base.en.bin";
    EXPECT_EQ(fs::file_size(model), 200'000u);
    ASSERT_TRUE(models.wait_for_requests(1));
    // The file name is added to the base address with one slash, so a base that carries a path,
    // here /models, keeps it.
    EXPECT_EQ(models.requests().front().path, "/models/ggml-base.en.bin");
    tmux.send_keys({"Escape"});
}

TEST(ParloxUnderTmux, QuittingDuringADownloadLeavesNothingBehind) {
    FakeHttpServer models;
    FakeHttpServer::Reply trickle;
    trickle.content_type = "application/octet-stream";
    // The announced length is the sum of the three chunks, and only one of them goes out before
    // release(). The client therefore knows that two thirds are still to come and cannot take what
    // it has for a whole file.
    trickle.headers = {{"Content-Length", "300000"}};
    trickle.chunks = {"lmgg" + std::string(100'000 - 4, 'm'), std::string(100'000, 'm'), std::string(100'000, 'm')};
    trickle.hold_after = 1;
    models.reply_with(trickle);
    PaneRun run = on_the_model_step(models.url("/models"));
    TmuxServer& tmux = *run.tmux;
    EXPECT_TRUE(enter_starts_the_download(tmux, {"esc cancel the download"})) << tmux.last_capture();
    // Makes sure that the server has been asked, so that Ctrl-C falls into a running download and
    // not before it.
    ASSERT_TRUE(models.wait_for_requests(1));
    tmux.send_keys({"C-c"});
    // The answers are not written yet: asked first, then dropped.
    ASSERT_TRUE(tmux.wait_for_text("d drop them")) << tmux.last_capture();
    tmux.send_keys({"d"});
    EXPECT_TRUE(tmux.wait_for_text("Stopped the model download; nothing of it is left behind.")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    // Only now, with parlox gone, may the rest of the reply go out. Released earlier, the download
    // could finish and the test would no longer be about an interrupted one.
    models.release();
    std::size_t left = 0;
    std::error_code ec;
    // With an error code given, a folder that does not exist yields an empty range and does not
    // throw. So no folder and an empty folder both pass, while a partial file under any name
    // counts.
    for (const auto& entry : fs::directory_iterator(run.dir->path() / "home/data/parlox/models", ec)) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 0u);
}

TEST(ParloxUnderTmux, SetupAppendsTheSwayKeybindingOnceAsked) {
    TempDir programs;
    const fs::path bin = fake_machine_programs(programs.path() / "bin");
    // Puts a parlox on PATH. The binding written below names this link and not the file it points
    // to, so it keeps working when the link is moved to another build.
    fs::create_symlink(PARLOX_PATH, bin / "parlox");
    PaneRun run = start("PATH='" + bin.string() + "':\"$PATH\" " + std::string(PARLOX_PATH) + " setup", 100, 34,
                        {"SWAYSOCK=/nonexistent/sway.sock", "XDG_CURRENT_DESKTOP=sway"},
                        {{"home/.config/sway/config", "set $mod Mod4\n"}});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Down", "Enter"});  // System checks only
    ASSERT_TRUE(tmux.wait_for_text("binds no parlox toggle: space adds Mod+W")) << tmux.last_capture();
    // Two rows down from the first is the keybinding. Space only asks; nothing is appended until
    // the y that answers the question.
    tmux.send_keys({"Down", "Down", "Space"});
    ASSERT_TRUE(tmux.wait_for_text("Append to")) << tmux.last_capture();
    tmux.send_keys({"y"});
    ASSERT_TRUE(tmux.wait_for_text("~/.config/sway/config binds parlox toggle")) << tmux.last_capture();
    const std::string sway = read_file(run.dir->path() / "home/.config/sway/config");
    // The user's line stays first and unchanged, and one empty line separates the addition. The
    // binding is written with the $mod variable from the user's own file, although the screen
    // calls it Mod+W.
    EXPECT_EQ(sway, "set $mod Mod4\n\n# parlox: voice-to-text dictation\nbindsym $mod+w exec " + (bin / "parlox").string() +
                        " toggle\n");
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

// ---- The restart key, against a stand-in parloxd and a fake systemctl ----

// A systemctl that notes its arguments and finds the service enabled.
fs::path fake_systemctl(const TempDir& bin) {
    // The second argument decides, because the first is --user. is-enabled and restart succeed
    // silently, and anything else prints that the service is enabled and succeeds too. The
    // arguments go to calls.log without the program's name, so a restart reads "--user restart
    // parlox.service".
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
        // Has to be in place before the pane starts, so that parlox cannot look on PATH too early
        // and reach the machine's own systemctl.
        fake_systemctl(bin);
        // Set in the command: tmux does not pass PATH on to the pane.
        run = start("PATH=" + bin.path().string() + ":\"$PATH\" " + program(PARLOX_SYSTEMD_HOST_PATH, "config"));
        // Created after start(), which makes the folder for the socket. parlox may therefore look
        // once and find no daemon, so a test has to wait for the filled dot before it relies on
        // one.
        daemon = std::make_unique<FakeDaemon>(run.dir->path() / "home" / "run" / "parlox.sock", std::move(on_client));
    }
    // The folder that holds the socket belongs to run.dir, which is destroyed after this body, so
    // the daemon is gone before its socket's folder is.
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
    // The filled dot means that the daemon has answered. An r pressed before that would test a
    // restart with no daemon known.
    ASSERT_TRUE(tmux.wait_for_text("config · ●")) << tmux.last_capture();
    tmux.send_keys({"r"});
    EXPECT_TRUE(tmux.wait_for_text("restart skipped: daemon is dictating, press r later")) << tmux.last_capture();
    // Looks for the word "restart" and not for an empty log, since parlox may ask systemctl other
    // things, such as whether the service is enabled.
    EXPECT_EQ(r.calls().find("restart"), std::string::npos);
    tmux.send_keys({"q"});
    expect_given_back(r.run, "status=0");
}

TEST(ParloxUnderTmux, RestartAsksAboutADaemonThatNeverAnswers) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        // Accepts the connection and says nothing until the fake is stopped, so the socket is
        // alive while every question to it stays open.
        RestartRun r([](int, FakeDaemon& d) { d.hold_until_stopped(); });
        TmuxServer& tmux = *r.run.tmux;
        ASSERT_EQ(tmux.error(), "");
        // Waits without the dot: which one a silent daemon gets is not what this test fixes.
        ASSERT_TRUE(tmux.wait_for_text(" config · ")) << tmux.last_capture();
        tmux.send_keys({"r"});
        ASSERT_TRUE(tmux.wait_for_text("Restart it anyway?")) << tmux.last_capture();
        // Until the question is answered no restart may have run, whichever answer follows.
        EXPECT_EQ(r.calls().find("restart"), std::string::npos);
        tmux.send_keys({yes ? "y" : "n"});
        if (yes) {
            EXPECT_TRUE(tmux.wait_for_text("daemon restarted")) << tmux.last_capture();
            // Read after the message, so the call is already in the log. Its text also shows that
            // the user's own service is addressed.
            EXPECT_NE(r.calls().find("--user restart parlox.service"), std::string::npos) << r.calls();
        } else {
            EXPECT_TRUE(tmux.wait_for_text("restart skipped: daemon is not answering")) << tmux.last_capture();
            EXPECT_EQ(r.calls().find("restart"), std::string::npos) << r.calls();
        }
        tmux.send_keys({"q"});
        expect_given_back(r.run, "status=0");
    }
}

// ---- Home, History and Profiles ----
// Each reaches Home by Esc from the Config screen that `parlox config` opens.

constexpr auto& routes = FakeDaemon::routes;

// One line inside the box at 100 columns.
std::string boxed(const std::string& inner) {
    std::size_t width = 0;
    // Counts characters by leaving out UTF-8 continuation bytes, whose top two bits are 10. " ▌ "
    // is five bytes but three characters. Each character is taken as one column, which suits the
    // glyphs used here but not double-width ones.
    for (unsigned char c : inner) width += (c & 0xC0) != 0x80;
    // `inner` may be at most 92 columns wide. The subtraction is unsigned, so a longer text would
    // wrap round and ask for a huge number of spaces.
    return "   │" + inner + std::string(92 - width, ' ') + "│";
}

// `golden`'s lines one under the other somewhere on the screen.
void expect_block(TmuxServer& tmux, const std::vector<std::string>& golden) {
    // All rows are compared from one capture, so the caller first has to wait for the text that is
    // drawn last. The block is found by its first line, and the topmost match counts, so that line
    // should be unique on the screen.
    const std::vector<std::string> lines = tmux.lines();
    const auto first = std::find(lines.begin(), lines.end(), golden.front());
    ASSERT_NE(first, lines.end()) << tmux.last_capture();
    // Guards the loop below: a block that starts near the end of the capture fails here and is not
    // read past the end. The loop then uses EXPECT, so every differing row is reported and not
    // just the first.
    ASSERT_LE(std::size_t(first - lines.begin()) + golden.size(), lines.size()) << tmux.last_capture();
    for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(*(first + std::ptrdiff_t(i)), golden[i]) << i;
}

// The status rows of the Home box at 100 columns: menu entry, label, value.
std::string home_line(const std::string& entry, const std::string& label, const std::string& value,
                      bool selected = false) {
    std::string inner = (selected ? " ▌ " : "   ") + entry;
    // Fills the menu part to 25 columns. The marker in " ▌ " takes three bytes for one column, so
    // two are taken off for a selected row: with Config, 11 bytes are 9 columns and 16 spaces
    // follow.
    inner += std::string(25 - (inner.size() - (selected ? 2 : 0)), ' ');
    if (!label.empty()) {
        // Two spaces and a label field of 12 put every value at the same column, 39 into the box.
        // A label longer than 12 would make the unsigned difference wrap.
        inner += "  " + label + std::string(12 - label.size(), ' ') + value;
    }
    return boxed(inner);
}

TEST(ParloxUnderTmux, HomeFollowsTheDaemon) {
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 30, {"TZ=UTC"});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    const fs::path socket = run.dir->path() / "home" / "run" / "parlox.sock";
    // Started after parlox, so the first look may find nothing and a later poll has to pick the
    // daemon up.
    auto daemon = std::make_unique<FakeDaemon>(
        socket, routes({{"info", R"({"status":"info","info":{"version":"0.2.3","state":"idle","backend":"groq",)"
                                 R"("features":["local-whisper","recording"],"started_at":5}})"}}));
    ASSERT_TRUE(tmux.wait_for_text("config · ")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("running · idle · v0.2.3")) << tmux.last_capture();
    // Config is the marked entry because Home was reached from there. The daemon's feature
    // "recording" appears as "rec" in the last row, and the values of the other rows come from its
    // answer or from the configuration.
    const std::vector<std::string> golden{
        "   ╭" + repeat("─", 92) + "╮",
        "   │ parlox ▁▃▅▃▁" + std::string(69, ' ') + "home · ●  │",
        "   │" + std::string(92, ' ') + "│",
        home_line("Setup", "daemon", "running · idle · v0.2.3"),
        home_line("Config", "backend", "groq", true),
        home_line("Mic test", "language", "en"),
        home_line("Recordings", "profile", "base"),
        home_line("Profiles", "hotkeys", "none in [hotkeys]"),
        home_line("History", "built with", "local-whisper rec"),
        "   ╰" + repeat("─", 92) + "╯",
        "     j/k move · enter open · ? help · q quit",
    };
    expect_block(tmux, golden);
    // ? lists Home's own keys.
    tmux.send_keys({"?"});
    ASSERT_TRUE(tmux.wait_for_text("┏ home keys ")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("enter     open the screen; l and tab too")) << tmux.last_capture();
    EXPECT_EQ(tmux.last_capture().find("change a value"), std::string::npos) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : tmux.lines()) {
            if (line.find("┏ home keys") != std::string::npos) return false;
        }
        return true;
    })) << tmux.last_capture();

    daemon.reset();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(tmux.wait_for_text("not running")) << tmux.last_capture();
    // The time is taken right after the daemon has stopped, so it covers one full poll in the
    // worst case, plus the room given for slowness.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(2500) + std::chrono::seconds(2))
        << "one poll of 2 s, with room for a loaded machine";
    EXPECT_TRUE(tmux.wait_for_text("start       parloxd &")) << tmux.last_capture();

    // A socket's file can outlive the program that made it, and binding to a path that exists
    // fails. Removing it is harmless if it is already gone.
    std::filesystem::remove(socket);
    // Stands for a daemon that gives no useful answer to "info" but knows "status". The state then
    // comes from the second request, and the version is replaced by a remark.
    FakeDaemon old(socket, routes({{"info", ""}, {"status", R"({"status":"ok","state":"idle"})"}}));
    EXPECT_TRUE(tmux.wait_for_text("running · idle · older than this parlox")) << tmux.last_capture();
    // Without a daemon the row lists this parlox's own features, whisper.cpp
    // among them when the build found it.
    const std::string own = PARLOX_TEST_WHISPER_BUILT ? "local-whisper tray overlay" : "tray overlay hooks rec mcp";
    EXPECT_TRUE(tmux.wait_for_text("built with  " + own)) << "this parlox's own features\n" << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

// Three dictations, oldest first as the daemon appends them.
const std::string kHistory =
    R"({"timestamp":"2020-03-04T09:15:30Z","text":"call the plumber","backend":"groq","language":"en","duration_secs":4.2})"
    "\n"
    R"({"timestamp":"2020-03-05T10:00:00Z","text":"send the food order\nto the office","backend":"openai","language":"en","duration_secs":90.4})"
    "\n"
    R"({"timestamp":"2021-01-02T08:30:00Z","text":"book the foo meeting","backend":"groq","language":"de","duration_secs":12})"
    "\n";

TEST(ParloxUnderTmux, HistoryListsTheFileNewestFirst) {
    // Puts a line that is not JSON between the first and the second entry: everything up to and
    // including the first line break, the damaged line, then the rest. The list must skip it and
    // still show the three entries around it.
    const std::string history = kHistory.substr(0, kHistory.find('\n') + 1) + "{damaged\n" +
                                kHistory.substr(kHistory.find('\n') + 1);
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 30, {"TZ=UTC"},
                        {{"home/data/parlox/history.jsonl", history}});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("config · ")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("home · ")) << tmux.last_capture();
    // G goes to the last menu entry, which is History, so the test does not depend on how many
    // entries stand above it.
    tmux.send_keys({"G", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("call the plumber")) << tmux.last_capture();
    // The reverse of the file's order. Durations under a minute keep one decimal, so 12 reads
    // 12.0s, while 90.4 seconds become 1m 30s. An entry of two lines shows only its first one
    // here.
    const std::vector<std::string> golden{
        boxed(" ▌ Jan  2 2021    12.0s  groq    book the foo meeting"),
        boxed("   Mar  5 2020   1m 30s  openai  send the food order"),
        boxed("   Mar  4 2020     4.2s  groq    call the plumber"),
        "   ╰" + repeat("─", 92) + "╯",
        "     j/k move · enter open · / filter · C clear · esc back · ? help",
    };
    expect_block(tmux, golden);
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}


// No row of the screen holds `text` any more.
bool gone(TmuxServer& tmux, const std::string& text) {
    // True as soon as one whole capture lacks the text. If the text has not been drawn yet, that
    // is at once, so a test should have seen it on the screen before.
    return eventually([&] {
        for (const std::string& line : tmux.lines()) {
            if (line.find(text) != std::string::npos) return false;
        }
        return true;
    });
}

TEST(ParloxUnderTmux, HistoryFiltersOpensAndClearsThroughTheDaemon) {
    const std::string& history = kHistory;
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 30, {"TZ=UTC"},
                        {{"home/data/parlox/history.jsonl", history}});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    FakeDaemon daemon(run.dir->path() / "home" / "run" / "parlox.sock",
                      routes({{"info", R"({"status":"info","info":{"version":"0.2.3","state":"idle","backend":"groq",)"
                                       R"("features":[],"started_at":5}})"},
                              {"clear-history", R"({"status":"ok","state":"idle"})"}}));
    // Clearing goes through the daemon, so the test waits until parlox knows that one is there.
    ASSERT_TRUE(tmux.wait_for_text("config · ●")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("home · ●")) << tmux.last_capture();
    tmux.send_keys({"G", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("call the plumber")) << tmux.last_capture();

    // "foo" is the start of a word in two entries, inside none of the third's.
    tmux.send_keys({"/"});
    tmux.send_text("foo");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("history /foo")) << tmux.last_capture();
    ASSERT_TRUE(gone(tmux, "call the plumber")) << tmux.last_capture();
    expect_block(tmux, {
                           boxed(" ▌ Jan  2 2021    12.0s  groq    book the foo meeting"),
                           boxed("   Mar  5 2020   1m 30s  openai  send the food order"),
                       });

    // The whole entry, every line of it, under its header.
    tmux.send_keys({"j", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("2020-03-05 10:00:00 · 1m 30s · openai · en")) << tmux.last_capture();
    expect_block(tmux, {
                           boxed("   2020-03-05 10:00:00 · 1m 30s · openai · en"),
                           boxed(""),
                           boxed("   send the food order"),
                           boxed("   to the office"),
                       });
    // Back to the list with the filter still on: the entry awaited below is the other of the two
    // that match.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(gone(tmux, "2020-03-05 10:00:00")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("book the foo meeting")) << tmux.last_capture();

    tmux.send_keys({"C"});
    ASSERT_TRUE(tmux.wait_for_text("Clear the history?")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("All 3 dictations")) << "the whole file, not the filtered rows\n"
                                                        << tmux.last_capture();
    tmux.send_keys({"y"});
    ASSERT_TRUE(tmux.wait_for_text("history cleared")) << tmux.last_capture();
    // The fake only answers and changes no file, so the request itself is the evidence that parlox
    // asked the daemon to clear the history and did not do so by itself.
    const std::vector<std::string> requests = daemon.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.find("\"clear-history\"") != std::string::npos; }))
        << ::testing::PrintToString(requests);
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, ProfilesAreMadeEditedSwitchedAndDeleted) {
    PaneRun run = start(program(PARLOX_PATH, "config"), 100, 34, {"TZ=UTC"});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    const fs::path home = run.dir->path() / "home";
    const fs::path work = home / ".config" / "parlox" / "profiles" / "work.toml";
    const fs::path active = home / "state" / "parlox" / "active-profile";
    // Tells a missing file from an empty one, unlike PaneRun::file. A new profile is an empty
    // file, so here the difference matters.
    const auto on_disk = [](const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("(none)"); };
    ASSERT_TRUE(tmux.wait_for_text("config · ")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("home · ")) << tmux.last_capture();
    // Home opens with Config marked, so three steps down pass Mic test and Recordings and stop at
    // Profiles.
    tmux.send_keys({"j", "j", "j", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("No profiles yet: n makes one.")) << tmux.last_capture();

    // The name prompt: a new, empty, private file, and Config opened on it.
    tmux.send_keys({"n"});
    tmux.send_text("work");
    ASSERT_TRUE(tmux.wait_for_text("enter makes profiles/work.toml")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(eventually([&] { return fs::exists(work); })) << tmux.last_capture();
    EXPECT_EQ(read_file(work), "");
    // Read and write for the owner and nothing for anybody else. A profile can hold the same
    // settings as config.toml, keys included.
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(tmux.wait_for_text("config · profile work · ○")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("Backend & keys")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("made profiles/work.toml")) << "the notice outlives the opening";

    // Only what the profile sets is written into it.
    tmux.send_keys({"/"});
    tmux.send_text("lang");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("config /lang")) << tmux.last_capture();
    // The first Enter goes from the filter to the row it found, and the second opens that row's
    // picker. The three Escapes further down undo the levels one at a time.
    tmux.send_keys({"Enter", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("detect the language")) << tmux.last_capture();
    tmux.send_text("de");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_line([](const std::string& l) { return l.find("language  ◂ de ▸") != std::string::npos; }))
        << tmux.last_capture();
    tmux.send_keys({"w"});
    ASSERT_TRUE(eventually([&] { return on_disk(work) != ""; })) << tmux.last_capture();
    // Just the one setting that was changed. If the values shown from the base were written too,
    // later changes to config.toml would no longer reach the profile.
    EXPECT_EQ(on_disk(work), "[general]\nlanguage = \"de\"\n");
    EXPECT_EQ(read_file(run.config), kConfig) << "the base is left alone";

    // Esc out of the rows, out of the filter, then back to Profiles, which lists what the profile sets.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(gone(tmux, "config.toml's value. de: German.")) << tmux.last_capture();
    // Each Escape is sent only after the effect of the one before is visible, so every level is
    // seen to close on its own and none is skipped.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("config · profile work · ○")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("profiles · ○")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("general.language = \"de\"")) << tmux.last_capture();

    // No daemon: the switch is the active-profile file.
    tmux.send_keys({"G", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("parloxd is not running; work applies when it starts")) << tmux.last_capture();
    EXPECT_EQ(on_disk(active), "work\n");
    // The answer comes before the list is read again; d goes by the list.
    const auto marked_active = [&](const std::string& name) {
        return tmux.wait_for_line([&](const std::string& l) { return l.find("● " + name) != std::string::npos; });
    };
    ASSERT_TRUE(marked_active("work")) << tmux.last_capture();

    // The active profile may not be deleted, since the active-profile file would then name a
    // profile that does not exist.
    tmux.send_keys({"d"});
    ASSERT_TRUE(tmux.wait_for_text("work is the active profile: switch to another before deleting it"))
        << tmux.last_capture();
    EXPECT_TRUE(fs::exists(work));

    // A file changed in the last seconds reads as a daemon restarting on it;
    // this one is made older, as if the user had paused.
    fs::last_write_time(active, fs::last_write_time(active) - std::chrono::seconds(30));
    // g marks the first row, the base, which makes "work" inactive and so free to be deleted.
    tmux.send_keys({"g", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("parloxd is not running; base applies when it starts")) << tmux.last_capture();
    EXPECT_EQ(on_disk(active), "base\n");
    // Deletion is judged by the list on the screen, so the dot has to stand at base before d is
    // pressed on the other row.
    ASSERT_TRUE(marked_active("base")) << tmux.last_capture();
    tmux.send_keys({"G", "d"});
    ASSERT_TRUE(tmux.wait_for_text("Delete profile work?")) << tmux.last_capture();
    EXPECT_TRUE(fs::exists(work)) << "nothing goes before the answer";
    tmux.send_keys({"y"});
    ASSERT_TRUE(tmux.wait_for_text("deleted profiles/work.toml")) << tmux.last_capture();
    EXPECT_FALSE(fs::exists(work));
    ASSERT_TRUE(tmux.wait_for_text("No profiles yet: n makes one.")) << tmux.last_capture();

    // With a daemon the switch is its request.
    ASSERT_TRUE(fs::create_directories(work.parent_path()) || fs::exists(work.parent_path()));
    // The profile is called "home", like a screen of the interface, so the checks below match it
    // by its place in the row and not by the word alone.
    write_file(home / ".config" / "parlox" / "profiles" / "home.toml", "");
    FakeDaemon daemon(home / "run" / "parlox.sock",
                      routes({{"info", R"({"status":"info","info":{"version":"0.2.3","state":"idle","backend":"groq",)"
                                       R"("features":[],"started_at":5}})"},
                              {"switch-profile", R"({"status":"profile","active":"home","switching":true})"}}));
    // Opened again, the screen reads the folder again.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("home · ●")) << tmux.last_capture();
    // Home still has Profiles marked from before, so Enter alone opens it again.
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("profiles · ●")) << tmux.last_capture();
    // Offset 3 is where the border begins after the margin, so the name has to stand in the box's
    // first columns. The blanks before it also say that this profile does not carry the active
    // mark.
    ASSERT_TRUE(tmux.wait_for_line([](const std::string& l) { return l.find("│     home") == 3; })) << tmux.last_capture();
    tmux.send_keys({"G", "Enter"});
    // The command and the name have to be in the same request, so a switch to another profile
    // would not pass.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> requests = daemon.requests();
        return std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
            return r.find("\"switch-profile\"") != std::string::npos && r.find("\"home\"") != std::string::npos;
        });
    })) << ::testing::PrintToString(daemon.requests());
    EXPECT_TRUE(tmux.wait_for_text("switching to home")) << tmux.last_capture();
    EXPECT_EQ(on_disk(active), "base\n") << "the daemon, not this parlox, writes the file when it answers";
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

// ---- Recordings ----

// A recording.json as parloxd writes it, renamed into place.
void put_recording(const fs::path& folder, const std::string& json) {
    // Makes the audio folder as well but no audio file in it; a test that needs one writes it
    // itself. Calling this again for the same folder replaces the recording's data and leaves the
    // rest.
    fs::create_directories(folder / "audio");
    write_file(folder / "recording.json.tmp", json);
    // A rename within one folder replaces the old file in one step, so parlox, which reads the
    // store while tests change it, sees either the old JSON or the new and never half of it.
    fs::rename(folder / "recording.json.tmp", folder / "recording.json");
}

// Joins its arguments without any escaping. `title` has to be JSON already, a quoted string or
// null, while the id, the status and the times get their quotes here. `rest` is either empty or
// further members that begin with a comma.
std::string recording_json(const std::string& id, const std::string& status, const std::string& title,
                           const std::string& started, const std::string& ended, const std::string& rest = "") {
    return R"({"version":1,"id":")" + id + R"(","title":)" + title + R"(,"status":")" + status +
           R"(","started_at":")" + started + R"(","ended_at":")" + ended +
           R"(","sample_rate":16000,"tracks":[{"kind":"mic","file":"audio/mic.wav","device":"default","offset_ms":0,)"
           R"("samples":0}])" + rest + "}";
}

// The figures reappear on the screen: 09:30 to 09:35 is the 5m, 5000 and 7000 ms are the
// transcript's 00:00:05 and 00:00:07, and S1 and S2 are shown by their names. The \n in the
// summary stays two characters in the raw string and becomes a line break only when the JSON is
// read.
const std::string kStandupDone = recording_json(
    "2025-03-05-standup", "done", R"("Standup")", "2025-03-05T09:30:00Z", "2025-03-05T09:35:00Z",
    R"(,"backend":"groq","speakers":[{"id":"S1","name":"Ann","source":"llm","talk_ms":0},)"
    R"({"id":"S2","name":"Bo","source":"llm","talk_ms":0}],)"
    R"("segments":[{"start_ms":5000,"end_ms":6000,"speaker":"S1","channel":"system","text":"Hello everyone"},)"
    R"({"start_ms":7000,"end_ms":8000,"speaker":"S2","channel":"system","text":"Morning"}],)"
    R"("summary":"## Decisions\nShip it")");

TEST(ParloxUnderTmux, RecordingsAreListedReadAndActedOnThroughTheDaemon) {
    // start() writes kConfig, so the extra table is appended in the pane just before parlox reads
    // the file. The pane's shell is already in the run's folder, which lets both paths be
    // relative.
    PaneRun run = start("cat extra.toml >> home/.config/parlox/config.toml; " + program(PARLOX_PATH, "config"), 100,
                        30, {"TZ=UTC"}, {{"extra.toml", "[recording]\ndir = \"~/meetings\"\n"}});
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    const fs::path meetings = run.dir->path() / "home" / "meetings";
    const fs::path standup = meetings / "2025-03-05-standup";
    put_recording(standup, kStandupDone);
    // Four bytes are enough, because the daemon that would transcribe them is a fake and nothing
    // else here decodes the file.
    write_file(standup / "audio/mic.wav", "RIFF");
    write_file(standup / "2025-03-05-standup.md", "# Standup\n");
    put_recording(meetings / "2025-03-04-failed",
                  recording_json("2025-03-04-failed", "failed", "null", "2025-03-04T10:00:00Z",
                                 "2025-03-04T10:10:00Z", R"(,"error":"HTTP 500")"));
    write_file(meetings / "2025-03-04-failed/audio/mic.wav", "RIFF");
    // The file says "processing", but the daemon lists this id as queued, and the row has to
    // follow the daemon. From 11:00 to 12:05 gives its 1h 05m.
    put_recording(meetings / "2025-03-03-queued",
                  recording_json("2025-03-03-queued", "processing", R"("Planning")", "2025-03-03T11:00:00Z",
                                 "2025-03-03T12:05:00Z"));

    // parloxd: the queued one in its queue; every action answered; a delete
    // removes the folder, as parloxd does.
    const std::string status =
        R"({"status":"recording","recording":{"phase":"idle","queued":["2025-03-03-queued"],"waiting":[],)"
        R"("summarizing":false}})";
    const std::string info =
        R"({"status":"info","info":{"version":"0.2.3","state":"idle","backend":"groq","features":[],"started_at":5}})";
    // The handler uses `standup`, `info` and `status` by reference. They are declared before the
    // daemon and so are still there when it is stopped.
    FakeDaemon daemon(run.dir->path() / "home" / "run" / "parlox.sock", [&](int fd, FakeDaemon& d) {
        const auto request = d.read_request(fd);
        if (!request) return;
        if (request->find("\"cmd\":\"info\"") != std::string::npos) {
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(info));
        } else if (request->find("\"cmd\":\"recording\"") != std::string::npos) {
            // The folder goes before the answer is sent, so a list that is read again after the
            // answer no longer finds the recording.
            if (request->find("\"action\":\"delete\"") != std::string::npos) fs::remove_all(standup);
            FakeDaemon::write_bytes(fd, FakeDaemon::frame(status));
        }
    });
    // All parts have to be found in one request. Parts spread over several would prove nothing
    // about which recording an action was meant for.
    const auto sent = [&](const std::vector<std::string>& parts) {
        const std::vector<std::string> requests = daemon.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return r.find(p) != std::string::npos; });
        });
    };

    ASSERT_TRUE(tmux.wait_for_text("config · ●")) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("home · ●")) << tmux.last_capture();
    // The g first makes the count independent of the entry that was marked; three steps down from
    // Setup is Recordings.
    tmux.send_keys({"g", "j", "j", "j", "Enter"});
    ASSERT_TRUE(tmux.wait_for_text("Planning")) << tmux.last_capture();
    // The columns of a row: three for the marker, 14 for the date and 39 for the title, then the
    // rest as given. The padding counts bytes, so date and title must be plain ASCII and no longer
    // than their fields.
    const auto row = [](bool selected, const std::string& started, const std::string& title, const std::string& rest) {
        std::string inner = selected ? " ▌ " : "   ";
        inner += started + std::string(14 - started.size(), ' ');
        inner += title + std::string(39 - title.size(), ' ');
        return boxed(inner + rest);
    };
    // The newest recording stands first, and a title of null reads "(untitled)". The first row
    // also carries the mark, so the keys below act on Standup.
    expect_block(tmux, {
                           row(true, "Mar  5 2025", "Standup", "    5m  done       summary"),
                           row(false, "Mar  4 2025", "(untitled)", "   10m  failed     retry available"),
                           row(false, "Mar  3 2025", "Planning", "1h 05m  queued"),
                       });
    EXPECT_TRUE(tmux.wait_for_text("Standup · 5m · groq · 2 speakers")) << "the preview\n" << tmux.last_capture();

    // The filter leaves one; Esc brings the others back.
    tmux.send_keys({"/"});
    tmux.send_text("stand");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("recordings /stand")) << tmux.last_capture();
    ASSERT_TRUE(gone(tmux, "Planning")) << tmux.last_capture();
    // With a filter on, Escape only clears it and the screen stays open.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("Planning")) << tmux.last_capture();

    // The reader: header, summary and transcript.
    tmux.send_keys({"Enter"});
    // The list's preview shows the transcript's lines too: the heading is the reader's own.
    ASSERT_TRUE(tmux.wait_for_line([](const std::string& l) { return l == boxed("   Transcript"); }))
        << tmux.last_capture();
    expect_block(tmux, {
                           boxed("   Standup · 5m · groq · 2 speakers"),
                           boxed(""),
                           boxed("   Summary"),
                           boxed("   Decisions"),
                           boxed("   Ship it"),
                           boxed(""),
                           boxed("   Transcript"),
                           boxed("   [00:00:05] Ann: Hello everyone"),
                           boxed("   [00:00:07] Bo: Morning"),
                       });
    // Leaves the reader for the list, where r, n and d act on the marked recording.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text("enter open")) << tmux.last_capture();

    // Retry asks first for a done recording.
    tmux.send_keys({"r"});
    ASSERT_TRUE(tmux.wait_for_text("Transcribe \"Standup\" (5m) again from its audio?")) << tmux.last_capture();
    tmux.send_keys({"y"});
    ASSERT_TRUE(tmux.wait_for_text("queued \"Standup\" for transcription")) << tmux.last_capture();
    EXPECT_TRUE(sent({"\"action\":\"retry\"", "\"id\":\"2025-03-05-standup\"", "\"exact\":true"}))
        << ::testing::PrintToString(daemon.requests());

    // A speaker is picked, then named.
    tmux.send_keys({"n"});
    ASSERT_TRUE(tmux.wait_for_text("enter pick")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("  now Ann; empty clears the name you gave")) << tmux.last_capture();
    // Empties the field first, so that the name sent is exactly what is typed next, whatever the
    // prompt started with.
    tmux.send_keys({"C-u"});
    tmux.send_text("Ann Lee");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("S1 is now Ann Lee")) << tmux.last_capture();
    // The speaker's id goes out and not the old name. The fake leaves the recording as it is, so
    // only the request shows what would be changed.
    EXPECT_TRUE(sent({"\"action\":\"name\"", "\"speaker\":\"S1\"", "\"name\":\"Ann Lee\"", "\"exact\":true"}))
        << ::testing::PrintToString(daemon.requests());

    // The store changes under the screen: the row follows with no key pressed.
    put_recording(standup, recording_json("2025-03-05-standup", "failed", R"("Standup")", "2025-03-05T09:30:00Z",
                                          "2025-03-05T09:35:00Z"));
    const auto rewritten = std::chrono::steady_clock::now();
    ASSERT_TRUE(tmux.wait_for_text("    5m  failed     retry available")) << tmux.last_capture();
    // One 2-s listing, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - rewritten, std::chrono::milliseconds(4500));
    // Puts the finished recording back, so that the deletion below is tried on one that is done
    // and not on a failed one.
    put_recording(standup, kStandupDone);
    ASSERT_TRUE(tmux.wait_for_text("    5m  done       summary")) << tmux.last_capture();

    // Delete: refused while queued, asked and done at once for the done one.
    tmux.send_keys({"G", "d"});
    ASSERT_TRUE(tmux.wait_for_text("\"Planning\" is being transcribed: delete it once that is done"))
        << tmux.last_capture();
    tmux.send_keys({"g", "d"});
    // The dialog wraps the question at its width.
    ASSERT_TRUE(tmux.wait_for_text("Delete \"Standup\" (5m): audio, transcript and summary. This"))
        << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("cannot be undone.")) << tmux.last_capture();
    tmux.send_keys({"y"});
    ASSERT_TRUE(tmux.wait_for_text("deleted \"Standup\"")) << tmux.last_capture();
    // The space after the name matters. The notice that remains on the screen has a quotation mark
    // right after Standup, while in the list the title is padded with spaces, so only the row is
    // looked for.
    ASSERT_TRUE(gone(tmux, "Standup ")) << tmux.last_capture();
    EXPECT_TRUE(sent({"\"action\":\"delete\"", "\"exact\":true"})) << ::testing::PrintToString(daemon.requests());
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}


// ---- Setup: what is asked, shown and kept ----

const std::string kDropQuestion = "Your setup answers are not written yet.";


// parlox setup over a config.toml of `text`: Start fresh, and every answer
// as offered on to the review.
PaneRun fresh_start_to_review(const std::string& text) {
    // The file comes in through `files`, so kConfig must not be written as well. EXPECT is used
    // throughout because the function returns the run; a test has to wait for the text it needs
    // before it goes on.
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 34, {}, {{"home/.config/parlox/config.toml", text}},
                        false);
    TmuxServer& tmux = *run.tmux;
    EXPECT_EQ(tmux.error(), "");
    EXPECT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(past_the_key_step(tmux));
    EXPECT_TRUE(on_to_review(tmux, 3));
    return run;
}

// Esc asks about the answers; d drops them for Home, and q quits from there.
void leave_dropping_the_answers(PaneRun& run) {
    // Works only where no field or picker is open and there are answers to lose, since otherwise
    // Esc closes something else or no question comes. d then leads to Home because Esc raised the
    // question; after q the same d ends the program.
    TmuxServer& tmux = *run.tmux;
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text(kDropQuestion)) << tmux.last_capture();
    tmux.send_keys({"d"});
    ASSERT_TRUE(tmux.wait_for_text("home · ")) << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, LeavingSetupAsksAboutAnswersEqualToTheFreshOnes) {
    // Start fresh over French, on to the review: the answers are the fresh
    // ones, and they would change the file.
    const std::string french = "[general]\nlanguage = \"fr\"\n";
    // The old file says French and a fresh start offers English, so taking everything as offered
    // still changes the file. Comparing the answers only with the fresh ones would miss that and
    // drop them without asking.
    PaneRun run = fresh_start_to_review(french);
    TmuxServer& tmux = *run.tmux;
    ASSERT_TRUE(tmux.wait_for_line([](const std::string& line) {
        return line.find("[general] language") != std::string::npos && line.find("fr → en") != std::string::npos;
    })) << tmux.last_capture();
    // Esc asks, and esc there stays; q asks the same, and d drops them.
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for_text(kDropQuestion)) << tmux.last_capture();
    tmux.send_keys({"Escape"});
    ASSERT_TRUE(gone(tmux, kDropQuestion)) << tmux.last_capture();
    // Escape on the question is a "no": the wizard is still on step 11 with its answers.
    EXPECT_TRUE(tmux.wait_for_text("setup 11/12")) << tmux.last_capture();
    tmux.send_keys({"q"});
    ASSERT_TRUE(tmux.wait_for_text(kDropQuestion)) << tmux.last_capture();
    // The question came from q this time, so dropping the answers ends the program at once,
    // without a stop at Home.
    tmux.send_keys({"d"});
    expect_given_back(run, "status=0");
    EXPECT_EQ(read_file(run.config), french);
}

TEST(ParloxUnderTmux, LeavingSetupAsksOnceTheBackendWasTakenAsOffered) {
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 34, {}, {}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    // Nothing is typed or changed, yet accepting the offered backend already counts as an answer
    // worth asking about.
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(key_step_closed(tmux));
    leave_dropping_the_answers(run);
    EXPECT_FALSE(fs::exists(run.config)) << "nothing is written before the review";
}

TEST(ParloxUnderTmux, SetupShowsWhatTheLoadOfConfigTomlNoted) {
    PaneRun run = start(std::string(PARLOX_PATH) + " setup", 100, 34, {},
                        {{"home/.config/parlox/config.toml", "[general]\nbogus_key = 1\n"}}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    // The file loads despite the unknown key, so the start choice appears as usual and the note
    // has to be shown along with it.
    EXPECT_TRUE(tmux.wait_for_text("unknown key [general] bogus_key is ignored")) << tmux.last_capture();
    tmux.send_keys({"q"});
    expect_given_back(run, "status=0");
}

TEST(ParloxUnderTmux, AConfigThatCannotBeReadIsExplainedLineByLine) {
    // A folder where config.toml should be: reading it fails, as a file of
    // root's would for a user.
    PaneRun run = start(std::string(PARLOX_PATH) + " config 2> config.err; " + std::string(PARLOX_PATH) +
                            " setup 2> setup.err",
                        100, 30, {}, {{"home/.config/parlox/config.toml/in-the-way", ""}}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    // Neither program opens its interface, so no key is needed and the pane comes to its end by
    // itself.
    ASSERT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    const std::string path = run.config.string();
    for (const char* which : {"config", "setup"}) {
        SCOPED_TRACE(which);
        const std::string err = run.file(std::string(which) + ".err");
        EXPECT_NE(err.find(std::string(which) + " failed:"), std::string::npos) << err;
        // The three bytes are U+FFFD in UTF-8, the usual replacement for a character that cannot
        // be shown.
        EXPECT_EQ(err.find("\xEF\xBF\xBD"), std::string::npos) << "no line break turned into U+FFFD:\n" << err;
        // The commands stand on lines of their own after an empty one, so that they can be copied.
        // $USER stays as written, for the user's shell to fill in, while the path is given in
        // full.
        EXPECT_NE(err.find("at mode 0600:\n\n    sudo chown $USER " + path + "\n    chmod 600 " + path + "\n"),
                  std::string::npos)
            << err;
    }
}

TEST(ParloxUnderTmux, SetupKeepsItsCopyOnlyOnceItMayWrite) {
    const std::string before = "# mine\n[general]\nlanguage = \"de\"\n";
    PaneRun run = fresh_start_to_review(before);
    TmuxServer& tmux = *run.tmux;
    ASSERT_TRUE(tmux.wait_for_text("enter write")) << tmux.last_capture();
    const fs::path backup = run.config.string() + ".bak";

    // Changed on disk since setup opened: the question comes first, and
    // nothing is copied before it.
    const std::string edited = before + "# edited meanwhile\n";
    // Written while setup waits at step 11, so the file on disk no longer is the one setup read
    // when it opened.
    write_file(run.config, edited);
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for_text("config.toml changed on disk since setup opened.")) << tmux.last_capture();
    EXPECT_FALSE(fs::exists(backup));

    // Written over, but the copy cannot be kept: nothing is written, and
    // the notice says so once.
    fs::create_directories(backup);
    tmux.send_keys({"o"});
    ASSERT_TRUE(tmux.wait_for_text("not written: cannot keep a copy at ")) << tmux.last_capture();
    // The reason is passed through more than one layer, and the notice may carry the prefix only
    // once.
    EXPECT_EQ(tmux.last_capture().find("not written: not written"), std::string::npos) << tmux.last_capture();
    EXPECT_EQ(read_file(run.config), edited);

    // Once it can, the copy is the file as it was when written over.
    fs::remove(backup);
    tmux.send_keys({"Enter"});
    // The question comes again, because the failed attempt must not have recorded the edited file
    // as one that the user has agreed to replace.
    ASSERT_TRUE(tmux.wait_for_text("config.toml changed on disk since setup opened.")) << tmux.last_capture();
    tmux.send_keys({"o"});
    ASSERT_TRUE(tmux.wait_for_text("setup 12/12")) << tmux.last_capture();
    // The copy holds the line that was added while setup was open. A copy of what setup read at
    // its start would lose that line for good.
    EXPECT_EQ(read_file(backup), edited);
    EXPECT_NE(read_file(run.config), edited);
    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
}

TEST(ParloxUnderTmux, TheAgentStepSaysWhichHarnessIsNotOnPath) {
    TempDir programs;
    const fs::path bin = programs.path() / "bin";
    fs::create_directories(bin);  // no coding agent on PATH
    // Here PATH is replaced and not extended, so no installed agent can be found. The assignment
    // holds for parlox alone; the pane's shell keeps its own PATH for stty and sleep.
    PaneRun run = start("PATH='" + bin.string() + "' " + std::string(PARLOX_PATH) + " setup", 100, 34, {}, {}, false);
    TmuxServer& tmux = *run.tmux;
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("setup 1/12")) << tmux.last_capture();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(past_the_key_step(tmux));
    // The same walk as in on_to_review, but it ends before step 10, where this test picks the
    // first entry and not the second.
    for (int step = 3; step <= 9; ++step) {
        ASSERT_TRUE(tmux.wait_for_text("setup " + std::to_string(step) + "/12")) << tmux.last_capture();
        if (step < 7) {
            tmux.send_keys({"Enter"});
            continue;
        }
        ASSERT_TRUE(tmux.wait_for_text("enter choose")) << tmux.last_capture();
        tmux.send_keys({"Down", "Enter"});
    }
    ASSERT_TRUE(tmux.wait_for_text("setup 10/12")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("enter choose")) << tmux.last_capture();
    tmux.send_keys({"Enter"});  // Set it up
    // All three words have to be on one row, so the remark stands at the harness it is about.
    EXPECT_TRUE(tmux.wait_for_line([](const std::string& line) {
        return line.find("harness") != std::string::npos && line.find("claude") != std::string::npos &&
               line.find("not on PATH") != std::string::npos;
    })) << tmux.last_capture();
    // The agent step has been opened but not finished, and leaving from there still has to ask
    // about the answers.
    leave_dropping_the_answers(run);
}

}  // namespace
}  // namespace parlox::testing
