// The tray item on the session bus: a StatusNotifierItem with its menu
// exported through dbusmenu, registered with the status-notifier watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "tray/model.hpp"
#include "util/error.hpp"

namespace parlox::dbus {
class LoopConnection;
}

namespace parlox::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct ItemOptions {
    std::optional<std::string> bus_address;  // none: the environment's session bus
    // Connecting, the name, serving and the registration together.
    std::chrono::steady_clock::duration setup_limit{std::chrono::seconds(10)};
    // Each call to the watcher.
    std::chrono::steady_clock::duration call_limit{std::chrono::seconds(5)};
};

class TrayItem {
public:
    // Serves the item and its menu from `model` and registers it with the
    // watcher. Fails when the bus cannot be reached or no watcher (tray
    // host) is there, with the bus's text.
    static runtime::Task<Result<std::unique_ptr<TrayItem>>> register_item(runtime::Executor ex,
                                                                         runtime::BlockingPool& pool,
                                                                         TrayModel model, ItemOptions options);
    ~TrayItem();

    // Changes the model, then tells the host: new title, icon and tooltip,
    // and a new menu layout revision. On the loop.
    void update(const std::function<void(TrayModel&)>& change);

    const TrayModel& model() const;
    std::uint32_t layout_revision() const;
    // The well-known name the item is served under.
    const std::string& bus_name() const;
    // Returns once the connection to the bus is lost (the bus went away).
    runtime::Task<void> wait_until_lost() const;

    struct Served;

private:
    TrayItem(std::unique_ptr<dbus::LoopConnection> connection, Served& served);
    std::unique_ptr<dbus::LoopConnection> connection_;
    Served& served_;
};

}  // namespace parlox::tray
