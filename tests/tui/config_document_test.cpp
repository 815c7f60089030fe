// The editors' document: loading config.toml and vocabulary.txt with their
// notices, and every dotted-key read, set, reset and removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/tui/document.hpp"
#include "cli/tui/schema.hpp"
#include "config/choices.hpp"
#include "config/write.hpp"
#include "config_files.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;
using testing::ConfigFolder;

// Keeps the table's own order. The expected lists are alphabetical, so these checks rely on the
// table iterating that way.
std::vector<std::string> keys_of(const tomldoc::Table& table) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : table) keys.push_back(key);
    return keys;
}

// What a configuration with no sections holds: [general], [audio] and
// [input] always exist in the Config, with their defaults, and the empty
// command list.
void expect_only_defaults(const ConfigDocument& d) {
    // Comparing the whole key list catches an extra section as well as a missing one.
    EXPECT_EQ(keys_of(d.values()), (std::vector<std::string>{"audio", "general", "input", "llm_commands"}));
    for (const char* section : {"audio", "general", "input"}) {
        EXPECT_EQ(d.values().at(section), d.defaults.at(section)) << section;
    }
    EXPECT_EQ(d.values().at("llm_commands"), tomldoc::Value(tomldoc::Array{}));
}

using ConfigLoading = ConfigFolder;

TEST_F(ConfigLoading, AMissingFileLoadsTheDefaultsAndSaysSo) {
    const LoadedConfig loaded = load();
    EXPECT_TRUE(loaded.no_file);
    // The loader itself reports only no_file. The notice expected further down is added by
    // config_screen_open.
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(loaded.snapshot, DiskSnapshot{});

    auto opened = config_screen_open(paths);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->notices,
              (std::vector<StyledPiece>{{"No config.toml yet: these are the defaults, and w writes them. parlox setup "
                                         "does the whole onboarding.",
                                         Role::Dim}}));
    auto setup = config_screen_for_setup(paths);
    ASSERT_TRUE(setup);
    // Setup gets the same state as a kind to start from, not as a notice.
    EXPECT_EQ(setup->start.kind, SetupStart::Kind::Missing);
}

TEST_F(ConfigLoading, AnEmptyFileHoldsOnlyTheEmptyCommandList) {
    write_config("");
    const LoadedConfig loaded = load();
    // Missing and empty files both end at the defaults, and no_file is what tells them apart.
    EXPECT_FALSE(loaded.no_file);
    EXPECT_TRUE(loaded.notices.empty());
    expect_only_defaults(loaded.document);
    // Right after loading, the values equal the loaded state, so filling in defaults doesn't count
    // as an edit.
    EXPECT_EQ(loaded.document.loaded(), loaded.document.values());
    // The empty config is recorded as an empty string, while the vocabulary file, which this test
    // never writes, is nullopt.
    EXPECT_EQ(loaded.snapshot, (DiskSnapshot{std::string(), std::nullopt}));
    auto setup = config_screen_for_setup(paths);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->start.kind, SetupStart::Kind::Existing);
}

// Unknown keys give warnings and don't stop the load. The key list and the size check show that
// neither [nonsense] nor foo reaches the values: foo would make [general] one key larger than its
// defaults.
TEST_F(ConfigLoading, APresentSectionIsCompleteAndUnknownKeysAreNamed) {
    write_config("[general]\nlanguage = \"de\"\nfoo = 1\n[nonsense]\nx = 2\n");
    parlox::testing::write_file(paths.vocabulary, "Loki\n");
    const LoadedConfig loaded = load();
    EXPECT_EQ(loaded.notices, (std::vector<StyledPiece>{{"unknown key [general] foo is ignored", Role::Warning},
                                                        {"unknown key [nonsense] x is ignored", Role::Warning}}));
    const tomldoc::Table& values = loaded.document.values();
    EXPECT_EQ(keys_of(values), (std::vector<std::string>{"audio", "general", "input", "llm_commands"}));
    // Every key of [general], the defaults filled in.
    EXPECT_EQ(values.at("general").as_table()->size(), loaded.document.defaults.at("general").as_table()->size());
    EXPECT_EQ(*toml_get_path(values, "general.language"), tomldoc::Value("de"));
    // The term from the vocabulary file shows up under general.vocabulary without its line end,
    // while the snapshot keeps the raw bytes, newline included.
    EXPECT_EQ(*toml_get_path(values, "general.vocabulary"), tomldoc::Value(tomldoc::Array{"Loki"}));
    EXPECT_EQ(loaded.snapshot.vocabulary_bytes, "Loki\n");
}

