// The Config screen on a fixture config.toml and an environment map, with no
// terminal: rows and the filter, keys by kind of value, the profile rules,
// edits, value texts and parsing, and the drawing through the App's frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "app_fixture.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/screens/config.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "config/key_source.hpp"
#include "config/load.hpp"
#include "tomldoc/parse.hpp"
#include "draw_context.hpp"
#include "support/env_map.hpp"

namespace parlox::cli::tui {
namespace {

using config_screen::Row;
using namespace config_screen;
using testing::AppTest;

// Drives the settings editor without a terminal. The tests build a ConfigScreen from TOML text, go
// to a page and a row, send keys through config_handle_key, and check both the returned
// ConfigOutcome and the document in memory. The drawing tests render the App or one pane into a
// buffer and compare its lines or cells. A test that moves to another page needs matching levels
// and a cursor on the right row before it sends keys, which is what open_page and select arrange.
// The fixture holds one named and one unnamed agent, as several cases turn on that difference.
constexpr const char* kFixture = R"(# my settings
[general]
language = "en"
backend = "groq"
prompt = """first line
second line"""

[[agents]]
name = "coder"
hotkey = "Super+Alt+W"

[[agents]]
hotkey = "Super+Alt+E"

[[llm_commands]]
name = "fix"
hotkey = "Super+F"
instruction = "Fix it."
)";

class ConfigScreenTest : public AppTest {
protected:
    // Goes through a real file and load, so a test starts from the same kind of document as the
    // program. The environment is then set to the base fixture's snapshot, and a test that needs
    // other variables assigns its own afterwards.
    ConfigScreen screen(const std::string& text = kFixture) {
        write_config(text);
        ConfigScreen s = config_editor_new(load());
        s.environment = snapshot;
        return s;
    }
    static std::size_t page_of(std::string_view title) {
        for (std::size_t i = 0; i < settings_pages().size(); ++i) {
            if (settings_pages()[i].title == title) return i;
        }
        // An unknown title is recorded as a failure and page 0 is used, so a renamed page shows up
        // under its old title instead of stopping the run.
        ADD_FAILURE() << title;
        return 0;
    }
    static void open_page(ConfigScreen& s, std::string_view title) {
        s.page = page_of(title);
        // Drops levels left open on the page before, such as an entry or a list, and starts again
        // with one root level. The levels are rebuilt last because their rows depend on the page
        // chosen above.
        s.levels = {ConfigLevel{}};
        s.pages_focused = false;
        rebuild_levels(s);
    }
    // The cursor onto `key`'s row.
    static void select(ConfigScreen& s, std::string_view key) {
        const std::vector<Row> rows = current_rows(s);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The kind is checked as well as the key, so the cursor cannot land on a header. The
            // rows are those left by the current filter, and a row that is filtered out is
            // reported as missing.
            if (rows[i].kind == Row::Kind::Setting && rows[i].key == key) {
                top_level(s).cursor = i;
                return;
            }
        }
        ADD_FAILURE() << "no row " << key;
    }
    static std::vector<std::string> row_names(const ConfigScreen& s) {
        std::vector<std::string> out;
        for (const Row& row : current_rows(s)) {
            // Headers get a "# " in front, so a single comparison of the vector checks both the
            // order of the rows and where the headers stand between them.
            out.push_back(row.kind == Row::Kind::Header ? "# " + row.text : row.key);
        }
        return out;
    }
    static const tomldoc::Value* value(const ConfigScreen& s, std::string_view key) {
        // Looks in the document being edited, not in config.toml on disk, so a test sees an edit
        // without saving it.
        return toml_get_path(s.document.values(), key);
    }
    static ConfigOutcome press(ConfigScreen& s, Key key) { return config_handle_key(s, key); }
    static void type(ConfigScreen& s, std::string_view text) {
        // Sends one key for each byte, which suits the ASCII texts used here; a multi-byte
        // character would arrive as several keys. The cast keeps a byte above 127 from turning
        // negative where char is signed.
        for (const char c : text) config_handle_key(s, key::ch(static_cast<unsigned char>(c)));
    }
};

// ---- rows and filter ----

TEST_F(ConfigScreenTest, HotkeysFilterKeepsEveryEntryHotkeyAndAnAgentNameKeepsItsOwn) {
    ConfigScreen s = screen();
    set_filter(s, "hotkeys");
    open_page(s, "Hotkeys");
    const std::vector<std::string> all = row_names(s);
    // Six general hotkeys, then two rows for each agent and two for the one command. The unnamed
    // agent is listed too, and so are fields the fixture does not set, such as new_session_hotkey,
    // because a row stands for a key that can be bound and not for a value that exists.
    EXPECT_EQ(all, (std::vector<std::string>{"hotkeys.toggle", "hotkeys.cancel", "hotkeys.command", "hotkeys.speak",
                                             "hotkeys.recording", "hotkeys.next_profile", "# Agents",
                                             "agents.0.hotkey", "agents.0.new_session_hotkey", "agents.1.hotkey",
                                             "agents.1.new_session_hotkey", "# LLM commands",
                                             "llm_commands.0.hotkey", "llm_commands.0.set_hotkey"}));

    // The filter now matches an agent's name and not a key. The other agent's rows go, and the LLM
    // commands header goes with the rows it stood over, while the page stays where it was.
    set_filter(s, "coder");
    EXPECT_EQ(s.page, page_of("Hotkeys"));
    EXPECT_EQ(row_names(s), (std::vector<std::string>{"# Agents", "agents.0.hotkey", "agents.0.new_session_hotkey"}));
}

TEST_F(ConfigScreenTest, NoEntriesNoHeadersAndHeadersAreSkippedBothWays) {
    ConfigScreen bare = screen("[general]\nlanguage = \"en\"\n");
    open_page(bare, "Hotkeys");
    // The six general hotkeys are left; with no agents and no commands in the file, neither header
    // is listed.
    EXPECT_EQ(row_names(bare).size(), 6u);

    ConfigScreen s = screen();
    open_page(s, "Hotkeys");
    select(s, "hotkeys.next_profile");
    // The rows run from hotkeys.next_profile at 5 over the Agents header at 6 to agents.0.hotkey
    // at 7, so one press moves the cursor two rows. Up has to skip the same header on the way
    // back.
    press(s, key::Down);
    EXPECT_EQ(selected_setting(s)->second, "agents.0.hotkey");
    press(s, key::Up);
    EXPECT_EQ(selected_setting(s)->second, "hotkeys.next_profile");
}

