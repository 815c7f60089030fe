/*
 * Shows a desktop notice through one blocking D-Bus call on a connection opened for that call, and
 * shortens text for such notices. Failures come back as text instead of exceptions.
 */
#include "notify/notification.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <vector>

#include "util/utf8.hpp"

namespace parlox::notify {
namespace {

// A hung notification server must not hold the sender for ever.
constexpr auto kCallLimit = std::chrono::seconds(5);

}  // namespace

std::optional<std::string> show_notice_blocking(const std::optional<std::string>& bus_address, const std::string& title,
                                                const std::string& body, std::uint32_t timeout_ms) {
    try {
        auto connection = bus_address ? sdbus::createSessionBusConnectionWithAddress(*bus_address)
                                      : sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
        std::uint32_t id = 0;
        // The id 0 among the arguments asks for a new notice instead of replacing an earlier one.
        proxy->callMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .withTimeout(kCallLimit)
            .withArguments(std::string("parlox"), std::uint32_t{0}, std::string(), title, body,
                           std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{},
                           static_cast<std::int32_t>(timeout_ms))
            .storeResultsTo(id);
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        // Gives the error name alone when there is no message, so that no colon is left dangling.
        return e.getMessage().empty() ? e.getName() : e.getName() + ": " + e.getMessage();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::string truncate_for_notice(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The dots come on top of the limit: with max_bytes 77 a longer text gives up to 80 bytes.
    return std::string(utf8::truncate_bytes(text, max_bytes)) + "...";
}

}  // namespace parlox::notify