TEST_F(ConfigLoading, AnUnreadableVocabularyFileIsAWarning) {
    write_config("[general]\nvocabulary = [\"Grafana\"]\n");
    // A folder in the file's place makes the read fail even for root, whom permission bits
    // wouldn't stop.
    fs::create_directory(paths.vocabulary);
    const LoadedConfig loaded = load();
    EXPECT_EQ(loaded.notices,
              (std::vector<StyledPiece>{{"cannot read " + paths.vocabulary.string() +
                                             ": Is a directory (os error 21). Its terms are not shown, and vocabulary "
                                             "edits stay in config.toml.",
                                         Role::Warning}}));
    EXPECT_FALSE(loaded.vocabulary.file_read);
    // The terms from config.toml survive the failed read of the other file.
    EXPECT_EQ(*toml_get_path(loaded.document.values(), "general.vocabulary"), tomldoc::Value(tomldoc::Array{"Grafana"}));
}

TEST_F(ConfigLoading, AFolderAtTheConfigsPathIsAReadFailure) {
    fs::create_directory(paths.config);
    // Called directly because a failure is expected and its error is what gets examined.
    auto loaded = load_config_document(paths);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().unparsable);
    const std::string p = paths.config.string();
    EXPECT_EQ(loaded.error().message, "cannot read config at " + p + ": Is a directory (os error 21)");
    const std::string expected =
        "cannot read config at " + p + ": Is a directory (os error 21)\n\nNothing was changed, and rewriting the file "
        "cannot help: `parlox setup` writes the config by reading it first, so it fails on the same read. Fix it by "
        "hand. The usual cause is ownership or permissions: a config written by `sudo parlox setup` belongs to root. "
        "Check that " + p + " is a regular file, owned by you and readable at mode 0600:\n\n    sudo chown $USER " +
        p + "\n    chmod 600 " + p;
    // Both ways in refuse with the same advice, because setup needs the same read. Bad TOML
    // differs: there setup goes on from the defaults.
    EXPECT_EQ(config_screen_open(paths).error(), expected);
    EXPECT_EQ(config_screen_for_setup(paths).error(), expected);
}

TEST_F(ConfigLoading, BadTomlIsUnparsableAndSetupStartsFromTheDefaults) {
    write_config("[general\nlanguage = \"de\"\n");
    auto loaded = load_config_document(paths);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().unparsable);
    EXPECT_EQ(loaded.error().message.rfind("cannot parse config at " + paths.config.string() + ": ", 0), 0u);
    EXPECT_NE(loaded.error().message.find("(line 1, column"), std::string::npos) << loaded.error().message;

    EXPECT_EQ(config_screen_open(paths).error(),
              config::config_unusable_message(true, loaded.error().message, paths.config));
    auto setup = config_screen_for_setup(paths);
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->start.kind, SetupStart::Kind::Unparsable);
    EXPECT_EQ(setup->start.message, loaded.error().message);
    // The file exists, it just can't be parsed, so this isn't the missing-file case although the
    // document holds the same defaults.
    EXPECT_FALSE(setup->loaded.no_file);
    expect_only_defaults(setup->loaded.document);
}

// Each call to document_of writes the text as the config and loads it again. The document is
// returned by value, so an earlier one stays usable after a later call.
class DottedKeys : public ConfigFolder {
protected:
    ConfigDocument document_of(const std::string& text) {
        write_config(text);
        return load().document;
    }
};

TEST_F(DottedKeys, DefaultsAndEffectiveValues) {
    ConfigDocument d = document_of("[[agents]]\nname = \"a\"\n[[agents]]\nname = \"b\"\nharness = \"codex\"\n");
    // A default belongs to the field, not to an entry: index 7 gets one although the document has
    // two agents, and llm_commands.12 gets one from an empty list.
    EXPECT_EQ(*default_value_at(d, "agents.7.permissions"), tomldoc::Value("auto"));
    EXPECT_EQ(*default_value_at(d, "llm_commands.12.hotkey"), tomldoc::Value(""));
    // No default exists for a name under replacements, and that is reported as a null pointer.
    EXPECT_EQ(default_value_at(d, "replacements.teh"), nullptr);
    // Indexes count from 0 and may carry a plus sign, so +1 is the second agent.
    EXPECT_EQ(*effective_value_at(d, "agents.+1.name"), tomldoc::Value("b"));
    // In turn a negative index, a word, an index just past the two entries, and a sign with no
    // digits.
    for (const char* none : {"agents.-1.name", "agents.x.name", "agents.2.name", "agents.+.name"}) {
        EXPECT_EQ(toml_get_path(d.values(), none), nullptr) << none;
    }
    EXPECT_EQ(*effective_value_at(d, "general.language"), *default_value_at(d, "general.language"));
    EXPECT_EQ(array_items_at(d, "agents").size(), 2u);
    // A path to something other than an array, or to nothing, gives an empty list, so callers can
    // loop without checking first.
    EXPECT_TRUE(array_items_at(d, "general.language").empty());
    EXPECT_TRUE(array_items_at(d, "nothing.here").empty());
}

