// Stand-in until the Profiles screen is built: its state is kept, every key
// gives the empty outcome and nothing is drawn.
#include "cli/tui/screens/profiles.hpp"

namespace parlox::cli::tui {

ProfilesOutcome profiles_handle_key(ProfilesScreen& /*screen*/, Key /*key*/,
                                    const std::optional<std::string>& /*daemon_profile*/) {
    return {};
}

bool profiles_typing(const ProfilesScreen& screen) { return screen.name_input.has_value(); }

void profiles_render(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                     const DrawContext& /*context*/) {}

}  // namespace parlox::cli::tui
