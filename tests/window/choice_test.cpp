/*
 * Checks which window tracker is created for a given environment and what is logged on the way.
 * The factory test runs a table of environments and compares the tracker's dynamic type and its
 * complete list of log lines, so a wrong choice, a missing warning and an extra line all fail. The
 * second test calls the two stub trackers directly and pins their fixed answers. No compositor has
 * to be running for either.
 */
#include <gtest/gtest.h>

#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "window/dbus.hpp"
#include "window/hyprland.hpp"
#include "window/log_lines.hpp"
#include "window/niri.hpp"
#include "window/noop.hpp"
#include "window/sway.hpp"
#include "window/tracker.hpp"

namespace parlox::window {
namespace {

using testing::EnvMap;

enum class Kind { Hyprland, Niri, Sway, Dbus, Noop };

// Finds the concrete type behind the interface by trying the casts in turn. A tracker of some
// other type also comes out as Noop, so for those rows the expected log lines are what confirms
// the path taken.
Kind kind_of(WindowTracker& t) {
    if (dynamic_cast<HyprlandTracker*>(&t)) return Kind::Hyprland;
    if (dynamic_cast<NiriTracker*>(&t)) return Kind::Niri;
    if (dynamic_cast<SwayTracker*>(&t)) return Kind::Sway;
    if (dynamic_cast<DbusTracker*>(&t)) return Kind::Dbus;
    return Kind::Noop;
}

constexpr const char* kNoop = "WARN parlox::window: could not detect compositor — window tracking disabled (using noop)";
// The desktop name goes in as the variable spells it, so "ubuntu:GNOME" is expected whole and not
// shortened to GNOME.
std::string dbus_warning(const std::string& desktop) {
    return "WARN parlox::window::dbus: " + desktop +
           " exposes no unprivileged focused-window query, so window tracking is off: focus is not restored after "
           "recording (text goes wherever focus ends up), and terminal detection never fires, which leaves the "
           "terminal-aware selection copy, the multi-line LLM guard, dictation's line-break folding and [input] "
           "terminal_classes inactive";
}

TEST(CreateWindowTracker, ChoosesFromTheEnvironmentInOrder) {
    struct Case {
        const char* what;
        EnvMap env;
        Kind kind;
        std::vector<std::string> lines;
    };
    const std::string hypr = "INFO parlox::window: detected Hyprland compositor for window tracking";
    const std::string niri = "INFO parlox::window: detected Niri compositor for window tracking";
    const std::string sway = "INFO parlox::window: detected Sway compositor for window tracking";
    const std::string x11 = "INFO parlox::window: detected X11 session for window tracking";
    // Logged when the session says x11 but DISPLAY is missing. Despite its last words the search
    // goes on: with XDG_CURRENT_DESKTOP set to GNOME the D-Bus stub is still chosen, and the noop
    // tracker comes only when no desktop matches either.
    const std::string no_display =
        "WARN parlox::window: failed to initialize X11 tracker: failed to connect to X11 display: DISPLAY is not "
        "set; falling back to noop";
    // Rows that set two variables pin the order of precedence. With both
    // HYPRLAND_INSTANCE_SIGNATURE and NIRI_SOCKET present, for example, Hyprland must win and its
    // line must be the only one logged.
    const Case cases[] = {
        {"nothing set", {}, Kind::Noop, {kNoop}},
        {"hyprland before sway", {{"HYPRLAND_INSTANCE_SIGNATURE", "abc"}, {"SWAYSOCK", "/s"}}, Kind::Hyprland, {hypr}},
        {"hyprland before niri", {{"HYPRLAND_INSTANCE_SIGNATURE", "abc"}, {"NIRI_SOCKET", "/n"}}, Kind::Hyprland, {hypr}},
        {"niri before sway", {{"NIRI_SOCKET", "/n"}, {"SWAYSOCK", "/s"}}, Kind::Niri, {niri}},
        {"an empty value counts", {{"HYPRLAND_INSTANCE_SIGNATURE", ""}, {"SWAYSOCK", "/s"}}, Kind::Hyprland, {hypr}},
        {"invalid UTF-8 does not", {{"HYPRLAND_INSTANCE_SIGNATURE", "\xff"}, {"SWAYSOCK", "/s"}}, Kind::Sway, {sway}},
        {"sway before an x11 session", {{"SWAYSOCK", "/s"}, {"XDG_SESSION_TYPE", "x11"}}, Kind::Sway, {sway}},
        {"X11 in capitals is no x11 session", {{"XDG_SESSION_TYPE", "X11"}, {"DISPLAY", ":0"}}, Kind::Noop, {kNoop}},
        {"ubuntu:GNOME", {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, Kind::Dbus,
         {"INFO parlox::window: detected ubuntu:GNOME desktop — window tracking is limited; using D-Bus stub",
          dbus_warning("ubuntu:GNOME")}},
        {"KDE", {{"XDG_CURRENT_DESKTOP", "KDE"}}, Kind::Dbus,
         {"INFO parlox::window: detected KDE desktop — window tracking is limited; using D-Bus stub",
          dbus_warning("KDE")}},
        {"XFCE", {{"XDG_CURRENT_DESKTOP", "XFCE"}}, Kind::Noop, {kNoop}},
        {"a desktop that is not UTF-8", {{"XDG_CURRENT_DESKTOP", "GNOME\xff"}}, Kind::Noop, {kNoop}},
        {"x11 without a display, on GNOME", {{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, Kind::Dbus,
         {x11, no_display,
          "INFO parlox::window: detected GNOME desktop — window tracking is limited; using D-Bus stub",
          dbus_warning("GNOME")}},
        {"x11 without a display, elsewhere", {{"XDG_SESSION_TYPE", "x11"}}, Kind::Noop, {x11, no_display, kNoop}},
    };
    for (const auto& c : cases) {
        // A new capture for each row, opened before the tracker is created, catches the lines
        // logged during creation and keeps out those of earlier rows.
        testing::LogCapture logs;
        auto tracker = create_window_tracker(testing::env_of(c.env));
        // Stops here on null, because the next check dereferences the tracker.
        ASSERT_TRUE(tracker) << c.what;
        EXPECT_EQ(kind_of(*tracker), c.kind) << c.what;
        // Compares whole lists, so the order of the lines counts too.
        EXPECT_EQ(testing::window_lines(logs), c.lines) << c.what;
    }
}

TEST(StubTrackers, AnswerEveryCallWithoutTouchingTheDesktop) {
    testing::LogCapture logs;
    NoopTracker noop;
    EXPECT_EQ(noop.focused_window(), "noop");
    EXPECT_TRUE(noop.focus_window("anything"));
    EXPECT_EQ(noop.focused_window_class(), std::nullopt);
    // The noop tracker stays silent; its one warning comes from the factory.
    EXPECT_TRUE(testing::window_lines(logs).empty());

    DbusTracker dbus("GNOME");
    EXPECT_EQ(dbus.focused_window(), "dbus-stub");
    EXPECT_TRUE(dbus.focus_window("dbus-stub"));
    // Any id is accepted, not just the one the stub handed out itself.
    EXPECT_TRUE(dbus.focus_window("42"));
    EXPECT_EQ(dbus.focused_window_class(), std::nullopt);
    // One line for each call, in call order, so the two focus calls give the same line twice. The
    // long warning is absent although the capture was already open when the tracker was built: it
    // is logged on the factory's path, not by the constructor.
    const std::vector<std::string> expected{
        "DEBUG parlox::window::dbus: GNOME window tracking not supported; returning a stub id",
        "DEBUG parlox::window::dbus: GNOME focus restoration not supported; skipping",
        "DEBUG parlox::window::dbus: GNOME focus restoration not supported; skipping",
        "DEBUG parlox::window::dbus: GNOME focused window class not supported; terminal detection stays off",
    };
    EXPECT_EQ(testing::window_lines(logs), expected);
}

}  // namespace
}  // namespace parlox::window
