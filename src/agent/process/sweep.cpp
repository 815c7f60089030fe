/*
 * Stops what earlier daemons of the same data folder left running. The constructor derives the
 * unit prefix and the record of direct starts from one path, and sweep_turn_scopes() runs sweep()
 * through a cell that callers share. sweep() deals with the direct starts first, then asks
 * systemctl for scopes of the prefix, filters the listing with parse_scope_list() and hands the
 * units one after another to sweep_unit(). A unit is signalled with growing force while its
 * control group still holds processes, then stopped.
 */
#include "agent/process/sweep.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/process/turn_scope.hpp"
#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "util/hash.hpp"

namespace parlox::agent {

namespace {

constexpr const char* kProcessSweepLog = "parloxd::agent";
// Indexed by the same step as timings.stop_waits: with the default waits SIGINT gets 3 s, SIGTERM
// 2 s and SIGKILL 2 s, so one unit holds up the sweep for about 7 s of waiting at most.
constexpr std::array<const char*, 3> kSignalNames = {"SIGINT", "SIGTERM", "SIGKILL"};

// One leftover unit: signalled until its control group is empty, then stopped.
runtime::Task<void> sweep_unit(std::shared_ptr<const ServiceAccess> access, std::string unit) {
    log::info(kProcessSweepLog, "agents: stopping {}: anything an earlier turn left in its scope, a background job included",
              unit);
    TurnScope scope(unit, access);
    bool left = true;
    for (std::size_t step = 0; step < kSignalNames.size() && left; ++step) {
        // Asked again at each step because an earlier try may have failed. While the control group
        // is unknown, has_processes() says false, so such a unit gets SIGINT and goes straight on
        // to stop().
        auto showing = scope.show();
        co_await std::move(showing);
        // Nothing tells whether anything is there before the first signal.
        if (step > 0 && !scope.has_processes()) {
            left = false;
            break;
        }
        auto killing = scope.kill(kSignalNames[step]);
        co_await std::move(killing);
        const auto deadline = std::chrono::steady_clock::now() + access->timings.stop_waits[step];
        while (scope.has_processes() && std::chrono::steady_clock::now() < deadline) {
            auto sleeping = runtime::sleep_for(access->timings.poll);
            co_await std::move(sleeping);
        }
        if (!scope.has_processes()) left = false;
    }
    auto stopping = scope.stop();
    co_await std::move(stopping);
    if (left) log::warn(kProcessSweepLog, "agents: something in {} did not exit", unit);
}

runtime::Task<std::monostate> sweep(std::shared_ptr<const ServiceAccess> access, std::string prefix,
                                    std::shared_ptr<DirectTurns> direct) {
    if (direct) {
        auto direct_sweep = direct->sweep();
        co_await std::move(direct_sweep);
    }
    auto listing = systemctl_user(access, {"list-units", "--all", "--plain", "--no-legend", "--no-pager",
                                           "--type=scope", prefix + "*"});
    const SystemctlResult units = co_await std::move(listing);
    // A failed listing still ends the sweep normally: a machine without a user manager has no
    // scopes to stop, and the first turn is not held back.
    if (!units) {
        log::debug(kProcessSweepLog, "agents: no turn scopes to look for: {}", units.error());
        co_return std::monostate{};
    }
    for (std::string& unit : parse_scope_list(*units, prefix)) {
        auto sweeping = sweep_unit(access, std::move(unit));
        co_await std::move(sweeping);
    }
    co_return std::monostate{};
}

}  // namespace

std::string scope_unit_prefix(const std::filesystem::path& agents_json) {
    // The cast keeps the low 32 bits and the format pads them: a tag of 0x1a2b gives
    // "parlox-agent-00001a2b-". The path's bytes are hashed as they stand, so another spelling of
    // the same path gives another prefix.
    const auto tag = static_cast<std::uint32_t>(fnv1a64(agents_json.native()));
    return fmt::format("parlox-agent-{:08x}-", tag);
}

std::vector<std::string> parse_scope_list(std::string_view listing, std::string_view prefix) {
    std::vector<std::string> units;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        // The first three columns are unit, load state and active state: "<prefix>x.scope loaded
        // active running" puts "active" into fields[2]. A shorter line leaves fields[2] empty,
        // which passes the state test below.
        std::array<std::string_view, 3> fields{};
        std::size_t count = 0;
        std::size_t pos = 0;
        while (count < fields.size() && pos < line.size()) {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
            if (pos > start) fields[count++] = line.substr(start, pos - start);
        }
        const std::string_view unit = fields[0];
        const std::string_view active = fields[2];
        if (unit.starts_with(prefix) && unit.ends_with(".scope") && active != "failed" && active != "inactive") {
            units.emplace_back(unit);
        }
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return units;
}

ScopeSweeper::ScopeSweeper(const std::optional<std::filesystem::path>& agents_json, runtime::BlockingPool& pool,
                           ServiceTools tools, AgentTimings timings)
    : access_(std::make_shared<const ServiceAccess>(ServiceAccess{&pool, std::move(tools), timings})) {
    if (agents_json) {
        prefix_ = scope_unit_prefix(*agents_json);
        direct_ = std::make_shared<DirectTurns>(direct_turns_path(*agents_json), access_);
    }
}

runtime::Task<void> ScopeSweeper::sweep_turn_scopes() {
    if (!prefix_) co_return;
    // The lambda holds copies and sweep() takes its arguments by value, so a running sweep does
    // not reach back into this object.
    auto once = swept_.get_or_run(
        [access = access_, prefix = *prefix_, direct = direct_] { return sweep(access, prefix, direct); });
    co_await std::move(once);
}

}  // namespace parlox::agent
