// The extension's overlays in a real GNOME Shell, drawn from what parloxd
// sends on org.parlox.Overlay: the pill opens with a dictation, in the theme's
// colours at the configured place, and goes with it; the agents' panel shows
// a turn in its corner and goes once the finished row has faded; nothing is
// left on screen once parloxd has left the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "daemon_fixture.hpp"
#include "screenshot.hpp"
#include "shell_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/pulse_server.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon::testing::DaemonHome;
using overlay::testing::Rgb8;

// The Shell's actors named parlox-*, as "name x,y wxh", mapped ones only.
constexpr const char* kActors =
    "const found = [];"
    "const walk = a => { if (a.name && a.name.startsWith('parlox-') && a.mapped)"
    "  found.push(`${a.name} ${a.x},${a.y} ${a.width}x${a.height}`); a.get_children().forEach(walk); };"
    "walk(global.stage); found.sort().join('; ')";

class GnomeShellOverlay : public ShellWithExtension {
protected:
    void SetUp() override { start({}); }
    std::string actors() {
        const auto value = eval(kActors);
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    bool actors_become(const std::string& want) {
        return eventually([&] { return actors() == want; }, 30s);
    }
};

TEST_F(GnomeShellOverlay, FollowsParloxdsDictationAndAgents) {
    if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)";
    ASSERT_EQ(extension_state(), "1");
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    FakeHttpServer sidecar;
    DaemonHome home;

    // A Codex stand-in whose turn waits for the test's word.
    const fs::path project = home.root() / "project";
    const fs::path gate = home.root() / "gate";
    const fs::path codex = home.root() / "fake-codex";
    fs::create_directories(project);
    write_file(codex, "#!/bin/sh\ncat > /dev/null\n"
                      "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                      "echo '{\"type\":\"thread.started\",\"thread_id\":\"0e3c5a52-8d0f-4f53-9a5e-2b3c4d5e6f70\"}'\n"
                      "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\","
                      "\"text\":\"Done.\"}}'\n"
                      "echo '{\"type\":\"turn.completed\",\"usage\":{}}'\n");
    fs::permissions(codex, fs::perms::owner_all);
    fs::create_directories(home.root() / "config" / "parlox");
    write_file(home.root() / "config" / "parlox" / "config.toml",
               "[general]\nbackend = \"asr-sidecar\"\noverlay = true\nnotify = false\n"
               "[audio]\ndevice = \"nullA.monitor\"\n"
               "[overlay]\ntheme = \"cyan\"\nposition = \"bottom-left\"\n"
               "[agent_overlay]\ncorner = \"top-right\"\nstyle = \"face\"\n"
               "[asr-sidecar]\nurl = \"" + sidecar.url("/transcribe") + "\"\n"
               "[[agents]]\nname = \"coder\"\nharness = \"codex\"\ncommand = \"" + codex.string() +
                   "\"\ndir = \"" + project.string() + "\"\n");
    std::vector<std::string> env = home.env("info");
    env.insert(env.end(), {"WAYLAND_DISPLAY=" + shell_->wayland_display(), "XDG_SESSION_TYPE=wayland",
                           "XDG_CURRENT_DESKTOP=GNOME", "DBUS_SESSION_BUS_ADDRESS=" + shell_->bus_address(),
                           "PULSE_SERVER=" + pulse.server()});
    auto daemon = daemon::testing::start_parloxd(env);
    ASSERT_TRUE(daemon::testing::wait_until_serving(home.socket())) << daemon->read_all_stdout(1s);
    ASSERT_TRUE(daemon::testing::wait_for_line(*daemon, "GNOME overlay D-Bus broadcaster started"))
        << daemon->read_all_stdout(1s);
    EXPECT_EQ(actors(), "");

    // A dictation: the pill at the bottom left of the 1280 × 720 monitor, 16
    // in from its edges; its middle bar in cyan's recording colour.
    const auto toggled = daemon::testing::run_parlox({"toggle"}, home.parlox_env(), 30s);
    ASSERT_TRUE(toggled && toggled->success()) << (toggled ? toggled->err : toggled.error().full_text());
    EXPECT_EQ(toggled->out, "recording\n");
    ASSERT_TRUE(actors_become("parlox-pill 16,664 100x40")) << actors() << "\n" << shell_->log();
    std::string error;
    bool bar_seen = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !bar_seen && std::chrono::steady_clock::now() < deadline;) {
        const auto file = shell_->screenshot("pill", &error);
        if (!file) continue;
        const auto shot = overlay::testing::read_png(file->string(), error);
        ASSERT_TRUE(shot) << error;
        bar_seen = shot->at(16 + 50, 664 + 20) == Rgb8{0x22, 0xD3, 0xEE};
    }
    EXPECT_TRUE(bar_seen) << error;
    const auto cancelled = daemon::testing::run_parlox({"cancel"}, home.parlox_env(), 30s);
    ASSERT_TRUE(cancelled && cancelled->success()) << (cancelled ? cancelled->err : cancelled.error().full_text());
    EXPECT_TRUE(actors_become("")) << actors();

    // An agent's turn: the panel in the top-right corner of the work area
    // (below the top bar) while it works, gone after its finished row faded.
    const auto area = eval(
        "const m = imports.ui.main.layoutManager; const w = m.getWorkAreaForMonitor(m.primaryIndex); [w.x, w.y, "
        "w.width]");
    ASSERT_TRUE(area.is_array() && area.size() == 3) << area;
    const int x = area[0].get<int>() + area[2].get<int>() - 300 - 16;
    const int y = area[1].get<int>() + 16;
    const auto asked = daemon::testing::run_parlox({"agent", "coder", "--text", "build it"}, home.parlox_env(), 30s);
    ASSERT_TRUE(asked && asked->success()) << (asked ? asked->err : asked.error().full_text());
    ASSERT_TRUE(actors_become("parlox-agents " + std::to_string(x) + "," + std::to_string(y) + " 300x236"))
        << actors() << "\n" << daemon->read_all_stdout(1s);
    write_file(gate, "");
    EXPECT_TRUE(actors_become("")) << actors();

    // parloxd gone mid-dictation: the pill goes with it.
    const auto again = daemon::testing::run_parlox({"toggle"}, home.parlox_env(), 30s);
    ASSERT_TRUE(again && again->success()) << (again ? again->err : again.error().full_text());
    ASSERT_TRUE(actors_become("parlox-pill 16,664 100x40")) << actors();
    daemon->signal(SIGKILL);
    daemon->wait(5s);
    EXPECT_TRUE(actors_become("")) << actors();
    EXPECT_EQ(extension_state(), "1");
}

}  // namespace
}  // namespace parlox::testing
