// Shows the terminal toolkit at work in a real terminal: a few widgets, and
// every decoded event with the Key it translates to in the chosen input mode.
//
//   tui_probe [--mode N] [--crash-switch] [--mark-frames]
//
// A plain q ends it. With --crash-switch, ! raises SIGSEGV (to see the
// terminal given back after a crash). --mark-frames writes an OSC marker
// after each frame, for the latency benchmark. SIGTERM, SIGINT and SIGHUP end
// it through the same way out as q, with status 128 + the signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/theme.hpp"
#include "cli/tui/widgets/dialog.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/row.hpp"
#include "config/types.hpp"
#include "tuikit/signal_pipe.hpp"
#include "tuikit/terminal.hpp"
#include "tuikit/tty.hpp"

namespace {

using namespace parlox::cli::tui;

// The real standard error while descriptor 2 points at /dev/null, given back
// by the crash hook so that the crash message shows.
std::atomic<int> saved_stderr{-1};

// Meant to run while the process is crashing, so it does no more than an atomic load and dup2,
// which is async-signal-safe. It leaves saved_stderr as it is; a value of -1 means that descriptor
// 2 was not redirected, and nothing happens.
void point_stderr_back() {
    const int fd = saved_stderr.load();
    if (fd >= 0) ::dup2(fd, 2);
}

// Either redirects descriptor 2 completely or leaves it alone: the copy and /dev/null are both
// opened first, and a failure of either returns with standard error untouched. The copy gets a
// number of 3 or above, clear of the standard descriptors, and both close on exec.
void silence_stderr() {
    const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        ::close(copy);
        return;
    }
    // Stored before descriptor 2 is replaced: a crash between the two steps then still finds the
    // real standard error.
    saved_stderr.store(copy);
    ::dup2(null, 2);
    ::close(null);
}

// Undoes silence_stderr. The exchange takes the descriptor out of the crash hook's sight before it
// is closed, and makes a second call, or a call with nothing silenced, do nothing.
void give_stderr_back() {
    const int fd = saved_stderr.exchange(-1);
    if (fd < 0) return;
    ::dup2(fd, 2);
    ::close(fd);
}

struct Probe {
    InputMode mode = InputMode::Normal;
    // Oldest first; main drops from the front beyond 200 lines.
    std::deque<std::string> events;
    tuikit::Size size;
    // Drawn as a sample; main passes no keys to it, so its text stays the same.
    TextInput input = text_input_with("typed text");
};

void draw(const Probe& probe, tuikit::Buffer& buffer, const DrawContext& ctx) {
    const tuikit::Rect area = buffer.area();
    buffer.set_string(0, 0,
                      "tui_probe mode " + std::to_string(static_cast<int>(probe.mode)) + " size " +
                          std::to_string(area.width) + "x" + std::to_string(area.height) + " pid " +
                          std::to_string(::getpid()),
                      {});
    tuikit::Block block;
    block.borders = tuikit::Borders::All;
    block.border_set = ctx.glyphs.border;
    block.border_style = ctx.theme.faint;
    block.title = tuikit::Line(" widgets ");
    // Below the heading on row 0. An 80x24 screen gives a box of 44x4, whose borders leave two
    // rows inside, one for each draw_row below. The saturating subtraction keeps a height of 0
    // from wrapping round to a huge one.
    const tuikit::Rect box{0, 1, std::min<std::uint16_t>(area.width, 44), std::min<std::uint16_t>(tuikit::sat_sub(area.height, 1), 4)};
    block.render(box, buffer);
    const tuikit::Rect inner = block.inner(box);
    draw_row(Row{.value = join_with({{"auto", Role::Plain}, {"on", Role::Success}}, ctx.glyphs.separator),
                 .hint = "hint",
                 .hint_kind = Role::Faint,
                 .label = "choice",
                 .selected = true,
                 .choice = true,
                 .bar = true},
             inner.row(0), buffer, ctx, 10);
    draw_row(Row{.label = "input", .input = &probe.input}, inner.row(1), buffer, ctx, 10);

    std::uint16_t y = tuikit::sat_add(box.bottom(), 0);
    // The newest events win. On 24 rows the box ends at row 5, which leaves room for 19 lines;
    // with 200 events the first 181 are skipped.
    const std::size_t room = tuikit::sat_sub(area.height, y);
    const std::size_t skip = probe.events.size() > room ? probe.events.size() - room : 0;
    for (std::size_t i = skip; i < probe.events.size(); ++i) buffer.set_string(0, y++, probe.events[i], {});

    // The popup's area starts two columns right of the 44-column box and needs at least 30
    // columns. It is drawn last because event lines start at row 5 and can run beneath it.
    if (area.width >= 76 && area.height >= 8) {
        draw_popup(buffer, tuikit::Rect{46, 1, tuikit::sat_sub(area.width, 46), 6}, ctx, "popup",
                   {tuikit::Line("q quits"), tuikit::Line(tuikit::Span("a popup", ctx.theme.accent))});
    }
}

