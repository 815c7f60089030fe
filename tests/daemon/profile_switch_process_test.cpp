// A real parloxd switching profile: re-executed under its own pid, or
// restored when its service manager cannot restart it.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "daemon_fixture.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_notification_server.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::write_file;

// Serves both as the order to switch and as a question: once work is active, the same request
// answers "switching":false.
constexpr const char* kSwitchWork = R"({"cmd":"switch-profile","name":"work"})";

// Each test gets its own home with an empty work.toml, which is enough for the profile to exist
// because it overrides nothing.
class ProfileSwitchProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_.root() / "config/parlox/profiles");
        write_file(home_.root() / "config/parlox/profiles/work.toml", "");
    }
    fs::path state_file() const { return home_.root() / "state/parlox/active-profile"; }

    DaemonHome home_;
};

TEST_F(ProfileSwitchProcess, ReExecutesUnderTheSamePidAndComesBackOnTheProfile) {
    auto daemon = start_parloxd(home_.env());
    // This consumes the first "listening on" line, so the next wait for the same words can only be
    // met by the daemon's second start.
    ASSERT_TRUE(wait_for_line(*daemon, "listening on"));

    // Queued events: the marker's appearance is seen however short it lives.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to be in place before the request, or a short-lived marker could come and go
    // unseen. Both events are watched because a file can be created in place or renamed into the
    // directory.
    ASSERT_GE(::inotify_add_watch(watch, home_.runtime_dir().c_str(), IN_MOVED_TO | IN_CREATE), 0);

    const auto reply = request(home_.socket(), kSwitchWork);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"status":"profile","active":"work","switching":true})");
    // The choice is already on disk when the reply arrives, so the re-executed daemon can find it.
    EXPECT_EQ(read_file(state_file()), "work\n");

    const auto listening = wait_for_line(*daemon, "listening on");
    ASSERT_TRUE(listening) << daemon->read_all_stderr(std::chrono::milliseconds(100));
    EXPECT_NE(listening->find(home_.socket().string()), std::string::npos);
    // The child started above is still alive. Had the daemon launched a successor and exited, this
    // would fail even though the socket answers.
    EXPECT_TRUE(daemon->running());

    bool marker_seen = false;
    // The alignment is needed because the bytes are read through an inotify_event pointer below.
    alignas(inotify_event) char buf[4096];
    // The descriptor does not block, so read fails once the queue is empty and ends the loop. The
    // daemon is listening again by now, so the marker's events are already queued.
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->len && std::string(ev->name) == "parlox.sock.restart") marker_seen = true;
            // Events vary in size: `len` counts the name with its padding and is 0 when there is
            // no name. Stepping by the header alone would land inside a name.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(watch);
    EXPECT_TRUE(marker_seen);

    ASSERT_TRUE(wait_until_serving(home_.socket()));
    // Checked only once the daemon serves again, since the marker is there during the restart.
    EXPECT_FALSE(fs::exists(home_.root() / "run/parlox.sock.restart"));
    const auto info = request(home_.socket(), R"({"cmd":"info"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(parlox::testing::json_value(*info, "/info/profile"), "work");
    // The same process: the child we started answers, under its pid.
    EXPECT_EQ(request(home_.socket(), kSwitchWork),
              std::optional<std::string>(R"({"status":"profile","active":"work","switching":false})"));

    // And as the command line shows it.
    auto parlox = [&](std::vector<std::string> args) {
        auto env = home_.env();
        env.push_back("PATH=/usr/bin:/bin");
        auto r = run_parlox(args, std::move(env), 20s);
        EXPECT_TRUE(r);
        return r ? *r : ProcessResult{};
    };
    EXPECT_EQ(parlox({"status"}).out, "idle\nprofile: work\n");
    EXPECT_EQ(parlox({"profile"}).out, "  base\n* work\n");
    EXPECT_EQ(parlox({"profile", "work"}).out, "already on work\n");
    daemon->stop();
}

