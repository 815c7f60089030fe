// Cleaning a finished transcript: the built-in fillers, then 200 replacement
// rules, over 10,000 words of English dictation; and compiling those rules.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fillerremove/filler_remove.hpp>

#include "replacements/replacement_rules.hpp"

namespace {

using parlox::replacements::ReplacementRules;

// A small linear congruential generator: the same text on every run.
struct Dice {
    // The fixed seed, with a fresh Dice in every transcript() call, gives all the benchmarks here
    // the same text. Changing the seed, or the number or order of rolls, changes that text and
    // makes earlier timings incomparable.
    std::uint64_t state = 42;
    std::size_t roll(std::size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a generator modulo 2^64 repeat after short cycles, so the top 31 are
        // used. n must not be zero.
        return static_cast<std::size_t>((state >> 33) % n);
    }
};

// The key ranges match the rolls in transcript(), term0 to term149 and pull request 0 to 49, so
// each of those phrases in the text has a rule.
std::map<std::string, std::string> rule_table() {
    std::map<std::string, std::string> table;
    for (int i = 0; i < 150; ++i) table["term" + std::to_string(i)] = "Term " + std::to_string(i);
    for (int i = 0; i < 50; ++i) table["pull request " + std::to_string(i)] = "PR-" + std::to_string(i);
    return table;
}

std::string transcript(std::size_t words) {
    static const std::vector<std::string> common = {
        "the", "we", "should", "ship", "release", "on", "Friday", "because", "tests", "pass",
        "and", "I", "think", "it", "works", "now.", "Then", "deploy", "to", "clusters,",
        "like", "review", "code", "today", "with", "team", "before", "lunch", "gonna", "fix"};
    static const std::vector<std::string> fillers = {"um,", "uh", "you know,", "like,", "basically", "I mean",
                                                     "kind of", "actually"};
    Dice dice;
    std::string text;
    // Counts picks rather than words: "you know," adds two words and "pull request 7" three, so
    // the text runs somewhat over the number asked for.
    for (std::size_t i = 0; i < words; ++i) {
        if (!text.empty()) text += ' ';
        const std::size_t pick = dice.roll(100);
        // The bounds are cumulative: 0 to 7 is a filler (8%), 8 to 10 a term (3%), 11 a pull
        // request (1%) and the rest common words (88%).
        if (pick < 8) {
            text += fillers[dice.roll(fillers.size())];
        } else if (pick < 11) {
            text += "term" + std::to_string(dice.roll(150));
        } else if (pick < 12) {
            text += "pull request " + std::to_string(dice.roll(50));
        } else {
            text += common[dice.roll(common.size())];
        }
    }
    return text;
}

ReplacementRules compiled_rules() {
    auto compiled = parlox::replacements::compile_replacements(rule_table());
    // Two layers are unwrapped, the result and what it holds, which relies on rule_table() being a
    // table that compiles.
    return std::move(**compiled);
}

void BM_CleanFillersThenReplacements(benchmark::State& state) {
    const std::string text = transcript(10000);
    const fillerremove::FillerPatterns builtin;
    const ReplacementRules rules = compiled_rules();
    for (auto _ : state) {
        // Replacements work on the text the fillers have already been taken from, so the order
        // matters.
        std::string cleaned = parlox::replacements::apply_replacements(rules, fillerremove::clean_fillers(builtin, text));
        benchmark::DoNotOptimize(cleaned);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanFillersThenReplacements)->Unit(benchmark::kMillisecond);

void BM_CleanFillers(benchmark::State& state) {
    const std::string text = transcript(10000);
    const fillerremove::FillerPatterns builtin;
    for (auto _ : state) benchmark::DoNotOptimize(fillerremove::clean_fillers(builtin, text));
}
BENCHMARK(BM_CleanFillers)->Unit(benchmark::kMillisecond);

// Runs on the raw transcript, fillers included, so this time and that of BM_CleanFillers need not
// add up to the combined one.
void BM_ApplyReplacements(benchmark::State& state) {
    const std::string text = transcript(10000);
    const ReplacementRules rules = compiled_rules();
    for (auto _ : state) benchmark::DoNotOptimize(parlox::replacements::apply_replacements(rules, text));
}
BENCHMARK(BM_ApplyReplacements)->Unit(benchmark::kMillisecond);

void BM_CompileReplacements(benchmark::State& state) {
    const auto table = rule_table();
    for (auto _ : state) benchmark::DoNotOptimize(parlox::replacements::compile_replacements(table));
}
BENCHMARK(BM_CompileReplacements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
