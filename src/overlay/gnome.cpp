/*
 * Serves a small D-Bus object and turns watch channels into its signals, so that a listener in
 * another process can draw the overlays. gnome_overlay_broadcaster opens the object, then runs two
 * relays side by side: one for state and level, one for the agent list. Both send through the same
 * OverlayObject, whose Impl holds the connection and a pointer to the OverlayBus registered on it.
 * Each relay waits on a copy of its main receiver and lets the original decide what to send. A
 * failed send is logged and ends only the relay that made it.
 */
#include "overlay/gnome.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "dbus/connection.hpp"
#include "log/log.hpp"
#include "overlay/error.hpp"
#include "runtime/pair.hpp"
#include "runtime/timer.hpp"

namespace parlox::overlay {

namespace {

constexpr const char* kGnomeLog = "parlox::overlay::gnome";
constexpr const char* kBusName = "org.parlox.Overlay";
constexpr const char* kObjectPath = "/org/parlox/Overlay";
constexpr const char* kInterface = "org.parlox.Overlay";
using Clock = std::chrono::steady_clock;

// There is no default case: a kind outside the list drops out of the switch and is reported as
// "working".
std::string_view agent_state_name(agent::RowKind k) {
    switch (k) {
        case agent::RowKind::Recording: return "listening";
        case agent::RowKind::Transcribing: return "transcribing";
        case agent::RowKind::Working: return "working";
        case agent::RowKind::Speaking: return "speaking";
        case agent::RowKind::Waiting: return "needs-you";
        case agent::RowKind::Finished: return "done";
        case agent::RowKind::Failed: return "error";
    }
    return "working";
}

// The served object; its signals are not declared, so that they stay out
// of the introspection data.
struct OverlayBus : dbus::Registration {
    explicit OverlayBus(dbus::LoopConnection& c) : connection(c) {
        object = sdbus::createObject(c.bus(), kObjectPath);
        object->registerMethod("Ping").onInterface(kInterface).implementedAs([] { return std::string("ok"); });
        // Publishes the object, so methods have to be registered before it.
        object->finishRegistration();
    }

    // Arg fixes the D-Bus type of the single argument: a std::string goes out as a string, a
    // double as a double. Exceptions end here as a returned error, so the relays need no try
    // blocks. connection.sent() runs after a failed attempt as well as after a good one.
    template <typename Arg>
    std::optional<OverlayError> emit(const char* signal, const Arg& arg) {
        std::optional<OverlayError> failed;
        if (!connection.connected()) {
            failed = OverlayError{OverlayErrorKind::DBus, "the session bus connection is gone"};
        } else {
            try {
                object->emitSignal(signal).onInterface(kInterface).withArguments(arg);
            } catch (const std::exception& e) {
                failed = OverlayError{OverlayErrorKind::DBus, dbus::exception_text(e)};
            }
        }
        connection.sent();
        return failed;
    }

