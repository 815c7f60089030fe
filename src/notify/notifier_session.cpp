#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "notify/notification.hpp"
#include "notify/notifier.hpp"

namespace parlox::notify {
namespace {

constexpr const char* kNotifierSessionLog = "parloxd::notify";

// One sender thread: a notice waits for the one before it rather than each
// taking a thread of its own, and the thread is joined when the daemon stops.
class SessionNotifier final : public Notifier {
public:
    explicit SessionNotifier(std::optional<std::string> address) : address_(std::move(address)) {}
    ~SessionNotifier() override { finish(std::chrono::steady_clock::now()); }

    void send(Notice notice) override {
        std::lock_guard lk(m_);
        if (stopping_) return;
        queue_.push_back(std::move(notice));
        if (!thread_.joinable() && !start_failed_) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                start_failed_ = true;
                queue_.clear();
                log::warn(kNotifierSessionLog, "failed to send notification: {}", e.what());
                return;
            }
        }
        wake_.notify_one();
    }

    runtime::Task<void> stop(runtime::Deadline deadline) override {
        finish(deadline);
        co_return;
    }

private:
    // Notices queued before the deadline still go out; the thread ends after
    // the one in flight (each call has a limit of its own).
    void finish(runtime::Deadline deadline) {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            deadline_ = deadline;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= deadline_)) return;
            Notice notice = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            if (auto err = show_notice_blocking(address_, notice.title, notice.body, notice.timeout_ms)) {
                log::warn(kNotifierSessionLog, "failed to send notification: {}", *err);
            }
            lk.lock();
        }
    }

    const std::optional<std::string> address_;
    std::mutex m_;
    std::condition_variable wake_;
    std::deque<Notice> queue_;
    bool stopping_ = false;
    bool start_failed_ = false;
    runtime::Deadline deadline_{};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_session_notifier(std::optional<std::string> bus_address) {
    return std::make_unique<SessionNotifier>(std::move(bus_address));
}

}  // namespace parlox::notify
