// The schema description as the writers and settings screens see it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/schema.hpp"

namespace parlox::config {
namespace {

// Pins the number of keys and the descriptive text of each record, so that adding or removing a
// key has to be matched by a change here.
TEST(ConfigSchema, RecordsKeysAndTexts) {
    struct {
        // A reference, not a copy: record_schema hands out an object that outlives the call.
        const RecordSchema& schema;
        std::size_t keys;
        const char* expecting;
    } cases[] = {
        {record_schema<Config>(), 21, "struct Config"},
        {record_schema<GeneralConfig>(), 15, "struct GeneralConfig"},
        {record_schema<AudioConfig>(), 2, "struct AudioConfig"},
        {record_schema<InputConfig>(), 7, "struct InputConfig"},
        {record_schema<HooksConfig>(), 3, "struct HooksConfig"},
        {record_schema<DeepgramConfig>(), 5, "struct DeepgramConfig"},
        {record_schema<GroqConfig>(), 2, "struct GroqConfig"},
        {record_schema<OpenAiConfig>(), 3, "struct OpenAiConfig"},
        {record_schema<LocalWhisperConfig>(), 4, "struct LocalWhisperConfig"},
        {record_schema<LocalVoskConfig>(), 1, "struct LocalVoskConfig"},
        {record_schema<LocalParakeetConfig>(), 1, "struct LocalParakeetConfig"},
        {record_schema<AsrSidecarConfig>(), 3, "struct AsrSidecarConfig"},
        {record_schema<OpenAiCompatibleRealtimeConfig>(), 5, "struct OpenAiCompatibleRealtimeConfig"},
        {record_schema<LlmConfig>(), 3, "struct LlmConfig"},
        {record_schema<TtsConfig>(), 7, "struct TtsConfig"},
        {record_schema<HotkeyConfig>(), 6, "struct HotkeyConfig"},
        {record_schema<OverlayConfig>(), 5, "struct OverlayConfig"},
        {record_schema<OverlayColors>(), 6, "struct OverlayColors"},
        {record_schema<AgentOverlayConfig>(), 3, "struct AgentOverlayConfig"},
        {record_schema<LlmCommandConfig>(), 4, "struct LlmCommandConfig"},
        {record_schema<AgentConfig>(), 10, "struct AgentConfig"},
        {record_schema<RecordingConfig>(), 17, "struct RecordingConfig"},
    };
    // Catches a record that is registered without a row in the table, or the reverse.
    EXPECT_EQ(all_record_schemas().size(), std::size(cases));
    for (const auto& c : cases) {
        EXPECT_EQ(c.schema.keys.size(), c.keys) << c.expecting;
        EXPECT_EQ(c.schema.expecting, c.expecting);
        EXPECT_EQ(c.schema.expecting, "struct " + std::string(c.schema.type_name));
        // One set per record takes names and aliases together, so an alias that repeats a key or
        // another alias fails on insertion. Different records may share a name such as `api_key`.
        std::set<std::string_view> names;
        for (const KeySchema& key : c.schema.keys) {
            EXPECT_TRUE(names.insert(key.name).second) << key.name;
            for (std::string_view alias : key.aliases) EXPECT_TRUE(names.insert(alias).second) << alias;
            // Without a member pointer the key could not be reached in its record.
            EXPECT_NE(key.member, nullptr);
        }
    }
    // The number in the text has to agree with the key counts in the table above: 6, 6 and 4.
    EXPECT_EQ(record_schema<HotkeyConfig>().count_text, "struct HotkeyConfig with 6 elements");
    EXPECT_EQ(record_schema<OverlayColors>().count_text, "struct OverlayColors with 6 elements");
    EXPECT_EQ(record_schema<LlmCommandConfig>().count_text, "struct LlmCommandConfig with 4 elements");
}

// The number returned is the key's position in the schema, and an alias gives the position of the
// key it stands for: `asr` gives 9, and keys[9] is `asr-sidecar`.
TEST(ConfigSchema, TopLevelNamesAndAliases) {
    EXPECT_EQ(config_field_visitor("general"), 0u);
    EXPECT_EQ(config_field_visitor("local"), 6u);
    EXPECT_EQ(config_field_visitor("local-whisper"), 6u);
    EXPECT_EQ(config_field_visitor("asr"), 9u);
    EXPECT_EQ(config_field_visitor("vibevoice"), 9u);
    // The last of the 21 keys, counted from 0.
    EXPECT_EQ(config_field_visitor("recording"), 20u);
    // Names match exactly: a capital, a trailing space, a shortened name, or a hyphen in place of
    // an underscore (and the reverse) finds nothing.
    for (const char* other : {"Tts", "tts ", "tt", "agent-overlay", "local_whisper", ""}) {
        EXPECT_EQ(config_field_visitor(other), std::nullopt) << other;
    }
    EXPECT_EQ(record_schema<HotkeyConfig>().find("read"), 3u);
    EXPECT_EQ(config_schema().keys[9].name, "asr-sidecar");
}

// Compares the whole set of marked keys, so a mark that is missing fails as surely as one too
// many.
TEST(ConfigSchema, BaseOnlyKeys) {
    std::set<std::string> marked;
    for (const RecordSchema* record : all_record_schemas()) {
        for (const KeySchema& key : record->keys) {
            // The record's name is part of the entry because a mark belongs to one record's key:
            // `dir` is marked in RecordingConfig but not in AgentConfig.
            if (key.base_only) marked.insert(std::string(record->type_name) + "." + std::string(key.name));
        }
    }
    EXPECT_EQ(marked, (std::set<std::string>{
                          "Config.hotkeys", "Config.llm_commands", "Config.agents", "DeepgramConfig.api_key",
                          "GroqConfig.api_key", "OpenAiConfig.api_key", "AsrSidecarConfig.api_key",
                          "OpenAiCompatibleRealtimeConfig.api_key", "LlmConfig.api_key", "TtsConfig.api_key",
                          "RecordingConfig.dir"}));
}

// Collects the names of the keys that would be written for a record. The pointer is untyped, so it
// must point to the very type the schema describes. The result is a sorted set and says nothing
// about the order of writing.
std::set<std::string> written_keys(const RecordSchema& schema, const void* record) {
    std::set<std::string> out;
    for (const KeySchema& key : schema.keys) {
        if (is_written(key, record)) out.insert(std::string(key.name));
    }
    return out;
}

// Starts from defaults and sets one thing at a time, to show which keys are written always, when
// set, or when not empty.
TEST(ConfigSchema, WriteBackRules) {
    Config config;
    // `llm_commands` is written even while empty, unlike `agents` and `replacements`, which need
    // an entry.
    EXPECT_EQ(written_keys(config_schema(), &config),
              (std::set<std::string>{"general", "audio", "input", "llm_commands"}));
    config.tts = TtsConfig{};
    config.agents.emplace_back();
    config.replacements["a"] = "b";
    EXPECT_EQ(written_keys(config_schema(), &config),
              (std::set<std::string>{"general", "audio", "input", "tts", "llm_commands", "agents", "replacements"}));

    // Of the seven keys three are written by default; the others are left out until they are set.
    EXPECT_EQ(written_keys(record_schema<TtsConfig>(), &*config.tts),
              (std::set<std::string>{"enabled", "backend", "response_format"}));
    // What counts is being set, not being non-empty: an empty model is written.
    config.tts->model = "";
    EXPECT_TRUE(written_keys(record_schema<TtsConfig>(), &*config.tts).contains("model"));

    // `args` follows the other rule: an empty list is left out and one entry is enough to write
    // it.
    AgentConfig agent;
    EXPECT_FALSE(written_keys(record_schema<AgentConfig>(), &agent).contains("args"));
    agent.args = {"-q"};
    EXPECT_TRUE(written_keys(record_schema<AgentConfig>(), &agent).contains("args"));

    AgentOverlayConfig agent_overlay;
    EXPECT_FALSE(written_keys(record_schema<AgentOverlayConfig>(), &agent_overlay).contains("enabled"));
    // False is still a value that was set, so the key is written from here on.
    agent_overlay.enabled = false;
    EXPECT_TRUE(written_keys(record_schema<AgentOverlayConfig>(), &agent_overlay).contains("enabled"));

    OverlayConfig overlay;
    EXPECT_FALSE(written_keys(record_schema<OverlayConfig>(), &overlay).contains("colors"));
}

// Reads and writes fields through the schema alone, by way of untyped member pointers.
TEST(ConfigSchema, MemberAccessAndEnumerations) {
    InputConfig input;
    const RecordSchema& schema = record_schema<InputConfig>();
    // find gives a position in `keys`; it is dereferenced at once, so the name has to exist in the
    // schema.
    const KeySchema& backend = schema.keys[*schema.find("backend")];
    // An assertion that stops the test, because the next lines use `enumeration`, which matters
    // for an Enum key.
    ASSERT_EQ(backend.kind, ValueKind::Enum);
    // The value is passed as its position among the variants: auto 0, uinput 1, wayland-vk 2,
    // xtest 3.
    backend.enumeration->set(member_of(backend, &input), 2);
    EXPECT_EQ(input.backend, InjectorBackend::WaylandVk);
    // The cast makes the record const, so this is the reading side of member_of, and it must give
    // back the same position.
    EXPECT_EQ(backend.enumeration->get(member_of(backend, static_cast<const void*>(&input))), 2u);
    EXPECT_EQ(spelling(InjectorBackend::WaylandVk), "wayland-vk");
    EXPECT_EQ(spelling(DiarizationMode::Off), "off");

    // A record of defaults to read a key's default from.
    const std::shared_ptr<void> defaults = record_schema<TtsConfig>().ops.make();
    // The object comes back untyped; the cast is right because it was made by the TtsConfig
    // schema.
    EXPECT_EQ(*static_cast<const TtsConfig*>(defaults.get()), TtsConfig{});

    // The write below goes through an untyped pointer, so the cast must match the field's own
    // type, std::uint64_t.
    const KeySchema& delay = schema.keys[*schema.find("key_delay_ms")];
    *static_cast<std::uint64_t*>(member_of(delay, &input)) = 7;
    EXPECT_EQ(input.key_delay_ms, 7u);
}

}  // namespace
}  // namespace parlox::config
