// The Recordings screen: the list of meeting recordings, the transcript
// reader and the actions parloxd carries out on a recording. Until the
// screen is built, the stand-in keeps only what the core reads and writes,
// answers every key with the empty outcome and draws nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/tui/dialog.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/requests.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// One recording as the list shows it.
struct RecordingEntry {
    std::string id;
    std::string display;
    std::optional<double> length_secs;
    std::optional<std::string> title;
    std::uint8_t state = 3;  // 0 recording, 1 queued, 2 processing, 3 done, 4 failed, 5 waiting
    friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
};

// What the recordings loader read: the list, or why it could not.
struct RecordingsList {
    std::vector<RecordingEntry> entries;
    std::optional<std::string> error;
    friend bool operator==(const RecordingsList&, const RecordingsList&) = default;
};

// One recording read for the reader.
struct LoadedRecording {
    std::string id;
    std::optional<std::string> transcript;
    std::optional<std::string> error;
};

// parloxd's answer to a recording action.
struct RecordingActionReply {
    RecordingRequest action;
    std::optional<std::string> error;  // none: it worked
    std::string reply;                 // the reply's own words
};

struct RecordingsScreen {
    bool loaded = false;
    RecordingsList list;
    std::size_t cursor = 0;
    std::optional<std::string> open;  // the recording in the reader
    bool picker_open = false;
    bool typing = false;  // a speaker's name or the filter
    std::set<std::string, std::less<>> in_flight;  // ids with an action with parloxd
    std::optional<LoadedRecording> reading;        // the open recording as read
};

struct RecordingsOutcome {
    std::optional<Notice> notice;
    std::optional<Dialog> dialog;  // DeleteRecording, RetryRecording or another
    std::optional<std::string> open_reader;  // the recording to read
    std::optional<RecordingRequest> action;
    bool leave = false;
};

RecordingsOutcome recordings_handle_key(RecordingsScreen& screen, Key key, bool summaries);
void recordings_reset(RecordingsScreen& screen);
// A freshly loaded list; the recording to read next, when the state picks one.
std::optional<std::string> recordings_take_list(RecordingsScreen& screen, RecordingsList list);
void recordings_take_recording(RecordingsScreen& screen, LoadedRecording recording);
// A worked action's reply in the screen's words.
std::string recordings_reply_text(const RecordingsScreen& screen, const RecordingActionReply& reply);
// The action is no longer with parloxd; the recording to read again, if any.
std::optional<std::string> recordings_action_finished(RecordingsScreen& screen, const RecordingActionReply& reply);
// The reader's settings for a recording, from the configuration.
RecordingViewSettings recordings_view_settings(const App& app);
RecordingListSettings recordings_list_settings(const App& app);
// "retrying <label>...", the words while an action is with parloxd.
std::string recordings_progress_text(const RecordingsScreen& screen, const RecordingRequest& action);

void recordings_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
