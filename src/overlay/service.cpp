#include "overlay/service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "audio/lingering_threads.hpp"
#include "config/choices.hpp"
#include "log/log.hpp"
#include "overlay/gnome.hpp"
#include "overlay/wayland/agents_surface.hpp"
#include "overlay/wayland/recording_surface.hpp"
#include "overlay/x11/agents_window.hpp"
#include "overlay/x11/recording_window.hpp"
#include "runtime/channel.hpp"
#include "runtime/pair.hpp"
#include "runtime/task_group.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace parlox::overlay {

namespace {

constexpr const char* kServiceLog = "parlox::overlay::service";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Set and valid UTF-8; none otherwise.
std::optional<std::string> utf8_var(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

bool set_and_not_empty(const EnvLookup& env, const std::string& name) {
    const auto value = utf8_var(env, name);
    return value && !value->empty();
}

// What the drawing threads take of the environment, read once at start.
struct Displays {
    x11::WindowOptions x11;
    wayland::SurfaceOptions wayland;
};

void overlay_thread(runtime::Receiver<std::uint8_t> state_rx, runtime::Receiver<float> level_rx,
                    const config::OverlayConfig& config, OverlayBackend backend, const Displays& displays,
                    UniqueFd wake) {
    std::expected<void, OverlayError> ran;
    switch (backend) {
        case OverlayBackend::Wayland:
            ran = wayland::run_wayland_overlay(std::move(state_rx), std::move(level_rx), config, displays.wayland,
                                               std::move(wake));
            break;
        case OverlayBackend::X11:
            ran = x11::run_x11_overlay(std::move(state_rx), std::move(level_rx), config, displays.x11);
            break;
        case OverlayBackend::Unavailable:
            log::warn(kServiceLog, "overlay unavailable: no Wayland or X11 display in environment");
            return;
    }
    if (!ran) log::warn(kServiceLog, "overlay unavailable: {}", ran.error().text());
}

std::uint8_t state_byte(ipc::ActivityState s) { return static_cast<std::uint8_t>(s); }

// One byte on a wake socket; a full socket already holds unread wake-ups.
bool wake_overlay_thread(int fd) {
    const char byte = 1;
    for (;;) {
        if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A connected pair with the relay's end (first) non-blocking; the error's
// text when none could be had.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> wake_socket() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(std::strerror(errno));
    UniqueFd relay_end(pair[0]);
    UniqueFd thread_end(pair[1]);
    const int flags = ::fcntl(relay_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(relay_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(std::strerror(errno));
    return std::pair{std::move(relay_end), std::move(thread_end)};
}

// Feeds the pill's thread: the state and the level as they stand, then each
// change. Ends when the thread is gone (seen at the next state change) or a
// watch channel closes; its senders go with it, and the thread then closes
// its window. On Wayland `wake` turns the thread's loop at each state change
// (its loop otherwise waits on the compositor alone); closing it ends the
// thread.
runtime::Task<void> relay_overlay_state(runtime::Sender<std::uint8_t> state_tx, runtime::Sender<float> level_tx,
                                        runtime::Watch<ipc::ActivityState>::Receiver state,
                                        runtime::Watch<float>::Receiver level, UniqueFd wake) {
    // The copies only wait. first_of cancels the later wait, which may have
    // ended in the same turn and marked its change seen (a state published
    // with a level, as when a recording stops); so what to send is told by
    // the originals alone, both looked at after every wake-up.
    auto state_wait = state;
    auto level_wait = level;
    state_tx.try_send(state_byte(state.get_and_update()));
    level_tx.try_send(level.get_and_update());
    if (wake) wake_overlay_thread(wake.get());
    for (;;) {
        auto state_changed = state_wait.changed();
        auto level_changed = level_wait.changed();
        // The waits only end by a change, a close or cancellation, and the last
        // rethrows here; what the outcome says is read from the originals.
        auto first = runtime::first_of(std::move(state_changed), std::move(level_changed));
        co_await std::move(first);
        if (state.is_closed() || level.is_closed()) co_return;
        if (state.has_changed()) {
            if (state_tx.try_send(state_byte(state.get_and_update())) != runtime::TrySend::Sent) co_return;
            if (wake) wake_overlay_thread(wake.get());
        }
        // A level for a thread that is gone is simply dropped.
        if (level.has_changed()) level_tx.try_send(level.get_and_update());
    }
}

// One wake-up at once and one after every change of the list; the thread
// reads the list itself.
runtime::Task<void> relay_agents_x11(runtime::Sender<x11::AgentWake> wake,
                                     runtime::Watch<AgentList>::Receiver agents) {
    if (wake.try_send({}) != runtime::TrySend::Sent) co_return;
    for (;;) {
        co_await agents.changed();
        if (agents.is_closed()) co_return;
        if (wake.try_send({}) != runtime::TrySend::Sent) co_return;
    }
}

runtime::Task<void> relay_agents_wayland(runtime::Watch<AgentList>::Receiver agents, UniqueFd relay_end) {
    if (!wake_overlay_thread(relay_end.get())) co_return;
    for (;;) {
        co_await agents.changed();
        if (agents.is_closed()) co_return;
        if (!wake_overlay_thread(relay_end.get())) co_return;
    }
}

}  // namespace

std::string_view backend_name(OverlayBackend backend) {
    switch (backend) {
        case OverlayBackend::Wayland: return "Wayland";
        case OverlayBackend::X11: return "X11";
        case OverlayBackend::Unavailable: return "Unavailable";
    }
    return "Unavailable";
}

bool read_xdg_session_type(const EnvLookup& env, std::string_view name) {
    const auto value = utf8_var(env, "XDG_SESSION_TYPE");
    return value && ascii_iequals(*value, name);
}

bool is_gnome_desktop(const EnvLookup& env) {
    const auto value = utf8_var(env, "XDG_CURRENT_DESKTOP");
    if (!value) return false;
    std::string_view rest = *value;
    for (;;) {
        const auto colon = rest.find(':');
        if (ascii_iequals(rest.substr(0, colon), "gnome")) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

OverlayBackend choose_overlay_backend(const EnvLookup& env) {
    const bool wayland = read_xdg_session_type(env, "wayland");
    const bool x11 = read_xdg_session_type(env, "x11");
    const bool wayland_display = set_and_not_empty(env, "WAYLAND_DISPLAY");
    if (x11 || (!wayland && !wayland_display)) {
        return set_and_not_empty(env, "DISPLAY") ? OverlayBackend::X11 : OverlayBackend::Unavailable;
    }
    return OverlayBackend::Wayland;
}

// ---- the subsystem ----

struct Overlays::State {
    State(runtime::Executor ex, runtime::BlockingPool* p) : tasks(std::move(ex), "overlays"), pool(p) {}

    // Starts `body` on a thread named `name`, owned here. Linux keeps 15
    // bytes of a thread's name: the agents' thread is "parlox-agent-ov".
    // The error's text when no thread could be started.
    template <typename F>
    std::optional<std::string> start_thread(const char* name, F body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        try {
            thread = std::thread([name, body = std::move(body), done]() mutable {
                pthread_setname_np(pthread_self(), name);
                body();
                done->store(true);
            });
        } catch (const std::system_error& e) {
            return std::string(e.what());
        }
        threads.adopt(std::move(thread), std::move(done));
        return std::nullopt;
    }

    runtime::TaskGroup tasks;
    runtime::BlockingPool* pool;
    audio::LingeringThreads threads;
    std::optional<OverlayHandle> handle;
    OverlayBackend backend = OverlayBackend::Unavailable;
    bool gnome = false;
};

Overlays::Overlays(std::unique_ptr<State> state) : state_(std::move(state)) {}
Overlays::~Overlays() = default;

runtime::Task<void> Overlays::stop(runtime::Deadline deadline) {
    state_->tasks.close();
    state_->tasks.abort_all();
    co_await state_->tasks.join(deadline);
    // The threads end within a frame once their channels are gone, or within
    // an X reply's limit; waited for off the loop.
    audio::LingeringThreads& threads = state_->threads;
    std::size_t left = threads.size();
    if (left > 0 && state_->pool) {
        left = co_await runtime::run_blocking(*state_->pool, [&threads, deadline] { return threads.join_until(deadline); });
    } else if (left > 0) {
        left = threads.join_until(deadline);
    }
    if (left > 0) log::warn(kServiceLog, "{} overlay thread(s) still running at exit", left);
}

const OverlayHandle& Overlays::handle() const { return *state_->handle; }
OverlayBackend Overlays::backend() const { return state_->backend; }
bool Overlays::gnome() const { return state_->gnome; }
std::size_t Overlays::running_threads() const {
    // join_until with a past deadline only reaps the finished ones.
    state_->threads.join_until(std::chrono::steady_clock::time_point{});
    return state_->threads.size();
}

std::unique_ptr<Overlays> start_overlays(OverlayStart start, std::optional<RecordingOverlaySetup> recording,
                                         std::optional<AgentOverlaySetup> agents) {
    auto state = std::make_unique<Overlays::State>(start.executor, start.pool);
    Overlays::State& s = *state;
    // Step 1: the on-screen flag; its sender goes to the agents' thread.
    runtime::Watch<bool> on_screen{false};
    s.handle.emplace(on_screen);
    bool agent_thread_started = false;

    s.backend = choose_overlay_backend(start.env);
    s.gnome = is_gnome_desktop(start.env);
    Displays displays;
    displays.x11.display = start.env("DISPLAY");
    displays.wayland.display = start.env("WAYLAND_DISPLAY");
    displays.wayland.runtime_dir = start.env("XDG_RUNTIME_DIR");

    const auto style = agents ? config::parse_agent_overlay_style(agents->style).value_or(config::AgentOverlayStyle::Orb)
                              : config::AgentOverlayStyle::Orb;
    const auto corner = agents ? config::parse_agent_overlay_corner(agents->corner)
                                     .value_or(config::AgentOverlayCorner::BottomRight)
                               : config::AgentOverlayCorner::BottomRight;

    // On GNOME the Shell extension draws from the broadcaster's signals;
    // without the custom colours, which only the daemon's own windows use.
    if (s.gnome && (recording || agents) && start.pool) {
        std::optional<OverlayBroadcastInput> overlay_input;
        if (recording) {
            overlay_input = OverlayBroadcastInput{
                .theme = recording->config.theme,
                .position = config::parse_overlay_position(recording->config.position)
                                .value_or(config::OverlayPosition::BottomCenter),
                .overlay_state = recording->overlay_state,
                .input_level = recording->input_level,
            };
        }
        std::optional<AgentBroadcastInput> agent_input;
        if (agents) agent_input = AgentBroadcastInput{.agents = agents->agents, .style = style, .corner = corner};
        s.tasks.spawn("GNOME overlay broadcaster",
                      gnome_overlay_broadcaster(start.executor, *start.pool,
                                                BroadcasterOptions{.bus_address = start.env("DBUS_SESSION_BUS_ADDRESS")},
                                                std::move(overlay_input), std::move(agent_input)));
    }

    if (recording) {
        log::info(kServiceLog, "overlay backend selected: {}", backend_name(s.backend));
        auto [state_tx, state_rx] = runtime::make_unbounded_channel<std::uint8_t>();
        auto [level_tx, level_rx] = runtime::make_unbounded_channel<float>();
        UniqueFd relay_wake;
        UniqueFd thread_wake;
        std::optional<std::string> failed;
        bool ready = true;
        if (s.backend == OverlayBackend::Wayland) {
            if (auto pair = wake_socket()) {
                relay_wake = std::move(pair->first);
                thread_wake = std::move(pair->second);
            } else {
                log::warn(kServiceLog, "overlay unavailable: no wake socket: {}", pair.error());
                ready = false;
            }
        }
        if (ready) {
            failed = s.start_thread("parlox-overlay", [state_rx = std::move(state_rx), level_rx = std::move(level_rx),
                                                       config = recording->config, backend = s.backend, displays,
                                                       wake = std::move(thread_wake)]() mutable {
                overlay_thread(std::move(state_rx), std::move(level_rx), config, backend, displays, std::move(wake));
            });
        }
        if (failed) {
            log::warn(kServiceLog, "failed to spawn overlay thread: {}", *failed);
        } else if (ready) {
            s.tasks.spawn("overlay state relay",
                          relay_overlay_state(std::move(state_tx), std::move(level_tx), recording->overlay_state,
                                              recording->input_level, std::move(relay_wake)));
        }
    }

    if (agents) {
        if (s.gnome && s.backend == OverlayBackend::Wayland) {
            log::info(kServiceLog,
                      "agent overlay: GNOME on Wayland has no layer-shell, so it is only broadcast (AgentsChanged); "
                      "agent notifications stay on");
        } else {
            log::info(kServiceLog, "agent overlay backend selected: {} ({}, {})", backend_name(s.backend),
                      config::agent_overlay_style_name(style), config::agent_overlay_corner_name(corner));
            switch (s.backend) {
                case OverlayBackend::Wayland: {
                    auto pair = wake_socket();
                    if (!pair) {
                        log::warn(kServiceLog, "agent overlay unavailable: no wake socket: {}", pair.error());
                        break;
                    }
                    UniqueFd relay_end = std::move(pair->first);
                    UniqueFd thread_end = std::move(pair->second);
                    auto failed = s.start_thread(
                        "parlox-agent-ov", [on_screen, thread_end = std::move(thread_end), agents_rx = agents->agents,
                                            level_rx = agents->input_level, style, corner, displays]() mutable {
                            wayland::agent_overlay_thread_wayland(on_screen, std::move(thread_end), agents_rx,
                                                                  level_rx, style, corner, displays.wayland);
                        });
                    if (failed) {
                        log::warn(kServiceLog, "failed to spawn agent overlay thread: {}", *failed);
                        break;
                    }
                    agent_thread_started = true;
                    s.tasks.spawn("agent overlay relay", relay_agents_wayland(agents->agents, std::move(relay_end)));
                    break;
                }
                case OverlayBackend::X11: {
                    auto [wake_tx, wake_rx] = runtime::make_unbounded_channel<x11::AgentWake>();
                    auto failed = s.start_thread(
                        "parlox-agent-ov", [on_screen, wake_rx = std::move(wake_rx), agents_rx = agents->agents,
                                            level_rx = agents->input_level, style, corner, displays]() mutable {
                            x11::agent_overlay_thread_x11(on_screen, std::move(wake_rx), agents_rx, level_rx, style,
                                                          corner, displays.x11);
                        });
                    if (failed) {
                        log::warn(kServiceLog, "failed to spawn agent overlay thread: {}", *failed);
                        break;
                    }
                    agent_thread_started = true;
                    s.tasks.spawn("agent overlay relay", relay_agents_x11(std::move(wake_tx), agents->agents));
                    break;
                }
                case OverlayBackend::Unavailable:
                    log::warn(kServiceLog, "agent overlay unavailable: no Wayland or X11 display in environment");
                    break;
            }
        }
    }

    // Without an agents' thread nobody will ever set the flag: closed, so
    // that readers know.
    if (!agent_thread_started) on_screen.close();
    return std::unique_ptr<Overlays>(new Overlays(std::move(state)));
}

}  // namespace parlox::overlay
