/*
 * Checks the shortening of notice texts and the delivery of desktop notices over D-Bus. Each
 * delivery test starts its own bus daemon, so the user's session is not involved, and is skipped
 * where dbus-daemon is not installed. A notice is handed to the notifier, which sends it in the
 * background; tests therefore wait for calls at the fake server or for a log line, or stop the
 * notifier to flush its queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "notify/notification.hpp"
#include "notify/notifier.hpp"
#include "runtime/runtime.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_notification_server.hpp"
#include "support/log_capture.hpp"

using namespace parlox;
using namespace std::chrono_literals;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeNotificationServer;
using parlox::testing::LogCapture;

TEST(TruncateForNotice, CutsAtCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string out;
    };
    const std::string ascii78(78, 'a');
    const std::string e77 = std::string(76, 'a') + "\xC3\xA9";  // é straddles byte 77
    // The limit counts the bytes kept, and the dots come on top: 78 letters with a limit of 77
    // give 80 bytes. A cut inside a character moves back to its start, so two three-byte
    // characters with a limit of 4 keep 3 bytes. Empty text gets no dots because nothing was cut.
    const Case cases[] = {
        {std::string(77, 'a'), 77, std::string(77, 'a')},
        {ascii78, 77, std::string(77, 'a') + "..."},
        {e77 + "b", 77, std::string(76, 'a') + "..."},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC..."},
        {"x", 0, "..."},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(notify::truncate_for_notice(c.text, c.max), c.out);
    // 200 and 500 bytes of multi-byte text never end inside a character.
    std::string cjk;
    for (int i = 0; i < 300; ++i) cjk += "\xE4\xB8\xAD";
    for (std::size_t max : {77u, 200u, 500u}) {
        const auto out = notify::truncate_for_notice(cjk, max);
        EXPECT_LE(out.size(), max + 3);
        // Without the dots, a whole number of three-byte characters must remain: 75, 198 and 498
        // bytes for the three limits.
        EXPECT_EQ((out.size() - 3) % 3, 0u);
    }
}

TEST(DesktopNotice, ReachesTheServerWithFixedProperties) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    FakeNotificationServer server(bus.address());
    auto notifier = notify::make_session_notifier(bus.address());
    notifier->notify("Done: hello");
    notifier->send({"parlox", "second", 10000});
    const auto calls = server.wait_for_calls(2, 10s);
    ASSERT_EQ(calls.size(), 2u);
    // One sender: notices arrive in the order they were sent.
    const auto& first = calls[0];
    const auto& second = calls[1];
    EXPECT_EQ(first.app_name, "parlox");
    EXPECT_EQ(first.summary, "parlox");
    EXPECT_EQ(first.replaces_id, 0u);
    EXPECT_EQ(first.icon, "");
    EXPECT_EQ(first.action_count, 0u);
    EXPECT_EQ(first.hint_count, 0u);
    // notify fills in the summary and a timeout of 2000 ms, whereas send passes on the values it
    // was given.
    EXPECT_EQ(first.timeout, 2000);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(second.timeout, 10000);
}

TEST(DesktopNotice, NoServerOnlyLogsAWarning) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;  // a bus with nobody serving notifications
    // Capturing starts before the notifier exists, so a warning from its background work cannot be
    // missed.
    LogCapture log("warn");
    auto notifier = notify::make_session_notifier(bus.address());
    const auto start = std::chrono::steady_clock::now();
    notifier->notify("nobody listens");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // never waits for the bus
    EXPECT_TRUE(log.wait_for("failed to send notification: ", 10s));
}

// Stopping flushes what was queued before the deadline and joins the sender;
// a notice after the stop is dropped rather than starting a new thread.
TEST(DesktopNotice, StopSendsWhatWasQueuedThenRefusesMore) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    FakeNotificationServer server(bus.address());
    auto notifier = notify::make_session_notifier(bus.address());
    for (int i = 0; i < 3; ++i) notifier->notify("n" + std::to_string(i));
    runtime::Runtime rt;
    rt.block_on(notifier->stop(std::chrono::steady_clock::now() + 10s));
    // Read without waiting: once stop has returned, the three queued notices must already have
    // arrived.
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].body, "n" + std::to_string(i));
    notifier->notify("late");
    // Gives a notice sent by mistake time to reach the server before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.calls().size(), 3u);
}
