// The state behind the tray item and what it shows: title, tooltip, icon
// variant and the menu as data. Pure apart from the actions' own callbacks;
// the bus side (item.*) asks these on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/activity_state.hpp"
#include "ipc/command.hpp"
#include "ipc/payloads.hpp"

namespace parlox::tray {

// The icon's seven looks, in this order.
enum class TrayIconVariant : std::uint8_t {
    Idle = 0,
    Dictating = 1,
    Transcribing = 2,
    Synthesizing = 3,
    Speaking = 4,
    Recording = 5,   // a meeting recording runs
    Processing = 6,  // a meeting recording is being processed
};
inline constexpr std::size_t kIconVariants = 7;

using CommandSink = std::function<void(ipc::Command)>;
using RestartFailed = std::function<void(std::string)>;
// Starts the daemon's restart; `failed` gets the error text if it fails.
using RestartFn = std::function<void(RestartFailed failed)>;
using NoticeFn = std::function<void(std::string title, std::string body)>;

struct TrayModel {
    // The displayed activity (the indicator channel).
    ipc::ActivityState state = ipc::ActivityState::Idle;
    // Of the recorder's status only the phase, start time and title are read.
    ipc::RecordingStatus recording;
    // Fixed for the item's life: a profile switch restarts the daemon.
    std::vector<std::string> profiles;
    std::optional<std::string> active_profile;

    // Never waits: a full queue drops the command with a warning.
    CommandSink commands;
    RestartFn restart;
    // Present only when [general] notify is on.
    std::optional<NoticeFn> notify;
    // Ends the daemon (SIGTERM to itself).
    std::function<void()> quit;
};

// "idle", "dictating", "transcribing", "synthesizing", "speaking".
std::string_view state_name(ipc::ActivityState state);

std::string tray_title(const TrayModel& model);
// The activity wins; idle shows the recorder's phase.
TrayIconVariant tray_icon_variant(const TrayModel& model);
// The recorder's line for menu and tooltip; none while the recorder is idle.
std::optional<std::string> tray_recording_text(const ipc::RecordingStatus& status);
// The tooltip's description (its title is "parlox").
std::string tray_tooltip(const TrayModel& model);

enum class MenuAction : std::uint8_t { None, RecordingToggle, RecordingCancel, Profile, Restart, Quit };

struct MenuEntry {
    enum class Kind : std::uint8_t { Item, Separator, Submenu, Radio };
    // Stable per entry whatever the state, so that a click on a layout the
    // host read before a change still means the same entry.
    std::int32_t id = 0;
    Kind kind = Kind::Item;
    std::string label;
    bool enabled = true;
    bool selected = false;  // a radio option
    MenuAction action = MenuAction::None;
    std::size_t option = 0;  // MenuAction::Profile: the option's index
    std::vector<MenuEntry> children;
};

// The menu, top to bottom, built afresh from the model.
std::vector<MenuEntry> tray_menu(const TrayModel& model);
// The entry with `id`, searched through the submenus.
const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& menu, std::int32_t id);

// A left click: `toggle`.
void tray_activate(const TrayModel& model);
// A click on an entry of the current menu; disabled entries do nothing.
void tray_menu_clicked(const TrayModel& model, const MenuEntry& entry);
void tray_restart(const TrayModel& model);
void tray_restart_failed(const std::optional<NoticeFn>& notify, const std::string& error);
void tray_quit(const TrayModel& model);

}  // namespace parlox::tray
