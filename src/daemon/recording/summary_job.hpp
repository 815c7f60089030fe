#pragma once

// The summary jobs of the processing worker: queued with their pending mark
// written first (so recovery finds a summary that never ran), run one at a
// time like the transcriptions, and written back under a rewrite claim.

#include <chrono>
#include <string>

#include "daemon/context.hpp"
#include "daemon/recording/registry.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// How long the write-back waits for a busy recording, and how often it asks.
inline constexpr std::chrono::seconds kSummaryClaimLimit{30};
inline constexpr std::chrono::milliseconds kSummaryClaimInterval{50};

// Reserves a summary job for the job's recording, marks its summary pending
// with `trigger` and sends it to the worker.
runtime::Task<Status> queue_summary(ProcessingJob job, recording::SummaryTrigger trigger, const DaemonContext& ctx);

// The `summarize` action: the recording `query` names, refused unless it is
// transcribed and `[llm]` is there, queued for a summary now.
runtime::Task<Status> summarize_action(SharedContext ctx, std::string query, bool exact);

// One summary job to its end (the worker's bookkeeping around it aside);
// every failure ends in the log, the record and a notice.
runtime::Task<void> run_summary_job(const ProcessingJob& job, const SharedContext& ctx);

}  // namespace parlox::daemon
