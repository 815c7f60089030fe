// Saving an edited configuration with its vocabulary file, and the texts
// that say what to do about a config.toml that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/load.hpp"
#include "config/round_trip.hpp"
#include "config/vocabulary.hpp"
#include "config/write.hpp"
#include "support/temp_dir.hpp"

namespace parlox::config {
namespace {

namespace fs = std::filesystem;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Terms = std::vector<std::string>;

// ASSERT_TRUE cannot be used in a function that returns a value, so a parse error is recorded as a
// failure and the test goes on with a default Config.
Config parsed(std::string_view text) {
    auto c = parse_config_text(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().describe());
    return c ? *c : Config{};
}

TEST(VocabularyLoad, MergesTheFileAfterTheConfigsTermsOnce) {
    TempDir dir;
    // Grafana is listed twice on purpose, to show when duplicates are dropped and when they are
    // kept.
    Config c = parsed("[general]\nvocabulary = [\"Grafana\", \"Kube\", \"Grafana\"]\n");

    // A missing file is an ordinary case: no error is reported, and the configured terms are not
    // even cleared of duplicates.
    const VocabularyState missing = vocabulary_load(c, dir / "vocabulary.txt");
    EXPECT_FALSE(missing.file_read);
    EXPECT_FALSE(missing.read_error);
    EXPECT_EQ(c.general.vocabulary, (Terms{"Grafana", "Kube", "Grafana"}));  // left alone without a file

    write_file(dir / "vocabulary.txt", "Loki\nKube\nLoki\n");
    const VocabularyState read = vocabulary_load(c, dir / "vocabulary.txt");
    EXPECT_TRUE(read.file_read);
    // The state keeps the list as config.toml had it, duplicates included, so that a later save
    // can write it back unchanged.
    EXPECT_EQ(read.config_terms, (Terms{"Grafana", "Kube", "Grafana"}));
    // Configured terms come first and a repeat is dropped: Grafana, Kube, then Loki from the file,
    // whose Kube and second Loki are already there.
    EXPECT_EQ(c.general.vocabulary, (Terms{"Grafana", "Kube", "Loki"}));
    EXPECT_EQ(read.loaded_terms, c.general.vocabulary);

    // A folder in the file's place exists but cannot be read, so unlike a missing file it sets
    // read_error. The terms in the config stay as they were.
    fs::create_directory(dir / "folder.txt");
    Config other = parsed("[general]\nvocabulary = [\"a\"]\n");
    const VocabularyState failed = vocabulary_load(other, dir / "folder.txt");
    EXPECT_FALSE(failed.file_read);
    ASSERT_TRUE(failed.read_error);
    EXPECT_EQ(failed.read_error->text(), "Is a directory (os error 21)");
    EXPECT_EQ(other.general.vocabulary, Terms{"a"});
}

TEST(VocabularyChanged, OnlyAChangeOfTermsOfAFileReadAtLoadCounts) {
    struct Case {
        const char* what;
        bool file_read;
        Terms loaded;
        Terms now;
        bool changed;
    };
    // Both lists are put through the same clean-up before they are compared, so a split at a comma
    // or a dropped blank is no change. Order and case still count. Without a file the answer is
    // false, whatever the lists hold.
    const std::vector<Case> cases = {
        {"no file: never", false, {"a", "b"}, {"c"}, false},
        {"the same list", true, {"a", "b"}, {"a", "b"}, false},
        {"a comma split into two", true, {"Foo, Bar", "c"}, {"Foo", "Bar", "c"}, false},
        {"a blank term deleted", true, {"a", " ", "b"}, {"a", "b"}, false},
        {"two terms swapped", true, {"a", "b"}, {"b", "a"}, true},
        {"one term added", true, {"a"}, {"a", "b"}, true},
        {"a case change", true, {"kube"}, {"Kube"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocabulary_changed(c.file_read, c.loaded, c.now), c.changed) << c.what;
    }
    // Splits at commas, trims the pieces and drops empty ones: " a ,b" gives a and b, "" gives
    // nothing, and "c,," gives c.
    EXPECT_EQ(normalise_terms({" a ,b", "", "c,,"}), (Terms{"a", "b", "c"}));
}

// Gives each test its own folder with the two paths, and a load() that performs the start-up
// steps: write the files, parse the config, merge the vocabulary. The tests then edit the returned
// Config and save it together with the returned state, which remembers what was loaded.
class SaveWithVocabulary : public ::testing::Test {
protected:
    // Must stay above the two paths, whose initialisers use it: members are initialised in the
    // order they are declared.
    TempDir dir;
    fs::path config_file = dir / "config.toml";
    fs::path vocabulary_file = dir / "vocabulary.txt";

    // config.toml and (optionally) vocabulary.txt as they are, loaded.
    std::pair<Config, VocabularyState> load(const std::string& config_text,
                                            const std::optional<std::string>& vocabulary_text) {
        write_file(config_file, config_text);
        // Passing nullopt writes nothing, but it does not remove a file left by an earlier call
        // either.
        if (vocabulary_text) write_file(vocabulary_file, *vocabulary_text);
        Config c = parsed(config_text);
        // This merges the file's terms into c, so it has to run before c is copied into the
        // result.
        VocabularyState state = vocabulary_load(c, vocabulary_file);
        return {c, state};
    }
};

TEST_F(SaveWithVocabulary, EachTermGoesWhereItBelongs) {
    const std::string config_text = "[general]\nvocabulary = [\"Grafana\"]\n";

    // An edit of the list with a file: every term moves to the file.
    {
        auto [c, state] = load(config_text, "Loki\n");
        // After loading, the list is Grafana, Loki. Adding Tempo makes it differ from the loaded
        // terms, and that is what sends the whole list to the file.
        c.general.vocabulary = {"Grafana", "Loki", "Tempo"};
        auto saved = save_config_with_vocabulary(c, state, config_file, vocabulary_file);
        ASSERT_TRUE(saved) << saved.error().full_text();
        EXPECT_EQ(saved->vocabulary_written, vocabulary_file);
        EXPECT_EQ(read_file(vocabulary_file), "Grafana\nLoki\nTempo\n");
        EXPECT_EQ(read_file(config_file), "[general]\n");  // an empty list is the default, so the key goes
    }
    // Saved without touching the list: the file stays, config.toml keeps its own.
    {
        // load() writes both files again, so this block does not depend on what the previous one
        // saved.
        auto [c, state] = load(config_text, "Loki\n");
        c.general.language = "de";
        auto saved = save_config_with_vocabulary(c, state, config_file, vocabulary_file);
        ASSERT_TRUE(saved) << saved.error().full_text();
        EXPECT_FALSE(saved->vocabulary_written);
        EXPECT_EQ(read_file(vocabulary_file), "Loki\n");
        // The list in memory also holds Loki, yet config.toml gets Grafana alone, from the terms
        // remembered in the state. Writing the merged list would copy the file's terms into the
        // config on each save.
        EXPECT_EQ(read_file(config_file), "[general]\nvocabulary = [\"Grafana\"]\nlanguage = \"de\"\n");
    }
    // No file: the edited list stays in config.toml and no file is made.
    {
        // The earlier blocks left the file behind, and load() with nullopt would pick it up.
        fs::remove(vocabulary_file);
        auto [c, state] = load(config_text, std::nullopt);
        c.general.vocabulary = {"Grafana", "Mimir"};
        auto saved = save_config_with_vocabulary(c, state, config_file, vocabulary_file);
        ASSERT_TRUE(saved) << saved.error().full_text();
        EXPECT_FALSE(saved->vocabulary_written);
        EXPECT_FALSE(fs::exists(vocabulary_file));
        EXPECT_EQ(read_file(config_file), "[general]\nvocabulary = [\"Grafana\", \"Mimir\"]\n");
    }
}

// The vocabulary is written before config.toml, so when that first step fails the config has not
// been touched and nothing is half saved.
TEST_F(SaveWithVocabulary, AVocabularyFailureLeavesBothFilesAsTheyWere) {
    const std::string config_text = "[general]\nlanguage = \"en\"\n";

    // A term that cannot be read back as one term.
    auto [c, state] = load(config_text, "Loki\n");
    // The file holds one term on each line, so this term would come back as two. It is refused
    // before the old file is replaced.
    c.general.vocabulary = {"Loki", "two\nlines"};
    c.general.language = "de";
    auto refused = save_config_with_vocabulary(c, state, config_file, vocabulary_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to write " + vocabulary_file.string());
    ASSERT_TRUE(refused.error().cause());
    EXPECT_EQ(refused.error().cause()->text(),
              "a vocabulary term cannot hold a line break: put each term on its own line");
    EXPECT_EQ(read_file(vocabulary_file), "Loki\n");
    // The language edit is held back as well, although nothing was wrong with it.
    EXPECT_EQ(read_file(config_file), config_text);

    // A folder that cannot hold the file: its parent is a file. This fails
    // for root too.
    write_file(dir / "plain", "x");
    const fs::path blocked = dir / "plain" / "vocabulary.txt";
    // The state of the real file is used again: it says a file was read, and its loaded terms
    // differ from Loki, Tempo, so a write is attempted at the blocked path.
    VocabularyState read_state = state;
    c.general.vocabulary = {"Loki", "Tempo"};
    auto failed = save_config_with_vocabulary(c, read_state, config_file, blocked);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "failed to write " + blocked.string() + ": Not a directory");
    EXPECT_EQ(read_file(config_file), config_text);
}

// The opposite order of failure: the vocabulary is saved and config.toml then fails. The first
// write is not undone, so the message has to tell the user that half of the edit is on disk.
TEST_F(SaveWithVocabulary, AConfigFailureAfterTheVocabularySaysSo) {
    auto [c, state] = load("[general]\n", "Loki\n");
    c.general.vocabulary = {"Tempo"};
    // config.toml's folder is in the way of the file.
    const fs::path in_the_way = dir / "taken";
    // A folder with something in it stands where config.toml should go, so a file cannot take its
    // place.
    fs::create_directories(in_the_way / "x");
    auto failed = save_config_with_vocabulary(c, state, in_the_way, vocabulary_file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to write config: your vocabulary edits were already saved to " +
                                            vocabulary_file.string() + ", but config.toml was not updated");
    EXPECT_EQ(read_file(vocabulary_file), "Tempo\n");
}

TEST(UnusableConfigTexts, SayWhatToDo) {
    const fs::path path = "/home/u/.config/parlox/config.toml";
    // The flag tells the two failures apart. With false the file could not be read, so the advice
    // is about ownership and mode, as setup would fail on the same read. With true it was read but
    // did not parse, so starting afresh through setup is offered, with a backup.
    EXPECT_EQ(config_unusable_message(false, "cannot read config at /home/u/.config/parlox/config.toml: Is a directory "
                                             "(os error 21)",
                                      path),
              "cannot read config at /home/u/.config/parlox/config.toml: Is a directory (os error 21)\n\n"
              "Nothing was changed, and rewriting the file cannot help: `parlox setup` writes the config by reading it "
              "first, so it fails on the same read. Fix it by hand. The usual cause is ownership or permissions: a "
              "config written by `sudo parlox setup` belongs to root. Check that /home/u/.config/parlox/config.toml "
              "is a regular file, owned by you and readable at mode 0600:\n\n"
              "    sudo chown $USER /home/u/.config/parlox/config.toml\n"
              "    chmod 600 /home/u/.config/parlox/config.toml");
    EXPECT_EQ(config_unusable_message(true, "cannot parse config at P: bad", path),
              "cannot parse config at P: bad\n\nNothing was changed. Fix /home/u/.config/parlox/config.toml by hand, "
              "or run `parlox setup` to start from a fresh config (it backs the current file up to "
              "/home/u/.config/parlox/config.toml.bak first).");
    // Shown by setup itself, so it announces the fresh start and the backup instead of proposing
    // them.
    EXPECT_EQ(fresh_start_text("cannot parse config at P: bad", path),
              "cannot parse config at P: bad\nThe existing config cannot be used, so setup starts fresh; the current "
              "file is backed up to /home/u/.config/parlox/config.toml.bak when the new config is written.");
    // A path without a file name backs up to config.toml.bak in its folder.
    EXPECT_EQ(config_backup_path("/c/"), fs::path("/c/config.toml.bak"));
    // Bytes that are not UTF-8 are shown replaced.
    EXPECT_NE(fresh_start_text("d", "/c/\xff/config.toml").find(" backed up to /c/\xEF\xBF\xBD/config.toml.bak "),
              std::string::npos);
}

// Up to four characters, the mask is stars alone, since the last four would be the whole key. From
// five on they are shown: abcde becomes ****bcde. The number of stars is fixed, so the length of a
// key does not show.
TEST(MaskKey, ShowsTheLastFourCharactersOfLongerKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "****"},
        {"abcd", "****"},
        {"abcde", "****bcde"},
        {"gsk_live_0123456789", "****6789"},
        // Characters, not bytes: five characters of two bytes each.
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9", "****\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "****"},
    };
    // On failure the message prints the key, which tells the cases of the table apart.
    for (const auto& [key, shown] : cases) EXPECT_EQ(mask_key(key), shown) << key;
}

}  // namespace
}  // namespace parlox::config
