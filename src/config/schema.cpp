/*
 * Builds the constant tables that describe each configuration record, so that readers and writers
 * can handle a record through data and untyped pointers. A key is made from a pointer to member:
 * its C++ type gives the kind, the kind gives the default absent and write-back rules, and a small
 * generated function finds the field at run time. Key tables are gathered into record
 * descriptions, nested records are linked by address, and the root table ties them together.
 * Everything is constexpr with static storage, so the spans and pointers between tables stay valid
 * for the whole program. The functions at the end look up names, hand out the tables and decide
 * whether a key is written.
 */
#include "config/schema.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace parlox::config {
namespace {

// The kind of a key follows from the member's C++ type.
template <class T>
struct kind_of {
    // Fallback for a type without a specialization below. A new scalar or enumeration member type
    // therefore compiles as Record unless it gets its own line here, and code that switches on the
    // kind would then treat the field as a nested record.
    static constexpr ValueKind value = ValueKind::Record;
};
template <> struct kind_of<std::string> { static constexpr ValueKind value = ValueKind::String; };
// The full specialization is preferred over the partial one for std::optional<R> below; without it
// an optional string would be classed as OptRecord. The same holds for optional bool.
template <> struct kind_of<std::optional<std::string>> { static constexpr ValueKind value = ValueKind::OptString; };
template <> struct kind_of<bool> { static constexpr ValueKind value = ValueKind::Bool; };
template <> struct kind_of<std::optional<bool>> { static constexpr ValueKind value = ValueKind::OptBool; };
template <> struct kind_of<std::uint64_t> { static constexpr ValueKind value = ValueKind::U64; };
template <> struct kind_of<std::uint32_t> { static constexpr ValueKind value = ValueKind::U32; };
template <> struct kind_of<std::int64_t> { static constexpr ValueKind value = ValueKind::I64; };
template <> struct kind_of<float> { static constexpr ValueKind value = ValueKind::F32; };
// Needed for the same reason as the optional string: otherwise a list of strings would match
// std::vector<R> and become a RecordList.
template <> struct kind_of<std::vector<std::string>> { static constexpr ValueKind value = ValueKind::StringList; };
// Enumerations are listed one by one, since nothing here detects them in general.
template <> struct kind_of<InjectorBackend> { static constexpr ValueKind value = ValueKind::Enum; };
template <> struct kind_of<DiarizationMode> { static constexpr ValueKind value = ValueKind::Enum; };
template <> struct kind_of<Replacements> { static constexpr ValueKind value = ValueKind::StringMap; };
// Any other optional or vector is taken to hold a described record, so its key must name that
// record's schema in the options.
template <class R> struct kind_of<std::optional<R>> { static constexpr ValueKind value = ValueKind::OptRecord; };
template <class R> struct kind_of<std::vector<R>> { static constexpr ValueKind value = ValueKind::RecordList; };

// Splits a pointer to member into its record type and field type. Only the specialization has a
// body, so a template argument that is not a pointer to member fails to compile.
template <auto M>
struct member_info;
template <class R, class T, T R::*M>
struct member_info<M> {
    using record = R;
    using type = T;
};

// One instance exists per member, so its plain address can be stored in KeySchema::member without
// carrying any state.
template <auto M>
void* member_fn(void* record) {
    // The cast is unchecked: `record` must point to the very record type that M belongs to. The
    // result points into that record and lives no longer than it does.
    return &(static_cast<typename member_info<M>::record*>(record)->*M);
}

// The parts of a key that its type cannot tell. Designated initializers must follow the
// declaration order of these fields, so `.write_back` comes before `.base_only` and `.base_only`
// before `.record` at each use.
struct KeyOptions {
    std::span<const std::string_view> aliases{};
    // Empty means "derive it from the kind", which differs from naming Absent::Default explicitly;
    // write_back works the same way.
    std::optional<Absent> absent{};
    std::optional<WriteBack> write_back{};
    bool base_only = false;
    const EnumSchema* enumeration = nullptr;
    const RecordSchema* record = nullptr;
};

// The kinds that have an unset state of their own. A new optional kind must be added here, or its
// keys would get the rules of plain values.
constexpr bool optional_kind(ValueKind k) {
    return k == ValueKind::OptString || k == ValueKind::OptBool || k == ValueKind::OptRecord;
}

// Builds one key description from a member. For example, a std::optional<bool> member gives
// OptBool, so it becomes Unset and WhenSet, while a plain bool gives Default and Always; an option
// given in `o` wins over either. A key of kind Enum needs `.enumeration`, and the record kinds
// need `.record`, because is_written and other users of the kind go through those pointers.
template <auto M>
constexpr KeySchema key(std::string_view name, KeyOptions o = {}) {
    constexpr ValueKind kind = kind_of<typename member_info<M>::type>::value;
    return KeySchema{
        .name = name,
        .aliases = o.aliases,
        .kind = kind,
        .absent = o.absent.value_or(optional_kind(kind) ? Absent::Unset : Absent::Default),
        .write_back = o.write_back.value_or(optional_kind(kind) ? WriteBack::WhenSet : WriteBack::Always),
        .base_only = o.base_only,
        .enumeration = o.enumeration,
        .record = o.record,
        .member = &member_fn<M>,
    };
}

// Generates the type-erased operations for R. The lambdas capture nothing, so they convert to the
// plain function pointers of RecordOps. All are generated for each record, whether or not some
// member holds it in an optional or a vector, so R must be default-constructible. The
// shared_ptr<void> from make still destroys the object as an R. A pointer returned by append may
// dangle after the next append, since the vector can reallocate.
template <class R>
constexpr RecordOps ops_for() {
    return RecordOps{
        .make = []() -> std::shared_ptr<void> { return std::make_shared<R>(); },
        .emplace = [](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
        .value = [](const void* o) -> const void* {
            const auto& opt = *static_cast<const std::optional<R>*>(o);
            // The pointer refers to the value inside the optional and is valid only until that
            // optional is reset, emplaced again or destroyed.
            return opt ? &*opt : nullptr;
        },
        .append = [](void* l) -> void* { return &static_cast<std::vector<R>*>(l)->emplace_back(); },
        .size = [](const void* l) { return static_cast<const std::vector<R>*>(l)->size(); },
        .at = [](const void* l, std::size_t i) -> const void* {
            // No bounds check: `i` must be below what size returns for the same list.
            return &(*static_cast<const std::vector<R>*>(l))[i];
        },
    };
}

// Variants are handled as numbers by casting the enumerator both ways. This works only while the
// enumerators of E run from 0 in the order of `spellings`. set does not check its range, so the
// caller passes an index found in `spellings`.
template <class E>
constexpr EnumSchema enum_schema(std::string_view name, std::span<const std::string_view> spellings) {
    return EnumSchema{
        .name = name,
        .spellings = spellings,
        .get = [](const void* f) { return static_cast<std::size_t>(*static_cast<const E*>(f)); },
        .set = [](void* f, std::size_t v) { *static_cast<E*>(f) = static_cast<E>(v); },
    };
}

// The position is the enumerator's value: 2 reads and writes as "wayland-vk". Inserting or moving
// a spelling requires the same change in InjectorBackend.
constexpr std::string_view kInjectorSpellings[] = {"auto", "uinput", "wayland-vk", "xtest"};
// Indexed in the same way by DiarizationMode, so value 3 is "off".
constexpr std::string_view kDiarizationSpellings[] = {"auto", "backend", "sidecar", "off"};
constexpr EnumSchema kInjectorBackend = enum_schema<InjectorBackend>("InjectorBackend", kInjectorSpellings);
constexpr EnumSchema kDiarizationMode = enum_schema<DiarizationMode>("DiarizationMode", kDiarizationSpellings);

// The order of lines in a key table is meaningful, because it is also the order of the positional
// form: moving a line changes which field a positional element fills.
constexpr KeySchema kGeneralKeys[] = {
    key<&GeneralConfig::backend>("backend"),
    key<&GeneralConfig::language>("language"),
    key<&GeneralConfig::silence_timeout_ms>("silence_timeout_ms"),
    key<&GeneralConfig::notify>("notify"),
    key<&GeneralConfig::history>("history"),
    key<&GeneralConfig::remove_filler_words>("remove_filler_words"),
    key<&GeneralConfig::filler_words>("filler_words"),
    key<&GeneralConfig::audio_feedback>("audio_feedback"),
    key<&GeneralConfig::audio_feedback_volume>("audio_feedback_volume"),
    key<&GeneralConfig::vocabulary>("vocabulary"),
    key<&GeneralConfig::prompt>("prompt"),
    key<&GeneralConfig::tray>("tray"),
    key<&GeneralConfig::overlay>("overlay"),
    key<&GeneralConfig::llm_post_process>("llm_post_process"),
    key<&GeneralConfig::llm_instruction>("llm_instruction"),
};

constexpr KeySchema kAudioKeys[] = {
    key<&AudioConfig::device>("device"),
    key<&AudioConfig::vad>("vad"),
};

// `backend` carries kInjectorBackend, whose get and set cast the field to InjectorBackend, so the
// member must keep that type.
constexpr KeySchema kInputKeys[] = {
    key<&InputConfig::key_delay_ms>("key_delay_ms"),
    key<&InputConfig::modifier_wait_ms>("modifier_wait_ms"),
    key<&InputConfig::backend>("backend", {.enumeration = &kInjectorBackend}),
    key<&InputConfig::paste>("paste"),
    key<&InputConfig::clipboard_fallback>("clipboard_fallback"),
    key<&InputConfig::clipboard_only>("clipboard_only"),
    key<&InputConfig::terminal_classes>("terminal_classes"),
};

constexpr KeySchema kHooksKeys[] = {
    key<&HooksConfig::media_auto_pause>("media_auto_pause"),
    key<&HooksConfig::on_record_start>("on_record_start"),
    key<&HooksConfig::on_record_stop>("on_record_stop"),
};

// The api_key of each service table is marked base_only, which also masks its text in errors. A
// new key that holds a secret needs the same mark, since nothing derives it from the name.
constexpr KeySchema kDeepgramKeys[] = {
    key<&DeepgramConfig::api_key>("api_key", {.base_only = true}),
    key<&DeepgramConfig::model>("model"),
    key<&DeepgramConfig::smart_format>("smart_format"),
    key<&DeepgramConfig::numerals>("numerals"),
    key<&DeepgramConfig::paragraphs>("paragraphs"),
};

constexpr KeySchema kGroqKeys[] = {
    key<&GroqConfig::api_key>("api_key", {.base_only = true}),
    key<&GroqConfig::model>("model"),
};

constexpr KeySchema kOpenAiKeys[] = {
    key<&OpenAiConfig::api_key>("api_key", {.base_only = true}),
    key<&OpenAiConfig::model>("model"),
    key<&OpenAiConfig::languages>("languages"),
};

constexpr KeySchema kLocalWhisperKeys[] = {
    key<&LocalWhisperConfig::model_path>("model_path"),
    key<&LocalWhisperConfig::segmentation>("segmentation"),
    key<&LocalWhisperConfig::phrase_silence_ms>("phrase_silence_ms"),
    key<&LocalWhisperConfig::flash_attn>("flash_attn"),
};

constexpr KeySchema kLocalVoskKeys[] = {key<&LocalVoskConfig::model_path>("model_path")};
constexpr KeySchema kLocalParakeetKeys[] = {key<&LocalParakeetConfig::model_path>("model_path")};

constexpr KeySchema kAsrSidecarKeys[] = {
    key<&AsrSidecarConfig::url>("url"),
    key<&AsrSidecarConfig::model>("model"),
    key<&AsrSidecarConfig::api_key>("api_key", {.base_only = true}),
};

constexpr KeySchema kRealtimeKeys[] = {
    key<&OpenAiCompatibleRealtimeConfig::url>("url"),
    key<&OpenAiCompatibleRealtimeConfig::model>("model"),
    key<&OpenAiCompatibleRealtimeConfig::profile>("profile"),
    key<&OpenAiCompatibleRealtimeConfig::turn_detection>("turn_detection"),
    key<&OpenAiCompatibleRealtimeConfig::api_key>("api_key", {.base_only = true}),
};

constexpr KeySchema kLlmKeys[] = {
    key<&LlmConfig::api_key>("api_key", {.base_only = true}),
    key<&LlmConfig::model>("model"),
    key<&LlmConfig::api_url>("api_url"),
};

constexpr KeySchema kTtsKeys[] = {
    key<&TtsConfig::enabled>("enabled"),
    key<&TtsConfig::backend>("backend"),
    key<&TtsConfig::model>("model"),
    key<&TtsConfig::voice>("voice"),
    key<&TtsConfig::response_format>("response_format"),
    key<&TtsConfig::api_key>("api_key", {.base_only = true}),
    key<&TtsConfig::url>("url"),
};

// `read` is accepted as another name for `speak`, but a file that uses it is written back with
// `speak`. The array is a named constant because the key keeps only a span to it.
constexpr std::string_view kSpeakAliases[] = {"read"};
constexpr KeySchema kHotkeyKeys[] = {
    key<&HotkeyConfig::toggle>("toggle"),
    key<&HotkeyConfig::cancel>("cancel"),
    key<&HotkeyConfig::command>("command"),
    key<&HotkeyConfig::speak>("speak", {.aliases = kSpeakAliases}),
    key<&HotkeyConfig::recording>("recording"),
    key<&HotkeyConfig::next_profile>("next_profile"),
};

// The number of lines here is repeated in the count text of kOverlayColors; change both together.
constexpr KeySchema kOverlayColorsKeys[] = {
    key<&OverlayColors::background>("background"),
    key<&OverlayColors::ring>("ring"),
    key<&OverlayColors::recording>("recording"),
    key<&OverlayColors::transcribing>("transcribing"),
    key<&OverlayColors::speaking>("speaking"),
    key<&OverlayColors::glow>("glow"),
};

// Spelled out instead of using plain_record because its positional form must give all 6 elements,
// and a shorter list is an error that needs the count text. It stands before kOverlayKeys, which
// takes its address.
constexpr RecordSchema kOverlayColors{
    .type_name = "OverlayColors",
    .expecting = "struct OverlayColors",
    .count_text = "struct OverlayColors with 6 elements",
    .keys = kOverlayColorsKeys,
    .positional_needs_all = true,
    .ops = ops_for<OverlayColors>(),
};

constexpr KeySchema kOverlayKeys[] = {
    key<&OverlayConfig::theme>("theme"),
    key<&OverlayConfig::width>("width"),
    key<&OverlayConfig::height>("height"),
    key<&OverlayConfig::position>("position"),
    key<&OverlayConfig::colors>("colors", {.record = &kOverlayColors}),
};

constexpr KeySchema kAgentOverlayKeys[] = {
    key<&AgentOverlayConfig::enabled>("enabled"),
    key<&AgentOverlayConfig::style>("style"),
    key<&AgentOverlayConfig::corner>("corner"),
};

// The Required marks override what the type would give. A table with `name` and `hotkey` alone
// fails with "missing field `instruction`", while a missing `set_hotkey` is accepted.
constexpr KeySchema kLlmCommandKeys[] = {
    key<&LlmCommandConfig::name>("name", {.absent = Absent::Required}),
    key<&LlmCommandConfig::hotkey>("hotkey", {.absent = Absent::Required}),
    key<&LlmCommandConfig::set_hotkey>("set_hotkey"),
    key<&LlmCommandConfig::instruction>("instruction", {.absent = Absent::Required}),
};

// `args` is a list, which would be written even when empty; the override leaves it out, so an
// agent without arguments gets no `args` line.
constexpr KeySchema kAgentKeys[] = {
    key<&AgentConfig::name>("name"),
    key<&AgentConfig::hotkey>("hotkey"),
    key<&AgentConfig::new_session_hotkey>("new_session_hotkey"),
    key<&AgentConfig::harness>("harness"),
    key<&AgentConfig::dir>("dir"),
    key<&AgentConfig::permissions>("permissions"),
    key<&AgentConfig::command>("command"),
    key<&AgentConfig::args>("args", {.write_back = WriteBack::WhenNotEmpty}),
    key<&AgentConfig::reply_instruction>("reply_instruction"),
    key<&AgentConfig::feedback>("feedback"),
};

// `dir` is base_only here, so a profile cannot redirect it, although the `dir` of an agent carries
// no such mark of its own.
constexpr KeySchema kRecordingKeys[] = {
    key<&RecordingConfig::backend>("backend"),
    key<&RecordingConfig::user_name>("user_name"),
    key<&RecordingConfig::language>("language"),
    key<&RecordingConfig::mic_language>("mic_language"),
    key<&RecordingConfig::system_language>("system_language"),
    key<&RecordingConfig::mic_device>("mic_device"),
    key<&RecordingConfig::system_device>("system_device"),
    key<&RecordingConfig::max_duration_minutes>("max_duration_minutes"),
    key<&RecordingConfig::audio_retention_days>("audio_retention_days"),
    key<&RecordingConfig::dir>("dir", {.base_only = true}),
    key<&RecordingConfig::diarization>("diarization", {.enumeration = &kDiarizationMode}),
    key<&RecordingConfig::diarization_url>("diarization_url"),
    key<&RecordingConfig::num_speakers>("num_speakers"),
    key<&RecordingConfig::shared_mic>("shared_mic"),
    key<&RecordingConfig::name_speakers>("name_speakers"),
    key<&RecordingConfig::summary>("summary"),
    key<&RecordingConfig::summary_instruction>("summary_instruction"),
};

// For records without a count text, whose positional form may stop early. R must be the record
// whose members `keys` was built from; the compiler does not check this, and a mismatch would make
// the member casts wrong.
template <class R>
constexpr RecordSchema plain_record(std::string_view type_name, std::string_view expecting,
                                    std::span<const KeySchema> keys) {
    return RecordSchema{
        .type_name = type_name,
        .expecting = expecting,
        .count_text = {},
        .keys = keys,
        .positional_needs_all = false,
        .ops = ops_for<R>(),
    };
}

// The record descriptions stand between their key tables and kConfigKeys, since each stage takes
// the address of the one before.
constexpr RecordSchema kGeneral = plain_record<GeneralConfig>("GeneralConfig", "struct GeneralConfig", kGeneralKeys);
constexpr RecordSchema kAudio = plain_record<AudioConfig>("AudioConfig", "struct AudioConfig", kAudioKeys);
constexpr RecordSchema kInput = plain_record<InputConfig>("InputConfig", "struct InputConfig", kInputKeys);
constexpr RecordSchema kHooks = plain_record<HooksConfig>("HooksConfig", "struct HooksConfig", kHooksKeys);
constexpr RecordSchema kDeepgram =
    plain_record<DeepgramConfig>("DeepgramConfig", "struct DeepgramConfig", kDeepgramKeys);
constexpr RecordSchema kGroq = plain_record<GroqConfig>("GroqConfig", "struct GroqConfig", kGroqKeys);
constexpr RecordSchema kOpenAi = plain_record<OpenAiConfig>("OpenAiConfig", "struct OpenAiConfig", kOpenAiKeys);
constexpr RecordSchema kLocalWhisper =
    plain_record<LocalWhisperConfig>("LocalWhisperConfig", "struct LocalWhisperConfig", kLocalWhisperKeys);
constexpr RecordSchema kLocalVosk =
    plain_record<LocalVoskConfig>("LocalVoskConfig", "struct LocalVoskConfig", kLocalVoskKeys);
constexpr RecordSchema kLocalParakeet =
    plain_record<LocalParakeetConfig>("LocalParakeetConfig", "struct LocalParakeetConfig", kLocalParakeetKeys);
constexpr RecordSchema kAsrSidecar =
    plain_record<AsrSidecarConfig>("AsrSidecarConfig", "struct AsrSidecarConfig", kAsrSidecarKeys);
constexpr RecordSchema kRealtime = plain_record<OpenAiCompatibleRealtimeConfig>(
    "OpenAiCompatibleRealtimeConfig", "struct OpenAiCompatibleRealtimeConfig", kRealtimeKeys);
constexpr RecordSchema kLlm = plain_record<LlmConfig>("LlmConfig", "struct LlmConfig", kLlmKeys);
constexpr RecordSchema kTts = plain_record<TtsConfig>("TtsConfig", "struct TtsConfig", kTtsKeys);
// The 6 in the count text is the length of kHotkeyKeys and must follow it. All keys are needed in
// positional form, yet each may be left out of a table.
constexpr RecordSchema kHotkey{
    .type_name = "HotkeyConfig",
    .expecting = "struct HotkeyConfig",
    .count_text = "struct HotkeyConfig with 6 elements",
    .keys = kHotkeyKeys,
    .positional_needs_all = true,
    .ops = ops_for<HotkeyConfig>(),
};
constexpr RecordSchema kOverlay = plain_record<OverlayConfig>("OverlayConfig", "struct OverlayConfig", kOverlayKeys);
constexpr RecordSchema kAgentOverlay =
    plain_record<AgentOverlayConfig>("AgentOverlayConfig", "struct AgentOverlayConfig", kAgentOverlayKeys);
// Has a count text although positional_needs_all is false: `instruction` is both the last key and
// Required, so a list of 3 elements still falls short.
constexpr RecordSchema kLlmCommand{
    .type_name = "LlmCommandConfig",
    .expecting = "struct LlmCommandConfig",
    .count_text = "struct LlmCommandConfig with 4 elements",
    .keys = kLlmCommandKeys,
    .positional_needs_all = false,
    .ops = ops_for<LlmCommandConfig>(),
};
constexpr RecordSchema kAgent = plain_record<AgentConfig>("AgentConfig", "struct AgentConfig", kAgentKeys);
constexpr RecordSchema kRecording =
    plain_record<RecordingConfig>("RecordingConfig", "struct RecordingConfig", kRecordingKeys);

// A section `[local]` fills local_whisper and is written back as `[local-whisper]`.
constexpr std::string_view kLocalWhisperAliases[] = {"local"};
constexpr std::string_view kAsrSidecarAliases[] = {"asr", "vibevoice"};

// The root keys. Names are the exact TOML spelling, which uses hyphens for some sections and
// underscores for others, so they cannot be derived from the members. `agents` and `replacements`
// are left out when empty, whereas an empty `llm_commands` is still written because it keeps the
// rule of its kind. Hotkeys, commands and agents are base_only as whole entries.
constexpr KeySchema kConfigKeys[] = {
    key<&Config::general>("general", {.record = &kGeneral}),
    key<&Config::audio>("audio", {.record = &kAudio}),
    key<&Config::input>("input", {.record = &kInput}),
    key<&Config::deepgram>("deepgram", {.record = &kDeepgram}),
    key<&Config::groq>("groq", {.record = &kGroq}),
    key<&Config::openai>("openai", {.record = &kOpenAi}),
    key<&Config::local_whisper>("local-whisper", {.aliases = kLocalWhisperAliases, .record = &kLocalWhisper}),
    key<&Config::local_vosk>("local-vosk", {.record = &kLocalVosk}),
    key<&Config::local_parakeet>("local-parakeet", {.record = &kLocalParakeet}),
    key<&Config::asr_sidecar>("asr-sidecar", {.aliases = kAsrSidecarAliases, .record = &kAsrSidecar}),
    key<&Config::openai_compatible_realtime>("openai-compatible-realtime", {.record = &kRealtime}),
    key<&Config::llm>("llm", {.record = &kLlm}),
    key<&Config::tts>("tts", {.record = &kTts}),
    key<&Config::hotkeys>("hotkeys", {.base_only = true, .record = &kHotkey}),
    key<&Config::hooks>("hooks", {.record = &kHooks}),
    key<&Config::overlay>("overlay", {.record = &kOverlay}),
    key<&Config::agent_overlay>("agent_overlay", {.record = &kAgentOverlay}),
    key<&Config::llm_commands>("llm_commands", {.base_only = true, .record = &kLlmCommand}),
    key<&Config::agents>("agents", {.write_back = WriteBack::WhenNotEmpty, .base_only = true, .record = &kAgent}),
    key<&Config::replacements>("replacements", {.write_back = WriteBack::WhenNotEmpty}),
    key<&Config::recording>("recording", {.record = &kRecording}),
};

constexpr RecordSchema kConfig = plain_record<Config>("Config", "struct Config", kConfigKeys);

// Kept by hand: a new record must be added here as well as to the record_schema specializations
// below, or walks over all schemas will miss it. The root stays first, as the header promises.
constexpr const RecordSchema* kAll[] = {
    &kConfig,       &kGeneral,     &kAudio,        &kInput,      &kDeepgram,    &kGroq,
    &kOpenAi,       &kLocalWhisper, &kLocalVosk,    &kLocalParakeet, &kAsrSidecar, &kRealtime,
    &kLlm,          &kTts,          &kHotkey,       &kHooks,      &kOverlay,     &kOverlayColors,
    &kAgentOverlay, &kLlmCommand,   &kAgent,        &kRecording,
};

}  // namespace

// The comparison is exact and case-sensitive, so `Speak` does not match `speak`. With no aliases
// the search finds nothing and only the name counts.
bool KeySchema::accepts(std::string_view written) const {
    return written == name || std::find(aliases.begin(), aliases.end(), written) != aliases.end();
}

// The first match wins, so a name or alias must not occur twice within one table. An alias yields
// the index of its key: in the root table `asr`, `vibevoice` and `asr-sidecar` all give 9, which
// lets a caller recognise them as the same entry.
std::optional<std::size_t> RecordSchema::find(std::string_view written) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].accepts(written)) return i;
    }
    return std::nullopt;
}

