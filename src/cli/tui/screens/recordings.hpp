// The Recordings screen: the meeting recordings, newest first, with a word
// filter, a preview of the selected one, a full-height reader, and the
// actions parloxd carries out on a recording. The screen never writes the
// store: the list and the contents come from background jobs, every change
// goes to the daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/dialog.hpp"
#include "cli/tui/keys.hpp"
#include "cli/tui/requests.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "ipc/payloads.hpp"
#include "recording/delete_question.hpp"
#include "tuikit/buffer.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui {

struct App;

// What a row reports, in this order.
enum class EntryPhase : std::uint8_t { Recording = 0, Queued = 1, Transcribing = 2, Done = 3, Failed = 4, Waiting = 5 };

// One recording as the list shows it.
struct RecordingEntry {
    std::string id;
    std::filesystem::path dir;
    std::string started;  // "Mar  5 09:30" in the stored offset; "Mar  5 2025" another year
    std::optional<std::uint64_t> duration_secs;
    std::optional<std::string> title;  // as stored
    std::vector<std::pair<std::string, std::string>> speakers;  // (id, name), in order
    std::optional<Stamp> modified;
    std::size_t spoken = 0;  // speakers who speak in the transcript
    bool has_summary = false;
    bool summary_stale = false;
    bool summary_pending = false;
    bool summarizing = false;
    bool has_audio = false;
    bool has_transcript = false;
    EntryPhase phase = EntryPhase::Done;
    friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
};

// What the recordings loader read: the list, or why it could not.
struct RecordingsList {
    std::vector<RecordingEntry> entries;
    std::optional<std::string> error;
    friend bool operator==(const RecordingsList&, const RecordingsList&) = default;
};

// One recording as the preview and the reader show it, or why it did not read.
struct ReaderContent {
    std::optional<std::string> failure;
    std::vector<std::string> lines;  // "[HH:MM:SS] Name: text"
    std::optional<std::string> backend;
    std::optional<std::string> summary;  // only when not blank
    std::optional<std::string> error;
    bool summary_stale = false;
    friend bool operator==(const ReaderContent&, const ReaderContent&) = default;
};

// The content job's answer.
struct LoadedRecording {
    std::string id;
    std::optional<Stamp> stamp;
    ReaderContent content;
};

// parloxd's answer to a recording action.
struct RecordingActionReply {
    RecordingRequest action;
    std::optional<std::string> error;  // none: it worked
    std::string reply;                 // the reply's own words
};

// Naming a speaker: first the speaker is picked, then the name typed.
struct NamingPick {
    std::string id;
    std::string label;
    Picker picker;
};
struct NamingName {
    std::string id;
    std::string label;
    std::string speaker;
    std::string current;
    TextInput input;
};
using NamingDialog = std::variant<NamingPick, NamingName>;

struct CachedContent {
    std::string id;
    std::optional<Stamp> stamp;
    ReaderContent content;
};

enum class RecordingsListState : std::uint8_t { Loading, Failed, Loaded };

struct RecordingsScreen {
    RecordingsListState state = RecordingsListState::Loading;
    std::string error;                    // when Failed
    std::vector<RecordingEntry> entries;  // when Loaded, newest first
    std::string filter;                   // trimmed; empty: none
    std::optional<std::string> remembered;
    std::optional<TextInput> filter_input;
    std::optional<std::string> reader;  // the recording open in the reader
    std::size_t reader_scroll = 0;
    std::optional<NamingDialog> naming;
    std::vector<CachedContent> cache;  // oldest first, at most 16
    std::vector<std::pair<std::string, std::optional<Stamp>>> pending;
    std::set<std::string, std::less<>> in_flight;  // ids with a request with parloxd
    std::map<std::string, std::size_t, std::less<>> node_numbers;
    std::size_t next_node = 1;
    std::size_t cursor = 0;
    // Written by every draw of the reader, read by its keys and the agent view.
    mutable std::size_t reader_max_scroll = std::numeric_limits<std::size_t>::max();
    mutable std::size_t reader_page = 10;
    mutable std::optional<std::pair<std::size_t, std::size_t>> reader_visible;
    // Written by every draw of the list: the rows it had room for.
    mutable std::optional<std::size_t> list_rows_drawn;
    bool recording_feature = true;
};

struct RecordingsOutcome {
    std::optional<Notice> notice;
    std::optional<Dialog> dialog;  // DeleteRecording or RetryRecording
    std::optional<ReaderContentRequest> content;
    std::optional<RecordingRequest> action;
    bool leave = false;
};