TEST_F(ProfileSwitchProcess, AFailingServiceManagerPutsTheOldProfileBack) {
    parlox::testing::TempDir bin;
    // Installed (-e succeeds) but the restart fails.
    write_file(bin / "rc-service", "#!/bin/sh\n[ \"$3\" = restart ] && exit 1\nexit 0\n");
    fs::permissions(bin / "rc-service", fs::perms::owner_all);
    // Declared before the daemon so that the bus outlives it. Both stay null without dbus-daemon,
    // and the test then skips only the notices.
    std::unique_ptr<parlox::testing::DbusDaemon> bus;
    std::unique_ptr<parlox::testing::FakeNotificationServer> notices;
    auto env = home_.env();
    if (parlox::testing::DbusDaemon::available()) {
        bus = std::make_unique<parlox::testing::DbusDaemon>();
        notices = std::make_unique<parlox::testing::FakeNotificationServer>(bus->address());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
    }
    // OpenRC sets this variable for its services. Here it makes the daemon restart through
    // rc-service instead of re-executing itself.
    env.push_back("RC_SVCNAME=parlox");
    env.push_back("PATH=" + bin.path().string() + ":/usr/bin:/bin");
    auto daemon = start_parloxd(env);
    ASSERT_TRUE(wait_for_line(*daemon, "listening on"));

    const auto reply = request(home_.socket(), kSwitchWork);
    ASSERT_TRUE(reply);
    // The reply still reports a switch under way, because the restart fails only after it has been
    // sent.
    EXPECT_EQ(*reply, R"({"status":"profile","active":"work","switching":true})");
    const auto failed = wait_for_line(*daemon, "could not restart parloxd on profile work");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("could not restart parloxd on profile work: `rc-service --user parlox restart` failed"),
              std::string::npos)
        << *failed;
    // The log line comes first; the file and the flag follow on the restart thread.
    const std::string back = R"({"status":"profile","active":"base","switching":false})";
    std::optional<std::string> answer;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Asking for base tells when the old profile is back: only then is it active with no switch
    // pending, which gives exactly this answer. A request that fails leaves `answer` empty, which
    // never equals `back`, so it is simply tried again.
    while (std::chrono::steady_clock::now() < deadline) {
        answer = request(home_.socket(), R"({"cmd":"switch-profile","name":"base"})");
        if (answer == back) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answer, back);
    EXPECT_EQ(read_file(state_file()), "base\n");
    EXPECT_TRUE(daemon->running());
    if (notices) {
        const auto calls = notices->wait_for_calls(2, 10s);
        // The announcement of the switch comes first and the failure second; the daemon keeps
        // running throughout.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].body, "switching to work");
        EXPECT_EQ(calls[1].summary, "parlox");
        EXPECT_EQ(calls[1].timeout, 2000);
        EXPECT_EQ(calls[1].body, "could not switch to work: `rc-service --user parlox restart` failed");
    }
    daemon->stop();
}

// Every refusal is answered with its message and logged with it.
TEST_F(ProfileSwitchProcess, RefusedSwitchesAreLogged) {
    // The table header is never closed, so the file is not valid TOML and the profile cannot be
    // loaded.
    write_file(home_.root() / "config/parlox/profiles/broken.toml", "[general\n");
    auto daemon = start_parloxd(home_.env());
    ASSERT_TRUE(wait_for_line(*daemon, "listening on"));
    const auto broken = request(home_.socket(), R"({"cmd":"switch-profile","name":"broken"})");
    ASSERT_TRUE(broken);
    const std::string message = parlox::testing::json_value(*broken, "/message").value_or("");
    // Searching backwards from position 0 tests for a prefix. A reply without a message became an
    // empty string above and fails here.
    EXPECT_EQ(message.rfind("cannot switch to broken", 0), 0u) << message;
    const auto logged = wait_for_line(*daemon, "profile switch refused: ");
    ASSERT_TRUE(logged);
    EXPECT_NE(logged->find("profile switch refused: " + message), std::string::npos) << *logged;

    // A second switch while the first waits to restart.
    ASSERT_TRUE(request(home_.socket(), kSwitchWork));
    // The pending switch blocks even a request for the same profile, so this one is refused rather
    // than answered as already done.
    const auto second = request(home_.socket(), kSwitchWork);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, R"({"status":"error","message":"a profile switch is already under way"})");
    EXPECT_TRUE(wait_for_line(*daemon, "profile switch refused: a profile switch is already under way"));
    daemon->stop();
}

}  // namespace
}  // namespace parlox::daemon::testing
