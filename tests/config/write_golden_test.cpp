// config.toml before and after a change: the file read as a configuration,
// one change made, write_config, and the exact text that results.
#include <gtest/gtest.h>

#include <functional>

#include <tomldoc/parse.hpp>

#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config/write.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

// One before-and-after pair. The change is applied to the configuration read from `before`, not to
// the text, so `after` shows what the writer makes of the difference. An empty `before` is an
// existing empty file, which is not the same as nullptr.
struct Golden {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::function<void(Config&)> change;
    const char* after;
};

// Leaves set_hotkey empty, which is why the expected entries show just the three keys name, hotkey
// and instruction.
LlmCommandConfig command(const char* name, const char* hotkey, const char* instruction) {
    return LlmCommandConfig{.name = name, .hotkey = hotkey, .set_hotkey = {}, .instruction = instruction};
}

void run(const std::vector<Golden>& cases) {
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "config.toml";
        Config config;
        // Without a file the configuration keeps its defaults and the path does not exist, so
        // write_config builds the text from nothing.
        if (c.before) {
            write_file(path, c.before);
            auto read = parse_config_text(c.before);
            ASSERT_TRUE(read) << read.error().describe();
            config = *read;
        }
        c.change(config);
        auto written = write_config(config, path);
        ASSERT_TRUE(written) << written.error().full_text();
        // Each `before` text was read successfully above, so no case may end in a backup and a
        // rewrite from scratch.
        EXPECT_FALSE(*written);
        const std::string text = read_file(path);
        EXPECT_EQ(text, c.after);
        // The text says exactly the configuration (up to optional sections
        // that hold only their defaults and are left out).
        auto reread = parse_config_text(text);
        ASSERT_TRUE(reread) << reread.error().describe();
        // Compares the general table and the commands, not the whole configuration: a section
        // holding only defaults, such as agent_overlay in a later case, is not written and so
        // would be missing after rereading.
        EXPECT_EQ(config_to_toml(*reread)->at("general"), config_to_toml(config)->at("general"));
        EXPECT_EQ(reread->llm_commands, config.llm_commands);
    }
}

TEST(WriteConfigGolden, EditsInPlaceKeepingCommentsAndUnknownKeys) {
    // The changes are minimal. A key is added when its value differs from the default, and removed
    // when a change brings it back to the default; a key already written with its default value
    // stays while it is unchanged. Untouched values keep their spelling, so 0x10 stays
    // hexadecimal, while a changed 'pulse' becomes "usb" in ordinary quotes. A comment above a
    // header belongs to that section: the new [groq] goes in front of "# keys", and a removed
    // section takes "# cloud" with it.
    run({
        {"comments and unknown keys stay; a new key goes after the table's own",
         "# parlox settings\n[general]\n# which recogniser\nbackend = \"deepgram\"   # cloud\nlangauge = \"de\"  # typo\n"
         "notify = false\n\n[mystery]\n# not ours\nanswer = 42\n",
         [](Config& c) {
             // True is the default for notify, so its line disappears instead of changing. The
             // misspelt "langauge" is an unknown key and stays, and the real language key is added
             // after it, before the blank line that leads to [mystery].
             c.general.notify = true;
             c.general.language = "fr";
         },
         "# parlox settings\n[general]\n# which recogniser\nbackend = \"deepgram\"   # cloud\nlangauge = \"de\"  # typo\n"
         "language = \"fr\"\n\n[mystery]\n# not ours\nanswer = 42\n"},
        {"a value set back to its default goes; its comment moves to the next key",
         "[general]\n# speak German\nlanguage = \"de\"\nnotify = false\n", [](Config& c) { c.general.language = "en"; },
         "[general]\n# speak German\nnotify = false\n"},
        {"a key the user set to its default stays", "[general]\nlanguage = \"en\"\nnotify = false\n",
         [](Config& c) { c.general.notify = true; }, "[general]\nlanguage = \"en\"\n"},
        {"an unset optional value disappears", "[general]\nprompt = \"names\"\ntray = false\n",
         [](Config& c) { c.general.prompt.reset(); }, "[general]\ntray = false\n"},
        {"hex, literal strings and trailing comments keep their text",
         "[input]\nkey_delay_ms = 0x10  # hex\n\n[audio]\ndevice = 'pulse'  # mine\n",
         [](Config& c) { c.audio.device = "usb"; },
         "[input]\nkey_delay_ms = 0x10  # hex\n\n[audio]\ndevice = \"usb\"  # mine\n"},
        {"a new section lands after the one before it in the schema",
         "[general]\nlanguage = \"de\"\n\n# keys\n[hotkeys]\ntoggle = \"F8\"\n",
         [](Config& c) { c.groq = GroqConfig{.api_key = "gsk", .model = "whisper-large-v3-turbo"}; },
         "[general]\nlanguage = \"de\"\n\n[groq]\napi_key = \"gsk\"\n\n# keys\n[hotkeys]\ntoggle = \"F8\"\n"},
        {"a removed section goes with its comments", "[general]\nnotify = false\n\n# cloud\n[groq]\napi_key = \"k\"\n",
         [](Config& c) { c.groq.reset(); }, "[general]\nnotify = false\n"},
        {"a file of comments only keeps them on top", "# parlox\n", [](Config& c) { c.general.language = "de"; },
         "# parlox\n[general]\nlanguage = \"de\"\n"},
        {"an empty file gets no blank first line", "", [](Config& c) { c.audio.device = "usb"; },
         "[audio]\ndevice = \"usb\"\n"},
        {"text is encoded, never spliced", "[general]\nnotify = false\n",
         [](Config& c) { c.general.llm_instruction = "\"\"\"\n[evil]\nx = 1 # \\"; },
         "[general]\nnotify = false\nllm_instruction = \"\\\"\\\"\\\"\\n[evil]\\nx = 1 # \\\\\"\n"},
    });
}