    dbus::LoopConnection& connection;
    std::unique_ptr<sdbus::IObject> object;
};

double clamped_level(float level) {
    // std::clamp would let NaN through, since both its comparisons are false. Other values are
    // simply held: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    if (std::isnan(level)) return 0.0;
    return static_cast<double>(std::clamp(level, 0.0f, 1.0f));
}

// The state with theme and position at every change; the level on a 33 ms
// grid from now on, a tick missed while busy skipped rather than made up.
runtime::Task<void> relay_overlay_signals(OverlayObject& bus,
                                          std::optional<OverlayBroadcastInput> input) {
    if (!input) co_return;
    const std::string theme(broadcast_theme(input->theme));
    const std::string position(config::overlay_position_name(input->position));
    auto& state = input->overlay_state;
    auto& level = input->input_level;
    // Only for waiting: first_of's cancelled wait may have marked its change
    // seen, so the original tells what changed.
    auto state_wait = state;
    auto fail = [](const OverlayError& e) {
        log::warn(kGnomeLog, "GNOME overlay D-Bus broadcaster unavailable: {}", e.text());
    };
    // Theme and position go first, so a listener has both by the time the state arrives. The state
    // is read and marked seen only once those two are out; the first failure skips the rest.
    auto send_state = [&]() -> std::optional<OverlayError> {
        if (auto e = bus.emit("ThemeChanged", theme)) return e;
        if (auto e = bus.emit("PositionChanged", position)) return e;
        return bus.emit("StateChanged", std::string(ipc::wire_name(state.get_and_update())));
    };
    if (auto e = send_state()) co_return fail(*e);
    if (auto e = bus.emit_level(level.get())) co_return fail(*e);

    const Clock::time_point start = Clock::now();
    Clock::time_point next_tick = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_tick) {
            if (auto e = bus.emit_level(level.get())) co_return fail(*e);
            // Counts from start, not from now, so lateness does not add up. At 100 ms after start,
            // 100 / 33 gives 3, and the next tick is 4 * 33 = 132 ms; the ticks missed in between
            // are not sent.
            next_tick = start + ((now - start) / kLevelPeriod + 1) * kLevelPeriod;
            continue;
        }
        auto changed = state_wait.changed();
        auto tick = runtime::sleep_for(next_tick - now);
        auto first = runtime::first_of(std::move(changed), std::move(tick));
        co_await std::move(first);
        // Only the state channel's end is looked at; the level is merely sampled with get(). This
        // comes before has_changed, so a change published just before the close is not sent.
        if (state.is_closed()) co_return;
        if (state.has_changed()) {
            if (auto e = send_state()) co_return fail(*e);
        }
    }
}

// The agents at every change of the list, and once a second while it holds
// any; a late tick delays the ones after it.
runtime::Task<void> relay_agent_signals(OverlayObject& bus,
                                        std::optional<AgentBroadcastInput> input) {
    if (!input) co_return;
    auto& agents = input->agents;
    auto agents_wait = agents;
    // Reads the clock at each send, so an unchanged list still goes out with fresh elapsed times.
    auto send = [&](const AgentList& list) {
        return bus.emit("AgentsChanged", agents_payload(list, input->style, input->corner, AgentClock::now()));
    };
    auto fail = [](const OverlayError& e) { log::warn(kGnomeLog, "GNOME agent overlay broadcast stopped: {}", e.text()); };
    if (auto e = send(agents.get_and_update())) co_return fail(*e);
    Clock::time_point next_tick = Clock::now() + kAgentsPeriod;
    for (;;) {
        auto changed = agents_wait.changed();
        // An empty list has no running times to refresh, so no timer is set and the relay sleeps
        // until the list changes.
        if (agents.get().empty()) {
            co_await std::move(changed);
        } else {
            const auto now = Clock::now();
            auto tick = runtime::sleep_for(next_tick > now ? next_tick - now : Clock::duration::zero());
            auto first = runtime::first_of(std::move(changed), std::move(tick));
            co_await std::move(first);
        }
        if (agents.is_closed()) co_return;
        if (agents.has_changed()) {
            if (auto e = send(agents.get_and_update())) co_return fail(*e);
            // A change also restarts the second: after a send at 10.0 s, a change at 10.4 s moves
            // the next tick from 11.0 to 11.4 s.
            next_tick = Clock::now() + kAgentsPeriod;
        } else if (Clock::now() >= next_tick && !agents.get().empty()) {
            if (auto e = send(agents.get())) co_return fail(*e);
            next_tick = Clock::now() + kAgentsPeriod;
        }
    }
}

}  // namespace

std::string_view broadcast_theme(std::string_view theme) {
    // The match is exact, so "Carbon" falls back too. A match returns a view into the caller's
    // string, which must outlive it; the relay copies the result at once.
    if (theme == "ember" || theme == "carbon" || theme == "cyan") return theme;
    return "ember";
}

