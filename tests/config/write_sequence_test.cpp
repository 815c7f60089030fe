// Many edits written one after the other onto one file: each text reads
// back as the configuration, and the changed-only text always passes its
// own check (the whole-text fallback is never needed).
#include <gtest/gtest.h>

#include <functional>

#include <tomldoc/parse.hpp>

#include "config/changed_document.hpp"
#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/write.hpp"
#include "config_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {


// Every value under `value` equals the default beside it; tables that the
// defaults lack hold no values at all.
bool only_defaults(const tomldoc::Value& value, const tomldoc::Value* defaults) {
    // Walks both trees together. A non-table, arrays included, is compared as one value and fails
    // if there is no default beside it. An empty table passes even with no defaults, while {a = 1}
    // with no defaults fails at a.
    const tomldoc::Table* t = value.as_table();
    if (!t) return defaults && *defaults == value;
    const tomldoc::Table* d = defaults ? defaults->as_table() : nullptr;
    for (const auto& [key, v] : *t) {
        const tomldoc::Value* dv = nullptr;
        if (d)
            if (auto it = d->find(key); it != d->end()) dv = &it->second;
        if (!only_defaults(v, dv)) return false;
    }
    return true;
}

// The file says the configuration: the same table form, except optional
// sections that hold only their defaults and were left out.
void expect_says(const std::string& text, const Config& config) {
    // A fatal failure here leaves only this helper, not the test that called it, so a caller
    // looping over steps has to check for it.
    auto reread = parse_config_text(text);
    ASSERT_TRUE(reread) << reread.error().describe() << " in:\n" << text;
    // The tables are copied into locals because they come out of temporary results, and the loops
    // below hold references into them.
    const tomldoc::Table wanted = *config_to_toml(config);
    const tomldoc::Table got = *config_to_toml(*reread);
    // The defaults come from parsing the skeleton, which names the sections, so optional sections
    // are present with their default values and can be compared.
    const tomldoc::Table defaults = *config_to_toml(*parse_config_text(config_section_skeleton()));
    for (const auto& [key, value] : wanted) {
        auto it = got.find(key);
        if (it == got.end()) {
            // A section may be missing from the file only if each value in it is a default. The
            // lookup uses at(), so a section that gets left out has to exist in the skeleton's
            // table too.
            EXPECT_TRUE(only_defaults(value, &defaults.at(key))) << key << " left out but not at its defaults, in:\n"
                                                                 << text;
        } else {
            EXPECT_EQ(it->second, value) << key << " in:\n" << text;
        }
    }
    // The other direction: a section that the file has and the configuration does not, such as a
    // groq section still there after it was reset, is a failure.
    for (const auto& [key, value] : got) EXPECT_TRUE(wanted.count(key)) << key << " appeared in:\n" << text;
}

using Change = std::function<void(Config&)>;

// The steps build on each other and their order matters. "overlay width" and "colors gone"
// dereference the overlay that "colors" made sure of, "commands reversed" needs the two commands
// added before it, and the "gone" steps remove what earlier ones put in.
std::vector<std::pair<const char*, Change>> changes() {
    return {
        {"language", [](Config& c) { c.general.language = "de"; }},
        {"notify off", [](Config& c) { c.general.notify = false; }},
        {"vocabulary", [](Config& c) { c.general.vocabulary = {"Kubernetes", "a \"b\""}; }},
        {"groq", [](Config& c) { c.groq = GroqConfig{.api_key = "gsk_x", .model = "m"}; }},
        {"command added",
         [](Config& c) {
             c.llm_commands.push_back({.name = "fix", .hotkey = "Super+F", .set_hotkey = {}, .instruction = "Fix."});
         }},
        {"second command first",
         [](Config& c) {
             // Inserting at the front moves the existing entries up by one, so the writer can't
             // match commands to the file by position alone.
             c.llm_commands.insert(c.llm_commands.begin(),
                                   {.name = "new", .hotkey = "", .set_hotkey = "S", .instruction = "New."});
         }},
        {"colors", [](Config& c) {
             // An overlay that the start text already has is kept, but its colors are replaced as
             // a whole. In the dotted and inline start, theme "ember" stays while the glow color
             // is reset.
             if (!c.overlay) c.overlay = OverlayConfig{};
             c.overlay->colors = OverlayColors{};
             c.overlay->colors->ring = "#ff0000";
         }},
        {"language back to its default", [](Config& c) { c.general.language = "en"; }},
        {"agent", [](Config& c) {
             // Appended, so the start text that already has agent "a" now has two, while the
             // others get their first.
             AgentConfig a;
             a.name = "coder";
             a.dir = "/w";
             a.args = {"--fast"};
             c.agents.push_back(a);
         }},
        {"replacements", [](Config& c) { c.replacements["teh"] = "the"; }},
        {"commands reversed", [](Config& c) { std::reverse(c.llm_commands.begin(), c.llm_commands.end()); }},
        {"groq gone", [](Config& c) { c.groq.reset(); }},
        {"overlay width", [](Config& c) { c.overlay->width = 300; }},
        {"colors gone", [](Config& c) { c.overlay->colors.reset(); }},
        {"recording", [](Config& c) {
             c.recording = RecordingConfig{};
             c.recording->dir = "~/rec";
         }},
        {"all commands gone", [](Config& c) { c.llm_commands.clear(); }},
        {"replacements gone", [](Config& c) { c.replacements.clear(); }},
        {"agents gone", [](Config& c) { c.agents.clear(); }},
        {"defaults", [](Config& c) { c = Config{}; }},
    };
}

