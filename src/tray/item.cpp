// The StatusNotifierItem and com.canonical.dbusmenu objects, written by hand
// on sdbus-c++: Debian ships no library that serves either protocol without
// bringing its own main loop (libappindicator and libdbusmenu want GLib's),
// and the daemon's loop must be the only one.
#include "tray/item.hpp"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <vector>

#include "dbus/connection.hpp"
#include "log/log.hpp"
#include "tray/icons.hpp"

namespace parlox::tray {

namespace {

constexpr const char* kItemLog = "parlox::tray::service";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The D-Bus error name with which GetLayout, GetProperty and Event answer an id that the current
// menu lacks.
constexpr const char* kUnknownId = "com.canonical.dbusmenu.Error.UnknownId";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using Pixmaps = std::vector<Pixmap>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using LayoutItem = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<std::int32_t, Properties>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

Pixmaps pixmaps_of(TrayIconVariant variant) {
    Pixmaps out;
    // tray_icon_pixmaps returns copies, so the pixel bytes can be moved out without harming its
    // table.
    for (auto& p : tray_icon_pixmaps(variant)) out.emplace_back(p.width, p.height, std::move(p.argb));
    return out;
}

// The entry's dbusmenu properties, only those asked for (none asked: all).
Properties properties_of(const MenuEntry* entry, const std::vector<std::string>& wanted) {
    // The full set is built first and filtered at the end, so the rules for each kind need not
    // know what was asked for.
    Properties all;
    // No entry means the root, which has neither kind nor label and only says that its children
    // form a submenu.
    if (!entry) {
        all["children-display"] = sdbus::Variant(std::string("submenu"));
    } else {
        switch (entry->kind) {
            case MenuEntry::Kind::Separator: all["type"] = sdbus::Variant(std::string("separator")); break;
            case MenuEntry::Kind::Submenu:
                all["label"] = sdbus::Variant(entry->label);
                all["children-display"] = sdbus::Variant(std::string("submenu"));
                break;
            case MenuEntry::Kind::Radio:
                all["label"] = sdbus::Variant(entry->label);
                all["toggle-type"] = sdbus::Variant(std::string("radio"));
                all["toggle-state"] = sdbus::Variant(std::int32_t{entry->selected ? 1 : 0});
                break;
            case MenuEntry::Kind::Item: all["label"] = sdbus::Variant(entry->label); break;
        }
        // Sent only when false: dbusmenu takes an absent "enabled" as true.
        if (!entry->enabled) all["enabled"] = sdbus::Variant(false);
    }
    if (wanted.empty()) return all;
    Properties some;
    // Names the entry does not have are passed over without an error. Asking a separator for
    // "label" therefore gives an empty map, which GetProperty turns into its own error.
    for (const auto& name : wanted) {
        if (auto it = all.find(name); it != all.end()) some.insert(*it);
    }
    return some;
}

// `entry` none: the root, whose children are `top`.
LayoutItem layout_of(const MenuEntry* entry, const std::vector<MenuEntry>& top, std::int32_t depth,
                     const std::vector<std::string>& wanted) {
    std::vector<sdbus::Variant> children;
    // Depth counts the levels still to be listed, and a negative one means no limit. With depth 2
    // the children are laid out with 1 and the grandchildren with 0, so the latter appear without
    // children of their own; -1 is passed down as -1 and stops only at entries that have no
    // children.
    if (depth != 0) {
        // `top` travels down the recursion unchanged but is read for the root alone; each deeper
        // level lists its own entry's children.
        const auto& list = entry ? entry->children : top;
        for (const auto& child : list) children.emplace_back(layout_of(&child, top, depth < 0 ? -1 : depth - 1, wanted));
    }
    return LayoutItem(entry ? entry->id : 0, properties_of(entry, wanted), std::move(children));
}

std::string next_bus_name() {
    static std::atomic<int> counter{0};
    // The process id keeps two daemons apart and the counter keeps apart several items in one
    // process: process 4242 gets "org.kde.StatusNotifierItem-4242-1", then "-2". The counter is
    // atomic, so callers on different threads cannot draw the same number.
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// An sdbus-c++ handler must let only sdbus::Error out.
template <typename F>
auto guarded(F&& f) {
    try {
        return f();
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
    }
}

}  // namespace

// Everything on the bus: the two objects, the watcher's proxy, the watch on
// its name, and the model they serve. Registered on the pool; afterwards
// every call reaches it on the loop.
struct TrayItem::Served : dbus::Registration {
    Served(dbus::LoopConnection& c, TrayModel m, std::string name, ItemOptions o)
        : connection(c), model(std::move(m)), bus_name(std::move(name)), options(std::move(o)) {}

