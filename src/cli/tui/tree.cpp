/*
 * Turns the app's current state into a tree of ViewNodes, so that an agent can read the screen and
 * act on it without the drawn picture. agent_view_tree takes one ViewContext and builds the
 * summary, the nodes of the top screen, the messages, an open dialog and the Back and Quit
 * buttons. Other builders each make one row, button, list or picker from the data handed to them.
 * State is read, not changed, so each call stands on its own. Where the `live` flag is off, nodes
 * are still listed but their actions and focus are held back.
 */
#include "cli/tui/tree.hpp"

#include <cmath>
#include <cstdio>
#include <map>

#include "cli/tui/form.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/screens/history_keys.hpp"
#include "cli/tui/tree/views.hpp"
#include "cli/tui/widgets/picker.hpp"
#include "ipc/activity_state.hpp"

namespace parlox::cli::tui {
namespace {

namespace act = agentbridge::action;

// A fixed list in place of std::isspace, which depends on the locale and is undefined for a
// negative char, as UTF-8 bytes can be.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space as one space, trimmed.
std::string squeeze(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (is_blank(c)) {
            // The space is owed, not written: leading blanks owe none because nothing precedes
            // them, and trailing ones are never paid. "  a \n b " becomes "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}


struct DialogChoice {
    std::string_view key;
    std::string_view caption;
};

struct DialogShape {
    std::string_view title;
    std::vector<DialogChoice> choices;
};

// `kind` is the dialog's index in the Dialog variant, so the cases have to be kept in the order of
// its alternatives. An index with no case gives a dialog with an empty title and no buttons, which
// can still be dismissed.
DialogShape dialog_shape(std::size_t kind) {
    switch (kind) {
    case 0: return {"Unsaved changes to config.toml", {{"w", "save"}, {"d", "discard"}}};
    case 1: return {"Unsaved changes to the profile", {{"w", "save"}, {"d", "discard"}}};
    case 2: return {"Keys", {}};
    case 3: return {"Delete this entry?", {{"d", "delete"}}};
    case 4: return {"Restart the daemon anyway?", {{"y", "restart"}, {"n", "no"}}};
    case 5: return {"The file changed on disk", {{"o", "overwrite"}, {"l", "load it (drops your edits)"}}};
    case 6: return {"Setup's answers are not written", {{"d", "drop them"}}};
    case 7: return {"Append this keybinding?", {{"y", "append"}, {"n", "no"}}};
    case 8: return {"The file changed since setup opened", {{"o", "write over it"}}};
    case 9: return {"The file changed on disk", {{"o", "write the device over it"}}};
    case 10: return {"Delete this recording?", {{"y", "delete"}, {"n", "keep"}}};
    case 11: return {"Transcribe this recording again?", {{"y", "retry"}, {"n", "keep"}}};
    case 12: return {"Clear the history?", {{"y", "clear"}, {"n", "keep"}}};
    case 13: return {"Delete this profile?", {{"y", "delete"}, {"n", "keep"}}};
    default: return {"", {}};
    }
}

// Whether answering `key` hands the terminal to the person's $EDITOR.
bool choice_opens_editor(const App& app, const Dialog& dialog, std::string_view key) {
    // Both unsaved dialogs carry what comes after the answer in `then`; saving and discarding both
    // go on to it, so either may open the editor.
    const auto leads_to_editor = [](const AfterWrite& then) { return std::holds_alternative<after::EditFile>(then); };
    if (const auto* d = std::get_if<dialog::UnsavedConfig>(&dialog)) return (key == "w" || key == "d") && leads_to_editor(d->then);
    if (const auto* d = std::get_if<dialog::UnsavedProfile>(&dialog)) return (key == "w" || key == "d") && leads_to_editor(d->then);
    if (std::holds_alternative<dialog::ConfigChangedOnDisk>(dialog)) {
        // This dialog's follow-up is not in the dialog but waits in app.after_write. Loading the
        // file from disk is not counted as leading to the editor.
        return key == "o" && app.after_write && leads_to_editor(*app.after_write);
    }
    return false;
}

const Theme& plain_theme() {
    // Built once at level None. The nodes take the text of drawn lines and drop the styles, so
    // colour would make no difference.
    static const Theme theme = theme_from_env(config::OverlayConfig{}, ColorLevel::None, 0);
    return theme;
}

ViewNode dialog_node(const App& app, const Dialog& dialog, const GlyphSet& glyphs) {
    const std::size_t kind = dialog.index();
    const DialogShape shape = dialog_shape(kind);
    const bool keys = kind == 2;
    std::vector<tuikit::Line> lines = dialog_lines(dialog, DrawContext{plain_theme(), glyphs}, 400);
    // The last drawn line repeats the keys, which the buttons below already state; the key list
    // has no such hint and keeps its last line.
    if (!keys && !lines.empty()) lines.pop_back();  // the key hint
    std::vector<std::string> texts;
    for (const tuikit::Line& line : lines) {
        std::string joined;
        for (const tuikit::Span& span : line.spans) joined += span.content;
        // Each line loses its padding and drawn gaps; blank lines are left out so join_texts adds
        // no stray separator.
        if (std::string text = squeeze(joined); !text.empty()) texts.push_back(std::move(text));
    }
    ViewNode question("question", NodeRole::Text);
    question.value = join_texts(texts, keys ? "; " : " ");
    question.relayed = kind == 10 || kind == 11;
    ViewNode node = ViewNode("dialog", NodeRole::Dialog).with_label(std::string(shape.title)).with_action(act::Dismiss);
    node.focused = true;
    node.children.push_back(std::move(question));
    for (const DialogChoice& choice : shape.choices) {
        ViewNode button = ViewNode("dialog-" + std::string(choice.key), NodeRole::Button).with_label(std::string(choice.caption));
        // The button is shown and explained but gets no Activate, because an agent pressing it
        // would hand the terminal to $EDITOR.
        if (choice_opens_editor(app, dialog, choice.key)) {
            button.description =
                "the " + std::string(choice.key) + " key; then $EDITOR opens, for the person at the keyboard";
        } else {
            button.description = "the " + std::string(choice.key) + " key";
            button.actions.push_back(act::Activate);
        }
        node.children.push_back(std::move(button));
    }
    return node;
}

ViewNode note_node(std::size_t index, const StyledPiece& note) {
    ViewNode node = ViewNode("notice-" + std::to_string(index), NodeRole::Text)
                        .with_label(std::string(notice_kind_label(note.kind.role())))
                        .with_value(note.text);
    node.relayed = true;
    return node;
}

ViewNode status_node(const App& app) {
    ViewNode node = ViewNode("status", NodeRole::Status).with_label("Messages");
    // One counter runs through the lists below, so the ids notice-0, notice-1 and so on stay
    // distinct. An id is a place, not an identity: when an earlier note goes, the later ones move
    // down.
    std::size_t index = 0;
    for (const StyledPiece& note : app.config_notes) node.children.push_back(note_node(index++, note));
    const Screen top = app.top();
    if (top == Screen::Profiles && app.profiles.list) {
        for (const std::string& warning : app.profiles.list->notes) {
            node.children.push_back(note_node(index++, StyledPiece{warning, Role::Warning}));
        }
    }
    if (top == Screen::ProfileConfig) {
        for (const StyledPiece& note : app.profile_notes) node.children.push_back(note_node(index++, note));
    }
    if (app.notice && !app.notice->text.empty()) {
        ViewNode line = ViewNode("status-line", NodeRole::Text)
                            .with_label(std::string(notice_kind_label(app.notice->kind.role())))
                            .with_value(app.notice->text);
        line.relayed = true;
        node.children.push_back(std::move(line));
    }
    return node;
}

ViewNode head_node(const App& app) {
    ViewNode node = ViewNode("head", NodeRole::Status).with_label("parlox").with_value(head_summary(app));
    if (app.status) {
        if (const auto* failed = std::get_if<daemon_status::Failed>(&*app.status)) {
            ViewNode why = ViewNode("daemon-error", NodeRole::Text).with_label("why").with_value(failed->error);
            why.relayed = true;
            node.children.push_back(std::move(why));
        }
    }
    return node;
}

std::string leaf_word_count(std::size_t n) { return std::to_string(n); }


}  // namespace

ViewContext view_context(const App& app, const GlyphSet& glyphs) {
    const bool no_dialog = !app.dialog.has_value();
    const InputMode mode = top_screen_mode(app);
    // `no_dialog` alone is enough for Quit, while `live` asks for one of these three input modes
    // as well. In the other modes the rows are listed without their actions.
    const bool idle = mode == InputMode::Normal || mode == InputMode::ListKeys || mode == InputMode::ProfileListKeys;
    return ViewContext{app, glyphs, no_dialog, no_dialog && idle};
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view with) {
    std::string out;
    for (const std::string& text : texts) {
        // The separator goes by what is already written: a leading empty text adds none, a later
        // one does. {"", "a", "", "b"} with ", " gives "a, , b", which is why dialog_node drops
        // empty lines beforehand.
        if (!out.empty()) out += with;
        out += text;
    }
    return out;
}

DrawContext view_draw_context(const GlyphSet& glyphs) { return DrawContext{plain_theme(), glyphs}; }

// An empty list is how a node says that it can be read but not used at the moment.
std::vector<NodeAction> actions_if(bool flag, std::initializer_list<NodeAction> actions) {
    if (!flag) return {};
    return std::vector<NodeAction>(actions);
}

std::string_view notice_kind_label(Role role) {
    switch (role) {
    case Role::Success: return "done";
    case Role::Warning: return "warning";
    case Role::Error: return "error";
    default: return "note";
    }
}

std::string head_summary(const App& app) {
    std::vector<std::string> words;
    // No status yet means that the daemon has not been heard from, which is kept apart from the
    // answers "not running" and "not answering".
    if (!app.status) {
        words.push_back("checking");
    } else if (const auto* info = std::get_if<daemon_status::Info>(&*app.status)) {
        const ipc::DaemonInfo& d = info->info;
        words.push_back(d.version.empty() ? "running" : "running " + d.version);
        words.push_back(d.state ? std::string(ipc::wire_name(*d.state)) : "unknown");
        if (d.recording == ipc::RecordingPhase::Recording) words.push_back("recording");
        if (d.recording == ipc::RecordingPhase::Processing) words.push_back("processing a recording");
        if (d.agent_turn) words.push_back("agent turn");
        if (d.busy) words.push_back("busy");
    } else if (const auto* bare = std::get_if<daemon_status::StateOnly>(&*app.status)) {
        words.push_back("running");
        words.push_back(std::string(ipc::wire_name(bare->state)));
        words.push_back("older than this parlox");
    } else if (std::holds_alternative<daemon_status::NotRunning>(*app.status)) {
        words.push_back("not running");
    } else {
        words.push_back("not answering");
    }
    if (auto profile = active_profile_name(app)) words.push_back("profile " + *profile);
    const Screen top = app.top();
    // Setup reports whether its answers are written, other screens how many keys differ from the
    // loaded document. The whole summary may read "not running, profile work, 3 unsaved".
    if (top == Screen::Setup && app.setup) {
        const SetupScreen& s = *app.setup;
        if (!setup_answers_written(s)) words.push_back("answers not written");
    } else {
        // The profile editor has a document of its own; on the other screens the count is for
        // config.toml, Home included.
        const ConfigScreen& editor = top == Screen::ProfileConfig && app.profile_config ? *app.profile_config : app.config;
        const std::size_t changed = count_changed_keys(editor.document.values(), editor.document.loaded());
        if (changed != 0) words.push_back(std::to_string(changed) + " unsaved");
    }
    return join_texts(words, ", ");
}

std::string screen_label(const App& app) {
    switch (app.top()) {
    case Screen::Home: return "Home";
    case Screen::Config: return "Config";
    case Screen::Setup: return app.setup ? "Setup: " + setup_step_help(*app.setup).title : "Setup";
    case Screen::Mic: return "Mic";
    case Screen::Recordings: return "Recordings";
    case Screen::Profiles: return "Profiles";
    case Screen::ProfileConfig: {
        const std::string name =
            app.profile_config && app.profile_config->profile ? app.profile_config->profile->name : std::string();
        return "Profile: " + name;
    }
    case Screen::History: return "History";
    }
    return "";
}

ViewNode screen_view_nodes(const ViewContext& context) {
    const App& app = context.app;
    ViewNode node = ViewNode("screen", NodeRole::Pane).with_label(screen_label(app));
    std::vector<ViewNode> children;
    switch (app.top()) {
    case Screen::Home: children = home_view_nodes(context); break;
    case Screen::Config: children = view_config_nodes(context, app.config, form_mode::Config); break;
    case Screen::Mic: {
        // The mic page is a form with two additions: the meter's nodes follow the form's and Save
        // comes last. It shares app.config with the Config screen, so both show the same edits.
        children = view_config_nodes(context, app.config, form_mode::Mic);
        for (ViewNode& n : view_mic_nodes(app.meter ? &*app.meter : nullptr)) children.push_back(std::move(n));
        children.push_back(view_save_button(app.config, form_mode::Mic, context.live));
        break;
    }
    case Screen::ProfileConfig:
        // Without its state the screen node is still returned, with no children.
        if (app.profile_config) children = view_config_nodes(context, *app.profile_config, form_mode::Profile);
        break;
    case Screen::Profiles: children = profiles_view_nodes(context); break;
    case Screen::History: children = history_view_nodes(context); break;
    case Screen::Recordings: children = view_recordings_nodes(context); break;
    case Screen::Setup:
        if (app.setup) children = view_setup_nodes(context, *app.setup);
        break;
    }
    node.children = std::move(children);
    return node;
}

std::vector<ViewNode> agent_view_tree(const App& app, const GlyphSet& glyphs) {
    // Taken once and handed down, so that what is usable is judged alike in the whole tree. An
    // open dialog turns off the screen's actions, Back and Quit, and leaves its own buttons and
    // Dismiss as the way on.
    const ViewContext context = view_context(app, glyphs);
    std::vector<ViewNode> nodes;
    nodes.push_back(head_node(app));
    nodes.push_back(screen_view_nodes(context));
    nodes.push_back(status_node(app));
    if (app.dialog) nodes.push_back(dialog_node(app, *app.dialog, glyphs));
    const Screen top = app.top();
    if (top != Screen::Home) {
        const bool downloading = top == Screen::Setup && app.setup && app.setup->download.has_value();
        nodes.push_back(ViewNode("back", NodeRole::Button)
                            .with_label("Back")
                            .with_description("Esc: back one level, and from the screen's top to Home")
                            .with_actions(actions_if(context.live && !downloading, {act::Activate})));
    }
    // Quit does not need `live`, so it stays usable in input modes that switch Back off.
    nodes.push_back(ViewNode("quit", NodeRole::Button)
                        .with_label("Quit")
                        .with_description("q: quit, asking first about unsaved edits")
                        .with_actions(actions_if(context.no_dialog, {act::Activate})));
    return nodes;
}

ViewNode view_save_button(const ConfigScreen& form, std::uint8_t mode, bool live) {
    // Decides whether there is anything to write, and each mode compares differently: 1 asks about
    // the profile's edits, 2 about audio.device alone, the rest about the whole configuration.
    bool something = false;
    if (mode == 1) {
        something = has_unsaved_changes(form);
    } else if (mode == 2) {
        const tomldoc::Value* edited = toml_get_path(form.document.values(), "audio.device");
        const tomldoc::Value* written = toml_get_path(form.document.loaded(), "audio.device");
        // Differs when the key is set on one side only, or set on both with unequal values; absent
        // on both sides is no change. The first test also guards the dereference of `written`:
        // once it is false, a non-null `edited` implies a non-null `written`.
        something = (edited == nullptr) != (written == nullptr) || (edited && !(*edited == *written));
    } else {
        // `write_unchanged` keeps Save usable even if no value differs.
        something = config_documents_differ(form) || form.write_unchanged;
    }
    ViewNode button = ViewNode("save", NodeRole::Button).with_label("Save");
    if (!something) {
        button.description = "nothing to save";
        button.disabled = true;
        return button;
    }
    button.description = mode == 1   ? "w: write the profile's file, then restart the daemon if it runs on it"
                         : mode == 2 ? "w: write [audio] device alone, then restart the daemon if idle"
                                     : "w: validate and write config.toml, then restart the daemon if idle";
    button.actions = actions_if(live, {act::Activate});
    return button;
}

ViewNode view_choices(const std::vector<std::pair<std::string, std::string>>& choices, std::size_t current, bool live) {
    ViewNode list = ViewNode("choices", NodeRole::List).with_label("Choices");
    list.set_size = 2;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        ViewNode item = ViewNode("choice-" + std::to_string(i), NodeRole::ListItem)
                            .with_label(choices[i].first)
                            .with_description(choices[i].second)
                            .with_actions(actions_if(live, {act::Select, act::Activate}));
        // Ids count from 0 and positions from 1. `selected` shows the current choice even in a
        // list that is not live, whereas focus is given up then.
        item.pos_in_set = static_cast<std::uint32_t>(i + 1);
        item.selected = i == current;
        item.focused = i == current && live;
        list.children.push_back(std::move(item));
    }
    return list;
}

// Splits off an optional [time] and an optional speaker. An opening bracket with no closing one
// gives no time and stays in the text.
ViewNode view_transcript_turn(std::string_view line, std::size_t index) {
    std::optional<std::string_view> time;
    std::string_view rest = line;
    if (line.starts_with('[')) {
        if (const auto close = line.find(']'); close != std::string_view::npos) {
            time = line.substr(1, close - 1);
            rest = line.substr(close + 1);
        }
    }
    std::optional<std::string_view> speaker;
    std::string_view words = rest;
    // Only a colon followed by a space ends a speaker, and the first one counts: "Ann: see: this"
    // gives Ann and "see: this", while "12:30 works" has no speaker.
    if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
        speaker = rest.substr(0, colon);
        words = rest.substr(colon + 2);
    }
    const std::string n = std::to_string(index);
    ViewNode turn = ViewNode("turn-" + n, NodeRole::Text).with_label(speaker ? std::string(*speaker) : "turn");
    // The label comes from the transcript only if a speaker was found; the word "turn" is supplied
    // here and not marked.
    turn.relayed = speaker.has_value();
    if (time) turn.description = "at " + std::string(*time);
    ViewNode said = ViewNode("words-" + n, NodeRole::Text).with_value(std::string(words));
    said.relayed = true;
    turn.children.push_back(std::move(said));
    return turn;
}

// ---- Rows ----

std::vector<ViewNode> home_row_nodes(std::size_t home_cursor, bool live) {
    static constexpr std::pair<std::string_view, std::string_view> rows[] = {
        {"setup", "Setup"}, {"config", "Config"},   {"mic", "Mic test"},
        {"recordings", "Recordings"}, {"profiles", "Profiles"}, {"history", "History"},
    };
    std::vector<ViewNode> nodes;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ViewNode row = ViewNode("home-" + std::string(rows[i].first), NodeRole::ListItem)
                           .with_label(std::string(rows[i].second))
                           .with_actions(actions_if(live, {act::Select, act::Activate}));
        row.pos_in_set = static_cast<std::uint32_t>(i + 1);
        row.selected = i == home_cursor;
        row.focused = i == home_cursor && live;
        nodes.push_back(std::move(row));
    }
    return nodes;
}

