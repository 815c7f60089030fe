// The Config screen's rows, levels, filter, entry names and profile rules.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli/tui/form.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "config/profile_names.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

namespace parlox::cli::tui::config_screen {

namespace {

// Works byte by byte, so in the C locale only A to Z change and other UTF-8 characters match only
// as typed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Null both for a missing key and for a value that is not an array, so callers need a single
// check.
const tomldoc::Array* array_at(const ConfigScreen& s, std::string_view key) {
    const tomldoc::Value* v = toml_get_path(s.document.values(), key);
    return v ? v->as_array() : nullptr;
}


// Checks the range itself, so rebuild_levels can pass cursor 0 for an empty list.
bool is_header(const std::vector<Row>& rows, std::size_t i) { return i < rows.size() && rows[i].kind == Row::Kind::Header; }

}  // namespace

// A program on the snapshot's PATH (the live environment is never read).
bool on_path(std::string_view program, std::string_view path) {
    while (!path.empty()) {
        // Without a colon find gives npos, and substr then takes the rest of the text as the last
        // directory.
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        // Empty parts, as in "/bin::/usr/bin", are skipped, although a POSIX shell reads them as
        // the current directory.
        if (!dir.empty()) {
            const std::string file = std::string(dir) + "/" + std::string(program);
            if (::access(file.c_str(), X_OK) == 0) return true;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return false;
}

// An index above 13 gives page 13, so the table needs at least 14 pages. Keep the limit in step
// when pages are added or removed.
const SettingsPage& current_page(const ConfigScreen& s) { return settings_pages()[std::min<std::size_t>(s.page, 13)]; }
// Adds a page level when there is none, so back() is valid and the returned reference is always
// part of the screen. The reference ends with a change to s.levels.
ConfigLevel& top_level(ConfigScreen& s) {
    if (s.levels.empty()) s.levels.emplace_back();
    return s.levels.back();
}
// A const screen cannot be given a level, so a shared default one stands in, with the same meaning
// as the level the other overload would add.
const ConfigLevel& top_level(const ConfigScreen& s) {
    static const ConfigLevel page;
    return s.levels.empty() ? page : s.levels.back();
}
bool rows_focus(const ConfigScreen& s) { return !s.pages_focused; }

// Splits a key of exactly three parts, "array.index.field": "agents.0.hotkey" gives agents, 0 and
// hotkey. "general.vocabulary" has too few parts and gives nothing, as does a key with a third
// dot.
std::optional<EntryKey> entry_key(std::string_view key) {
    // Split in place: each row of a frame asks, and most keys have one dot.
    const std::size_t first = key.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = key.find('.', first + 1);
    if (second == std::string_view::npos || key.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    // The middle part must be an index, so other keys of three parts are not mistaken for entries.
    const std::optional<std::size_t> index = parse_entry_index(key.substr(first + 1, second - first - 1));
    if (!index) return std::nullopt;
    return EntryKey{std::string(key.substr(0, first)), *index, std::string(key.substr(second + 1))};
}

const EntryList* entry_list_of(std::string_view array) {
    for (const EntryList& list : entry_lists()) {
        if (list.section == array) return &list;
    }
    return nullptr;
}

// Tries the key as it stands, then as an entry key, where "agents.0.hotkey" finds the row "hotkey"
// of the agents list. That row is shared by the entries of the array, so callers must keep the
// full key beside it.
const SettingRow* setting_for_key(std::string_view key) {
    if (const SettingRow* row = setting_hint(key)) return row;
    if (const auto e = entry_key(key)) {
        if (const EntryList* list = entry_list_of(e->array)) {
            for (const SettingRow& row : list->rows) {
                if (row.key == e->field) return &row;
            }
        }
    }
    return nullptr;
}

// Empty for a page of plain rows, which callers take as having no list.
std::string page_list_key(const ConfigScreen& s) {
    const SettingsPage& page = current_page(s);
    if (page.kind == PageKind::Entries && page.entries) return std::string(page.entries->section);
    if (page.kind == PageKind::Replacements) return std::string(replacements_page().section);
    return {};
}

std::vector<std::string> list_texts(const ConfigScreen& s, std::string_view key) {
    std::vector<std::string> out;
    const tomldoc::Value* v = effective_value_at(s.document, key);
    if (!v || !v->as_array()) return out;
    for (const tomldoc::Value& item : *v->as_array()) {
        if (const std::string* text = item.as_string()) out.push_back(*text);
    }
    return out;
}

// Gives the phrases with their texts in the table's own order. A missing table gives an empty
// list, the same as a table without entries.
std::vector<std::pair<std::string, std::string>> table_entries(const ConfigScreen& s) {
    std::vector<std::pair<std::string, std::string>> out;
    const tomldoc::Value* v = toml_get_path(s.document.values(), replacements_page().section);
    if (!v || !v->as_table()) return out;
    for (const auto& [phrase, value] : *v->as_table()) {
        if (const std::string* text = value.as_string()) out.emplace_back(phrase, *text);
    }
    return out;
}

std::string entry_display_name(const ConfigScreen& s, std::string_view array, std::size_t index) {
    const tomldoc::Value* name =
        toml_get_path(s.document.values(), std::string(array) + "." + std::to_string(index) + ".name");
    // An empty name counts as none, so the entry falls back to a number.
    if (name && name->as_string() && !name->as_string()->empty()) return *name->as_string();
    const std::string noun = array == "agents" ? "agent" : array == "llm_commands" ? "command" : "entry";
    // Numbers shown to the user start at one: the unnamed agent at index 0 is "agent 1".
    return noun + " " + std::to_string(index + 1);
}

std::string entry_title(const ConfigScreen& s, std::size_t index) {
    const SettingsPage& page = current_page(s);
    if (page.kind != PageKind::Entries || !page.entries) return {};
    return entry_display_name(s, page.entries->section, index);
}

// Names the page and the top level only, so a list opened from inside an entry shows the page
// title and the list's label.
std::string level_title(const ConfigScreen& s, std::string_view separator) {
    const SettingsPage& page = current_page(s);
    const ConfigLevel& level = top_level(s);
    std::string title(page.title);
    switch (level.kind) {
    case ConfigLevel::Kind::Page: break;
    case ConfigLevel::Kind::Entry: title += std::string(separator) + entry_title(s, level.index); break;
    case ConfigLevel::Kind::List:
        if (const SettingRow* row = setting_for_key(level.key)) title += std::string(separator) + std::string(row->label);
        break;
    }
    return title;
}

// A setting outside the entries keeps its own label. For an entry named Notes, hotkey gives
// "Notes", set_hotkey gives "Notes set", and a field not listed here is added under its own name.
std::string hotkey_row_label(const ConfigScreen& s, const SettingRow& setting, std::string_view key) {
    const auto e = entry_key(key);
    if (!e) return std::string(setting.label);
    const std::string name = entry_display_name(s, e->array, e->index);
    if (e->field == "hotkey") return name;
    if (e->field == "set_hotkey") return name + " set";
    if (e->field == "new_session_hotkey") return name + " new session";
    return name + " " + e->field;
}

// Gathers the hotkeys of the entries for a page that shows them together, with a header before
// each section. page_matches_filter also calls it to learn whether a row would be left.
std::vector<Row> entry_hotkey_rows(const ConfigScreen& s) {
    const std::string filter = lower(s.filter);
    std::vector<Row> out;
    std::string_view last_section;
    // The qualified name picks the function of the outer namespace; without it the name would mean
    // this function.
    for (const EntryHotkeyRow& candidate : tui::entry_hotkey_rows(s.document.values())) {
        if (!filter.empty()) {
            // The first test looks for the filter inside the word "hotkeys", so typing "hot" keeps
            // the whole group.
            const bool keep = contains("hotkeys", filter) || contains(lower(candidate.row->label), filter) ||
                              contains(lower(hotkey_row_label(s, *candidate.row, candidate.key)), filter);
            if (!keep) continue;
        }
        const auto e = entry_key(candidate.key);
        // The view is taken from the entry list and not from e, which is gone at the end of this
        // pass while last_section lives on.
        const std::string_view section = e ? std::string_view(entry_list_of(e->array)->section) : std::string_view();
        // A header is added only when a row that passed the filter starts a new section, so a
        // section with no match leaves no lone header. Rows of one section must come one after
        // another, or its header would repeat.
        if (section != last_section) {
            last_section = section;
            for (const SettingsPage& page : settings_pages()) {
                if (page.entries && page.entries->section == section) {
                    out.push_back(Row{Row::Kind::Header, {}, nullptr, 0, std::string(page.title)});
                }
            }
        }
        out.push_back(Row{Row::Kind::Setting, candidate.key, candidate.row, 0, {}});
    }
    return out;
}

// A match on the page title keeps the whole page: with the filter "rec", a page titled Recording
// shows each of its rows. The key is searched too, so names from config.toml work.
bool setting_matches_filter(std::string_view filter, std::string_view title, const SettingRow& setting,
                            std::string_view key) {
    if (filter.empty()) return true;
    const std::string f = lower(filter);
    return contains(lower(title), f) || contains(lower(setting.label), f) || contains(lower(key), f);
}

bool page_matches_filter(const ConfigScreen& s, std::size_t index) {
    if (s.filter.empty()) return true;
    const SettingsPage& page = settings_pages()[index];
    const std::string f = lower(s.filter);
    if (contains(lower(page.title), f)) return true;
    if (page.kind == PageKind::Entries && page.entries && contains(page.entries->section, f)) return true;
    if (page.kind == PageKind::Replacements && contains(replacements_page().section, f)) return true;
    if (page.kind == PageKind::Rows) {
        for (const SettingRow& row : page.rows) {
            if (setting_matches_filter(s.filter, page.title, row, row.key)) return true;
        }
    }
    // Last chance for a page that also lists hotkeys of entries: one of those rows may match
    // although the page's own rows do not.
    return page.entry_hotkeys && !entry_hotkey_rows(s).empty();
}

std::vector<std::size_t> matching_pages(const ConfigScreen& s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < settings_pages().size(); ++i) {
        if (page_matches_filter(s, i)) out.push_back(i);
    }
    return out;
}

// Keeps the open page if it still matches; otherwise the first match opens at its top level. If
// nothing matches, the page index stays and the focus goes to the page list.
void set_filter(ConfigScreen& s, std::string text) {
    s.filter = std::move(text);
    s.location = s.filter;
    const std::vector<std::size_t> pages = matching_pages(s);
    if (std::find(pages.begin(), pages.end(), s.page) == pages.end()) {
        if (!pages.empty()) s.page = pages.front();
        s.levels = {ConfigLevel{}};
        if (pages.empty()) s.pages_focused = true;
    }
    // Needed even when the page stays, because the filter can leave fewer rows than the cursor's
    // position.
    rebuild_levels(s);
}

// Builds the rows afresh from the document, page, level and filter on each call. The cursor is an
// index into this result, so after a change to one of these rebuild_levels has to fit it again.
std::vector<Row> current_rows(const ConfigScreen& s) {
    std::vector<Row> rows;
    // Fixed rows replace pages, levels and the filter altogether. A key with no known setting is
    // left out, so there can be fewer rows than keys.
    if (s.fixed_rows) {
        for (const std::string& key : *s.fixed_rows) {
            if (const SettingRow* row = setting_for_key(key)) rows.push_back(Row{Row::Kind::Setting, key, row, 0, {}});
        }
        return rows;
    }
    const SettingsPage& page = current_page(s);
    const ConfigLevel& level = top_level(s);
    switch (level.kind) {
    case ConfigLevel::Kind::Page:
        if (page.kind == PageKind::Rows) {
            rows.reserve(page.rows.size());
            for (const SettingRow& row : page.rows) {
                if (setting_matches_filter(s.filter, page.title, row, row.key)) {
                    // The row points into the page table and does not copy the setting, so the
                    // table has to outlive it.
                    rows.push_back(Row{Row::Kind::Setting, std::string(row.key), &row, 0, {}});
                }
            }
            if (page.entry_hotkeys) {
                std::vector<Row> extra = entry_hotkey_rows(s);
                rows.insert(rows.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
            }
        } else if (page.kind == PageKind::Entries && page.entries) {
            if (const tomldoc::Array* entries = array_at(s, page.entries->section)) {
                // An entry row carries just its index; names are looked up from the document when
                // shown.
                for (std::size_t i = 0; i < entries->size(); ++i) rows.push_back(Row{Row::Kind::Entry, {}, nullptr, i, {}});
            }
        } else {
            // Pages that are neither plain rows nor entries are drawn from the replacements table.
            const tomldoc::Value* table = toml_get_path(s.document.values(), replacements_page().section);
            if (table && table->as_table()) {
                for (const auto& [phrase, value] : *table->as_table()) rows.push_back(Row{Row::Kind::TableKey, phrase, nullptr, 0, {}});
            }
        }
        break;
    case ConfigLevel::Kind::Entry:
        if (page.entries) {
            // The filter is not applied inside an entry, so all its settings show. Each key is
            // built in full, such as "agents.2.name", since the row itself knows only "name".
            for (const SettingRow& row : page.entries->rows) {
                rows.push_back(Row{Row::Kind::Setting,
                                   std::string(page.entries->section) + "." + std::to_string(level.index) + "." +
                                       std::string(row.key),
                                   &row, 0, {}});
            }
        }
        break;
    case ConfigLevel::Kind::List: {
        const tomldoc::Value* v = effective_value_at(s.document, level.key);
        if (v && v->as_array()) {
            for (std::size_t i = 0; i < v->as_array()->size(); ++i) rows.push_back(Row{Row::Kind::Item, level.key, nullptr, i, {}});
        }
        break;
    }
    }
    return rows;
}

// Brings the levels back in line with the document: first the list items, then entries that no
// longer exist, and last the cursor. Call it after a change to the document, the page, the filter
// or the levels.
void rebuild_levels(ConfigScreen& s) {
    if (s.levels.empty()) s.levels.emplace_back();
    for (ConfigLevel& level : s.levels) {
        if (level.kind != ConfigLevel::Kind::List) continue;
        const std::vector<std::string> texts = list_texts(s, level.key);
        bool same = texts.size() == level.items.size();
        for (std::size_t i = 0; same && i < texts.size(); ++i) same = texts[i] == level.items[i].second;
        // An unchanged list keeps its ids. If a text differs, the whole list gets new ids, which
        // is why level_key removes a deleted item itself beforehand.
        if (same) continue;
        level.items.clear();
        for (const std::string& text : texts) level.items.emplace_back(s.next_item_id++, text);
    }
    const SettingsPage& page = current_page(s);
    if (page.kind == PageKind::Entries && page.entries) {
        const tomldoc::Array* entries = array_at(s, page.entries->section);
        const std::size_t count = entries ? entries->size() : 0;
        std::vector<ConfigLevel> kept;
        for (ConfigLevel& level : s.levels) {
            // Closes an entry that is gone: with two entries left, a level open on index 2 is
            // dropped while index 1 stays.
            if (level.kind == ConfigLevel::Kind::Entry && level.index >= count) continue;
            kept.push_back(std::move(level));
        }
        s.levels = std::move(kept);
        // The other functions expect a level at the bottom, so one is put back if none was kept.
        if (s.levels.empty()) s.levels.emplace_back();
    }
    const std::vector<Row> rows = current_rows(s);
    ConfigLevel& level = top_level(s);
    // The cursor stays where it was if it can, else it moves to the last row: cursor 5 with 3 rows
    // becomes 2.
    level.cursor = rows.empty() ? 0 : std::min(level.cursor, rows.size() - 1);
    // The clamp may end on a header, which cannot be selected. The next row below that is not a
    // header is taken, then the nearest above; with headers only, the cursor stays.
    if (is_header(rows, level.cursor)) {
        std::size_t i = level.cursor;
        while (i < rows.size() && is_header(rows, i)) ++i;
        if (i < rows.size()) {
            level.cursor = i;
        } else {
            for (std::size_t j = level.cursor; j-- > 0;) {
                if (!is_header(rows, j)) {
                    level.cursor = j;
                    break;
                }
            }
        }
    }
}

// Empty when the cursor is past the rows or on a header, entry, phrase or item, so callers need no
// check of the row kind.
std::optional<std::pair<const SettingRow*, std::string>> selected_setting(const ConfigScreen& s) {
    const std::vector<Row> rows = current_rows(s);
    const std::size_t cursor = top_level(s).cursor;
    if (cursor >= rows.size() || rows[cursor].kind != Row::Kind::Setting) return std::nullopt;
    return std::pair{rows[cursor].setting, rows[cursor].key};
}

// Lists the hotkeys in use by other settings, each with a name to show. The key being edited is
// left out, so a hotkey does not clash with itself.
std::vector<std::pair<std::string, std::string>> other_hotkeys(const ConfigScreen& s, std::string_view key) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SettingsPage& page : settings_pages()) {
        if (page.kind == PageKind::Rows) {
            for (const SettingRow& row : page.rows) {
                if (kind_of(row) != kind::Hotkey || row.key == key) continue;
                const tomldoc::Value* v = effective_value_at(s.document, row.key);
                if (!v || !v->as_string()) continue;
                // Trimmed, so a value of spaces counts as no hotkey.
                const std::string text(utf8::trim(*v->as_string()));
                if (!text.empty()) out.emplace_back(std::string(row.label), text);
            }
        } else if (page.kind == PageKind::Entries && page.entries) {
            const tomldoc::Array* entries = array_at(s, page.entries->section);
            // The null test is part of the loop condition, so a section missing from the document
            // is passed over.
            for (std::size_t i = 0; entries && i < entries->size(); ++i) {
                for (const SettingRow& row : page.entries->rows) {
                    if (kind_of(row) != kind::Hotkey) continue;
                    const std::string dotted =
                        std::string(page.entries->section) + "." + std::to_string(i) + "." + std::string(row.key);
                    if (dotted == key) continue;
                    const tomldoc::Value* v = toml_get_path(s.document.values(), dotted);
                    if (!v || !v->as_string() || v->as_string()->empty()) continue;
                    // Noun, entry name and row label together tell entries apart, since the label
                    // is the same for each of them.
                    out.emplace_back(std::string(page.entries->noun) + " " +
                                         entry_display_name(s, page.entries->section, i) + " " + std::string(row.label),
                                     *v->as_string());
                }
            }
        }
    }
    return out;
}

// Empty means the page has nothing to count, while 0 means a list that has no items yet.
std::optional<std::size_t> page_item_count(const ConfigScreen& s, std::size_t index) {
    const SettingsPage& page = settings_pages()[index];
    if (page.kind == PageKind::Entries && page.entries) {
        const tomldoc::Array* entries = array_at(s, page.entries->section);
        return entries ? entries->size() : 0;
    }
    if (page.kind == PageKind::Replacements) return table_entries(s).size();
    return std::nullopt;
}

// The value in the form the options use, so cycle and option_note can compare it directly. Empty
// stands for unset and also for a value that is not text, such as a number.
std::optional<std::string> current_value_text(const ConfigScreen& s, const SettingRow& setting,
                                              std::string_view key) {
    const tomldoc::Value* v = effective_value_at(s.document, key);
    if (!v) return std::nullopt;
    if (kind_of(setting) == kind::OptionalBool) {
        if (const bool* b = v->as_boolean()) return *b ? "true" : "false";
        return std::nullopt;
    }
    const std::string* text = v->as_string();
    if (!text) return std::nullopt;
    // An empty text and "default" mean the same device as leaving the key out, so both count as
    // unset and cycle starts from the unset entry.
    if (key == "recording.system_device") {
        const std::string_view trimmed = utf8::trim(*text);
        if (trimmed.empty() || trimmed == "default") return std::nullopt;
    }
    return *text;
}

// Says why a key cannot be edited in a profile, or gives nothing if it can. Without a profile it
// gives nothing at once, so callers can ask without testing for one.
std::optional<std::string> base_only_note(const ConfigScreen& s, std::string_view key) {
    if (!s.profile) return std::nullopt;
    const std::string label = "profiles/" + s.profile->name + ".toml";
    const std::vector<std::string> parts = split_key(key);
    const std::string first = parts.empty() ? std::string(key) : parts.front();
    // The first part covers whole sections, so "agents.0.name" is base-only through "agents". The
    // last part catches an api_key in whatever section it stands.
    if (config::is_base_only_key(key) || first == "hotkeys" || first == "agents" || first == "llm_commands" ||
        (!parts.empty() && parts.back() == "api_key")) {
        return std::string("api keys, hotkeys, [[llm_commands]], [[agents]] and [recording] dir stay in config.toml");
    }
    if (key == "general.vocabulary") {
        return "the vocabulary is edited on base, as vocabulary.txt is every profile's: e sets a list in " + label;
    }
    // Depends on the open page and not on the key, so while the replacements page is shown each
    // key asked about gets this note.
    if (current_page(s).kind == PageKind::Replacements) {
        return std::string(current_page(s).title) + " is edited on base: e sets it in " + label;
    }
    return std::nullopt;
}

// False on a page of plain rows and inside an entry, as neither is a list that items can be added
// to.
bool level_list_editable(const ConfigScreen& s) {
    const ConfigLevel& level = top_level(s);
    if (level.kind == ConfigLevel::Kind::List) return !base_only_note(s, level.key);
    if (level.kind == ConfigLevel::Kind::Page && current_page(s).kind != PageKind::Rows) {
        return !base_only_note(s, page_list_key(s));
    }
    return false;
}

// A key is the profile's if it was set during this session, or was there at loading and has not
// been unset since. So a loaded key counts until it enters keys_unset, and setting it again brings
// it back.
bool profile_sets_key(const ConfigScreen& s, std::string_view key) {
    if (!s.profile) return false;
    const std::string k(key);
    return s.profile->keys_set.contains(k) || (s.profile->keys_at_load.contains(k) && !s.profile->keys_unset.contains(k));
}

// Records an edit after the document has changed, judging by whether the key now has a value. A
// key is moved between keys_set and keys_unset and is never left in both.
void track_profile_key(ConfigScreen& s, std::string_view key) {
    if (!s.profile) return;
    const std::string k(key);
    if (effective_value_at(s.document, key)) {
        s.profile->keys_set.insert(k);
        s.profile->keys_unset.erase(k);
    } else {
        s.profile->keys_set.erase(k);
        // Only a key the profile had at loading needs to be remembered as removed; one added and
        // dropped in this session leaves no trace.
        if (s.profile->keys_at_load.contains(k)) s.profile->keys_unset.insert(k);
    }
}

// The result replaces the earlier set, so a program that has gone is dropped. Without a PATH in
// the snapshot the set ends up empty.
void find_harnesses(ConfigScreen& s) {
    ProgramSet found;
    const std::string* path = env_value(s.environment, "PATH");
    for (const char* program : {"claude", "opencode", "codex", "copilot"}) {
        if (path && on_path(program, *path)) found.insert(program);
    }
    s.harnesses_found = std::move(found);
}

void push_entry_level(ConfigScreen& s, std::size_t index) {
    // Searched again each time an agent is opened, so a program installed in one of the PATH
    // directories since then is found.
    if (current_page(s).entries && current_page(s).entries->section == "agents") find_harnesses(s);
    s.levels.push_back(ConfigLevel{ConfigLevel::Kind::Entry, index, {}, {}, 0});
}

// The key is moved into the level first, so the texts are read through level.key; the parameter
// must not be used after that. Each item gets an id of its own from the screen's counter.
void push_list_level(ConfigScreen& s, std::string key) {
    ConfigLevel level{ConfigLevel::Kind::List, 0, std::move(key), {}, 0};
    for (std::string& text : list_texts(s, level.key)) level.items.emplace_back(s.next_item_id++, std::move(text));
    s.levels.push_back(std::move(level));
}

// Ends whichever edit is open. handle_key looks at these three members first, so once they are
// empty the keys reach the rows again. The other edit fields keep their last values.
void clear_edit_state(ConfigScreen& s) {
    s.input.reset();
    s.picker.reset();
    s.capture.reset();
    s.edit_kind = config_edit::None;
}

// Three kinds of row carry a source. For the rest the answer is None, which setting_key also uses
// to tell a typed path from a picked one.
OptionSource option_source(const SettingRow& setting) {
    if (const auto* v = std::get_if<row_kind::Value>(&setting.kind)) return v->source;
    if (const auto* p = std::get_if<row_kind::Path>(&setting.kind)) return p->source;
    if (const auto* l = std::get_if<row_kind::WordList>(&setting.kind)) return l->items;
    return OptionSource::None;
}

// Input devices and system sources are served by one shared list, so loading it once is enough for
// both. Other sources need no load.
std::optional<ChoiceKind> source_list_kind(OptionSource source) {
    if (source == OptionSource::InputDevices || source == OptionSource::SystemSources) return ChoiceKind::InputDevices;
    if (source == OptionSource::ModelFiles) return ChoiceKind::ModelFiles;
    return std::nullopt;
}

// Marks a load as started and returns true if the caller should ask for it. False means one is
// already under way, and a second must not be sent.
bool begin_source_load(ConfigScreen& s, ChoiceKind which) {
    SourceState& state = which == ChoiceKind::InputDevices ? s.devices_state : s.model_files_state;
    if (state == SourceState::Loading) return false;
    // A list that is already loaded keeps its state during a reload, so cycle can go on using it
    // in the meantime.
    if (state != SourceState::Loaded) state = SourceState::Loading;
    if (which == ChoiceKind::InputDevices) {
        s.devices_error.clear();
        s.devices_requested = true;
    } else {
        s.model_files_error.clear();
    }
    return true;
}

// Starts the load for the selected row early, so its choices may be ready before a key needs them.
// It marks the state as loading, so the caller has to run the returned job; if the job is dropped,
// later requests are refused.
std::optional<ChoiceKind> prefetch_sources(ConfigScreen& s) {
    if (!rows_focus(s)) return std::nullopt;
    const auto selected = selected_setting(s);
    if (!selected) return std::nullopt;
    const std::optional<ChoiceKind> which = source_list_kind(option_source(*selected->first));
    if (!which) return std::nullopt;
    SourceState& state = *which == ChoiceKind::InputDevices ? s.devices_state : s.model_files_state;
    // Only a source that was never asked for is loaded here, so moving the cursor over a row does
    // not repeat a load. Cycling the row can ask again through begin_source_load.
    if (state != SourceState::NotLoaded) return std::nullopt;
    state = SourceState::Loading;
    if (*which == ChoiceKind::InputDevices) s.devices_requested = true;
    return which;
}

}  // namespace parlox::cli::tui::config_screen
