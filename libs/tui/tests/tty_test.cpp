// The terminal back end on a pseudo-terminal: what it writes, the modes it
// sets and gives back, input through poll, resizes, and the way back after a
// crash in a child process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <thread>

#include "tuikit/color_query.hpp"
#include "tuikit/signal_pipe.hpp"
#include "tuikit/terminal.hpp"
#include "tuikit/tty.hpp"
#include "pty_pair.hpp"

namespace tuikit {
namespace {

using namespace std::chrono_literals;
using testing_pty::Pty;
using testing_pty::same_modes;

// Polls in slices of at most 100 ms, because a poll may return without an event while one is still
// to come. An empty result means either that poll failed or that the limit passed; callers cannot
// tell which.
std::optional<Event> wait_event(TtyBackend& tty, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = tty.poll(100ms);
        if (!r) return std::nullopt;
        if (r->event) return tty.next_event();
    }
    return std::nullopt;
}

// Alternate screen on, cursor hidden, bracketed paste on.
constexpr std::string_view take_over = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
// The same modes undone in reverse order, with the text attributes reset before the alternate
// screen is left.
constexpr std::string_view give_back = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";

TEST(TtyBackend, InitTakesTheTerminalAndRestoreGivesEveryStepBackOnce) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    EXPECT_EQ(pty.output(), take_over);
    // With these flags off, bytes arrive without waiting for Enter, Ctrl-C is input instead of a
    // signal, Enter stays a carriage return, and a written newline is not expanded.
    const termios raw = pty.modes();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);

    tty.restore();
    EXPECT_EQ(pty.output(), give_back);
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));
    // The second restore must write nothing: output() returns only what came since its last call,
    // so a repeated give_back would show.
    tty.restore();
    EXPECT_EQ(pty.output(), "");
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));
}

TEST(TtyBackend, InitOnSomethingThatIsNoTerminalFailsAndTouchesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Both ends belong to one pipe, so anything init wrote to fds[1] would become readable on
    // fds[0]; the zero-timeout poll below finds nothing there.
    TtyBackend tty(fds[0], fds[1]);
    const auto r = tty.init();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not a terminal"), std::string::npos);
    EXPECT_FALSE(tty.active());
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TtyBackend, KeysArriveThroughPollAndALoneEscapeAfterItsWait) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    ASSERT_TRUE(pty.type("\x1b[A"));
    const auto up = wait_event(tty);
    ASSERT_TRUE(up);
    EXPECT_EQ(std::get<KeyEvent>(*up).code, KeyCode::Up);

    // A single ESC could also begin a sequence such as the arrow key above, so it becomes a key
    // only once nothing follows it. wait_event keeps polling through that pause.
    ASSERT_TRUE(pty.type("\x1b"));
    const auto esc = wait_event(tty);
    ASSERT_TRUE(esc);
    EXPECT_EQ(std::get<KeyEvent>(*esc).code, KeyCode::Esc);

    // Nothing is left over: the escape was reported once, and an expired poll is a success without
    // an event, not an error.
    const auto idle = tty.poll(0ms);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->event);
}

// While input is copied for a caller that waits for an answer, the answer
// reaches it and no key is lost; the copy stops at its limit and when the
// caller says so.
TEST(TtyBackend, CopiedInputIsStillReadAsKeys) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    // The text already in the string shows that copying appends, and it counts towards the limit
    // checked below.
    std::string copy = "so far:";
    tty.copy_input_to(&copy);
    const std::string answer = "\x1b]11;rgb:ffff/ffff/ffff\x07";
    ASSERT_TRUE(pty.type(answer + "q"));
    const auto q = wait_event(tty);
    ASSERT_TRUE(q);
    EXPECT_EQ(std::get<KeyEvent>(*q).ch, U'q') << "the answer is no key";
    EXPECT_EQ(copy, "so far:" + answer + "q");

    // The prefix, the answer and "q" take 7 + 24 + 1 = 32 bytes, so 4064 of the 5000 x's fit
    // before the copy reaches 4096. All 5000 must still arrive as keys.
    const std::string flood(5000, 'x');
    // The bracketed paste marks the end of the flood: it arrives as one PasteEvent, which stops
    // the counting loop.
    ASSERT_TRUE(pty.type(flood + "\x1b[200~end\x1b[201~"));
    std::size_t keys = 0;
    std::optional<Event> e;
    while ((e = wait_event(tty)) && std::holds_alternative<KeyEvent>(*e)) ++keys;
    // The loop also ends when wait_event gives nothing, so this tells a lost paste from a received
    // one.
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<PasteEvent>(*e).text, "end");
    EXPECT_EQ(keys, flood.size());
    std::string expected = "so far:" + answer + "q" + flood;
    expected.resize(4096);
    EXPECT_EQ(copy, expected);

    copy.clear();
    // A null pointer ends the copying; the key typed next is still delivered but leaves the string
    // empty.
    tty.copy_input_to(nullptr);
    ASSERT_TRUE(pty.type("z"));
    ASSERT_TRUE(wait_event(tty));
    EXPECT_EQ(copy, "");
}

