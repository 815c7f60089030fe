#pragma once

// Audio threads that callers do not wait for (a released capture, a capture
// that started too late, the feedback tones) still have one owner: this
// list, which the daemon joins with a limit before it exits, so that no
// thread is cut off in the middle of closing a sound device.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace parlox::audio {

class LingeringThreads {
public:
    LingeringThreads() = default;
    LingeringThreads(const LingeringThreads&) = delete;
    LingeringThreads& operator=(const LingeringThreads&) = delete;
    // Joins whatever is left.
    ~LingeringThreads();

    // `done` turns true as the thread's last act. Threads already done are
    // joined here, so the list stays short.
    void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> done);

    // Starts `body` on a thread of its own, owned by this list. False when no
    // thread could be started.
    template <class F>
    bool start(F body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        try {
            thread = std::thread([body = std::move(body), done]() mutable {
                body();
                done->store(true);
            });
        } catch (const std::system_error&) {
            return false;
        }
        adopt(std::move(thread), std::move(done));
        return true;
    }

    // Joins every thread that ends before the deadline; answers how many
    // are still running then (they stay in the list, joined by the destructor).
    std::size_t join_until(std::chrono::steady_clock::time_point deadline);

    std::size_t size() const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The daemon's one list.
LingeringThreads& lingering_threads();

}  // namespace parlox::audio
