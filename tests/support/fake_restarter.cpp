/*
 * Counts each restart request and, if a failure has been set, hands it to the callback before
 * returning, with the lock already released.
 */
#include "support/fake_restarter.hpp"

namespace parlox::testing {

void FakeRestarter::restart(Failed failed) {
    ++restarts_;
    std::optional<daemon::RestartFailure> failure;
    {
        std::lock_guard lk(m_);
        failure = failure_;
    }
    if (failure) failed(*failure);
}

void FakeRestarter::fail_with(daemon::RestartFailure failure) {
    std::lock_guard lk(m_);
    failure_ = std::move(failure);
}

}  // namespace parlox::testing
