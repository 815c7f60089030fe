#include "cli/tui/mod.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <agentbridge/bridge.hpp>

#include "cli/tui/agent.hpp"
#include "cli/tui/tree.hpp"
#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/launcher.hpp"
#include "config/types.hpp"
#include "tuikit/signal_pipe.hpp"
#include "tuikit/tty.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Standard error while the interface runs ----

// A close-on-exec copy of the standard error the process started with, while
// descriptor 2 points at /dev/null; -1 when empty. The crash hook reads it.
constinit std::atomic<int> saved_stderr{-1};

void point_stderr_back() {
    const int fd = saved_stderr.load();
    if (fd >= 0) ::dup2(fd, 2);
}

void stderr_to_null() {
    if (saved_stderr.load() < 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC, 0666);
    if (null < 0) return;
    ::dup2(null, 2);
    ::close(null);
}

void silence_stderr() {
    if (saved_stderr.load() >= 0) return;
    const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC, 0666);
    if (null < 0) {
        ::close(copy);
        return;
    }
    saved_stderr.store(copy);
    ::dup2(null, 2);
    ::close(null);
}

void give_stderr_back() {
    const int fd = saved_stderr.exchange(-1);
    if (fd < 0) return;
    ::dup2(fd, 2);
    ::close(fd);
}

constinit std::atomic<bool> crash_switch{false};
// Set only by the test host that stands in for a systemd session.
constinit std::atomic<int> assumed_init{-1};

// ---- A stop asked for (SIGTSTP) ----

// SIGTSTP at its default action, the caught action kept in `kept`.
void default_stop_action(struct sigaction& kept) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(SIGTSTP, &by_default, &kept);
}

// Whether a SIGCONT came after the last SIGTSTP: the stop that SIGTSTP asked
// for is over, whether it was carried out or not. One waiting to be handled
// counts too.
bool continued_since_stop() {
    if (tuikit::SignalPipe::caught_since(SIGCONT, SIGTSTP)) return true;
    sigset_t waiting;
    sigemptyset(&waiting);
    return ::sigpending(&waiting) == 0 && sigismember(&waiting, SIGCONT) == 1;
}

// Stops the process as SIGTSTP's default action would, and returns once it
// is continued (at once when the kernel discards the stop, as it does for an
// orphaned process group). A stop already continued is not carried out: a
// SIGCONT that came before the stop is made pending here is seen above, and
// one that comes after it discards the pending stop, so a stop never follows
// the last SIGCONT.
void stop_unless_continued() {
    struct sigaction caught {};
    default_stop_action(caught);
    sigset_t stop_only;
    sigemptyset(&stop_only);
    sigaddset(&stop_only, SIGTSTP);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stop_only, &before);
    ::raise(SIGTSTP);
    if (continued_since_stop()) {
        const timespec now{};
        while (::sigtimedwait(&stop_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_UNBLOCK, &stop_only, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &caught, nullptr);
}

// Set when giving the terminal back had to wait, stopped, for the foreground.
constinit std::atomic<bool> waited_for_foreground{false};

extern "C" void stop_for_foreground(int) {
    waited_for_foreground.store(true);
    ::raise(SIGSTOP);
}

// Runs `give_back` (which sets the terminal's modes) with SIGTTOU caught:
// from a background group it stops the process until it is continued, as
// SIGTTOU's default action would, and is then tried again. Whether it had
// to wait: that wait was a stop, already ended by a SIGCONT.
template <typename F>
bool give_back_waiting_for_foreground(F&& give_back) {
    struct sigaction waiting {};
    waiting.sa_handler = stop_for_foreground;
    sigemptyset(&waiting.sa_mask);
    waiting.sa_flags = SA_RESTART;
    struct sigaction kept {};
    waited_for_foreground.store(false);
    ::sigaction(SIGTTOU, nullptr, &kept);
    // Ignored, the modes are set from the background as they are.
    const bool ignored = kept.sa_handler == SIG_IGN;
    if (!ignored) ::sigaction(SIGTTOU, &waiting, nullptr);
    give_back();
    if (!ignored) ::sigaction(SIGTTOU, &kept, nullptr);
    return waited_for_foreground.load();
}

// ---- The terminal handed to another program and taken back ----

class TtyHandOver final : public HandOver {
public:
    TtyHandOver(tuikit::TtyBackend& tty, tuikit::Terminal& terminal, tuikit::SignalPipe& signals,
                std::vector<int>& kept)
        : tty_(tty), terminal_(terminal), signals_(signals), kept_(kept) {}

    // While the other program holds the terminal, a stop stops parlox
    // together with it, as it does a shell's child.
    void release() override {
        point_stderr_back();
        tty_.restore();
        default_stop_action(caught_stop_);
    }

    std::expected<void, std::string> take_back() override {
        ::sigaction(SIGTSTP, &caught_stop_, nullptr);
        // Ctrl+C and Ctrl+\ typed into the other program were its own, as
        // they are for a shell's child; any other signal stays for the loop.
        for (const int sig : signals_.take()) {
            if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP) kept_.push_back(sig);
        }
        stderr_to_null();
        if (auto taken = tty_.init(); !taken) return std::unexpected(taken.error().message);
        terminal_.clear();
        return {};
    }

private:
    tuikit::TtyBackend& tty_;
    tuikit::Terminal& terminal_;
    tuikit::SignalPipe& signals_;
    std::vector<int>& kept_;
    struct sigaction caught_stop_ {};
};

