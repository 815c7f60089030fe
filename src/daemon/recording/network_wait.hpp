#pragma once

// Recordings whose transcription failed only because the service could not be
// reached: they wait instead of failing, are tried again every 10 minutes for
// up to 24 hours (a timer checks each minute), at once at the next start, or
// when the user retries them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/recording/registry.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

struct DaemonContext;

inline constexpr std::chrono::seconds kNetworkRetryTick{60};
inline constexpr std::chrono::seconds kNetworkRetryInterval{600};
inline constexpr std::uint32_t kNetworkAttemptLimit = 144;

struct RetryDecision {
    enum class Kind { RetryNow, NotDue, GiveUp };
    Kind kind = Kind::RetryNow;
    std::string message;  // GiveUp
};
RetryDecision network_give_up(const recording::RecordingMeta& meta, const recording::Time& now, bool force);

struct MarkedWaiting {
    recording::RecordingMeta meta;
    bool newly_waiting = false;
};
// The record `waiting` with `message` as its error; a new wait starts at
// `now`, an old one keeps its start and count. Blocking.
Result<MarkedWaiting> mark_waiting(const std::filesystem::path& folder, const std::string& message,
                                   const recording::Time& now);
// The record `failed`, `message` before the error it had. Blocking.
Status mark_gave_up(const std::filesystem::path& folder, const std::string& message);

// The worker's road for a transcription that failed for lack of network.
void enter_network_wait(const DaemonContext& ctx, const ProcessingJob& job, const std::string& message);

// One pass over the waiting recordings: the registry's list, or with `force`
// every waiting one in the store.
runtime::Task<void> network_retry(recording::Time now, bool force, const DaemonContext& ctx);

// A pass every minute, for as long as the daemon runs.
runtime::Task<void> network_retry_timer(std::weak_ptr<DaemonContext> ctx);

}  // namespace parlox::daemon