ViewNode profile_row_node(const std::string& name, std::size_t place, const ProfileOverview& profiles,
                          const std::string& active, const std::optional<std::string>& daemon_profile,
                          std::size_t cursor, bool live) {
    std::vector<std::string> tags;
    if (name == active) tags.push_back("active");
    const ProfileEntry* entry = nullptr;
    for (const ProfileEntry& e : profiles.entries) {
        if (e.name == name) entry = &e;
    }
    if (!entry) {
        // A name with no entry of its own is tagged as config.toml.
        tags.push_back("config.toml");
    } else if (entry->broken) {
        tags.push_back("broken");
    } else if (entry->keys.empty()) {
        tags.push_back("empty");
    } else if (entry->keys.size() == 1) {
        tags.push_back("1 key");
    } else {
        tags.push_back(std::to_string(entry->keys.size()) + " keys");
    }
    ViewNode row = ViewNode("profile-" + name, NodeRole::ListItem)
                       .with_label(name)
                       .with_value(join_texts(tags, ", "))
                       .with_description("activate switches parloxd to it; open edits it in Config");
    row.pos_in_set = static_cast<std::uint32_t>(place + 1);
    row.selected = place == cursor;
    row.focused = place == cursor && live;
    if (live) {
        row.actions = {act::Select, act::Activate, NodeAction::custom("open")};
        // Delete is not offered for base, for the active profile or for the one the daemon runs
        // on. With no daemon profile known the last comparison is true and holds nothing back.
        if (name != "base" && name != active && name != daemon_profile) row.actions.push_back(NodeAction::custom("delete"));
    }
    return row;
}

