/*
 * Draws the start screen: a menu beside or above a table of status rows, with notes below.
 * home_status_rows builds the table from the daemon's answer, the profile list and the edited
 * configuration, where a fuller source wins over a more general one. home_render then fits the
 * table to the area by dropping rows from its end. home_menu_index moves the cursor that
 * home_render marks, and returns a screen when an entry is opened. Most helpers go through
 * full_info, which separates a full daemon answer from every other state.
 */
#include "cli/tui/screens/home.hpp"

#include <algorithm>
#include <array>

#include "cli/tui/app.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "ipc/features.hpp"
#include "transcription/whisper_engine.hpp"

namespace parlox::cli::tui {

using tuikit::Rect;
using tuikit::sat_add;
using tuikit::sat_sub;

namespace {

// The names and the screens below share their indices and must stay in the same order. home_render
// also counts on six entries in its heights, so a change in number has to reach it too.
constexpr std::array<std::string_view, 6> kMenu{"Setup", "Config", "Mic test", "Recordings", "Profiles", "History"};
constexpr std::array<Screen, 6> kMenuScreens{Screen::Setup,      Screen::Config,   Screen::Mic,
                                             Screen::Recordings, Screen::Profiles, Screen::History};
constexpr std::size_t kLastEntry = kMenu.size() - 1;

// Null covers a status not yet known, a daemon that does not run or failed to answer, and one that
// gave only its state. The pointer leads into `app.status` and lasts until that is replaced.
const ipc::DaemonInfo* full_info(const App& app) {
    if (!app.status) return nullptr;
    const auto* info = std::get_if<daemon_status::Info>(&*app.status);
    return info ? &info->info : nullptr;
}

// This program's own facilities, for when no daemon says what it has.
const std::vector<std::string>& own_features() {
    // Worked out on the first call and kept, so later draws get the same list.
    static const std::vector<std::string> features =
        ipc::compiled_features(transcription::whisper_built_in());
    return features;
}

// Needs a status that holds either a full answer or a bare state. std::get throws for any other
// kind, so home_status_rows calls this only after ruling those out.
StyledText running_parts(const App& app) {
    StyledText parts{StyledPiece{"running", Role::Success}};
    if (const ipc::DaemonInfo* info = full_info(app)) {
        parts.push_back({info->state ? std::string(ipc::wire_name(*info->state)) : "unknown", Role::Plain});
        if (info->recording == ipc::RecordingPhase::Recording) parts.push_back({"recording", Role::Plain});
        if (info->recording == ipc::RecordingPhase::Processing) {
            parts.push_back({"processing a recording", Role::Plain});
        }
        if (info->agent_turn) parts.push_back({"agent turn", Role::Plain});
        if (info->busy) parts.push_back({"busy", Role::Dim});
        if (!info->version.empty()) parts.push_back({"v" + info->version, Role::Plain});
        return parts;
    }
    const auto& only = std::get<daemon_status::StateOnly>(*app.status);
    parts.push_back({std::string(ipc::wire_name(only.state)), Role::Plain});
    parts.push_back({"older than this parlox", Role::Dim});
    return parts;
}

// The profile whose back end and language are in use: the daemon's own when
// it answers in full (none there is base), else the active-profile file's.
std::optional<std::string> running_profile(const App& app) {
    if (const ipc::DaemonInfo* info = full_info(app)) return info->profile;
    if (app.profiles.list) return app.profiles.list->active;
    return std::nullopt;
}

const ProfileEntry* active_entry(const App& app) {
    const std::optional<std::string> name = running_profile(app);
    // No name means base or not known, and both give null, as does a name missing from the list.
    // The caller then shows the general settings.
    if (!name || !app.profiles.list) return nullptr;
    for (const ProfileEntry& entry : app.profiles.list->entries) {
        if (entry.name == *name) return &entry;
    }
    return nullptr;
}

StyledText profile_parts(const App& app, const ProfileOverview& overview) {
    const std::string name = overview.active.value_or("base");
    const ipc::DaemonInfo* info = full_info(app);
    // The active-profile file and the daemon can disagree: with "work" in the file and a daemon on
    // base, the row reads "work, applies when parloxd restarts". If the daemon reports a profile
    // error, a restart is not promised, and home_render shows that error as a note.
    if (info && !info->profile_error && info->profile != overview.active) {
        return push_piece(styled_text(name + ",", Role::Plain), "applies when parloxd restarts", Role::Dim);
    }
    const std::size_t n = overview.entries.size();
    StyledText parts = styled_text(name, Role::Plain);
    if (n == 1) return push_piece(std::move(parts), "(1 profile)", Role::Dim);
    if (n >= 2) return push_piece(std::move(parts), "(" + std::to_string(n) + " profiles)", Role::Dim);
    return parts;
}

std::string features_text(const std::vector<std::string>& features) {
    std::string out;
    for (const std::string& feature : features) {
        if (!out.empty()) out += ' ';
        out += feature == "recording" ? "rec" : feature;
    }
    return out;
}

}  // namespace

std::optional<Screen> home_menu_index(std::size_t& cursor, Key key) {
    if (key == key::Up) {
        // A cursor beyond the menu is pulled in first: 9 becomes 6 and then 5, the last entry. At
        // 0 it stays, since subtracting would wrap.
        cursor = cursor == 0 ? 0 : std::min(cursor, kLastEntry + 1) - 1;
    } else if (key == key::Down) {
        cursor = std::min(cursor + 1, kLastEntry);
    } else if (key == key::First) {
        cursor = 0;
    } else if (key == key::Last) {
        cursor = kLastEntry;
    } else if (key == key::Right || key == key::NextField || key == key::Enter) {
        return kMenuScreens[std::min(cursor, kLastEntry)];
    }
    // Moves and unknown keys alike open nothing.
    return std::nullopt;
}

std::vector<std::string> hotkey_lines(const config::HotkeyConfig& hotkeys) {
    // Pointers avoid copying the strings, and the order here is the order on screen. Actions
    // without a key are skipped below.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 5> pairs{{
        {"toggle", &hotkeys.toggle},
        {"cancel", &hotkeys.cancel},
        {"command", &hotkeys.command},
        {"speak", &hotkeys.speak},
        {"recording", &hotkeys.recording},
    }};
    std::vector<std::string> lines;
    for (const auto& [name, value] : pairs) {
        if (*value) lines.push_back(std::string(name) + " " + **value);
    }
    return lines;
}

