/*
 * Checks four small helpers behind the command line's screens: the names of model files, the
 * recordings folder, the test for monitor sources and the TOML text for agents. Each test calls
 * one helper and compares its answer with fixed text or paths. Only the recordings folder test
 * goes through the disk, with a config file in a temporary folder. The tests share no state, so
 * their order does not matter.
 */
#include "cli/agents_toml.hpp"
#include "cli/audio_sources.hpp"
#include "cli/model_files.hpp"
#include "cli/recordings_folder.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tomldoc/parse.hpp"

namespace parlox::cli {
namespace {

TEST(ModelFile, NameAndPath) {
    EXPECT_EQ(model_file_name("base.en"), "ggml-base.en.bin");
    EXPECT_EQ(model_file_path("/data/models", "small"), std::filesystem::path("/data/models/ggml-small.bin"));
}

// The folder comes from dir under [recording], trimmed and with a leading ~ turned into the home
// folder. A missing, blank, non-text or unparsable setting gives the default under the data
// folder, not an error.
TEST(RecordingsFolder, FromConfigOrTheDefault) {
    parlox::testing::TempDir dir;
    const auto config = dir / "config.toml";
    const std::filesystem::path data = "/home/u/.local/share";
    const std::filesystem::path home = "/home/u";
    const auto fallback = data / "parlox" / "recordings";
    struct Case {
        std::optional<std::string> text;
        std::filesystem::path expected;
    };
    for (const Case& c : {Case{std::nullopt, fallback},
                          Case{"[recording]\ndir = \"~/meetings\"\n", home / "meetings"},
                          Case{"[recording]\ndir = \" ~ \"\n", home},
                          Case{"[recording]\ndir = \"/srv/rec\"\n", "/srv/rec"},
                          Case{"[recording]\ndir = \"   \"\n", fallback},
                          Case{"[recording]\ndir = 5\n", fallback},
                          Case{"[general]\nlanguage = \"en\"\n", fallback},
                          Case{"recording = 1\n", fallback},
                          Case{"[recording\ndir = \"/x\"\n", fallback}}) {
        // Each case starts without a file, so a null text means a missing config whatever the case
        // before it wrote.
        std::filesystem::remove(config);
        if (c.text) parlox::testing::write_file(config, *c.text);
        EXPECT_EQ(recordings_folder(config, data, home), c.expected) << (c.text ? *c.text : "no file");
    }
}

// The flag overrules the name. Without it the name must end in ".monitor", dot and lower case
// included, and the suffix alone is enough.
TEST(MonitorSource, NameSuffixUnlessFlagged) {
    EXPECT_TRUE(is_monitor_source("alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", false));
    EXPECT_FALSE(is_monitor_source("alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", true));
    EXPECT_TRUE(is_monitor_source(".monitor", false));
    EXPECT_FALSE(is_monitor_source("speakersmonitor", false));
    EXPECT_FALSE(is_monitor_source("x.Monitor", false));
    EXPECT_FALSE(is_monitor_source("monitor", false));
}

TEST(AgentsToml, KeyOrderAndLeftOutKeys) {
    config::AgentConfig bare;
    bare.name = "claude";
    bare.harness = "claude";
    bare.dir = "~/src";
    bare.permissions = "auto";
    bare.feedback = "brief";
    // The copy keeps the required keys of the first agent, so the two blocks differ only in the
    // name and the optional keys, which are left out when unset.
    config::AgentConfig full = bare;
    full.name = "rev \"x\"";
    full.hotkey = "Super+A";
    full.new_session_hotkey = "Super+Shift+A";
    full.command = "/opt/claude";
    full.args = {"--model", "opus"};
    full.reply_instruction = "be short";
    const auto text = agents_to_toml({bare, full});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[[agents]]\nname = \"claude\"\nharness = \"claude\"\ndir = \"~/src\"\npermissions = \"auto\"\n"
              "feedback = \"brief\"\n"
              "\n"
              "[[agents]]\nname = \"rev \\\"x\\\"\"\nhotkey = \"Super+A\"\nnew_session_hotkey = \"Super+Shift+A\"\n"
              "harness = \"claude\"\ndir = \"~/src\"\npermissions = \"auto\"\ncommand = \"/opt/claude\"\n"
              "args = [\"--model\", \"opus\"]\nreply_instruction = \"be short\"\nfeedback = \"brief\"\n");
    // What it writes reads back.
    const auto table = tomldoc::parse_table(*text);
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->at("agents").as_array()->size(), 2u);

    // The byte 0xff cannot occur in UTF-8, which TOML requires, so the writer gives no text at
    // all.
    full.dir = "bad\xff";
    EXPECT_FALSE(agents_to_toml({full}));
}

}  // namespace
}  // namespace parlox::cli
