#include "notify/notification.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::notify {
namespace {

constexpr const char* kTarget = "parloxd::notify";
// A hung notification server must not hold a thread for ever.
constexpr auto kCallLimit = std::chrono::seconds(5);

std::mutex& address_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& test_address() {
    static std::optional<std::string> a;
    return a;
}

}  // namespace

void set_notice_bus_address_for_tests(std::optional<std::string> address) {
    std::lock_guard g(address_mutex());
    test_address() = std::move(address);
}

std::optional<std::string> show_notice_blocking(const std::optional<std::string>& bus_address, const std::string& title,
                                                const std::string& body, std::uint32_t timeout_ms) {
    try {
        auto connection = bus_address ? sdbus::createSessionBusConnectionWithAddress(*bus_address)
                                      : sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
        std::uint32_t id = 0;
        proxy->callMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .withTimeout(kCallLimit)
            .withArguments(std::string("parlox"), std::uint32_t{0}, std::string(), title, body,
                           std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{},
                           static_cast<std::int32_t>(timeout_ms))
            .storeResultsTo(id);
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        return e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void send_notification(std::string_view title, std::string_view body, std::uint32_t timeout_ms) {
    std::optional<std::string> address;
    {
        std::lock_guard g(address_mutex());
        address = test_address();
    }
    try {
        std::thread([address = std::move(address), t = std::string(title), b = std::string(body), timeout_ms] {
            if (auto err = show_notice_blocking(address, t, b, timeout_ms)) {
                log::warn(kTarget, "failed to send notification: {}", *err);
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(kTarget, "failed to send notification: {}", e.what());
    }
}

void send_default_notification(std::string_view title, std::string_view body) {
    send_notification(title, body, kDefaultTimeoutMs);
}

std::string truncate_for_notice(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(utf8::truncate_bytes(text, max_bytes)) + "...";
}

}  // namespace parlox::notify
