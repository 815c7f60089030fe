// Home, History and Profiles as the agent sees them: what each screen draws,
// with the actions an agent may take there.
#include <algorithm>

#include "cli/tui/form.hpp"
#include "cli/tui/screens/history.hpp"
#include "cli/tui/screens/history_keys.hpp"
#include "cli/tui/screens/home.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "cli/tui/tree/views.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;

// Null both before a status has arrived and when the status is of another kind, so callers test
// the result. The pointer goes into app.status and is good only until that is replaced.
const ipc::DaemonInfo* full_info(const App& app) {
    if (!app.status) return nullptr;
    const auto* info = std::get_if<daemon_status::Info>(&*app.status);
    return info ? &info->info : nullptr;
}

// The open dictation in full: the text goes out as one value, not cut to the part on screen, even
// though scroll is offered on it.
ViewNode dictation_node(const HistoryRow& row, bool live) {
    ViewNode pane = ViewNode("dictation", NodeRole::Pane).with_label("Dictation");
    pane.focused = live;
    pane.children.push_back(text_node(
        "when", "dictated", join_texts({row.time, duration_text(row.duration_secs), row.backend, row.language}, ", ")));
    ViewNode text = text_node("text", "text", row.text, true)
                        .with_description("scroll takes up or down, a page")
                        .with_actions(actions_if(live, {act::Scroll}));
    pane.children.push_back(std::move(text));
    return pane;
}

// Only an explicit false counts as off. A missing key or a value that is not a boolean gives false
// here, and no note is shown.
bool history_off_in_file(const App& app) {
    const tomldoc::Value* v = toml_get_path(app.config.document.loaded(), "general.history");
    return v && v->as_boolean() && !*v->as_boolean();
}

}  // namespace

// Drops the styles and puts nothing between the pieces, so any space between words must already be
// in them.
std::string joined_pieces(const StyledText& pieces) {
    std::string out;
    for (const StyledPiece& piece : pieces) out += piece.text;
    return out;
}

ViewNode text_node(std::string id, std::string label, std::string value, bool relayed) {
    ViewNode node = ViewNode(std::move(id), NodeRole::Text).with_label(std::move(label)).with_value(std::move(value));
    node.relayed = relayed;
    return node;
}

// First row of a window that holds the cursor, shared by the history and recordings lists. A
// cursor past the window's height sits on its last row: total 50, rows 20, cursor 30 gives 11. A
// cursor beyond the end is held to the last full window, so cursor 60 gives 30. rows must be at
// least 1, as rows - 1 is unsigned; both callers see to that.
std::size_t window_start(std::size_t total, std::size_t rows, std::size_t cursor) {
    if (total <= rows) return 0;
    const std::size_t start = cursor < rows - 1 ? 0 : cursor - rows + 1;
    return std::min(start, total - rows);
}

// For an input that is open for typing. no_dialog decides the focus and the actions together, so
// an input under a dialog is still listed but has neither.
ViewNode typed_input_node(std::string id, std::string label, std::string value, std::string description,
                          bool no_dialog) {
    ViewNode node = ViewNode(std::move(id), NodeRole::TextInput)
                        .with_label(std::move(label))
                        .with_value(std::move(value))
                        .with_description(std::move(description))
                        .with_actions(actions_if(no_dialog, {act::SetValue, act::Dismiss}));
    node.focused = no_dialog;
    return node;
}

std::vector<ViewNode> home_view_nodes(const ViewContext& context) {
    const App& app = context.app;
    std::vector<ViewNode> nodes;
    ViewNode screens = ViewNode("screens", NodeRole::List).with_label("Screens");
    // Written by hand and not counted from the children, so it must change along with the number
    // of rows home_row_nodes gives.
    screens.set_size = 6;
    screens.children = home_row_nodes(app.home_cursor, context.live);
    nodes.push_back(std::move(screens));
    ViewNode summary = ViewNode("summary", NodeRole::Pane).with_label("Summary");
    const bool failed = app.status && std::holds_alternative<daemon_status::Failed>(*app.status);
    for (const StatusRow& line : home_summary_lines(app, context.glyphs)) {
        // The id comes from the label, so two lines whose labels give the same slug would share an
        // id. The relayed mark also hangs on the label text: renaming "daemon" would lose it for a
        // failed status.
        summary.children.push_back(text_node("info-" + agentbridge::id_slug(line.label), line.label, joined_pieces(line.value),
                                             line.label == "daemon" && failed));
    }
    if (const ipc::DaemonInfo* info = full_info(app); info && info->profile_error) {
        summary.children.push_back(text_node("profile-error", "profile", *info->profile_error, true));
    }
    nodes.push_back(std::move(summary));
    return nodes;
}