// ---- State ----

RecordingsScreen recordings_screen_new(bool recording_feature);
// On opening: the list loads afresh; the content cache, the node numbers and
// the requests with parloxd stay.
void recordings_reset(RecordingsScreen& screen, bool recording_feature = true);
bool recordings_typing(const RecordingsScreen& screen);
bool recordings_picker_open(const RecordingsScreen& screen);

std::optional<ReaderContentRequest> apply_recording_list(RecordingsScreen& screen, RecordingsList list);
void store_reader_content(RecordingsScreen& screen, LoadedRecording loaded);
std::optional<ReaderContentRequest> reader_content_request(RecordingsScreen& screen);
std::vector<std::size_t> visible_indices(const RecordingsScreen& screen);
const RecordingEntry* selected_entry(const RecordingsScreen& screen);
// The recording the reader shows, looked up in the list.
const RecordingEntry* reader_entry(const RecordingsScreen& screen);
void refilter(RecordingsScreen& screen);
const ReaderContent* cached_reader_content(const RecordingsScreen& screen, const RecordingEntry& entry);
std::optional<std::size_t> entry_position_for_node(const RecordingsScreen& screen, std::size_t number);
// The quoted title when it is not blank, else the id.
std::string entry_label(const RecordingEntry& entry);

struct WrappedText {
    std::vector<std::string> lines;
    StyleKind kind;
};
std::optional<WrappedText> recordings_empty_text(const App& app, std::size_t width);
std::string recordings_status_text(const RecordingEntry& entry, const ReaderContent* content);
// "45s", "2m", "1h 05m" (the command line's words too).
using recording::short_duration;

// ---- Keys and actions ----

RecordingsOutcome recordings_handle_key(RecordingsScreen& screen, Key key, bool summaries);
RecordingRequest recording_request(const RecordingEntry& entry, ipc::RecordingAction action);
using recording::delete_confirm_text;
// The command line's `recording delete` question, from the record and its folder.
std::string delete_prompt_for_cli(const recording::RecordingMeta& meta, const std::filesystem::path& folder);
std::string request_progress_text(const RecordingRequest& request);
std::string request_done_text(const RecordingRequest& request);
void mark_recording_busy(RecordingsScreen& screen, const std::string& id);
std::optional<ReaderContentRequest> finish_recording_request(RecordingsScreen& screen, const RecordingRequest& request,
                                                             bool succeeded);
std::vector<OptionItem> speaker_picker_items(const std::vector<std::pair<std::string, std::string>>& speakers);

// The core's words for an answered or started request.
std::string recordings_reply_text(const RecordingsScreen& screen, const RecordingActionReply& reply);
std::string recordings_progress_text(const RecordingsScreen& screen, const RecordingRequest& action);
RecordingListSettings recordings_list_settings(const App& app);

// ---- Drawing ----

void recordings_render(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);
tuikit::Line reader_header(const RecordingEntry& entry, const ReaderContent* content, const DrawContext& context);
std::vector<tuikit::Line> transcript_paragraph(std::string_view line, std::size_t width, const DrawContext& context);
std::optional<StyledPiece> row_mark(const RecordingEntry& entry);
std::vector<KeyHint> recordings_hints(const RecordingsScreen& screen);

// ---- Data (on the jobs' threads) ----

// "%b %e %H:%M" in the start's stored offset when its year is now's, else "%b %e %Y".
std::string start_time_label(const ipc::LocalTime& started, const ipc::LocalTime& now);
using RecordingStatusQuery = std::function<std::optional<ipc::RecordingStatus>()>;
struct ListingCacheBox;  // the list thread's header cache
std::shared_ptr<ListingCacheBox> listing_cache_new();
RecordingsList list_recordings_for_tui(const std::filesystem::path& folder, const ipc::LocalTime& now,
                                       const RecordingStatusQuery& status, ListingCacheBox& cache);
ReaderContent load_reader_content(const std::filesystem::path& folder);

// The names other parts of the interface know these by.
inline constexpr auto& load_recording_for_tui = load_reader_content;
inline constexpr auto& recordings_selected = entry_position_for_node;
inline constexpr auto& recording_detail_text = row_mark;
inline constexpr auto& recording_transcript_cache = cached_reader_content;
inline std::string recording_length_text(const RecordingEntry& entry) {
    return entry.duration_secs ? short_duration(static_cast<std::int64_t>(*entry.duration_secs)) : std::string();
}

}  // namespace parlox::cli::tui
