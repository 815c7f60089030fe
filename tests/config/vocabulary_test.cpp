/*
 * Exercises the vocabulary from its text file to the prompt built from it. Text is parsed into
 * terms, merged behind the configured ones, and written back with escapes so that a later parse
 * yields the same terms. Reading has three outcomes (absent, error, terms), which the tests tell
 * apart by the variant's type. The last two tests cover pure string rules: joining a prompt with
 * terms, and deciding on a space between two pieces of text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/vocabulary.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
using Terms = std::vector<std::string>;

TEST(VocabularyFile, LinesCommentsEscapesAndMerge) {
    const std::string text =
        "\xEF\xBB\xBF# my terms\n\nKubernetes\n   Grafana  \n\\#hashtag\nKubernetes\n\\\n\\ x\n";
    // The byte order mark is dropped, so the first line still counts as a comment. A backslash
    // protects a leading "#" or blank, and a lone backslash yields no term. Parsing keeps the
    // second "Kubernetes"; removing duplicates is left to the merge.
    const Terms terms = parse_vocabulary_text(text);
    EXPECT_EQ(terms, (Terms{"Kubernetes", "Grafana", "#hashtag", "Kubernetes", " x"}));
    EXPECT_EQ(merge_vocabulary({"Grafana"}, terms), (Terms{"Grafana", "Kubernetes", "#hashtag", " x"}));
    // Duplicates within the configured list go too once a merge happens.
    EXPECT_EQ(merge_vocabulary({"a", "a", "A"}, {"b"}), (Terms{"a", "A", "b"}));
    // CRLF reads like LF; a last line without a line break counts.
    EXPECT_EQ(parse_vocabulary_text("one\r\ntwo\r\nthree"), (Terms{"one", "two", "three"}));
    EXPECT_TRUE(parse_vocabulary_text("# only\n\n   \n").empty());
}

TEST(VocabularyFile, ReadOutcomes) {
    TempDir dir;
    EXPECT_TRUE(std::holds_alternative<VocabularyAbsent>(read_vocabulary_file(dir / "vocabulary.txt")));

    // The byte 0xFF cannot occur in UTF-8. One bad line refuses the whole file, even though "ok"
    // before it is readable.
    write_file(dir / "bad.txt", "ok\n\xFF\xFE\n");
    const auto bad = read_vocabulary_file(dir / "bad.txt");
    ASSERT_TRUE(std::holds_alternative<Error>(bad));
    EXPECT_NE(std::get<Error>(bad).text().find("UTF-8"), std::string::npos);

    // A path that exists but is no readable file must be an error, not absent.
    std::filesystem::create_directory(dir / "folder.txt");
    EXPECT_TRUE(std::holds_alternative<Error>(read_vocabulary_file(dir / "folder.txt")));

    write_file(dir / "vocabulary.txt", "Alpha\n");
    const auto good = read_vocabulary_file(dir / "vocabulary.txt");
    ASSERT_TRUE(std::holds_alternative<Terms>(good));
    EXPECT_EQ(std::get<Terms>(good), Terms{"Alpha"});
    EXPECT_EQ(vocabulary_path_for(dir / "config.toml"), dir / "vocabulary.txt");
}

TEST(VocabularyFile, WrittenTermsReadBackUnchanged) {
    const Terms terms{"#1", "\\back", " lead", "\xE3\x80\x80wide", "plain", "trail "};
    TempDir dir;
    ASSERT_TRUE(write_vocabulary_file(dir / "vocabulary.txt", terms));
    const std::string text = read_file(dir / "vocabulary.txt");
    // A term that starts with "#", a backslash or white space gets a backslash in front. The 13
    // bytes are 4 for the first line, 7 for the second and the 2 that open the third.
    EXPECT_EQ(text.substr(0, 13), "\\#1\n\\\\back\n\\ ");
    const Terms back = parse_vocabulary_text(text);
    // Trailing white space is trimmed on reading; everything else survives.
    EXPECT_EQ(back, (Terms{"#1", "\\back", " lead", "\xE3\x80\x80wide", "plain", "trail"}));
    struct stat st {};
    ::stat((dir / "vocabulary.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A term holding a line break would read back as two terms, so the write is refused and the
    // six earlier terms stay.
    const auto refused = write_vocabulary_file(dir / "vocabulary.txt", {"two\nlines"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(parse_vocabulary_text(read_file(dir / "vocabulary.txt")).size(), 6u);  // untouched
}

TEST(VocabularyFile, SymlinkKeepsPointingAtTheReplacedFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "dotfiles");
    write_file(dir / "dotfiles" / "vocab", "old\n");
    // The link target is relative, so it resolves against the link's own folder and not the
    // working directory.
    std::filesystem::create_symlink("dotfiles/vocab", dir / "vocabulary.txt");
    ASSERT_TRUE(write_vocabulary_file(dir / "vocabulary.txt", {"new"}));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "vocabulary.txt"));
    EXPECT_EQ(read_file(dir / "dotfiles" / "vocab"), "new\n");
}

TEST(TranscriptionPrompt, PromptAndTerms) {
    struct Case {
        std::optional<std::string> prompt;
        Terms terms;
        std::optional<std::string> out;
    };
    // The prompt is trimmed and a blank one counts as none. ". " joins it to the terms whatever it
    // ends with, hence the double stop, and an empty term still takes its place in the list, as ",
    // x" shows.
    const Case cases[] = {
        {"Medical dictation", {"A", "B"}, "Medical dictation. A, B"},
        {"Ends with a stop.", {"A"}, "Ends with a stop.. A"},
        {"   ", {}, std::nullopt},
        {"   ", {"A", "B"}, "A, B"},
        {std::nullopt, {"", "x"}, ", x"},
        {"  hint  ", {}, "hint"},
        {std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(transcription_prompt(c.prompt, c.terms), c.out);
}

TEST(PunctuationBoundary, WhenASpaceGoesBetweenPieces) {
    struct Case {
        std::string before, next;
        bool space;
    };
    // A space is due when both sides have text, no plain space already separates them, and the
    // next piece does not open with closing punctuation. That includes the full-width question
    // mark, the curly apostrophe and the ellipsis, but not an opening bracket. A trailing tab does
    // not count as a separating space.
    const Case cases[] = {
        {"hello", "world", true},        {"hello", ", world", false},    {"hello ", "world", false},
        {"hello", " world", false},      {"hello", "\xEF\xBC\x9F", false}, {"hello", "(aside)", true},
        {"", "world", false},            {"hello", "", false},           {"it", "\xE2\x80\x99s", false},
        {"hello\t", "world", true},      {"wait", "\xE2\x80\xA6", false},
    };
    for (const auto& c : cases) EXPECT_EQ(punctuation_boundary(c.before, c.next), c.space) << c.before << "|" << c.next;
}