    // Puts both objects on the bus before anything is registered with the watcher, since a host
    // may read properties as soon as it hears of the item. Each object's methods, properties and
    // signals have to be declared before its finishRegistration, which is what exports them.
    void serve() {
        auto& bus = connection.bus();
        item = sdbus::createObject(bus, kItemPath);
        serve_item();
        item->finishRegistration();
        menu = sdbus::createObject(bus, kMenuPath);
        serve_menu();
        menu->finishRegistration();
        // Created before the match below, because watcher_changed calls through this proxy.
        watcher = sdbus::createProxy(bus, kWatcherName, kWatcherPath);
        // A panel that restarts brings a new watcher, which knows nothing of
        // us: register again, or the icon stays gone until the daemon restarts.
        owner_watch = bus.addMatch(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                                               "DBus',member='NameOwnerChanged',arg0='") +
                                       kWatcherName + "'",
                                   [this](sdbus::Message& m) { watcher_changed(m); });
    }

    // Blocking, on the pool during the set-up. Where no watcher can answer
    // (a desktop without a tray host) the call is not made: sdbus-c++ throws
    // the bus's error answer, and the service asks again and again.
    Status register_with_watcher() {
        if (!watcher_reachable()) {
            return fail(std::string("org.freedesktop.DBus.Error.ServiceUnknown: The name ") + kWatcherName +
                        " was not provided by any .service files");
        }
        // The argument is the name the connection was opened under, and by it the host finds the
        // item. An error answer or a timeout leaves here as an sdbus::Error, not as a failed
        // Status.
        watcher->callMethod("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withTimeout(options.call_limit)
            .withArguments(bus_name);
        return {};
    }

    // Owned now, or started by the bus when called.
    bool watcher_reachable() {
        // Asks the bus itself, not the watcher, in up to two blocking calls. Each has the full
        // call_limit to itself, as has the registration that follows: with a limit of 2 seconds
        // the three can take up to 6.
        constexpr const char* kBusInterface = "org.freedesktop.DBus";
        auto bus = sdbus::createProxy(connection.bus(), kBusInterface, "/org/freedesktop/DBus");
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface(kBusInterface)
            .withTimeout(options.call_limit)
            .withArguments(std::string(kWatcherName))
            .storeResultsTo(owned);
        // A running watcher settles the question and saves the second call.
        if (owned) return true;
        std::vector<std::string> activatable;
        bus->callMethod("ListActivatableNames")
            .onInterface(kBusInterface)
            .withTimeout(options.call_limit)
            .storeResultsTo(activatable);
        // A name that nobody owns still counts when the bus can start its service, as the
        // registration call will then do so.
        return std::find(activatable.begin(), activatable.end(), kWatcherName) != activatable.end();
    }

    void serve_item() {
        // Makes a getter for a fixed text. It captures a std::string and not the pointer, so the
        // getter's return type is one that sdbus-c++ maps to a D-Bus string.
        const auto text = [](const char* value) { return [v = std::string(value)] { return v; }; };
        item->registerProperty("Category").onInterface(kItemInterface).withGetter(text("ApplicationStatus"));
        item->registerProperty("Id").onInterface(kItemInterface).withGetter(text("parlox"));
        // This getter, like those for IconPixmap and ToolTip, works from the model at the moment
        // of the call. A change therefore needs no copying into properties, only the signals from
        // refresh that make the host read again.
        item->registerProperty("Title").onInterface(kItemInterface).withGetter([this] { return tray_title(model); });
        item->registerProperty("Status").onInterface(kItemInterface).withGetter(text("Active"));
        item->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return std::int32_t{0}; });
        item->registerProperty("IconName").onInterface(kItemInterface).withGetter(text(""));
        item->registerProperty("IconThemePath").onInterface(kItemInterface).withGetter(text(""));
        item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
            return pixmaps_of(tray_icon_variant(model));
        });
        item->registerProperty("OverlayIconName").onInterface(kItemInterface).withGetter(text(""));
        item->registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] { return Pixmaps{}; });
        item->registerProperty("AttentionIconName").onInterface(kItemInterface).withGetter(text(""));
        item->registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] { return Pixmaps{}; });
        item->registerProperty("AttentionMovieName").onInterface(kItemInterface).withGetter(text(""));
        // The fields are icon name, icon pixmaps, title and description, in the order the protocol
        // fixes; only the description follows the model.
        item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
            return ToolTip(std::string(), Pixmaps{}, std::string("parlox"), tray_tooltip(model));
        });
        // False tells the host that a plain click should call Activate and not open the menu.
        item->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
        item->registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });

        // The click's screen coordinates are ignored. The call runs inside guarded so that an
        // ordinary exception from tray_activate becomes a D-Bus error answer and does not escape
        // into sdbus-c++.
        item->registerMethod("Activate").onInterface(kItemInterface).implementedAs([this](std::int32_t, std::int32_t) {
            guarded([&] { tray_activate(model); });
        });
        // This method and the next two do nothing, but are registered so that a host calling them
        // gets a normal reply, not an unknown-method error.
        item->registerMethod("SecondaryActivate").onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
        item->registerMethod("ContextMenu").onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
        item->registerMethod("Scroll").onInterface(kItemInterface).implementedAs([](std::int32_t, const std::string&) {});

        for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
            item->registerSignal(s).onInterface(kItemInterface);
        item->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>();
    }

    void serve_menu() {
        menu->registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
        menu->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] { return std::string("ltr"); });
        menu->registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
        menu->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
            return std::vector<std::string>{};
        });

        menu->registerMethod("GetLayout")
            .onInterface(kMenuInterface)
            .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& wanted) {
                // The menu is built afresh from the model for each request. `from` points into
                // this local list, so the list has to live until layout_of has copied what it
                // needs.
                const auto entries = tray_menu(model);
                const MenuEntry* from = nullptr;
                // Id 0 is the root in dbusmenu and is no entry in the list, so it is not looked
                // up; `from` stays null, which layout_of reads as the root.
                if (parent != 0) {
                    from = find_menu_entry(entries, parent);
                    if (!from) throw sdbus::Error(kUnknownId, "no menu item with id " + std::to_string(parent));
                }
                // The revision goes out with the layout, so the host can match it against the
                // number in LayoutUpdated.
                return std::make_tuple(revision, layout_of(from, entries, depth, wanted));
            });
        menu->registerMethod("GetGroupProperties")
            .onInterface(kMenuInterface)
            .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& wanted) {
                const auto entries = tray_menu(model);
                std::vector<ItemProperties> out;
                // Unknown ids are left out and do not fail the whole request: for ids 0, 7 and
                // 999, with 999 not in the menu, the answer holds two items.
                for (const auto id : ids) {
                    if (id == 0) {
                        out.emplace_back(0, properties_of(nullptr, wanted));
                    } else if (const auto* e = find_menu_entry(entries, id)) {
                        out.emplace_back(id, properties_of(e, wanted));
                    }
                }
                return out;
            });
        menu->registerMethod("GetProperty")
            .onInterface(kMenuInterface)
            .implementedAs([this](std::int32_t id, const std::string& name) {
                const auto entries = tray_menu(model);
                const MenuEntry* e = id == 0 ? nullptr : find_menu_entry(entries, id);
                if (id != 0 && !e) throw sdbus::Error(kUnknownId, "no menu item with id " + std::to_string(id));
                // The list holds exactly one name, so properties_of filters and does not return
                // the full set. The result has one property or none, which is why taking the first
                // below is enough.
                auto props = properties_of(e, {name});
                if (props.empty())
                    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "menu item has no property " + name);
                return props.begin()->second;
            });
        menu->registerMethod("Event")
            .onInterface(kMenuInterface)
            .implementedAs([this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
                if (!handle_event(id, event))
                    throw sdbus::Error(kUnknownId, "no menu item with id " + std::to_string(id));
            });
        menu->registerMethod("EventGroup")
            .onInterface(kMenuInterface)
            .implementedAs([this](const std::vector<MenuEvent>& events) {
                // One unknown id does not stop the group: it is collected for the reply and the
                // loop goes on, whereas Event answers it with an error. An id that comes twice is
                // also listed twice.
                std::vector<std::int32_t> unknown;
                for (const auto& e : events) {
                    if (!handle_event(e.get<0>(), e.get<1>())) unknown.push_back(e.get<0>());
                }
                return unknown;
            });
        // False means the host need not fetch the layout again before showing the menu; changes
        // are announced by refresh when they happen.
        menu->registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([](std::int32_t) { return false; });
        menu->registerMethod("AboutToShowGroup")
            .onInterface(kMenuInterface)
            .implementedAs([](const std::vector<std::int32_t>&) {
                // The two lists are the ids whose layout needs an update and the ids not found.
                return std::make_tuple(std::vector<std::int32_t>{}, std::vector<std::int32_t>{});
            });

        menu->registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuInterface)
            .withParameters<std::vector<ItemProperties>, std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
        menu->registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<std::uint32_t, std::int32_t>();
        menu->registerSignal("ItemActivationRequested")
            .onInterface(kMenuInterface)
            .withParameters<std::int32_t, std::uint32_t>();
    }

    // False for an id the current menu does not hold.
    bool handle_event(std::int32_t id, const std::string& event) {
        // The id comes from a layout the host fetched earlier, while the menu is rebuilt from the
        // model as it is now. An entry may have gone in between, and then the id counts as
        // unknown.
        const auto entries = tray_menu(model);
        const auto* entry = id == 0 ? nullptr : find_menu_entry(entries, id);
        if (id != 0 && !entry) return false;
        // Only "clicked" has an effect. Other events on a known entry, such as "opened" or
        // "hovered", and any event on the root are accepted and ignored. The entry lives in the
        // local list, so it stays valid even if the click changes the model.
        if (entry && event == "clicked") guarded([&] { tray_menu_clicked(model, *entry); });
        return true;
    }

    void watcher_changed(sdbus::Message& message) {
        std::string name, old_owner, new_owner;
        try {
            // NameOwnerChanged carries the name, its old owner and its new one, in that order. A
            // message of another shape is dropped, since no caller is waiting for an error.
            message >> name >> old_owner >> new_owner;
        } catch (const sdbus::Error&) {
            return;
        }
        // An empty new owner means the watcher has left the bus, so there is nobody to register
        // with until the next such signal.
        if (new_owner.empty()) return;
        log::debug(kItemLog, "tray: status-notifier watcher {} appeared, registering again", new_owner);
        // Asynchronous, unlike register_with_watcher, because this runs on the loop and waiting
        // for the reply would hold up everything else there. The reply handler captures nothing,
        // so it does not depend on this object.
        watcher->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withTimeout(options.call_limit)
            .withArguments(bus_name)
            .uponReplyInvoke([](const sdbus::Error* e) {
                if (e) log::debug(kItemLog, "tray: registering again failed: {}", dbus::error_text(*e));
            });
        connection.sent();
    }

    void refresh() {
        // Counted before the connection is checked, so the revision follows the model even when
        // nobody can be told. It starts at 1, so the first update announces 2.
        ++revision;
        if (!connection.connected()) return;
        try {
            // Sent without looking at what changed, as the model keeps no record of that. These
            // signals carry no values; the host reads the properties again through the getters.
            for (const char* s : {"NewTitle", "NewIcon", "NewToolTip"}) item->emitSignal(s).onInterface(kItemInterface);
            // The second argument is the entry whose children changed; 0, the root, makes the host
            // fetch the whole menu again.
            menu->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, std::int32_t{0});
        } catch (const sdbus::Error& e) {
            // Only logged: the model has already changed, and the caller of update is not told.
            log::debug(kItemLog, "tray: cannot tell the host of the change: {}", dbus::error_text(e));
        }
        // Also reached after a failed emit, so signals queued before the failure are followed by
        // this call too.
        connection.sent();
    }

    // A plain reference, because the connection keeps this object once the set-up succeeds and so
    // has to outlive it.
    dbus::LoopConnection& connection;
    // Read by the bus handlers and changed by TrayItem::update without a lock, so both must stay
    // on the loop's thread.
    TrayModel model;
    const std::string bus_name;
    const ItemOptions options;
    std::uint32_t revision = 1;
    std::unique_ptr<sdbus::IObject> item;
    std::unique_ptr<sdbus::IObject> menu;
    std::unique_ptr<sdbus::IProxy> watcher;
    // Declared last and therefore destroyed first, so the match is gone before the proxy and model
    // that its callback uses.
    sdbus::Slot owner_watch;
};

