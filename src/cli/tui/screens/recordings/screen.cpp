// The Recordings screen's state: lists and contents as they arrive, the
// filter, the selection that survives reloads, the agent view's node numbers
// and the texts shown in place of a list or a transcript.
#include <algorithm>

#include "cli/tui/app.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

namespace {

// Bounds the memory spent on transcripts: storing a 17th recording's content drops the one stored
// longest ago.
constexpr std::size_t kCachedContents = 16;

// Two missing stamps count as equal, so an entry without a modification time still matches content
// loaded without one, and is not requested over and over.
bool same_stamp(const std::optional<Stamp>& a, const std::optional<Stamp>& b) { return a == b; }

bool passes(const RecordingEntry& entry, const std::string& filter) {
    if (filter.empty()) return true;
    // The words of the title, id, start label and speakers' names (never
    // their ids), joined at a separator the filter's word rule cuts at.
    std::string words = entry.title.value_or(std::string());
    words += ' ';
    words += entry.id;
    words += ' ';
    words += entry.started;
    for (const auto& speaker : entry.speakers) {
        words += ' ';
        words += speaker.second;
    }
    return words_match(filter, {words});
}

// Null when the list is loading or failed as well as for an unknown id. The pointer holds until
// screen.entries changes.
const RecordingEntry* find_entry(const RecordingsScreen& screen, std::string_view id) {
    if (screen.state != RecordingsListState::Loaded) return nullptr;
    for (const RecordingEntry& entry : screen.entries) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// Both naming stages have an id, so one generic visitor serves them. The view points into the
// dialog and must not outlive it.
std::string_view naming_id(const NamingDialog& dialog) {
    return std::visit([](const auto& d) -> std::string_view { return d.id; }, dialog);
}

}  // namespace

RecordingsScreen recordings_screen_new(bool recording_feature) {
    RecordingsScreen screen;
    screen.recording_feature = recording_feature;
    return screen;
}

// Starts the screen over, so the filter, cursor, reader and open dialogs go. What must outlast
// that is carried across: loaded contents, the ids of running requests, and the node numbers
// together with their counter, since a counter started again could hand out a number still in use.
void recordings_reset(RecordingsScreen& screen, bool recording_feature) {
    RecordingsScreen fresh = recordings_screen_new(recording_feature);
    fresh.cache = std::move(screen.cache);
    fresh.in_flight = std::move(screen.in_flight);
    fresh.node_numbers = std::move(screen.node_numbers);
    fresh.next_node = screen.next_node;
    screen = std::move(fresh);
}

// True while keys are text, in the filter or in a speaker's name; the speaker picker is reported
// by recordings_picker_open instead.
bool recordings_typing(const RecordingsScreen& screen) {
    return screen.filter_input || (screen.naming && std::holds_alternative<NamingName>(*screen.naming));
}

bool recordings_picker_open(const RecordingsScreen& screen) {
    return screen.naming && std::holds_alternative<NamingPick>(*screen.naming);
}

// Takes in a new list and then repairs what refers to the old one: the cursor, the reader and the
// naming dialog. Returns the content to load for the resulting target, if it is needed.
std::optional<ReaderContentRequest> apply_recording_list(RecordingsScreen& screen, RecordingsList list) {
    if (!list.error) {
        // Numbers of vanished recordings go, known ones stay and new ones take the next. With A=4,
        // B=5 and the counter at 6, a list of B and C gives B=5, C=6, and 4 is not used again.
        // Both steps read list.entries, so they come before it is moved away.
        std::erase_if(screen.node_numbers, [&](const auto& item) {
            return std::none_of(list.entries.begin(), list.entries.end(),
                                [&](const RecordingEntry& e) { return e.id == item.first; });
        });
        for (const RecordingEntry& e : list.entries) {
            if (!screen.node_numbers.contains(e.id)) screen.node_numbers.emplace(e.id, screen.next_node++);
        }
        screen.state = RecordingsListState::Loaded;
        screen.entries = std::move(list.entries);
        screen.error.clear();
    } else {
        // The old entries go, but the node numbers stay, so the recordings get the same numbers
        // when a later list succeeds.
        screen.state = RecordingsListState::Failed;
        screen.error = std::move(*list.error);
        screen.entries.clear();
    }
    refilter(screen);
    // After a failed list nothing is found, so this closes the reader and the next line closes the
    // naming dialog.
    if (screen.reader && !find_entry(screen, *screen.reader)) screen.reader.reset();
    if (screen.naming && !find_entry(screen, naming_id(*screen.naming))) screen.naming.reset();
    return reader_content_request(screen);
}

void store_reader_content(RecordingsScreen& screen, LoadedRecording loaded) {
    // Clears only the request with this stamp; one for a later state of the same recording stays
    // pending.
    std::erase_if(screen.pending, [&](const auto& p) { return p.first == loaded.id && same_stamp(p.second, loaded.stamp); });
    std::erase_if(screen.cache, [&](const CachedContent& c) { return c.id == loaded.id; });
    // loaded.id is moved from here, so this must follow the two removals that compare against it.
    // The removal above leaves one content per recording.
    screen.cache.push_back(CachedContent{std::move(loaded.id), loaded.stamp, std::move(loaded.content)});
    if (screen.cache.size() > kCachedContents) screen.cache.erase(screen.cache.begin());
}

const RecordingEntry* reader_entry(const RecordingsScreen& screen) {
    return screen.reader ? find_entry(screen, *screen.reader) : nullptr;
}

// Asks at most once per recording and stamp: content already cached or on its way gives none, so
// callers may ask after every key. A changed modification time matches neither, and so leads to a
// new request.
std::optional<ReaderContentRequest> reader_content_request(RecordingsScreen& screen) {
    const RecordingEntry* target = screen.reader ? reader_entry(screen) : selected_entry(screen);
    if (!target) return std::nullopt;
    const auto is_target = [&](const auto& id, const std::optional<Stamp>& stamp) {
        return id == target->id && same_stamp(stamp, target->modified);
    };
    if (std::any_of(screen.cache.begin(), screen.cache.end(),
                    [&](const CachedContent& c) { return is_target(c.id, c.stamp); })) {
        return std::nullopt;
    }
    if (std::any_of(screen.pending.begin(), screen.pending.end(),
                    [&](const auto& p) { return is_target(p.first, p.second); })) {
        return std::nullopt;
    }
    // Noted as pending on the assumption that the caller passes the request on. If the result were
    // dropped, later calls would keep returning none for this stamp.
    screen.pending.emplace_back(target->id, target->modified);
    return ReaderContentRequest{target->id, target->dir, target->modified};
}

// Indices into screen.entries, in list order; screen.cursor is a position in this result. If the
// filter passes entries 1 and 4, the result is {1, 4} and cursor 1 means entry 4. It is worked out
// afresh on each call, so nothing has to be kept in step.
std::vector<std::size_t> visible_indices(const RecordingsScreen& screen) {
    std::vector<std::size_t> shown;
    if (screen.state != RecordingsListState::Loaded) return shown;
    for (std::size_t i = 0; i < screen.entries.size(); ++i) {
        if (passes(screen.entries[i], screen.filter)) shown.push_back(i);
    }
    return shown;
}

const RecordingEntry* selected_entry(const RecordingsScreen& screen) {
    const std::vector<std::size_t> shown = visible_indices(screen);
    if (screen.cursor >= shown.size()) return nullptr;
    return &screen.entries[shown[screen.cursor]];
}

// Puts the cursor back on the remembered recording wherever it now stands, and remembers what the
// cursor ends on. Must run after each change to the entries, the filter or the cursor.
void refilter(RecordingsScreen& screen) {
    const std::vector<std::size_t> shown = visible_indices(screen);
    if (screen.remembered && !shown.empty()) {
        for (std::size_t pos = 0; pos < shown.size(); ++pos) {
            if (screen.entries[shown[pos]].id == *screen.remembered) {
                screen.cursor = pos;
                break;
            }
        }
    }
    // If the remembered recording is not shown, the old position is kept within the range: cursor
    // 5 with 3 rows left becomes 2.
    screen.cursor = shown.empty() ? 0 : std::min(screen.cursor, shown.size() - 1);
    if (shown.empty()) {
        // With no rows there is nothing to return to, so the list starts at its first row when
        // rows appear again.
        screen.remembered.reset();
    } else {
        screen.remembered = screen.entries[shown[screen.cursor]].id;
    }
}

// Prefers content of the entry's own stamp and otherwise falls back to an older one, so a
// transcript stays readable while its new state loads. The pointer leads into the cache and holds
// only until that changes.
const ReaderContent* cached_reader_content(const RecordingsScreen& screen, const RecordingEntry& entry) {
    const CachedContent* any = nullptr;
    for (auto it = screen.cache.rbegin(); it != screen.cache.rend(); ++it) {
        if (it->id != entry.id) continue;
        if (same_stamp(it->stamp, entry.modified)) return &it->content;
        if (!any) any = &*it;
    }
    return any ? &any->content : nullptr;
}

// Turns a node number into a cursor position. None for a recording the filter hides, even though
// it keeps its number.
std::optional<std::size_t> entry_position_for_node(const RecordingsScreen& screen, std::size_t number) {
    const std::vector<std::size_t> shown = visible_indices(screen);
    for (std::size_t pos = 0; pos < shown.size(); ++pos) {
        const auto found = screen.node_numbers.find(screen.entries[shown[pos]].id);
        if (found != screen.node_numbers.end() && found->second == number) return pos;
    }
    return std::nullopt;
}

// A title of only spaces counts as none, so the label is never a pair of quotes around nothing.
std::string entry_label(const RecordingEntry& entry) {
    if (entry.title && !utf8::trim(*entry.title).empty()) return "\"" + *entry.title + "\"";
    return entry.id;
}

// The text shown instead of the list, or none when there are rows to show. The cases go from the
// widest cause to the narrowest.
std::optional<WrappedText> recordings_empty_text(const App& app, std::size_t width) {
    const RecordingsScreen& screen = app.recordings;
    // Wrapping always gets at least one column, even when the area has no width.
    const std::size_t w = std::max<std::size_t>(width, 1);
    const auto wrapped = [&](std::string text, StyleKind kind) { return WrappedText{wrap_text(text, w), kind}; };
    if (!screen.recording_feature) {
        // The wording is ours: the build has no meeting recording at all.
        return wrapped("This parlox was built without meeting recording, so there are no recordings to list: use a "
                       "release build, or rebuild with recording on.",
                       Role::Warning);
    }
    switch (screen.state) {
    case RecordingsListState::Loading: return wrapped("looking...", Role::Dim);
    case RecordingsListState::Failed: return wrapped("cannot read the recordings: " + screen.error, Role::Error);
    case RecordingsListState::Loaded: break;
    }
    // Checked before the filter, because an empty list has no visible rows either and would be
    // blamed on the filter.
    if (screen.entries.empty()) {
        const auto& hotkeys = app.config.document.config().hotkeys;
        const std::optional<std::string> key = hotkeys ? hotkeys->recording : std::nullopt;
        // A blank hotkey counts as unset, so the text suggests binding one instead of showing
        // empty brackets.
        if (key && !utf8::trim(*key).empty()) {
            return wrapped("No recordings yet: parlox recording start, or your recording hotkey (" + *key + ")",
                           Role::Dim);
        }
        return wrapped("No recordings yet: parlox recording start, or bind one with [hotkeys] recording", Role::Dim);
    }
    if (visible_indices(screen).empty()) return wrapped("nothing matches /" + screen.filter, Role::Dim);
    return std::nullopt;
}

std::string recordings_status_text(const RecordingEntry& entry, const ReaderContent* content) {
    std::string e;
    // The recording's own error is added only if its content was read without failure; "no reply"
    // then gives "Transcription failed: no reply. r tries again."
    if (content && !content->failure && content->error) e = ": " + *content->error;
    switch (entry.phase) {
    case EntryPhase::Recording: return "Still recording: the transcript comes after the stop.";
    case EntryPhase::Queued: return "Queued for transcription.";
    case EntryPhase::Transcribing: return "Being transcribed.";
    case EntryPhase::Done: return "The transcript is empty.";
    case EntryPhase::Failed: return "Transcription failed" + e + ". r tries again.";
    case EntryPhase::Waiting: return "Waiting for the network" + e + ". r tries now.";
    }
    return {};
}

RecordingListSettings recordings_list_settings(const App& app) {
    RecordingListSettings settings;
    settings.config_file = app.paths.files.config;
    settings.data_home = app.paths.data_home;
    // An unset or empty HOME leaves settings.home at its default.
    if (const std::string* home = env_value(app.env, "HOME"); home && !home->empty()) settings.home = *home;
    return settings;
}

}  // namespace parlox::cli::tui
