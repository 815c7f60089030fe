/*
 * Writes snapshots of the agent store on a blocking pool, one at a time, so that an older snapshot
 * never replaces a newer one already written. persist_store numbers a copy of the store and spawns
 * a job for it; the job enters WriterCell::write, waits for its turn and saves only if no later
 * number has been written. The jobs share one WriterShared with the StoreWriter. drain waits for
 * them within a time limit and then aborts the rest.
 */
#include "agent/store_writer.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_group.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace detail {

// What the writer and its jobs share; the last of them frees it.
struct WriterShared {
    WriterCell cell;
    // Set in the StoreWriter constructor before a job exists and only read afterwards, so the jobs
    // use both without the lock.
    std::optional<std::filesystem::path> path;
    SaveFunction save;
};

}  // namespace detail

namespace {

constexpr const char* kStoreWriterLog = "parloxd::agent";

std::string shown_path_or_none(const std::optional<std::filesystem::path>& path) {
    return path ? utf8::decode_lossy(path->native()) : std::string("agents.json");
}

Status call_save(const SaveFunction& save, const std::optional<std::filesystem::path>& path,
                 const AgentStore& snapshot) {
    // Nothing thrown may pass: the writing turn would stay taken for good.
    try {
        return save(path, snapshot);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

// The parameters are taken by value because the lambda refers to them in the coroutine's frame;
// references to persist_store's locals would dangle once it returned.
runtime::Task<void> write_job(runtime::BlockingPool& pool, std::shared_ptr<detail::WriterShared> shared,
                              std::uint64_t generation, AgentStore snapshot) {
    auto job = runtime::run_blocking(pool, [&](std::stop_token stop) {
        (void)shared->cell.write(generation, shared->path, snapshot, shared->save, std::move(stop));
    });
    co_await std::move(job);
}

}  // namespace

WriterCell::Outcome WriterCell::write(std::uint64_t generation, const std::optional<std::filesystem::path>& path,
                                      const AgentStore& snapshot, const SaveFunction& save, std::stop_token stop) {
    {
        std::unique_lock lk(mutex_);
        // A job aborted before its turn (the drain's bound passed) writes nothing.
        if (stop.stop_requested()) return Outcome::Abandoned;
        // The wait can also end with the turn free and a stop requested, hence the second test.
        if (!turn_free_.wait(lk, stop, [&] { return !writing_; }) || stop.stop_requested()) {
            return Outcome::Abandoned;
        }
        // Tested after the wait, since others may have written meanwhile: if 2 gets its turn
        // before 1, 1 finds 2 >= 1 and is stale.
        if (written_ >= generation) return Outcome::Stale;
        // The flag holds the turn while the mutex is released, so written_generation does not
        // block on the disk.
        writing_ = true;
    }
    const Status saved = call_save(save, path, snapshot);
    if (!saved) log::warn(kStoreWriterLog, "agents: cannot write {}: {}", shown_path_or_none(path), saved.error().full_text());
    {
        std::lock_guard lk(mutex_);
        // Only the holder of the turn changes it, so it cannot have grown meanwhile.
        if (saved) written_ = generation;
        writing_ = false;
    }
    // Wakes all waiters: a stale one leaves without notifying, so waking just one could strand the
    // others.
    turn_free_.notify_all();
    return saved ? Outcome::Written : Outcome::Failed;
}

std::uint64_t WriterCell::written_generation() const {
    std::lock_guard lk(mutex_);
    return written_;
}

StoreWriter::StoreWriter(runtime::BlockingPool& pool, runtime::TaskGroup& jobs,
                         std::optional<std::filesystem::path> path, SaveFunction save)
    : pool_(pool), jobs_(jobs), shared_(std::make_shared<detail::WriterShared>()) {
    shared_->path = std::move(path);
    // An empty `save` selects the real file writer.
    shared_->save = save ? std::move(save) : SaveFunction(save_agent_store);
}

std::uint64_t StoreWriter::persist_store(const AgentStore& store) {
    // fetch_add returns the old value, so adding 1 gives this call its own number.
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    if (!jobs_.spawn("agents.json write", write_job(pool_, shared_, generation, store))) {
        log::warn(kStoreWriterLog, "agents: cannot write {}: the daemon is shutting down", shown_path_or_none(shared_->path));
    }
    return generation;
}

runtime::Task<void> StoreWriter::drain(runtime::Deadline deadline) {
    // The earlier of the two limits wins.
    const auto bound = std::min(deadline, std::chrono::steady_clock::now() + kDrainLimit);
    auto joined = jobs_.join(bound);
    const bool ended = co_await std::move(joined);
    if (ended) co_return;
    log::warn(kStoreWriterLog, "agents: gave up waiting for {} write(s) of {}", jobs_.size(), shown_path_or_none(shared_->path));
    // Jobs still waiting for their turn leave without writing; a save already under way is not
    // interrupted by write.
    jobs_.abort_all();
}

std::uint64_t StoreWriter::written_generation() const { return shared_->cell.written_generation(); }

const std::optional<std::filesystem::path>& StoreWriter::path() const { return shared_->path; }

}  // namespace parlox::agent