runtime::Task<Result<std::unique_ptr<TrayItem>>> TrayItem::register_item(runtime::Executor ex,
                                                                        runtime::BlockingPool& pool, TrayModel model,
                                                                        ItemOptions options) {
    // Chosen once and used twice, as the name the connection requests and as the one announced to
    // the watcher; the two must agree.
    const std::string name = next_bus_name();
    Served* served = nullptr;
    dbus::ConnectOptions connect{.address = options.bus_address, .name = name, .limit = options.setup_limit};
    // Shared: the set-up may outlive this call when it passes its limit.
    auto pending = std::make_shared<std::pair<TrayModel, ItemOptions>>(std::move(model), options);
    // Carries the address of the kept Served out of the set-up. It is filled in only after the
    // watcher has accepted the item, and stays null otherwise.
    auto chosen = std::make_shared<Served*>(nullptr);
    connect.setup = [pending, chosen, name](dbus::LoopConnection& c) -> Status {
        // Moves the model out of the shared pair, so this set-up can serve only one run.
        auto s = std::make_unique<Served>(c, std::move(pending->first), name, pending->second);
        s->serve();
        // Returning here destroys `s` and takes both objects off the bus with it; only a
        // registered item is handed to the connection to keep.
        if (auto registered = s->register_with_watcher(); !registered) return registered;
        *chosen = &c.keep(std::move(s));
        return {};
    };
    auto opening = dbus::LoopConnection::open(ex, pool, std::move(connect));
    auto connection = co_await std::move(opening);
    // Has to come before `chosen` is read, as a failed set-up leaves no Served to point to.
    if (!connection) co_return std::unexpected(connection.error());
    served = *chosen;
    co_return std::unique_ptr<TrayItem>(new TrayItem(std::move(*connection), *served));
}

TrayItem::TrayItem(std::unique_ptr<dbus::LoopConnection> connection, Served& served)
    : connection_(std::move(connection)), served_(served) {}

// Destroying connection_ also ends the Served it keeps, so served_ must not be used beyond that.
TrayItem::~TrayItem() = default;

// Call it on the loop, where the handlers read the same model. The change is applied in place and
// announced even if it altered nothing; if it throws, refresh is skipped and the revision stays as
// it was.
void TrayItem::update(const std::function<void(TrayModel&)>& change) {
    change(served_.model);
    served_.refresh();
}

// A reference to the live model, not a snapshot: it shows later updates and is valid only as long
// as this item.
const TrayModel& TrayItem::model() const { return served_.model; }
std::uint32_t TrayItem::layout_revision() const { return served_.revision; }
const std::string& TrayItem::bus_name() const { return served_.bus_name; }

// Hands on the connection's own task without adding a coroutine here.
runtime::Task<void> TrayItem::wait_until_lost() const { return connection_->wait_until_lost(); }

}  // namespace parlox::tray