std::string signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
    }
}

Error loop_error(const tuikit::Error& error) { return Error(error.message); }

bool is_status(const AppEvent& event) { return std::holds_alternative<app_event::Status>(event); }

// Every waiting agent request, applied one after the other. After the quit
// key or a failed effect the rest are answered ignored and not applied; the
// failure is the loop's once all are answered. Whether any came.
bool agent_intake(LoopParts& parts, Status& failed) {
    bool seen = false;
    for (agentbridge::Input& input : parts.bridge->take_inputs()) {
        seen = true;
        if (parts.app.quit || !failed) {
            parts.bridge->answer(input, agentbridge::Outcome::Ignored);
            continue;
        }
        std::vector<Effect> effects;
        const agentbridge::Outcome outcome = agent_handle_input(parts.app, input.request, effects);
        for (Effect& effect : effects) {
            if (auto ran = run_effect(parts.effects, parts.app, std::move(effect)); !ran) {
                failed = std::move(ran);
                break;
            }
        }
        // A delivered request is confirmed by the next tree's after_input.
        parts.bridge->answer(input, outcome);
    }
    return seen;
}

void publish_tree(LoopParts& parts) {
    std::vector<ViewNode> nodes = agent_view_tree(parts.app, parts.glyphs);
    const std::string name = screen_label(parts.app);
    parts.bridge->publish(std::move(nodes), name);
}

}  // namespace

void arm_crash_switch() { crash_switch.store(true); }

void assume_init_system(service::InitSystem init) { assumed_init.store(static_cast<int>(init)); }

std::optional<std::string> terminal_refusal(bool setup, bool input_is_terminal, bool output_is_terminal,
                                            const EnvSnapshot& env, const fs::path& config_file) {
    const std::string* term = env_value(env, "TERM");
    if (input_is_terminal && output_is_terminal && !(term && *term == "dumb")) return std::nullopt;
    return std::string(setup ? "parlox setup" : "parlox config") + " needs an interactive terminal. Edit " +
           home_display(config_file, env) + " (reference: docs/config-reference.md), then run parlox restart.";
}

bool HighlightTimer::update(App& app, Clock::time_point now) {
    if (!app.highlight) {
        deadline_.reset();
        return false;
    }
    if (!deadline_) deadline_ = now + milliseconds(150);
    if (now < *deadline_) return false;
    app.highlight.reset();
    deadline_.reset();
    return true;
}

