#pragma once

// The tools' records as data: each field's name, kind and description, in
// the order the record declares them. The JSON Schemas of the tool list
// (schema_json.hpp) and the decoding of arguments (params.hpp) both read
// these tables, so the two cannot drift apart.

#include <span>
#include <string_view>

namespace parlox::mcp {

enum class FieldKind : unsigned char {
    Text,
    Flag,
    U32,         // "uint32"
    U64,         // "uint64"
    Uint,        // a machine word: "uint"
    TextList,
    RecordList,  // items are the record named by `record`
    Record,      // the record named by `record`
};

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
    bool optional = false;          // "or null"; never set on lists and records
    std::string_view description;   // empty: none
    std::string_view record = {};   // RecordList and Record
};

struct RecordSpec {
    std::string_view name;
    std::string_view description;
    bool parameters = false;  // a tool's arguments: optional fields default to null
    std::span<const FieldSpec> fields;
};

extern const RecordSpec kListParams;
extern const RecordSpec kListOutput;
extern const RecordSpec kListedRecording;
extern const RecordSpec kRecordingParams;
extern const RecordSpec kRecordingInfo;
extern const RecordSpec kSpeakerInfo;
extern const RecordSpec kRecordingFiles;
extern const RecordSpec kSearchParams;
extern const RecordSpec kSearchOutput;
extern const RecordSpec kSearchHit;
extern const RecordSpec kTranscriptParams;
extern const RecordSpec kTranscriptOutput;

// The nested record of that name; null for any other.
const RecordSpec* find_record(std::string_view name);

}  // namespace parlox::mcp
