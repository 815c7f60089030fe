/*
 * Appends sent notices to a list under a mutex and wakes a waiting test; stop() only sets a flag,
 * so later notices are still recorded.
 */
#include "support/fake_notifier.hpp"

namespace parlox::testing {

void FakeNotifier::send(notify::Notice notice) {
    std::lock_guard lk(m_);
    notices_.push_back(std::move(notice));
    changed_.notify_all();
}

runtime::Task<void> FakeNotifier::stop(runtime::Deadline) {
    std::lock_guard lk(m_);
    stopped_ = true;
    co_return;
}

std::vector<notify::Notice> FakeNotifier::notices() {
    std::lock_guard lk(m_);
    return notices_;
}

std::vector<std::string> FakeNotifier::bodies() {
    std::vector<std::string> out;
    for (const auto& n : notices()) out.push_back(n.body);
    return out;
}

std::vector<std::string> FakeNotifier::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    {
        // The lock must end with this block, since bodies() locks the same mutex again through
        // notices().
        std::unique_lock lk(m_);
        changed_.wait_for(lk, limit, [&] { return notices_.size() >= n; });
    }
    return bodies();
}

bool FakeNotifier::stopped() {
    std::lock_guard lk(m_);
    return stopped_;
}

}  // namespace parlox::testing