// Seconds under a minute keep one decimal; longer times are rounded before they are split, so
// 119.6 becomes 120 and prints as "2m 00s" and not as "1m 60s".
std::string dictation_duration(double seconds) {
    char buf[48];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", seconds);
        return buf;
    }
    const auto whole = static_cast<long long>(std::round(seconds));  // halves away from zero
    std::snprintf(buf, sizeof buf, "%lldm %02llds", whole / 60, whole % 60);
    return buf;
}

ViewNode history_row_node(const HistoryRow& entry, const std::string& key, std::size_t place, std::size_t cursor,
                          bool live, bool filter_typing) {
    ViewNode row = ViewNode("dict-" + key, NodeRole::ListItem)
                       .with_label(entry.when)
                       .with_value(entry.backend + ", " + dictation_duration(entry.duration_secs))
                       .with_actions(actions_if(live, {act::Select, act::Activate}))
                       .with_child(ViewNode("said-" + key, NodeRole::Text).with_value(one_line(entry.text)));
    row.pos_in_set = static_cast<std::uint32_t>(place + 1);
    row.selected = place == cursor;
    // While the filter is being typed in, the row gives up focus yet stays selected.
    row.focused = place == cursor && live && !filter_typing;
    return row;
}

ViewNode recording_row_node(const RecordingEntry& recording, std::size_t number, std::size_t place,
                            std::size_t cursor, bool live, std::optional<std::string> duration,
                            std::optional<std::string> detail) {
    static constexpr std::string_view phases[] = {"recording", "queued", "processing", "done", "failed", "waiting"};
    std::vector<std::string> parts;
    if (duration) parts.push_back(std::move(*duration));
    // The phase is used as an index, so the list above has to follow the order of the enum; a
    // value past its end is shown as "done".
    const auto phase = static_cast<std::size_t>(recording.phase);
    parts.push_back(std::string(phase < std::size(phases) ? phases[phase] : "done"));
    if (detail) parts.push_back(std::move(*detail));
    const std::string n = std::to_string(number);
    // A title made of blanks alone counts as none. A real title is passed on untouched and marked
    // as relayed; "(untitled)" is not.
    const bool titled = recording.title && !squeeze(*recording.title).empty();
    ViewNode title = ViewNode("title-" + n, NodeRole::Text).with_label("title").with_value(titled ? *recording.title : "(untitled)");
    title.relayed = titled;
    // The id is made from `number` and the position from `place`, so the two may differ.
    ViewNode row = ViewNode("rec-" + n, NodeRole::ListItem)
                       .with_label(recording.started)
                       .with_value(join_texts(parts, ", "))
                       .with_actions(actions_if(live, {act::Select, act::Activate, NodeAction::custom("retry"),
                                                       NodeAction::custom("copy"), NodeAction::custom("name"),
                                                       NodeAction::custom("summarize"), NodeAction::custom("delete")}))
                       .with_child(std::move(title));
    row.pos_in_set = static_cast<std::uint32_t>(place + 1);
    row.selected = place == cursor;
    row.focused = place == cursor && live;
    return row;
}

