/*
 * Pauses the media players that are playing and later starts the same ones again, over the session
 * bus. Pausing first scans the bus for player names and their status, then sends "Pause" on a
 * second connection and adds the names that answered to the caller's record; resuming empties that
 * record and sends "Play" to each name. The record is the only state kept between the two, and the
 * caller owns it. Each loop looks at the stop token and a deadline before it takes the next
 * player, and a player that fails is passed over without ending the loop.
 */
#include "mpris/mpris.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <memory>

#include "dbus/connection.hpp"
#include "log/log.hpp"

namespace parlox::mpris {

namespace {

constexpr const char* kMprisLog = "parlox::mpris";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

using Clock = std::chrono::steady_clock;

// A connection with the call limit set, so that property reads keep it too:
// a player that never answers holds the phase for one call at most, not for
// the bus's 25 s. None when the bus cannot be reached.
std::unique_ptr<sdbus::IConnection> connect(const MprisOptions& options) {
    auto bus = dbus::open_session_bus(options.bus_address);
    if (!bus) return nullptr;
    (*bus)->setMethodCallTimeout(options.call_limit);
    return std::move(*bus);
}

// Turns an exception into a null pointer, so that the loops can skip one bad name and go on with
// the rest.
std::unique_ptr<sdbus::IProxy> player(sdbus::IConnection& bus, const std::string& name) {
    try {
        return sdbus::createProxy(bus, name, kPlayerPath);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

bool is_mpris_name(std::string_view name) { return name.starts_with(kPlayerPrefix); }

std::vector<std::string> playing_names(const std::vector<ScanEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.playing) out.push_back(e.name);
    return out;
}

// The search covers names added in this same call, so repeats within `names` fall away too: a
// record of a with b, a, b gives a, b.
void merge_unique(PausedPlayers& record, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (std::find(record.begin(), record.end(), n) == record.end()) record.push_back(n);
}

// An unreachable bus or a failed listing gives an empty result, which callers cannot tell from a
// bus without players. A stop or a timeout gives the players inspected so far.
std::vector<ScanEntry> scan_players(const MprisOptions& options, std::stop_token stop) {
    auto bus = connect(options);
    if (!bus) {
        log::debug(kMprisLog, "no session bus \u2014 MPRIS media pause unavailable");
        return {};
    }
    std::unique_ptr<sdbus::IProxy> driver;
    try {
        driver = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    } catch (const std::exception&) {
        log::debug(kMprisLog, "failed to create D-Bus proxy \u2014 MPRIS media pause unavailable");
        return {};
    }
    std::vector<std::string> names;
    try {
        driver->callMethod("ListNames").onInterface("org.freedesktop.DBus").withTimeout(options.call_limit).storeResultsTo(names);
    } catch (const std::exception&) {
        log::debug(kMprisLog, "failed to list D-Bus names \u2014 MPRIS media pause unavailable");
        return {};
    }
    std::erase_if(names, [](const std::string& n) { return !is_mpris_name(n); });

    std::vector<ScanEntry> entries;
    // The clock starts after the connection and the listing, so their time is not part of the
    // phase. It is looked at only between players: a call begun just before the deadline may still
    // take its own limit, so with both at 5 s the loop can last about 10 s.
    const auto deadline = Clock::now() + options.phase_limit;
    for (const auto& name : names) {
        if (stop.stop_requested()) break;
        if (Clock::now() >= deadline) {
            log::warn(kMprisLog, "MPRIS scan timed out after inspecting {} player(s)", entries.size());
            break;
        }
        auto proxy = player(*bus, name);
        if (!proxy) {
            log::debug(kMprisLog, "skipped {}: failed to create MPRIS proxy", name);
            continue;
        }
        std::string status;
        try {
            status = proxy->getProperty("PlaybackStatus").onInterface(kPlayerInterface).get<std::string>();
        } catch (const std::exception& e) {
            // A player that does not tell its status is left out altogether, not listed as silent,
            // and so it is not paused.
            log::debug(kMprisLog, "skipped {}: failed to read PlaybackStatus: {}", name, dbus::exception_text(e));
            continue;
        }
        // An exact comparison: any other status, "Paused" among them, counts as not playing.
        const bool playing = status == "Playing";
        log::debug(kMprisLog, "MPRIS player {}: playing={}", name, playing);
        entries.push_back({name, playing});
    }
    return entries;
}

// The scan's connection is closed by the time it returns, and a new one is opened only when there
// is something to pause. This phase gets a deadline of its own, so scan and pause together may
// take twice the phase limit and more.
void pause_playing_players(PausedPlayers& record, const MprisOptions& options, std::stop_token stop) {
    const auto candidates = playing_names(scan_players(options, stop));
    if (candidates.empty() || stop.stop_requested()) return;
    auto bus = connect(options);
    if (!bus) return;
    std::vector<std::string> paused;
    const auto deadline = Clock::now() + options.phase_limit;
    for (const auto& name : candidates) {
        if (stop.stop_requested()) break;
        if (Clock::now() >= deadline) {
            log::warn(kMprisLog, "MPRIS pause timed out after pausing {} player(s)", paused.size());
            break;
        }
        auto proxy = player(*bus, name);
        if (!proxy) {
            log::debug(kMprisLog, "skipped {}: failed to create MPRIS proxy", name);
            continue;
        }
        try {
            proxy->callMethod("Pause").onInterface(kPlayerInterface).withTimeout(options.call_limit);
            log::debug(kMprisLog, "paused MPRIS player {}", name);
            // Reached only when the call did not throw. A player whose "Pause" failed is not
            // recorded and so gets no "Play" later.
            paused.push_back(name);
        } catch (const std::exception& e) {
            log::warn(kMprisLog, "failed to pause MPRIS player {}: {}", name, dbus::exception_text(e));
        }
    }
    bus.reset();
    // A stop or a timeout in the loop ends up here too, so players already paused are recorded and
    // can be resumed.
    merge_unique(record, paused);
}

void resume_paused_players(PausedPlayers& record, const MprisOptions& options, std::stop_token stop) {
    // The record is emptied before anything can fail. Names that are not reached, because of a
    // stop, the deadline or an unreachable bus, are not kept for another try.
    const PausedPlayers names = std::exchange(record, {});
    if (names.empty()) return;
    auto bus = connect(options);
    if (!bus) return;
    const auto deadline = Clock::now() + options.phase_limit;
    for (const auto& name : names) {
        if (stop.stop_requested()) break;
        if (Clock::now() >= deadline) {
            log::warn(kMprisLog, "MPRIS resume timed out; some players stay paused");
            break;
        }
        auto proxy = player(*bus, name);
        if (!proxy) continue;
        try {
            proxy->callMethod("Play").onInterface(kPlayerInterface).withTimeout(options.call_limit);
            log::debug(kMprisLog, "resumed MPRIS player {}", name);
        } catch (const std::exception& e) {
            log::debug(kMprisLog, "failed to resume MPRIS player {}: {}", name, dbus::exception_text(e));
        }
    }
}

}  // namespace parlox::mpris