std::vector<ViewNode> history_view_nodes(const ViewContext& context) {
    const App& app = context.app;
    const HistoryScreen& screen = app.history;
    std::vector<ViewNode> nodes;
    // An open dictation replaces the whole list view. An index past the end of the entries is
    // passed over, and the list is given instead.
    if (screen.open && *screen.open < screen.entries.size()) {
        nodes.push_back(dictation_node(screen.entries[*screen.open], context.live));
        return nodes;
    }
    const std::vector<std::size_t> shown = history_visible_entries(screen);
    // The order matters: before loading, the entries may be empty, and testing that first would
    // claim there are no dictations. The filter is blamed last, when entries exist but none is
    // shown.
    if (!screen.loaded) {
        nodes.push_back(text_node("message", "message", "looking..."));
    } else if (screen.error) {
        nodes.push_back(text_node("message", "message", "cannot read the history: " + *screen.error, true));
    } else if (screen.entries.empty()) {
        nodes.push_back(text_node("message", "message", "No dictations yet"));
    } else if (shown.empty()) {
        nodes.push_back(text_node("message", "message", "nothing matches /" + screen.filter));
    }
    if (history_off_in_file(app)) {
        nodes.push_back(text_node("note", "note", "History is off: new dictations are not kept."));
    }
    const bool typing = history_typing(screen);
    ViewNode list = ViewNode("dictations", NodeRole::List)
                        .with_label("Dictations")
                        .with_description("scroll takes up or down, a page")
                        .with_actions(actions_if(context.live, {act::Scroll}));
    list.set_size = static_cast<std::uint32_t>(shown.size());
    const std::size_t rows = std::max<std::size_t>(screen.list_rows_shown.value_or(20), 1);
    const std::size_t first = window_start(shown.size(), rows, screen.cursor);
    // Keys are made from all entries and looked up by entry index, while i is the place the cursor
    // is compared with. If the filter leaves entries 4 and 9, place 1 takes entries[9] and
    // keys[9].
    const std::vector<std::string> keys = history_entry_keys(screen.entries);
    for (std::size_t i = first; i < shown.size() && i < first + rows; ++i) {
        const HistoryRow& row = screen.entries[shown[i]];
        list.children.push_back(history_row_node(row, keys[shown[i]], i, screen.cursor, context.live, typing));
    }
    nodes.push_back(std::move(list));
    // filter_input is dereferenced here, so history_typing may be true only while it is set.
    if (typing) {
        nodes.push_back(typed_input_node("filter", "filter", text_input_value(*screen.filter_input),
                                         "enter keeps it, esc clears it", context.no_dialog));
    } else {
        nodes.push_back(ViewNode("filter", NodeRole::TextInput)
                            .with_label("filter")
                            .with_value(screen.filter)
                            .with_description("/: by the text")
                            .with_actions(actions_if(context.live, {act::Focus, act::SetValue})));
    }
    // Tests the entries and not the shown rows, so a filter that matches nothing leaves the button
    // in place. It is also there when the history could not be read.
    if (!screen.entries.empty() || screen.error) {
        nodes.push_back(ViewNode("clear", NodeRole::Button)
                            .with_label("Clear")
                            .with_description("C: clear the whole history, asking first")
                            .with_actions(actions_if(context.live, {act::Activate})));
    }
    return nodes;
}

std::vector<ViewNode> profiles_view_nodes(const ViewContext& context) {
    const App& app = context.app;
    const ProfilesScreen& screen = app.profiles;
    std::vector<ViewNode> nodes;
    if (const std::optional<Notice> note = profiles_daemon_note(app)) {
        const ipc::DaemonInfo* info = full_info(app);
        ViewNode node = ViewNode("daemon-note", NodeRole::Text).with_value(note->text);
        node.relayed = info && info->profile_error;
        nodes.push_back(std::move(node));
    }
    // Lets the code below read an overview before the list has arrived, with no null tests. It is
    // static so that the reference stays good and a present list is not copied.
    static const ProfileOverview none;
    const ProfileOverview& overview = screen.list ? *screen.list : none;
    const std::string active = overview.active.value_or("base");
    const std::optional<std::string> daemon = full_info(app) ? full_info(app)->profile : std::nullopt;
    const std::vector<std::string> names = profile_names(screen);
    // Holds the cursor to the last name: 3 names and a cursor of 7 give 2. The empty case is split
    // off because size() - 1 would wrap.
    const std::size_t cursor = std::min(screen.cursor, names.empty() ? 0 : names.size() - 1);
    ViewNode list = ViewNode("profiles", NodeRole::List).with_label("Profiles");
    list.set_size = static_cast<std::uint32_t>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        list.children.push_back(profile_row_node(names[i], i, overview, active, daemon, cursor, context.live));
    }
    nodes.push_back(std::move(list));

    const std::string name = selected_profile_name(screen);
    ViewNode pane = ViewNode("pane", NodeRole::Pane).with_label(name);
    const ProfileEntry* entry = nullptr;
    for (const ProfileEntry& e : overview.entries) {
        if (e.name == name) entry = &e;
    }
    // No entry of that name means the base config, which has no entry of its own to describe.
    if (!entry) {
        pane.children.push_back(ViewNode("pane-about", NodeRole::Text).with_value("The base config, which every profile goes over."));
    } else {
        // These nodes do not exclude one another: a broken profile still lists its ignored keys,
        // its notes and what it sets.
        if (entry->broken) pane.children.push_back(text_node("pane-error", "broken", *entry->broken, true));
        if (!entry->base_only.empty()) {
            pane.children.push_back(text_node("pane-dropped", "base only, ignored", join_texts(entry->base_only, ", "), true));
        }
        for (std::size_t i = 0; i < entry->problems.size(); ++i) {
            pane.children.push_back(text_node("note-" + std::to_string(i), "note", entry->problems[i]));
        }
        pane.children.push_back(text_node("pane-keys", "sets", join_texts(entry->keys, "\n"), true));
    }
    nodes.push_back(std::move(pane));
    nodes.push_back(ViewNode("new", NodeRole::Button)
                        .with_label("New")
                        .with_description("n: a new profile, its name typed")
                        .with_actions(actions_if(context.live, {act::Activate})));
    // The input is added after the list and pane, which stay in the tree while the name is typed.
    if (screen.name_input) {
        nodes.push_back(typed_input_node("input", "new profile", text_input_value(*screen.name_input),
                                         "1 to 32 of a-z, 0-9, - and _; enter makes it, esc cancels", context.no_dialog));
    }
    return nodes;
}

}  // namespace parlox::cli::tui
