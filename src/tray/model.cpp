/*
 * Derives the tray's title, icon, tooltip and menu from a TrayModel and turns clicks back into
 * calls on the model's callbacks. Nothing here keeps state, so a change shows once the caller asks
 * again. The menu goes out as plain entries with an id and an action; find_menu_entry() leads from
 * an id back to its entry, and tray_menu_clicked() acts on it. Activity and recorder phase are
 * separate inputs, and the activity takes precedence in title and icon.
 */
#include "tray/model.hpp"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "parlox/version.hpp"

namespace parlox::tray {

namespace {

constexpr const char* kModelLog = "parlox::tray::service";

// Stable ids of the menu entries (0 is the root).
enum MenuId : std::int32_t {
    // Numbering runs on from 1, so kQuit is 10. An entry that tray_menu() leaves out keeps its
    // number; the others do not move up.
    kStatusLine = 1,
    kFirstSeparator,
    kRecorderLine,
    kRecordingToggle,
    kRecordingCancel,
    kRecordingSeparator,
    kProfileMenu,
    kProfileSeparator,
    kRestart,
    kQuit,
    // Profile options count up from here: "base" is 100, the first profile 101. Their number is
    // open, so a fixed id above 100 could collide with one.
    kFirstProfileOption = 100,
};

std::string local_hh_mm(const ipc::LocalTime& at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at.time));
    // localtime_r writes into this local tm, whereas localtime would use a static buffer shared
    // between threads. Five past nine reads "09:05".
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

MenuEntry item(std::int32_t id, std::string label, MenuAction action = MenuAction::None, bool enabled = true) {
    MenuEntry e;
    e.id = id;
    e.label = std::move(label);
    e.action = action;
    e.enabled = enabled;
    return e;
}

MenuEntry separator(std::int32_t id) {
    MenuEntry e;
    e.id = id;
    e.kind = MenuEntry::Kind::Separator;
    return e;
}

// "base", then the profiles in list order.
std::vector<std::string> profile_options(const TrayModel& model) {
    // "base" has index 0, so the model's first profile has index 1. tray_menu() stores this index
    // and tray_menu_clicked() looks it up in a list built again here, so the order must stay the
    // same for both.
    std::vector<std::string> options{"base"};
    options.insert(options.end(), model.profiles.begin(), model.profiles.end());
    return options;
}

void send(const TrayModel& model, ipc::Command command) {
    // Calling an empty std::function throws, so a model without a sink drops the command silently.
    if (model.commands) model.commands(std::move(command));
}

}  // namespace

std::string_view state_name(ipc::ActivityState state) {
    switch (state) {
        case ipc::ActivityState::Idle: return "idle";
        case ipc::ActivityState::Recording: return "dictating";
        case ipc::ActivityState::Transcribing: return "transcribing";
        case ipc::ActivityState::Synthesizing: return "synthesizing";
        case ipc::ActivityState::Speaking: return "speaking";
    }
    return "idle";
}

std::string tray_title(const TrayModel& model) {
    // The recorder shows in the title only while the activity is Idle: speaking during a recording
    // gives "parlox: speaking", and the recorder's line is left to the tooltip and menu.
    if (model.state == ipc::ActivityState::Idle) {
        if (model.recording.phase == ipc::RecordingPhase::Recording) return "parlox: recording mic and system audio";
        if (model.recording.phase == ipc::RecordingPhase::Processing) return "parlox: processing recording";
    }
    return "parlox: " + std::string(state_name(model.state));
}

TrayIconVariant tray_icon_variant(const TrayModel& model) {
    // Recording in ActivityState is dictation and gives Dictating; the recorder's own Recording
    // phase, looked at only after Idle, gives the Recording icon.
    switch (model.state) {
        case ipc::ActivityState::Recording: return TrayIconVariant::Dictating;
        case ipc::ActivityState::Transcribing: return TrayIconVariant::Transcribing;
        case ipc::ActivityState::Synthesizing: return TrayIconVariant::Synthesizing;
        case ipc::ActivityState::Speaking: return TrayIconVariant::Speaking;
        case ipc::ActivityState::Idle: break;
    }
    switch (model.recording.phase) {
        case ipc::RecordingPhase::Recording: return TrayIconVariant::Recording;
        case ipc::RecordingPhase::Processing: return TrayIconVariant::Processing;
        case ipc::RecordingPhase::Idle: break;
    }
    return TrayIconVariant::Idle;
}

std::optional<std::string> tray_recording_text(const ipc::RecordingStatus& status) {
    switch (status.phase) {
        case ipc::RecordingPhase::Idle: return std::nullopt;
        case ipc::RecordingPhase::Processing: return std::string("Processing recording...");
        case ipc::RecordingPhase::Recording: break;
    }
    std::string line = "Recording mic and system audio";
    // Start time and title are each added only when there: with both, the line reads like
    // "Recording mic and system audio since 14:05 (Standup)".
    if (status.started_at) line += " since " + local_hh_mm(*status.started_at);
    if (status.title && !status.title->empty()) line += " (" + *status.title + ")";
    return line;
}

