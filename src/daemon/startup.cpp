#include "daemon/startup.hpp"

#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>

#include "audio/device.hpp"
#include "audio/lingering_threads.hpp"
#include "config/known_secrets.hpp"
#include "config/load.hpp"
#include "config/validate_backend.hpp"
#include "daemon/agent/background_watcher.hpp"
#include "daemon/agent/overlay_feed.hpp"
#include "daemon/agent/speech.hpp"
#include "daemon/agent_overlay_link.hpp"
#include "daemon/agent/startup.hpp"
#include "daemon/control_server.hpp"
#include "daemon/profile_switch.hpp"
#include "daemon/recording/network_wait.hpp"
#include "daemon/recording/recorder.hpp"
#include "daemon/recording/recovery.hpp"
#include "daemon/recording/shutdown.hpp"
#include "daemon/recording/worker.hpp"
#include "daemon/self_restart.hpp"
#include "daemon/context.hpp"
#include "daemon/control_socket.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dictation/cleaning_rules.hpp"
#include "daemon/dictation/dictation_recovery.hpp"
#include "daemon/desktop_start.hpp"
#include "daemon/hotkey_command_loop.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon/injection/keyboard_cache.hpp"
#include "daemon/overlay_start.hpp"
#include "hotkey/keyboard_watcher.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/speak.hpp"
#include "daemon/startup_checks.hpp"
#include "daemon/startup_config.hpp"
#include "daemon/voice_sessions.hpp"
#include "ipc/socket_path.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "parlox/version.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "transcription/factory.hpp"
#include "util/env.hpp"
#include "window/tracker.hpp"

namespace parlox::daemon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStartupLog = "parloxd::startup";
// Whatever is still to stop gets this long; a hung part is left behind.
constexpr auto kShutdownLimit = std::chrono::seconds(15);

// ---- The start-up steps of the subsystems, each called at its place in
// the order. ----

// The shared transcription back end, built on the blocking pool: a local
// engine loads its model there.
runtime::Task<void> create_backend(DaemonContext& ctx) {
    transcription::HttpBackendDeps deps;
    deps.pool = &ctx.blocking;
    auto build = runtime::run_blocking(ctx.blocking, [&ctx, &deps] {
        return transcription::create_backend(ctx.config.general.backend, ctx.config, deps);
    });
    ctx.backend = co_await std::move(build);
}
// Blocking warm-ups of the text injector and of the keyboard cache; not awaited.
void start_typing_warmups(DaemonContext& ctx) {
    ctx.injection = injection::make_injection_front(process_env_lookup());
    const auto key_delay = std::chrono::milliseconds(ctx.config.input.key_delay_ms);
    const auto backend = ctx.config.input.backend;
    ctx.blocking.post([front = ctx.injection, key_delay, backend](std::stop_token) {
        front->init_virtual_keyboard(key_delay, backend);
    });
    ctx.blocking.post([](std::stop_token) { injection::modifier_probe(); });
}
// The focused-window tracker chosen from the environment, after the display
// wait has imported the session's variables.
void start_window_tracker(DaemonContext& ctx) {
    ctx.window_tracker = window::create_window_tracker(process_env_lookup());
    log::info(kStartupLog, "window tracker: WindowTracker");
}
// The meeting recorder with its status channel and job queue.
void new_recorder(DaemonContext& ctx) {
    ctx.start(ctx.recorder, std::make_unique<Recorder>(ctx.executor, ctx.blocking,
                                                       default_recorder_seams(ctx.audio_devices)));
}
// The overlays.
void start_desktop_tasks(const SharedContext& ctx, const SharedState&, const OverlayDecision& overlays) {
    if (overlays.any) start_overlay_subsystem(*ctx, overlays.agent_overlay);
    if (overlays.agent_overlay) start_agent_overlay_link(*ctx);
}
// The processing worker, the network wait's timer and the recovery of what
// the last run left, all in the recorder's tasks.
void start_recording_tasks(const SharedContext& ctx) {
    start_processing_worker(ctx, default_worker_seams(ctx->blocking));
    ctx->recorder->tasks().spawn("network retry timer", network_retry_timer(ctx));
    ctx->recorder->tasks().spawn("recording recovery", recover_recordings(ctx));
}
// The command channel of the hotkeys and the tray, and its one consumer.
void start_command_consumer(const SharedContext& ctx, const SharedState& state) {
    auto [commands, received] = runtime::make_channel<ipc::Command>(kCommandChannelCapacity);
    ctx->commands = std::move(commands);
    HotkeyLoopOptions options{
        .recording = dispatcher_recording_handler(state),
        .notice = [notifier = ctx->notifier.get()](std::string body) { notifier->notify(std::move(body)); },
    };
    ctx->start(ctx->hotkey_commands, std::make_unique<HotkeyCommands>(ctx->executor, std::move(options)))
        .start(std::move(received), state, ctx);
}