TEST(WriteConfigSequence, EveryStepReadsBackWithoutTheFallback) {
    // The empty text writes no file at all, so the first step has to create it. The other two give
    // the writer comments and unknown keys to keep, and dotted and inline forms to edit.
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"no file", ""},
        {"commented file with unknown keys and aliases",
         "# mine\n\n[general]\n# lang\nlanguage = \"fr\"  # French\nbogus = true\n\n[local]\nmodel_path = \"/m\"\n\n"
         "[hotkeys]\nread = \"F9\"\n\n[mystery]\nx = 1\n"},
        {"dotted and inline forms",
         "general.notify = true\noverlay = { theme = \"ember\", colors = { glow = \"#000\" } }\n"
         "agents = [{ name = \"a\", dir = \"/a\" }]\n"},
    };
    for (const auto& [name, text] : starts) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / "config.toml";
        Config config;
        if (!text.empty()) {
            write_file(path, text);
            auto read = parse_config_text(text);
            ASSERT_TRUE(read) << read.error().describe();
            config = *read;
        }
        // Set up before the first write and kept for the whole sequence, so a fallback at any step
        // is counted at the end.
        LogCapture fallbacks("parlox::config::write=warn");
        for (const auto& [step, change] : changes()) {
            SCOPED_TRACE(step);
            // The config is carried from step to step and never read back from the file, so an
            // error in one write can't leak into what the next step expects.
            change(config);
            auto written = write_config(config, path);
            ASSERT_TRUE(written) << written.error().full_text();
            expect_says(read_file(path), config);
            // Ends the whole test, remaining starts included, since later steps would only repeat
            // the failure on a file that no longer parses.
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(fallbacks.count("does not read back"), 0u);
        // The last step resets everything to Config{}, yet the unknown key, the unknown table and
        // the comment must still be there. The bogus key sits inside [general], so that section
        // has to outlive its known keys.
        if (text.find("mystery") != std::string::npos) {
            const std::string last = read_file(path);
            EXPECT_NE(last.find("bogus = true"), std::string::npos) << last;
            EXPECT_NE(last.find("[mystery]\nx = 1"), std::string::npos) << last;
            EXPECT_NE(last.find("# mine"), std::string::npos) << last;
        }
    }
}

TEST(WriteConfigSequence, FixtureConfigsWrittenNewAndOverThemselves) {
    for (const auto& [name, config] : fixtures::round_trip_configs()) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / "config.toml";
        LogCapture fallbacks("parlox::config::write=warn");
        // There is no file yet, so this write produces the text from nothing.
        ASSERT_TRUE(write_config(config, path));
        const std::string first = read_file(path);
        EXPECT_FALSE(first.starts_with("\n"));
        expect_says(first, config);
        // Written again, nothing changes.
        auto again = parse_config_text(first);
        // The second write uses the config read back from the file, not the fixture, because
        // optional sections at their defaults may have been left out. The text must then be the
        // same byte for byte.
        ASSERT_TRUE(again);
        ASSERT_TRUE(write_config(*again, path));
        EXPECT_EQ(read_file(path), first);
        // Covers both writes, the new file and the rewrite.
        EXPECT_EQ(fallbacks.count("does not read back"), 0u);
    }
}

}  // namespace
