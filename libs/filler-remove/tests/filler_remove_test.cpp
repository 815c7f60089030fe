/*
 * Runs clean_fillers, clean_fillers_by_line and compile_filler_words on small input and output
 * pairs and compares the results byte for byte. Passing {} as the pattern set selects the built-in
 * English list followed by the hesitation pass; a set made by compiled() runs the given words
 * instead of both. Expected texts come after the whole chain of removal, collapsing of repeats and
 * trimming, so one pair may exercise several steps. The last test shares pattern sets between
 * threads and has to be the first user of the built-in patterns in its process.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fillerremove/filler_remove.hpp"

namespace fillerremove {
namespace {

struct CleanCase {
    std::string text;
    std::string cleaned;
};

// On failure this records a test failure and returns an empty set, so the caller's remaining
// checks run with the built-in list. error() is evaluated only when the expectation fails, which
// is when an error exists.
FillerPatterns compiled(const std::vector<std::string>& words) {
    auto patterns = compile_filler_words(words);
    EXPECT_TRUE(patterns) << patterns.error().word << ": " << patterns.error().message;
    return patterns ? std::move(*patterns) : FillerPatterns{};
}

// EXPECT_EQ does not stop at a mismatch, so one run reports every failing case with its input
// text.
void expect_cleaned(const FillerPatterns& patterns, const std::vector<CleanCase>& cases) {
    for (const CleanCase& c : cases) EXPECT_EQ(clean_fillers(patterns, c.text), c.cleaned) << "text: " << c.text;
}

TEST(CleanFillers, BuiltInEnglishFillers) {
    expect_cleaned({}, {
        {"Um, I think", "I think"},
        {"umbrella", "umbrella"},
        {"I think, like, maybe", "I think, maybe"},
        {"I like it", "I like it"},
        // English fillers do not pass their capital letter on.
        {"You know, it works", "it works"},
        {"I meant it", "I meant it"},
        {"It is kind of big", "It is big"},
        {"UH, it is sort of, big", "it is , big"},
        {"Basically it works", "it works"},
        {"actually.", "."},
        {"um uh, you know basically actually I mean", ""},
        {"", ""},
    });
}

// Each word is compared with the last one kept, so in "go GO go home" both repeats fall to the
// first "go", whose spelling survives. Words are rejoined by single spaces, which is how the line
// break in the last case turns into a space.
TEST(CleanFillers, RepeatedWordsSpacesAndEnds) {
    expect_cleaned({}, {
        {"The the cat", "The cat"},
        {"so so", "so"},
        {"go GO go home", "go home"},
        // Only A to Z are compared without case.
        {"Да да", "Да да"},
        {"  first line\num\tsecond\u00A0 ", "first line second"},
    });
}

// The lengths in the pattern decide: "ммм" goes but "мм" stays, and "м-м-м" goes but "м-м" stays.
// In "Да, ээ, ммм" the middle sound changes nothing and the final one strips the comma from "Да,".
// In "Эммм… ну" no word stands before the sound to receive the ellipsis, so only the capital is
// handed on.
TEST(CleanFillers, RussianHesitations) {
    expect_cleaned({}, {
        {"Ээ, я думаю", "Я думаю"},
        {"Хорошо, ммм.", "Хорошо."},
        {"Хорошо. Ммм, давай", "Хорошо. Давай"},
        {"Это всё, э-э", "Это всё"},
        {"мм", "мм"},
        {"ммм", ""},
        {"Эммм… ну", "Ну"},
        {"Хорошо, ммм… да", "Хорошо… да"},
        {"Да, ээ, ммм", "Да"},
        {"А-а-аа ааа м-м-м э—э а\u2010а", ""},
        {"м-м и аа", "м-м и аа"},
        // The full upper-case form of one character may be two.
        {"Ээ ßtraße", "SStraße"},
    });
}

// A stray byte stuck to "ммм" is part of the word, so the hesitation pattern, anchored at both
// ends, does not match. A word that starts with a stray byte cannot take over a capital and is
// copied unchanged. Two equal stray bytes collapse like repeated words.
TEST(CleanFillers, StrayBytesAreOrdinaryBytes) {
    expect_cleaned({}, {
        {"\xFF um ok\xFE", "\xFF ok\xFE"},
        {"ммм\xFF \xFFммм", "ммм\xFF \xFFммм"},
        {"Ммм \xFFда", "\xFFда"},
        {"\xC3 \xC3 x", "\xC3 x"},
    });
}

// With a custom list the hesitation pass does not run either, so "ммм," keeps even its dangling
// comma.
TEST(CleanFillers, CustomWordsReplaceTheBuiltInList) {
    expect_cleaned(compiled({"so"}), {
        {"um so yes", "um yes"},
        {"ммм, so", "ммм,"},
        {"also so.", "also ."},
    });
    // One replace_all pass removes both occurrences, each with its comma and space, before repeats
    // are looked at.
    expect_cleaned(compiled({"well"}), {{"Well, well, I see", "I see"}});
    // Case is ignored outside ASCII too, as "Ну" shows. A custom "sort of" takes its comma along,
    // which the built-in one does not.
    expect_cleaned(compiled({"ну", "sort of"}), {{"Ну, ладно, sort of, fine", "ладно, fine"}});
    // No closing boundary after a symbol; symbols match literally.
    expect_cleaned(compiled({"etc.", "a+b"}), {
        {"apples, etc. and pears", "apples, and pears"},
        {"etc.x", "x"},
        {"a+b c aab", "c aab"},
    });
}

TEST(CleanFillers, MarksAndJoinControlsBelongToTheirWords) {
    // A decomposed accent, a Devanagari virama and a zero-width joiner go on
    // the word before them: the filler is not cut out of it.
    expect_cleaned(compiled({"este"}), {{"Que este\u0301 bien, este, vale", "Que este\u0301 bien, vale"}});
    // The second word begins with the same two letters followed by a virama. As the virama counts
    // as a word character, the closing boundary fails and the word stays whole.
    expect_cleaned(compiled({"अब"}), {{"अब, अब्बा आए", "अब्बा आए"}});
    expect_cleaned(compiled({"ok"}), {{"ok\u200Dx ok fine", "ok\u200Dx fine"}});
    // The built-in patterns use the same word class: the accented first word stays and only the
    // plain "um, " goes.
    expect_cleaned({}, {{"Um\u0301 um, yes", "Um\u0301 yes"}});
}

// The expected text needs both the English list (for "Um, ") and the hesitation pass (for the last
// word, whose full stop moves back to "world"), so it shows that blanks alone leave the complete
// default in force.
TEST(CompileFillerWords, BlankWordsAreSkipped) {
    const CleanCase builtin = {"Um, hello world, ммм.", "hello world."};
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{""}, {"  "}, {"", "\t\u00A0"}}) {
        const FillerPatterns patterns = compiled(words);
        EXPECT_TRUE(patterns.patterns.empty());
        expect_cleaned(patterns, {builtin});
    }
    // One real word is enough to switch the built-in list off, so "um" stays.
    expect_cleaned(compiled({"", "so"}), {{"um so hello world", "um hello world"}});
}

// Compilation stops at the first word that fails, so "worse\xFE" is never reached. ASSERT_FALSE
// ends the test if the list compiles, because error() may be read only when there is no value.
TEST(CompileFillerWords, AWordThatDoesNotCompileIsNamed) {
    const std::vector<std::string> words = {"fine", "bad\xFF", "worse\xFE"};
    const auto patterns = compile_filler_words(words);
    ASSERT_FALSE(patterns);
    EXPECT_EQ(patterns.error().word, "bad\xFF");
    EXPECT_NE(patterns.error().message.find("UTF-8 error"), std::string::npos) << patterns.error().message;
}

TEST(CleanFillersByLine, KeepsLineBreaks) {
    const std::string two_lines = "first line\num second";
    EXPECT_EQ(clean_fillers({}, two_lines), "first line second");
    EXPECT_EQ(clean_fillers_by_line({}, two_lines), "first line\nsecond");

    // Each line is cleaned alone, then line feeds at both ends of the result are cut, including
    // those of lines that became empty. Blank lines between kept lines stay.
    const CleanCase cases[] = {
        {"a\n\nb", "a\n\nb"},
        {"\n\num\nok  there\n\n", "ok there"},
        // A hesitation's capital stays on its own line.
        {"Ээ\nда", "да"},
        {"um\n", ""},
        {"", ""},
    };
    for (const CleanCase& c : cases) EXPECT_EQ(clean_fillers_by_line({}, c.text), c.cleaned) << "text: " << c.text;
    // The middle line consists of fillers only and leaves an empty line, since it stands between
    // two kept ones.
    EXPECT_EQ(clean_fillers_by_line(compiled({"so"}), "so um\n so so\nyes"), "um\n\nyes");
}

TEST(CleanFillers, OnePatternSetServesManyThreadsAtOnce) {
    const FillerPatterns custom = compiled({"well", "so"});
    const FillerPatterns builtin;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Um, well, I think, like, so it is kind of big. Хорошо, ммм. ";
    // Every thread starts at once, so the first use of the built-in patterns
    // (one process per test) races as it would in the daemon.
    const std::string want_custom = clean_fillers(custom, text);
    // The expected built-in result is not computed up here: that call would initialise the shared
    // patterns before the threads start and remove the race under test. The custom run above
    // touches neither the English nor the hesitation patterns.
    constexpr int threads = 6;
    std::barrier start(threads);
    // Both vectors have their full size before any thread starts, and thread t writes only element
    // t, so no lock is needed.
    std::vector<std::string> got_builtin(threads), got_custom(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 20; ++round) {
                got_builtin[t] = clean_fillers(builtin, text);
                got_custom[t] = clean_fillers(custom, text);
            }
        });
    }
    // Joining comes before any result is read; it makes the threads' writes visible here.
    for (std::thread& thread : pool) thread.join();
    const std::string want_builtin = clean_fillers(builtin, text);
    EXPECT_TRUE(want_builtin.starts_with("well, I think, so it is big. Хорошо. well, I think"));
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(got_builtin[t], want_builtin);
        EXPECT_EQ(got_custom[t], want_custom);
    }
}

}  // namespace
}  // namespace fillerremove