TEST(WriteConfigGolden, AliasSectionsAreRenamedInPlace) {
    // The reader accepts the old names and fills the same fields, so `local_whisper` is set
    // although the file says [local]. Writing changes only the name, leaving comments, unknown
    // keys and order in place. The second case changes nothing in the configuration, yet the file
    // is rewritten, because an old name alone is a reason to write.
    run({
        {"local becomes local-whisper with its comments and unknown keys",
         "# local model\n[local]\n# the model file\nmodel_path = \"/m/ggml.bin\"\nextra = 1   # unknown, survives\n",
         [](Config& c) { c.local_whisper->flash_attn = true; },
         "# local model\n[local-whisper]\n# the model file\nmodel_path = \"/m/ggml.bin\"\nextra = 1   # unknown, "
         "survives\nflash_attn = true\n"},
        {"vibevoice becomes asr-sidecar also when nothing else changes", "[vibevoice]\nurl = \"http://h\"\nodd = 'x'\n",
         [](Config&) {}, "[asr-sidecar]\nurl = \"http://h\"\nodd = 'x'\n"},
        {"read becomes speak inside [hotkeys]", "[hotkeys]\n# read aloud\nread = \"Super+R\"\ntoggle = \"Super+D\"\n",
         [](Config& c) { c.hotkeys->toggle = "Super+T"; },
         "[hotkeys]\n# read aloud\nspeak = \"Super+R\"\ntoggle = \"Super+T\"\n"},
    });
}

TEST(WriteConfigGolden, CommandEntriesMatchByNameThenPosition) {
    // Only entry A carries comments, one above its name and one after its instruction. In each
    // result they show which entry of the old file was reused. The blank line stands before B's
    // header, so once B moves to the top, A follows it without a gap.
    const char* two = "[[llm_commands]]\n# fix my grammar\nname = \"A\"\nhotkey = \"Super+A\"\ninstruction = \"Fix A.\"   "
                      "# terse\n\n[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"Fix B.\"\n";
    // Removing the last command does not remove the key: the file then says "llm_commands = []".
    run({
        {"C, A, B onto A, B: C takes over A, A takes over B, B is added", two,
         [](Config& c) {
             // Entries are claimed in the new order, by name if that entry is still free and
             // otherwise by position. C matches no name and takes position 0, the old A with its
             // comments. A finds its own entry taken and gets position 1, the old B. Nothing is
             // left for B, so it is added at the end.
             c.llm_commands = {command("C", "Super+C", "Do C."), command("A", "Super+A", "Fix A."),
                               command("B", "Super+B", "Fix B.")};
         },
         "[[llm_commands]]\n# fix my grammar\nname = \"C\"\nhotkey = \"Super+C\"\ninstruction = \"Do C.\"   # terse\n\n"
         "[[llm_commands]]\nname = \"A\"\nhotkey = \"Super+A\"\ninstruction = \"Fix A.\"\n\n"
         "[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"Fix B.\"\n"},
        {"B, A reordered and N added: every line once, in the new order", two,
         [](Config& c) {
             // Both names are still free when their turn comes, so each command keeps its own
             // lines and A's comments travel with it. By position, B would have ended up under "#
             // fix my grammar".
             std::swap(c.llm_commands[0], c.llm_commands[1]);
             // Position 2 does not exist in the old file, so N becomes a new entry, set off by a
             // blank line.
             c.llm_commands.push_back(command("N", "Super+N", "Do N."));
         },
         "[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"Fix B.\"\n[[llm_commands]]\n# fix my "
         "grammar\nname = \"A\"\nhotkey = \"Super+A\"\ninstruction = \"Fix A.\"   # terse\n\n[[llm_commands]]\nname = "
         "\"N\"\nhotkey = \"Super+N\"\ninstruction = \"Do N.\"\n"},
        {"a name match keeps its entry; the other goes", two,
         [](Config& c) { c.llm_commands = {command("B", "Super+B", "Fix B better.")}; },
         "[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"Fix B better.\"\n"},
        {"swapped entries are listed in the new order with their comments", two,
         [](Config& c) { std::swap(c.llm_commands[0], c.llm_commands[1]); },
         "[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"Fix B.\"\n[[llm_commands]]\n# fix my "
         "grammar\nname = \"A\"\nhotkey = \"Super+A\"\ninstruction = \"Fix A.\"   # terse\n"},
        {"an entry's instruction set in place, as the daemon's command does", two,
         [](Config& c) { c.llm_commands[1].instruction = "line one\nline \"two\""; },
         "[[llm_commands]]\n# fix my grammar\nname = \"A\"\nhotkey = \"Super+A\"\ninstruction = \"Fix A.\"   # "
         "terse\n\n[[llm_commands]]\nname = \"B\"\nhotkey = \"Super+B\"\ninstruction = \"line one\\nline \\\"two\\\"\"\n"},
        {"the last entry removed leaves the empty list", two, [](Config& c) { c.llm_commands.clear(); },
         "llm_commands = []\n"},
    });
}

