// Stand-in until the Recordings screen is built: its state is kept, every
// key gives the empty outcome and nothing is drawn.
#include "cli/tui/screens/recordings.hpp"

#include "cli/tui/app.hpp"

namespace parlox::cli::tui {

RecordingsOutcome recordings_handle_key(RecordingsScreen& /*screen*/, Key /*key*/, bool /*summaries*/) { return {}; }

void recordings_reset(RecordingsScreen& screen) { screen = RecordingsScreen{}; }

// The stand-in reads again the recording the reader has open, while listed.
std::optional<std::string> recordings_take_list(RecordingsScreen& screen, RecordingsList list) {
    screen.loaded = true;
    screen.list = std::move(list);
    const std::size_t count = screen.list.entries.size();
    if (screen.cursor >= count) screen.cursor = count == 0 ? 0 : count - 1;
    if (!screen.open) return std::nullopt;
    for (const RecordingEntry& entry : screen.list.entries) {
        if (entry.id == *screen.open) return entry.id;
    }
    return std::nullopt;
}

void recordings_take_recording(RecordingsScreen& screen, LoadedRecording recording) {
    if (screen.open == recording.id) screen.reading = std::move(recording);
}

std::string recordings_reply_text(const RecordingsScreen& /*screen*/, const RecordingActionReply& reply) {
    if (!reply.reply.empty()) return reply.reply;
    return std::string(recording_action_verb(reply.action.request.action)) + " " + reply.action.label + ": done";
}

std::optional<std::string> recordings_action_finished(RecordingsScreen& screen, const RecordingActionReply& reply) {
    const std::string id = reply.action.request.id.value_or(std::string());
    screen.in_flight.erase(id);
    if (screen.open != id || reply.action.request.action == ipc::RecordingAction::Delete) return std::nullopt;
    return id;
}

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
