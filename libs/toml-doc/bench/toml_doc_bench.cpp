// Parsing and rendering a config-like document of 1 MiB; the target is
// under 50 ms for the two together.
#include <benchmark/benchmark.h>

#include <string>

#include "tomldoc/tomldoc.hpp"

namespace {

// Sections, comments, strings, numbers, arrays, inline tables and arrays of
// tables in the proportions of a large configuration file.
std::string config_like_document(std::size_t target_size) {
    std::string out = "# parlox configuration\n\n";
    // The size is checked only between sections, so the text ends with a complete section and may
    // exceed the target by part of one. The number n keeps the table names apart: TOML rejects a
    // table defined twice.
    for (int n = 0; out.size() < target_size; ++n) {
        std::string s = std::to_string(n);
        out += "# Section " + s + ": settings of one area.\n";
        out += "[section-" + s + "]\n";
        out += "backend = \"local-whisper\"   # which engine transcribes\n";
        out += "language = 'en'\n";
        // TOML allows underscores between digits; the value is 1500.
        out += "silence_timeout_ms = 1_500\n";
        out += "notify = true\n";
        out += "audio_feedback_volume = 0.35\n";
        out += "filler_words = [\"um\", \"uh\", \"er\", \"hmm\"]\n";
        // Comments and a trailing comma inside the array make the parser keep text around single
        // elements, not just their values.
        out += "vocabulary = [\n  \"parlox\", # the program\n  \"TOML\",\n  \"Wayland\",\n]\n";
        // The backslash at the line end removes the line break and the indentation after it from
        // the value, so value and written text differ here.
        out += "prompt = \"\"\"\nTranscribe faithfully.\nKeep punctuation \\\n  as spoken.\"\"\"\n";
        // The dotted key creates a table inside the inline table.
        out += "colors = { background = \"#101010ee\", ring = \"#ff8800\", glow.inner = 0x20 }\n";
        out += "started = 2024-05-01T07:32:00.5-07:00\n";
        out += "\n[section-" + s + ".hotkeys]\n";
        out += "toggle = \"SUPER+SPACE\"\ncancel = \"ESCAPE\"\n";
        for (int i = 0; i < 3; ++i) {
            // Repeating the same double-bracket header appends an element to one array of tables,
            // so this is no duplicate.
            out += "\n[[section-" + s + ".llm_commands]]\n";
            out += "name = \"command-" + std::to_string(i) + "\"\n";
            out += "hotkey = \"CTRL+ALT+" + std::to_string(i) + "\"\n";
            out += "instruction = '''Rewrite the selection as a short, polite e-mail.'''\n";
        }
        out += "\n[section-" + s + ".replacements]\n";
        // These keys contain spaces and so have to be quoted.
        for (int i = 0; i < 8; ++i)
            out += "\"phrase number " + std::to_string(i) + "\" = \"replacement " + std::to_string(i) + "\"\n";
        out += "\n";
    }
    return out;
}

// Built on the first call and shared by all benchmarks. They call it before their timing loops, so
// generating the text is not measured.
const std::string& document_text() {
    static const std::string text = config_like_document(1 << 20);
    return text;
}

// Times the full round trip from text to document and back. The document and the output are
// created anew in each iteration, so freeing them is part of the measured time.
void BM_ParseAndRender(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        auto doc = tomldoc::parse_document(text);
        if (!doc) state.SkipWithError(doc.error().message.c_str());
        std::string out = doc->render();
        // Marks the result as used, so that the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(out);
    }
    // The input is counted once per iteration, so the reported rate is for parsing and rendering
    // together.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMillisecond);

// Parsing alone; destroying the document at the end of each iteration is timed too.
void BM_Parse(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        auto doc = tomldoc::parse_document(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The document is parsed once, outside the loop. render() is const, so every iteration does the
// same work on the same document.
void BM_Render(benchmark::State& state) {
    auto doc = tomldoc::parse_document(document_text());
    for (auto _ : state) {
        std::string out = doc->render();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

// Times the way without layout: to_table() makes a deep plain copy of the values, and
// render_table() writes text from that copy alone, without the comments and spacing the document
// holds. Both steps are inside the loop, the parsing is not.
void BM_PlainTableAndCanonicalText(benchmark::State& state) {
    auto doc = tomldoc::parse_document(document_text());
    for (auto _ : state) {
        tomldoc::Table table = doc->to_table();
        std::string out = tomldoc::render_table(table);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PlainTableAndCanonicalText)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which runs the registered benchmarks; --benchmark_filter picks some of them by
// name.
BENCHMARK_MAIN();
