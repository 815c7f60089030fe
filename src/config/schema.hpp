// One description per configuration record, as data: its names, its keys in
// declaration order with aliases, kinds, absent values, write-back rules and
// access to the member that each key fills. The readers (decode.hpp), the
// writers and the settings screens all walk these descriptions instead of
// knowing the fields one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "config/types.hpp"

namespace parlox::config {

enum class ValueKind : std::uint8_t {
    String,      // std::string
    OptString,   // std::optional<std::string>
    Bool,        // bool
    OptBool,     // std::optional<bool>
    U64,         // std::uint64_t
    U32,         // std::uint32_t
    I64,         // std::int64_t
    F32,         // float
    StringList,  // std::vector<std::string>
    Enum,        // an enumeration described by an EnumSchema
    Record,      // a nested record that is always present
    OptRecord,   // std::optional<R>
    RecordList,  // std::vector<R>
    StringMap,   // Replacements
};

// What a key holds when the table does not give it.
enum class Absent : std::uint8_t {
    Default,   // the value of the record's default (a constant or a default producer)
    Unset,     // optional kinds stay unset
    Required,  // reading fails with "missing field `name`"
};

// When the writers emit a key.
enum class WriteBack : std::uint8_t {
    Always,
    WhenSet,       // optional kinds: left out when unset
    WhenNotEmpty,  // lists and maps: left out when empty
};

struct EnumSchema {
    std::string_view name;                        // "InjectorBackend"
    std::span<const std::string_view> spellings;  // TOML names, in variant order
    std::size_t (*get)(const void* field);
    void (*set)(void* field, std::size_t variant);
};

struct RecordSchema;

struct KeySchema {
    std::string_view name;                      // canonical TOML key; the only name written
    std::span<const std::string_view> aliases;  // further names accepted on reading
    ValueKind kind = ValueKind::String;
    Absent absent = Absent::Default;
    WriteBack write_back = WriteBack::Always;
    // Stays in config.toml (a profile cannot set it), and its strings are
    // masked in error texts.
    bool base_only = false;
    const EnumSchema* enumeration = nullptr;  // kind Enum
    const RecordSchema* record = nullptr;     // kinds Record, OptRecord, RecordList
    void* (*member)(void* record) = nullptr;  // the field inside its record

    bool accepts(std::string_view written) const;
};

// Type-erased handling of one record type, for members that hold it.
struct RecordOps {
    std::shared_ptr<void> (*make)();                    // a new record of defaults
    void* (*emplace)(void* optional);                   // std::optional<R>: set to R{}, return it
    const void* (*value)(const void* optional);         // std::optional<R>: nullptr when unset
    void* (*append)(void* list);                        // std::vector<R>: add R{}, return it
    std::size_t (*size)(const void* list);              // std::vector<R>
    const void* (*at)(const void* list, std::size_t i);  // std::vector<R>
};

struct RecordSchema {
    std::string_view type_name;   // "GeneralConfig"
    std::string_view expecting;   // "struct GeneralConfig"
    // "struct HotkeyConfig with 6 elements" for records whose positional form
    // can fall short; empty for the others.
    std::string_view count_text;
    std::span<const KeySchema> keys;  // declaration order = positional order
    // In the positional form every element must be given (the keys stay
    // optional in the table form).
    bool positional_needs_all = false;
    RecordOps ops;

    // Index of the key with this exact name or alias, none for any other text.
    std::optional<std::size_t> find(std::string_view written) const;
};

// Descriptions by record type. `record_schema<Config>()` is the root, whose
// keys are the 21 top-level entries.
template <class R>
const RecordSchema& record_schema();

template <> const RecordSchema& record_schema<Config>();
template <> const RecordSchema& record_schema<GeneralConfig>();
template <> const RecordSchema& record_schema<AudioConfig>();
template <> const RecordSchema& record_schema<InputConfig>();
template <> const RecordSchema& record_schema<DeepgramConfig>();
template <> const RecordSchema& record_schema<GroqConfig>();
template <> const RecordSchema& record_schema<OpenAiConfig>();
template <> const RecordSchema& record_schema<LocalWhisperConfig>();
template <> const RecordSchema& record_schema<LocalVoskConfig>();
template <> const RecordSchema& record_schema<LocalParakeetConfig>();
template <> const RecordSchema& record_schema<AsrSidecarConfig>();
template <> const RecordSchema& record_schema<OpenAiCompatibleRealtimeConfig>();
template <> const RecordSchema& record_schema<LlmConfig>();
template <> const RecordSchema& record_schema<TtsConfig>();
template <> const RecordSchema& record_schema<HotkeyConfig>();
template <> const RecordSchema& record_schema<HooksConfig>();
template <> const RecordSchema& record_schema<OverlayConfig>();
template <> const RecordSchema& record_schema<OverlayColors>();
template <> const RecordSchema& record_schema<AgentOverlayConfig>();
template <> const RecordSchema& record_schema<LlmCommandConfig>();
template <> const RecordSchema& record_schema<AgentConfig>();
template <> const RecordSchema& record_schema<RecordingConfig>();

inline const RecordSchema& config_schema() { return record_schema<Config>(); }

// Every record description, the root first.
std::span<const RecordSchema* const> all_record_schemas();

const EnumSchema& injector_backend_schema();
const EnumSchema& diarization_mode_schema();
std::string_view spelling(InjectorBackend value);
std::string_view spelling(DiarizationMode value);

// The top-level entry that `name` fills (aliases included), or none.
inline std::optional<std::size_t> config_field_visitor(std::string_view name) {
    return config_schema().find(name);
}

// The member that `key` fills inside `record` (a record of the key's type).
inline void* member_of(const KeySchema& key, void* record) { return key.member(record); }
inline const void* member_of(const KeySchema& key, const void* record) {
    // Only read through the result; member() itself does not write.
    return key.member(const_cast<void*>(record));
}

// Whether the writers emit `key` for this record, by its write-back rule.
bool is_written(const KeySchema& key, const void* record);

}  // namespace parlox::config
