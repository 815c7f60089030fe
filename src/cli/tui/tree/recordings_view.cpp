// The Recordings screen as the agent sees it: its message, the open recording
// with the transcript the reader shows, the list window around the cursor,
// its filter, and the speaker being named.
#include <algorithm>

#include "cli/tui/screens/recordings.hpp"
#include "cli/tui/tree/views.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;

// Indexed by the number of entry.phase in recording_node, so the words must keep the order of the
// phase enum. A number of 6 or more is past the table and reads as "done".
constexpr std::string_view kPhaseWords[] = {"recording", "queued", "processing", "done", "failed", "waiting"};
// The screen wraps its message; the agent reads it as one text.
constexpr std::size_t kMessageWidth = 400;
// Rows or turns before the screen has drawn them.
constexpr std::size_t kUndrawn = 20;

bool not_blank(const std::optional<std::string>& text) { return text && !utf8::trim(*text).empty(); }

// Gives the turns on screen, not the whole transcript: set_size carries the full count, and a
// child keeps its index in content.lines as the window moves.
ViewNode transcript_node(const RecordingsScreen& screen, const ReaderContent& content, bool live) {
    ViewNode pane = ViewNode("transcript", NodeRole::Pane)
                        .with_label("Transcript")
                        .with_description("scroll takes up or down, a page")
                        .with_actions(actions_if(live, {act::Scroll}));
    const std::size_t n = content.lines.size();
    pane.set_size = static_cast<std::uint32_t>(n);
    // The reader keeps the first and the last turn it drew.
    const std::size_t first = screen.reader_visible ? screen.reader_visible->first : 0;
    // The stored last turn is inclusive, so + 1 makes the end exclusive: a visible pair of 3 and 7
    // gives five turns. Before the first draw the range is 0 to 19.
    const std::size_t end = screen.reader_visible ? screen.reader_visible->second + 1 : kUndrawn;
    // The drawn range can reach past the lines held now. With 10 lines and a stored pair of 30 and
    // 40, stop and the start are both 10 and no turn is added.
    const std::size_t stop = std::min(n, end);
    for (std::size_t i = std::min(first, stop); i < stop; ++i) pane.children.push_back(view_transcript_turn(content.lines[i], i));
    return pane;
}

ViewNode recording_node(const RecordingsScreen& screen, const RecordingEntry& entry, bool live) {
    ViewNode pane = ViewNode("recording", NodeRole::Pane)
                        .with_label("Recording")
                        .with_actions(actions_if(live, {NodeAction::custom("retry"), NodeAction::custom("copy"),
                                                        NodeAction::custom("name"), NodeAction::custom("summarize"),
                                                        NodeAction::custom("delete")}));
    pane.focused = live;
    const bool titled = not_blank(entry.title);
    // titled picks the text and also the relayed mark: a title from the entry is relayed, the
    // view's own "(untitled)" is not.
    pane.children.push_back(text_node("title", "title", titled ? *entry.title : "(untitled)", titled));

    // Null means still reading, a failure means the read ended badly, and otherwise the lines and
    // summary can be used. loaded guards the backend, which is needed before the branches below
    // test the same states.
    const ReaderContent* content = recording_transcript_cache(screen, entry);
    const bool loaded = content && !content->failure;
    std::vector<std::string> info{entry.started};
    if (entry.duration_secs) info.push_back(recording_length_text(entry));
    const auto phase = static_cast<std::size_t>(entry.phase);
    info.emplace_back(phase < std::size(kPhaseWords) ? kPhaseWords[phase] : "done");
    if (loaded && content->backend) info.push_back(*content->backend);
    pane.children.push_back(text_node("info", "recording", join_texts(info, ", ")));

    std::vector<std::string> names;
    for (const auto& [id, name] : entry.speakers) names.push_back(name);
    pane.children.push_back(text_node("speakers", "speakers", join_texts(names, ", "), true));

    if (!content) {
        pane.children.push_back(ViewNode("reading", NodeRole::Status).with_value("reading..."));
    } else if (content->failure) {
        pane.children.push_back(text_node("error", "cannot read it", *content->failure, true));
    } else {
        if (content->summary) {
            pane.children.push_back(
                text_node("summary", content->summary_stale ? "summary, stale" : "summary", *content->summary, true));
        }
        ViewNode transcript = transcript_node(screen, *content, live);
        // With no lines the pane has set_size 0 and no turns, so this status is its one child.
        if (content->lines.empty()) {
            ViewNode empty = ViewNode("empty", NodeRole::Text).with_value(recordings_status_text(entry, content));
            empty.relayed = content->error.has_value();
            transcript.children.push_back(std::move(empty));
        }
        pane.children.push_back(std::move(transcript));
    }
    return pane;
}

