// The agent's view of the interface: the node tree published on every pass of
// the loop, built afresh from the App each time, and the builders of rows and
// pickers the screens' views share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <agentbridge/node.hpp>
#include <tomldoc/value.hpp>

#include "cli/tui/app.hpp"
#include "cli/tui/theme.hpp"

namespace parlox::cli::tui {

using agentbridge::CheckState;
using agentbridge::NodeAction;
using agentbridge::NodeRole;
using agentbridge::ViewNode;

// What every builder reads.
struct ViewContext {
    const App& app;
    const GlyphSet& glyphs;
    bool no_dialog = true;
    // No dialog, and the top screen idle (plain keys or a list's keys):
    // nodes offer actions only then, so the person stays in charge.
    bool live = true;
};
ViewContext view_context(const App& app, const GlyphSet& glyphs);
// Texts as the screens draw them, without colour: what view builders read.
DrawContext view_draw_context(const GlyphSet& glyphs);

// The texts with `with` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view with);

// The actions when `flag` holds, else none.
std::vector<NodeAction> actions_if(bool flag, std::initializer_list<NodeAction> actions);

// head, screen, status, dialog (while open), back (off Home), quit.
std::vector<ViewNode> agent_view_tree(const App& app, const GlyphSet& glyphs = unicode_glyphs());
ViewNode screen_view_nodes(const ViewContext& context);
// The `screen` node's label: "Config", "Profile: work", ...
std::string screen_label(const App& app);
// The `head` value: the daemon's words, the profile and the unsaved count.
std::string head_summary(const App& app);

// The `save` button of a configuration form; mode 1 a profile's editor,
// 2 the Mic screen's device, else config.toml's.
ViewNode view_save_button(const ConfigScreen& form, std::uint8_t mode, bool live);
// A setup step's `choices` list: (caption, explanation) pairs.
ViewNode view_choices(const std::vector<std::pair<std::string, std::string>>& choices, std::size_t current, bool live);
// One line of a rendered transcript ("[00:01] Anna: words") as a turn node.
ViewNode view_transcript_turn(std::string_view line, std::size_t index);

// ---- Rows ----

// "note", "done", "warning", "error" by a notice's kind.
std::string_view notice_kind_label(Role role);
std::vector<ViewNode> home_row_nodes(std::size_t home_cursor, bool live);
ViewNode profile_row_node(const std::string& name, std::size_t place, const ProfileOverview& profiles,
                          const std::string& active, const std::optional<std::string>& daemon_profile,
                          std::size_t cursor, bool live);
// Labelled with the entry's time as the History screen shows it.
ViewNode history_row_node(const HistoryRow& entry, const std::string& key, std::size_t place, std::size_t cursor,
                          bool live, bool filter_typing);
// `duration` and `detail`: the Recordings screen's own texts.
ViewNode recording_row_node(const RecordingEntry& recording, std::size_t number, std::size_t place,
                            std::size_t cursor, bool live, std::optional<std::string> duration,
                            std::optional<std::string> detail);
// `entries`: the page's entry count, for pages that hold a list.
ViewNode section_row_node(std::string_view title, std::size_t place, std::size_t current, bool live,
                          std::optional<std::size_t> entries);

// "4.2s" below a minute, else "1m 05s".
std::string dictation_duration(double seconds);
// One key per entry: its time stamp's digits, ".2", ".3" for repeats (counted from the last entry).
std::vector<std::string> history_entry_keys(const std::vector<HistoryRow>& entries);
std::optional<std::string> active_profile_name(const App& app);
// The leaf settings that differ between two documents.
std::size_t count_changed_keys(const tomldoc::Table& a, const tomldoc::Table& b);
// From the first line that is not blank, the line breaks as spaces.
std::string one_line(std::string_view text);

// ---- Pickers ----

// The open picker as a dialog node: its filter, the options it shows, and a
// status line when there is something to say.
ViewNode picker_view_node(const Picker& picker, bool active, bool free_text);

}  // namespace parlox::cli::tui
