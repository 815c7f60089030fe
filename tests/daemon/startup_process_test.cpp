// The daemon's start as the user sees it: its log and its one start-up notice.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "daemon_fixture.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_notification_server.hpp"
#include "support/json_text.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::DbusDaemon;
using parlox::testing::FakeNotificationServer;
using parlox::testing::write_file;

// Fixture for tests that run the real daemon in a home of their own. A test first writes its
// config, profile or state files, then calls run_once and searches the returned log; one that must
// talk to the running daemon starts and stops it itself.
class DaemonStart : public ::testing::Test {
protected:
    fs::path config_dir() const { return home_.root() / "config" / "parlox"; }
    fs::path config_file() const { return config_dir() / "config.toml"; }
    void write_config(const std::string& text) {
        fs::create_directories(config_dir());
        write_file(config_file(), text);
    }
    // Starts the daemon, waits until it serves, stops it and returns its log.
    std::string run_once(std::vector<std::string> extra_env = {}) {
        auto env = home_.env("info");
        // The extra entries are how a test points the daemon at its private D-Bus.
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return run_until_serving(env, home_.socket());
    }

    // GoogleTest builds a new fixture for each test, so files written by one are not seen by the
    // next.
    DaemonHome home_;
};

TEST_F(DaemonStart, WithoutAConfigFileItRunsOnDefaults) {
    const std::string log = run_once();
    EXPECT_NE(log.find("no config file found at " + config_file().string() + "; using defaults"), std::string::npos)
        << log;
    // Where the machine has the device, the outcome depends on its permissions, so the message is
    // checked only when it is absent.
    if (!fs::exists("/dev/uinput")) {
        EXPECT_NE(log.find("WARN parloxd::startup: Cannot open /dev/uinput: No such file or directory"), std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("No transcription backend configured. Run 'parlox setup' to get started."), std::string::npos)
        << log;
}

TEST_F(DaemonStart, ABrokenConfigGivesOneNoticeAndTheDefaults) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    // The bus must be up before the notification server connects to it, and being declared first
    // it is also destroyed last.
    DbusDaemon bus;
    FakeNotificationServer server(bus.address());
    // This is valid TOML with a number where notify does not accept one, and it is reported as a
    // parse failure all the same.
    write_config("[general]\nnotify = 5\n");
    const std::string log = run_once({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    const std::string prefix = "Failed to parse config at " + config_file().string() + ": ";
    EXPECT_NE(log.find(prefix), std::string::npos) << log;
    EXPECT_NE(log.find(" \xE2\x80\x94 using defaults"), std::string::npos) << log;
    const auto calls = server.wait_for_calls(1, 10s);
    std::this_thread::sleep_for(300ms);  // a second notice would have arrived by now
    // The calls are fetched again here, because the list above was taken before the pause.
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(calls[0].app_name, "parlox");
    EXPECT_EQ(calls[0].summary, "parlox");
    EXPECT_EQ(calls[0].timeout, 2000);
    EXPECT_EQ(calls[0].body.rfind(prefix, 0), 0u) << calls[0].body;
}

// A mistyped back end is told at the start, with what dictation uses
// instead, beside the other start-up warnings.
TEST_F(DaemonStart, AnUnknownBackEndIsNamedInTheNoticeWithWhatStandsIn) {
    if (!DbusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    DbusDaemon bus;
    FakeNotificationServer server(bus.address());
    // Two mistakes at once, a backend that does not exist and a misspelled key; both have to
    // appear in the body of a single notice.
    write_config("[general]\nbackend = \"asr-sidcar\"\nlanguag = \"de\"\n");
    const std::string log = run_once({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    EXPECT_NE(log.find("unknown backend 'asr-sidcar', falling back to groq"), std::string::npos) << log;
    const auto calls = server.wait_for_calls(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    const std::string& body = calls[0].body;
    // The leading newline in the search text shows that this message starts a line of its own,
    // after an earlier one.
    const auto unknown = body.find("\nUnknown backend 'asr-sidcar'. Valid options: deepgram, ");
    EXPECT_NE(body.find("languag"), std::string::npos) << body;
    ASSERT_NE(unknown, std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(" Until [general] backend names one of them, dictation uses groq.")) << body;
}

TEST_F(DaemonStart, ARememberedProfileAndTheVocabularyFile) {
    write_config("[general]\nvocabulary = [\"Grafana\"]\n");
    fs::create_directories(config_dir() / "profiles");
    write_file(config_dir() / "profiles" / "work.toml", "[general]\nlanguage = \"de\"\nvocabulary = [\"Grafana\"]\n");
    fs::create_directories(home_.root() / "state" / "parlox");
    // The remembered profile is a bare name with a newline; work leads to profiles/work.toml under
    // the config directory.
    write_file(home_.root() / "state" / "parlox" / "active-profile", "work\n");
    // The comment line is skipped and the backslash lets a term begin with #, which leaves four
    // terms: Kubernetes, Grafana, #hashtag and Kubernetes again. Merged with Grafana from the
    // config, three distinct ones remain.
    write_file(config_dir() / "vocabulary.txt", "# terms\nKubernetes\n  Grafana \n\\#hashtag\nKubernetes\n");
    const std::string log = run_once();
    EXPECT_NE(log.find("loaded config from " + config_file().string() + " with profile work (profiles/work.toml)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vocabulary: 4 term(s) from " + (config_dir() / "vocabulary.txt").string() +
                       ", 3 effective after merging with config.toml"),
              std::string::npos)
        << log;
}

TEST_F(DaemonStart, ALongHotkeysArrayIsNamedOnceAndTheProfileStillApplies) {
    // Six keys take the first six values, so Super+F6 goes to next_profile and EXTRA is left over.
    write_config("hotkeys = [\"Super+F1\", \"Super+F2\", \"Super+F3\", \"Super+F4\", \"Super+F5\", \"Super+F6\", "
                 "\"EXTRA\"]\n");
    fs::create_directories(config_dir() / "profiles");
    write_file(config_dir() / "profiles" / "work.toml", "[general]\nlanguage = \"de\"\n");
    fs::create_directories(home_.root() / "state" / "parlox");
    write_file(home_.root() / "state" / "parlox" / "active-profile", "work\n");
    // run_once does not fit here, since the info request needs a daemon that is still running.
    auto daemon = start_parloxd(home_.env("info"));
    // The bindings come after the socket serves.
    std::string log;
    // Reading stops at the next_profile binding, or when no line comes within 20 seconds. The
    // lines are kept because the checks below need the whole log.
    while (auto line = daemon->read_line(20s)) {
        log += *line + "\n";
        if (line->find("parloxd::hotkey: hotkey: next_profile") != std::string::npos) break;
    }
    ASSERT_TRUE(wait_until_serving(home_.socket())) << log;
    const auto body = request(home_.socket(), R"({"cmd":"info"})");
    // Stopping comes before the check of the reply, so a failure message can show the log up to
    // the end.
    log += stop_parloxd(*daemon);
    ASSERT_TRUE(body) << log;
    EXPECT_EQ(parlox::testing::json_value(*body, "/info/profile"), "work") << *body;
    EXPECT_FALSE(parlox::testing::json_value(*body, "/info/profile_error")) << *body;
    const std::string warning = "config.toml: hotkeys has 7 values for 6 keys; the 7th is ignored";
    const std::size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from one past the first match finds any repeat of the warning.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("hotkey: next_profile = Super+F6"), std::string::npos) << log;
    EXPECT_EQ(log.find("EXTRA"), std::string::npos) << log;
}

TEST_F(DaemonStart, AProfileThatDoesNotExistFallsBackToTheBase) {
    // An empty file still counts as a config, so the missing profile is the only thing wrong in
    // this start.
    write_config("");
    fs::create_directories(home_.root() / "state" / "parlox");
    write_file(home_.root() / "state" / "parlox" / "active-profile", "gone\n");
    const std::string log = run_once();
    EXPECT_NE(log.find("profile gone did not load, using base: profiles/gone.toml does not exist"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace parlox::daemon::testing