// The keyboard watcher on /dev/input, with a sender of the command channel,
// when some combination is configured; the agents' come from those that
// resolved.
void start_keyboard_watcher(const SharedContext& ctx) {
    std::vector<hotkey::AgentHotkeys> agents;
    for (const auto& agent : ctx->agents->agents()) agents.push_back(hotkey::agent_hotkeys(*agent));
    hotkey::HotkeySources sources = hotkey::hotkey_sources(ctx->config, std::move(agents));
    if (!hotkey::has_hotkeys(sources)) return;
    ctx->start(ctx->keyboard_watch, std::make_unique<hotkey::KeyboardWatch>(ctx->executor, hotkey::WatcherOptions{}))
        .start(std::move(sources), ctx->commands);
}

// The agent state (configured agents, drivers, saved sessions), before the
// socket serves.
runtime::Task<void> start_agent_state(const SharedContext& ctx, const fs::path& socket) {
    AgentStartOptions options{.env = ctx->env, .socket = socket, .daemon_program = restart_program_path()};
    if (ctx->config.general.notify) {
        options.desktop = [notifier = ctx->notifier.get()](std::string body, std::chrono::milliseconds timeout) {
            notifier->notify(std::move(body), timeout);
        };
    }
    auto starting = start_agents(ctx->config, ctx->executor, ctx->blocking, std::move(options));
    SharedAgents agents = co_await std::move(starting);
    if (!agents->agents().empty()) ctx->agent_notices = agents->shared_notices();
    ctx->start(ctx->agents, std::move(agents));
}

// Turns that ran before a restart, and the sweep of leftover scopes.
runtime::Task<void> follow_agent_turns(const SharedContext& ctx, SharedState state) {
    start_agent_overlay_feed(*ctx);
    start_background_watcher(ctx->agents);
    auto starting = start_agent_tasks(ctx->agents, ctx->env, ctx->blocking);
    co_await std::move(starting);
    start_agent_speech(std::move(state), ctx);
}

}  // namespace

namespace {

// Which input the daemon will record from. Dictation's capture resolves it
// again each time it starts; the name found here is what a meeting recording
// without a microphone of its own opens and stores. None: it did not resolve.
std::optional<std::string> log_audio_input(const std::string& device) {
    auto spec = audio::resolve_input_device(device, true);
    if (spec) {
        log::info(kStartupLog, "audio input: [audio] device = \"{}\" resolved to {} ({})", device,
                  spec->device->display_name(), spec->source.display());
        return spec->source.kind == audio::InputSource::Kind::Named ? spec->source.name : spec->device->display_name();
    }
    log::warn(kStartupLog, "{}", spec.error().text());
    std::vector<std::string> names;
    for (const auto& d : audio::list_input_devices(device)) names.push_back(d.name);
    if (names.empty()) {
        log::warn(kStartupLog, "no audio input devices available at all");
    } else {
        log::warn(kStartupLog, "available audio input devices: {}", fmt::join(names, ", "));
    }
    return std::nullopt;
}

}  // namespace

OverlayDecision decide_overlays(const config::Config& config) {
    OverlayDecision d;
    const bool general_overlay = config.general.overlay;
    std::optional<bool> enabled;
    if (config.agent_overlay) enabled = config.agent_overlay->enabled;
    d.agent_overlay = !config.agents.empty() && enabled.value_or(general_overlay);
    d.any = general_overlay || d.agent_overlay;
    return d;
}