std::vector<StatusRow> home_status_rows(const App& app, const GlyphSet& glyphs) {
    const std::string_view sep = glyphs.separator;
    std::vector<StatusRow> rows;

    // No status means the first check has not come back, which is not the same as a daemon known
    // to be stopped. The last branch is left with the answers running_parts can read.
    if (!app.status) {
        rows.push_back({"daemon", styled_text("checking", Role::Dim)});
    } else if (std::holds_alternative<daemon_status::NotRunning>(*app.status)) {
        rows.push_back({"daemon", styled_text("not running", Role::Warning)});
        rows.push_back({"start", styled_text(std::string(start_hint(app.init_system)), Role::Plain)});
    } else if (const auto* failed = std::get_if<daemon_status::Failed>(&*app.status)) {
        rows.push_back({"daemon", push_piece(styled_text("not answering", Role::Warning), failed->error, Role::Dim)});
    } else {
        rows.push_back({"daemon", join_with(running_parts(app), sep)});
    }

    const config::Config& config = app.config.document.config();
    const ProfileEntry* entry = active_entry(app);
    const ipc::DaemonInfo* info = full_info(app);
    // The daemon's back end wins because it is the one in use, then the profile's own, then the
    // general setting. An empty name from the daemon counts as none.
    std::string backend = config.general.backend;
    if (info && !info->backend.empty()) {
        backend = info->backend;
    } else if (entry && entry->backend) {
        backend = *entry->backend;
    }
    rows.push_back({"backend", styled_text(std::move(backend), Role::Plain)});
    // Taken from the profile or the general setting only, but the profile is the daemon's when it
    // answers in full.
    rows.push_back({"language", styled_text(entry && entry->language ? *entry->language : config.general.language,
                                            Role::Plain)});

    // Left out until the profiles have been read, so no wrong name shows meanwhile.
    if (app.profiles.list) rows.push_back({"profile", profile_parts(app, *app.profiles.list)});

    const std::vector<std::string> keys = config.hotkeys ? hotkey_lines(*config.hotkeys) : std::vector<std::string>{};
    if (keys.empty()) {
        rows.push_back({"hotkeys", styled_text("none in [hotkeys]", Role::Dim)});
    } else {
        StyledText parts;
        for (const std::string& line : keys) parts.push_back({line, Role::Plain});
        rows.push_back({"hotkeys", join_with(std::move(parts), sep)});
    }

    // The daemon's facilities if it tells them, else those of this program, which may differ.
    rows.push_back({"built with", styled_text(features_text(info ? info->features : own_features()), Role::Plain)});
    return rows;
}