std::string line_for(const tuikit::Event& event, InputMode mode) {
    std::string line = tuikit::describe(event);
    if (const auto* key = std::get_if<tuikit::KeyEvent>(&event)) line += " => " + key_name(translate_key(*key, mode));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    Probe probe;
    bool crash_switch = false;
    bool mark_frames = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --mode with no value after it fails this test and ends as an unknown argument, with
        // status 2.
        if (arg == "--mode" && i + 1 < argc) {
            probe.mode = static_cast<InputMode>(std::atoi(argv[++i]));
        } else if (arg == "--crash-switch") {
            crash_switch = true;
        } else if (arg == "--mark-frames") {
            mark_frames = true;
        } else {
            std::fprintf(stderr, "tui_probe: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    const EnvSnapshot env = take_env_snapshot();
    const ColorLevel level = color_level(env);
    const Theme theme = theme_from_env(parlox::config::OverlayConfig{}, level, 0);
    const DrawContext ctx{theme, glyph_set(env)};

    // Created before the terminal is set up, so that a stop signal arriving from then on is left
    // for the loop to take.
    tuikit::SignalPipe stop({SIGTERM, SIGINT, SIGHUP});
    tuikit::TtyBackend tty(0, 1);
    tuikit::set_crash_hooks(point_stderr_back, "tui_probe");
    if (auto started = tty.init(); !started) {
        std::fprintf(stderr, "tui_probe: cannot open the terminal: %s\n", started.error().message.c_str());
        return 1;
    }
    // Waits until init has succeeded, since the error message above still has to reach the user.
    silence_stderr();
    tuikit::Terminal terminal(tty);

    int status = 0;
    bool redraw = true;
    for (;;) {
        // Set for the first frame and after an event; a poll that merely times out draws nothing.
        if (redraw) {
            if (auto drawn = terminal.draw([&](tuikit::Buffer& b) { draw(probe, b, ctx); }); !drawn) {
                status = 1;
                break;
            }
            if (mark_frames) (void)tuikit::write_all(1, "\x1b]7777;frame\x07");
            redraw = false;
        }
        // Lets a signal end the wait at once instead of after the one-second timeout.
        const int extra[] = {stop.fd()};
        const auto polled = tty.poll(std::chrono::seconds(1), extra);
        if (!polled) {
            status = 1;
            break;
        }
        if (!polled->ready.empty()) {
            const auto signals = stop.take();
            if (!signals.empty()) {
                // SIGTERM, for example, is 15 and gives 143. Leaving here skips events that are
                // still queued.
                status = 128 + signals.front();
                break;
            }
        }
        bool quit = false;
        // Empties the queue before the next frame, so a burst of input costs one draw. A q just
        // sets the flag, and the loop then ends without drawing again.
        while (auto event = tty.next_event()) {
            if (const auto* key = std::get_if<tuikit::KeyEvent>(&*event)) {
                // Ctrl+q and Alt+q are listed like other events and do not quit.
                const bool plain = !key->modifiers.ctrl && !key->modifiers.alt && key->code == tuikit::KeyCode::Char;
                if (plain && key->ch == U'q') quit = true;
                if (plain && key->ch == U'!' && crash_switch) ::raise(SIGSEGV);
            }
            probe.events.push_back(line_for(*event, probe.mode));
            if (probe.events.size() > 200) probe.events.pop_front();
            redraw = true;
        }
        if (quit) break;
    }
    // Reached from every break in the loop. The terminal comes back first, so that later output on
    // standard error lands on the restored screen.
    tty.restore();
    give_stderr_back();
    return status;
}