std::string agents_payload(const AgentList& items, config::AgentOverlayStyle style,
                           config::AgentOverlayCorner corner, AgentClock::time_point now) {
    // nlohmann's object keeps its keys sorted: the byte order the extension
    // is given.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) {
        // The cast cuts towards zero: 2.9 s gives 2. A start 3 s in the future gives -3, which is
        // sent as 0.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - item.timer_start).count();
        // A missing label becomes JSON null rather than a missing key, so each entry has the same
        // four keys.
        list.push_back({
            {"activity", item.label ? nlohmann::json(*item.label) : nlohmann::json(nullptr)},
            {"elapsed_s", elapsed < 0 ? 0 : elapsed},
            {"name", item.name},
            {"state", agent_state_name(item.kind)},
        });
    }
    const nlohmann::json payload = {
        {"agents", std::move(list)},
        {"corner", config::agent_overlay_corner_name(corner)},
        {"style", config::agent_overlay_style_name(style)},
    };
    // An indent of -1 puts all on one line, and false leaves non-ASCII text as UTF-8. With
    // replace, invalid UTF-8 in a name or label becomes U+FFFD; the default handler would throw
    // out of the relay.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct OverlayObject::Impl {
    std::unique_ptr<dbus::LoopConnection> connection;
    // Not owned: the connection keeps the OverlayBus, so this pointer is good only as long as the
    // connection above.
    OverlayBus* bus = nullptr;
};

OverlayObject::OverlayObject(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayObject::~OverlayObject() = default;

runtime::Task<Result<std::unique_ptr<OverlayObject>>> OverlayObject::open(runtime::Executor executor,
                                                                         runtime::BlockingPool& pool,
                                                                         const BroadcasterOptions& options) {
    // Shared: the set-up may outlive this call when it passes its limit.
    auto served = std::make_shared<OverlayBus*>(nullptr);
    dbus::ConnectOptions connect{.address = options.bus_address, .name = kBusName, .limit = options.setup_limit};
    // Captures the shared pointer by value, so a set-up that is still running after open() has
    // returned writes to live memory. *served is read only after a successful open.
    connect.setup = [served](dbus::LoopConnection& c) -> Status {
        *served = &c.keep(std::make_unique<OverlayBus>(c));
        return {};
    };
    auto opening = dbus::LoopConnection::open(std::move(executor), pool, std::move(connect));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    auto impl = std::make_unique<Impl>(Impl{std::move(*opened), *served});
    // The constructor is private, which rules out std::make_unique here.
    co_return std::unique_ptr<OverlayObject>(new OverlayObject(std::move(impl)));
}

std::optional<OverlayError> OverlayObject::emit(const char* signal, const std::string& text) {
    return impl_->bus->emit(signal, text);
}

std::optional<OverlayError> OverlayObject::emit_level(float level) {
    return impl_->bus->emit("LevelChanged", clamped_level(level));
}

runtime::Task<void> gnome_overlay_broadcaster(runtime::Executor executor, runtime::BlockingPool& pool,
                                              BroadcasterOptions options,
                                              std::optional<OverlayBroadcastInput> overlay,
                                              std::optional<AgentBroadcastInput> agents) {
    auto opening = OverlayObject::open(std::move(executor), pool, options);
    auto opened = co_await std::move(opening);
    if (!opened) {
        log::warn(kGnomeLog, "GNOME overlay D-Bus broadcaster unavailable: {}",
                  OverlayError{OverlayErrorKind::DBus, opened.error().full_text()}.text());
        co_return;
    }
    // Dropped when both loops have ended (or the task is aborted, which
    // waits for them): the object and the name go with it.
    const std::unique_ptr<OverlayObject> object = std::move(*opened);
    log::info(kGnomeLog, "GNOME overlay D-Bus broadcaster started");
    auto signals = relay_overlay_signals(*object, std::move(overlay));
    auto agent_signals = relay_agent_signals(*object, std::move(agents));
    // One relay's end leaves the other running, and the object goes on answering Ping until both
    // are done.
    auto both = runtime::both(std::move(signals), std::move(agent_signals));
    co_await std::move(both);
}

}  // namespace parlox::overlay