TEST(TtyBackend, PollWatchesTheCallersDescriptorsAndReportsResizes) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const int extra[] = {fds[0]};
    // The ready descriptor ends the wait well before ten seconds, and it is reported by its own
    // number, without an event.
    const auto r = tty.poll(10s, extra);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->event);
    EXPECT_EQ(r->ready, std::vector<int>{fds[0]});
    ::close(fds[0]);
    ::close(fds[1]);

    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);  // the pty is not our controlling terminal: say it ourselves
    // The signal carries no size, so the 100 columns and 30 rows in the event have to come from
    // the terminal.
    const auto resized = wait_event(tty);
    ASSERT_TRUE(resized);
    EXPECT_EQ(std::get<ResizeEvent>(*resized), (ResizeEvent{100, 30}));
}

TEST(TtyBackend, ATerminalThatGoesAwayEndsThePoll) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    ::close(pty.master);
    // The closed number can be given out again by a later open, so the Pty must not go on holding
    // it.
    pty.master = -1;
    // With the master closed the slave is hung up. This has to be a failed result, since an empty
    // successful one would look like a timeout and a caller would poll forever.
    const auto r = tty.poll(10s);
    EXPECT_FALSE(r);
}

TEST(Terminal, AFrameIsWrittenOnceAndAnUnchangedOneWritesNothing) {
    Pty pty;
    TtyBackend tty(pty.slave, pty.slave);
    ASSERT_TRUE(tty.init());
    (void)pty.output();
    // The bytes written by init were read and dropped just above, so the comparisons below see
    // only what draw writes.
    Terminal terminal(tty);
    const auto frame = [](Buffer& b) { b.set_string(0, 0, "hello", {}); };
    ASSERT_TRUE(terminal.draw(frame));
    // A whole frame resets the attributes, moves home and erases, then writes just the text: the
    // blank cells are already covered by the erase.
    EXPECT_EQ(pty.output(), "\x1b[0m\x1b[H\x1b[2Jhello");
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(pty.output(), "");
    EXPECT_EQ(terminal.size(), (Size{40, 10}));
    // The contents stay the same, so without this the third draw would write nothing, like the
    // second.
    terminal.clear();
    ASSERT_TRUE(terminal.draw(frame));
    EXPECT_EQ(pty.output(), "\x1b[0m\x1b[H\x1b[2Jhello");
}

// The child takes the pty over and crashes; the parent reads what it left.
struct Crash {
    std::string output;  // on the terminal
    std::string stderr_text;
    // The raw waitpid status, to be read with WIFSIGNALED and WTERMSIG.
    int status = 0;
};

// The child sends its stderr into a pipe, sets the hooks, takes the terminal and runs how; the
// parent collects terminal output, exit status and stderr in that order. As how is a plain
// function pointer, the lambdas passed in cannot capture anything. Exit code 3 means that init
// failed and 4 that how returned, so neither passes for a death by signal.
Crash crash_child(Pty& pty, void (*how)()) {
    int err[2];
    if (::pipe(err) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        // Static, because the hook is a lambda without captures and has no other way to reach the
        // descriptor.
        static int hook_fd;
        hook_fd = pty.slave;
        set_crash_hooks([] { [[maybe_unused]] auto n = ::write(hook_fd, "HOOK", 4); }, "child");
        TtyBackend tty(pty.slave, pty.slave);
        // _exit skips the exit handlers and stream flushes that the child inherited from the test
        // process.
        if (!tty.init()) ::_exit(3);
        how();
        ::_exit(4);
    }
    ::close(err[1]);
    Crash c;
    c.output = pty.read_until(give_back);
    ::waitpid(pid, &c.status, 0);
    // The loop ends when no write end of the pipe is open any more: the parent closed its own
    // after the fork, and the child's went with its death.
    char bytes[512];
    ssize_t n;
    while ((n = ::read(err[0], bytes, sizeof bytes)) > 0) c.stderr_text.append(bytes, static_cast<std::size_t>(n));
    ::close(err[0]);
    return c;
}

TEST(CrashRestore, AFatalSignalGivesTheTerminalBackAndGoesOn) {
    Pty pty;
    const Crash c = crash_child(pty, [] { ::raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(c.status));
    // The parent still sees SIGSEGV as the cause of death, so the handler must not turn the crash
    // into an ordinary exit.
    EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
    // The hook's bytes come after the takeover and before the give-back, so the hook runs while
    // the terminal is still held.
    EXPECT_EQ(c.output, std::string(take_over) + "HOOK" + std::string(give_back));
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));
    // The message begins with the name given to set_crash_hooks.
    EXPECT_EQ(c.stderr_text, "child: fatal signal SIGSEGV\n");
}

