/*
 * Answers Notify on the given bus and keeps what each call carried. The handler runs on the
 * connection's event loop thread, appends under the mutex and wakes wait_for_calls() on the test's
 * thread.
 */
#include "support/fake_notification_server.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>

namespace parlox::testing {

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    connection_->requestName("org.freedesktop.Notifications");
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
    object_->registerMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([this](const std::string& app, const std::uint32_t& replaces, const std::string& icon,
                              const std::string& summary, const std::string& body,
                              const std::vector<std::string>& actions,
                              const std::map<std::string, sdbus::Variant>& hints,
                              const std::int32_t& timeout) -> std::uint32_t {
            std::lock_guard g(mutex_);
            // Actions and hints are kept as counts only. The protocol sends an action as a key and
            // a label, so one button counts as 2.
            calls_.push_back({app, replaces, icon, summary, body, actions.size(), hints.size(), timeout});
            changed_.notify_all();
            return next_id_++;
        });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
}

FakeNotificationServer::~FakeNotificationServer() {
    // The loop stops before the object goes, so no handler can touch the list during destruction.
    connection_->leaveEventLoop();
    object_.reset();
}

std::vector<FakeNotificationServer::Call> FakeNotificationServer::wait_for_calls(std::size_t n,
                                                                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The outcome of the wait is dropped: after a timeout the list is shorter than `n`, and the
    // caller has to check its size.
    changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_;
}

std::vector<FakeNotificationServer::Call> FakeNotificationServer::calls() {
    std::lock_guard g(mutex_);
    return calls_;
}

}  // namespace parlox::testing
