#pragma once

// Turn children started without a scope (no systemd user manager): what a
// later start needs to find them again when this daemon dies during their
// turn, kept in a file beside agents.json, and the sweep that ends them.
// Without a scope only the process group can be found again: a program that
// left it (setsid) is out of reach.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/systemctl.hpp"
#include "agent/process/turn_scope.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

// The variable a child started without a scope gets, with a value of its
// own turn: what its processes inherit and another program cannot come to
// have, unlike a pid or a process group id, which the kernel reuses. Not a
// PARLOX_ name: none of the daemon's own variables reach a turn.
inline constexpr std::string_view kTurnMarkVariable = "PARLOXD_TURN";

// One child as started: the agent, the child (which leads its own process
// group) with its start time, the boot it was started in, and the value of
// its mark (empty in files written before marks: never proven ours).
struct DirectTurn {
    std::string agent;
    ProcessId leader;
    std::string boot;
    std::string mark;
    bool operator==(const DirectTurn&) const = default;
};

// A new mark value: 32 hexadecimal digits.
std::string new_turn_mark();

// turn-processes.json beside agents.json.
std::filesystem::path direct_turns_path(const std::filesystem::path& agents_json);

// The file: {"version": 1, "turns": [{"agent", "pid", "start_time", "boot", "mark"}, …]},
// indented, one newline at the end; read strictly ("mark" may be missing),
// unknown keys ignored.
std::string direct_turns_json(const std::vector<DirectTurn>& turns);
std::expected<std::vector<DirectTurn>, std::string> parse_direct_turns(std::string_view text);

// The kernel's id of this boot (/proc/sys/kernel/random/boot_id), empty
// when it cannot be read: start times count from the boot.
std::string current_boot_id();

// The turn's living processes: the child, and the members of its group
// started no earlier than it, each only when it still holds the turn's mark.
std::vector<pid_t> turn_processes(const std::filesystem::path& proc_root, const DirectTurn& turn);

// What is left of a recorded turn: nothing; processes that are its own
// (turn_processes); its pid reused by a process that is not (nothing of the
// turn can then be left, as the kernel never reuses the id of a living
// group); or a group of that id whose processes are all another program's
// (the kernel reuses a group id once the whole group has ended).
enum class Leftover : std::uint8_t { Gone, Ours, Reused, Foreign };
Leftover leftover_of(const std::filesystem::path& proc_root, const DirectTurn& turn);

class DirectTurns : public std::enable_shared_from_this<DirectTurns> {
public:
    DirectTurns(std::filesystem::path file, std::shared_ptr<const ServiceAccess> access);
    DirectTurns(const DirectTurns&) = delete;
    DirectTurns& operator=(const DirectTurns&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Noted, and the file written on the blocking pool (not awaited).
    void remember(const std::string& agent, ProcessId leader, std::string mark);
    void forget(ProcessId leader);

    // The turns an earlier daemon of this data folder left running: each of
    // their processes is interrupted, terminated, then killed as the
    // escalating stop does, all at once; a process without the turn's mark
    // is never signalled. The file then keeps only what did not end.
    runtime::Task<void> sweep();

    // True the first time only: the note on what a stop reaches without a
    // scope is said once for all drivers together.
    bool first_reach_note();

private:
    void write_later();

    std::filesystem::path file_;
    std::shared_ptr<const ServiceAccess> access_;
    std::string boot_;
    std::mutex mutex_;  // the list, and the file while it is written
    std::vector<DirectTurn> turns_;
    bool noted_ = false;
};

}  // namespace parlox::agent