std::uint64_t start_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// Everything up to and including the control socket's server; the start-up
// ends there and the daemon runs on its subsystems' tasks.
runtime::Task<void> start_daemon(runtime::Executor executor, runtime::BlockingPool& blocking,
                                 std::uint64_t started_at, ShutdownPlan& shutdown,
                                 runtime::Sender<DaemonExit> exit) {
    auto fail_start = [&exit](Error e) {
        // The socket file is not this start's to remove.
        exit.try_send(DaemonExit{.status = 1, .error = std::move(e), .remove_socket = false});
    };
    log::info(kStartupLog, "parloxd v{} starting", kVersion);

    check_uinput_access();
    LoadedConfig loaded = load_startup_config();
    auto ctx = std::make_shared<DaemonContext>(std::move(loaded.config), std::move(loaded.active_profile),
                                               std::move(loaded.profile_error), started_at, executor, blocking);
    ctx->exit_requests = exit;
    // Before any peer is asked anything: their answers are masked with these.
    config::remember_known_secrets(ctx->config, ctx->env);
    shutdown.set_context(ctx);
    const config::Config& config = ctx->config;
    check_startup_config(config);
    // It talks to the sound server and ALSA: off the loop.
    auto audio_line = runtime::run_blocking(blocking, [&config] { return log_audio_input(config.audio.device); });
    ctx->dictation_device = co_await std::move(audio_line);
    auto& notifier = ctx->start(ctx->notifier, notify::make_session_notifier());
    // A mistyped back end would otherwise only show as failing dictations.
    std::optional<std::string> notice = std::move(loaded.startup_notice);
    if (auto unknown = config::unknown_backend_notice(config)) notice = notice ? *notice + "\n" + *unknown : *unknown;
    if (notice && config.general.notify) notifier.notify(*notice);
    co_await create_backend(*ctx);
    // It sleeps between its attempts: on the blocking pool, so that the loop
    // stays free meanwhile, and a stop during the wait ends it.
    co_await runtime::run_blocking(blocking, [](std::stop_token stop) {
        DisplayEnvironmentOptions options;
        options.stop = std::move(stop);
        wait_for_display_environment(options);
    });
    start_typing_warmups(*ctx);
    ctx->blocking.post([ctx](std::stop_token) { ctx->cleaning->warm(ctx->config); });
    co_await check_session_bus(config, blocking);
    start_window_tracker(*ctx);
    new_recorder(*ctx);
    const fs::path path_for_agents = ipc::socket_path();
    co_await start_agent_state(ctx, path_for_agents);
    const OverlayDecision overlays = decide_overlays(config);
    std::vector<std::string> profile_names = list_profile_names(config::profiles_dir());

    if (overlays.any) ctx->overlay_level.emplace(0.0f);
    // A restart saves what the recorder runs first, within the shutdown's limit.
    ctx->start(ctx->profile_switch,
               std::make_unique<ProfileSwitcher>(
                   executor, default_profile_switch_setup(ipc::socket_path(),
                                                          blocking_recording_shutdown(ctx, kShutdownLimit))));
    ctx->enlist(*ctx->read_aloud);
    ctx->enlist(*ctx->voice_sessions);
    SharedState state = make_shared_state();
    shutdown.set_state(state);
    // A starting recording cuts an agent's reply under this lock.
    ctx->agents->link_session_lock(state);

    start_command_consumer(ctx, state);
    start_tray(ctx, std::move(profile_names), ctx->recorder->book().status().subscribe());
    start_hooks_worker(ctx);
    start_desktop_tasks(ctx, state, overlays);

    // The control socket.
    const fs::path path = ipc::socket_path();
    log::info(kStartupLog, "socket path: {}", path.string());
    if (auto cleared = co_await clear_socket_path(path); !cleared) {
        fail_start(cleared.error());
        co_return;
    }
    auto listener = shutdown.bind_socket(path, bind_control_socket);
    if (!listener) {
        // A stop that came first ends the daemon already.
        if (!shutdown.stopping()) fail_start(listener.error());
        co_return;
    }
    log::info(kStartupLog, "listening on {}", path.string());
    std::error_code ignored;
    fs::remove(ipc::restart_marker_path_for(path), ignored);
    ctx->start(ctx->server, std::make_unique<ControlServer>(executor, std::move(*listener))).start(state, ctx);

    start_recording_tasks(ctx);
    co_await follow_agent_turns(ctx, state);

    start_keyboard_watcher(ctx);
}

}  // namespace

runtime::Task<DaemonExit> daemon_main(runtime::Executor executor, runtime::BlockingPool& blocking,
                                      std::uint64_t started_at) {
    // The termination handlers come first rather than after the socket: a
    // stop at any point of the start-up is then an orderly one as well.
    auto signals = install_termination_handlers(executor);
    if (!signals) co_return DaemonExit{.status = 1, .error = signals.error(), .remove_socket = false};
    auto [exit_tx, exit_rx] = runtime::make_unbounded_channel<DaemonExit>();
    ShutdownPlan shutdown;
    runtime::TaskGroup life(executor, "daemon");
    life.spawn("signal shutdown", watch_termination(**signals, exit_tx));
    life.spawn("start-up", start_daemon(executor, blocking, started_at, shutdown, exit_tx));

    auto exit = co_await exit_rx.recv();
    if (!exit) exit = DaemonExit{.status = 1, .error = Error("the daemon lost its exit channel")};
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    const auto socket = shutdown.begin_shutdown();
    // First, while every session still runs: what is being said is kept.
    if (shutdown.state()) {
        auto keeping = keep_dictation_in_progress(shutdown.state(), deadline);
        co_await std::move(keeping);
    }
    life.close();
    life.abort_all();
    co_await life.join(deadline);
    if (const auto& ctx = shutdown.context()) co_await ctx->stop_subsystems(deadline);
    // Nothing else runs now: the loop may block on the last audio threads.
    if (const auto left = audio::lingering_threads().join_until(deadline); left > 0)
        log::warn("parloxd::shutdown", "{} audio thread(s) still running at exit", left);
    if (socket && exit->remove_socket) {
        std::error_code ignored;
        fs::remove(*socket, ignored);
    }
    co_return std::move(*exit);
}

}  // namespace parlox::daemon
