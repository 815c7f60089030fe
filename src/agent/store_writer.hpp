#pragma once

// agents.json follows the in-memory store in the background: each change
// takes a numbered snapshot, a job on the blocking pool writes it, and a job
// whose snapshot is not newer than what the file already holds writes
// nothing. So the file only moves forward, and the caller never waits for
// the disk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/store.hpp"
#include "runtime/subsystem.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace parlox::runtime {
class BlockingPool;
class TaskGroup;
}  // namespace parlox::runtime

namespace parlox::agent {

namespace detail {
struct WriterShared;
}  // namespace detail

// What writes one snapshot: save_agent_store, or a test's stand-in.
using SaveFunction = std::function<Status(const std::optional<std::filesystem::path>&, const AgentStore&)>;

// The generation that agents.json last received from a job (0: none yet; the
// file holds what start-up left there). It never goes down. One job at a
// time holds the writing turn, across the comparison, the save, the update
// and the warning.
class WriterCell {
public:
    enum class Outcome { Written, Stale, Failed, Abandoned };

    // Blocking. Waits for the writing turn (giving up with Abandoned once
    // `stop` is requested), then saves the snapshot unless the file already
    // holds this generation or a newer one. A failure logs "agents: cannot
    // write {path}: {error}" and leaves the generation as it was, so a later
    // job still writes.
    Outcome write(std::uint64_t generation, const std::optional<std::filesystem::path>& path,
                  const AgentStore& snapshot, const SaveFunction& save, std::stop_token stop = {});

    std::uint64_t written_generation() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any turn_free_;
    bool writing_ = false;      // guarded by mutex_
    std::uint64_t written_ = 0;  // guarded by mutex_
};

// The write counter and the writer cell of the agent state. persist_store
// runs on the loop; its jobs run on the blocking pool as tasks of `jobs`, a
// group that holds only this writer's jobs (drain joins and aborts it whole).
class StoreWriter {
public:
    // The most drain waits for jobs still queued at exit.
    static constexpr std::chrono::seconds kDrainLimit{2};

    StoreWriter(runtime::BlockingPool& pool, runtime::TaskGroup& jobs, std::optional<std::filesystem::path> path,
                SaveFunction save = save_agent_store);
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Numbers a copy of `store` and hands it to a job; returns its
    // generation (the first is 1). Call it where the store was changed,
    // while its lock is still held, so a higher generation always carries
    // every earlier change.
    std::uint64_t persist_store(const AgentStore& store);

    // At exit: waits for the queued jobs until `deadline` or kDrainLimit from
    // now, whichever comes first, then aborts those left (a save already
    // running is abandoned, not waited for). Closes nothing: a later
    // persist_store still writes.
    runtime::Task<void> drain(runtime::Deadline deadline);

    std::uint64_t store_generation() const { return generation_.load(); }
    std::uint64_t written_generation() const;
    const std::optional<std::filesystem::path>& path() const;

private:
    runtime::BlockingPool& pool_;
    runtime::TaskGroup& jobs_;
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<detail::WriterShared> shared_;  // outlives the writer while jobs hold it
};

}  // namespace parlox::agent
