// The whole state of the terminal interface: the screen stack (Home always at
// its bottom), each screen's state, the one dialog, the notice, the last word
// from parloxd, what follows a pending write and the lines printed at the
// end. It changes only in handle_key and handle_event; both return the
// Effect the loop carries out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/dialog.hpp"
#include "cli/tui/effect.hpp"
#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/event.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/screen_kind.hpp"
#include "cli/tui/screens/config.hpp"
#include "cli/tui/screens/history.hpp"
#include "cli/tui/screens/mic.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "cli/tui/screens/setup.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli::tui {

// Where the interface's files are, and the folders as messages show them.
struct TuiPaths {
    ConfigPaths files;
    std::filesystem::path socket;
    std::string config_dir = "~/.config";       // shown
    std::string data_dir = "~/.local/share";    // shown
    std::optional<std::filesystem::path> data_home;
    std::optional<std::filesystem::path> state_home;
};
TuiPaths tui_paths(const EnvSnapshot& env);

// `path` with the home folder written as "~" (compared component by
// component); whole when it lies outside HOME or there is no HOME.
std::string home_display(const std::filesystem::path& path, const EnvSnapshot& env);

struct App {
    std::vector<Screen> stack;
    ConfigScreen config;  // config.toml's editor, for Config and Mic
    HistoryScreen history;
    std::optional<SetupScreen> setup;
    RecordingsScreen recordings;
    bool recordings_listable = true;  // this build records meetings
    ProfilesScreen profiles;
    std::optional<ConfigScreen> profile_config;
    std::size_t home_cursor = 1;
    std::optional<Notice> notice;
    std::optional<Dialog> dialog;
    std::optional<DaemonStatus> status;  // none yet
    std::optional<AfterWrite> after_write;
    std::vector<std::string> exit_lines;
    std::optional<std::string> exit_note;
    std::vector<StyledPiece> config_notes;
    std::vector<StyledPiece> profile_notes;
    std::vector<DownloadEntry> downloads;
    std::optional<std::string> highlight;
    std::optional<MicScreen> meter;
    std::uint64_t job_seq = 0;
    std::uint64_t meter_job = 0;
    std::chrono::steady_clock::time_point meter_began{};  // when meter_job started
    std::uint64_t tick = 0;
    TuiPaths paths;
    EnvSnapshot env;
    bool opened_for_setup = false;
    service::InitSystem init_system = service::InitSystem::None;
    bool quit_after_restart = false;
    bool restart_by_key = false;
    bool quit = false;
    // The profile a switch was asked for, until parloxd's answer comes.
    std::optional<std::string> switch_asked;
    // The pending switch's and the meter peak's clock; tests replace it.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

    // [Home] for setup (the wizard pushes itself once open), else [Home, Config].
    App(bool opened_for_setup, ConfigScreen config, TuiPaths paths, EnvSnapshot env, service::InitSystem init);

    Screen top() const;
};

// ---- State ----

InputMode top_screen_mode(const App& app);
bool has_unsaved_changes(const ConfigScreen& editor);
// A spinner turns, a test, a switch or a meter's first level waits: the loop
// ticks.
bool is_animating(const App& app);
// How long the loop waits for input when nothing comes.
std::chrono::milliseconds poll_timeout(const App& app);
// The status is a full info reply, or the daemon answers at all.
bool status_full(const App& app);
bool daemon_answers(const App& app);
bool daemon_not_running(const App& app);

void push_screen(App& app, Screen screen);
// Pops the top screen (never Home) and puts the home cursor on its row.
void pop_screen(App& app);

// The configuration whose [overlay] theme applies to the frame.
const config::Config& theme_config(const App& app);
// The whole frame; the size message alone below 60x18.
void draw_app(const App& app, tuikit::Buffer& buffer, const DrawContext& context);

// ---- Keys and events ----

Effect handle_event(App& app, AppEvent event);
Effect handle_terminal_key(App& app, const tuikit::KeyEvent& key);
// A key an agent sent, already translated.
Effect agent_key(App& app, Key key);
Effect handle_key(App& app, Key key);

Effect apply_config_outcome(App& app, ConfigOutcome outcome, EditorKind which);
Effect apply_setup_outcome(App& app, SetupOutcome outcome);
Effect apply_recordings_outcome(App& app, RecordingsOutcome outcome);
Effect apply_profiles_outcome(App& app, ProfilesOutcome outcome);
// Asked before every key: a key stops the wizard's read-aloud sample.
std::optional<Effect> setup_pending_outcome(App& app);

Effect save_config(App& app);
// What waited on the configuration's edits, once they are written or dropped.
Effect after_config_edits(const AfterWrite& then);
Effect edit_config_file(App& app);
Effect edit_profile_file(App& app);
Effect restart_daemon(App& app);
Effect open_mic(App& app);
Effect restart_meter(App& app, std::string device);
Effect open_recordings(App& app);
Effect ask_clear_history(App& app);
Effect save_device(App& app);
Effect save_profile(App& app);
Effect close_profile_editor(App& app);
void leave_profile_editor(App& app);
void select_profile(App& app, const std::string& name);
Effect open_history(App& app);
Effect open_profiles(App& app);
// `keep_notice`: the notice stays once the editor is open.
Effect open_profile_or_ask(App& app, const std::string& name, bool keep_notice = false);
// The wizard built on its documents and pushed.
Effect show_setup(App& app, SetupOpened opened);
// The main editor's record of the active profile, from the profiles list.
void refresh_active_profile(App& app);
// On a status reply: whether a pending profile switch ended.
bool check_pending_switch(App& app);
void meter_update(App& app, std::uint64_t job, const MeterReading& reading);

// ---- Dialogs ----

// The key goes to the dialog alone; it was taken out of the App first.
Effect dialog_handle_key(App& app, Dialog dialog, Key key);
// Drops the wizard and stops what it left running.
Effect leave_setup(App& app);
std::optional<Notice> clear_history_blocker(const App& app);
// Why the action cannot be sent now; none when it can.
std::optional<Notice> recording_action_allowed(const App& app, const RecordingRequest& action);
Effect send_recording_action(App& app, const RecordingRequest& action);

// The command that starts parloxd under the init system.
std::string_view start_hint(service::InitSystem init);
// "cannot " + verb + ": parloxd is not running. Start it with " + the
// init system's start command.
std::string not_running_text(std::string_view verb, service::InitSystem init);
// "retry", "name a speaker", ...: the verb of a recording action's refusals.
std::string_view recording_action_verb(ipc::RecordingAction action);

}  // namespace parlox::cli::tui