ViewNode section_row_node(std::string_view title, std::size_t place, std::size_t current, bool live,
                          std::optional<std::size_t> entries) {
    ViewNode row = ViewNode("section-" + agentbridge::id_slug(title), NodeRole::ListItem)
                       .with_label(std::string(title))
                       .with_actions(actions_if(live, {act::Select, act::Activate}));
    // Neither an unknown count nor a zero is shown.
    if (entries && *entries != 0) row.value = leaf_word_count(*entries);
    row.pos_in_set = static_cast<std::uint32_t>(place + 1);
    row.selected = place == current;
    row.focused = place == current && live;
    return row;
}

std::vector<std::string> history_entry_keys(const std::vector<HistoryRow>& entries) {
    std::vector<std::string> keys(entries.size());
    std::map<std::string, std::size_t> met;
    // Runs from the back so that an entry added at the front leaves the keys of the others as they
    // are. Of two entries whose time reads 10:42:07, the later in the list gets 104207 and the
    // earlier one 104207.2. `i-- > 0` ends the loop before the unsigned index is used past 0, also
    // for an empty list.
    for (std::size_t i = entries.size(); i-- > 0;) {
        std::string digits;
        for (const char c : entries[i].time) {
            if (c >= '0' && c <= '9') digits += c;
        }
        const std::size_t n = ++met[digits];
        keys[i] = n == 1 ? digits : digits + "." + std::to_string(n);
    }
    return keys;
}

