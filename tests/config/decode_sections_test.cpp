// Every key of every record, read by name and by position with both
// readers: a value lands in the field its name says, and the positional
// order is the declaration order.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tomldoc/parse.hpp>

#include "config/decode.hpp"

namespace parlox::config {
namespace {

using Check = std::function<void(const Config&)>;

// One section in two spellings that must give the same config, so a single check serves both. The
// name doubles as the test's name suffix.
struct SectionCase {
    const char* name;
    std::string by_name;
    std::string by_position;
    Check check;
};

// GoogleTest finds this overload by argument type, so it has to stay in the namespace of
// SectionCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

// Reads the text with both readers and applies the check to each result. It returns void because
// ASSERT needs that, and the asserts keep a failed read from being dereferenced.
void expect_reads(const std::string& toml, const Check& check) {
    auto table = tomldoc::parse_table(toml);
    ASSERT_TRUE(table) << table.error().message;
    auto from_table = deserialize_config_toml(*table);
    ASSERT_TRUE(from_table) << "table reader: " << from_table.error().message;
    auto from_document = decode_config_text(toml);
    ASSERT_TRUE(from_document) << "document reader: " << from_document.error().message;
    check(*from_table);
    check(*from_document);
    // The check looks at one section. Comparing the whole configs also catches readers that differ
    // anywhere else in the tree.
    EXPECT_EQ(*from_table, *from_document);
}

// A key added to a record belongs in its by_name text, at its declared place in by_position, and
// in the expected value. Replacements have no positional form, since their keys are free text.
// Their second spelling is an inline table.
const SectionCase kSections[] = {
    {"general",
     "[general]\nbackend = \"openai\"\nlanguage = \"de\"\nsilence_timeout_ms = 0\nnotify = false\nhistory = false\n"
     "remove_filler_words = true\nfiller_words = [\"um\"]\naudio_feedback = true\naudio_feedback_volume = 0.25\n"
     "vocabulary = [\"K8s\"]\nprompt = \"p\"\ntray = false\noverlay = true\nllm_post_process = true\n"
     "llm_instruction = \"i\"\n",
     "general = [\"openai\", \"de\", 0, false, false, true, [\"um\"], true, 0.25, [\"K8s\"], \"p\", false, true, true, \"i\"]\n",
     [](const Config& c) {
         // The braces fill GeneralConfig in declaration order, so this list has to run parallel to
         // the fifteen elements of the positional text. The volume 0.25 is exact in binary, so
         // comparing with 0.25f involves no rounding.
         EXPECT_EQ(c.general, (GeneralConfig{"openai", "de", 0, false, false, true, {"um"}, true, 0.25f, {"K8s"}, "p",
                                             false, true, true, "i"}));
     }},
    {"audio", "[audio]\ndevice = \"pulse\"\nvad = \"rms\"\n", "audio = [\"pulse\", \"rms\"]\n",
     [](const Config& c) { EXPECT_EQ(c.audio, (AudioConfig{"pulse", "rms"})); }},
    {"input",
     "[input]\nkey_delay_ms = 5\nmodifier_wait_ms = 0\nbackend = \"xtest\"\npaste = true\nclipboard_fallback = true\n"
     "clipboard_only = true\nterminal_classes = [\"kitty\"]\n",
     "input = [5, 0, \"xtest\", true, true, true, [\"kitty\"]]\n",
     [](const Config& c) {
         // The text "xtest" arrives as an enumerator, while the terminal classes stay a list of
         // strings.
         EXPECT_EQ(c.input, (InputConfig{5, 0, InjectorBackend::Xtest, true, true, true, {"kitty"}}));
     }},
    {"hooks", "[hooks]\nmedia_auto_pause = true\non_record_start = \"a\"\non_record_stop = \"b\"\n",
     "hooks = [true, \"a\", \"b\"]\n", [](const Config& c) { EXPECT_EQ(c.hooks, (HooksConfig{true, "a", "b"})); }},
    {"deepgram",
     "[deepgram]\napi_key = \"k\"\nmodel = \"m\"\nsmart_format = false\nnumerals = true\nparagraphs = true\n",
     "deepgram = [\"k\", \"m\", false, true, true]\n",
     [](const Config& c) { EXPECT_EQ(c.deepgram, (DeepgramConfig{"k", "m", false, true, true})); }},
    {"groq", "[groq]\napi_key = \"k\"\nmodel = \"m\"\n", "groq = [\"k\", \"m\"]\n",
     [](const Config& c) { EXPECT_EQ(c.groq, (GroqConfig{"k", "m"})); }},
    {"openai", "[openai]\napi_key = \"k\"\nmodel = \"m\"\nlanguages = [\"en\", \"de\"]\n",
     "openai = [\"k\", \"m\", [\"en\", \"de\"]]\n",
     [](const Config& c) { EXPECT_EQ(c.openai, (OpenAiConfig{"k", "m", {"en", "de"}})); }},
    {"local-whisper",
     "[local-whisper]\nmodel_path = \"/m\"\nsegmentation = \"window\"\nphrase_silence_ms = 0\nflash_attn = true\n",
     "local-whisper = [\"/m\", \"window\", 0, true]\n",
     [](const Config& c) { EXPECT_EQ(c.local_whisper, (LocalWhisperConfig{"/m", "window", 0, true})); }},
    {"local-vosk", "[local-vosk]\nmodel_path = \"/v\"\n", "local-vosk = [\"/v\"]\n",
     [](const Config& c) { EXPECT_EQ(c.local_vosk, (LocalVoskConfig{"/v"})); }},
    {"local-parakeet", "[local-parakeet]\nmodel_path = \"/p\"\n", "local-parakeet = [\"/p\"]\n",
     [](const Config& c) { EXPECT_EQ(c.local_parakeet, (LocalParakeetConfig{"/p"})); }},
    {"asr-sidecar", "[asr-sidecar]\nurl = \"u\"\nmodel = \"m\"\napi_key = \"k\"\n",
     "asr-sidecar = [\"u\", \"m\", \"k\"]\n",
     [](const Config& c) { EXPECT_EQ(c.asr_sidecar, (AsrSidecarConfig{"u", "m", "k"})); }},
    {"openai-compatible-realtime",
     "[openai-compatible-realtime]\nurl = \"ws://x\"\nmodel = \"m\"\nprofile = \"openai\"\n"
     "turn_detection = \"manual-commit\"\napi_key = \"k\"\n",
     "openai-compatible-realtime = [\"ws://x\", \"m\", \"openai\", \"manual-commit\", \"k\"]\n",
     [](const Config& c) {
         // The profile and the turn detection mode are compared as plain text, with the hyphen
         // kept. They are not mapped to enumerators.
         EXPECT_EQ(c.openai_compatible_realtime,
                   (OpenAiCompatibleRealtimeConfig{"ws://x", "m", "openai", "manual-commit", "k"}));
     }},
    {"llm", "[llm]\napi_key = \"k\"\nmodel = \"m\"\napi_url = \"u\"\n", "llm = [\"k\", \"m\", \"u\"]\n",
     [](const Config& c) { EXPECT_EQ(c.llm, (LlmConfig{"k", "m", "u"})); }},
    {"tts",
     "[tts]\nenabled = true\nbackend = \"openai\"\nmodel = \"m\"\nvoice = \"v\"\nresponse_format = \"mp3\"\n"
     "api_key = \"k\"\nurl = \"u\"\n",
     "tts = [true, \"openai\", \"m\", \"v\", \"mp3\", \"k\", \"u\"]\n",
     [](const Config& c) { EXPECT_EQ(c.tts, (TtsConfig{true, "openai", "m", "v", "mp3", "k", "u"})); }},
    {"hotkeys",
     "[hotkeys]\ntoggle = \"1\"\ncancel = \"2\"\ncommand = \"3\"\nspeak = \"4\"\nrecording = \"5\"\nnext_profile = \"6\"\n",
     "hotkeys = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\"]\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys, (HotkeyConfig{"1", "2", "3", "4", "5", "6"})); }},
    {"overlay",
     "[overlay]\ntheme = \"custom\"\nwidth = 1\nheight = 2\nposition = \"top-left\"\n[overlay.colors]\n"
     "background = \"a\"\nring = \"b\"\nrecording = \"c\"\ntranscribing = \"d\"\nspeaking = \"e\"\nglow = \"f\"\n",
     "overlay = [\"custom\", 1, 2, \"top-left\", [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]]\n",
     [](const Config& c) {
         // The colours are a record inside a record. By name they have a header of their own; by
         // position they are the fifth element of the overlay array and themselves an array of six
         // strings.
         EXPECT_EQ(c.overlay, (OverlayConfig{"custom", 1, 2, "top-left", OverlayColors{"a", "b", "c", "d", "e", "f"}}));
     }},
    {"agent_overlay", "[agent_overlay]\nenabled = false\nstyle = \"face\"\ncorner = \"top-left\"\n",
     "agent_overlay = [false, \"face\", \"top-left\"]\n",
     [](const Config& c) { EXPECT_EQ(c.agent_overlay, (AgentOverlayConfig{false, "face", "top-left"})); }},
    {"llm_commands",
     "[[llm_commands]]\nname = \"n\"\nhotkey = \"h\"\nset_hotkey = \"s\"\ninstruction = \"i\"\n",
     "llm_commands = [[\"n\", \"h\", \"s\", \"i\"]]\n",
     [](const Config& c) {
         // A list of records nests one level deeper by position: the outer array holds the
         // commands and each inner array holds the keys of one command. The outer braces here are
         // the vector, the inner ones its single element.
         EXPECT_EQ(c.llm_commands, (std::vector<LlmCommandConfig>{{"n", "h", "s", "i"}}));
     }},
    {"agents",
     "[[agents]]\nname = \"a\"\nhotkey = \"h\"\nnew_session_hotkey = \"n\"\nharness = \"codex\"\ndir = \"/d\"\n"
     "permissions = \"ask\"\ncommand = \"/bin/codex\"\nargs = [\"-q\"]\nreply_instruction = \"r\"\n"
     "feedback = \"conversational\"\n",
     "agents = [[\"a\", \"h\", \"n\", \"codex\", \"/d\", \"ask\", \"/bin/codex\", [\"-q\"], \"r\", \"conversational\"]]\n",
     [](const Config& c) {
         // The eighth of the ten values is itself a list, so args must stay an array inside the
         // agent's array. Written flat, "-q" would be a string where a sequence is wanted.
         EXPECT_EQ(c.agents, (std::vector<AgentConfig>{
                                 {"a", "h", "n", "codex", "/d", "ask", "/bin/codex", {"-q"}, "r", "conversational"}}));
     }},
    {"recording",
     "[recording]\nbackend = \"b\"\nuser_name = \"u\"\nlanguage = \"l\"\nmic_language = \"ml\"\n"
     "system_language = \"sl\"\nmic_device = \"md\"\nsystem_device = \"sd\"\nmax_duration_minutes = 60\n"
     "audio_retention_days = -1\ndir = \"~/r\"\ndiarization = \"off\"\ndiarization_url = \"du\"\nnum_speakers = 3\n"
     "shared_mic = true\nname_speakers = true\nsummary = true\nsummary_instruction = \"si\"\n",
     "recording = [\"b\", \"u\", \"l\", \"ml\", \"sl\", \"md\", \"sd\", 60, -1, \"~/r\", \"off\", \"du\", 3, true, true, true, "
     "\"si\"]\n",
     [](const Config& c) {
         // Seventeen values in declaration order. The retention of -1 has to survive as a negative
         // number, and "~/r" comes back as written, without the tilde being expanded.
         EXPECT_EQ(c.recording, (RecordingConfig{"b", "u", "l", "ml", "sl", "md", "sd", 60, -1, "~/r",
                                                 DiarizationMode::Off, "du", 3, true, true, true, "si"}));
     }},
    {"replacements", "[replacements]\n\"by the way\" = \"BTW\"\n", "replacements = { \"by the way\" = \"BTW\" }\n",
     [](const Config& c) { EXPECT_EQ(c.replacements, (Replacements{{"by the way", "BTW"}})); }},
};

// Carries one section as its parameter. Each TEST_P below runs once per entry of kSections, so the
// two spellings pass or fail separately.
class EveryKey : public ::testing::TestWithParam<SectionCase> {};

TEST_P(EveryKey, ByName) { expect_reads(GetParam().by_name, GetParam().check); }
// For a list section this means an array of arrays; for replacements it is the inline table.
TEST_P(EveryKey, ByPosition) { expect_reads(GetParam().by_position, GetParam().check); }

INSTANTIATE_TEST_SUITE_P(Sections, EveryKey, ::testing::ValuesIn(kSections),
                         [](const ::testing::TestParamInfo<SectionCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so "local-whisper" becomes local_whisper. The results must
                             // stay distinct: two sections that differ just in punctuation would
                             // collide, and GoogleTest rejects duplicate names.
                             std::string out;
                             for (const char* p = info.param.name; *p; ++p) out += std::isalnum(*p) ? *p : '_';
                             return out;
                         });

}  // namespace
}  // namespace parlox::config