// The primary template has no definition, so asking for a type without a line here fails at link
// time. The references point to constant-initialized objects, so they can be used even during
// static initialization elsewhere.
template <> const RecordSchema& record_schema<Config>() { return kConfig; }
template <> const RecordSchema& record_schema<GeneralConfig>() { return kGeneral; }
template <> const RecordSchema& record_schema<AudioConfig>() { return kAudio; }
template <> const RecordSchema& record_schema<InputConfig>() { return kInput; }
template <> const RecordSchema& record_schema<DeepgramConfig>() { return kDeepgram; }
template <> const RecordSchema& record_schema<GroqConfig>() { return kGroq; }
template <> const RecordSchema& record_schema<OpenAiConfig>() { return kOpenAi; }
template <> const RecordSchema& record_schema<LocalWhisperConfig>() { return kLocalWhisper; }
template <> const RecordSchema& record_schema<LocalVoskConfig>() { return kLocalVosk; }
template <> const RecordSchema& record_schema<LocalParakeetConfig>() { return kLocalParakeet; }
template <> const RecordSchema& record_schema<AsrSidecarConfig>() { return kAsrSidecar; }
template <> const RecordSchema& record_schema<OpenAiCompatibleRealtimeConfig>() { return kRealtime; }
template <> const RecordSchema& record_schema<LlmConfig>() { return kLlm; }
template <> const RecordSchema& record_schema<TtsConfig>() { return kTts; }
template <> const RecordSchema& record_schema<HotkeyConfig>() { return kHotkey; }
template <> const RecordSchema& record_schema<HooksConfig>() { return kHooks; }
template <> const RecordSchema& record_schema<OverlayConfig>() { return kOverlay; }
template <> const RecordSchema& record_schema<OverlayColors>() { return kOverlayColors; }
template <> const RecordSchema& record_schema<AgentOverlayConfig>() { return kAgentOverlay; }
template <> const RecordSchema& record_schema<LlmCommandConfig>() { return kLlmCommand; }
template <> const RecordSchema& record_schema<AgentConfig>() { return kAgent; }
template <> const RecordSchema& record_schema<RecordingConfig>() { return kRecording; }

