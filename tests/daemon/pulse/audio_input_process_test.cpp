// The input parloxd reports at start, with a private sound server and with
// none listening.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../daemon_fixture.hpp"
#include "support/pulse_server.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::PulseServer;
using parlox::testing::write_file;

// Without a card ALSA's `default` exists only through a sound server.
bool has_sound_card() {
    // With the error code, a missing /dev/snd gives an empty iteration instead of an exception,
    // and so counts as no card.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/snd", ec)) {
        // ALSA names its PCM nodes like pcmC0D0c for capture and pcmC0D0p for playback. Both
        // match, so a card that only plays counts too.
        if (e.path().filename().string().starts_with("pcmC")) return true;
    }
    return false;
}

// Writes a config naming `device`, runs the daemon until it serves, and returns its log. `device`
// goes between TOML quotes unescaped, so it must hold no quote or backslash.
std::string run_daemon(const DaemonHome& home, const std::string& device, const std::string& pulse_server) {
    fs::create_directories(home.root() / "config" / "parlox");
    write_file(home.root() / "config" / "parlox" / "config.toml", "[audio]\ndevice = \"" + device + "\"\n");
    auto env = home.env("info");
    env.push_back("PULSE_SERVER=" + pulse_server);
    return run_until_serving(env, home.socket());
}

struct Case {
    std::string device;
    std::vector<std::string> lines;  // in this order
};

// Each search starts where the last match ended, so other text may stand between the fragments but
// they cannot overlap or swap: one of 10 characters found at 40 makes the next search start at 50.
// The assertion leaves only this helper, and the caller's later checks still run.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
        const auto found = log.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << l << "\n" << log;
        at = found + l.size();
    }
}

// The server named by PULSE_SERVER, or found at the session's socket when
// PULSE_SERVER is empty, as if unset: the named source and ALSA's default
// (which reaches the server through libpulse too) resolve alike.
TEST(AudioInputLine, WithTheServerRunning) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
    PulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    // The unknown device needs two lines: the warning with the valid names first, then the line
    // telling what the fallback resolved to.
    const std::vector<Case> cases = {
        {"default", {"INFO parloxd::startup: audio input: [audio] device = \"default\" resolved to default (system "
                     "default (ALSA))"}},
        {"Monitor of FakeMic",
         {"INFO parloxd::startup: audio input: [audio] device = \"Monitor of FakeMic\" resolved to Monitor of FakeMic "
          "(PulseAudio source nullA.monitor)"}},
        {"x",
         {"WARN parloxd::audio: [audio] device \"x\" not found, using the system default. Valid names: nullA.monitor, "
          "nullB.monitor (or an ALSA PCM name from `arecord -L`)",
          "INFO parloxd::startup: audio input: [audio] device = \"x\" resolved to default (system default (ALSA, "
          "fallback))"}},
    };
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "PULSE_SERVER names it" : "PULSE_SERVER is empty");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.device);
            // A new home for each case, so that neither the config nor a linked socket carries
            // over from the one before.
            DaemonHome home;
            // Has to be done before the daemon starts, as it looks for the sound server while
            // starting. It is left out when PULSE_SERVER names the server, so that pass cannot
            // succeed through the session's socket.
            if (!named) server.link_into(home.runtime_dir());
            const std::string log = run_daemon(home, c.device, named ? server.server() : "");
            expect_in_order(log, c.lines);
            // The ordered search ignores additional lines, so warnings that must not appear are
            // checked apart.
            EXPECT_EQ(log.find("PulseAudio host unavailable"), std::string::npos) << log;
            EXPECT_EQ(log.find("no default audio input device found"), std::string::npos) << log;
        }
    }
}

TEST(AudioInputLine, WithNoServerItWarnsAndListsWhatThereIs) {
    if (has_sound_card()) GTEST_SKIP() << "this machine has a sound card: ALSA's default opens without a server";
    // The warning about the unavailable host is matched in two pieces, around the reason in
    // parentheses, which is left open. The list of valid names is cut in the same way before its
    // hint.
    const std::vector<Case> cases = {
        {"default",
         {"WARN parloxd::startup: no default audio input device found",
          "WARN parloxd::startup: available audio input devices: null"}},
        {"x",
         {"WARN parloxd::audio: PulseAudio host unavailable (",
          "); listing ALSA devices only, recording will try again",
          "WARN parloxd::audio: [audio] device \"x\" not found, using the system default. Valid names: null",
          " (or an ALSA PCM name from `arecord -L`)", "WARN parloxd::startup: no default audio input device found",
          "WARN parloxd::startup: available audio input devices: null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        DaemonHome home;
        // A socket path where nothing listens.
        const std::string log = run_daemon(home, c.device, "unix:" + (home.root() / "no-server" / "native").string());
        expect_in_order(log, c.lines);
        // Nothing was resolved, so the line that reports a resolved input must be missing.
        EXPECT_EQ(log.find("audio input: [audio] device"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace parlox::daemon::testing
