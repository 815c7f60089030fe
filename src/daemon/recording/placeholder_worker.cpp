/*
 * Drains the job queue without transcribing: each job is marked started in the registry, logged
 * and marked finished, one after another, until the queue yields no more.
 */
#include "daemon/recording/placeholder_worker.hpp"

#include "log/log.hpp"

namespace parlox::daemon {

namespace {

runtime::Task<void> placeholder_worker(RecordingBook& book, runtime::Receiver<ProcessingJob> jobs) {
    for (;;) {
        auto job = co_await jobs.recv();
        if (!job) co_return;
        book.job_started(*job);
        log::warn("parloxd::recording", "recording {}: transcription is not built into parloxd yet", job->id);
        book.job_finished();
    }
}

}  // namespace

void start_placeholder_worker(Recorder& recorder) {
    auto jobs = recorder.book().take_jobs();
    // Without the queue's receiving end there is nothing to read, so no worker starts.
    if (!jobs) return;
    recorder.tasks().spawn("recording worker", placeholder_worker(recorder.book(), std::move(*jobs)));
}

}  // namespace parlox::daemon
