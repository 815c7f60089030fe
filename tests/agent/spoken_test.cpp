/*
 * Checks how an agent's Markdown reply is cut down to a few plain sentences for speech. The first
 * test covers the full conversion, and the next covers the entry points for final, interim and
 * failed turns, which choose a piece of the text and apply their own fallback. The rest test the
 * steps underneath: shortening, splitting sentences, finding spoken tags and comparing words.
 * Apart from the slot that remembers a tagged message, the functions are checked purely by what
 * they return.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/spoken.hpp"

using namespace parlox::agent;

namespace {

// Gives four sentences when converted whole and two as a final text. The path in the last line is
// dropped, which leaves "See for details."
constexpr const char* kMarkdownReply =
    "## Summary\n"
    "\n"
    "- Fixed `parse()` today.\n"
    "- Added tests\n"
    "\n"
    "See ~/notes/today.md for details.";

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// Lines of one paragraph join with a space, while headings, list items and blank lines end a
// sentence and gain a period if they lack an end mark. A closing colon or comma turns into that
// period: "Here is the plan:" becomes "Here is the plan."
TEST(SpokenReply, MarkdownBecomesSentences) {
    // Code spans stay when short: `make test now` is spoken, the five-word npm command is not. One
    // slash can be ordinary prose, as in km/h, but a/b/c is dropped as a path. "1234." is too long
    // for a list number, so that line joins the one before it.
    const std::vector<Case> cases = {
        {"the Markdown reply", kMarkdownReply, "Summary. Fixed parse today. Added tests. See for details."},
        {"a link and a long code span", "Read [the guide](guide.md) and `npm run build --prod now`.",
         "Read the guide and."},
        {"paths go, their punctuation stays", "Edit src/main.rs, then ./run.sh.", "Edit, then."},
        {"short slashes stay", "Use and/or, km/h and 1/2 but not a/b/c here.", "Use and/or, km/h and 1/2 but not here."},
        {"addresses and folders", "Open https://example.com/x, www.example.org or C:\\tmp and /etc now.",
         "Open, or and now."},
        {"fenced code and tables are left out",
         "First part\n```rust\nfn main() {}\n\nlet x = 1;\n```\n| a | b |\n|---|---|\n| 1 | 2 |\nSecond part",
         "First part. Second part."},
        {"tilde fences", "Before\n~~~\nhidden\n~~~\nafter", "Before. after."},
        {"headings, items, quotes and numbers",
         "# Title\n> > quoted\nline\n1. first step\n2) second step\n- [x] done task\n* starred\n+ plus\n\u2022 bullet\n#tag "
         "stays\n1234. not a step",
         "Title. quoted line. first step. second step. done task. starred. plus. bullet. #tag stays 1234. not a step."},
        {"rules and underlines end paragraphs", "Above\n- - -\nBelow\n===\nEnd\n***", "Above. Below. End."},
        {"autolinks, HTML and emphasis",
         "See <https://example.com/x> or <b>bold</b> **strong** ~~gone~~ *em* and __name__ here.",
         "See or bold strong gone em and name here."},
        {"an image and short code", "![diagram](d.png) shows `make test now` and ``.", "diagram shows make test now and."},
        {"paragraph ends", "Here is the plan:\n\nReady?\nYes!\n\nlast, ", "Here is the plan. Ready? Yes! last."},
        {"tidied punctuation", "...so ( ) it works ;; fine .. really !", "so it works; fine. really!"},
        {"carriage returns and other white space", "one\u00a0two\r\nthree\u3000four\r\n", "one two three four."},
        {"nothing speakable", "```\ncode\n```\n\n---\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(spoken_reply(c.input), c.expected) << c.name;
}

TEST(SpokenReply, TheThreeEntryPoints) {
    // Comes to 270 characters, well over the interim limit of 120 tested below.
    const std::string long_words = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "word" + std::to_string(i) + " ";
        return s;
    }();
    // The last spoken part wins, even if its tag was never closed; without one, the first two
    // sentences of the reply are used. A part that holds no words gives "Done." and doesn't fall
    // back to the "Details." around it. The result is never empty in these rows.
    const std::vector<Case> finals = {
        {"the last spoken part, tags in any case",
         "Let me look.\n<spoken>On it.</spoken>\n...work...\n<SPOKEN>The tests pass now.</SPOKEN>", "The tests pass now."},
        {"an open part at the end", "Working.\n<spoken>Checking the logs", "Checking the logs."},
        {"no part: two sentences of the whole reply", kMarkdownReply, "Summary. Fixed parse today."},
        {"stray tags are spaces", "All good.</spoken> Tests pass.</spoken>Third.", "All good. Tests pass."},
        {"a spoken part without words", "Details.\n<spoken> ... </spoken>", "Done."},
        {"empty", "", "Done."},
        {"only code", "```\nmake\n```", "Done."},
    };
    for (const auto& c : finals) EXPECT_EQ(final_spoken_text(c.input), c.expected) << c.name;

    // Unlike the final text, an interim text needs a closed part, since an open one may still be
    // growing. A part without a letter or digit also gives nothing.
    EXPECT_EQ(interim_spoken_text("<spoken>Checking the logs"), std::nullopt);
    EXPECT_EQ(interim_spoken_text("no tags at all"), std::nullopt);
    EXPECT_EQ(interim_spoken_text("<spoken>?!</spoken>"), std::nullopt);
    EXPECT_EQ(interim_spoken_text("Reading.<Spoken>Looking at **the parser**.</Spoken> then more"),
              "Looking at the parser.");
    const auto cut = interim_spoken_text("<spoken>" + long_words + "</spoken>");
    ASSERT_TRUE(cut);
    // An upper bound, not an exact size, because the cut falls between words.
    EXPECT_LE(cut->size(), 120u);
    EXPECT_TRUE(cut->ends_with(".")) << *cut;

    // The prefix goes only when the quoted name is followed by a colon and a space; later colons
    // belong to the message. Then the first sentence is kept and its first letter capitalized,
    // which turns ß into SS. If no words are left, a fixed sentence is used.
    const std::vector<Case> failures = {
        {"the agent prefix goes", "Agent 'web': the turn failed with no message.", "The turn failed with no message."},
        {"a colon inside stays", "Agent 'web': Codex failed: no network.", "Codex failed: no network."},
        {"one sentence", "codex exited with status 1. See the log. Then retry.", "Codex exited with status 1."},
        {"a capital that is two letters", "\u00dftra\u00dfe closed. More.", "SStra\u00dfe closed."},
        {"no prefix without the separator", "Agent 'web' stopped", "Agent 'web' stopped."},
        {"empty", "", "The agent turn failed."},
        {"nothing speakable", "Agent 'web': `npm run build --prod now`", "The agent turn failed."},
        {"punctuation only", "Agent 'x': ...", "The agent turn failed."},
    };
    for (const auto& c : failures) EXPECT_EQ(failure_spoken_text(c.input), c.expected) << c.name;
}

TEST(SpokenLength, Cuts) {
    std::string one_sentence;
    while (one_sentence.size() < 500) one_sentence += "abcd ";
    // Drops the trailing space, so the text ends in a whole word.
    one_sentence.resize(499);
    const std::string words = limit_spoken_length(one_sentence, 400);
    // Eighty words with 79 spaces take 399 characters, and the added period makes exactly 400.
    EXPECT_EQ(words.size(), 400u);
    EXPECT_TRUE(words.ends_with("abcd.")) << words;

    const std::string sentence(149, 'x');
    const std::string three = sentence + ". " + sentence + "! " + sentence + "?";
    // Each sentence is 150 characters with its mark. Two and a space make 301, three would make
    // 452, so the cut falls after the second, which keeps its own mark.
    EXPECT_EQ(limit_spoken_length(three, 400), sentence + ". " + sentence + "!");

    const std::string one_word(500, 'y');
    // With no space to cut at, the word itself is split, leaving one place for the period.
    EXPECT_EQ(limit_spoken_length(one_word, 400), std::string(399, 'y') + ".");
    // Characters, not bytes.
    std::string wide;
    // Each é takes two bytes in UTF-8, so a limit counted in bytes would keep only about half as
    // many.
    for (int i = 0; i < 130; ++i) wide += "\u00e9";
    EXPECT_EQ(limit_spoken_length(wide, 120), [] {
        std::string s;
        for (int i = 0; i < 119; ++i) s += "\u00e9";
        return s + ".";
    }());

    // The period takes one of the 10 places. The cut leaves "one two," and the period replaces the
    // comma; in the next case a dangling dash goes the same way.
    EXPECT_EQ(limit_spoken_length("one two, three four", 10), "one two.");
    EXPECT_EQ(limit_spoken_length("alpha - beta gamma", 9), "alpha.");
    // Text within the limit is only trimmed and gets no period.
    EXPECT_EQ(limit_spoken_length("  short enough  ", 400), "short enough");
}

// A sentence ends at a mark followed by white space or the end of the text, so 3.5 and e.g.x don't
// split. Closing quotes and brackets stay with their sentence, a run such as "..." counts as one
// mark, and a last piece without a mark is still returned.
TEST(SpokenSentences, SplitAndFirst) {
    const std::string text = "It costs 3.5 euros, e.g.x is fine. Next one!\t\"Quoted.\" (Aside.)\nLast";
    EXPECT_EQ(split_sentences(text), (std::vector<std::string>{"It costs 3.5 euros, e.g.x is fine.", "Next one!",
                                                               "\"Quoted.\"", "(Aside.)", "Last"}));
    EXPECT_EQ(first_sentences(text, 2), "It costs 3.5 euros, e.g.x is fine. Next one!");
    EXPECT_EQ(first_sentences("Wait... what?! Yes.", 1), "Wait...");
    EXPECT_TRUE(split_sentences("  ").empty());
}

// The end offset lies after the last closing tag, even a stray one, so it can be further on than
// the part itself. It is 0 when there are no tags.
TEST(SpokenParts, FindingAndRemembering) {
    const SpokenPart part = last_spoken_part("a<spoken>x</spoken>b</spoken>c");
    EXPECT_EQ(part.part, "x");
    EXPECT_EQ(part.end, std::string("a<spoken>x</spoken>b</spoken>").size());
    EXPECT_EQ(last_spoken_part("no tags").end, 0u);
    EXPECT_EQ(last_or_open_spoken_part("<spoken>one</spoken> <spoken>two"), "one");
    // An open part starts at the first opening tag after the last closing one, so a second opening
    // tag stays in as text.
    EXPECT_EQ(last_or_open_spoken_part("</spoken> <SPOKEN>two <spoken>three"), "two <spoken>three");
    EXPECT_EQ(last_or_open_spoken_part("<spoken>one</spoken>"), "one");
    EXPECT_EQ(last_or_open_spoken_part("plain"), std::nullopt);

    // The slot keeps the whole message, not just the part. A message without a closed part leaves
    // the earlier value in place.
    std::optional<std::string> slot;
    remember_if_spoken(slot, "plain text");
    EXPECT_EQ(slot, std::nullopt);
    remember_if_spoken(slot, "Now <spoken>On it.</spoken> working");
    EXPECT_EQ(slot, "Now <spoken>On it.</spoken> working");
    remember_if_spoken(slot, "<spoken>still open");
    EXPECT_EQ(slot, "Now <spoken>On it.</spoken> working");
}

// White space of any length or kind, including no-break and ideographic spaces, only separates
// words; punctuation is part of them, so "On it." and "On it!" differ.
TEST(SpokenWords, SameWordsAndLetters) {
    EXPECT_TRUE(same_words("a  b\nc", "a b c"));
    EXPECT_FALSE(same_words("a b", "a b c"));
    EXPECT_TRUE(same_words("a\u00a0b\u3000c", " a b c "));
    EXPECT_TRUE(same_words("", " \n"));
    EXPECT_FALSE(same_words("On it.", "On it!"));

    EXPECT_FALSE(has_letter_or_digit("... \u2014 !"));
    EXPECT_TRUE(has_letter_or_digit("\u0663"));  // an Arabic-Indic digit
    EXPECT_TRUE(has_letter_or_digit("\u0436"));
    EXPECT_TRUE(has_letter_or_digit("- 7"));

    // A leading comma and empty brackets go, a doubled semicolon becomes one, and the space before
    // a mark is closed up.
    EXPECT_EQ(tidy_spoken_text(" , hello ( ) world ;; and [ ] more . "), "hello world; and more.");
}

}  // namespace
