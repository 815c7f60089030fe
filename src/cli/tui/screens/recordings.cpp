// Stand-in until the Recordings screen is built: its state is kept, every
// key gives the empty outcome and nothing is drawn.
#include "cli/tui/screens/recordings.hpp"

#include "cli/tui/app.hpp"

namespace parlox::cli::tui {

RecordingsOutcome recordings_handle_key(RecordingsScreen& /*screen*/, Key /*key*/, bool /*summaries*/) { return {}; }

void recordings_reset(RecordingsScreen& screen) { screen = RecordingsScreen{}; }

RecordingViewSettings recordings_view_settings(const App& app) {
    RecordingViewSettings settings;
    settings.folder = recordings_list_settings(app).folder;
    return settings;
}

RecordingListSettings recordings_list_settings(const App& /*app*/) { return {}; }

std::string recordings_progress_text(const RecordingsScreen& /*screen*/, const RecordingRequest& action) {
    return "asking parloxd about " + action.label + "...";
}

void recordings_render(const App& /*app*/, tuikit::Buffer& /*buffer*/, const tuikit::Rect& /*area*/,
                       const DrawContext& /*context*/) {}

}  // namespace parlox::cli::tui
