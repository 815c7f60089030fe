#pragma once

// The sweep of turn scopes an earlier daemon of this data folder left behind
// (a child, or a build or background job it started), and of the turns it
// started without a scope, run once per sweeper before the first turn. The
// unit-name prefix is made from the path of agents.json, and the record of
// direct starts lives beside it, so daemons of other data folders are never
// touched.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/process/direct_turns.hpp"
#include "agent/process/systemctl.hpp"
#include "runtime/blocking.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/task.hpp"

namespace parlox::agent {

// "parlox-agent-" + the low 32 bits of FNV-1a-64 of the path's bytes as 8
// lowercase hex digits + "-".
std::string scope_unit_prefix(const std::filesystem::path& agents_json);

// The units of a `systemctl list-units --plain --no-legend` text to stop:
// of this prefix, ending in ".scope", and neither failed nor inactive.
std::vector<std::string> parse_scope_list(std::string_view listing, std::string_view prefix);

// Shared by the drivers and the start-up of one daemon.
class ScopeSweeper {
public:
    // Without a path of agents.json (no data folder) there is no prefix: it
    // sweeps nothing and turn children start without a scope.
    ScopeSweeper(const std::optional<std::filesystem::path>& agents_json, runtime::BlockingPool& pool,
                 ServiceTools tools = {}, AgentTimings timings = {});
    ScopeSweeper(const ScopeSweeper&) = delete;
    ScopeSweeper& operator=(const ScopeSweeper&) = delete;

    const std::optional<std::string>& unit_prefix() const { return prefix_; }
    const std::shared_ptr<const ServiceAccess>& access() const { return access_; }
    // The record of direct starts; none without a path of agents.json.
    const std::shared_ptr<DirectTurns>& direct_turns() const { return direct_; }

    // Returns once the sweep has run, here or in an earlier or concurrent
    // call; a call whose sweep was cancelled leaves it to the next caller.
    runtime::Task<void> sweep_turn_scopes();
    bool swept() const { return swept_.get().has_value(); }

    // True the first time only: the warning that a child had to start
    // without a scope is said once for all drivers together.
    bool first_no_scope_warning() { return !warned_no_scope_.exchange(true); }

private:
    std::optional<std::string> prefix_;
    std::shared_ptr<const ServiceAccess> access_;
    std::shared_ptr<DirectTurns> direct_;
    runtime::OnceCell<std::monostate> swept_;
    std::atomic<bool> warned_no_scope_{false};
};

}  // namespace parlox::agent
