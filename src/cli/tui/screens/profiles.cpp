/*
 * Keeps a list of base and the profiles, turns keys into outcomes for the caller to carry out, and
 * draws the list with a detail pane when there is width for it. Row 0 is base and row i is entry i
 * - 1, a mapping that the cursor, the names and the drawing all share. set_profiles_data brings in
 * each new listing and finds the cursor's row again by name, since indices shift when profiles
 * come and go. While name_input is set, keys go to the typed name and not to the list. Nothing
 * here touches the profile files.
 */
#include "cli/tui/screens/profiles.hpp"

#include <algorithm>
#include <array>

#include "cli/tui/app.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/row.hpp"
#include "config/profile_names.hpp"
#include "unitext/utf8.hpp"
#include "unitext/width.hpp"

namespace parlox::cli::tui {

using tuikit::Line;
using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;
using tuikit::Span;

namespace {

// PageUp and PageDown move by this fixed number of rows, whatever height the pane has.
constexpr std::size_t kPage = 10;
const std::string kNameHint =
    "a name: 1 to " + std::to_string(config::kMaxProfileName) + " of a-z, 0-9, - and _";

// The pointer goes into screen.list and is dangling once the list is replaced or reset. Without a
// list nothing is found.
const ProfileEntry* entry_named(const ProfilesScreen& screen, std::string_view name) {
    if (!screen.list) return nullptr;
    for (const ProfileEntry& entry : screen.list->entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// The entry under the cursor; none on base or before the list.
const ProfileEntry* cursor_entry(const ProfilesScreen& screen) {
    // Row 0 has no entry, so the last valid cursor equals the entry count: with 3 entries, cursor
    // 3 gives entries[2] and cursor 4 gives none.
    if (!screen.list || screen.cursor == 0 || screen.cursor > screen.list->entries.size()) return nullptr;
    return &screen.list->entries[screen.cursor - 1];
}

// "base" covers two cases: no list yet, and a list that names no active profile.
std::string active_name(const ProfilesScreen& screen) {
    if (screen.list && screen.list->active) return *screen.list->active;
    return "base";
}

// What is wrong with a typed name, or none.
std::optional<std::string> name_refusal(const ProfilesScreen& screen, std::string_view name) {
    // The form of the name is judged before duplicates. The duplicate check sees only the loaded
    // list, which is why the New key is turned down until there is one.
    if (std::optional<std::string> refused = config::validate_profile_name(name)) return refused;
    if (entry_named(screen, name)) return "there is a profile named " + std::string(name) + " already";
    return std::nullopt;
}

// White space around the name is dropped only in this copy; the input keeps what was typed.
std::string typed_name(const TextInput& input) {
    return std::string(unitext::trim_white_space(text_input_value(input)));
}

// Needs name_input to be set, which profiles_handle_key checks before it calls this.
ProfilesOutcome name_key(ProfilesScreen& screen, Key key) {
    ProfilesOutcome out;
    // Esc ends only the typing. The outcome's leave stays false, so the screen remains open.
    if (key == key::Esc) {
        screen.name_input.reset();
        out.notice = info_notice("no profile made");
        return out;
    }
    const std::string name = typed_name(*screen.name_input);
    if (key == key::Enter) {
        // A refused name leaves the input open, with its text, to be corrected.
        if (std::optional<std::string> refused = name_refusal(screen, name)) {
            out.notice = error_notice(std::move(*refused));
            return out;
        }
        // The name was copied out above, so the input can be dropped before the name goes into the
        // request.
        screen.name_input.reset();
        out.action = ProfileAction::Make;
        out.name = name;
        return out;
    }
    text_input_key(*screen.name_input, key);
    // Read again because the key may have changed the text; the copy made above is from before it.
    const std::string now = typed_name(*screen.name_input);
    // An empty input shows the hint again, not an error, as when typing began.
    if (now.empty()) {
        out.notice = info_notice(kNameHint);
    } else if (std::optional<std::string> refused = name_refusal(screen, now)) {
        out.notice = error_notice(std::move(*refused));
    } else {
        out.notice = info_notice("enter makes " + config::profile_file_label(now));
    }
    return out;
}

// Deletes nothing itself: it gives either a notice saying why not or a dialog that asks. A stale
// list is turned down first, since the check against the active profile below relies on that list
// being current.
ProfilesOutcome delete_key(const ProfilesScreen& screen, const std::optional<std::string>& daemon_profile) {
    ProfilesOutcome out;
    const std::string name = selected_profile_name(screen);
    if (screen.stale) {
        out.notice = warning_notice("the profiles are being read again since the switch: try again in a moment");
    } else if (name == "base") {
        // Before the list is loaded, base is the only row, so the key ends here then too.
        out.notice = warning_notice("base is config.toml itself, so it is not deleted");
    } else if (screen.list && screen.list->active == name) {
        out.notice = warning_notice(name + " is the active profile: switch to another before deleting it");
    } else if (daemon_profile == name) {
        // parloxd can still run on a profile other than the one chosen as active, so it is checked
        // apart. An empty daemon_profile matches no name.
        out.notice = warning_notice(name + " is the profile parloxd runs on: switch to another before deleting it");
    } else {
        out.dialog = dialog::DeleteProfile{name};
    }
    return out;
}

// ---- Drawing ----

using Lines = std::vector<StyledPiece>;

void add_wrapped(Lines& lines, std::string_view text, std::size_t width, StyleKind kind) {
    for (std::string& line : wrap_text(text, width)) lines.push_back({std::move(line), kind});
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) {
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

// A null entry means the base row. In the wide layout the detail pane spells out the problems, so
// the row shows just "broken" or a warning glyph after the key count; in the narrow layout the row
// has to carry the text itself.
StyledText row_value(const ProfileEntry* entry, bool wide, const GlyphSet& glyphs) {
    if (!entry) return wide ? StyledText{} : styled_text("config.toml", Role::Dim);
    if (entry->broken) {
        return wide ? styled_text("broken", Role::Error) : styled_text("broken: " + *entry->broken, Role::Error);
    }
    const std::string count = config::key_count_label(entry->lines.size());
    if (wide) {
        StyledText value = styled_text(count, Role::Dim);
        if (!entry->base_only.empty() || !entry->problems.empty()) {
            value = push_piece(std::move(value), glyphs.warning, Role::Warning);
        }
        return value;
    }
    StyledText parts = styled_text(count, Role::Dim);
    if (!entry->base_only.empty()) parts.push_back({"base only, ignored: " + joined(entry->base_only), Role::Warning});
    // Only the first problem goes into a narrow row; detail_lines lists them all.
    if (!entry->problems.empty()) parts.push_back({entry->problems.front(), Role::Warning});
    return join_with(std::move(parts), glyphs.separator);
}

Lines detail_lines(const ProfilesScreen& screen, std::size_t box_width, const GlyphSet& glyphs) {
    // The 26 is the column offset at which profiles_render draws this pane, and the two must
    // agree. A box of 100 columns leaves 69 here, and one of 31 or fewer leaves 0 instead of
    // wrapping round.
    const std::size_t room = box_width > 5 + 26 ? box_width - 5 - 26 : 0;
    const std::size_t wrap = std::max<std::size_t>(room, 1);
    const std::string name = selected_profile_name(screen);
    const ProfileEntry* entry = cursor_entry(screen);
    std::vector<std::string> tags{name};
    if (name == active_name(screen)) tags.emplace_back("active");
    // A broken profile gets no key count; its error follows below instead.
    if (!entry) {
        tags.emplace_back("config.toml");
    } else if (!entry->broken) {
        tags.push_back(config::key_count_label(entry->lines.size()));
    }
    std::string tag_line;
    for (const std::string& tag : tags) {
        if (!tag_line.empty()) tag_line += " " + std::string(glyphs.separator) + " ";
        tag_line += tag;
    }
    Lines lines;
    add_wrapped(lines, tag_line, wrap, Role::Dim);
    // Base has to return here, because everything further down reads the entry.
    if (!entry) {
        lines.push_back({"", Role::Plain});
        add_wrapped(lines, "The base config, which every profile goes over. l opens Config on it, e the file.", wrap,
                    Role::Dim);
        return lines;
    }
    if (entry->broken) add_wrapped(lines, "broken: " + *entry->broken, wrap, Role::Error);
    if (!entry->base_only.empty()) {
        add_wrapped(lines, "base only, ignored: " + joined(entry->base_only), wrap, Role::Warning);
    }
    for (const std::string& problem : entry->problems) add_wrapped(lines, problem, wrap, Role::Warning);
    lines.push_back({"", Role::Plain});
    for (const StyledPiece& line : entry->lines) {
        // The profile's own lines are cut, not wrapped, so each one takes a single row.
        lines.push_back({truncate_to_width(line.text, glyphs.ellipsis, room), line.kind});
    }
    if (entry->lines.empty() && !entry->broken) {
        add_wrapped(lines, "Nothing yet: l sets keys in Config, e in the file.", wrap, Role::Dim);
    }
    return lines;
}

// Screen coordinates are 16 bits wide. A larger value stops at 65535, where a bare cast would turn
// 65536 into 0 and draw at the top.
std::uint16_t clamp16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

void draw_lines(tuikit::Buffer& buffer, const Lines& lines, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                std::size_t limit, const Theme& theme) {
    for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
        buffer.set_string(x, clamp16(y + i), lines[i].text, theme_style(theme, lines[i].kind), width);
    }
}

}  // namespace

std::vector<std::string> profile_names(const ProfilesScreen& screen) {
    // "base" is there with or without a list, so the result is never empty and callers may
    // subtract 1 from its size.
    std::vector<std::string> names{"base"};
    if (screen.list) {
        for (const ProfileEntry& entry : screen.list->entries) names.push_back(entry.name);
    }
    return names;
}

void select_profile_row(ProfilesScreen& screen, std::size_t index) {
    const std::vector<std::string> names = profile_names(screen);
    // An index past the end lands on the last row. The row's name is stored along with it, so that
    // set_profiles_data can find the row after a reload.
    screen.cursor = std::min(index, names.size() - 1);
    screen.last_name = names[screen.cursor];
}

std::string selected_profile_name(const ProfilesScreen& screen) {
    const std::vector<std::string> names = profile_names(screen);
    // The cursor can lie past the rows when the list has changed under it, hence the check.
    return screen.cursor < names.size() ? names[screen.cursor] : "base";
}

void set_profiles_data(ProfilesScreen& screen, std::expected<ProfileOverview, std::string> data) {
    // Either answer ends the wait that delete_key imposes, a failed one as well.
    screen.stale = false;
    if (data) {
        screen.list = std::move(*data);
        screen.error.reset();
    } else {
        // The old list goes when a reading fails, so the screen shows the error and not outdated
        // rows.
        screen.list.reset();
        screen.error = std::move(data.error());
    }
    // Without a remembered name the cursor starts on the active profile, or on base if there is
    // none.
    if (!screen.last_name) screen.last_name = screen.list && screen.list->active ? *screen.list->active : "base";
    const std::vector<std::string> names = profile_names(screen);
    // With rows base, a, c and the cursor on c, a new profile b moves the cursor from 2 to 3. If
    // the name is gone the index stays, and the call below limits it to the rows and remembers the
    // name now there: cursor 3 with two profiles left becomes 2.
    if (const auto found = std::find(names.begin(), names.end(), *screen.last_name); found != names.end()) {
        screen.cursor = static_cast<std::size_t>(found - names.begin());
    }
    select_profile_row(screen, screen.cursor);
}

std::optional<Notice> daemon_profile_notice(const App& app) {
    if (!app.status) return std::nullopt;
    const auto* info = std::get_if<daemon_status::Info>(&*app.status);
    if (!info) return std::nullopt;
    // The daemon's own error comes before the comparison and needs no list. The comparison does,
    // because without one active_name would answer "base" for a choice not yet known.
    if (info->info.profile_error) return warning_notice(*info->info.profile_error);
    if (!app.profiles.list) return std::nullopt;
    const std::string running = info->info.profile.value_or("base");
    const std::string chosen = active_name(app.profiles);
    if (running == chosen) return std::nullopt;
    return info_notice("parloxd runs on " + running + "; " + chosen + " applies when it restarts");
}

ProfilesOutcome profiles_handle_key(ProfilesScreen& screen, Key key, const std::optional<std::string>& daemon_profile) {
    if (screen.name_input) return name_key(screen, key);
    ProfilesOutcome out;
    const std::size_t last = profile_names(screen).size() - 1;
    // Limited first, so that a step up or down starts from a row that exists.
    const std::size_t cursor = std::min(screen.cursor, last);
    if (key == key::Up) {
        // The cursor is unsigned, so going up from row 0 must stay there. PageUp guards the same
        // way: row 11 goes to 1, row 10 or less to 0.
        select_profile_row(screen, cursor == 0 ? 0 : cursor - 1);
    } else if (key == key::Down) {
        select_profile_row(screen, std::min(cursor + 1, last));
    } else if (key == key::PageUp) {
        select_profile_row(screen, cursor > kPage ? cursor - kPage : 0);
    } else if (key == key::PageDown) {
        select_profile_row(screen, std::min(cursor + kPage, last));
    } else if (key == key::First) {
        select_profile_row(screen, 0);
    } else if (key == key::Last) {
        select_profile_row(screen, last);
    } else if (key == key::Enter) {
        const std::string name = selected_profile_name(screen);
        // A broken profile is refused before any request is made. Base has no entry and so passes.
        if (const ProfileEntry* entry = cursor_entry(screen); entry && entry->broken) {
            out.notice = error_notice("cannot switch to " + name + ": " + *entry->broken);
            return out;
        }
        out.action = ProfileAction::Switch;
        out.name = name;
    } else if (key == key::Right) {
        out.action = ProfileAction::Open;
        out.name = selected_profile_name(screen);
    } else if (key == key::OpenEditor) {
        // Brokenness is not checked here or for Right, so a broken profile can still be opened and
        // mended.
        out.action = ProfileAction::EditFile;
        out.name = selected_profile_name(screen);
    } else if (key == key::New) {
        // Without the list, name_refusal could not tell that a name is taken.
        if (!screen.list) {
            out.notice = warning_notice("the profiles folder is not read yet");
            return out;
        }
        screen.name_input = TextInput{};
        out.notice = info_notice(kNameHint);
    } else if (key == key::Delete) {
        return delete_key(screen, daemon_profile);
    } else if (key == key::Esc) {
        out.leave = true;
    }
    return out;
}

bool profiles_typing(const ProfilesScreen& screen) { return screen.name_input.has_value(); }

// Measures every block first, because the frame's height depends on their sum, then draws from the
// top: the status, the list with its detail pane or a message, the hint for an empty list, and the
// notices at the bottom.
void profiles_render(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    const ProfilesScreen& screen = app.profiles;
    const GlyphSet& glyphs = context.glyphs;
    const Theme& theme = context.theme;
    const bool loaded = screen.list.has_value();
    // Three columns' worth of margin on each side and at most 100 in all: an area of 80 gives 74,
    // and one of 120 gives 100.
    const std::size_t box_width = std::min<std::size_t>(sat_sub(area.width, 6), 100);
    const std::size_t wrap = std::max<std::size_t>(box_width > 7 ? box_width - 7 : 0, 1);

    std::vector<StyledPiece> notes;
    if (app.notice) notes.push_back(*app.notice);
    if (loaded) {
        for (const std::string& note : screen.list->notes) notes.push_back(warning_notice(note));
    }
    const std::vector<Line> notices =
        note_lines(notes, nullptr, box_width > 7 ? box_width - 7 : 0, context);
    // The extra row is the blank one that sets the block apart; s and e count theirs the same way,
    // and an empty block takes no row at all.
    const std::size_t n = notices.empty() ? 0 : notices.size() + 1;

    Lines status;
    if (std::optional<Notice> notice = daemon_profile_notice(app)) {
        add_wrapped(status, notice->text, wrap, notice->kind);
    }
    const std::size_t s = status.empty() ? 0 : status.size() + 1;

    Lines message;
    if (!loaded) {
        if (screen.error) {
            add_wrapped(message, "cannot read the profiles: " + *screen.error, wrap, Role::Error);
        } else {
            message.push_back({"looking...", Role::Dim});
        }
    }

    const std::vector<std::string> names = profile_names(screen);
    // The name being typed takes one more row after the last profile.
    const std::size_t rows = names.size() + (screen.name_input ? 1 : 0);
    // At 90 columns the box is 84 wide, which leaves the detail pane 53 columns for text.
    const bool wide = area.width >= 90 && loaded;
    const Lines detail = wide ? detail_lines(screen, box_width, glyphs) : Lines{};
    Lines empty;
    if (loaded && screen.list->entries.empty()) {
        add_wrapped(empty,
                    "No profiles yet: n makes one. A profile holds only what differs from config.toml, and parlox "
                    "runs on base plus the active one.",
                    wrap, Role::Dim);
    }
    const std::size_t e = empty.empty() ? 0 : empty.size() + 1;
    // The list and the detail pane stand side by side, so the taller one counts: s of 2, 4 rows, 9
    // detail lines and no hint make 11.
    const std::size_t content = loaded ? s + std::max(rows, detail.size()) + e : s + message.size();

    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    const FrameLayout layout = frame_layout(area, clamp16(content + n + 4));
    FrameHeader header;
    header.title = "profiles";
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);
    const Rect body = draw_frame(buffer, layout.box, context, header);
    // The rows left above the notices, which keep their place at the bottom when the body is
    // short.
    const std::size_t room = body.height > n ? body.height - n : 0;
    const std::uint16_t text_x = sat_add(body.x, 2);
    const std::uint16_t text_width = sat_sub(body.width, 2);
    const std::uint16_t top = clamp16(body.y + s);

    draw_lines(buffer, status, text_x, body.y, text_width, body.height, theme);
    if (!loaded) {
        draw_lines(buffer, message, text_x, top, text_width, room > s ? room - s : 0, theme);
    } else {
        const std::size_t pane_height = room > e + s ? room - (e + s) : 0;
        const std::uint16_t pane_width = wide ? std::min<std::uint16_t>(body.width, 24) : body.width;
        const std::size_t visible = std::min(rows, pane_height);
        std::size_t first = 0;
        // Scrolls just far enough to keep the target in view. With 20 rows and 8 visible, cursor 5
        // gives first 0, and cursor 12 gives 5, showing rows 5 to 12. The limit of rows - visible
        // keeps the drawing loop within the rows even if the cursor is past them.
        if (visible > 0 && rows > visible) {
            const std::size_t target = screen.name_input ? rows - 1 : screen.cursor;
            first = std::min(rows - visible, target + 1 > visible ? target + 1 - visible : 0);
        }
        std::size_t label_width = 4;
        for (const std::string& name : names) label_width = std::max(label_width, unitext::display_width(name));
        // Two of these columns hold the spaces before each name, and the other two keep the value
        // apart from the longest one.
        label_width += 4;
        const std::string active = active_name(screen);
        for (std::size_t i = first; i < first + visible; ++i) {
            const std::uint16_t y = clamp16(top + (i - first));
            const Rect line{body.x, y, pane_width, 1};
            // Reached only while a name is typed, since only then does rows exceed the number of
            // names.
            if (i == names.size()) {
                Row row;
                const std::string label = "  name";
                row.label = label;
                row.input = &*screen.name_input;
                row.selected = true;
                row.bar = true;
                draw_row(std::move(row), line, buffer, context, clamp16(label_width));
                continue;
            }
            const std::string label = "  " + names[i];
            Row row;
            row.label = label;
            row.value = row_value(i == 0 ? nullptr : &screen.list->entries[i - 1], wide, glyphs);
            // While a name is typed the input row alone is marked as selected.
            row.selected = i == screen.cursor && !screen.name_input;
            row.bar = true;
            draw_row(std::move(row), line, buffer, context, clamp16(label_width));
            // Drawn after the row, which would otherwise cover the dot.
            if (names[i] == active && pane_width >= 4) {
                buffer.set_string(sat_add(body.x, 2), y, glyphs.dot_on, theme.success, 1);
            }
        }
        if (wide) {
            draw_lines(buffer, detail, sat_add(body.x, 26), top, sat_sub(body.width, 26), pane_height, theme);
        }
        // The hint goes one blank row below whichever pane is taller, within the height the panes
        // were given.
        const std::size_t used = std::min(std::max(rows, detail.size()), pane_height);
        draw_lines(buffer, empty, text_x, clamp16(top + used + 1), text_width,
                   body.height > s + used + 1 ? body.height - (s + used + 1) : 0, theme);
    }

    const Rect notes_area{text_x, body.y, text_width, body.height};
    // The added 1 skips the blank row that n counted for the notices.
    std::uint16_t row = clamp16(body.y + room + 1);
    for (const Line& line : notices) draw_line_at_row(notes_area, buffer, line, row);

    static constexpr std::array<KeyHint, 3> kTyping{{{"enter", "make"}, {"esc", "cancel"}, {"ctrl+u", "clear"}}};
    static constexpr std::array<KeyHint, 7> kLoaded{{{"enter", "switch"}, {"l", "edit"}, {"n", "new"}, {"d", "delete"},
                                                     {"e", "$EDITOR"}, {"esc", "back"}, {"?", "help"}}};
    static constexpr std::array<KeyHint, 2> kWaiting{{{"esc", "back"}, {"?", "help"}}};
    // Typing is tested first, as in profiles_handle_key, so the footer names the keys that work at
    // the moment.
    if (screen.name_input) {
        draw_frame_footer(buffer, layout.footer, context, kTyping);
    } else if (loaded) {
        draw_frame_footer(buffer, layout.footer, context, kLoaded);
    } else {
        draw_frame_footer(buffer, layout.footer, context, kWaiting);
    }
}

}  // namespace parlox::cli::tui
