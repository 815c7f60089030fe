#pragma once

// The recorder's bookkeeping: the running recording, the jobs waiting for or
// in processing, the recordings waiting for the network and the folders that
// an operation is rewriting. One plain mutex guards it, never held across a
// suspension; every change but a reservation or a claim republishes the
// status.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/payloads.hpp"
#include "recording/record.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"

namespace parlox::daemon {

// One job of the processing queue.
struct ProcessingJob {
    std::string id;
    std::filesystem::path dir;
    std::optional<std::string> title;
    recording::Time started_at;
    bool network_retry = false;
    bool summary = false;
};

ProcessingJob job_from_meta(const std::filesystem::path& dir, const recording::RecordingMeta& meta);
// The same from the light read that recovery scans.
ProcessingJob job_from_meta(const std::filesystem::path& dir, const recording::RecordingHeader& header);

struct RecorderRegistry {
    std::vector<ProcessingJob> queued;
    std::vector<ProcessingJob> waiting;
    std::vector<std::string> busy;
    std::optional<ProcessingJob> recording;
    std::optional<ProcessingJob> processing;
};

// What the registry shows to clients.
ipc::RecordingStatus recording_status(const RecorderRegistry& registry);

class RecordingBook;

// A claim on a recording's folder, released when it goes.
class RecordingClaim {
public:
    RecordingClaim() = default;
    RecordingClaim(RecordingBook& book, std::string id) : book_(&book), id_(std::move(id)) {}
    RecordingClaim(RecordingClaim&& o) noexcept : book_(std::exchange(o.book_, nullptr)), id_(std::move(o.id_)) {}
    RecordingClaim& operator=(RecordingClaim&& o) noexcept;
    ~RecordingClaim() { release(); }
    void release();

private:
    RecordingBook* book_ = nullptr;
    std::string id_;
};

// The registry behind its lock, the status it publishes and the job queue.
class RecordingBook {
public:
    RecordingBook();

    ipc::RecordingStatus locked_status() const;
    const runtime::Watch<ipc::RecordingStatus>& status() const { return status_; }
    // Held by another thread, or a recording is current: the recorder is not
    // idle enough for a restart.
    bool busy() const;
    bool recording_current() const;

    void set_recording(ProcessingJob job);
    void clear_recording(std::string_view id);
    Status reserve_job(const ProcessingJob& job);
    Status send_job(const ProcessingJob& job);
    Status enqueue_job(const ProcessingJob& job);
    void forget_queued(std::string_view id);
    void job_started(const ProcessingJob& job);
    void job_finished();
    void put_waiting(ProcessingJob job);
    void forget_waiting(std::string_view id);
    // Copies, taken under the lock.
    std::vector<ProcessingJob> waiting_jobs() const;
    std::optional<ProcessingJob> processing_job() const;
    Result<RecordingClaim> claim_for_delete(std::string_view id);
    Result<RecordingClaim> claim_for_rewrite(std::string_view id);
    void release_claim(std::string_view id);

    // The worker's end of the queue; taken once.
    std::optional<runtime::Receiver<ProcessingJob>> take_jobs();

private:
    template <typename F>
    void change_and_publish(F&& change);

    mutable std::mutex mutex_;
    RecorderRegistry registry_;
    runtime::Watch<ipc::RecordingStatus> status_;
    runtime::Sender<ProcessingJob> jobs_;
    std::optional<runtime::Receiver<ProcessingJob>> worker_end_;
};

}  // namespace parlox::daemon
