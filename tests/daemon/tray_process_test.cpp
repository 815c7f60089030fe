// parloxd's tray as a panel sees it, and its Quit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "daemon_fixture.hpp"
#include "support/dbus_daemon.hpp"
#include "support/dbusmenu_client.hpp"
#include "support/fake_sni_watcher.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeSniWatcher;

// The bus and the watcher are optionals, filled only after the check for dbus-daemon, so a skipped
// test starts neither. Members end in reverse order: the watcher goes before the bus it is
// connected to.
class TrayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        bus_.emplace();
        watcher_.emplace(bus_->address());
    }
    void write_config(const std::string& text) {
        const auto dir = home_.root() / "config" / "parlox";
        fs::create_directories(dir);
        parlox::testing::write_file(dir / "config.toml", text);
    }
    std::vector<std::string> env() const {
        auto env = home_.env("debug");
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        return env;
    }

    DaemonHome home_;
    std::optional<DbusDaemon> bus_;
    std::optional<FakeSniWatcher> watcher_;
};

TEST_F(TrayProcess, QuitFromTheMenuEndsTheDaemonInOrder) {
    if (!parlox::testing::dbusmenu_client_available())
        GTEST_SKIP() << "libdbusmenu-glib's client is missing (python3-gi, gir1.2-dbusmenu-glib-0.4)";
    auto daemon = start_parloxd(env());
    ASSERT_TRUE(wait_until_serving(home_.socket()));
    // The watcher was on the bus before the daemon started. The name it returns is the bus name
    // through which the title is read and the menu is clicked.
    const auto names = watcher_->wait_for_registrations(1, 20s);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(watcher_->text_property(names[0], "Title"), "parlox: idle");
    ASSERT_TRUE(parlox::testing::dbusmenu_click(bus_->address(), names[0], {"Quit"}));
    // The test sends no signal of its own, so an exit status of 0 within 10 s has to come from the
    // menu click.
    const auto status = daemon->wait(10s);
    const std::string log = daemon->read_all_stdout(10s);
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    EXPECT_NE(log.find("system tray started (attempt 1)"), std::string::npos) << log;
    EXPECT_NE(log.find("tray: quit requested, shutting down"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home_.socket()));
}

TEST_F(TrayProcess, ABusStartedAgainAtTheSameAddressGetsTheItemAgain) {
    // The session's bus as a login session names it: its socket, no guid.
    auto env = home_.env("info");
    // A guid in a D-Bus address pins the server's identity, and a restarted dbus-daemon makes up a
    // new one. With the guid left in, the client would refuse the new bus at the old path.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->socket_address());
    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_until_serving(home_.socket()));
    ASSERT_EQ(watcher_->wait_for_registrations(1, 20s).size(), 1u);
    // Registered to the end, not only seen by the watcher.
    ASSERT_TRUE(wait_for_line(*daemon, "system tray started", 20s));

    // The old watcher's connection belongs to the bus about to end. The new one starts with an
    // empty list, so waiting for one registration can only be met by the daemon registering again.
    watcher_.reset();
    bus_->restart();
    watcher_.emplace(bus_->address());
    const auto names = watcher_->wait_for_registrations(1, 30s);
    // The streamed part runs only when the assertion fails, so the daemon is not stopped here on
    // the good path.
    ASSERT_EQ(names.size(), 1u) << stop_parloxd(*daemon);
    EXPECT_EQ(watcher_->text_property(names[0], "Title"), "parlox: idle");
    // Dictation never depended on the bus, nor does the control socket.
    EXPECT_TRUE(request(home_.socket(), R"({"cmd":"status"})"));
    const std::string log = stop_parloxd(*daemon);
    EXPECT_NE(log.find("tray: the session bus connection closed; registering the item again"), std::string::npos)
        << log;
}

TEST_F(TrayProcess, TrayFalseStartsNoTray) {
    write_config("[general]\ntray = false\n");
    auto daemon = start_parloxd(env());
    ASSERT_TRUE(wait_until_serving(home_.socket()));
    // Stopping first yields the log up to the exit. The searches for missing text below would
    // prove little on a log still being written.
    const std::string log = stop_parloxd(*daemon);
    // The shutdown names every subsystem it stops; no tray was among them.
    EXPECT_NE(log.find("stopping the hotkey command consumer"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopping the tray"), std::string::npos) << log;
    EXPECT_EQ(log.find("parlox::tray"), std::string::npos) << log;
    EXPECT_TRUE(watcher_->registrations().empty());
}

}  // namespace
}  // namespace parlox::daemon::testing