std::optional<std::string> active_profile_name(const App& app) {
    // The daemon's own word comes first; the profile list is asked when the daemon gave no
    // information or named no profile.
    if (app.status) {
        if (const auto* info = std::get_if<daemon_status::Info>(&*app.status); info && info->info.profile) {
            return info->info.profile;
        }
    }
    if (app.profiles.list && app.profiles.list->active) return app.profiles.list->active;
    return std::nullopt;
}

// Walks both tables side by side like a merge, which needs them to iterate in key order. With {a =
// 1, t = {p = 1, q = 2}} against {a = 2, t = {p = 1}} it counts a and t.q, so 2.
std::size_t count_changed_keys(const tomldoc::Table& a, const tomldoc::Table& b) {
    static const tomldoc::Table empty;
    std::size_t count = 0;
    auto ia = a.begin();
    auto ib = b.begin();
    // A plain key on one side counts once, a table there by the leaves in it, found by comparing
    // with an empty table; an empty table therefore counts 0.
    const auto one_side = [&](const tomldoc::Value& v) {
        const tomldoc::Table* t = v.as_table();
        count += t ? count_changed_keys(*t, empty) : 1;
    };
    while (ia != a.end() || ib != b.end()) {
        if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
            one_side(ia++->second);
        } else if (ia == a.end() || ib->first < ia->first) {
            one_side(ib++->second);
        } else {
            const tomldoc::Table* ta = ia->second.as_table();
            const tomldoc::Table* tb = ib->second.as_table();
            // Two tables are compared key by key; a table against a plain value is one change,
            // whatever it holds.
            if (ta && tb) {
                count += count_changed_keys(*ta, *tb);
            } else if (!(ia->second == ib->second)) {
                count += 1;
            }
            ++ia;
            ++ib;
        }
    }
    return count;
}

