// Media players paused while the user speaks: the players found playing are
// paused and exactly those get "Play" again afterwards. Every operation
// blocks (each phase opens its own bus connection): run them on the blocking
// pool. Nothing here fails the caller; problems are logged.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::mpris {

inline constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";

// A bus name of a media player (the prefix, case-sensitive; unique names
// never match).
bool is_mpris_name(std::string_view name);

struct ScanEntry {
    std::string name;
    bool playing = false;  // PlaybackStatus is exactly "Playing"
};

// The players this daemon paused and has not resumed, in the order paused.
using PausedPlayers = std::vector<std::string>;

std::vector<std::string> playing_names(const std::vector<ScanEntry>& entries);
// Appends each name not already there, in order.
void merge_unique(PausedPlayers& record, const std::vector<std::string>& names);

struct MprisOptions {
    std::optional<std::string> bus_address;  // none: the environment's session bus
    // Each phase (scan, pause, resume) stops taking players past this.
    std::chrono::steady_clock::duration phase_limit{std::chrono::seconds(5)};
    // Each call waits at most this for its reply.
    std::chrono::steady_clock::duration call_limit{std::chrono::seconds(5)};
};

// The players on the bus with their playing flag, in the bus's order.
std::vector<ScanEntry> scan_players(const MprisOptions& options, std::stop_token stop = {});
// Scans, pauses the players found playing and adds those paused to `record`.
void pause_playing_players(PausedPlayers& record, const MprisOptions& options, std::stop_token stop = {});
// Empties `record` and sends each of its players "Play".
void resume_paused_players(PausedPlayers& record, const MprisOptions& options, std::stop_token stop = {});

}  // namespace parlox::mpris
