// The Recordings screen's keys and the five actions on a recording. An
// action becomes a request that the core sends to parloxd, after a
// confirmation where one is needed; the screen changes nothing in the store.
#include <algorithm>

#include "cli/tui/screens/recordings.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

namespace {

using ipc::RecordingAction;

// Stops at 0 because std::size_t would wrap: 3 rows down from the top, a page of 10 up gives 0,
// not a huge index.
std::size_t step_down(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

// The recording an action key works on: the open one while the reader is up, else the row under
// the cursor. Null when the list is not loaded or nothing is selected, and every caller checks for
// that. The pointer leads into screen.entries, so it is good only until the list changes.
const RecordingEntry* action_target(const RecordingsScreen& screen) {
    return screen.reader ? reader_entry(screen) : selected_entry(screen);
}

// Finds the entry again by the id a dialog kept, since a reload may have replaced the entries
// meanwhile. Null when the id is gone or the list is not loaded.
const RecordingEntry* entry_by_id(const RecordingsScreen& screen, std::string_view id) {
    if (screen.state != RecordingsListState::Loaded) return nullptr;
    for (const RecordingEntry& e : screen.entries) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// None for a recording of unknown length, so that the dialogs leave the duration out instead of
// showing a zero.
std::optional<std::string> duration_of(const RecordingEntry& entry) {
    if (!entry.duration_secs) return std::nullopt;
    return short_duration(static_cast<std::int64_t>(*entry.duration_secs));
}

RecordingsOutcome with_notice(Notice notice) {
    RecordingsOutcome out;
    out.notice = std::move(notice);
    return out;
}

// For actions that need no confirmation: the request goes straight into the outcome, without a
// dialog.
RecordingsOutcome send_now(const RecordingEntry& entry, RecordingAction action) {
    RecordingsOutcome out;
    out.action = recording_request(entry, action);
    return out;
}

// Refuses with a notice while the recording is still being made or transcribed; in the other
// phases it only opens the confirmation. The entry leaves the list later, in
// finish_recording_request, once the request has succeeded.
RecordingsOutcome delete_action(const RecordingsScreen& screen) {
    const RecordingEntry* entry = action_target(screen);
    if (!entry) return {};
    const std::string label = entry_label(*entry);
    switch (entry->phase) {
    case EntryPhase::Recording:
        return with_notice(warning_notice(
            label + " is being recorded: stop it first, or cancel it (parlox recording cancel), which deletes it"));
    case EntryPhase::Queued:
    case EntryPhase::Transcribing:
        return with_notice(warning_notice(label + " is being transcribed: delete it once that is done"));
    default: break;
    }
    RecordingsOutcome out;
    // The dialog carries the finished request, so a confirmation deletes the recording that was
    // the target when the key was pressed, even if the cursor or the list has moved since.
    out.dialog = dialog::DeleteRecording{
        recording_request(*entry, RecordingAction::Delete),
        delete_confirm_text(entry->title, entry->id, duration_of(*entry), entry->has_audio, entry->has_transcript,
                            entry->has_summary)};
    return out;
}

// Only a Done recording has a transcript to lose, so only that one is confirmed first; the other
// phases send the request at once. `summaries` says whether a new summary follows, and changes
// nothing but the dialog's text.
RecordingsOutcome retry_action(const RecordingsScreen& screen, bool summaries) {
    const RecordingEntry* entry = action_target(screen);
    if (!entry) return {};
    const std::string label = entry_label(*entry);
    // The missing-audio notice is limited to the phases in which no work is queued or running. A
    // recording in progress, queued or being transcribed passes this test whatever has_audio says.
    const bool settled =
        entry->phase == EntryPhase::Done || entry->phase == EntryPhase::Failed || entry->phase == EntryPhase::Waiting;
    if (settled && !entry->has_audio) {
        return with_notice(warning_notice(label + " has no audio left, so it cannot be transcribed again"));
    }
    if (entry->phase != EntryPhase::Done) return send_now(*entry, RecordingAction::Retry);
    const std::optional<std::string> duration = duration_of(*entry);
    std::vector<std::string> lines{
        "Transcribe " + label + (duration ? " (" + *duration + ")" : std::string()) + " again from its audio?",
        "This replaces its transcript and the speakers found in it. Names you gave follow their voices; one whose "
        "voice is not found again is dropped, and parlox says so."};
    if (summaries) {
        lines.emplace_back(
            "[recording] summary is on, so a new summary follows; it may retitle the recording unless you gave the "
            "title.");
    } else if (entry->has_summary) {
        lines.emplace_back("The summary stays, marked stale until you summarize it again.");
    }
    RecordingsOutcome out;
    out.dialog = dialog::RetryRecording{recording_request(*entry, RecordingAction::Retry), std::move(lines)};
    return out;
}

// Opens the first of two stages, the choice of a speaker; pick_stage_key then leads to the name
// input and name_stage_key sends the request. Needs a finished transcript with at least one
// speaker.
RecordingsOutcome name_action(RecordingsScreen& screen) {
    const RecordingEntry* entry = action_target(screen);
    if (!entry) return {};
    const std::string label = entry_label(*entry);
    if (entry->phase != EntryPhase::Done) {
        return with_notice(warning_notice(label + " has no transcript yet: name its speakers once it is transcribed"));
    }
    if (entry->speakers.empty()) return with_notice(info_notice(label + " has no speakers to name"));
    OptionList options;
    options.items = speaker_picker_items(entry->speakers);
    // Keeps copies of the id and label, not the entry's address, because the dialog stays open
    // across list reloads. apply_recording_list closes it if the id disappears.
    screen.naming = NamingPick{entry->id, label, picker_from_options("speaker", std::move(options), std::nullopt, false)};
    return {};
}

// The caller has already taken the dialog out of screen.naming, so each return closes it unless
// the dialog is put back first, as the last branch does after an editing key.
RecordingsOutcome name_stage_key(RecordingsScreen& screen, NamingName dialog, Key key) {
    if (key == key::Enter) {
        const std::string name(utf8::trim(text_input_value(dialog.input)));
        // The comparison uses the trimmed input, so adding only spaces around the name sends
        // nothing.
        if (name == dialog.current) return with_notice(info_notice(dialog.speaker + " keeps its name"));
        RecordingsOutcome out;
        RecordingRequest request;
        request.request.action = RecordingAction::Name;
        request.request.id = dialog.id;
        request.request.options.exact = true;
        request.request.options.speaker = dialog.speaker;
        // An empty name is sent as an empty string, not left unset; request_done_text words that
        // as the speaker having no name of yours.
        request.request.options.name = name;
        request.label = dialog.label;
        out.action = std::move(request);
        return out;
    }
    // Ends the naming altogether; it does not go back to the speaker list.
    if (key == key::Esc) return {};
    text_input_key(dialog.input, key);
    screen.naming = std::move(dialog);
    return {};
}

// `dialog` refers into screen.naming, so nothing may read it once naming is reset or given the
// next stage.
RecordingsOutcome pick_stage_key(RecordingsScreen& screen, Key key) {
    NamingPick& dialog = std::get<NamingPick>(*screen.naming);
    const PickerOutcome picked = picker_key(dialog.picker, key);
    switch (picked.kind) {
    case PickerOutcomeKind::Item: {
        std::string current;
        // Reads the speaker's name from the list as it is now, not as it was when the picker
        // opened. picked.text is the speaker's id, the value speaker_picker_items gave the row. An
        // entry or speaker not found leaves the name empty.
        if (const RecordingEntry* entry = entry_by_id(screen, dialog.id)) {
            for (const auto& [id, name] : entry->speakers) {
                if (id == picked.text) {
                    current = name;
                    break;
                }
            }
        }
        // Built in full before the assignment below, which destroys the NamingPick these values
        // are copied from.
        NamingName next{dialog.id, dialog.label, picked.text, current, text_input_selecting(current)};
        screen.naming = std::move(next);
        return {};
    }
    case PickerOutcomeKind::Cancelled: screen.naming.reset(); return {};
    // The picker stays open, so another row can be chosen.
    case PickerOutcomeKind::Unusable: return with_notice(warning_notice(picked.text));
    default: return {};
    }
}

// Applies the filter while it is typed: each editing key updates screen.filter and the list. Enter
// keeps the filter and closes the input, Esc closes it and drops the filter. Call it only while
// filter_input is set.
RecordingsOutcome filter_key(RecordingsScreen& screen, Key key) {
    TextInput& input = *screen.filter_input;
    if (key == key::Enter) {
        // Read before the reset below, because `input` refers to the value that the reset
        // destroys.
        screen.filter = std::string(utf8::trim(text_input_value(input)));
        screen.filter_input.reset();
    } else if (key == key::Esc) {
        screen.filter_input.reset();
        screen.filter.clear();
    } else {
        text_input_key(input, key);
        screen.filter = std::string(utf8::trim(text_input_value(input)));
    }
    // A changed filter can put another recording under the cursor, so the selection is settled
    // first and its content asked for after that.
    refilter(screen);
    RecordingsOutcome out;
    out.content = reader_content_request(screen);
    return out;
}

// Must name the same keys as move_cursor handles: one listed only here would be taken as a
// movement and leave the cursor where it is, and one listed only there would never reach it.
bool is_movement(Key key) {
    return key == key::Up || key == key::Down || key == key::First || key == key::Last || key == key::PageUp ||
           key == key::PageDown || key == key::HalfPageUp || key == key::HalfPageDown;
}

void scroll_reader(RecordingsScreen& screen, Key key) {
    screen.reader_scroll = scrolled_to(screen.reader_scroll, screen.reader_max_scroll, screen.reader_page, key);
}

// The cursor counts visible rows, not entries. Steps down may overshoot, since the clamp at the
// end brings them back: with 25 rows, a page down from 20 gives 30, then 24.
void move_cursor(RecordingsScreen& screen, Key key) {
    const std::size_t n = visible_indices(screen).size();
    // Avoids 0 - 1 on an empty list, which would wrap and let the cursor run free.
    const std::size_t last = n == 0 ? 0 : n - 1;
    std::size_t c = screen.cursor;
    if (key == key::Up) c = step_down(c, 1);
    else if (key == key::Down) c += 1;
    else if (key == key::First) c = 0;
    else if (key == key::Last) c = last;
    else if (key == key::PageUp) c = step_down(c, 10);
    else if (key == key::PageDown) c += 10;
    else if (key == key::HalfPageUp) c = step_down(c, 5);
    else if (key == key::HalfPageDown) c += 5;
    screen.cursor = std::min(c, last);
    // Has to come before refilter, which would otherwise find the old recording by its remembered
    // id and put the cursor back on it. With nothing remembered, refilter keeps the new position
    // and remembers its recording.
    screen.remembered.reset();
    refilter(screen);
}

}  // namespace

// The order of the checks decides who gets a key: the name input, the speaker picker and the
// filter input come first, so that a letter typed there is text and not an action. Movement,
// opening, closing and the action keys follow.
RecordingsOutcome recordings_handle_key(RecordingsScreen& screen, Key key, bool summaries) {
    if (screen.naming && std::holds_alternative<NamingName>(*screen.naming)) {
        // Moved out and cleared first, so that the dialog counts as closed unless name_stage_key
        // stores it again.
        NamingName dialog = std::move(std::get<NamingName>(*screen.naming));
        screen.naming.reset();
        return name_stage_key(screen, std::move(dialog), key);
    }
    if (screen.naming) return pick_stage_key(screen, key);
    if (screen.filter_input) return filter_key(screen, key);
    // Without the recording feature there is no list to act on, so Esc is the only key with an
    // effect.
    if (!screen.recording_feature) {
        RecordingsOutcome out;
        out.leave = key == key::Esc;
        return out;
    }
    RecordingsOutcome out;
    if (is_movement(key)) {
        // Scrolling leaves the target as it is, so no content is requested, unlike a move in the
        // list.
        if (screen.reader) {
            scroll_reader(screen, key);
            return out;
        }
        move_cursor(screen, key);
        out.content = reader_content_request(screen);
        return out;
    }
    if (key == key::Enter) {
        if (screen.reader) return out;
        if (const RecordingEntry* entry = selected_entry(screen)) {
            // Holds the id, so the reader stays on the same recording when a reload reorders the
            // list.
            screen.reader = entry->id;
            screen.reader_scroll = 0;
            // Starts without a real limit, so that the one left from the recording read before
            // does not cap this one.
            screen.reader_max_scroll = std::numeric_limits<std::size_t>::max();
            screen.reader_page = 10;
            screen.reader_visible.reset();
            out.content = reader_content_request(screen);
        }
        return out;
    }
    // Undoes one layer per press: the reader, then the filter, and only then the screen itself.
    // With a filter set and a recording open, leaving takes three presses.
    if (key == key::Esc) {
        if (screen.reader) {
            screen.reader.reset();
            screen.reader_visible.reset();
        } else if (!screen.filter.empty()) {
            screen.filter.clear();
            refilter(screen);
            out.content = reader_content_request(screen);
        } else {
            out.leave = true;
        }
        return out;
    }
    if (key == key::Filter) {
        // Starts from the filter in force, so it can be refined. The key does nothing in the
        // reader.
        if (!screen.reader) screen.filter_input = text_input_with(screen.filter);
        return out;
    }
    if (key == key::Delete) return delete_action(screen);
    if (key == key::Retry) return retry_action(screen, summaries);
    if (key == key::Copy) {
        const RecordingEntry* entry = action_target(screen);
        return entry ? send_now(*entry, RecordingAction::Copy) : out;
    }
    if (key == key::Name) return name_action(screen);
    if (key == key::Summarize) {
        const RecordingEntry* entry = action_target(screen);
        return entry ? send_now(*entry, RecordingAction::Summarize) : out;
    }
    return out;
}

// The label is worded now and travels with the request, so the result can still name a recording
// that a deletion has taken off the list.
RecordingRequest recording_request(const RecordingEntry& entry, RecordingAction action) {
    RecordingRequest request;
    request.request.action = action;
    request.request.id = entry.id;
    request.request.options.exact = true;
    request.label = entry_label(entry);
    return request;
}

std::string request_progress_text(const RecordingRequest& request) {
    const std::string& l = request.label;
    switch (request.request.action) {
    case RecordingAction::Retry: return "queueing " + l + " for transcription";
    case RecordingAction::Copy: return "copying the transcript of " + l;
    case RecordingAction::Name: return "naming a speaker of " + l;
    case RecordingAction::Summarize: return "queueing " + l + " for a summary";
    case RecordingAction::Delete: return "deleting " + l;
    default: return "asking parloxd";
    }
}

std::string request_done_text(const RecordingRequest& request) {
    const std::string& l = request.label;
    const ipc::RecordingOptions& o = request.request.options;
    switch (request.request.action) {
    case RecordingAction::Retry: return "queued " + l + " for transcription";
    case RecordingAction::Copy: return "copied the transcript of " + l;
    case RecordingAction::Name: {
        const std::string speaker = o.speaker.value_or(std::string());
        // Speaker S1 named Ann gives "S1 is now Ann"; an empty or absent name means the name was
        // taken away.
        if (o.name && !o.name->empty()) return speaker + " is now " + *o.name;
        return speaker + " has no name of yours now";
    }
    case RecordingAction::Summarize: return "queued " + l + " for a summary";
    case RecordingAction::Delete: return "deleted " + l;
    default: return "done";
    }
}

// Paired with finish_recording_request, which takes the id out again on success and on failure.
void mark_recording_busy(RecordingsScreen& screen, const std::string& id) { screen.in_flight.insert(id); }

std::optional<ReaderContentRequest> finish_recording_request(RecordingsScreen& screen, const RecordingRequest& request,
                                                             bool succeeded) {
    const std::string id = request.request.id.value_or(std::string());
    screen.in_flight.erase(id);
    if (succeeded && request.request.action == RecordingAction::Delete) {
        // An unset reader never equals an id, so this closes the reader only when it shows the
        // deleted recording.
        if (screen.reader == id) {
            screen.reader.reset();
            screen.reader_visible.reset();
        }
        std::erase_if(screen.entries, [&](const RecordingEntry& e) { return e.id == id; });
        screen.node_numbers.erase(id);
        // The deleted id is no longer found, so the cursor keeps its position and the row after it
        // moves up into it; after deleting the last of 3 rows, it goes from 2 to 1.
        refilter(screen);
    }
    return reader_content_request(screen);
}

// The id is the row's value because pick_stage_key looks the speaker up by it and the request
// names the speaker with it; the name is only shown.
std::vector<OptionItem> speaker_picker_items(const std::vector<std::pair<std::string, std::string>>& speakers) {
    std::vector<OptionItem> items;
    items.reserve(speakers.size());
    for (const auto& [id, name] : speakers) items.push_back(OptionItem{.value = id, .label = id, .description = name});
    return items;
}

std::string recordings_reply_text(const RecordingsScreen& /*screen*/, const RecordingActionReply& reply) {
    return request_done_text(reply.action);
}

std::string recordings_progress_text(const RecordingsScreen& /*screen*/, const RecordingRequest& action) {
    return request_progress_text(action);
}

}  // namespace parlox::cli::tui
