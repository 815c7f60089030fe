// The configuration editor's files: a 400-line commented config.toml loaded
// into the editor's document, and one changed key written back (validated,
// written through a synced temporary file, read again).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/tui/config_write.hpp"
#include "cli/tui/document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlox;
using namespace parlox::cli::tui;

// Commented sections with their usual keys, then a replacements table of
// fix-ups, one comment line above each: 400 lines in all.
std::string commented_config() {
    // The text has to end with the [replacements] header, because the lines appended below become
    // keys of whichever table was opened last.
    std::string text =
        "# parlox configuration\n\n"
        "[general]\n# Which recogniser hears me.\nbackend = \"groq\"\nlanguage = \"en\"  # mostly\n"
        "remove_filler_words = true\nfiller_words = [\"um\", \"uh\", \"erm\"]\n"
        "vocabulary = [\"Kubernetes\", \"Grafana\", \"parlox\"]\n\n"
        "[audio]\ndevice = \"default\"\nvad = \"earshot\"\n\n"
        "[input]\n# Typing.\nkey_delay_ms = 2\npaste = false\n\n"
        "[groq]\nmodel = \"whisper-large-v3-turbo\"\n\n"
        "[llm]\nmodel = \"llama-3.3-70b-versatile\"\n\n"
        "[tts]\nenabled = false\n\n"
        "[hotkeys]\ntoggle = \"Super+D\"\ncancel = \"Super+Escape\"\n\n"
        "[overlay]\nposition = \"bottom-center\"\n\n"
        "[[llm_commands]]\nname = \"fix\"\ninstruction = \"Fix the grammar.\"\nhotkey = \"Super+F\"\n\n"
        "[replacements]\n";
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // Adds a comment and a key at a time while both still fit. The text above has 41 lines, so 179
    // pairs bring it to 399 and one more would pass 400.
    for (int i = 0; lines + 2 <= 400; ++i, lines += 2) {
        text += "# fix-up " + std::to_string(i) + "\n";
        text += "\"phrase " + std::to_string(i) + "\" = \"Replacement " + std::to_string(i) + "\"\n";
    }
    return text;
}

struct Folder {
    fs::path base;
    ConfigPaths paths;
    // Answers that no variable is set, so the environment of whoever runs the benchmark cannot
    // affect the write.
    EnvLookup env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

    Folder() {
        // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/parlox-config-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        paths = ConfigPaths{base / "config.toml", base / "vocabulary.txt",
                            config::ProfilePaths{base / "config.toml", base / "profiles", base / "active-profile"}};
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before anything loads it.
        std::ofstream(paths.config, std::ios::binary) << commented_config();
    }
    ~Folder() {
        // With an error code, a failed removal is ignored instead of throwing a filesystem error
        // out of the destructor.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

void BM_LoadConfigDocument(benchmark::State& state) {
    Folder folder;
    for (auto _ : state) {
        auto loaded = load_config_document(folder.paths);
        if (!loaded) state.SkipWithError(loaded.error().message.c_str());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadConfigDocument)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_WriteBaseConfig(benchmark::State& state) {
    Folder folder;
    auto loaded = load_config_document(folder.paths);
    if (!loaded) {
        state.SkipWithError(loaded.error().message.c_str());
        return;
    }
    LoadedConfig current = std::move(*loaded);
    bool german = false;
    for (auto _ : state) {
        // Flipping the language makes each write a real change: the file starts with "en", so the
        // first pass writes "de", the second "en" again.
        german = !german;
        (void)toml_set_path(current.document, "general.language", tomldoc::Value(german ? "de" : "en"));
        auto written = write_base_config(current.document, current.vocabulary, folder.paths, std::nullopt, folder.env);
        if (!written) {
            state.SkipWithError(written.error().text.c_str());
            break;
        }
        // The next pass edits the document as it was read back after this write, not the one held
        // before it.
        current = std::move(written->loaded);
    }
}
// Wall time is measured because waiting for the disk to sync uses hardly any CPU time.
BENCHMARK(BM_WriteBaseConfig)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