std::string one_line(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Blank lines at the start are dropped; later ones still add their joining space.
    // "\n\nfirst\nsecond" gives "first second", and a text of blanks gives "".
    std::size_t first = 0;
    while (first < lines.size() && squeeze(lines[first]).empty()) ++first;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i != first) out += ' ';
        out += lines[i];
    }
    return out;
}

// ---- Pickers ----

ViewNode picker_view_node(const Picker& picker, bool active, bool free_text) {
    // The filtered entries, in display order. picker.cursor counts in this list, not in the full
    // set of options.
    const std::vector<PickerEntry> shown = picker_filtered(picker);
    ViewNode filter = ViewNode("picker-filter", NodeRole::TextInput)
                          .with_label("filter")
                          .with_value(text_input_value(picker.query))
                          .with_description("typing filters: each word starts a word of a value")
                          .with_actions(actions_if(active, {act::SetValue}));
    filter.focused = active;
    filter.relayed = free_text;
    ViewNode node = ViewNode("picker", NodeRole::Dialog)
                        .with_label(picker.title)
                        .with_actions(actions_if(active, {act::Dismiss}));
    node.set_size = static_cast<std::uint32_t>(shown.size());
    node.children.push_back(std::move(filter));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const PickerEntry& entry = shown[i];
        ViewNode option("", NodeRole::Option);
        std::string long_text;
        std::optional<std::string> own_value;
        bool disabled = false;
        switch (entry.kind) {
        case PickerEntry::Kind::Unset:
            option.id = "opt-unset";
            option.label = "unset";
            long_text = picker.options.unset_description.value_or(std::string());
            // Unset is the checked option when the picker has no current value.
            option.checked = picker.current ? CheckState::False : CheckState::True;
            break;
        case PickerEntry::Kind::Item: {
            const OptionItem& item = picker.options.items[entry.item];
            // Numbered by the place in the full list, so an option keeps its id while the filter
            // narrows what is shown; its position is counted among the shown ones.
            option.id = "opt-" + std::to_string(entry.item);
            option.label = item.label;
            long_text = item.description;
            if (item.detail) long_text += " (" + *item.detail + ")";
            if (item.value != item.label) own_value = item.value;
            option.checked = picker.current == item.value ? CheckState::True : CheckState::False;
            // A tagged item cannot be chosen: its reason replaces the description and its detail,
            // and it gets no actions below.
            if (item.tag) {
                disabled = true;
                long_text = item.reason;
            }
            break;
        }
        case PickerEntry::Kind::Typed:
            option.id = "opt-use";
            option.label = "use \"" + entry.typed + "\"";
            long_text = "the typed value";
            option.checked = CheckState::False;
            break;
        }
        // Where the long text goes depends on the picker. With free text it becomes the value and
        // the item's own value is dropped; otherwise it is the description beside that value.
        if (disabled) {
            option.disabled = true;
            option.description = std::move(long_text);
        } else if (free_text) {
            option.value = std::move(long_text);
        } else {
            option.value = std::move(own_value);
            option.description = std::move(long_text);
        }
        option.relayed = free_text;
        option.pos_in_set = static_cast<std::uint32_t>(i + 1);
        option.selected = i == picker.cursor;
        if (active && !disabled) option.actions = {act::Select, act::Activate};
        node.children.push_back(std::move(option));
    }
    std::optional<std::string> status;
    bool relayed = false;
    // At most one status: loading hides a failure text, and a failure hides the empty-list
    // message. The error alone is marked as relayed, since the other texts are fixed here.
    if (picker.options.state == ListState::Loading) {
        status = "looking...";
    } else if (picker.options.state == ListState::Failed) {
        status = picker.options.error;
        relayed = true;
    } else if (shown.empty()) {
        status = picker.options.typed_allowed ? "nothing listed: type a value" : "nothing matches";
    }
    if (status) {
        ViewNode line = ViewNode("picker-status", NodeRole::Status).with_value(std::move(*status));
        line.relayed = relayed;
        node.children.push_back(std::move(line));
    }
    return node;
}

}  // namespace parlox::cli::tui
