/*
 * Keeps the book of which recordings are being recorded, queued, processed, waiting or held by a
 * claim, and publishes a status drawn from it. A job is first reserved, which makes its id taken,
 * then sent through a channel to the worker, which reports its start and its end back here.
 * Deletes and rewrites take a claim on the id instead; claims and reservations exclude each other
 * because both are checked and entered under one mutex. Changes that belong in the published
 * status go through one helper, so that the registry and the status are updated together.
 */
#include "daemon/recording/registry.hpp"

#include <algorithm>

namespace parlox::daemon {

namespace {

bool same_id(const ProcessingJob& job, std::string_view id) { return job.id == id; }

std::string busy_refusal(std::string_view id) {
    return "recording " + std::string(id) + " is busy (being renamed or cleaned up); try again";
}

void erase_id(std::vector<ProcessingJob>& jobs, std::string_view id) {
    std::erase_if(jobs, [id](const ProcessingJob& j) { return same_id(j, id); });
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Both flags at the end start as false; a caller that needs another kind of job sets them
// afterwards.
ProcessingJob job_from_meta(const std::filesystem::path& dir, const recording::RecordingMeta& meta) {
    return ProcessingJob{meta.id, dir, meta.title, meta.started_at, false, false};
}

ProcessingJob job_from_meta(const std::filesystem::path& dir, const recording::RecordingHeader& header) {
    return ProcessingJob{header.id, dir, header.title, header.started_at, false, false};
}

// One entry stands for the whole status: the live recording first, then the job in work, then the
// head of the queue. With R recording, A in work and B queued, the status shows R as recording and
// lists only B as queued.
ipc::RecordingStatus recording_status(const RecorderRegistry& r) {
    ipc::RecordingStatus s;
    const ProcessingJob* entry = nullptr;
    if (r.recording) {
        s.phase = ipc::RecordingPhase::Recording;
        entry = &*r.recording;
    } else if (r.processing) {
        s.phase = ipc::RecordingPhase::Processing;
        entry = &*r.processing;
    } else if (!r.queued.empty()) {
        // A job that the worker has not picked up yet already counts as processing, so the status
        // does not fall back to idle in between. Its id then appears both as the entry and in
        // `queued`.
        s.phase = ipc::RecordingPhase::Processing;
        entry = &r.queued.front();
    }
    if (entry) {
        s.id = entry->id;
        s.title = entry->title;
        s.started_at = entry->started_at;
        s.dir = entry->dir;
        s.summarizing = s.phase == ipc::RecordingPhase::Processing && entry->summary;
    }
    for (const auto& j : r.queued) s.queued.push_back(j.id);
    for (const auto& j : r.waiting) s.waiting.push_back(j.id);
    return s;
}

RecordingClaim& RecordingClaim::operator=(RecordingClaim&& o) noexcept {
    // Without this test, assigning a claim to itself would release it. Otherwise the old claim is
    // given back first, and the source is emptied so that only one object releases the id.
    if (this != &o) {
        release();
        book_ = std::exchange(o.book_, nullptr);
        id_ = std::move(o.id_);
    }
    return *this;
}

void RecordingClaim::release() {
    // Clearing the pointer first makes a second release do nothing.
    if (auto* book = std::exchange(book_, nullptr)) book->release_claim(id_);
}

RecordingBook::RecordingBook() : status_(recording_status(RecorderRegistry{})) {
    // The channel exists from the start, so jobs can be sent before the worker has fetched its
    // end.
    auto [tx, rx] = runtime::make_unbounded_channel<ProcessingJob>();
    jobs_ = std::move(tx);
    worker_end_.emplace(std::move(rx));
}

// Changes the registry and takes the status under the same lock, so the snapshot matches the
// change, then sends it after unlocking so that no receiver is served with the mutex held.
// `change` runs under the lock and must not call methods that take it again.
template <typename F>
void RecordingBook::change_and_publish(F&& change) {
    ipc::RecordingStatus now;
    {
        std::lock_guard lock(mutex_);
        change(registry_);
        now = recording_status(registry_);
    }
    status_.send(std::move(now));
}

// Computed from the registry rather than from the last status sent, so it also shows a reservation
// that has not been published yet.
ipc::RecordingStatus RecordingBook::locked_status() const {
    std::lock_guard lock(mutex_);
    return recording_status(registry_);
}

bool RecordingBook::busy() const {
    // Does not wait: if another thread holds the mutex, the answer is a cautious yes.
    // `recording_current` waits for the exact answer.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return registry_.recording.has_value();
}

bool RecordingBook::recording_current() const {
    std::lock_guard lock(mutex_);
    return registry_.recording.has_value();
}

void RecordingBook::set_recording(ProcessingJob job) {
    change_and_publish([&](RecorderRegistry& r) { r.recording = std::move(job); });
}

void RecordingBook::clear_recording(std::string_view id) {
    change_and_publish([&](RecorderRegistry& r) {
        // The id is compared so that a late call for an old recording does not clear a newer one.
        if (r.recording && same_id(*r.recording, id)) r.recording.reset();
    });
}

// The check and the entry share one lock, so of two callers with the same id only one succeeds.
// Nothing is published yet; that happens in `send_job` or `forget_queued`, one of which must
// follow. Only ids are compared, so a queued summary also blocks a transcription.
Status RecordingBook::reserve_job(const ProcessingJob& job) {
    std::lock_guard lock(mutex_);
    if (holds(registry_.busy, job.id)) return fail(busy_refusal(job.id));
    const bool queued = std::any_of(registry_.queued.begin(), registry_.queued.end(),
                                    [&](const ProcessingJob& j) { return same_id(j, job.id); });
    if (queued || (registry_.processing && same_id(*registry_.processing, job.id))) {
        return fail("recording " + job.id + " is already queued, being transcribed or being summarized");
    }
    registry_.queued.push_back(job);
    return {};
}

// Expects the job to be reserved already. The worker may start it before the change below runs; as
// that touches only `waiting`, either order ends the same.
Status RecordingBook::send_job(const ProcessingJob& job) {
    if (jobs_.try_send(job) != runtime::TrySend::Sent) {
        forget_queued(job.id);
        return fail("the recording processing worker is not running");
    }
    change_and_publish([&](RecorderRegistry& r) { erase_id(r.waiting, job.id); });
    return {};
}

Status RecordingBook::enqueue_job(const ProcessingJob& job) {
    if (auto reserved = reserve_job(job); !reserved) return reserved;
    return send_job(job);
}

void RecordingBook::forget_queued(std::string_view id) {
    change_and_publish([&](RecorderRegistry& r) { erase_id(r.queued, id); });
}

void RecordingBook::job_started(const ProcessingJob& job) {
    // Leaves the queue and enters `processing` in one change, so no status shows the job in
    // neither place.
    change_and_publish([&](RecorderRegistry& r) {
        erase_id(r.queued, job.id);
        r.processing = job;
    });
}

void RecordingBook::job_finished() {
    change_and_publish([](RecorderRegistry& r) { r.processing.reset(); });
}

void RecordingBook::put_waiting(ProcessingJob job) {
    change_and_publish([&](RecorderRegistry& r) {
        // Keeps one entry per id: a recording put back moves to the end with its newer data and
        // its retry flag cleared.
        erase_id(r.waiting, job.id);
        job.network_retry = false;
        r.waiting.push_back(std::move(job));
    });
}

void RecordingBook::forget_waiting(std::string_view id) {
    change_and_publish([&](RecorderRegistry& r) { erase_id(r.waiting, id); });
}

std::vector<ProcessingJob> RecordingBook::waiting_jobs() const {
    std::lock_guard lock(mutex_);
    return registry_.waiting;
}

std::optional<ProcessingJob> RecordingBook::processing_job() const {
    std::lock_guard lock(mutex_);
    return registry_.processing;
}

// The strictest claim: recording, processing, queued for whatever purpose or already claimed, each
// refuses it with its own reason. The claim refers to this book, which must outlive it.
Result<RecordingClaim> RecordingBook::claim_for_delete(std::string_view id) {
    std::lock_guard lock(mutex_);
    const std::string who = "recording " + std::string(id) + " is ";
    if (registry_.recording && same_id(*registry_.recording, id)) return fail(who + "still being recorded");
    auto in_work = [&](const char* what) { return fail(who + what + ": delete it once that is done"); };
    if (registry_.processing && same_id(*registry_.processing, id)) {
        return in_work(registry_.processing->summary ? "being summarized" : "being transcribed");
    }
    for (const auto& j : registry_.queued) {
        if (same_id(j, id)) return in_work(j.summary ? "queued for a summary" : "queued for transcription");
    }
    if (holds(registry_.busy, id)) return fail(busy_refusal(id));
    registry_.busy.emplace_back(id);
    return RecordingClaim(*this, std::string(id));
}

Result<RecordingClaim> RecordingBook::claim_for_rewrite(std::string_view id) {
    std::lock_guard lock(mutex_);
    // Summary jobs do not stand in the way here: "a" queued with `summary` true can be claimed,
    // with `summary` false it is refused.
    const auto transcribing = [id](const ProcessingJob& j) { return !j.summary && same_id(j, id); };
    const bool refused = (registry_.processing && transcribing(*registry_.processing)) ||
                         std::any_of(registry_.queued.begin(), registry_.queued.end(), transcribing) ||
                         holds(registry_.busy, id);
    if (refused) return fail("recording " + std::string(id) + " is queued, being transcribed or being rewritten");
    registry_.busy.emplace_back(id);
    return RecordingClaim(*this, std::string(id));
}

void RecordingBook::release_claim(std::string_view id) {
    // Publishes nothing, since claims are not part of the status.
    std::lock_guard lock(mutex_);
    std::erase(registry_.busy, id);
}

// Hands out the receiving end once; later calls get none, so there is a single worker.
std::optional<runtime::Receiver<ProcessingJob>> RecordingBook::take_jobs() { return std::exchange(worker_end_, std::nullopt); }

}  // namespace parlox::daemon