ViewNode list_node(const RecordingsScreen& screen, const std::vector<std::size_t>& shown, bool live) {
    ViewNode list = ViewNode("recordings", NodeRole::List)
                        .with_label("Recordings")
                        .with_description("scroll takes up or down, a page")
                        .with_actions(actions_if(live, {act::Scroll}));
    const std::size_t n = shown.size();
    list.set_size = static_cast<std::uint32_t>(n);
    // A drawn height of 0 is raised to 1, which keeps a row in a list that has entries and keeps
    // rows - 1 in window_start from wrapping.
    const std::size_t rows = std::max<std::size_t>(screen.list_rows_drawn.value_or(kUndrawn), 1);
    const std::size_t start = window_start(n, rows, screen.cursor);
    // place counts positions in the filtered list, as the cursor does, and shown[place] is the
    // index in screen.entries. With 50 shown, 20 rows and the cursor on 30, places 11 to 30 are
    // listed.
    for (std::size_t place = start; place < std::min(n, start + rows); ++place) {
        const RecordingEntry& entry = screen.entries[shown[place]];
        const auto number = screen.node_numbers.find(entry.id);
        std::optional<std::string> length;
        if (entry.duration_secs) length = recording_length_text(entry);
        std::optional<std::string> detail;
        if (std::optional<StyledPiece> mark = recording_detail_text(entry)) detail = mark->text;
        list.children.push_back(recording_row_node(entry, number != screen.node_numbers.end() ? number->second : 0,
                                                   place, screen.cursor, live, std::move(length), std::move(detail)));
    }
    return list;
}

ViewNode filter_node(const RecordingsScreen& screen, const ViewContext& context) {
    if (!screen.filter_input) {
        return ViewNode("filter", NodeRole::TextInput)
            .with_label("filter")
            .with_value(screen.filter)
            .with_description("/: by title, id, speaker or date")
            .with_actions(actions_if(context.live, {act::Focus, act::SetValue}));
    }
    ViewNode node = typed_input_node("filter", "filter", text_input_value(*screen.filter_input),
                                     "enter keeps it, esc clears it", context.no_dialog);
    // Replaces the SetValue and Dismiss set by typed_input_node, to add Activate.
    node.actions = actions_if(context.no_dialog, {act::SetValue, act::Activate, act::Dismiss});
    return node;
}

}  // namespace

// An open reader takes the place of the message, list and filter; the naming node comes last in
// either case. If reader_entry gives null while reading, neither the recording nor the list is
// added.
std::vector<ViewNode> view_recordings_nodes(const ViewContext& context) {
    const App& app = context.app;
    const RecordingsScreen& screen = app.recordings;
    std::vector<ViewNode> nodes;
    const bool reading = screen.recording_feature && screen.reader.has_value();
    const RecordingEntry* open = reading ? reader_entry(screen) : nullptr;
    // Entries count as shown only once the list is loaded; in other states the list node is still
    // there, with set_size 0.
    const std::vector<std::size_t> shown =
        screen.state == RecordingsListState::Loaded ? visible_indices(screen) : std::vector<std::size_t>{};

    if (!reading) {
        if (std::optional<WrappedText> message = recordings_empty_text(app, kMessageWidth)) {
            ViewNode node = text_node("message", "message", join_texts(message->lines, " "),
                                      screen.recording_feature && screen.state == RecordingsListState::Failed);
            // The message takes the focus only when there is no row to hold it.
            node.focused = context.live && shown.empty();
            nodes.push_back(std::move(node));
        }
    }
    if (open) nodes.push_back(recording_node(screen, *open, context.live));
    if (!reading) {
        nodes.push_back(list_node(screen, shown, context.live));
        nodes.push_back(filter_node(screen, context));
    }
    if (screen.naming) {
        if (const auto* name = std::get_if<NamingName>(&*screen.naming)) {
            ViewNode input = typed_input_node("input", "name " + name->speaker, text_input_value(name->input),
                                              "enter names the speaker; empty clears the name you gave",
                                              context.no_dialog);
            input.relayed = true;
            input.actions = actions_if(context.no_dialog, {act::SetValue, act::Activate, act::Dismiss});
            nodes.push_back(std::move(input));
        } else {
            // std::get throws on a different alternative, so this branch relies on the variant
            // holding either NamingName or NamingPick. A third kind of naming step needs its own
            // test before it.
            nodes.push_back(picker_view_node(std::get<NamingPick>(*screen.naming).picker, context.no_dialog, true));
        }
    }
    return nodes;
}

}  // namespace parlox::cli::tui
