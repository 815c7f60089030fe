/*
 * Checks the forms a Config is written in: TOML text, an ordered document and a table sorted by
 * key. The document must render to the same text and convert to the same table, so the forms
 * cannot drift apart. Further tests pin which keys are left out, how single values are spelt, that
 * aliases come out under their canonical names, and how a number beyond TOML's range fails. The
 * last test writes fixture configurations, reads them back and expects the same Config.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <tomldoc/format.hpp>
#include <tomldoc/parse.hpp>

#include "config/decode.hpp"
#include "config/round_trip.hpp"
#include "config/serialize.hpp"
#include "config_fixtures.hpp"

using namespace parlox;
using namespace parlox::config;

namespace {

// Returns the lines that begin with `[`, in the order of the text, so both `[x]` and `[[x]]`
// headers. Indented lines are passed over.
std::vector<std::string> header_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; `start` then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.starts_with("[")) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Gives the root keys in the document's own order, which the table form does not keep.
std::vector<std::string> root_keys(const tomldoc::Document& document) {
    std::vector<std::string> out;
    for (const tomldoc::Entry& entry : document.root()) out.push_back(entry.key.name);
    return out;
}

}  // namespace

// Sections that are unset leave no header behind. The same default Config is then written as
// document and as table, to compare all three forms.
TEST(SerializeConfig, DefaultConfigWritesOnlyTheAlwaysSections) {
    auto text = serialize_config_text(Config{});
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(header_lines(*text), (std::vector<std::string>{"[general]", "[audio]", "[input]"}));
    // The empty command list is a root value, which TOML puts before the first header.
    EXPECT_TRUE(text->starts_with("llm_commands = []\n\n[general]\n")) << *text;

    auto document = serialize_config_document(Config{});
    ASSERT_TRUE(document);
    EXPECT_EQ(document->render(), *text);
    EXPECT_EQ(root_keys(*document), (std::vector<std::string>{"llm_commands", "general", "audio", "input"}));
    const tomldoc::Item* commands = document->root().get("llm_commands");
    ASSERT_NE(commands, nullptr);
    // With no entries there is no `[[llm_commands]]` header to write, so the list has to stay a
    // plain array, `[]`, to appear at all.
    EXPECT_EQ(commands->kind(), tomldoc::ItemKind::Array);
    EXPECT_TRUE(commands->as_array()->empty());

    auto table = serialize_config_table(Config{});
    ASSERT_TRUE(table);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *table) keys.push_back(key);
    // The table sorts its keys, so `audio` comes before `general` here, while the document starts
    // with `llm_commands`.
    EXPECT_EQ(keys, (std::vector<std::string>{"audio", "general", "input", "llm_commands"}));
    EXPECT_EQ(table->at("llm_commands"), tomldoc::Value(tomldoc::Array{}));
    // Converting to a table drops the order, leaving keys and values to compare.
    EXPECT_EQ(document->to_table(), *table);
}

// With all sections set, the headers show the order of writing in full.
TEST(SerializeConfig, DocumentFormFollowsEmissionOrder) {
    auto text = serialize_config_text(fixtures::full_config());
    ASSERT_TRUE(text) << text.error().full_text();
    // `[overlay.colors]` must come right after its parent, and a list of tables repeats its header
    // once per entry, so the two commands and two agents give two headers each.
    EXPECT_EQ(header_lines(*text),
              (std::vector<std::string>{"[general]",  "[audio]",           "[input]",
                                        "[deepgram]", "[groq]",            "[openai]",
                                        "[local-whisper]", "[local-vosk]", "[local-parakeet]",
                                        "[asr-sidecar]", "[openai-compatible-realtime]", "[llm]",
                                        "[tts]",      "[hotkeys]",         "[hooks]",
                                        "[overlay]",  "[overlay.colors]",  "[agent_overlay]",
                                        "[[llm_commands]]", "[[llm_commands]]", "[[agents]]",
                                        "[[agents]]", "[replacements]",    "[recording]"}));
    // Keys inside a section keep their declared order.
    const std::size_t backend = text->find("\nbackend = \"deepgram-streaming\"");
    // The leading newline ties the search to the start of a line, so a longer key that ends in the
    // same word does not match.
    const std::size_t language = text->find("\nlanguage = \"de\"");
    const std::size_t instruction = text->find("\nllm_instruction = ");
    ASSERT_NE(backend, std::string::npos);
    EXPECT_LT(backend, language);
    EXPECT_LT(language, instruction);

    auto document = serialize_config_document(fixtures::full_config());
    ASSERT_TRUE(document);
    auto table = serialize_config_table(fixtures::full_config());
    ASSERT_TRUE(table);
    // The order checked above is lost in this comparison; it covers the values.
    EXPECT_EQ(document->to_table(), *table);
}

// Sets sections to their defaults, so that what is missing from the output is missing because of
// the write-back rules and not because its section is absent.
TEST(SerializeConfig, WriteBackRulesLeaveOutUnsetAndEmpty) {
    Config c;
    c.hooks = HooksConfig{};
    c.asr_sidecar = AsrSidecarConfig{};
    c.tts = TtsConfig{};
    c.agent_overlay = AgentOverlayConfig{};
    c.agents = {AgentConfig{}};
    c.general.prompt = "";
    auto table = serialize_config_table(c);
    ASSERT_TRUE(table);
    const tomldoc::Table& t = *table;

    // Optional keys only when set; an empty prompt is set.
    EXPECT_EQ(t.at("general").as_table()->at("prompt"), tomldoc::Value(""));
    // The whole table is compared, so the other two of the three hook keys have to be absent.
    EXPECT_EQ(*t.at("hooks").as_table(), (tomldoc::Table{{"media_auto_pause", false}}));
    EXPECT_FALSE(t.at("asr-sidecar").as_table()->contains("api_key"));
    std::vector<std::string> tts_keys;
    for (const auto& [key, v] : *t.at("tts").as_table()) tts_keys.push_back(key);
    // In the table's sorted order, not the declared one.
    EXPECT_EQ(tts_keys, (std::vector<std::string>{"backend", "enabled", "response_format"}));
    EXPECT_FALSE(t.at("agent_overlay").as_table()->contains("enabled"));
    // An agent's empty args are left out; the list itself is written when it has an entry.
    const tomldoc::Table& agent = *t.at("agents").as_array()->at(0).as_table();
    // Both sides of the rule in one entry: an empty `args` is dropped, while `dir` is written
    // though nothing set it.
    EXPECT_FALSE(agent.contains("args"));
    EXPECT_TRUE(agent.contains("dir"));
    // Unset sections and empty maps are not written at all.
    for (const char* absent : {"deepgram", "groq", "hotkeys", "overlay", "replacements", "recording"}) {
        EXPECT_FALSE(t.contains(absent)) << absent;
    }
    // With its last entry gone the list disappears too; no `agents = []` is written, which would
    // be reported as an unknown key on the next load.
    c.agents.clear();
    EXPECT_FALSE(serialize_config_table(c)->contains("agents"));
}

// Picks values whose spelling could change on the way out, and looks for them as whole lines in
// the text.
TEST(SerializeConfig, ValuesAsTheyAreWritten) {
    Config c;
    // As a double, 0.3f is about 0.3000000119; the file has to say 0.3, as a user would write it.
    c.general.audio_feedback_volume = 0.3f;
    c.input.backend = InjectorBackend::Xtest;
    c.recording = RecordingConfig{};
    c.recording->audio_retention_days = -1;
    c.recording->diarization = DiarizationMode::Sidecar;
    // Written just as it stands, with its leading spaces and capital.
    c.audio.vad = "  Rms";
    // A bare TOML key cannot hold a space, so this one has to come out in quotes.
    c.replacements = {{"two words", "x"}};
    auto text = serialize_config_text(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\naudio_feedback_volume = 0.3\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\nbackend = \"xtest\"\n"), std::string::npos);
    EXPECT_NE(text->find("\naudio_retention_days = -1\n"), std::string::npos);
    EXPECT_NE(text->find("\ndiarization = \"sidecar\"\n"), std::string::npos);
    EXPECT_NE(text->find("\nvad = \"  Rms\"\n"), std::string::npos);
    EXPECT_NE(text->find("\n\"two words\" = \"x\"\n"), std::string::npos);

    // The result is the double nearest to the short decimal, not the widened float. 0.5 and 1.0
    // are exact in both types and come through unchanged.
    EXPECT_EQ(f32_as_written(0.3f), 0.3);
    EXPECT_EQ(f32_as_written(0.5f), 0.5);
    EXPECT_EQ(f32_as_written(1.0f), 1.0);
    // NaN is unequal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(f32_as_written(std::nanf(""))));
    EXPECT_EQ(f32_as_written(-INFINITY), -INFINITY);
}

// An alias is accepted on reading but not kept: the Config has one field for both names, so
// writing it turns `[local]` into `[local-whisper]` and `read` into `speak`.
TEST(SerializeConfig, AliasSectionIsWrittenUnderItsCanonicalName) {
    auto config = parse_config_text("[local]\nmodel_path = \"/m.bin\"\n[vibevoice]\n[hotkeys]\nread = \"F9\"\n");
    ASSERT_TRUE(config) << config.error().describe();
    auto text = serialize_config_text(*config);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[local-whisper]\nmodel_path = \"/m.bin\""), std::string::npos) << *text;
    // `[vibevoice]` was empty in the source, yet its section counts as set and is written.
    EXPECT_NE(text->find("[asr-sidecar]\n"), std::string::npos);
    EXPECT_NE(text->find("[hotkeys]\nspeak = \"F9\""), std::string::npos);
    EXPECT_EQ(text->find("[local]"), std::string::npos);
    // A plain search of the whole text, so it would also fail on a longer word containing `read`.
    EXPECT_EQ(text->find("read"), std::string::npos);
}

// TOML integers are read as signed 64-bit values, so an unsigned setting can hold more than can be
// written. Such a value makes the write fail instead of wrapping to a negative number.
TEST(SerializeConfig, UnsignedBeyondTheSignedRangeFailsToWrite) {
    Config c;
    c.local_whisper = LocalWhisperConfig{.model_path = "m"};
    // 2 to the power of 63, one more than the largest value that fits.
    c.local_whisper->phrase_silence_ms = 9223372036854775808ull;
    auto table = serialize_config_table(c);
    ASSERT_FALSE(table);
    // The message names the key by its full path, under the section's canonical name.
    EXPECT_EQ(table.error().message(), "out-of-range value for u64 type at local-whisper.phrase_silence_ms");
    EXPECT_FALSE(serialize_config_text(c));
    EXPECT_FALSE(serialize_config_document(c));

    // config_to_toml adds an outer message and keeps the first error as its cause; full_text joins
    // the two with a colon.
    auto wrapped = config_to_toml(c);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "failed to serialize config");
    ASSERT_NE(wrapped.error().cause(), nullptr);
    EXPECT_EQ(wrapped.error().full_text(),
              "failed to serialize config: out-of-range value for u64 type at local-whisper.phrase_silence_ms");

    // The largest value that fits, 2 to the power of 63 minus 1, is written.
    c.local_whisper->phrase_silence_ms = 9223372036854775807ull;
    EXPECT_TRUE(config_to_toml(c));
}

// Serialise, read back, compare: both forms, over configurations that
// exercise every kind of value.
TEST(SerializeConfig, SerializeParseCompareIsTheIdentity) {
    for (const auto& [name, config] : fixtures::round_trip_configs()) {
        // Puts the fixture's name into failure messages, since the loop runs the same checks for
        // each.
        SCOPED_TRACE(name);
        auto text = serialize_config_text(config);
        ASSERT_TRUE(text) << text.error().full_text();
        auto from_document = parse_config_text(*text);
        ASSERT_TRUE(from_document) << from_document.error().describe() << "\n" << *text;
        EXPECT_TRUE(*from_document == config) << *text;

        auto table = serialize_config_table(config);
        ASSERT_TRUE(table);
        // Decodes straight from the table, without going through text, so a fault in writing or
        // parsing text cannot hide one here.
        auto from_table = deserialize_config_toml(*table);
        ASSERT_TRUE(from_table) << from_table.error().message;
        EXPECT_TRUE(*from_table == config);
        // Through the canonical text as well, which the round-trip check compares.
        auto reparsed = tomldoc::parse_table(tomldoc::render_table(*table));
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(*reparsed, *table);
        // What was written back is not reported as unknown.
        EXPECT_EQ(unknown_config_keys(*text), std::vector<std::string>{});
    }
}