std::span<const RecordSchema* const> all_record_schemas() { return kAll; }

const EnumSchema& injector_backend_schema() { return kInjectorBackend; }
const EnumSchema& diarization_mode_schema() { return kDiarizationMode; }
// The value is used directly as the index, so it must be one of the declared enumerators; no range
// check follows.
std::string_view spelling(InjectorBackend value) { return kInjectorSpellings[static_cast<std::size_t>(value)]; }
std::string_view spelling(DiarizationMode value) { return kDiarizationSpellings[static_cast<std::size_t>(value)]; }

// `record` must be of the type that `key` was built for, because the field is reached and then
// cast by kind alone.
bool is_written(const KeySchema& key, const void* record) {
    const void* field = member_of(key, record);
    switch (key.write_back) {
        case WriteBack::Always:
            return true;
        case WriteBack::WhenSet:
            // The kind selects the cast that fits the field. A kind without an unset state counts
            // as set and is written.
            switch (key.kind) {
                case ValueKind::OptString: return static_cast<const std::optional<std::string>*>(field)->has_value();
                case ValueKind::OptBool: return static_cast<const std::optional<bool>*>(field)->has_value();
                // The record type is unknown here, so its own operations look inside the optional;
                // key.record must not be null for this kind.
                case ValueKind::OptRecord: return key.record->ops.value(field) != nullptr;
                default: return true;
            }
        case WriteBack::WhenNotEmpty:
            // An `args` list with no strings gives false and is left out; one string makes it
            // true. Kinds that cannot be empty in this sense are written.
            switch (key.kind) {
                case ValueKind::StringList: return !static_cast<const std::vector<std::string>*>(field)->empty();
                case ValueKind::RecordList: return key.record->ops.size(field) != 0;
                case ValueKind::StringMap: return !static_cast<const Replacements*>(field)->empty();
                default: return true;
            }
    }
    // Reached only when write_back holds none of the listed values, since each case above returns;
    // the key is then written rather than dropped.
    return true;
}

}  // namespace parlox::config