void home_render(const App& app, tuikit::Buffer& buffer, const Rect& area, const DrawContext& context) {
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    // A copy, since the daemon's profile error is added for this draw only.
    std::vector<StyledPiece> notes = app.config_notes;
    if (const ipc::DaemonInfo* info = full_info(app); info && info->profile_error) {
        notes.push_back({*info->profile_error, Role::Warning});
    }
    const std::vector<tuikit::Line> lines =
        note_lines(notes, app.notice ? &*app.notice : nullptr, note_width(area), context);
    const std::size_t k = lines.empty() ? 0 : lines.size() + 1;

    std::vector<StatusRow> rows = home_status_rows(app, context.glyphs);
    const bool wide = area.width >= 90;
    // Side by side, the taller of menu and table counts; stacked, the six entries, a blank line
    // and the table add up. Six status rows need 6 lines when wide and 13 when narrow. The loop
    // below then drops rows from the end, so the daemon's row is the last to go: a narrow area 17
    // high leaves 12 lines, and without notes 5 rows stay.
    const auto menu_height = [wide](std::size_t r) -> std::size_t {
        if (wide) return std::max<std::size_t>(r, 6);
        return r == 0 ? 6 : r + 7;
    };
    while (!rows.empty() && menu_height(rows.size()) + k > sat_sub(area.height, 5)) rows.pop_back();
    const std::size_t m = menu_height(rows.size());

    const FrameLayout layout =
        frame_layout(area, static_cast<std::uint16_t>(std::min<std::size_t>(m + k + 4, 0xFFFF)));
    FrameHeader header;
    header.title = "home";
    header.subtitle = profile_subtitle(app);
    header.daemon_mark = daemon_mark(app);
    const Rect body = draw_frame(buffer, layout.box, context, header);
    const std::uint16_t bottom = body.bottom();

    // The wide menu gets 24 columns, the same number by which the status table is shifted right
    // below.
    const std::uint16_t menu_width = wide ? std::min<std::uint16_t>(24, body.width) : body.width;
    for (std::size_t i = 0; i < kMenu.size(); ++i) {
        const auto y = static_cast<std::uint16_t>(body.y + i);
        if (y >= bottom) break;
        Row row;
        row.label = kMenu[i];
        row.label_plain = true;
        row.selected = i == app.home_cursor;
        row.bar = true;
        draw_row(std::move(row), Rect{body.x, y, menu_width, 1}, buffer, context, 22);
    }

    // Stacked, the table starts 7 rows down, under the menu and a blank line. Its height is not
    // reduced to match, so the loop stops at the body's `bottom` and not at the end of this
    // rectangle.
    const Rect status = wide ? Rect{sat_add(body.x, 24), body.y, sat_sub(body.width, 24), body.height}
                             : Rect{body.x, sat_add(body.y, 7), body.width, body.height};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto y = static_cast<std::uint16_t>(status.y + i);
        if (y >= bottom) break;
        Row row;
        row.label = rows[i].label;
        row.value = rows[i].value;
        draw_row(std::move(row), Rect{status.x, y, status.width, 1}, buffer, context, 12);
    }

    const Rect notes_area{sat_add(body.x, 2), body.y, sat_sub(body.width, 2), body.height};
    // One blank line below the menu and table, the same line that `k` reserved.
    auto row = static_cast<std::uint16_t>(std::min<std::size_t>(body.y + m + 1, 0xFFFF));
    for (const tuikit::Line& line : lines) draw_line_at_row(notes_area, buffer, line, row);

    static constexpr std::array<KeyHint, 4> kHints{
        {{"j/k", "move"}, {"enter", "open"}, {"?", "help"}, {"q", "quit"}}};
    draw_frame_footer(buffer, layout.footer, context, kHints);
}

}  // namespace parlox::cli::tui