TEST(WriteConfigGolden, ImplicitTables) {
    // In TOML, [overlay.colors] also defines overlay without a header of its own. A key placed
    // directly in overlay needs that header, and it has to come first: after [overlay.colors], a
    // line such as "width = 200" would belong to the colours.
    run({
        {"a section left with only a sub-table keeps its own header", "[overlay]\ntheme = \"ember\"\n",
         [](Config& c) {
             // This value is the default, so the theme line goes and the section is left with just
             // its sub-table. The [overlay] header stays because the file already had it.
             c.overlay->theme = "carbon";
             c.overlay->colors = OverlayColors{};
             c.overlay->colors->ring = "#fff";
         },
         "[overlay]\n\n[overlay.colors]\nring = \"#fff\"\n"},
        {"an implicit section that gets a key gets its header", "[overlay.colors]\nring = \"#fff\"\n",
         [](Config& c) { c.overlay->width = 200; }, "[overlay]\nwidth = 200\n[overlay.colors]\nring = \"#fff\"\n"},
        {"a new file: a section holding only a sub-table prints no header of its own", nullptr,
         [](Config& c) {
             // Both levels are optional and must be created before glow can be set. The outer one
             // holds nothing but defaults, so it gets no header here.
             c.overlay = OverlayConfig{};
             c.overlay->colors = OverlayColors{};
             c.overlay->colors->glow = "#000";
         },
         "[overlay.colors]\nglow = \"#000\"\n"},
    });
}

TEST(WriteConfigGolden, NewFilesHoldOnlyWhatDiffers) {
    run({
        {"one changed key under its header, no blank first line", nullptr,
         [](Config& c) { c.general.language = "de"; }, "[general]\nlanguage = \"de\"\n"},
        {"the defaults give an empty file", nullptr, [](Config&) {}, ""},
        {"a section holding only its defaults is left out", nullptr,
         [](Config& c) {
             // Present in the configuration but equal to its defaults, so it leaves no trace in
             // the file.
             c.agent_overlay = AgentOverlayConfig{};
             c.audio.vad = "silero";
         },
         "[audio]\nvad = \"silero\"\n"},
        {"a sidecar section spells its url, which the validation asks for", nullptr,
         [](Config& c) {
             c.general.backend = "asr-sidecar";
             // The url is written although it equals the default, because validation wants it
             // spelled out in a new section. The next case shows the limit: a section that already
             // exists without a url does not get one added.
             c.asr_sidecar = AsrSidecarConfig{};
         },
         "[general]\nbackend = \"asr-sidecar\"\n\n[asr-sidecar]\nurl = \"http://127.0.0.1:8765/transcribe\"\n"},
        {"a sidecar section the file has keeps the url it leaves out", "[asr-sidecar]\nmodel = \"m\"\n",
         [](Config& c) { c.asr_sidecar->model = "n"; }, "[asr-sidecar]\nmodel = \"n\"\n"},
        {"commands spell name, hotkey and instruction; agents only what differs", nullptr,
         [](Config& c) {
             // Name, hotkey and instruction are written even when empty. The agent below follows
             // the usual rule, so only its name and dir appear.
             c.llm_commands = {command("x", "", "")};
             AgentConfig agent;
             agent.name = "coder";
             agent.dir = "~/src";
             c.agents = {agent};
         },
         "[[llm_commands]]\nname = \"x\"\nhotkey = \"\"\ninstruction = \"\"\n\n[[agents]]\nname = \"coder\"\ndir = "
         "\"~/src\"\n"},
        {"sections in the schema's order", nullptr,
         [](Config& c) {
             // The general section comes before recording, with one blank line between them and
             // none at the top.
             c.general.tray = false;
             c.recording = RecordingConfig{};
             c.recording->summary = true;
         },
         "[general]\ntray = false\n\n[recording]\nsummary = true\n"},
    });
}

}  // namespace