TEST_F(DottedKeys, SettingTheEffectiveValueChangesNothing) {
    for (const std::string text : {"", "[general]\nlanguage = \"de\"\n"}) {
        SCOPED_TRACE(text);
        ConfigDocument d = document_of(text);
        const tomldoc::Table before = d.values();
        // Copied out of the document, so the value doesn't depend on the tree that the next call
        // may alter.
        const tomldoc::Value current = *effective_value_at(d, "general.language");
        // False means success with nothing changed. A refusal would fail this check too, since an
        // expected that holds an error never equals a bool.
        EXPECT_EQ(toml_set_path(d, "general.language", current), false);
        EXPECT_EQ(d.values(), before);
    }
}

TEST_F(DottedKeys, ANewSectionComesWholeAndGoesWhenItIsBackToItsDefaults) {
    ConfigDocument d = document_of("[general]\n");
    // Setting one key of an absent section brings in the whole section. The expected table is
    // therefore the defaults of tts with only enabled switched.
    EXPECT_EQ(toml_set_path(d, "tts.enabled", tomldoc::Value(true)), true);
    tomldoc::Table tts = *d.defaults.at("tts").as_table();
    tts["enabled"] = true;
    EXPECT_EQ(d.values().at("tts"), tomldoc::Value(tts));
    // The typed Config follows the edit, not only the table of values.
    EXPECT_TRUE(d.config().tts && d.config().tts->enabled);
    EXPECT_TRUE(d.has_changes());

    EXPECT_EQ(toml_set_path(d, "tts.enabled", tomldoc::Value(false)), true);
    // Once every key is back at its default, a section that wasn't in the file is dropped. If it
    // stayed, the document would differ from the loaded one and count as changed.
    EXPECT_FALSE(d.values().contains("tts"));
    EXPECT_FALSE(d.has_changes());

    // A key deep below missing tables makes them.
    EXPECT_EQ(toml_set_path(d, "overlay.colors.ring", tomldoc::Value("#ff0000")), true);
    EXPECT_EQ(*toml_get_path(d.values(), "overlay.colors.ring"), tomldoc::Value("#ff0000"));
}

TEST_F(DottedKeys, RefusalsLeaveTheDocumentAsItWas) {
    ConfigDocument d = document_of("[[agents]]\nname = \"a\"\n[[agents]]\nname = \"b\"\n");
    const tomldoc::Table before = d.values();
    struct Case {
        std::string key;
        tomldoc::Value value;
        std::string error;
    };
    // Each message is the full key followed by the reason: a step through a plain value, an index
    // past the end, a word as an index, and a negative index.
    const std::vector<Case> cases = {
        {"general.language.x", "y", "general.language.x: not a table"},
        {"agents.9.name", "c", "agents.9.name: there is no entry 9"},
        {"agents.x.name", "c", "agents.x.name: x is not an entry index"},
        {"agents.-1.name", "c", "agents.-1.name: -1 is not an entry index"},
    };
    for (const auto& c : cases) {
        using Changed = std::expected<bool, std::string>;
        EXPECT_EQ(toml_set_path(d, c.key, c.value), Changed(std::unexpected(c.error))) << c.key;
        // Checked after every case, so a refusal that had already written part of its change would
        // show up at the key that caused it.
        EXPECT_EQ(d.values(), before) << c.key;
    }
    // The schema refuses an unknown choice and a value of the wrong kind.
    for (const auto& [key, value] : std::vector<std::pair<std::string, tomldoc::Value>>{
             {"input.backend", "telepathy"}, {"general.silence_timeout_ms", "soon"}}) {
        // These paths exist, so it is the value that gets refused: one isn't a known choice, the
        // other is text where a number belongs.
        auto refused = toml_set_path(d, key, value);
        ASSERT_FALSE(refused) << key;
        EXPECT_FALSE(refused.error().empty());
        EXPECT_EQ(d.values(), before) << key;
    }
    EXPECT_NE(toml_set_path(d, "input.backend", "telepathy").error().find("unknown variant `telepathy`"),
              std::string::npos);
}

