/*
 * Runs the tray service on a private D-Bus daemon while the test plays the desktop host. TrayRig
 * joins the service to its inputs and records what comes out: queued commands, notices, quit
 * requests and retry waits. A test sends a state or clicks a menu entry, waits for a signal or a
 * log line, and then reads back the item's properties, its menu or the queue. The service works on
 * the rig's loop thread, so reading before such a wait could see the old state.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "daemon/hotkey_command_loop.hpp"
#include "parlox/version.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/dbus_daemon.hpp"
#include "support/dbusmenu_client.hpp"
#include "support/fake_restarter.hpp"
#include "support/fake_sni_watcher.hpp"
#include "support/log_capture.hpp"
#include "tray/service.hpp"

using namespace parlox;
using namespace std::chrono_literals;
using ipc::ActivityState;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeSniWatcher;
using parlox::testing::LogCapture;

namespace {

// The tray on a private bus, with its inputs as the start-up makes them: the
// two watches, the command queue of 16, a restarter and a notice sink. The
// loop has a thread of its own, so that the test can act as the host.
struct TrayRig {
    // Without a watcher the bus has no tray host, which is what the retry tests need; they may add
    // one later.
    explicit TrayRig(bool with_watcher = true) {
        if (with_watcher) watcher.emplace(bus.address());
    }
    // Stops the service while everything its callbacks use still exists, because they capture the
    // rig by pointer. The check covers a rig that was never started.
    ~TrayRig() {
        if (service) rt.block_on(service->stop(std::chrono::steady_clock::now() + 10s));
    }

    void start(std::vector<std::string> profiles = {}, std::optional<std::string> active = std::nullopt) {
        tray::TrayOptions options;
        options.item.bus_address = bus.address();
        // Stands in for the real delay: it notes the wait and returns at once, so the retry tests
        // don't take the minute that the waits add up to. The wait is stored first, so on_sleep
        // gets 1 for the first one.
        options.sleep = [this](std::chrono::steady_clock::duration d) -> runtime::Task<void> {
            sleeps.push_back(d);
            if (on_sleep) on_sleep(sleeps.size());
            co_return;
        };
        tray::TrayModel model;
        model.profiles = std::move(profiles);
        model.active_profile = std::move(active);
        // Clicks end up in the rig's own queue. No daemon loop reads it here, so commands stay
        // there until queued() takes them, and a test can fill it up.
        model.commands = [tx = queue.first](ipc::Command c) mutable { daemon::tray_send_command(tx, std::move(c)); };
        model.restart = [this](tray::RestartFailed failed) {
            restarter.restart([failed](const daemon::RestartFailure& f) { failed(f.message); });
        };
        // Takes the lock because the test thread reads the list as well; `quits` is atomic for the
        // same reason.
        model.notify = [this](std::string title, std::string body) {
            std::lock_guard lk(m);
            notices.emplace_back(std::move(title), std::move(body));
        };
        model.quit = [this] { quits++; };
        service = std::make_unique<tray::TrayService>(rt.executor(), rt.blocking(), std::move(options));
        // Starts the service from a coroutine on the runtime and waits for it. The lambda's
        // captures must outlive that coroutine, and they do: the temporary lambda lives until the
        // end of this full expression, and block_on returns only when the coroutine is done.
        rt.block_on([&]() -> runtime::Task<void> {
            service->start({indicator.subscribe(), recorder.subscribe(), std::move(model)});
            co_return;
        }());
    }

    // The item's bus name, once the watcher has it.
    std::string item_name() {
        // Needs a watcher, since it dereferences the optional. If no registration arrives the name
        // is empty, so callers check it before they go on.
        auto names = watcher->wait_for_registrations(1);
        return names.empty() ? std::string() : names.back();
    }

    // Empties the queue without waiting, so each call returns only the commands that came in since
    // the last one.
    std::vector<ipc::Command> queued() {
        std::vector<ipc::Command> out;
        while (auto c = queue.second.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    // Members are destroyed in reverse order, so the bus, declared first, outlasts the watcher,
    // the runtime and the service that depend on it.
    DbusDaemon bus;
    std::optional<FakeSniWatcher> watcher;
    runtime::Runtime rt{{.own_thread = true}};
    runtime::Watch<ActivityState> indicator{ActivityState::Idle};
    runtime::Watch<ipc::RecordingStatus> recorder{ipc::RecordingStatus{}};
    std::pair<runtime::Sender<ipc::Command>, runtime::Receiver<ipc::Command>> queue =
        runtime::make_channel<ipc::Command>(daemon::kCommandChannelCapacity);
    parlox::testing::FakeRestarter restarter;
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> notices;
    std::atomic<int> quits{0};
    // Has no lock; the test that reads it first waits for the log line that ends the retries.
    std::vector<std::chrono::steady_clock::duration> sleeps;  // on the loop
    // Set it before start(), because the loop thread may call it from then on.
    std::function<void(std::size_t)> on_sleep;
    std::unique_ptr<tray::TrayService> service;
};

ipc::RecordingStatus recording(std::string title) {
    ipc::RecordingStatus s;
    s.phase = ipc::RecordingPhase::Recording;
    s.title = std::move(title);
    return s;
}

// Returns the matching log lines in their order, so that a test can count them as well as read
// them.
std::vector<std::string> matching(const LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log.messages())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

// These checks are macros because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper, and the test would run on.
#define NEEDS_BUS()                                                                         \
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)"
#define NEEDS_DBUSMENU_CLIENT()                                                             \
    if (!parlox::testing::dbusmenu_client_available())                                      \
    GTEST_SKIP() << "libdbusmenu-glib's client is missing (python3-gi, gir1.2-dbusmenu-glib-0.4)"

}  // namespace

TEST(TrayService, RetriesUntilAHostAppears) {
    NEEDS_BUS();
    LogCapture log("info");
    TrayRig rig(false);
    // The panel comes up during the third wait.
    rig.on_sleep = [&](std::size_t n) {
        // Attempts one to three have failed by now, so the fourth is the first that can find a
        // watcher.
        if (n == 3) rig.watcher.emplace(rig.bus.address());
    };
    rig.start();
    ASSERT_TRUE(log.wait_for("system tray started (attempt 4)", 30s)) << log.joined_messages();
    const auto retries = matching(log, "tray host not available");
    // Fatal, because the loop below reads three entries.
    ASSERT_EQ(retries.size(), 3u) << log.joined_messages();
    const char* delays[] = {"1s", "2s", "4s"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& line = retries[i];
        EXPECT_NE(line.find("tray host not available (attempt " + std::to_string(i + 1) + "/10): "), std::string::npos);
        // The bus's own words say what is missing.
        EXPECT_NE(line.find("org.kde.StatusNotifierWatcher"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(std::string(" \u2014 retrying in ") + delays[i])) << line;
    }
    // rfind with position 0 looks only at the start of the string, so this is a prefix check.
    EXPECT_EQ(rig.item_name().rfind("org.kde.StatusNotifierItem-", 0), 0u);
}

TEST(TrayService, GivesUpAfterTenAttempts) {
    NEEDS_BUS();
    LogCapture log("info");
    TrayRig rig(false);
    rig.start();
    ASSERT_TRUE(log.wait_for("failed to start system tray after 10 attempts: ", 60s)) << log.joined_messages();
    const auto retries = matching(log, "tray host not available");
    // Ten attempts have nine waits between them; the last failure is reported by the giving-up
    // line instead.
    ASSERT_EQ(retries.size(), 9u);
    for (std::size_t i = 4; i < 9; ++i) EXPECT_TRUE(retries[i].ends_with("retrying in 10s")) << retries[i];
    const auto given_up = matching(log, "failed to start system tray");
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_NE(given_up[0].find(" WARN "), std::string::npos);
    EXPECT_TRUE(given_up[0].ends_with(" \u2014 continuing without tray")) << given_up[0];
    // The wait doubles from 1 s and is capped: after 8 s would come 16 s, but it stays at 10 s
    // from the fifth wait on.
    const std::vector<std::chrono::steady_clock::duration> waits{1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 10s};
    EXPECT_EQ(rig.sleeps, waits);
    // Once the service has given up there is no item, so callers of item() must be ready for null.
    EXPECT_EQ(rig.service->item(), nullptr);
}

TEST(TrayItem, ReadsAsAHostExpectsAndSignalsEveryChange) {
    NEEDS_BUS();
    TrayRig rig;
    rig.start();
    const std::string name = rig.item_name();
    ASSERT_FALSE(name.empty());
    auto& host = *rig.watcher;
    EXPECT_EQ(host.text_property(name, "Id"), "parlox");
    EXPECT_EQ(host.text_property(name, "Title"), "parlox: idle");
    EXPECT_EQ(host.text_property(name, "Status"), "Active");
    EXPECT_EQ(host.text_property(name, "Category"), "ApplicationStatus");
    EXPECT_EQ(host.menu_path(name), "/MenuBar");

    const auto idle_icons = host.icon_pixmaps(name);
    ASSERT_EQ(idle_icons.size(), 4u);
    const int sizes[] = {16, 22, 32, 48};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = idle_icons[i];
        EXPECT_EQ(p.width, sizes[i]);
        EXPECT_EQ(p.height, sizes[i]);
        ASSERT_EQ(p.bytes.size(), static_cast<std::size_t>(4 * sizes[i] * sizes[i]));
        // A corner lies outside the disc: transparent. A point on the slate
        // disc above the glyph is opaque and dark: alpha comes first.
        EXPECT_EQ(p.bytes[0], 0);
        // The pixel in row size / 8 and the middle column. At 16 pixels that is row 2, column 8,
        // so byte 4 * (2 * 16 + 8) = 160 holds its alpha and 161 its red.
        const std::size_t at = 4 * (static_cast<std::size_t>(sizes[i] / 8) * sizes[i] + sizes[i] / 2);
        EXPECT_EQ(p.bytes[at], 255) << sizes[i];
        EXPECT_LT(p.bytes[at + 1], 100) << sizes[i];
    }
    const auto tip = host.tooltip(name);
    EXPECT_EQ(tip.icon_name, "");
    EXPECT_EQ(tip.pixmaps, 0u);
    EXPECT_EQ(tip.title, "parlox");
    EXPECT_EQ(tip.description, "Idle, ready to dictate");
    const std::uint32_t first_revision = host.layout_revision(name);

    rig.indicator.send(ActivityState::Recording);
    // One state change must announce the title, the icon, the tooltip and the menu, each with its
    // own signal; a host that is not told may go on showing the old one.
    for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip", "LayoutUpdated"})
        EXPECT_TRUE(host.wait_for_signal(signal, 1)) << signal;
    EXPECT_EQ(host.text_property(name, "Title"), "parlox: dictating");
    EXPECT_EQ(host.tooltip(name).description, "Dictating...");
    const std::uint32_t second_revision = host.layout_revision(name);
    // The revision has to grow with each layout change, and the signal has to carry the same
    // number as the layout, so that a host can tell whether its copy is out of date.
    EXPECT_GT(second_revision, first_revision);
    EXPECT_EQ(host.last_layout_signal_revision(), second_revision);

    // Idle again during a meeting recording: the recorder shows.
    rig.indicator.send(ActivityState::Idle);
    rig.recorder.send(recording("Standup"));
    // Counted from the start: one for dictating, one for idle again and one for the recorder.
    // Waiting for only two could read the idle title.
    ASSERT_TRUE(host.wait_for_signal("NewTitle", 3));
    EXPECT_EQ(host.text_property(name, "Title"), "parlox: recording mic and system audio");
    const auto meeting_icons = host.icon_pixmaps(name);
    ASSERT_EQ(meeting_icons.size(), 4u);
    EXPECT_NE(meeting_icons[3].bytes, idle_icons[3].bytes);

    host.activate(name);
    EXPECT_EQ(rig.queued(), (std::vector<ipc::Command>{ipc::cmd::Toggle{}}));
}

TEST(TrayItem, RegistersAgainWhenTheWatcherIsReplaced) {
    NEEDS_BUS();
    LogCapture log("debug");
    TrayRig rig;
    rig.start();
    const std::string name = rig.item_name();
    ASSERT_FALSE(name.empty());
    // The panel restarts.
    rig.watcher.reset();
    rig.watcher.emplace(rig.bus.address());
    // The new watcher gets exactly one registration, under the same bus name as before, so the
    // service has registered its existing item again and not made another.
    EXPECT_EQ(rig.watcher->wait_for_registrations(1), (std::vector<std::string>{name}));
    EXPECT_TRUE(log.contains("registering again"));
    EXPECT_EQ(rig.watcher->text_property(name, "Id"), "parlox");
}

TEST(TrayMenu, TheHostSeesTheLabelsAndItsClicksBecomeCommands) {
    NEEDS_BUS();
    NEEDS_DBUSMENU_CLIENT();
    TrayRig rig;
    rig.start({"home", "work"}, "work");
    const std::string name = rig.item_name();
    ASSERT_FALSE(name.empty());
    const std::string bus = rig.bus.address();
    const std::string status = std::string("parlox v") + kVersion + ": ";

    auto layout = parlox::testing::dbusmenu_layout(bus, name);
    ASSERT_TRUE(layout.has_value()) << layout.error().full_text();
    // In the outline `~` marks a disabled entry, `*` the active profile, `---` a separator, and
    // parentheses hold a submenu. "base" is listed although start() was given only "home" and
    // "work".
    EXPECT_EQ(parlox::testing::menu_outline(*layout),
              status + "idle~|---|Start recording (mic + system audio)|---|Profile(base|home|work*)|---|Restart Daemon|Quit");

    struct Click {
        // The path from the top of the menu down to the entry, one label for each level.
        std::vector<std::string> labels;
        ipc::Command command;
    };
    const Click idle_clicks[] = {
        {{"Start recording (mic + system audio)"}, ipc::cmd::Recording{.action = ipc::RecordingAction::Toggle}},
        {{"Profile", "home"}, ipc::cmd::SwitchProfile{.name = "home"}},
        {{"Profile", "base"}, ipc::cmd::SwitchProfile{.name = "base"}},
    };
    for (const auto& c : idle_clicks) {
        auto clicked = parlox::testing::dbusmenu_click(bus, name, c.labels);
        ASSERT_TRUE(clicked.has_value()) << clicked.error().full_text();
        // Reading the queue empties it, so each click is compared with its own command alone.
        EXPECT_EQ(rig.queued(), (std::vector<ipc::Command>{c.command})) << c.labels.back();
    }
    // Disabled: nothing happens.
    ASSERT_TRUE(parlox::testing::dbusmenu_click(bus, name, {status + "idle"}).has_value());
    EXPECT_TRUE(rig.queued().empty());

    const auto revisions = rig.watcher->signal_count("LayoutUpdated");
    rig.recorder.send(recording("Standup"));
    rig.indicator.send(ActivityState::Recording);
    // Two states were sent and each one changes the menu. Waiting for both updates keeps the next
    // read from seeing only one of them.
    ASSERT_TRUE(rig.watcher->wait_for_signal("LayoutUpdated", revisions + 2));
    layout = parlox::testing::dbusmenu_layout(bus, name);
    ASSERT_TRUE(layout.has_value()) << layout.error().full_text();
    EXPECT_EQ(parlox::testing::menu_outline(*layout),
              status + "dictating~|---|Recording mic and system audio (Standup)~|Stop recording and transcribe|"
                       "Cancel recording and delete it|---|Profile(base|home|work*)|---|Restart Daemon|Quit");
    ASSERT_TRUE(parlox::testing::dbusmenu_click(bus, name, {"Cancel recording and delete it"}).has_value());
    ASSERT_TRUE(parlox::testing::dbusmenu_click(bus, name, {"Stop recording and transcribe"}).has_value());
    // Stopping sends the same Toggle as starting. Both entries can be clicked in turn because the
    // commands only wait in the queue, so the recording state, and with it the menu, doesn't
    // change in between.
    EXPECT_EQ(rig.queued(), (std::vector<ipc::Command>{ipc::cmd::Recording{.action = ipc::RecordingAction::Cancel},
                                                       ipc::cmd::Recording{.action = ipc::RecordingAction::Toggle}}));
}

TEST(TrayMenu, AFullQueueDropsTheClickWithAWarning) {
    NEEDS_BUS();
    NEEDS_DBUSMENU_CLIENT();
    LogCapture log("info");
    TrayRig rig;
    rig.start();
    const std::string name = rig.item_name();
    ASSERT_FALSE(name.empty());
    // Fills the queue to its last place, so the command from the click below has nowhere to go.
    for (std::size_t i = 0; i < daemon::kCommandChannelCapacity; ++i) rig.queue.first.try_send(ipc::cmd::Status{});
    ASSERT_TRUE(parlox::testing::dbusmenu_click(rig.bus.address(), name, {"Start recording (mic + system audio)"}));
    EXPECT_TRUE(log.contains("tray: failed to queue command for daemon: "));
    const auto queued = rig.queued();
    // The commands already waiting are untouched: the new one is dropped, and no older one is
    // pushed out for it.
    EXPECT_EQ(queued, std::vector<ipc::Command>(daemon::kCommandChannelCapacity, ipc::cmd::Status{}));
}

TEST(TrayMenu, RestartFailuresAreLoggedAndShownAndQuitEndsTheDaemon) {
    NEEDS_BUS();
    NEEDS_DBUSMENU_CLIENT();
    LogCapture log("info");
    TrayRig rig;
    // Must come before the click, which makes the restarter report this failure. Its text then has
    // to show up both in the log and in the notice.
    rig.restarter.fail_with({"no service manager and no program file", false});
    rig.start();
    const std::string name = rig.item_name();
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(parlox::testing::dbusmenu_click(rig.bus.address(), name, {"Restart Daemon"}));
    EXPECT_EQ(rig.restarter.restarts(), 1);
    EXPECT_TRUE(log.contains("tray: restart requested"));
    const auto failed = matching(log, "tray: restart failed: no service manager and no program file");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" WARN "), std::string::npos);
    {
        // The braces end the lock before the next click, so the loop thread never has to wait for
        // the test in order to post a notice.
        std::lock_guard lk(rig.m);
        EXPECT_EQ(rig.notices, (std::vector<std::pair<std::string, std::string>>{
                                   {"parlox", "Daemon restart failed: no service manager and no program file"}}));
    }
    ASSERT_TRUE(parlox::testing::dbusmenu_click(rig.bus.address(), name, {"Quit"}));
    EXPECT_TRUE(log.contains("tray: quit requested, shutting down"));
    EXPECT_EQ(rig.quits.load(), 1);
    // Restart and quit use callbacks of their own and don't pass through the command queue, so a
    // full queue can't hold them up.
    EXPECT_TRUE(rig.queued().empty());
}
