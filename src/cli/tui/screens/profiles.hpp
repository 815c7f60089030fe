// What the interface's core asks of the profile files (the overview of every
// profile, making and deleting one, and the switch while parloxd does not
// run: each call blocks, and the core runs it off the drawing) and the
// Profiles screen: base and every profile, what each sets and what is wrong
// with it. Its keys become requests the App carries out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/dialog.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/profile_overview.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "config/profile_files.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

using config::profile_delete;
using config::profile_switch;
using config::profile_write;

std::expected<ProfileOverview, std::string> list_profiles_for_tui(const config::ProfilePaths& paths,
                                                                  const EnvLookup& env = process_env_lookup());

struct App;

// A switch asked of parloxd and not yet seen through.
struct PendingSwitch {
    bool by_restart = false;  // the daemon's status was full when it began
    std::uint64_t started_at = 0;  // the daemon's start time before the switch
    std::string target;
    std::string before;
    std::chrono::steady_clock::time_point began;
};

struct ProfilesScreen {
    std::size_t cursor = 0;
    std::optional<ProfileOverview> list;  // none until the list job answered
    std::optional<std::string> error;     // the list job failed with this
    std::optional<TextInput> name_input;  // a new profile's name being typed
    std::optional<PendingSwitch> pending;
    std::optional<std::string> last_name;  // the name last asked for
    // A switch may have changed the active profile since the list was read:
    // what deletes a profile waits for the list to be read again.
    bool stale = false;
};

// parloxd's answer to a switch.
namespace switch_answer {
struct Failed {
    std::string error;
};
struct Switching {
    std::string name;
};
struct AlreadyOn {
    std::string name;
};
struct Restarting {};
struct Message {
    std::string text;
};
}  // namespace switch_answer
using ProfileSwitchAnswer = std::variant<switch_answer::Failed, switch_answer::Switching, switch_answer::AlreadyOn,
                                         switch_answer::Restarting, switch_answer::Message>;

enum class ProfileAction : std::uint8_t { Switch = 0, Open = 1, Make = 2, EditFile = 3, Nothing = 4 };

struct ProfilesOutcome {
    ProfileAction action = ProfileAction::Nothing;
    std::string name;
    std::optional<Notice> notice;
    std::optional<Dialog> dialog;  // DeleteProfile
    bool leave = false;
};

// "base", then every profile of the overview (only "base" before it).
std::vector<std::string> profile_names(const ProfilesScreen& screen);
inline constexpr auto& profile_list_names = profile_names;
inline constexpr auto& profile_row_names = profile_names;
// Moves the cursor (kept within the rows) and remembers the row's name.
void select_profile_row(ProfilesScreen& screen, std::size_t index);
// The row under the cursor; "base" past the rows.
std::string selected_profile_name(const ProfilesScreen& screen);
// A new overview (or the listing's error), the cursor kept on the same name.
void set_profiles_data(ProfilesScreen& screen, std::expected<ProfileOverview, std::string> data);
// How the daemon's profile relates to the chosen one, when they differ or
// the daemon reports a profile error.
std::optional<Notice> daemon_profile_notice(const App& app);
inline constexpr auto& profiles_daemon_note = daemon_profile_notice;

// `daemon_profile`: the profile the last full status names.
ProfilesOutcome profiles_handle_key(ProfilesScreen& screen, Key key, const std::optional<std::string>& daemon_profile);
bool profiles_typing(const ProfilesScreen& screen);

void profiles_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
