#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "daemon/restarter.hpp"

namespace parlox::testing {

// Counts restart attempts instead of replacing the process; fails them with
// `failure` when one is set.
class FakeRestarter final : public daemon::Restarter {
public:
    void restart(Failed failed) override;
    void join() override {}

    void fail_with(daemon::RestartFailure failure);
    int restarts() const { return restarts_.load(); }

private:
    std::atomic<int> restarts_{0};
    std::mutex m_;
    std::optional<daemon::RestartFailure> failure_;
};

}  // namespace parlox::testing
