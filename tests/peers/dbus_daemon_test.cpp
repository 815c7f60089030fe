/*
 * Starts a private message bus, lists its names through dbus-send and checks that its process ends
 * with the DbusDaemon object.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/dbus_daemon.hpp"
#include "util/process.hpp"

using namespace parlox;
using parlox::testing::DbusDaemon;

TEST(DbusDaemonLauncher, PrivateBusAnswersAndStopsByPid) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    // Declared outside the block because it is still needed after the bus is destroyed.
    pid_t pid;
    {
        DbusDaemon bus;
        pid = bus.pid();
        EXPECT_EQ(bus.address().rfind("unix:path=", 0), 0u) << bus.address();
        if (!parlox::find_program("dbus-send")) GTEST_SKIP() << "dbus-send is not installed";
        auto r = run_process({.argv = {"dbus-send", "--bus=" + bus.address(), "--print-reply",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.ListNames"},
                              .timeout = std::chrono::seconds(5)});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->success()) << r->err;
        EXPECT_NE(r->out.find("org.freedesktop.DBus"), std::string::npos);
    }
    // Signal 0 delivers nothing and only tests the pid; a zombie would still be found, so failure
    // also proves the wait.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}
