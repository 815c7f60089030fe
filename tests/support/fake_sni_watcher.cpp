/*
 * Plays both ends of the tray protocol on the bus at the given address. One connection owns the
 * watcher name, stores registrations and counts signals on its event loop thread; m_ guards what
 * it records and cv_ wakes a waiting test. A second connection, used under host_mutex_, makes the
 * blocking reads and calls of a panel on the caller's thread. The two locks are not nested, so a
 * slow read does not hold up the recording.
 */
#include "support/fake_sni_watcher.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace parlox::testing {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr auto kCallLimit = std::chrono::seconds(10);

using PixmapStruct = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using Layout = sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

}  // namespace

FakeSniWatcher::FakeSniWatcher(const std::string& bus_address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    connection_->requestName(kWatcher);
    object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
    // Stores the argument as sent and keeps duplicates, so an item that registers twice counts as
    // two in wait_for_registrations.
    object_->registerMethod("RegisterStatusNotifierItem").onInterface(kWatcher).implementedAs([this](const std::string& s) {
        std::lock_guard lk(m_);
        registered_.push_back(s);
        cv_.notify_all();
    });
    object_->registerMethod("RegisterStatusNotifierHost").onInterface(kWatcher).implementedAs([](const std::string&) {});
    object_->registerProperty("RegisteredStatusNotifierItems").onInterface(kWatcher).withGetter([this] {
        std::lock_guard lk(m_);
        return registered_;
    });
    object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(kWatcher).withGetter([] { return true; });
    object_->registerProperty("ProtocolVersion").onInterface(kWatcher).withGetter([] { return std::int32_t{0}; });
    object_->finishRegistration();
    for (const char* interface : {kItem, kMenu}) {
        // The rule names neither sender nor path, so signals from different items on the bus land
        // in the same counters.
        auto slot = connection_->addMatch(std::string("type='signal',interface='") + interface + "'",
                                          [this](sdbus::Message& m) {
                                              std::lock_guard lk(m_);
                                              const std::string member = m.getMemberName();
                                              // Keyed by member name alone: a signal of the same
                                              // name on the item and the menu interface shares one
                                              // count.
                                              ++signals_[member];
                                              if (member == "LayoutUpdated") {
                                                  std::uint32_t revision = 0;
                                                  std::int32_t parent = 0;
                                                  // The arguments have to be read in the order they
                                                  // were sent, revision first. The revision is stored
                                                  // under the same lock as the count, so a test that
                                                  // has seen the count rise also sees this revision or
                                                  // a later one.
                                                  m >> revision >> parent;
                                                  last_revision_ = revision;
                                              }
                                              cv_.notify_all();
                                          });
        // The conversion carries the slot's deleter along, so the header need not name the slot
        // type and clearing the vector removes the matches.
        matches_.push_back(std::shared_ptr<void>(std::move(slot)));
    }
    // Started last, so a call or signal that arrives during set-up is handled only once the
    // methods, properties and matches are in place.
    connection_->enterEventLoopAsync();
    host_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
}

FakeSniWatcher::~FakeSniWatcher() {
    // The loop stops first because its handlers use m_, cv_ and the records, which are declared
    // after the connection and so are destroyed before it.
    connection_->leaveEventLoop();
    matches_.clear();
    object_.reset();
}

std::vector<std::string> FakeSniWatcher::wait_for_registrations(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    // The predicate is checked before waiting, so earlier registrations count. On a timeout the
    // result simply holds fewer than n entries.
    cv_.wait_for(lk, limit, [&] { return registered_.size() >= n; });
    return registered_;
}

std::vector<std::string> FakeSniWatcher::registrations() {
    std::lock_guard lk(m_);
    return registered_;
}

std::string FakeSniWatcher::text_property(const std::string& service, const std::string& name) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/StatusNotifierItem");
    return proxy->getProperty(name).onInterface(kItem).get<std::string>();
}

std::vector<FakeSniWatcher::Pixmap> FakeSniWatcher::icon_pixmaps(const std::string& service) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/StatusNotifierItem");
    const auto value = proxy->getProperty("IconPixmap").onInterface(kItem).get<std::vector<PixmapStruct>>();
    std::vector<Pixmap> out;
    for (const auto& p : value) out.push_back({p.get<0>(), p.get<1>(), p.get<2>()});
    return out;
}

FakeSniWatcher::ToolTip FakeSniWatcher::tooltip(const std::string& service) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/StatusNotifierItem");
    const auto value = proxy->getProperty("ToolTip")
                           .onInterface(kItem)
                           .get<sdbus::Struct<std::string, std::vector<PixmapStruct>, std::string, std::string>>();
    // The tool tip's pixmaps are reduced to their number; the three strings are passed on as
    // received.
    return {value.get<0>(), value.get<1>().size(), value.get<2>(), value.get<3>()};
}

std::string FakeSniWatcher::menu_path(const std::string& service) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/StatusNotifierItem");
    return proxy->getProperty("Menu").onInterface(kItem).get<sdbus::ObjectPath>();
}

void FakeSniWatcher::activate(const std::string& service) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/StatusNotifierItem");
    // Waits for the reply, at most kCallLimit, so the item has answered by the time this returns.
    // An error reply or a timeout surfaces as an sdbus exception.
    proxy->callMethod("Activate").onInterface(kItem).withTimeout(kCallLimit).withArguments(std::int32_t{0}, std::int32_t{0});
}

std::uint32_t FakeSniWatcher::layout_revision(const std::string& service) {
    std::lock_guard lk(host_mutex_);
    auto proxy = sdbus::createProxy(*host_, service, "/MenuBar");
    std::uint32_t revision = 0;
    Layout layout;
    // Asks for item 0, the root, with depth 0, which leaves out its children. The layout is
    // unpacked only because the result types must match the reply; just the revision is used.
    proxy->callMethod("GetLayout")
        .onInterface(kMenu)
        .withTimeout(kCallLimit)
        .withArguments(std::int32_t{0}, std::int32_t{0}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    return revision;
}

std::size_t FakeSniWatcher::signal_count(const std::string& member) {
    std::lock_guard lk(m_);
    auto it = signals_.find(member);
    // A lookup with find gives 0 for an unseen signal without adding an entry for it.
    return it == signals_.end() ? 0 : it->second;
}

bool FakeSniWatcher::wait_for_signal(const std::string& member, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    // The count is the total since the watcher started, not since this call. To wait for one more
    // signal after two have been seen, pass 3.
    return cv_.wait_for(lk, limit, [&] {
        auto it = signals_.find(member);
        return it != signals_.end() && it->second >= count;
    });
}

std::uint32_t FakeSniWatcher::last_layout_signal_revision() {
    std::lock_guard lk(m_);
    return last_revision_;
}

}  // namespace parlox::testing
