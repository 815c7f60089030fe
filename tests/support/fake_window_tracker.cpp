/*
 * Serves window queries from stored answers and logs each one with its calling thread. One mutex
 * guards both, so a test can change answers or read the log while another thread calls.
 */
#include "support/fake_window_tracker.hpp"

namespace parlox::testing {

// Takes no lock itself: the callers already hold m_, which must not be locked twice by one thread.
void FakeWindowTracker::record(std::string op) { calls_.push_back({std::move(op), std::this_thread::get_id()}); }

Result<std::string> FakeWindowTracker::focused_window() {
    std::lock_guard lk(m_);
    record("focused_window");
    return focused_;
}

Status FakeWindowTracker::focus_window(std::string_view id) {
    std::lock_guard lk(m_);
    record("focus_window " + std::string(id));
    // After a failed status, focused_window() keeps giving its earlier answer.
    if (focus_) focused_ = std::string(id);
    return focus_;
}

std::optional<std::string> FakeWindowTracker::focused_window_class() {
    std::lock_guard lk(m_);
    record("focused_window_class");
    return class_;
}

void FakeWindowTracker::set_focused(Result<std::string> answer) {
    std::lock_guard lk(m_);
    focused_ = std::move(answer);
}

void FakeWindowTracker::set_focus_result(Status answer) {
    std::lock_guard lk(m_);
    focus_ = std::move(answer);
}

void FakeWindowTracker::set_class(std::optional<std::string> answer) {
    std::lock_guard lk(m_);
    class_ = std::move(answer);
}

std::vector<FakeWindowTracker::Call> FakeWindowTracker::calls() const {
    std::lock_guard lk(m_);
    return calls_;
}

}  // namespace parlox::testing
