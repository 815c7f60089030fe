// Every case runs through both readers: the table reader over the plain
// view and the document reader over the lossless document. Where TOML
// details make them differ (entry order, date-times, enumeration refusals),
// the case says what the document reader gives instead.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <tomldoc/parse.hpp>

#include "config/decode.hpp"
#include "config/record_decoder.hpp"

namespace parlox::config {
namespace {

using Strings = std::vector<std::string>;
using Check = std::function<void(const Config&)>;

// What a refusal must say and where. Both parts are compared in full, so the wording is part of
// what these tests fix.
struct Failure {
    std::string message;
    // Key names joined by dots, without list indices: a bad hotkey in the second agent gives
    // "agents.hotkey". It is empty when the fault belongs to the file as a whole.
    std::string path;  // key_path_text
};

// One input and what each reader makes of it. The trailing members have defaults, so an entry
// states just what it needs: a check for success, or nullptr and a failure.
struct Case {
    const char* name;
    std::string toml;
    Check check = nullptr;                // success, on both readers unless overridden
    std::optional<Failure> fails{};       // failure, on both readers unless overridden
    std::optional<Failure> doc_fails{};   // the document reader fails like this instead
    // Setting either this or doc_fails replaces both check and fails for the document reader. The
    // two are not merged with the shared expectation.
    Check doc_check = nullptr;            // the document reader succeeds like this instead
};

// Parameterised tests print their case by name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Selects the path through read(), and in run() also whether an error must have a position.
enum class Reader { Table, Document };

// Gives both readers one signature. The table reader needs a parsed table first; the document
// reader takes the text itself.
std::expected<Config, ConfigDecodeError> read(Reader reader, const std::string& toml) {
    if (reader == Reader::Table) {
        auto table = tomldoc::parse_table(toml);
        if (!table) {
            // ADD_FAILURE records the problem without returning, which suits a function that has
            // to give back a value. The default error then stands in for a result.
            ADD_FAILURE() << "not TOML: " << table.error().message;
            return std::unexpected(ConfigDecodeError{});
        }
        return deserialize_config_toml(*table);
    }
    return decode_config_text(toml);
}

// Checks one case against both readers. It returns void so that ASSERT can be used, and an assert
// that fails leaves the function, so a fault in the table pass also skips the document pass.
void run(const Case& c) {
    for (Reader reader : {Reader::Table, Reader::Document}) {
        // Both passes share the lines below, so without this trace a failure would not tell which
        // reader caused it.
        SCOPED_TRACE(std::string(c.name) + (reader == Reader::Table ? " [table reader]" : " [document reader]"));
        std::optional<Failure> fails = c.fails;
        Check check = c.check;
        // Both variables are replaced together. For "a date in the place of a section" the table
        // reader fails while the document reader succeeds: doc_fails is empty, so fails is cleared
        // and doc_check takes over. Replacing just the one that is set would leave the table's
        // failure standing.
        if (reader == Reader::Document && (c.doc_fails || c.doc_check)) {
            fails = c.doc_fails;
            check = c.doc_check;
        }
        auto result = read(reader, c.toml);
        if (fails) {
            // The assert also guards the error() calls that follow, which are valid just for a
            // result without a config.
            ASSERT_FALSE(result.has_value()) << "expected: " << fails->message;
            EXPECT_EQ(result.error().message, fails->message);
            EXPECT_EQ(result.error().key_path_text(), fails->path);
            // Each text in this file is valid TOML, so a refusal has to come from decoding and not
            // from the syntax stage.
            EXPECT_EQ(result.error().stage, ConfigDecodeError::Stage::Decode);
            // Only the document reader knows where the failure stands.
            EXPECT_EQ(result.error().position.has_value(), reader == Reader::Document);
        } else {
            // On an unexpected refusal the message and key path are printed, which usually shows
            // which key of a longer text was at fault.
            ASSERT_TRUE(result.has_value()) << result.error().message << " at " << result.error().key_path_text();
            // Without a check, a successful read would be enough. An empty std::function must not
            // be called, as that throws bad_function_call.
            if (check) check(*result);
        }
    }
}

// The path defaults to empty for faults at the root of the file, such as a section given under two
// of its names.
Failure fail(std::string message, std::string path = "") { return Failure{std::move(message), std::move(path)}; }

// Shared tail of the unknown variant messages, with the names in a fixed order. It is a plain
// pointer, so the cases wrap the part before it in std::string; two pointers cannot be added.
const char* const kInjectorList = "expected one of `auto`, `uinput`, `wayland-vk`, `xtest`";
// The same tail for the diarization modes. Both enumerations accept a string or a table with
// exactly one entry whose value is empty, so `off` and `{ off = {} }` mean the same.
const char* const kDiarizationList = "expected one of `auto`, `backend`, `sidecar`, `off`";

// ---------------------------------------------------------------- names

const Case kNameCases[] = {
    {"empty text reads as the default tree", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
    {"a byte order mark before the first line", "\xEF\xBB\xBF[general]\nlanguage = \"de\"\n",
     [](const Config& c) { EXPECT_EQ(c.general.language, "de"); }},
    {"comments only", "# nothing\n\n# here\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
    {"local fills local-whisper", "[local]\nmodel_path = \"/m.bin\"\n",
     [](const Config& c) {
         // Optional sections are asserted before they are dereferenced, so a missing one ends the
         // case instead of reading through an empty optional.
         ASSERT_TRUE(c.local_whisper);
         EXPECT_EQ(c.local_whisper->model_path, "/m.bin");
         // Not given in the text: the alias opens the ordinary record, so the keys left out take
         // its defaults.
         EXPECT_EQ(c.local_whisper->segmentation, "silence");
     }},
    {"vibevoice alone fills asr-sidecar", "[vibevoice]\nmodel = \"m\"\n",
     [](const Config& c) {
         // The names asr, vibevoice and asr-sidecar all lead to this one record. Any two of them
         // in a file are refused as a duplicate of `asr-sidecar`, even when neither is spelled
         // that way, and a fault inside the section still reports the name the file used.
         ASSERT_TRUE(c.asr_sidecar);
         EXPECT_EQ(c.asr_sidecar->model, "m");
         EXPECT_EQ(c.asr_sidecar->url, "http://127.0.0.1:8765/transcribe");
     }},
    {"asr fills asr-sidecar", "[asr]\nurl = \"http://h/t\"\n",
     [](const Config& c) { EXPECT_EQ(c.asr_sidecar->url, "http://h/t"); }},
    {"asr beside asr-sidecar", "[asr]\nurl = \"a\"\n[asr-sidecar]\nurl = \"b\"\n", nullptr,
     fail("duplicate field `asr-sidecar`")},
    {"asr-sidecar before asr", "[asr-sidecar]\n[asr]\n", nullptr, fail("duplicate field `asr-sidecar`")},
    {"asr beside vibevoice", "[asr]\n[vibevoice]\n", nullptr, fail("duplicate field `asr-sidecar`")},
    {"local beside local-whisper", "[local-whisper]\n[local]\n", nullptr, fail("duplicate field `local-whisper`")},
    {"an error under an alias keeps the alias in its path", "[vibevoice]\nurl = 5\n", nullptr,
     fail("invalid type: integer `5`, expected a string", "vibevoice.url")},
    {"read fills speak", "[hotkeys]\nread = \"F9\"\n",
     [](const Config& c) {
         ASSERT_TRUE(c.hotkeys);
         // The value lands in speak, and there is no separate field for read. Giving both is
         // refused in either order, with the fault placed at the hotkeys section.
         EXPECT_EQ(c.hotkeys->speak, "F9");
     }},
    {"speak beside read", "[hotkeys]\nspeak = \"F8\"\nread = \"F9\"\n", nullptr,
     fail("duplicate field `speak`", "hotkeys")},
    {"read before speak", "[hotkeys]\nread = \"F9\"\nspeak = \"F8\"\n", nullptr,
     fail("duplicate field `speak`", "hotkeys")},
    {"names are matched exactly", "[General]\nbackend = \"openai\"\n[agent-overlay]\n[input]\nBackend = 5\n",
     [](const Config& c) {
         // The file says [General] with a capital, so its backend does not count and the default
         // stays.
         EXPECT_EQ(c.general.backend, "groq");
         // The section name has an underscore; the hyphenated spelling in the text is just an
         // unknown key.
         EXPECT_FALSE(c.agent_overlay);
         // Had `Backend` matched, its 5 would have been refused as a wrong type. A successful read
         // with default values shows that it was skipped unread.
         EXPECT_EQ(c.input, InputConfig{});
     }},
    {"a quoted section name with a blank is unknown", "[\"tts \"]\nenabled = 5\n",
     [](const Config& c) { EXPECT_FALSE(c.tts); }},
    {"a top-level key above the first header is skipped", "backend = \"openai\"\n[general]\n",
     [](const Config& c) { EXPECT_EQ(c.general.backend, "groq"); }},
    {"unknown keys are skipped with whatever they hold",
     "[general]\nbakend = { a = [[1], {b = 2}] }\nlanguage = \"de\"\n[[mystery]]\nx = 1\n[[mystery]]\ny = [1.5]\n",
     [](const Config& c) {
         // The misspelt key holds nested arrays and tables, and nothing in them is looked at.
         EXPECT_EQ(c.general.backend, "groq");
         // The key after the skipped one still arrives, so skipping has to consume the whole
         // unknown value and no more.
         EXPECT_EQ(c.general.language, "de");
     }},
    {"a key of another section is unknown here", "[groq]\nMODEL = \"x\"\nsmart_format = 1\n",
     [](const Config& c) { EXPECT_EQ(c.groq, GroqConfig{}); }},
};

// ---------------------------------------------------------------- value kinds

const Case kKindCases[] = {
    {"a section given an integer", "general = 5\n", nullptr,
     fail("invalid type: integer `5`, expected struct GeneralConfig", "general")},
    {"a section given a string", "general = \"groq\"\n", nullptr,
     fail("invalid type: string \"groq\", expected struct GeneralConfig", "general")},
    {"an optional section given a string", "groq = \"key\"\n", nullptr,
     fail("invalid type: string \"key\", expected struct GroqConfig", "groq")},
    {"a section given a float", "local-vosk = 1.5\n", nullptr,
     fail("invalid type: floating point `1.5`, expected struct LocalVoskConfig", "local-vosk")},
    {"a section given a boolean", "local-parakeet = true\n", nullptr,
     fail("invalid type: boolean `true`, expected struct LocalParakeetConfig", "local-parakeet")},
    {"an alias section given a string", "local = \"x\"\n", nullptr,
     fail("invalid type: string \"x\", expected struct LocalWhisperConfig", "local")},
    {"record texts name each record", "recording = \"r\"\n", nullptr,
     fail("invalid type: string \"r\", expected struct RecordingConfig", "recording")},
    {"an agents element given an integer", "agents = [5]\n", nullptr,
     fail("invalid type: integer `5`, expected struct AgentConfig", "agents")},
    {"a string escapes in the found part", "tts = \"a\\\"b\\\\c\\n\"\n", nullptr,
     fail("invalid type: string \"a\\\"b\\\\c\\n\", expected struct TtsConfig", "tts")},
    {"boolean given a string", "[general]\nnotify = \"yes\"\n", nullptr,
     fail("invalid type: string \"yes\", expected a boolean", "general.notify")},
    {"boolean given the string false", "[deepgram]\nsmart_format = \"false\"\n", nullptr,
     fail("invalid type: string \"false\", expected a boolean", "deepgram.smart_format")},
    {"optional boolean given an integer", "[agent_overlay]\nenabled = 1\n", nullptr,
     fail("invalid type: integer `1`, expected a boolean", "agent_overlay.enabled")},
    {"string given a boolean", "[audio]\ndevice = false\n", nullptr,
     fail("invalid type: boolean `false`, expected a string", "audio.device")},
    {"string given an array", "[audio]\nvad = [\"rms\"]\n", nullptr,
     fail("invalid type: sequence, expected a string", "audio.vad")},
    {"string given a table", "[llm]\nmodel = { name = \"x\" }\n", nullptr,
     fail("invalid type: map, expected a string", "llm.model")},
    {"u64 given a whole float", "[general]\nsilence_timeout_ms = 2000.0\n", nullptr,
     fail("invalid type: floating point `2000.0`, expected u64", "general.silence_timeout_ms")},
    {"u64 given a string", "[input]\nkey_delay_ms = \"2\"\n", nullptr,
     fail("invalid type: string \"2\", expected u64", "input.key_delay_ms")},
    {"u64 given 2.5", "[local-whisper]\nphrase_silence_ms = 2.5\n", nullptr,
     fail("invalid type: floating point `2.5`, expected u64", "local-whisper.phrase_silence_ms")},
    {"u32 given a string", "[overlay]\nwidth = \"wide\"\n", nullptr,
     fail("invalid type: string \"wide\", expected u32", "overlay.width")},
    {"i64 given a float", "[recording]\naudio_retention_days = 7.0\n", nullptr,
     fail("invalid type: floating point `7.0`, expected i64", "recording.audio_retention_days")},
    {"f32 given a string", "[general]\naudio_feedback_volume = \"loud\"\n", nullptr,
     fail("invalid type: string \"loud\", expected f32", "general.audio_feedback_volume")},
    {"f32 given an integer reads as a float", "[general]\naudio_feedback_volume = 1\n",
     [](const Config& c) { EXPECT_EQ(c.general.audio_feedback_volume, 1.0f); }},
    {"f32 is narrowed to the nearest float", "[general]\naudio_feedback_volume = 0.3\n",
     [](const Config& c) { EXPECT_EQ(c.general.audio_feedback_volume, 0.3f); }},
    {"f32 beyond the float range is an infinity", "[general]\naudio_feedback_volume = -1e300\n",
     [](const Config& c) { EXPECT_EQ(c.general.audio_feedback_volume, -std::numeric_limits<float>::infinity()); }},
    {"f32 keeps the sign of a NaN", "[general]\naudio_feedback_volume = -nan\n",
     [](const Config& c) {
         // A NaN compares unequal to itself, so EXPECT_EQ could not hold here. The sign is tested
         // apart, because it has to survive the narrowing from double to float.
         EXPECT_TRUE(std::isnan(c.general.audio_feedback_volume));
         EXPECT_TRUE(std::signbit(c.general.audio_feedback_volume));
     }},
    {"list given a string", "[general]\nfiller_words = \"um\"\n", nullptr,
     fail("invalid type: string \"um\", expected a sequence", "general.filler_words")},
    {"list with a bad element", "[general]\nfiller_words = [\"um\", 3]\n", nullptr,
     fail("invalid type: integer `3`, expected a string", "general.filler_words")},
    {"list given a table", "[[agents]]\nargs = { a = \"b\" }\n", nullptr,
     fail("invalid type: map, expected a sequence", "agents.args")},
    {"lists keep order and repeats", "[general]\nvocabulary = [\"b\", \"a\", \"b\"]\nfiller_words = []\n",
     [](const Config& c) {
         // The repeated "b" stays, and the order is the file's: a list is neither sorted nor
         // reduced to distinct entries.
         EXPECT_EQ(c.general.vocabulary, (Strings{"b", "a", "b"}));
         EXPECT_EQ(c.general.filler_words, Strings{});
     }},
    {"llm_commands as a single table", "[llm_commands]\nname = \"x\"\n", nullptr,
     fail("invalid type: map, expected a sequence", "llm_commands")},
    {"agents as a single table", "[agents]\nname = \"a\"\n", nullptr,
     fail("invalid type: map, expected a sequence", "agents")},
    {"agents as an empty array", "agents = []\n", [](const Config& c) { EXPECT_TRUE(c.agents.empty()); }},
    {"agents as inline tables", "agents = [{ name = \"a\" }, { name = \"b\", dir = \"/p\" }]\n",
     [](const Config& c) {
         // The size is asserted first because the next lines index into the list.
         ASSERT_EQ(c.agents.size(), 2u);
         EXPECT_EQ(c.agents[0].name, "a");
         EXPECT_EQ(c.agents[1].dir, "/p");
     }},
    {"replacements as an array", "replacements = [\"a\"]\n", nullptr,
     fail("invalid type: sequence, expected a map", "replacements")},
    {"a replacement that is no string", "[replacements]\nfoo = 1\n", nullptr,
     fail("invalid type: integer `1`, expected a string", "replacements.foo")},
    {"a bare dotted phrase is a nested table", "[replacements]\na.b = \"x\"\n", nullptr,
     fail("invalid type: map, expected a string", "replacements.a")},
    {"replacements are held in byte order",
     "[replacements]\nzebra = \"Z\"\napple = \"A\"\nZoo = \"z\"\n\"a b\" = \"ab\"\n",
     [](const Config& c) {
         // The names are collected by walking the container, so the test sees its iteration order
         // and not merely that the entries exist.
         Strings phrases;
         for (const auto& [phrase, _] : c.replacements) phrases.push_back(phrase);
         // Capitals come before small letters in byte order, so "Zoo" leads although zebra stands
         // first in the file. "a b" precedes "apple" because a blank sorts below p.
         EXPECT_EQ(phrases, (Strings{"Zoo", "a b", "apple", "zebra"}));
         // A quoted key with a blank is one phrase. An unquoted a.b would open a nested table and
         // be refused, as a replacement must be a string.
         EXPECT_EQ(c.replacements.at("a b"), "ab");
     }},
    {"strings are kept as written", "[general]\nlanguage = \"  De \"\nprompt = \"\"\nllm_instruction = \"\"\n",
     [](const Config& c) {
         // The blanks around the value and its capital letter survive, so any trimming or case
         // folding has to happen after reading.
         EXPECT_EQ(c.general.language, "  De ");
         // An empty string is a valid value for a string key, and it is not refused as missing.
         EXPECT_EQ(c.general.prompt, "");
         EXPECT_EQ(c.general.llm_instruction, "");
     }},
    {"plain api keys read empty, optional ones stay unset",
     "[groq]\n[asr-sidecar]\n[openai-compatible-realtime]\napi_key = \"\"\n",
     [](const Config& c) {
         // Three states are kept apart. Here the key is absent and the field is a plain string, so
         // it reads as empty.
         EXPECT_EQ(c.groq->api_key, "");
         // Absent again, but this field is optional and stays unset.
         EXPECT_EQ(c.asr_sidecar->api_key, std::nullopt);
         // Written as an empty string, so the optional is set and holds "". A reader that dropped
         // empty strings would lose that difference.
         EXPECT_EQ(c.openai_compatible_realtime->api_key, "");
     }},
    {"content is not validated", "[[agents]]\nharness = \"Codex\"\npermissions = \"\"\n[tts]\nbackend = \"nope\"\n",
     [](const Config& c) {
         // Harness, permissions and the tts backend are text fields, so unfamiliar or empty
         // content passes. The same spelling slip in a true enumeration, such as "Auto" for the
         // injector backend, is refused.
         EXPECT_EQ(c.agents[0].harness, "Codex");
         EXPECT_EQ(c.agents[0].permissions, "");
         EXPECT_EQ(c.tts->backend, "nope");
     }},
};

// ---------------------------------------------------------------- ranges

const Case kRangeCases[] = {
    {"u64 refuses -1", "[general]\nsilence_timeout_ms = -1\n", nullptr,
     fail("invalid value: integer `-1`, expected u64", "general.silence_timeout_ms")},
    {"u64 takes 0 and the largest TOML integer", "[general]\nsilence_timeout_ms = 0\n[input]\nmodifier_wait_ms = 9223372036854775807\n",
     [](const Config& c) {
         // Zero is an ordinary value here. The refusals around this case read "invalid value", not
         // "invalid type": -1 is an integer as wanted, but one that does not fit.
         EXPECT_EQ(c.general.silence_timeout_ms, 0u);
         // This is 2^63 - 1, the top of the signed 64-bit range of TOML integers, so the upper
         // half of u64 cannot be reached from a file.
         EXPECT_EQ(c.input.modifier_wait_ms, 9223372036854775807u);
     }},
    {"key_delay_ms refuses -1", "[input]\nkey_delay_ms = -1\n", nullptr,
     fail("invalid value: integer `-1`, expected u64", "input.key_delay_ms")},
    {"phrase_silence_ms refuses -1", "[local-whisper]\nphrase_silence_ms = -1\n", nullptr,
     fail("invalid value: integer `-1`, expected u64", "local-whisper.phrase_silence_ms")},
    {"u32 takes its largest value", "[overlay]\nwidth = 4294967295\n",
     [](const Config& c) { EXPECT_EQ(c.overlay->width, 4294967295u); }},
    {"u32 refuses 4294967296", "[overlay]\nwidth = 4294967296\n", nullptr,
     fail("invalid value: integer `4294967296`, expected u32", "overlay.width")},
    {"u32 refuses -1", "[overlay]\nheight = -1\n", nullptr,
     fail("invalid value: integer `-1`, expected u32", "overlay.height")},
    {"max_duration_minutes refuses -1", "[recording]\nmax_duration_minutes = -1\n", nullptr,
     fail("invalid value: integer `-1`, expected u32", "recording.max_duration_minutes")},
    {"integers within their type are left to validation",
     "[recording]\nmax_duration_minutes = 5000\nnum_speakers = 99\naudio_retention_days = -5\n",
     [](const Config& c) {
         // Reading checks what fits the field's type and nothing narrower. For u32 the edge is
         // 2^32 - 1: 4294967295 is taken and 4294967296 refused, while 5000 minutes passes here
         // whatever validation may say later.
         EXPECT_EQ(c.recording->max_duration_minutes, 5000u);
         EXPECT_EQ(c.recording->num_speakers, 99u);
         // The field is signed, so a negative retention reads without complaint, unlike the
         // duration beside it.
         EXPECT_EQ(c.recording->audio_retention_days, -5);
     }},
};

// ---------------------------------------------------------------- enumerations

const Case kEnumCases[] = {
    {"injector backend by name", "[input]\nbackend = \"wayland-vk\"\n",
     [](const Config& c) { EXPECT_EQ(c.input.backend, InjectorBackend::WaylandVk); }},
    {"injector backend in capitals", "[input]\nbackend = \"Auto\"\n", nullptr,
     fail(std::string("unknown variant `Auto`, ") + kInjectorList, "input.backend")},
    {"injector backend with a blank", "[input]\nbackend = \" uinput\"\n", nullptr,
     fail(std::string("unknown variant ` uinput`, ") + kInjectorList, "input.backend")},
    {"enum as a one-entry table", "[input]\nbackend = { uinput = {} }\n",
     [](const Config& c) { EXPECT_EQ(c.input.backend, InjectorBackend::Uinput); }},
    {"enum as a one-entry table with an empty array", "[input]\nbackend = { xtest = [] }\n",
     [](const Config& c) { EXPECT_EQ(c.input.backend, InjectorBackend::Xtest); }},
    {"enum as a header table", "[input.backend.xtest]\n",
     [](const Config& c) { EXPECT_EQ(c.input.backend, InjectorBackend::Xtest); }},
    {"enum table without entries", "[input]\nbackend = {}\n", nullptr,
     fail("wanted exactly 1 element, found 0 elements", "input.backend")},
    {"enum table with two entries", "[input]\nbackend = { uinput = {}, xtest = {} }\n", nullptr,
     fail("wanted exactly 1 element, more than 1 element", "input.backend")},
    {"enum table naming no variant", "[input]\nbackend = { wayland = {} }\n", nullptr,
     fail(std::string("unknown variant `wayland`, ") + kInjectorList, "input.backend")},
    {"enum table whose value carries data", "[input]\nbackend = { uinput = 1 }\n", nullptr,
     fail("invalid type: integer `1`, expected an empty table", "input.backend")},
    {"enum table whose value is a full table", "[input]\nbackend = { uinput = { a = 1 } }\n", nullptr,
     fail("expected an empty table", "input.backend")},
    {"enum given an integer", "[input]\nbackend = 1\n", nullptr,
     fail("invalid type: unit variant, expected string only", "input.backend"),
     fail("wanted string or table", "input.backend")},
    {"diarization by name", "[recording]\ndiarization = \"sidecar\"\n",
     [](const Config& c) { EXPECT_EQ(c.recording->diarization, DiarizationMode::Sidecar); }},
    {"diarization in capitals", "[recording]\ndiarization = \"Sidecar\"\n", nullptr,
     fail(std::string("unknown variant `Sidecar`, ") + kDiarizationList, "recording.diarization")},
    {"diarization with a blank", "[recording]\ndiarization = \" off\"\n", nullptr,
     fail(std::string("unknown variant ` off`, ") + kDiarizationList, "recording.diarization")},
    {"diarization as a one-entry table", "[recording]\ndiarization = { off = {} }\n",
     [](const Config& c) { EXPECT_EQ(c.recording->diarization, DiarizationMode::Off); }},
    {"vad is plain text", "[audio]\nvad = \"RMS\"\n", [](const Config& c) { EXPECT_EQ(c.audio.vad, "RMS"); }},
};

// ---------------------------------------------------------------- positional forms

const Case kPositionalCases[] = {
    {"audio by position", "audio = [\"pulse\"]\n",
     [](const Config& c) {
         // The first element goes to the first declared key.
         EXPECT_EQ(c.audio.device, "pulse");
         // A short array leaves the remaining keys at their defaults, exactly as if they had been
         // left out of a table.
         EXPECT_EQ(c.audio.vad, "earshot");
     }},
    // Values beyond the last key are not read, whatever they hold.
    {"extra elements are left unread", "audio = [\"pulse\", \"rms\", 5, {}]\n",
     [](const Config& c) {
         // Of the four elements the record takes two. The 5 and the empty table would be the wrong
         // kind for a string, yet they cause no error because reading stops at the last key.
         EXPECT_EQ(c.audio.device, "pulse");
         EXPECT_EQ(c.audio.vad, "rms");
     }},
    {"a three-element groq array", "groq = [\"k\", \"m\", 3]\n",
     [](const Config& c) { EXPECT_EQ(c.groq, (GroqConfig{"k", "m"})); }},
    {"a seventh hotkey", "hotkeys = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"EXTRA\"]\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys, (HotkeyConfig{"a", "b", "c", "d", "e", "f"})); }},
    {"a one-element groq array", "groq = [\"k\"]\n",
     [](const Config& c) { EXPECT_EQ(c.groq, (GroqConfig{"k", "whisper-large-v3-turbo"})); }},
    {"an empty array is the record of defaults", "general = []\nhooks = []\noverlay = []\n",
     [](const Config& c) {
         // An empty array works for these three because each of their keys can fall back on a
         // default. Hotkeys and colours want all six elements, so there the same `[]` fails with
         // "invalid length 0".
         EXPECT_EQ(c.general, GeneralConfig{});
         EXPECT_EQ(c.hooks, HooksConfig{});
         EXPECT_EQ(c.overlay, OverlayConfig{});
     }},
    {"a short general array", "general = [\"openai\", \"de\", 10, false]\n",
     [](const Config& c) {
         // Starts from the defaults and changes the four keys the text gives, so the comparison
         // also proves that the eleven keys after them stayed untouched.
         GeneralConfig expected;
         expected.backend = "openai";
         expected.language = "de";
         expected.silence_timeout_ms = 10;
         expected.notify = false;
         EXPECT_EQ(c.general, expected);
     }},
    {"an element read by its key's kind", "input = [\"2\"]\n", nullptr,
     fail("invalid type: string \"2\", expected u64", "input")},
    {"a section written as an array of tables", "[[general]]\nbackend = \"x\"\n", nullptr,
     fail("invalid type: map, expected a string", "general")},
    {"hotkeys need six elements", "hotkeys = [\"a\", \"b\", \"c\", \"d\", \"e\"]\n", nullptr,
     fail("invalid length 5, expected struct HotkeyConfig with 6 elements", "hotkeys")},
    {"hotkeys from an empty array", "hotkeys = []\n", nullptr,
     fail("invalid length 0, expected struct HotkeyConfig with 6 elements", "hotkeys")},
    {"six hotkeys in order", "hotkeys = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]\n",
     [](const Config& c) { EXPECT_EQ(c.hotkeys, (HotkeyConfig{"a", "b", "c", "d", "e", "f"})); }},
    {"colours need six elements", "[overlay]\ncolors = [\"#000\", \"#111\"]\n", nullptr,
     fail("invalid length 2, expected struct OverlayColors with 6 elements", "overlay.colors")},
    {"six colours in order", "[overlay]\ncolors = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\"]\n",
     [](const Config& c) { EXPECT_EQ(c.overlay->colors, (OverlayColors{"1", "2", "3", "4", "5", "6"})); }},
    {"a command of one element", "llm_commands = [[\"n\"]]\n", nullptr,
     fail("invalid length 1, expected struct LlmCommandConfig with 4 elements", "llm_commands")},
    {"a command of no element", "llm_commands = [[]]\n", nullptr,
     fail("invalid length 0, expected struct LlmCommandConfig with 4 elements", "llm_commands")},
    // The optional set_hotkey is passed over; the instruction is missing.
    {"a command of two elements", "llm_commands = [[\"n\", \"h\"]]\n", nullptr,
     fail("invalid length 3, expected struct LlmCommandConfig with 4 elements", "llm_commands")},
    {"a command of three elements", "llm_commands = [[\"n\", \"h\", \"i\"]]\n", nullptr,
     fail("invalid length 3, expected struct LlmCommandConfig with 4 elements", "llm_commands")},
    {"a command of four elements", "llm_commands = [[\"n\", \"h\", \"s\", \"i\"]]\n",
     [](const Config& c) {
         // Four elements are the one length that works up to this size. With one, the hotkey is
         // missing and the length reported is 1. With two, name and hotkey are read and the
         // optional set_hotkey is passed over as a third place, so the missing instruction gives
         // 3. With three, "i" lands in set_hotkey and the instruction is again missing at 3.
         ASSERT_EQ(c.llm_commands.size(), 1u);
         EXPECT_EQ(c.llm_commands[0], (LlmCommandConfig{"n", "h", "s", "i"}));
     }},
    {"an agent by position", "agents = [[\"reviewer\"]]\n",
     [](const Config& c) {
         // An agent accepts a short array where a command does not, because none of its keys is
         // required. Everything after the name equals a default AgentConfig.
         AgentConfig expected;
         expected.name = "reviewer";
         EXPECT_EQ(c.agents, std::vector<AgentConfig>{expected});
     }},
    {"tts by position", "tts = [true, \"openai\"]\n",
     [](const Config& c) {
         // Two of the seven keys are given. When an element has the wrong kind, the path stops at
         // the section: "orb" in the agent overlay is reported under `agent_overlay`, with neither
         // the key nor the index.
         TtsConfig expected;
         expected.enabled = true;
         expected.backend = "openai";
         EXPECT_EQ(c.tts, expected);
     }},
    {"agent overlay by position wants a boolean first", "agent_overlay = [\"orb\"]\n", nullptr,
     fail("invalid type: string \"orb\", expected a boolean", "agent_overlay")},
};

// ---------------------------------------------------------------- required keys and lists

const Case kRequiredCases[] = {
    {"a command without hotkey", "[[llm_commands]]\nname = \"n\"\ninstruction = \"i\"\n", nullptr,
     fail("missing field `hotkey`", "llm_commands")},
    {"the first missing key in declaration order", "[[llm_commands]]\nhotkey = \"h\"\n", nullptr,
     fail("missing field `name`", "llm_commands")},
    {"a command without set_hotkey",
     "[[llm_commands]]\nname = \"n\"\nhotkey = \"h\"\ninstruction = \"i\"\n",
     [](const Config& c) { EXPECT_EQ(c.llm_commands[0].set_hotkey, std::nullopt); }},
    {"an empty set_hotkey is set",
     "[[llm_commands]]\nname = \"n\"\nhotkey = \"h\"\nset_hotkey = \"\"\ninstruction = \"i\"\n",
     [](const Config& c) { EXPECT_EQ(c.llm_commands[0].set_hotkey, ""); }},
    {"set_hotkey given an integer",
     "[[llm_commands]]\nname = \"n\"\nhotkey = \"h\"\nset_hotkey = 1\ninstruction = \"i\"\n", nullptr,
     fail("invalid type: integer `1`, expected a string", "llm_commands.set_hotkey")},
    {"lists keep file order and duplicates",
     "[[agents]]\nname = \"b\"\n[[agents]]\nname = \"a\"\n[[agents]]\nname = \"b\"\n",
     [](const Config& c) {
         // Two agents share the name "b", and both are kept. Uniqueness is not a matter for the
         // reader.
         ASSERT_EQ(c.agents.size(), 3u);
         EXPECT_EQ(c.agents[0].name, "b");
         EXPECT_EQ(c.agents[1].name, "a");
         EXPECT_EQ(c.agents[2].name, "b");
     }},
    {"one bad entry fails the whole list",
     "[[agents]]\nname = \"a\"\n[[agents]]\nhotkey = 5\n[[agents]]\nname = 7\n", nullptr,
     fail("invalid type: integer `5`, expected a string", "agents.hotkey")},
    {"an agent with only dir", "[[agents]]\ndir = \"/p\"\n",
     [](const Config& c) {
         // No name is given and none is demanded: the agent reads with a default name. A command
         // with a key left out fails instead, naming the first missing key in declaration order,
         // so `name` is reported before `instruction`.
         AgentConfig expected;
         expected.dir = "/p";
         EXPECT_EQ(c.agents, std::vector<AgentConfig>{expected});
     }},
};

// ---------------------------------------------------------------- key paths and order

const Case kPathCases[] = {
    {"a colour under its header", "[overlay.colors]\nring = 5\n", nullptr,
     fail("invalid type: integer `5`, expected a string", "overlay.colors.ring")},
    {"a colour in an inline table", "[overlay]\ncolors = { glow = true }\n", nullptr,
     fail("invalid type: boolean `true`, expected a string", "overlay.colors.glow")},
    {"dotted keys at the top make a section", "general.backend = 5\n", nullptr,
     fail("invalid type: integer `5`, expected a string", "general.backend")},
    {"a colours table with one entry", "[overlay.colors]\nglow = \"#fff\"\n",
     [](const Config& c) {
         // The text has just an [overlay.colors] header. TOML creates the parent table from it, so
         // the overlay section counts as present.
         ASSERT_TRUE(c.overlay);
         // The keys of the implied overlay table take their defaults.
         EXPECT_EQ(c.overlay->theme, "carbon");
         // By name a single colour is enough and the other five stay unset. The need for all six
         // applies to the positional form, where a short array would leave it open which colours
         // were meant.
         EXPECT_EQ(c.overlay->colors, (OverlayColors{{}, {}, {}, {}, {}, "#fff"}));
     }},
    // The table reader walks names in byte order, the document reader in file order.
    {"two bad sections", "[overlay]\nwidth = \"x\"\n[[agents]]\nname = 5\n", nullptr,
     fail("invalid type: integer `5`, expected a string", "agents.name"),
     fail("invalid type: string \"x\", expected u32", "overlay.width")},
    {"two bad sections the other way", "[input]\nkey_delay_ms = -1\n[audio]\ndevice = 1\n", nullptr,
     fail("invalid type: integer `1`, expected a string", "audio.device"),
     fail("invalid value: integer `-1`, expected u64", "input.key_delay_ms")},
    {"two bad keys in one section", "[general]\ntray = 1\nnotify = 2\n", nullptr,
     fail("invalid type: integer `2`, expected a boolean", "general.notify"),
     fail("invalid type: integer `1`, expected a boolean", "general.tray")},
    {"a duplicate before a bad value", "[asr]\n[vibevoice]\n[groq]\nmodel = 1\n", nullptr,
     fail("invalid type: integer `1`, expected a string", "groq.model"), fail("duplicate field `asr-sidecar`")},
};

// ---------------------------------------------------------------- date-times

const Case kDateTimeCases[] = {
    {"a date under a string key", "[general]\nlanguage = 1979-05-27\n",
     [](const Config& c) { EXPECT_EQ(c.general.language, "1979-05-27"); },
     std::nullopt, fail("invalid type: map, expected a string", "general.language")},
    {"a date-time in a list of strings", "[general]\nvocabulary = [07:32:00]\n",
     [](const Config& c) { EXPECT_EQ(c.general.vocabulary, Strings{"07:32:00"}); },
     std::nullopt, fail("invalid type: map, expected a string", "general.vocabulary")},
    {"a date in the place of a section", "general = 1979-05-27\nhotkeys = 1979-05-27T07:32:00Z\n", nullptr,
     fail("invalid type: string \"1979-05-27\", expected struct GeneralConfig", "general"), std::nullopt,
     [](const Config& c) {
         // The document reader presents a date-time as a map with one special key. No record knows
         // that key, so it is skipped like any unknown one and the section reads as defaults. The
         // table reader sees a string and refuses it.
         EXPECT_EQ(c.general, GeneralConfig{});
         // The hotkeys value also carries a time and an offset, and it ends the same way. The
         // table reader does not get this far: it stops at `general`, which comes first in byte
         // order.
         EXPECT_EQ(c.hotkeys, HotkeyConfig{});
     }},
    {"a date-time as a command", "llm_commands = [1979-05-27]\n", nullptr,
     fail("invalid type: string \"1979-05-27\", expected struct LlmCommandConfig", "llm_commands"),
     fail("missing field `name`", "llm_commands")},
    {"a date-time as an agent", "agents = [1979-05-27]\n", nullptr,
     fail("invalid type: string \"1979-05-27\", expected struct AgentConfig", "agents"), std::nullopt,
     [](const Config& c) { EXPECT_EQ(c.agents, std::vector<AgentConfig>{AgentConfig{}}); }},
    {"a date-time as the replacements", "replacements = 1979-05-27T07:32:00\n", nullptr,
     fail("invalid type: string \"1979-05-27T07:32:00\", expected a map", "replacements"), std::nullopt,
     [](const Config& c) {
         // Replacements accept any key, so the special date-time key is not skipped here but
         // becomes a phrase, with the date as its text.
         EXPECT_EQ(c.replacements, (Replacements{{std::string(detail::kDateTimeKey), "1979-05-27T07:32:00"}}));
     }},
    {"a date-time as a replacement", "[replacements]\nd = 1979-05-27T07:32:00Z\n",
     [](const Config& c) { EXPECT_EQ(c.replacements.at("d"), "1979-05-27T07:32:00Z"); },
     std::nullopt, fail("invalid type: map, expected a string", "replacements.d")},
    {"a date-time as an enumeration", "[input]\nbackend = 1979-05-27\n", nullptr,
     fail("invalid type: unit variant, expected string only", "input.backend"),
     fail("wanted string or table", "input.backend")},
};

// ---------------------------------------------------------------- empty sections

const Case kEmptySectionCases[] = {
    {"every section present and empty",
     "[general]\n[audio]\n[input]\n[deepgram]\n[groq]\n[openai]\n[local-whisper]\n[local-vosk]\n"
     "[local-parakeet]\n[asr-sidecar]\n[openai-compatible-realtime]\n[llm]\n[tts]\n[hotkeys]\n[hooks]\n"
     "[overlay]\n[agent_overlay]\n[replacements]\n[recording]\n",
     [](const Config& c) {
         // Each record is compared with a default-constructed one. For the optional sections this
         // proves presence as well, since an empty optional is unequal to any value. A new section
         // should be added both to the text and to this list.
         EXPECT_EQ(c.general, GeneralConfig{});
         EXPECT_EQ(c.audio, AudioConfig{});
         EXPECT_EQ(c.input, InputConfig{});
         EXPECT_EQ(c.deepgram, DeepgramConfig{});
         EXPECT_EQ(c.groq, GroqConfig{});
         EXPECT_EQ(c.openai, OpenAiConfig{});
         EXPECT_EQ(c.local_whisper, LocalWhisperConfig{});
         EXPECT_EQ(c.local_vosk, LocalVoskConfig{});
         EXPECT_EQ(c.local_parakeet, LocalParakeetConfig{});
         EXPECT_EQ(c.asr_sidecar, AsrSidecarConfig{});
         EXPECT_EQ(c.openai_compatible_realtime, OpenAiCompatibleRealtimeConfig{});
         EXPECT_EQ(c.llm, LlmConfig{});
         EXPECT_EQ(c.tts, TtsConfig{});
         EXPECT_EQ(c.hotkeys, HotkeyConfig{});
         EXPECT_EQ(c.hooks, HooksConfig{});
         EXPECT_EQ(c.overlay, OverlayConfig{});
         EXPECT_EQ(c.agent_overlay, AgentOverlayConfig{});
         // The replacements are a map and not a record, so an empty section gives no entries, just
         // as a missing one does.
         EXPECT_TRUE(c.replacements.empty());
         EXPECT_EQ(c.recording, RecordingConfig{});
     }},
    {"an empty groq table is set, a missing one is not", "[groq]\n",
     [](const Config& c) {
         // Presence is information of its own: the empty [groq] header sets the optional although
         // it carries no key, while openai, which is not mentioned, stays unset.
         EXPECT_TRUE(c.groq.has_value());
         EXPECT_FALSE(c.openai.has_value());
     }},
    {"an empty colours table differs from none", "[overlay]\n[overlay.colors]\n",
     [](const Config& c) { EXPECT_EQ(c.overlay->colors, OverlayColors{}); }},
    {"an empty inline table", "general = {}\n", [](const Config& c) { EXPECT_EQ(c.general, GeneralConfig{}); }},
    {"hooks with one command", "[hooks]\non_record_stop = \"echo\"\n",
     [](const Config& c) { EXPECT_EQ(c.hooks, (HooksConfig{false, std::nullopt, "echo"})); }},
};

// One parameterised suite serves all the tables above, so each case gets its own test and can be
// run alone with a filter.
class Decoding : public ::testing::TestWithParam<Case> {};

// Both readers run within one test, so a case counts as passed when the two have met their
// expectations.
TEST_P(Decoding, BothReaders) { run(GetParam()); }

// Turns the case's sentence into a name GoogleTest accepts. "u64 refuses -1" becomes
// u64_refuses__1, so two cases of one table must differ in more than blanks or punctuation.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string out;
    // isalnum takes an int that must be EOF or within unsigned char. Where char is signed, a byte
    // above 127 would arrive as a negative number without the cast.
    for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

// The first argument becomes the prefix of the test names, which keeps equal case names in
// different tables apart. A new table needs a line of its own here, or its cases are not run.
INSTANTIATE_TEST_SUITE_P(Names, Decoding, ::testing::ValuesIn(kNameCases), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds, Decoding, ::testing::ValuesIn(kKindCases), case_name);
INSTANTIATE_TEST_SUITE_P(Ranges, Decoding, ::testing::ValuesIn(kRangeCases), case_name);
INSTANTIATE_TEST_SUITE_P(Enums, Decoding, ::testing::ValuesIn(kEnumCases), case_name);
INSTANTIATE_TEST_SUITE_P(Positional, Decoding, ::testing::ValuesIn(kPositionalCases), case_name);
INSTANTIATE_TEST_SUITE_P(Required, Decoding, ::testing::ValuesIn(kRequiredCases), case_name);
INSTANTIATE_TEST_SUITE_P(Paths, Decoding, ::testing::ValuesIn(kPathCases), case_name);
INSTANTIATE_TEST_SUITE_P(DateTimes, Decoding, ::testing::ValuesIn(kDateTimeCases), case_name);
INSTANTIATE_TEST_SUITE_P(EmptySections, Decoding, ::testing::ValuesIn(kEmptySectionCases), case_name);

// Both readers name the same arrays with values beyond their record's keys,
// wherever they stand, and a file without any names none.
TEST(IgnoredValues, BothReadersNameEveryLongArray) {
    // Three arrays are too long: seven hotkeys for six keys, six values in the second command for
    // four, and nine colours for six. The first command has exactly four and must not be named.
    const std::string text =
        "hotkeys = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]\n"
        "llm_commands = [[\"n\", \"Alt+N\", \"Alt+M\", \"i\"], [\"m\", \"Alt+O\", \"Alt+P\", \"j\", 5, 6]]\n"
        "[overlay]\ncolors = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", \"9\"]\n";
    // Builds an expected entry: the path of the array, how many values it had and how many were
    // used. A path may mix names and list indices, and indices count from 0, so the second command
    // is 1. The error paths in the cases above leave such indices out.
    const auto at = [](KeyPath path, std::size_t given, std::size_t kept) {
        return IgnoredValues{std::move(path), given, kept};
    };
    // The table reader meets the sections in byte order, the document reader in the file's.
    const std::vector<IgnoredValues> in_byte_order = {
        at({"hotkeys"}, 7, 6), at({"llm_commands", std::uint64_t{1}}, 6, 4), at({"overlay", "colors"}, 9, 6)};
    std::vector<IgnoredValues> from_table;
    auto table = tomldoc::parse_table(text);
    ASSERT_TRUE(table);
    // The list is an extra output beside the result. The read still succeeds, since values beyond
    // the last key are reported and not refused.
    ASSERT_TRUE(deserialize_config_toml(*table, &from_table));
    // The vector comparison covers the order as well as the entries, so the reports must come in
    // the order in which the reader meets the arrays.
    EXPECT_EQ(from_table, in_byte_order);
    std::vector<IgnoredValues> from_document;
    ASSERT_TRUE(decode_config_text(text, &from_document));
    EXPECT_EQ(from_document, in_byte_order);  // the same order in this file

    // A positional record inside a positional record names its key.
    std::vector<IgnoredValues> nested;
    // The overlay array has six values for five keys, and its fifth is an array of seven for six
    // colours. Both are too long, one inside the other.
    ASSERT_TRUE(decode_config_text("overlay = [\"carbon\", 100, 40, \"top-left\", [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\"], 0]\n",
                                   &nested));
    // The inner array is reported before the one around it. Its path says "colors" although the
    // text gives just a position, because a place in a record stands for a key; an index appears
    // for list elements.
    EXPECT_EQ(nested, (std::vector<IgnoredValues>{at({"overlay", "colors"}, 7, 6), at({"overlay"}, 6, 5)}));

    std::vector<IgnoredValues> none;
    // An array of exactly the right length and an empty one both lie within their records, so
    // neither is reported. Being too short is not what this list is about.
    ASSERT_TRUE(decode_config_text("hotkeys = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]\naudio = []\n", &none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace parlox::config