TEST_F(ConfigScreenTest, UnnamedEntriesAreCalledByTheirPosition) {
    ConfigScreen s = screen();
    // The fixture has one command already, so these two land at indexes 1 and 2. Their name is
    // present but empty, while the second agent has no name key at all; both must fall back to the
    // position counted from 1, which makes index 2 "command 3".
    for (int i = 0; i < 2; ++i) {
        tomldoc::Table entry;
        entry["name"] = tomldoc::Value("");
        entry["instruction"] = tomldoc::Value("x");
        entry["hotkey"] = tomldoc::Value("");
        auto added = append_array_item(s.document, "llm_commands", std::move(entry));
        ASSERT_TRUE(added) << added.error();
    }
    EXPECT_EQ(entry_display_name(s, "agents", 1), "agent 2");
    EXPECT_EQ(entry_display_name(s, "llm_commands", 2), "command 3");
    EXPECT_EQ(entry_display_name(s, "agents", 0), "coder");
}

TEST_F(ConfigScreenTest, ADeletedEntryTakesItsLevelWithIt) {
    ConfigScreen s = screen();
    open_page(s, "Agents");
    top_level(s).cursor = 1;
    press(s, key::Enter);
    ASSERT_EQ(s.levels.size(), 2u);
    EXPECT_EQ(level_title(s, " · "), "Agents · agent 2");
    // The deleted entry is the one whose level is open. Its level has to close with it, or the
    // screen would go on showing fields of an entry that is gone; what remains is the list with
    // the one row for coder. The deletion is in memory until w saves it.
    const Notice n = config_delete_entry(s, 1, "agent 2");
    EXPECT_EQ(n.text, "deleted agent 2; w saves it");
    EXPECT_EQ(s.levels.size(), 1u);
    EXPECT_EQ(current_rows(s).size(), 1u);
}

TEST_F(ConfigScreenTest, AFilterMatchingNothingMovesTheFocusToThePageList) {
    ConfigScreen s = screen();
    open_page(s, "Audio");
    // With no matching row there is nothing for the cursor to stand on, so the focus goes to the
    // page list. The page itself is kept even though it is not among the matching pages, and the
    // filter text becomes the location.
    set_filter(s, "xyz");
    EXPECT_TRUE(s.pages_focused);
    EXPECT_EQ(s.page, page_of("Audio"));
    EXPECT_EQ(s.levels.size(), 1u);
    EXPECT_TRUE(matching_pages(s).empty());
    EXPECT_EQ(s.location, "xyz");
}

// ---- keys by kind ----

TEST_F(ConfigScreenTest, KeysByKindOfValue) {
    ConfigScreen s = screen();
    open_page(s, "General");

    select(s, "general.notify");
    // The fixture does not set notify, so Space starts from the default, which is on, and writes
    // false. Right flips a boolean as well. The highlight in the outcome tells that a value
    // changed.
    EXPECT_TRUE(press(s, key::Space).highlight);
    EXPECT_EQ(*value(s, "general.notify")->as_boolean(), false);
    press(s, key::Right);
    EXPECT_EQ(*value(s, "general.notify")->as_boolean(), true);

    // An integer at its maximum stays there and reports no change.
    open_page(s, "Overlay");
    select(s, "overlay.width");
    // The width runs from 90 to 120. Right at 120 must leave both highlight and notice empty, so
    // that a key held down at the end of the range does not look like an edit.
    ASSERT_TRUE(toml_set_path(s.document, "overlay.width", tomldoc::Value(std::int64_t{120})));
    const ConfigOutcome at_max = press(s, key::Right);
    EXPECT_FALSE(at_max.highlight);
    EXPECT_FALSE(at_max.notice);
    EXPECT_EQ(*value(s, "overlay.width")->as_integer(), 120);

    // A float steps to the hundredth.
    open_page(s, "General");
    select(s, "general.audio_feedback_volume");
    // One step is 0.05, so 0.333 becomes 0.383 and is rounded to 0.38. Without the rounding, odd
    // digits from a hand-written file would stay in the value through every later step.
    ASSERT_TRUE(toml_set_path(s.document, "general.audio_feedback_volume", tomldoc::Value(0.333)));
    press(s, key::Right);
    EXPECT_DOUBLE_EQ(*value(s, "general.audio_feedback_volume")->as_float(), 0.38);

    // A choice whose value is not among the options cycles to the first or last.
    open_page(s, "Overlay");
    select(s, "overlay.theme");
    const SettingRow& theme = *setting_for_key("overlay.theme");
    // The options are read before the unknown value is written, so the first and last items are
    // those of the untouched list.
    const std::vector<OptionItem> items = options_for_setting(s, theme, "overlay.theme").items;
    ASSERT_FALSE(items.empty());
    // An unknown value has no position to step from: Right enters the list at its front and Left
    // at its back. The value is written again before Left, since Right has replaced it.
    ASSERT_TRUE(toml_set_path(s.document, "overlay.theme", tomldoc::Value("nonsense")));
    press(s, key::Right);
    EXPECT_EQ(*value(s, "overlay.theme")->as_string(), items.front().value);
    ASSERT_TRUE(toml_set_path(s.document, "overlay.theme", tomldoc::Value("nonsense")));
    press(s, key::Left);
    EXPECT_EQ(*value(s, "overlay.theme")->as_string(), items.back().value);
}

TEST_F(ConfigScreenTest, ASourceListLoadsWithOneJob) {
    ConfigScreen s = screen();
    open_page(s, "Recording");
    select(s, "recording.system_device");
    // Starts from a list nobody has asked for. The first press returns choice_list, which asks the
    // caller to fetch the devices; the second finds the fetch under way and returns the same
    // notice without a request. Leaving choice_list set there would start one job per key press.
    s.devices_state = SourceState::NotLoaded;
    const ConfigOutcome first = press(s, key::Right);
    ASSERT_TRUE(first.notice);
    EXPECT_EQ(first.notice->text, "looking...");
    EXPECT_EQ(first.choice_list, ChoiceKind::InputDevices);
    const ConfigOutcome second = press(s, key::Right);
    EXPECT_EQ(second.notice->text, "looking...");
    EXPECT_FALSE(second.choice_list);
}

