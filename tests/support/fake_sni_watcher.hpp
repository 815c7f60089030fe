#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace parlox::testing {

// org.kde.StatusNotifierWatcher on a private bus, recording registrations,
// and the host's side: it reads a registered item as a panel does and counts
// the signals items send.
class FakeSniWatcher {
public:
    struct Pixmap {
        std::int32_t width = 0, height = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct ToolTip {
        std::string icon_name;
        std::size_t pixmaps = 0;
        std::string title, description;
    };

    explicit FakeSniWatcher(const std::string& bus_address);
    ~FakeSniWatcher();

    // The services registered so far, once at least `n` are there.
    std::vector<std::string> wait_for_registrations(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<std::string> registrations();

    // Reads of a registered item, as a host makes them.
    std::string text_property(const std::string& service, const std::string& name);
    std::vector<Pixmap> icon_pixmaps(const std::string& service);
    ToolTip tooltip(const std::string& service);
    std::string menu_path(const std::string& service);
    void activate(const std::string& service);
    // The menu's layout revision, through GetLayout.
    std::uint32_t layout_revision(const std::string& service);

    // Signals of the item and menu interfaces, by member name.
    std::size_t signal_count(const std::string& member);
    bool wait_for_signal(const std::string& member, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::uint32_t last_layout_signal_revision();

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::vector<std::shared_ptr<void>> matches_;
    // The host's reads, from the test's thread: a connection of their own
    // that nothing else drives.
    std::unique_ptr<sdbus::IConnection> host_;
    std::mutex host_mutex_;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> registered_;
    std::map<std::string, std::size_t> signals_;
    std::uint32_t last_revision_ = 0;
};

}  // namespace parlox::testing
