/*
 * Keeps threads nobody waits for in one list under a mutex and joins each once its done flag is
 * seen, on the next adopt or join_until, or at the latest in the destructor.
 */
#include "audio/lingering_threads.hpp"

#include <algorithm>

namespace parlox::audio {

namespace {
constexpr auto kJoinPoll = std::chrono::milliseconds(5);
}

// Every adopted thread ends on its own within its limit, so the last ones
// are waited for rather than cut loose.
LingeringThreads::~LingeringThreads() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) e.thread.join();
}

void LingeringThreads::adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> done) {
    if (!thread.joinable()) return;
    std::lock_guard lock(mutex_);
    reap_locked();
    entries_.push_back(Entry{std::move(thread), std::move(done)});
}

void LingeringThreads::reap_locked() {
    // Moves running threads to the front and finished ones to the back. Joining the latter hardly
    // blocks, as setting the flag is a thread's last act.
    auto finished = std::partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done->load(); });
    for (auto it = finished; it != entries_.end(); ++it) it->thread.join();
    entries_.erase(finished, entries_.end());
}

std::size_t LingeringThreads::join_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            if (entries_.empty() || std::chrono::steady_clock::now() >= deadline) return entries_.size();
        }
        // Sleeps without the lock, so adopt and size can get in between polls.
        std::this_thread::sleep_for(kJoinPoll);
    }
}

std::size_t LingeringThreads::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

LingeringThreads& lingering_threads() {
    static LingeringThreads threads;
    return threads;
}

}  // namespace parlox::audio