TEST_F(ConfigScreenTest, RefusalsOfTheTextAndTestKeys) {
    ConfigScreen s = screen();
    open_page(s, "Vocabulary");
    select(s, "general.prompt");
    // The fixture's prompt has two lines, which a one-line input could not hold, so Enter answers
    // with a notice and s.input stays empty.
    const ConfigOutcome lines = press(s, key::Enter);
    EXPECT_EQ(lines.notice->text, "prompt spans lines: e edits it in config.toml");
    EXPECT_FALSE(s.input);
    const ConfigOutcome test = press(s, key::Test);
    EXPECT_EQ(test.notice->text, "t tests a key: it works on the api_key rows and the whisper model");
    EXPECT_EQ(test.notice->kind, StyleKind(Role::Dim));

    open_page(s, "Backend & keys");
    select(s, "asr-sidecar.api_key");
    const ConfigOutcome key_test = press(s, key::Test);
    ASSERT_TRUE(key_test.key_test);
    // The outcome only describes the test to run: the key says which row the verdict belongs to,
    // and the arguments carry the section name without the field.
    EXPECT_EQ(key_test.key_test->key, "asr-sidecar.api_key");
    EXPECT_EQ(key_test.key_test->arguments, std::vector<std::string>{"asr-sidecar"});
}

// ---- profile rules ----

TEST_F(ConfigScreenTest, ProfileRules) {
    ConfigScreen s = screen();
    s.profile = ProfileEdit{};
    s.profile->name = "work";
    // The base keeps config.toml's own values beside the document being edited. The two are equal
    // here, so the profile sets nothing yet; what it sets shows up as a difference from the base.
    s.profile->base = s.document;
    open_page(s, "Backend & keys");
    select(s, "groq.api_key");
    const std::string note = "api keys, hotkeys, [[llm_commands]], [[agents]] and [recording] dir stay in config.toml";
    // An API key belongs to config.toml, so both editing and resetting it are refused with the
    // same note, and no input is opened.
    EXPECT_EQ(press(s, key::Enter).notice->text, note);
    EXPECT_EQ(press(s, key::ResetValue).notice->text, note);
    EXPECT_FALSE(s.input);

    open_page(s, "General");
    select(s, "general.history");
    // The value of history comes from below the profile, so x has nothing to take away and says
    // so.
    EXPECT_EQ(press(s, key::ResetValue).notice->text, "work does not set this");

    // No value for a key config.toml sets is refused; x puts config.toml's back.
    select(s, "general.language");
    const SettingRow& language = *setting_for_key("general.language");
    // nullopt asks for the key to be removed. The fixture sets language to "en", and a profile
    // that merely lacks the key would show that value again, so the removal is refused instead of
    // seeming to work.
    const ConfigOutcome unset = set_value(s, "general.language", language, std::nullopt);
    EXPECT_EQ(unset.notice->text,
              "language: a profile cannot unset what config.toml sets; pick a value, or x for config.toml's");
    ASSERT_TRUE(set_value(s, "general.language", language, tomldoc::Value("de")).highlight);
    EXPECT_TRUE(profile_sets_key(s, "general.language"));
    // After "de" the profile differs from the base. Resetting copies "en" back, which also makes
    // profile_sets_key false, so the key counts as the base's again.
    EXPECT_TRUE(press(s, key::ResetValue).highlight);
    EXPECT_EQ(*value(s, "general.language")->as_string(), "en");
    EXPECT_FALSE(profile_sets_key(s, "general.language"));
}

// ---- edits ----

TEST_F(ConfigScreenTest, ListItems) {
    ConfigScreen s = screen("[general]\nvocabulary = [\"one\", \"two\"]\n");
    open_page(s, "Vocabulary");
    select(s, "general.vocabulary");
    press(s, key::Enter);
    ASSERT_EQ(top_level(s).kind, ConfigLevel::Kind::List);

    press(s, key::Add);
    press(s, key::Enter);  // an empty new item adds nothing
    EXPECT_EQ(list_texts(s, "general.vocabulary").size(), 2u);

    press(s, key::Add);
    // A list may hold the same text twice, unlike the replacement phrases further down. The new
    // item goes to the end and the cursor follows it to index 2.
    type(s, "one");
    press(s, key::Enter);
    EXPECT_EQ(list_texts(s, "general.vocabulary"), (std::vector<std::string>{"one", "two", "one"}));
    EXPECT_EQ(top_level(s).cursor, 2u);

    top_level(s).cursor = 0;
    press(s, key::Enter);
    press(s, key::ClearLine);
    press(s, key::Enter);  // emptied while editing: removed
    EXPECT_EQ(list_texts(s, "general.vocabulary"), (std::vector<std::string>{"two", "one"}));

    // Index 9 lies past the two items. The call must report no change and leave the list alone
    // instead of adding to it or writing out of range.
    EXPECT_FALSE(set_list_item(s, "general.vocabulary", true, 9, "x").highlight);
    EXPECT_EQ(list_texts(s, "general.vocabulary").size(), 2u);
}

TEST_F(ConfigScreenTest, PhrasesAndEntryNames) {
    ConfigScreen s = screen(std::string(kFixture) + "\n[replacements]\n\"package build\" = \"PKGBUILD\"\n");
    open_page(s, "Replacements");
    press(s, key::Add);
    // The phrase is in the table already. The input stays open after the refusal, so the text can
    // be corrected, and Esc is needed before the test moves to another page.
    type(s, "package build");
    const ConfigOutcome duplicate = press(s, key::Enter);
    EXPECT_EQ(duplicate.notice->text, "package build is there already: enter on it edits it");
    EXPECT_TRUE(s.input);
    press(s, key::Esc);

    open_page(s, "Agents");
    press(s, key::Add);
    // No agent has this name in the file, but the unnamed second one is displayed as "agent 2".
    // The check goes by displayed names too, as otherwise two rows would read the same.
    type(s, "agent 2");
    EXPECT_EQ(press(s, key::Enter).notice->text, "there is a agent named agent 2 already");
    press(s, key::Esc);

    open_page(s, "LLM commands");
    press(s, key::Add);
    type(s, "shout");
    // The new command lands at index 1, behind "fix". The hotkey and instruction are written as
    // empty strings along with the name, and the new entry opens at once so that they can be
    // filled in.
    press(s, key::Enter);
    const tomldoc::Value* entry = value(s, "llm_commands.1");
    ASSERT_TRUE(entry && entry->as_table());
    EXPECT_EQ(*value(s, "llm_commands.1.name")->as_string(), "shout");
    EXPECT_EQ(*value(s, "llm_commands.1.hotkey")->as_string(), "");
    EXPECT_EQ(*value(s, "llm_commands.1.instruction")->as_string(), "");
    EXPECT_EQ(top_level(s).kind, ConfigLevel::Kind::Entry);
}

