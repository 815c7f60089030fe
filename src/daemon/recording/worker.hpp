#pragma once

// The processing worker: one task that takes the recorder's jobs one at a
// time (transcriptions before waiting summaries), runs each transcription
// through the pipeline, records and announces its outcome, and sweeps old
// audio after every job. Its jobs run in the recorder's task group, so the
// recorder's stop ends them.

#include <filesystem>
#include <string>

#include "daemon/context.hpp"
#include "daemon/recording/registry.hpp"
#include "recording/pipeline.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "transcription/retry.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// What the worker builds or waits with; tests give their own.
struct WorkerSeams {
    recording::BackendFactory make_backend;
    transcription::Sleeper retry_sleep = transcription::timer_sleeper();
    recording::AccountComment account_comment = recording::passwd_comment;
    recording::EchoStep echo;  // none: the microphone as recorded
};
WorkerSeams default_worker_seams(runtime::BlockingPool& pool);

// Starts the worker in the recorder's tasks on the job queue's end; nothing
// when the queue's end was taken already.
void start_processing_worker(const SharedContext& ctx, WorkerSeams seams);

// One job to its end; every failure ends in the log, the record and a notice.
runtime::Task<void> run_processing_job(ProcessingJob job, SharedContext ctx, const WorkerSeams& seams);

std::string transcript_ready_notice(const std::filesystem::path& transcript, const recording::RecordingMeta& meta);

// The record `failed` with `message` as its error.
Status mark_failed(const std::filesystem::path& folder, const std::string& message);

}  // namespace parlox::daemon
