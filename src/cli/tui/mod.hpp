// The whole life of the full-screen interface: the refusal of a terminal that
// cannot host it, the App built on config.toml (or on the setup wizard), the
// terminal taken over, the event loop, and everything put back on the way out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/app.hpp"
#include "cli/tui/effects.hpp"
#include "cli/tui/results.hpp"
#include "cli/tui/launcher.hpp"
#include "cli/tui/theme.hpp"
#include "cli/tui/worker.hpp"
#include "tuikit/backend.hpp"
#include "tuikit/terminal.hpp"
#include "util/error.hpp"

namespace agentbridge {
class Bridge;
}

namespace parlox::cli::tui {

// Marks the refusal to start on a terminal that cannot host the interface:
// the command line prints it alone, without its failure label.
struct PlainRefusal : ErrorDetail {};

// `setup`: open on the setup wizard, and name "parlox setup" in messages.
// `jobs`: how the jobs reach parloxd, the sound devices and the machine
// (the socket, the init system and the environment are filled in here).
Status run_tui(bool setup, LauncherParts jobs);

// The refusal's text when standard input or output is not a terminal or
// TERM is "dumb"; none when the interface can open.
std::optional<std::string> terminal_refusal(bool setup, bool input_is_terminal, bool output_is_terminal,
                                            const EnvSnapshot& env, const std::filesystem::path& config_file);

// The short-lived highlight goes 150 ms after the loop first saw it.
class HighlightTimer {
public:
    using Clock = std::chrono::steady_clock;
    // Whether the highlight went now (a redraw is due).
    bool update(App& app, Clock::time_point now);
    // How long the loop may wait before it goes.
    std::optional<std::chrono::milliseconds> left(Clock::time_point now) const;

private:
    std::optional<Clock::time_point> deadline_;
};

// What one pass of the loop works with.
struct LoopParts {
    App& app;
    tuikit::Backend& backend;
    tuikit::Terminal& terminal;
    EffectContext& effects;
    ResultsChannel& results;
    ColorLevel level = ColorLevel::Ansi16;
    ColorFlags flags = 0;
    const GlyphSet& glyphs;
    // The signals that end the loop, stop it (SIGTSTP) or take the terminal
    // back (SIGCONT); -1 when there is none.
    int signal_fd = -1;
    std::function<std::vector<int>()> take_signals;
    std::function<Status()> continued;  // after SIGCONT
    std::function<Status()> suspend;    // on SIGTSTP: stops the process, returns once continued
    // Called after every pass; false ends the loop (tests).
    std::function<bool()> after_pass;
    // The agent bridge when it serves: its requests are applied at the top of
    // each pass and the tree is published after the draw.
    agentbridge::Bridge* bridge = nullptr;
    // The terminal's colours when their answer is still on its way with the
    // first frame: `take` is asked at the top of each pass, with whether
    // `until` has passed, and gives the flags once it knows them (then, at
    // `until`, always); new flags are drawn at once.
    struct LateColors {
        std::chrono::steady_clock::time_point until;
        std::function<std::optional<ColorFlags>(bool over)> take;
    };
    std::optional<LateColors> late_colors;
};

// Input that came before the first frame, thrown away.
Status drop_early_input(tuikit::Backend& backend);

// Runs passes until the App quits (success) or something fails: a poll, a
// read, a draw, an effect, or a signal ("stopped by SIGTERM").
Status run_loop(LoopParts& parts);

// For the crash test only: from now on F12 makes the loop crash.
void arm_crash_switch();
// For tests on a machine without that service manager: the interface takes
// `init` as the session's init system instead of looking under /run.
void assume_init_system(service::InitSystem init);

}  // namespace parlox::cli::tui
