/*
 * Pins down the normalisation and the echo decision with tables of cases. The echo cases sit on
 * both sides of each limit: 8 characters, 6 words, a run of 6 and 70 % coverage. A change to any
 * of these limits should therefore turn at least one named case around.
 */
#include <gtest/gtest.h>

#include "promptecho/prompt_echo.hpp"

namespace promptecho {
namespace {

TEST(NormalisedText, LowerCaseWordsOfLettersAndDigits) {
    // Lower-casing may lengthen a text: "İ" becomes "i" plus a combining dot, which stays in its
    // word. The literal "a\xFF" "b\xC3" is split because a hex escape would otherwise swallow the
    // "b".
    const std::pair<std::string, std::string> cases[] = {
        {"Kubernetes, PostgreSQL & Grafana.", "kubernetes postgresql grafana"},
        {"  --Hello,\n\tWORLD!! ", "hello world"},
        {"ÀÉÎ ½ Ⅻ ٣, ПРИВЕТ", "àéî ½ ⅻ ٣ привет"},
        {"İstanbul", "i\u0307stanbul"},
        {"snake_case 3.14", "snake case 3 14"},
        // Marks and join controls stay in their words.
        {"नमस्ते दोस्त", "नमस्ते दोस्त"},
        {"Cafe\u0301, ok\u200Dx", "cafe\u0301 ok\u200Dx"},
        {"a\xFF" "b\xC3", "a b"},
        {"… — !", ""},
        {"", ""},
    };
    for (const auto& [text, normalised] : cases) EXPECT_EQ(normalised_text(text), normalised) << text;
}

struct EchoCase {
    const char* name;
    std::string transcript;
    std::string prompt;
    bool echo;
};

// "6 words, run of 5" covers more than 70 % (50 >= 42) and fails only on the minimum run. The 5
// Devanagari words guard the handling of marks: if vowel signs and viramas split words, they would
// become 11 pieces with a run of 10 and pass as an echo. In the last case "six" does not match
// "sixty", so the run ends at 5.
TEST(IsPromptEcho, Cases) {
    const EchoCase cases[] = {
        {"empty transcript", "", "anything at all", false},
        {"six characters", "Thanks!", "Thanks! Thanks!", false},
        {"seven characters inside the prompt", "abc def", "abc def ghi", false},
        {"eight characters inside the prompt", "abc defg", "abc defgh", true},
        {"empty prompt", "kubernetes postgresql", "", false},
        {"punctuation-only prompt", "kubernetes postgresql", "?! … — ...", false},
        {"equal once normalised", "kubernetes postgresql grafana", "Kubernetes, PostgreSQL, Grafana.", true},
        {"cut inside a word", "deploy to kubernetes cluster", "We deploy to Kubernetes clusters", true},
        {"case and punctuation ignored", "Hello, World!", "say HELLO world please", true},
        {"other scripts", "Привет, МИР вокруг", "привет мир вокруг нас", true},
        {"stray bytes separate words", "deploy\xFFto kubernetes", "We deploy to Kubernetes", true},
        {"8 words, run of 6", "alpha one two three four five six omega", "one two three four five six seven eight",
         true},
        {"9 words, run of 6", "alpha beta one two three four five six omega",
         "one two three four five six seven eight", false},
        {"6 words, run of 5", "one two three four five zebra", "one two three four five six", false},
        {"7 words, run of 6 at the end", "zebra one two three four five six", "one two three four five six seven",
         true},
        {"5 words all in the prompt", "six five four three two", "one two three four five six", false},
        {"5 words, a run but no substring", "one two three four eleven", "one two three four five six", false},
        {"5 Devanagari words, a run but no substring", "नमस्ते मेरे प्यारे दोस्त आज",
         "आप नमस्ते मेरे प्यारे दोस्त कल", false},
        {"whole words only in the run", "alpha one two three four five sixty", "one two three four five six sixty",
         false},
    };
    // The name is printed on a mismatch, as the bare true or false would not tell which case
    // failed.
    for (const EchoCase& c : cases) EXPECT_EQ(is_prompt_echo(c.transcript, c.prompt), c.echo) << c.name;
}

}  // namespace
}  // namespace promptecho