TEST_F(ConfigScreenTest, CandidatesNotice) {
    EXPECT_EQ(candidates_notice({"a", "b"}), "a  b");
    std::vector<std::string> many;
    for (int i = 0; i < 11; ++i) many.push_back("f" + std::to_string(i));
    // Eight names are shown and the rest are counted: 11 - 8 gives "and 3 more".
    EXPECT_EQ(candidates_notice(many), "f0  f1  f2  f3  f4  f5  f6  f7  and 3 more");
}

TEST_F(ConfigScreenTest, EveryCaptureResult) {
    ConfigScreen s = screen();
    open_page(s, "Hotkeys");
    select(s, "hotkeys.toggle");
    press(s, key::Enter);
    ASSERT_TRUE(s.capture);

    // A clash warns and the value is saved.
    const ConfigOutcome done = capture_result(s, {HotkeyOutcomeKind::Done, "Super+Alt+W"});
    EXPECT_EQ(done.notice->text, "Super+Alt+W is also agent coder hotkey");
    EXPECT_EQ(*value(s, "hotkeys.toggle")->as_string(), "Super+Alt+W");
    EXPECT_FALSE(s.capture);

    // The cursor is still on hotkeys.toggle, so Enter opens a new capture for the same key.
    press(s, key::Enter);
    s.capture->key = 40;  // a key chosen already: the list still opens at its top
    capture_result(s, {HotkeyOutcomeKind::PickKey, ""});
    ASSERT_TRUE(s.picker);
    EXPECT_EQ(s.picker->title, "key");
    EXPECT_EQ(s.picker->cursor, 0u);
    EXPECT_EQ(text_input_value(s.picker->query), "");
    ASSERT_EQ(s.picker->options.items.size(), 77u);
    for (const OptionItem& item : s.picker->options.items) {
        const bool alone = item.value == "F13" || item.value == "Pause" || item.value == "ScrollLock";
        if (alone) {
            EXPECT_EQ(item.description, "can be bound alone") << item.value;
        }
        // F12 and F13 mark the border: F13 can be bound without a modifier and says so, F12 has no
        // description. Keys outside both conditions are not checked.
        if (item.value == "F12" || item.value == "Space" || item.value == "Escape") {
            EXPECT_EQ(item.description, "");
        }
    }
    // With the picker gone the capture is still open, and Refused keeps it open so that the user
    // can try again. TypeIt closes it and hands its text to an ordinary input, already filled in.
    s.picker.reset();
    EXPECT_EQ(capture_result(s, {HotkeyOutcomeKind::Refused, "pick a key"}).notice->text, "pick a key");
    EXPECT_TRUE(s.capture);
    capture_result(s, {HotkeyOutcomeKind::TypeIt, "Super+X"});
    EXPECT_FALSE(s.capture);
    ASSERT_TRUE(s.input);
    EXPECT_EQ(text_input_value(*s.input), "Super+X");
    press(s, key::Esc);

    press(s, key::Enter);
    EXPECT_TRUE(capture_result(s, {HotkeyOutcomeKind::Reset, ""}).highlight);
    // After a reset the key may be absent or hold another value; the check asks only that the
    // clashing value written earlier is gone.
    EXPECT_FALSE(value(s, "hotkeys.toggle") && value(s, "hotkeys.toggle")->as_string() &&
                 *value(s, "hotkeys.toggle")->as_string() == "Super+Alt+W");
    press(s, key::Enter);
    capture_result(s, {HotkeyOutcomeKind::Cancelled, ""});
    EXPECT_FALSE(s.capture);
}

TEST_F(ConfigScreenTest, TypedHotkeyClashWarnsAndKeeps) {
    ConfigScreen s = screen();
    open_page(s, "Hotkeys");
    select(s, "hotkeys.speak");
    // The text differs from coder's Super+Alt+W in case alone. The clash is found all the same,
    // and the value is stored as it was typed.
    start_text_input(s, config_edit::Value, "hotkeys.speak", "super+alt+w", false);
    const ConfigOutcome out = press(s, key::Enter);
    EXPECT_EQ(out.notice->text, "super+alt+w is also agent coder hotkey");
    EXPECT_EQ(*value(s, "hotkeys.speak")->as_string(), "super+alt+w");
}

TEST_F(ConfigScreenTest, ListItemsFromAnAgent) {
    ConfigScreen s = screen("[general]\nvocabulary = [\"one\"]\n");
    EXPECT_FALSE(accepts_list_item(s, "x"));  // no list open
    open_page(s, "Vocabulary");
    select(s, "general.vocabulary");
    press(s, key::Enter);
    // With a list open, free text is accepted; before that there is no list for the item to go to,
    // so the first call refuses.
    EXPECT_TRUE(accepts_list_item(s, "anything"));
}

// ---- values ----

TEST_F(ConfigScreenTest, ValueTexts) {
    ConfigScreen s = screen();
    const DrawContext context = unicode_context();
    struct Case {
        std::string key;
        tomldoc::Value value;
        std::string shown;
    };
    // Retention gives -1 and 0 words of their own, and 1 the singular. Durations of an hour or
    // more add hours in brackets: 180 is 3 h with no remainder, 65 leaves 5 minutes padded to 05,
    // and 45 gets no bracket. A volume of 0.5 fills five of ten cells. The colour has five digits
    // after the #, so its text is shown with a remark.
    const Case cases[] = {
        {"recording.audio_retention_days", std::int64_t{-1}, "keep forever"},
        {"recording.audio_retention_days", std::int64_t{0}, "delete once transcribed"},
        {"recording.audio_retention_days", std::int64_t{1}, "1 day"},
        {"recording.audio_retention_days", std::int64_t{7}, "7 days"},
        {"recording.max_duration_minutes", std::int64_t{180}, "180 min (3 h)"},
        {"recording.max_duration_minutes", std::int64_t{90}, "90 min (1 h 30)"},
        {"recording.max_duration_minutes", std::int64_t{65}, "65 min (1 h 05)"},
        {"recording.max_duration_minutes", std::int64_t{45}, "45 min"},
        {"general.audio_feedback_volume", 0.5, "▰▰▰▰▰▱▱▱▱▱ 50%"},
        {"overlay.colors.ring", "#12345", "#12345 not a colour"},
    };
    for (const Case& c : cases) {
        // The cases share one document, and each overwrites the value of its key. The last one
        // leaves overlay.colors.ring invalid, which the role check after the loop relies on.
        ASSERT_TRUE(toml_set_path(s.document, c.key, c.value)) << c.key;
        std::string shown;
        for (const StyledPiece& p : row_value_parts(s, *setting_for_key(c.key), c.key, context)) shown += p.text;
        EXPECT_EQ(shown, c.shown) << c.key;
    }
    const StyledText colour = row_value_parts(s, *setting_for_key("overlay.colors.ring"), "overlay.colors.ring", context);
    EXPECT_EQ(colour.back().kind, StyleKind(Role::Warning));
}