TEST(CrashRestore, AnUncaughtExceptionGivesTheTerminalBackBeforeItsMessage) {
    Pty pty;
    // Without an exception in flight this still runs the terminate handler, which ends in abort
    // and so in SIGABRT.
    const Crash c = crash_child(pty, [] { std::terminate(); });
    ASSERT_TRUE(WIFSIGNALED(c.status));
    EXPECT_EQ(WTERMSIG(c.status), SIGABRT);
    // Compares only the beginning, where 4 is the length of "HOOK"; output after the give-back
    // does not matter here.
    EXPECT_EQ(c.output.substr(0, take_over.size() + 4 + give_back.size()),
              std::string(take_over) + "HOOK" + std::string(give_back));
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));
    EXPECT_NE(c.stderr_text.find("terminate called"), std::string::npos);
}

TEST(SignalPipe, ASignalBecomesAReadableByte) {
    SignalPipe pipe({SIGUSR1});
    ASSERT_TRUE(pipe.ok());
    // With no signal caught, take() returns empty instead of blocking.
    EXPECT_TRUE(pipe.take().empty());
    ::raise(SIGUSR1);
    ::raise(SIGUSR1);
    pollfd p{pipe.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    // raise returns only after the handler has run, so the two signals are not merged and give two
    // entries.
    EXPECT_EQ(pipe.take(), (std::vector<int>{SIGUSR1, SIGUSR1}));
}

// A take() with nothing new reads nothing; two pipes' takes, in either
// order, each get their own signals all the same.
TEST(SignalPipe, EachPipeTakesItsOwnSignalsWhicheverTakesFirst) {
    SignalPipe first({SIGUSR1});
    SignalPipe second({SIGUSR2});
    ASSERT_TRUE(first.ok() && second.ok());
    const auto wait_readable = [](const SignalPipe& pipe) {
        pollfd p{pipe.fd(), POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    };
    ::raise(SIGUSR1);
    // The second pipe takes first while a signal for the other is waiting: it must neither return
    // that signal nor lose it.
    EXPECT_TRUE(second.take().empty());
    ASSERT_TRUE(wait_readable(first));
    EXPECT_EQ(first.take(), (std::vector<int>{SIGUSR1}));
    EXPECT_TRUE(first.take().empty());
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    // The signals are taken in the opposite order to the one they were raised in.
    ASSERT_TRUE(wait_readable(first));
    EXPECT_EQ(first.take(), (std::vector<int>{SIGUSR1}));
    ASSERT_TRUE(wait_readable(second));
    EXPECT_EQ(second.take(), (std::vector<int>{SIGUSR2}));
    EXPECT_TRUE(first.take().empty());
    EXPECT_TRUE(second.take().empty());
}

// Which of two signals came last, as the handlers saw them: how a stop
// learns that a SIGCONT already ended it before its byte was read.
TEST(SignalPipe, TellsWhichOfTwoSignalsCameLast) {
    SignalPipe pipe({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(pipe.ok());
    ::raise(SIGUSR1);
    // True when the first signal was caught later than the second. The call names no pipe, so the
    // order is kept for the whole process, and signals raised by earlier tests are simply older.
    EXPECT_TRUE(SignalPipe::caught_since(SIGUSR1, SIGUSR2));
    EXPECT_FALSE(SignalPipe::caught_since(SIGUSR2, SIGUSR1));
    ::raise(SIGUSR2);
    EXPECT_TRUE(SignalPipe::caught_since(SIGUSR2, SIGUSR1));
    ::raise(SIGUSR1);
    EXPECT_TRUE(SignalPipe::caught_since(SIGUSR1, SIGUSR2));
    // Strictly later: a signal does not come after itself.
    EXPECT_FALSE(SignalPipe::caught_since(SIGUSR1, SIGUSR1));
    // Asking about the order consumed nothing; all three signals are still there in the order
    // raised.
    EXPECT_EQ(pipe.take(), (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1}));
}

TEST(ColorQuery, AnswersAreReadUntilTheDeviceAttributes) {
    // Each colour part is hexadecimal and scaled to 0..255 by its number of digits: "ffff" gives
    // 255, "10" gives 16, and the single digit "8" gives 8 * 17 = 136. Both colours must be
    // complete, otherwise there is no result; the last value says whether the background is light.
    const struct {
        const char* name;
        std::string bytes;
        std::optional<TerminalColors> colors;
    } cases[] = {
        {"four digits, BEL", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:0000/0000/0000\x07\x1b[?62;c",
         TerminalColors{{255, 255, 255}, {0, 0, 0}, false}},
        {"two digits, ST", "\x1b]10;rgb:10/20/30\x1b\\\x1b]11;rgb:f0/f0/e0\x1b\\",
         TerminalColors{{16, 32, 48}, {240, 240, 224}, true}},
        {"one digit", "\x1b]10;rgb:f/0/8\x07\x1b]11;rgb:0/0/0\x07", TerminalColors{{255, 0, 136}, {0, 0, 0}, false}},
        {"no background", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b[?1;2c", std::nullopt},
        {"not rgb", "\x1b]10;#ffffff\x07\x1b]11;#000000\x07", std::nullopt},
        {"cut short", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:0000/00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_color_answers(c.bytes), c.colors) << c.name;
    // Only complete answers count, wherever they stand in the bytes; the third one lacks its final
    // "c" and gives 0.
    EXPECT_EQ(device_attributes_count("x\x1b[?62;22c"), 1);
    EXPECT_EQ(device_attributes_count("\x1b[?1;2c\x1b]11;rgb:0/0/0\x07\x1b[?64;1c"), 2);
    EXPECT_EQ(device_attributes_count("\x1b[?62;22"), 0);
    EXPECT_TRUE(is_light(Rgb{255, 255, 255}));
    // For greys the border lies between 0x80 and 0xC0, and full blue alone counts as dark.
    EXPECT_TRUE(is_light(Rgb{0xC0, 0xC0, 0xC0}));
    EXPECT_FALSE(is_light(Rgb{0x80, 0x80, 0x80}));
    EXPECT_FALSE(is_light(Rgb{0, 0, 255}));
}

TEST(ColorQuery, AskedOfAPtyThatAnswers) {
    Pty pty;
    // The query blocks until it is answered, so the terminal's side has to run in a thread of its
    // own.
    std::thread terminal([&] {
        const std::string asked = pty.read_until("\x1b[c");
        EXPECT_EQ(asked, color_query_bytes);
        EXPECT_TRUE(pty.type("\x1b]10;rgb:0000/0000/0000\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;c"));
    });
    const auto colors = query_terminal_colors(pty.slave, pty.slave, 10s);
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable would terminate the whole program.
    terminal.join();
    ASSERT_TRUE(colors);
    EXPECT_TRUE(colors->light_background);
    EXPECT_EQ(colors->background, (Rgb{255, 255, 255}));
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));
}

// In a tmux pane: tmux answers the device attributes at once; the terminal
// it runs in answers through the passthrough only when tmux forwards it.
TEST(ColorQuery, UnderTmuxTheOuterTerminalsLaterAnswerCounts) {
    // The wrapped sequence has its own ESC doubled, and the wrapper ends with ESC and a backslash.
    EXPECT_EQ(tmux_passthrough("\x1b]11;?\x07"), "\x1bPtmux;\x1b\x1b]11;?\x07\x1b\\");
    // In the first case an attributes answer without colours comes first, so reading must go on
    // past it to the later answer. In the second the colours precede the first attributes answer
    // and count as they are.
    const struct {
        const char* name;
        std::string answers;
        std::optional<Rgb> background;
    } cases[] = {
        {"forwarded", "\x1b[?1;2c\x1b]10;rgb:0000/0000/0000\x07\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[?64;1;2c",
         Rgb{255, 255, 255}},
        {"tmux knew the colours", "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;rgb:1e1e/1e1e/1e1e\x07\x1b[?1;2c",
         Rgb{30, 30, 30}},
        {"not forwarded", "\x1b[?1;2c", std::nullopt},
    };
    for (const auto& c : cases) {
        Pty pty;
        std::thread terminal([&] {
            EXPECT_EQ(pty.read_until(tmux_color_query_bytes()), tmux_color_query_bytes()) << c.name;
            EXPECT_TRUE(pty.type(c.answers));
        });
        // Without forwarding no colours ever come, so a short limit keeps a wait to its end cheap;
        // the other cases get ten seconds to allow for a slow machine.
        const auto limit = c.background ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(300ms);
        const auto colors = query_terminal_colors(pty.slave, pty.slave, limit, true);
        terminal.join();
        EXPECT_EQ(colors ? std::optional<Rgb>(colors->background) : std::nullopt, c.background) << c.name;
        EXPECT_TRUE(same_modes(pty.modes(), pty.original)) << c.name;
    }
}

TEST(ColorQuery, SilenceOrNoTerminalGivesNothing) {
    Pty pty;
    EXPECT_FALSE(query_terminal_colors(pty.slave, pty.slave, 50ms));
    // The question was asked although nobody answered, and the modes are put back after a timeout
    // too.
    EXPECT_EQ(pty.output(), color_query_bytes);
    EXPECT_TRUE(same_modes(pty.modes(), pty.original));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(query_terminal_colors(fds[0], fds[1]));
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing is asked of what is no terminal";
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tuikit