std::string tray_tooltip(const TrayModel& model) {
    std::string text;
    switch (model.state) {
        case ipc::ActivityState::Idle: text = "Idle, ready to dictate"; break;
        case ipc::ActivityState::Recording: text = "Dictating..."; break;
        case ipc::ActivityState::Transcribing: text = "Transcribing..."; break;
        case ipc::ActivityState::Synthesizing: text = "Synthesizing\u2026"; break;
        case ipc::ActivityState::Speaking: text = "Reading aloud\u2026"; break;
    }
    // Unlike the title, the tooltip carries the recorder's line during other activities too,
    // between the activity and the profile.
    if (auto line = tray_recording_text(model.recording)) text += "\n" + *line;
    if (model.active_profile) text += "\nprofile: " + *model.active_profile;
    return text;
}

std::vector<MenuEntry> tray_menu(const TrayModel& model) {
    std::vector<MenuEntry> menu;
    menu.push_back(item(kStatusLine, fmt::format("parlox v{}: {}", kVersion, state_name(model.state)),
                        MenuAction::None, false));
    menu.push_back(separator(kFirstSeparator));
    if (auto line = tray_recording_text(model.recording)) {
        menu.push_back(item(kRecorderLine, *line, MenuAction::None, false));
    }
    const bool recording = model.recording.phase == ipc::RecordingPhase::Recording;
    menu.push_back(item(kRecordingToggle,
                        recording ? "Stop recording and transcribe" : "Start recording (mic + system audio)",
                        MenuAction::RecordingToggle));
    if (recording) menu.push_back(item(kRecordingCancel, "Cancel recording and delete it", MenuAction::RecordingCancel));
    menu.push_back(separator(kRecordingSeparator));
    if (!model.profiles.empty()) {
        MenuEntry submenu = item(kProfileMenu, "Profile");
        submenu.kind = MenuEntry::Kind::Submenu;
        const auto options = profile_options(model);
        // With no active profile, or one that is not in the list, "base" is marked. The search
        // stops at the first match, so one option is selected even if a name occurs twice.
        std::size_t selected = 0;
        if (model.active_profile) {
            for (std::size_t i = 0; i < options.size(); ++i) {
                if (options[i] == *model.active_profile) {
                    selected = i;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < options.size(); ++i) {
            MenuEntry option = item(kFirstProfileOption + static_cast<std::int32_t>(i), options[i], MenuAction::Profile);
            option.kind = MenuEntry::Kind::Radio;
            option.selected = i == selected;
            option.option = i;
            submenu.children.push_back(std::move(option));
        }
        menu.push_back(std::move(submenu));
        menu.push_back(separator(kProfileSeparator));
    }
    menu.push_back(item(kRestart, "Restart Daemon", MenuAction::Restart));
    menu.push_back(item(kQuit, "Quit", MenuAction::Quit));
    return menu;
}

// Depth first: an entry is compared before its children. The pointer leads into `menu`, so it is
// valid only while that vector lives unchanged. Id 0, the root, is in no menu from tray_menu() and
// gives nullptr.
const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& menu, std::int32_t id) {
    for (const auto& e : menu) {
        if (e.id == id) return &e;
        if (const auto* inner = find_menu_entry(e.children, id)) return inner;
    }
    return nullptr;
}

void tray_activate(const TrayModel& model) {
    log::debug(kModelLog, "tray activated (left-click): toggle");
    send(model, ipc::cmd::Toggle{});
}

void tray_menu_clicked(const TrayModel& model, const MenuEntry& entry) {
    if (!entry.enabled) return;
    switch (entry.action) {
        case MenuAction::None: return;
        case MenuAction::RecordingToggle:
            send(model, ipc::cmd::Recording{.action = ipc::RecordingAction::Toggle});
            return;
        case MenuAction::RecordingCancel:
            send(model, ipc::cmd::Recording{.action = ipc::RecordingAction::Cancel});
            return;
        case MenuAction::Profile: {
            const auto options = profile_options(model);
            if (entry.option < options.size()) send(model, ipc::cmd::SwitchProfile{.name = options[entry.option]});
            return;
        }
        case MenuAction::Restart: tray_restart(model); return;
        case MenuAction::Quit: tray_quit(model); return;
    }
}

void tray_restart(const TrayModel& model) {
    log::info(kModelLog, "tray: restart requested");
    if (!model.restart) return;
    // The callback holds a copy of notify and no reference to the model, since it may be called
    // after tray_restart() has returned and the model is gone.
    model.restart([notify = model.notify](const std::string& error) { tray_restart_failed(notify, error); });
}

void tray_restart_failed(const std::optional<NoticeFn>& notify, const std::string& error) {
    log::warn(kModelLog, "tray: restart failed: {}", error);
    // Two checks: the optional may be absent, and the function inside it may be empty, which would
    // throw when called. The warning above is written in either case.
    if (notify && *notify) (*notify)("parlox", "Daemon restart failed: " + error);
}

void tray_quit(const TrayModel& model) {
    log::info(kModelLog, "tray: quit requested, shutting down");
    if (model.quit) model.quit();
}

}  // namespace parlox::tray