TEST_F(ConfigScreenTest, TheSixApiKeyOutcomes) {
    const DrawContext context = unicode_context();
    struct Case {
        std::string config;
        EnvSnapshot env;
        std::string key;
        std::string shown;
        Role role;
    };
    // A key from the file or the environment shows its last four characters, and the environment
    // one names the shell. A tts key can fall back to the [groq] key. A missing groq key is a
    // warning when groq is the chosen backend and dim when local-whisper is, since nothing needs
    // it then. A server on this machine makes the key optional for asr-sidecar and not needed for
    // tts.
    const Case cases[] = {
        {"[general]\nbackend = \"groq\"\n[groq]\napi_key = \"gsk-123456\"\n", {}, "groq.api_key", "set ****3456", Role::Plain},
        {"[general]\nbackend = \"groq\"\n", {{"PARLOX_GROQ_API_KEY", "abcdefgh"}}, "groq.api_key", "****efgh (this shell)", Role::Dim},
        {"[tts]\nbackend = \"groq\"\n", {}, "tts.api_key", "uses the [groq] key", Role::Dim},
        {"[general]\nbackend = \"local-whisper\"\n", {}, "groq.api_key", "not set", Role::Dim},
        {"[general]\nbackend = \"groq\"\n", {}, "groq.api_key", "not set", Role::Warning},
        {"[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"http://127.0.0.1:9/\"\n", {}, "asr-sidecar.api_key",
         "not set, optional", Role::Dim},
        {"[tts]\nbackend = \"openai-compat\"\nurl = \"http://localhost:8880/v1\"\n", {}, "tts.api_key", "not needed", Role::Dim},
    };
    for (const Case& c : cases) {
        ConfigScreen s = screen(c.config);
        s.environment = c.env;
        const StyledText parts = row_value_parts(s, *setting_for_key(c.key), c.key, context);
        std::string shown;
        for (const StyledPiece& p : parts) shown += p.text;
        EXPECT_EQ(shown, c.shown) << c.config;
        // A value may be drawn in several pieces; the last one carries the role that tells the
        // outcome.
        EXPECT_EQ(parts.back().kind, StyleKind(c.role)) << c.config;
    }
}

TEST_F(ConfigScreenTest, TypedValues) {
    ConfigScreen s = screen();
    const SettingRow& width = *setting_for_key("overlay.width");
    // One leading plus is allowed, as +100 shows below, but a second sign is not, whichever comes
    // first. Empty text and a sign alone are refused with the same words as letters.
    for (const char* text : {"+", "-", "1.5", "", "12a", "+-100", "++100", "-+100"}) {
        const TypedValue v = parse_typed_value(width, text);
        EXPECT_EQ(v.kind, TypedValue::Kind::Refused) << text;
        EXPECT_EQ(v.error, "not a whole number") << text;
    }
    EXPECT_EQ(parse_typed_value(width, "80").error, "use 90 to 120");
    EXPECT_EQ(*parse_typed_value(width, "+100").value.as_integer(), 100);
    const SettingRow& volume = *setting_for_key("general.audio_feedback_volume");
    // "nan" does parse as a number, so it is the range check that must stop it. NaN compares false
    // with both ends, so a test written as below 0 or above 1 would let it through.
    EXPECT_EQ(parse_typed_value(volume, "nan").error, "use 0 to 1");
    EXPECT_EQ(parse_typed_value(volume, "x").error, "not a number");
    EXPECT_EQ(parse_typed_value(volume, "+-0.5").error, "not a number");
    EXPECT_DOUBLE_EQ(*parse_typed_value(volume, "+0.5").value.as_float(), 0.5);
    EXPECT_DOUBLE_EQ(*parse_typed_value(volume, "0.25").value.as_float(), 0.25);

    // What an agent may set.
    EXPECT_TRUE(accepts_typed_value(s, width, "overlay.width", "100"));
    EXPECT_FALSE(accepts_typed_value(s, width, "overlay.width", "80"));
    const SettingRow& position = *setting_for_key("overlay.position");
    const std::string first = options_for_setting(s, position, "overlay.position").items.front().value;
    EXPECT_TRUE(accepts_typed_value(s, position, "overlay.position", first));
    EXPECT_FALSE(accepts_typed_value(s, position, "overlay.position", "somewhere"));
    const SettingRow& recording_backend = *setting_for_key("recording.backend");
    // The word "unset" is accepted here although it names no backend: it stands for having no
    // value. Settings with a fixed set of options otherwise take only text that is among them, as
    // the position cases show.
    EXPECT_TRUE(accepts_typed_value(s, recording_backend, "recording.backend", "unset"));
    const SettingRow& language = *setting_for_key("general.language");
    EXPECT_FALSE(accepts_typed_value(s, language, "general.language", "DE"));  // a case variant of an option
    EXPECT_FALSE(accepts_typed_value(s, *setting_for_key("general.prompt"), "general.prompt", "one line"));
}

TEST_F(ConfigScreenTest, EditHints) {
    auto hints = [](std::string_view key) {
        std::string out;
        for (const Hint& h : edit_hints(*setting_for_key(key), unicode_glyphs())) out += h.key + " " + h.action + "; ";
        return out;
    };
    // The large step is listed per setting and is not a fixed multiple: 25% is five small steps of
    // 5%, while 1000 ms is four of 250.
    EXPECT_EQ(hints("general.audio_feedback_volume"), "h/l ±5%; H/L ±25%; enter type; ");
    EXPECT_EQ(hints("general.silence_timeout_ms"), "h/l ±250; H/L ±1000; enter type; ");
    EXPECT_EQ(hints("hotkeys.toggle"), "enter set; ");
    // float_text drops the decimals a whole number does not need, so 25.0 reads "25".
    EXPECT_EQ(float_text(0.05), "0.05");
    EXPECT_EQ(float_text(25.0), "25");
}

