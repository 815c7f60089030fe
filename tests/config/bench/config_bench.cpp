// Start-up cost of the configuration: a typical config.toml (two dozen keys)
// and a 200-term vocabulary.txt, loaded the way the daemon does at start.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "config/decode.hpp"
#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/startup_load.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace parlox;
using namespace parlox::config;

// The literal is raw, so \n in the replacements reaches the TOML parser as an escape and not as a
// line break. The three vocabulary terms count towards the total that BM_StartupLoad checks.
const char* const kTypicalConfig = R"(# parlox configuration
[general]
backend = "groq"
language = "de"
silence_timeout_ms = 1500
notify = true
remove_filler_words = true
vocabulary = ["Kubernetes", "Grafana", "parlox"]
prompt = "Technical dictation"
llm_post_process = false

[audio]
device = "alsa_input.usb-Blue_Yeti"
vad = "earshot"

[input]
backend = "wayland-vk"
key_delay_ms = 3

[groq]
api_key = "gsk_0123456789abcdefghijklmnopqrstuvwxyz"
model = "whisper-large-v3-turbo"

[llm]
api_key = "sk-proj-0123456789abcdefghijklmnop"
model = "gpt-4o-mini"

[hotkeys]
toggle = "Super+D"
cancel = "Super+Escape"
command = "Super+C"

[overlay]
theme = "ember"
position = "top-center"

[[llm_commands]]
name = "fix"
hotkey = "Super+F"
instruction = "Fix grammar and spelling."

[replacements]
"new line" = "\n"
"full stop" = "."
)";

// The terms run from Term000 to Term199 and are distinct, so merging them with the configured ones
// drops none. The comment line at the top adds no term.
std::string vocabulary_text() {
    std::string out = "# terms for the recogniser\n";
    for (int i = 0; i < 200; ++i) out += fmt::format("Term{:03}\n", i);
    return out;
}

class Tree {
public:
    Tree() {
        testing::write_file(dir_ / "config.toml", kTypicalConfig);
        testing::write_file(dir_ / "vocabulary.txt", vocabulary_text());
        // Neither the profiles folder nor the active-profile file is created, so the load runs
        // without a profile.
        paths_ = ProfilePaths{dir_ / "config.toml", dir_ / "profiles", dir_ / "active-profile"};
    }
    const ProfilePaths& paths() const { return paths_; }
    std::filesystem::path vocabulary() const { return dir_ / "vocabulary.txt"; }

private:
    testing::TempDir dir_;
    ProfilePaths paths_;
};

// Log output would be timed along with the load, so the filter is off and the sink discards what
// it gets.
void quiet_log() {
    log::Options options;
    options.filter_value = "off";
    options.sink = [](std::string_view) {};
    log::init(options);
}

void BM_StartupLoad(benchmark::State& state) {
    quiet_log();
    // The files are written before the loop, which keeps their cost out of the measurement.
    Tree tree;
    for (auto _ : state) {
        StartupConfig loaded = load_startup_config(tree.paths(), tree.vocabulary());
        // 203 is 3 terms from config.toml plus 200 from vocabulary.txt. A load that failed halfway
        // would look fast, so a wrong count or a warning stops the run.
        if (loaded.config.general.vocabulary.size() != 203 || !loaded.warnings.empty()) {
            state.SkipWithError("the typical configuration did not load cleanly");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_StartupLoad)->Unit(benchmark::kMicrosecond);

// Works on text in memory, so the difference from BM_StartupLoad includes file access and the
// vocabulary merge.
void BM_DecodeText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_config_text(kTypicalConfig));
}
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMicrosecond);

void BM_UnknownKeySearch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(unknown_config_keys(kTypicalConfig));
}
BENCHMARK(BM_UnknownKeySearch)->Unit(benchmark::kMicrosecond);

void BM_SerializeDocument(benchmark::State& state) {
    // Decoded once outside the loop, so the time is that of serialising alone.
    const Config config = *decode_config_text(kTypicalConfig);
    for (auto _ : state) benchmark::DoNotOptimize(serialize_config_document(config));
}
BENCHMARK(BM_SerializeDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