std::optional<milliseconds> HighlightTimer::left(Clock::time_point now) const {
    if (!deadline_) return std::nullopt;
    if (now >= *deadline_) return milliseconds(0);
    return std::chrono::ceil<milliseconds>(*deadline_ - now);
}

Status drop_early_input(tuikit::Backend& backend) {
    for (;;) {
        auto polled = backend.poll(milliseconds(0));
        if (!polled) return std::unexpected(loop_error(polled.error()));
        if (!polled->event) return {};
        while (backend.next_event()) {
        }
    }
}

Status run_loop(LoopParts& parts) {
    App& app = parts.app;
    bool redraw = true;
    // The bridge's queue is looked at once its descriptor says so (and on
    // the first pass): a key's pass costs it nothing.
    bool bridge_ready = true;
    HighlightTimer highlight;
    for (;;) {
        if (parts.late_colors) {
            const bool over = Clock::now() >= parts.late_colors->until;
            if (const std::optional<ColorFlags> flags = parts.late_colors->take(over)) {
                if (*flags != parts.flags) redraw = true;
                parts.flags = *flags;
                parts.late_colors.reset();
            }
        }
        bool input_seen = false;
        if (parts.bridge && bridge_ready) {
            Status failed;
            input_seen = agent_intake(parts, failed);
            if (!failed) return failed;
        }
        if (redraw || input_seen) {
            // The overlay's settings read where they are, not copied each frame.
            static const config::OverlayConfig no_overlay;
            const config::Config& shown = theme_config(app);
            const Theme theme = theme_from_env(shown.overlay ? *shown.overlay : no_overlay, parts.level, parts.flags);
            const DrawContext context{theme, parts.glyphs};
            if (auto drawn = parts.terminal.draw([&](tuikit::Buffer& b) { draw_app(app, b, context); }); !drawn) {
                return std::unexpected(loop_error(drawn.error()));
            }
        }
        // The agents' tree only while one reads it.
        if (parts.bridge && parts.bridge->wants_tree()) publish_tree(parts);
        if (app.quit) return {};
        if (parts.after_pass && !parts.after_pass()) return {};

        milliseconds timeout = poll_timeout(app);
        if (const auto left = highlight.left(Clock::now())) timeout = std::min(timeout, *left);
        if (parts.late_colors) {
            timeout = std::clamp(std::chrono::ceil<milliseconds>(parts.late_colors->until - Clock::now()),
                                 milliseconds(0), timeout);
        }

        std::vector<int> fds;
        if (parts.results.fd() >= 0) fds.push_back(parts.results.fd());
        if (parts.signal_fd >= 0) fds.push_back(parts.signal_fd);
        if (parts.bridge) fds.push_back(parts.bridge->fd());
        auto polled = parts.backend.poll(timeout, fds);
        if (!polled) return std::unexpected(loop_error(polled.error()));
        bridge_ready = parts.bridge && std::find(polled->ready.begin(), polled->ready.end(), parts.bridge->fd()) !=
                                            polled->ready.end();

        // The terminal taken back after a stop is blank: it is painted again.
        bool continued = false;
        if (parts.take_signals) {
            for (const int sig : parts.take_signals()) {
                if (sig == SIGTSTP) {
                    if (parts.suspend) {
                        if (auto back = parts.suspend(); !back) return back;
                    }
                    continued = true;
                    continue;
                }
                if (sig == SIGCONT) {
                    if (parts.continued) {
                        if (auto back = parts.continued(); !back) return back;
                    }
                    continued = true;
                    continue;
                }
                return std::unexpected(Error("stopped by " + signal_name(sig)));
            }
        }

        redraw = continued;
        bool woken = polled->event || polled->copied || !polled->ready.empty();
        if (polled->event) {
            if (std::optional<tuikit::Event> event = parts.backend.next_event()) {
                if (const auto* key = std::get_if<tuikit::KeyEvent>(&*event)) {
                    if (key->kind == tuikit::KeyKind::Press) {
                        if (crash_switch.load() && key->code == tuikit::KeyCode::Function && key->function == 12) {
                            ::raise(SIGSEGV);
                        }
                        Effect effect = handle_event(app, app_event::KeyPressed{*key});
                        if (auto ran = run_effect(parts.effects, app, std::move(effect)); !ran) return ran;
                        redraw = true;
                    }
                } else if (std::holds_alternative<tuikit::ResizeEvent>(*event)) {
                    redraw = true;
                }
                // Pastes, mouse and focus reports mean nothing here.
            }
        } else if (!woken) {
            if (is_animating(app)) {
                Effect effect = handle_event(app, app_event::Tick{});
                if (auto ran = run_effect(parts.effects, app, std::move(effect)); !ran) return ran;
                redraw = true;
            }
        }

        for (AppEvent& event : parts.results.drain()) {
            const bool status = is_status(event);
            const std::optional<DaemonStatus> before = app.status;
            Effect effect = handle_event(app, std::move(event));
            if (auto ran = run_effect(parts.effects, app, std::move(effect)); !ran) return ran;
            if (!status || app.status != before) redraw = true;
        }

        if (highlight.update(app, Clock::now())) redraw = true;
    }
}