TEST_F(DottedKeys, UnsettingResettingAndRemovingItems) {
    ConfigDocument d = document_of(
        "[general]\nlanguage = \"de\"\nprompt = \"p\"\nfiller_words = [\"um\"]\n[[agents]]\nname = \"a\"\n"
        "permissions = \"ask\"\n[[agents]]\nname = \"b\"\n");

    // Unsetting a key with a default leaves the default; an optional one goes.
    EXPECT_EQ(toml_set_path(d, "general.language", std::nullopt), true);
    EXPECT_EQ(*toml_get_path(d.values(), "general.language"), *default_value_at(d, "general.language"));
    EXPECT_EQ(toml_set_path(d, "general.prompt", std::nullopt), true);
    EXPECT_EQ(toml_get_path(d.values(), "general.prompt"), nullptr);
    EXPECT_EQ(toml_set_path(d, "general.prompt", std::nullopt), false);  // neither value nor default

    // Goes from "ask" to "auto", which is a change. The second reset finds "auto" already there
    // and returns false.
    EXPECT_EQ(reset_to_default(d, "agents.0.permissions"), true);
    EXPECT_EQ(*toml_get_path(d.values(), "agents.0.permissions"), tomldoc::Value("auto"));
    EXPECT_EQ(reset_to_default(d, "agents.0.permissions"), false);

    // The last filler word goes: the key is unset, so its default is back.
    EXPECT_TRUE(remove_array_item(d, "general.filler_words", 3));  // past the end: nothing
    EXPECT_EQ(*toml_get_path(d.values(), "general.filler_words"), tomldoc::Value(tomldoc::Array{"um"}));
    EXPECT_TRUE(remove_array_item(d, "general.filler_words", 0));
    EXPECT_EQ(*toml_get_path(d.values(), "general.filler_words"), *default_value_at(d, "general.filler_words"));

    // Removing an entry moves the next one up; appending gives its index.
    EXPECT_TRUE(remove_array_item(d, "agents", 0));
    EXPECT_EQ(*toml_get_path(d.values(), "agents.0.name"), tomldoc::Value("b"));
    tomldoc::Table entry;
    entry["name"] = "c";
    using Index = std::expected<std::size_t, std::string>;
    EXPECT_EQ(append_array_item(d, "agents", entry), Index(1));
    // The new entry was given only a name, and its other fields come from the defaults.
    EXPECT_EQ(*toml_get_path(d.values(), "agents.1.permissions"), tomldoc::Value("auto"));

    // An entry with every field at its default stays an entry, also in a
    // document that had no list before.
    ConfigDocument none = document_of("[general]\n");
    // An empty table is enough for an entry. Unlike the tts section above, it isn't dropped for
    // being all defaults, since the number of entries matters in itself.
    EXPECT_EQ(append_array_item(none, "agents", tomldoc::Table{}), Index(0));
    EXPECT_EQ(none.config().agents.size(), 1u);
    EXPECT_TRUE(none.has_changes());

    // Saved and discarded.
    ASSERT_TRUE(d.has_changes());
    // The prompt was loaded as "p" and unset above. Marking that one key saved carries the removal
    // into the loaded state and leaves the other edits pending.
    mark_key_saved(d, "general.prompt");
    EXPECT_EQ(toml_get_path(d.loaded(), "general.prompt"), nullptr);
    // Goes back to the loaded state, in the values and in the typed Config alike, so the language
    // is "de" again.
    discard_changes(d);
    EXPECT_FALSE(d.has_changes());
    EXPECT_EQ(*toml_get_path(d.values(), "general.language"), tomldoc::Value("de"));
    EXPECT_EQ(d.config().general.language, "de");
    // Tests only that the call succeeded; the bool inside, which tells whether anything changed,
    // isn't looked at here.
    EXPECT_TRUE(toml_set_path(d, "general.language", tomldoc::Value("fr")));
    // Takes the current values as the new loaded state, so "fr" no longer counts as a change.
    mark_saved(d);
    EXPECT_FALSE(d.has_changes());
}

// An accepted text comes back with the outer spaces cut off but otherwise as typed: case is kept
// and a missing # isn't added. Four digits are refused, and so is a g among six.
TEST(HexColourCheck, AcceptsThreeSixAndEightDigits) {
    const std::string refusal = "use a hex colour: #RGB, #RRGGBB or #RRGGBBAA";
    const std::vector<std::pair<std::string, CheckResult>> cases = {
        {"  #ff8800 ", "#ff8800"},
        {"abc", "abc"},
        {"#ABC", "#ABC"},
        {"FF880080", "FF880080"},
        {"##abc", "##abc"},
        {"#ff88", std::unexpected(refusal)},
        {"#ff880g", std::unexpected(refusal)},
        {"", std::unexpected(refusal)},
        {"#", std::unexpected(refusal)},
    };
    for (const auto& [text, result] : cases) {
        EXPECT_EQ(hex_colour_check(text), result) << text;
        // The yes-or-no check gets the same untrimmed text and must agree with the editor's check,
        // so that a colour accepted by one isn't refused by the other.
        EXPECT_EQ(config::is_hex_colour(text), result.has_value()) << text;
    }
}

}  // namespace
}  // namespace parlox::cli::tui
