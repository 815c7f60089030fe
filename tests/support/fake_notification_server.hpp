#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace parlox::testing {

// org.freedesktop.Notifications on a private bus, recording every Notify call.
class FakeNotificationServer {
public:
    struct Call {
        std::string app_name;
        std::uint32_t replaces_id;
        std::string icon, summary, body;
        std::size_t action_count, hint_count;
        std::int32_t timeout;
    };

    explicit FakeNotificationServer(const std::string& bus_address);
    ~FakeNotificationServer();

    // Waits until at least `n` calls arrived; returns the calls so far.
    std::vector<Call> wait_for_calls(std::size_t n, std::chrono::milliseconds limit);
    std::vector<Call> calls();

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::uint32_t next_id_ = 1;
};

}  // namespace parlox::testing
