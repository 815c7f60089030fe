#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "notify/notifier.hpp"

namespace parlox::testing {

// Records the notices a component sends instead of showing them.
class FakeNotifier final : public notify::Notifier {
public:
    void send(notify::Notice notice) override;
    runtime::Task<void> stop(runtime::Deadline) override;

    std::vector<notify::Notice> notices();
    // The bodies, in the order they were sent.
    std::vector<std::string> bodies();
    // Waits until at least `n` notices came; returns the bodies so far.
    std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit);
    bool stopped();

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<notify::Notice> notices_;
    bool stopped_ = false;
};

}  // namespace parlox::testing