TEST(EntryKey, OnlyAnArrayAnIndexAndAFieldMakeOne) {
    struct Case {
        std::string_view key;
        std::optional<std::tuple<std::string, std::size_t, std::string>> want;
    };
    // A key needs exactly three parts, the first of them an entry array, which rules out general.
    // The index is read as an unsigned number: "+3" gives 3, while "-1", "x" and an empty part
    // give nothing. The field is not checked against the schema and may even be empty, as in
    // "agents.0.".
    const Case cases[] = {
        {"agents.0.hotkey", std::tuple{"agents", 0, "hotkey"}},
        {"llm_commands.12.name", std::tuple{"llm_commands", 12, "name"}},
        {"agents.+3.name", std::tuple{"agents", 3, "name"}},
        {"agents..name", std::nullopt},
        {"agents.x.name", std::nullopt},
        {"agents.-1.name", std::nullopt},
        {"general.hotkey", std::nullopt},
        {"agents.0.hotkey.more", std::nullopt},
        {"agents.0.", std::tuple{"agents", 0, ""}},
        {"agents", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        const std::optional<EntryKey> got = entry_key(c.key);
        // Settles that both sides agree on having a value, so past the continue both optionals can
        // be dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->array, std::get<0>(*c.want));
        EXPECT_EQ(got->index, std::get<1>(*c.want));
        EXPECT_EQ(got->field, std::get<2>(*c.want));
    }
}

TEST(KeySource, EdgeCases) {
    using config::KeySource;
    // Decodes the text without a file or a screen, so the result depends on just the two
    // arguments.
    auto source = [](const std::string& text, std::map<std::string, std::string> env) {
        auto parsed = config::decode_config_table(tomldoc::parse_table(text).value());
        EXPECT_TRUE(parsed);
        return config::backend_key_source(*parsed, parlox::testing::env_of(env));
    };
    // Both places hold a key and the environment wins. The mask keeps the last four characters, so
    // "env-key-1" shows as ****ey-1 and the file's key does not appear.
    const KeySource env_wins =
        source("[general]\nbackend = \"groq\"\n[groq]\napi_key = \"file-key\"\n", {{"PARLOX_GROQ_API_KEY", "env-key-1"}});
    EXPECT_EQ(env_wins.kind, KeySource::Kind::FromEnvironment);
    EXPECT_EQ(env_wins.variable, "PARLOX_GROQ_API_KEY");
    EXPECT_EQ(env_wins.masked, "****ey-1");
    // An empty variable counts as not set. Treating it as a key would hide the one in the file.
    EXPECT_EQ(source("[general]\nbackend = \"groq\"\n[groq]\napi_key = \"file-key\"\n", {{"PARLOX_GROQ_API_KEY", ""}}).kind,
              KeySource::Kind::FromConfig);
    // The same backend without a key is Missing for a remote address and Optional for a loopback
    // one below. The variable made of spaces there counts as no key either.
    EXPECT_EQ(source("[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"https://openrouter.ai/api/v1\"\n", {}).kind,
              KeySource::Kind::Missing);
    const KeySource local = source("[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"http://127.0.0.1:8000\"\n",
                                   {{"PARLOX_ASR_SIDECAR_API_KEY", "   "}});
    EXPECT_EQ(local.kind, KeySource::Kind::Optional);
    EXPECT_EQ(local.what, "API key");
    // The word shown for the secret depends on the backend: this one asks for a bearer token where
    // asr-sidecar asks for an API key.
    EXPECT_EQ(source("[general]\nbackend = \"openai-compatible-realtime\"\n", {{"PARLOX_OPENAI_API_KEY", "abcdef"}}).what,
              "bearer token");
    EXPECT_EQ(source("[general]\nbackend = \"local-whisper\"\n", {}).kind, KeySource::Kind::NotNeeded);
}

// ---- drawing through the App's frame ----

class ConfigScreenDraw : public AppTest {
protected:
    std::vector<std::string> draw(App& app, std::uint16_t width, std::uint16_t height,
                                  const DrawContext& context = unicode_context()) {
        tuikit::Buffer buffer(tuikit::Rect{0, 0, width, height});
        draw_app(app, buffer, context);
        return buffer.lines();
    }
    // Searches line by line, so a text the layout wraps over two lines is not found; the texts
    // looked for have to fit on one.
    static bool has(const std::vector<std::string>& lines, std::string_view text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    App config_app(const std::string& text = kFixture) {
        App app = make_app(false, service::InitSystem::Systemd, text);
        app.config.environment = snapshot;
        push_screen(app, Screen::Config);
        return app;
    }
};

TEST_F(ConfigScreenDraw, SizesAndPanes) {
    App app = config_app();
    // The smallest size that draws the screen is 60 by 18. The first draw is one short both ways,
    // so it does not tell which limit was missed.
    EXPECT_FALSE(has(draw(app, 59, 17), "General"));
    EXPECT_TRUE(has(draw(app, 60, 18), "General"));
    // Below 90 columns one pane; the page list while it has the focus.
    std::vector<std::string> narrow = draw(app, 89, 34);
    // The page list has the focus when the screen opens, so it takes the single pane and the
    // settings are hidden. One more column, at 90, brings both.
    EXPECT_TRUE(has(narrow, "Backend & keys"));
    EXPECT_FALSE(has(narrow, "silence timeout"));
    const std::vector<std::string> wide = draw(app, 90, 34);
    EXPECT_TRUE(has(wide, "Backend & keys"));
    EXPECT_TRUE(has(wide, "silence timeout"));
    EXPECT_FALSE(has(wide, "General · "));
    // A 200-column terminal still draws a 100-column box.
    const std::vector<std::string> huge = draw(app, 200, 40);
    // The box is 34 rows high with one line kept for the hints below it, so its top is at (40 - 1
    // - 34) / 2 = 2. Its left edge is at (200 - 100) / 2 = 50; find counts bytes, which equal
    // columns here because only spaces come before the corner.
    const std::string& top = huge[(40 - 1 - 34) / 2];
    EXPECT_EQ(top.find("╭"), 50u) << top;
}

TEST_F(ConfigScreenDraw, NothingMatchesAndTheTitle) {
    App app = config_app();
    set_filter(app.config, "xyz");
    const std::vector<std::string> lines = draw(app, 100, 34);
    EXPECT_TRUE(has(lines, "nothing matches /xyz"));
    EXPECT_TRUE(has(lines, "config /xyz"));
}

// A list that failed shows why in its own words, whatever failed before it.
TEST_F(ConfigScreenTest, EachFailedListKeepsItsOwnText) {
    ConfigScreen s = screen();
    const std::string no_devices = "no input devices found: is the sound server running?";
    const std::string no_models = "no models in ~/.local/share/parlox/models yet: parlox setup downloads one";
    // Devices fail first and models second, and then both are read back. With one error text
    // shared between the lists, the device row would show the models' message.
    config_apply_choices(s, FoundChoiceList{.kind = ChoiceKind::InputDevices, .error = no_devices});
    config_apply_choices(s, FoundChoiceList{.kind = ChoiceKind::ModelFiles, .error = no_models});
    const OptionList models = options_for_setting(s, setting_row("local-whisper.model_path"), "local-whisper.model_path");
    EXPECT_EQ(models.state, ListState::Failed);
    EXPECT_EQ(models.error, no_models);
    const OptionList devices = options_for_setting(s, setting_row("audio.device"), "audio.device");
    EXPECT_EQ(devices.state, ListState::Failed);
    EXPECT_EQ(devices.error, no_devices);
    // Listed again, the models are there and the devices' text stays theirs.
    config_apply_choices(s, FoundChoiceList{.kind = ChoiceKind::ModelFiles, .model_files = {{"/m/ggml-tiny.bin", 1}}});
    EXPECT_EQ(options_for_setting(s, setting_row("local-whisper.model_path"), "local-whisper.model_path").state,
              ListState::Ready);
    EXPECT_EQ(options_for_setting(s, setting_row("audio.device"), "audio.device").error, no_devices);
}

TEST_F(ConfigScreenDraw, HeaderRuleAndEmptyPages) {
    App app = config_app("[general]\nlanguage = \"en\"\n");
    ConfigScreen& s = app.config;
    // Pages are numbered from 0 in the order the golden frame below lists them, so 4 is
    // Replacements, 6 is Hotkeys and 9 is Agents. A page inserted earlier shifts these numbers.
    s.page = 4;  // Replacements
    s.pages_focused = false;
    EXPECT_TRUE(has(draw(app, 100, 34), "no replacements yet: a adds one"));
    s.page = 9;
    EXPECT_TRUE(has(draw(app, 100, 34), "no agents yet: a adds one"));

    tuikit::Buffer buffer(tuikit::Rect{0, 0, 60, 30});
    App hooks = config_app();
    hooks.config.page = 6;
    hooks.config.pages_focused = false;
    hooks.config.fixed_rows.reset();
    std::string line;
    {
        // Draw the detail pane alone at 60 columns and find the header row.
        draw_config_settings(hooks.config, snapshot, nullptr, buffer, tuikit::Rect{0, 0, 60, 30}, unicode_context(),
                             true, false);
    }
    (void)line;
    // The header fills the pane exactly: 2 columns of indent, 7 for "Agents " and 51 of rule make
    // 60. The rule is added in a loop because its character takes several bytes in UTF-8.
    const std::string expected = "  Agents " + [] {
        std::string rule;
        for (int i = 0; i < 60 - 2 - 7; ++i) rule += "─";
        return rule;
    }();
    bool found = false;
    for (const std::string& l : buffer.lines()) found = found || l == expected;
    EXPECT_TRUE(found) << buffer.lines()[0];
}

TEST_F(ConfigScreenDraw, TheTestHintOnlyOnKeyRows) {
    App app = config_app();
    ConfigScreen& s = app.config;
    s.page = 1;
    s.pages_focused = false;
    rebuild_levels(s);
    // The cursor is set by row number, so this depends on the order of the rows on the Backend &
    // keys page. Row 2 is not a key row, and the hint has to go with the move.
    top_level(s).cursor = 1;  // deepgram.api_key
    EXPECT_TRUE(has(draw(app, 100, 34), "t test"));
    top_level(s).cursor = 2;
    EXPECT_FALSE(has(draw(app, 100, 34), "t test"));
}

TEST_F(ConfigScreenDraw, AsciiGolden) {
    App app = config_app("[general]\nlanguage = \"en\"\n");
    app.config.pages_focused = false;
    const std::vector<std::string> lines = draw(app, 100, 20, ascii_context());
    // The whole frame is compared, trailing spaces included, so a changed label, default, help
    // text or hint needs a change here too. The 20 rows are a box of 19 and the hint line. The
    // ASCII glyphs show in the > at the cursor, the < en > around a choice and five # of ten for
    // 50%.
    const std::vector<std::string> golden{
        "   +--------------------------------------------------------------------------------------------+   ",
        "   | parlox .:|:.                                                                   config | o  |   ",
        "   |                                                                                            |   ",
        "   |   General               > language         < en >                                          |   ",
        "   |   Backend & keys          silence timeout  2000 ms                                         |   ",
        "   |   Audio                   notifications    on                                              |   ",
        "   |   Vocabulary              history          on                                              |   ",
        "   |   Replacements  0         audio feedback   off                                             |   ",
        "   |   Typing                  feedback volume  #####----- 50%                                  |   ",
        "   |   Hotkeys                 tray icon        on                                              |   ",
        "   |   Overlay                                                                                  |   ",
        "   |   Read aloud (TTS)        The language you dictate in, or auto. parlox toggle -l           |   ",
        "   |   Agents  0               overrides it for one dictation. en: English.                     |   ",
        "   |   LLM                                                                                      |   ",
        "   |   LLM commands  0                                                                          |   ",
        "   |   Recording                                                                                |   ",
        "   |   Hooks                                                                                    |   ",
        "   |                                                                                            |   ",
        "   +--------------------------------------------------------------------------------------------+   ",
        "     j/k move | tab pane | h/l change | enter pick | w save | e $EDITOR | / filter | ? help         ",
    };
    EXPECT_EQ(lines, golden);
}

TEST_F(ConfigScreenDraw, TheScrollWindowMovesOnlyAsFarAsTheCursorNeeds) {
    std::string words = "[general]\nvocabulary = [";
    // Builds "w0" to "w39", with the comma put before every item but the first.
    for (int i = 0; i < 40; ++i) words += (i ? ", \"w" : "\"w") + std::to_string(i) + "\"";
    App app = config_app(words + "]\n");
    ConfigScreen& s = app.config;
    s.page = 3;  // Vocabulary
    s.pages_focused = false;
    rebuild_levels(s);
    config_handle_key(s, key::Enter);  // the list
    ASSERT_EQ(top_level(s).kind, ConfigLevel::Kind::List);
    // Title line and a blank, 10 rows, a blank and the help line.
    auto first_shown = [&](std::size_t cursor) {
        top_level(s).cursor = cursor;
        tuikit::Buffer buffer(tuikit::Rect{0, 0, 60, 14});
        draw_config_settings(s, snapshot, nullptr, buffer, tuikit::Rect{0, 0, 60, 14}, unicode_context(), true, false);
        const std::string line = buffer.lines()[2];
        return line.substr(line.find('w'));
    };
    EXPECT_EQ(first_shown(0).substr(0, 3), "w0 ");
    // Cursor 25 must be the last of ten rows, so the window starts at 25 - 9 = 16. Cursor 20 is
    // already inside 16 to 25 and moves nothing. Cursor 5 lies above, and the window goes up just
    // until 5 is its first row.
    EXPECT_EQ(first_shown(25).substr(0, 3), "w16");
    EXPECT_EQ(first_shown(20).substr(0, 3), "w16");
    EXPECT_EQ(first_shown(5).substr(0, 3), "w5 ");
}

// Rows the previous frame drew are laid again from what they left: after
// each change the frame is the one a thread that never drew before draws,
// cell for cell, touched chunks too.
TEST_F(ConfigScreenDraw, AFrameOfRowsDrawnBeforeIsTheFreshDraw) {
    App app = config_app();
    ConfigScreen& s = app.config;
    s.pages_focused = false;
    struct Frame {
        std::vector<tuikit::Cell> cells;
        std::vector<std::uint64_t> touched;
        bool operator==(const Frame&) const = default;
    };
    const auto frame = [&](std::uint16_t width, std::uint16_t height, const DrawContext& context) {
        tuikit::Buffer buffer(tuikit::Rect{0, 0, width, height});
        draw_app(app, buffer, context);
        // Cells alone would miss a frame that looks right but marks the wrong chunks as touched,
        // so the marks of each row are compared as well.
        Frame out{buffer.cells(), {}};
        for (std::uint16_t row = 0; row < height; ++row) out.touched.push_back(buffer.touched(row));
        return out;
    };
    std::uint16_t width = 100, height = 34;
    bool ascii = false;
    const auto expect_fresh = [&](const std::string& step) {
        const DrawContext context = ascii ? ascii_context() : unicode_context();
        const Frame again = frame(width, height, context);
        Frame fresh;
        // A new thread has no rows left from earlier frames, so it has to lay out everything
        // itself. It is joined before the comparison, which means the two threads do not use the
        // screen at the same time.
        std::thread([&] { fresh = frame(width, height, context); }).join();
        EXPECT_TRUE(again == fresh) << step;
    };
    (void)frame(width, height, unicode_context());
    // The steps build on each other: every change applies to the state the earlier ones left, so
    // the order is part of the test. The narrow widths, for instance, are drawn at the height set
    // before them, and the last step is still in ASCII.
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"the cursor moved", [&] { config_handle_key(s, key::ch('j')); }},
        {"the cursor moved back", [&] { config_handle_key(s, key::ch('k')); }},
        {"a value changed", [&] { config_handle_key(s, key::Right); }},
        {"a value written in place", [&] {
             // Written past the key handler, so drawing has to notice the new value by itself;
             // rows kept by page or cursor alone would still show the old language.
             ASSERT_TRUE(toml_set_path(s.document, "general.language", tomldoc::Value("de")));
         }},
        {"a key test's verdict", [&] {
             s.key_tests["groq.api_key"] = KeyTestState{false, KeyTestVerdict{}};
             ++s.tick;
         }},
        {"the page list's focus", [&] { s.pages_focused = true; }},
        {"another page", [&] { config_handle_key(s, key::ch('j')); }},
        {"the rows' focus", [&] { s.pages_focused = false; }},
        {"a filter", [&] { set_filter(s, "vol"); }},
        {"no filter", [&] { set_filter(s, ""); }},
        {"narrower", [&] { width = 92; }},
        {"shorter", [&] { height = 20; }},
        {"alone", [&] { width = 70; }},
        {"ASCII glyphs", [&] { ascii = true; }},
        {"wide again", [&] { width = 100, height = 34; }},
    };
    for (const auto& [step, change] : steps) {
        change();
        expect_fresh(step);
    }
}

TEST_F(ConfigScreenDraw, AProfilesVocabularyOffersNoAddOrDelete) {
    App app = config_app("[general]\nvocabulary = [\"one\"]\n");
    ConfigScreen& s = app.config;
    s.profile = ProfileEdit{};
    s.profile->name = "work";
    // In a profile the list can still be opened and read, but its items cannot be changed there.
    s.profile->base = s.document;
    s.page = 3;
    s.pages_focused = false;
    rebuild_levels(s);
    ConfigOutcome refused = config_handle_key(s, key::Enter);
    EXPECT_EQ(top_level(s).kind, ConfigLevel::Kind::List);  // a list opens even in a profile
    (void)refused;
    std::string footer;
    for (const std::string& line : draw(app, 100, 34)) {
        // The hint line is found by its "esc back", so the test does not depend on the row it is
        // drawn in.
        if (line.find("esc back") != std::string::npos) footer = line;
    }
    ASSERT_FALSE(footer.empty());
    EXPECT_EQ(footer.find("a add"), std::string::npos) << footer;
    EXPECT_EQ(footer.find("d delete"), std::string::npos) << footer;
    // The hint is gone but the key still arrives, so it must be refused with a notice that says
    // where the vocabulary can be edited.
    const ConfigOutcome add = config_handle_key(s, key::Add);
    ASSERT_TRUE(add.notice);
    EXPECT_EQ(add.notice->text,
              "the vocabulary is edited on base, as vocabulary.txt is every profile's: e sets a list in "
              "profiles/work.toml");
}

}  // namespace
}  // namespace parlox::cli::tui