Status run_tui(bool setup, LauncherParts launcher_parts) {
    EnvSnapshot env = take_env_snapshot();
    TuiPaths paths = tui_paths(env);
    if (auto refused = terminal_refusal(setup, ::isatty(0) == 1, ::isatty(1) == 1, env, paths.files.config)) {
        Error error(std::move(*refused));
        error.with_detail(PlainRefusal{});
        return std::unexpected(std::move(error));
    }
    const int assumed = assumed_init.load();
    const service::InitSystem init =
        assumed >= 0 ? static_cast<service::InitSystem>(assumed) : service::detect_init_system();

    std::optional<App> built;
    if (setup) {
        auto opened = setup_open(paths.files);
        if (!opened) return std::unexpected(Error(std::move(opened.error())));
        ConfigScreen editor = config_editor_new(opened->load.loaded);
        built.emplace(true, std::move(editor), std::move(paths), env, init);
        built->config_notes = opened->load.loaded.notices;
        (void)show_setup(*built, std::move(*opened));
    } else {
        auto loaded = config_screen_open(paths.files);
        if (!loaded) return std::unexpected(Error(std::move(loaded.error())));
        std::vector<StyledPiece> notes = loaded->notices;
        built.emplace(false, config_editor_new(std::move(*loaded)), std::move(paths), env, init);
        built->config_notes = std::move(notes);
    }
    App& app = *built;

    std::unique_ptr<agentbridge::Bridge> bridge;
    if (auto started = start_agent_bridge(env)) {
        bridge = std::move(*started);
    } else {
        (void)tuikit::write_all(2, tuikit::sanitize(agent_bridge_off_line(started.error())) + "\n");
    }

    const ColorLevel level = color_level(env);
    const GlyphSet& glyphs = glyph_set(env);

    tuikit::SignalPipe signals({SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCONT, SIGTSTP});
    tuikit::TtyBackend tty(0, 1);
    tuikit::set_crash_hooks(point_stderr_back, "parlox");
    if (auto started = tty.init(); !started) {
        tty.restore();
        bridge.reset();
        Error error("cannot open the terminal");
        error.with_cause(started.error().message);
        return std::unexpected(std::move(error));
    }
    silence_stderr();
    tuikit::Terminal terminal(tty);
    // The colours asked of the terminal in raw mode; an answer still due
    // (from the terminal a tmux pane runs in) is read with the first frames.
    const Clock::time_point colors_due = Clock::now() + milliseconds(100);
    std::optional<ColorQuestion> colors;
    if (level != ColorLevel::None) colors.emplace(env, 0, 1, colors_due);
    if (colors && colors->open()) tty.copy_input_to(&colors->answers());

    ResultsChannel results;
    launcher_parts.socket = app.paths.socket;
    launcher_parts.init = app.init_system;
    launcher_parts.env = env;
    launcher_parts.test_key = key_tester(app.env);
    auto made = launcher_new(results.sender(), std::move(launcher_parts));
    if (!made) {
        tty.restore();
        give_stderr_back();
        return std::unexpected(std::move(made.error()));
    }
    std::unique_ptr<JobLauncher> launcher = std::move(*made);
    std::vector<int> kept_signals;
    TtyHandOver hand_over(tty, terminal, signals, kept_signals);
    EffectContext effects{hand_over, *launcher, SystemPrograms{},
                          [](std::string_view text) { (void)tuikit::write_all(1, text); }, real_user_login_name};

    Status result = drop_early_input(tty);
    if (result) result = run_effect(effects, app, effect::LoadProfiles{});
    if (result) {
        LoopParts parts{app, tty, terminal, effects, results, level, colors ? colors->flags() : 0, glyphs};
        if (colors && colors->open()) {
            parts.late_colors = LoopParts::LateColors{colors_due, [&](bool over) {
                std::optional<ColorFlags> settled = colors->settle(over);
                if (settled) tty.copy_input_to(nullptr);
                return settled;
            }};
        }
        parts.signal_fd = signals.fd();
        parts.bridge = bridge.get();
        parts.take_signals = [&] {
            std::vector<int> taken = std::exchange(kept_signals, {});
            for (const int sig : signals.take()) taken.push_back(sig);
            return taken;
        };
        // The shell's screen and cursor come back before the stop, as they
        // do at the way out; continued, the terminal is taken again below.
        // When the shell took the terminal first (it saw a script that runs
        // parlox stop), giving the modes back waits, stopped, until parlox
        // is in the foreground again: that wait was the stop.
        parts.suspend = [&]() -> Status {
            if (!give_back_waiting_for_foreground([&] { tty.restore(); })) stop_unless_continued();
            return parts.continued();
        };
        parts.continued = [&]() -> Status {
            // After a stop the shell may have changed the terminal's modes.
            tty.restore();
            if (auto back = tty.init(); !back) {
                Error error("cannot reopen the terminal");
                error.with_cause(back.error().message);
                return std::unexpected(std::move(error));
            }
            terminal.clear();
            return {};
        };
        result = run_loop(parts);
    }

    // ---- The way out, whichever way the loop ended ----
    tty.copy_input_to(nullptr);
    tty.restore();
    launcher->stop_meter();
    launcher->stop_recordings_loader();
    std::vector<DownloadEntry> downloads = app.downloads;
    if (app.setup && app.setup->download) {
        const DownloadEntry& own = *app.setup->download;
        if (std::none_of(downloads.begin(), downloads.end(), [&](const DownloadEntry& d) { return d.job == own.job; })) {
            downloads.push_back(own);
        }
    }
    const bool stopped_downloads = !downloads.empty();
    if (stopped_downloads) {
        launcher->cancel_all_downloads();
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!downloads.empty()) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            std::optional<AppEvent> event;
            const auto waited = results.receive_for(std::chrono::ceil<milliseconds>(deadline - now), event);
            if (waited != ResultsChannel::Wait::Got) break;
            if (const auto* progress = std::get_if<app_event::DownloadProgress>(&*event);
                progress && progress->message.ended) {
                std::erase_if(downloads, [&](const DownloadEntry& d) { return d.job == progress->job; });
            }
        }
        for (const DownloadEntry& d : downloads) {
            std::error_code ignored;
            fs::remove(d.partial, ignored);
        }
    }
    give_stderr_back();
    std::string printed;
    for (const std::string& line : app.exit_lines) printed += tuikit::sanitize(line) + "\n";
    if (stopped_downloads) printed += "Stopped the model download; nothing of it is left behind.\n";
    if (!printed.empty()) (void)tuikit::write_all(1, printed);
    if (bridge) {
        std::string counted;
        for (const std::string& line : bridge_counter_lines(bridge->counters())) counted += tuikit::sanitize(line) + "\n";
        if (!counted.empty()) (void)tuikit::write_all(2, counted);
        bridge->close();
    }
    return result;
}

}  // namespace parlox::cli::tui
