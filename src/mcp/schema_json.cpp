/*
 * Builds JSON Schemas from the field tables. object_schema walks a record's fields, turns each
 * into a property with field_schema and collects nested records in one shared `defs` object.
 * record_schema puts the root's texts and "$defs" around that, and published_schema strips the
 * root texts and keeps the outcome for later calls.
 */
#include "mcp/schema_json.hpp"

#include <map>
#include <mutex>
#include <string>

namespace parlox::mcp {

namespace {

using Json = nlohmann::json;

std::string reference(std::string_view record) { return "#/$defs/" + std::string(record); }

Json integer_schema(const char* format) { return Json{{"type", "integer"}, {"format", format}, {"minimum", 0}}; }

Json field_schema(const FieldSpec& f, bool parameters) {
    Json s;
    switch (f.kind) {
        case FieldKind::Text: s = Json{{"type", "string"}}; break;
        case FieldKind::Flag: s = Json{{"type", "boolean"}}; break;
        case FieldKind::U32: s = integer_schema("uint32"); break;
        case FieldKind::U64: s = integer_schema("uint64"); break;
        case FieldKind::Uint: s = integer_schema("uint"); break;
        case FieldKind::TextList: s = Json{{"type", "array"}, {"items", {{"type", "string"}}}}; break;
        case FieldKind::RecordList: s = Json{{"type", "array"}, {"items", {{"$ref", reference(f.record)}}}}; break;
        case FieldKind::Record: s = Json{{"$ref", reference(f.record)}}; break;
    }
    // Widens the type, as from "string" to ["string", "null"]. This needs a "type" to be there
    // already, which a Record's bare "$ref" lacks.
    if (f.optional) s["type"] = Json::array({s["type"], "null"});
    if (!f.description.empty()) s["description"] = f.description;
    if (parameters && f.optional) s["default"] = nullptr;
    return s;
}

// The object schema of one record, and the records it refers to, into `defs`.
Json object_schema(const RecordSpec& record, Json& defs) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const FieldSpec& f : record.fields) {
        properties[std::string(f.name)] = field_schema(f, record.parameters);
        if (!f.optional) required.push_back(f.name);
        if (f.kind == FieldKind::RecordList || f.kind == FieldKind::Record) {
            const std::string name(f.record);
            // One definition serves each reference to the same record. The name enters `defs` only
            // after the recursion below returns, so the tables must not nest a record inside
            // itself, directly or through another.
            if (defs.contains(name)) continue;
            const RecordSpec* nested = find_record(f.record);
            if (!nested) continue;  // the tables name only records they define
            Json def = object_schema(*nested, defs);
            def["description"] = nested->description;
            defs[name] = std::move(def);
        }
    }
    Json s{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

}  // namespace

Json record_schema(const RecordSpec& record) {
    Json defs = Json::object();
    Json s = object_schema(record, defs);
    s["$schema"] = kSchemaDialect;
    s["title"] = record.name;
    s["description"] = record.description;
    // `defs` is filled by object_schema, so this has to come after that call. A record without
    // nested ones gets no "$defs".
    if (!defs.empty()) s["$defs"] = std::move(defs);
    return s;
}

std::shared_ptr<const Json> published_schema(const RecordSpec& record) {
    static std::mutex mutex;
    static std::map<const RecordSpec*, std::shared_ptr<const Json>> made;
    // Held while the schema is built, so calls that arrive together for one record build it once.
    // If building throws, the entry stays null and the next call tries again.
    const std::lock_guard lock(mutex);
    auto& entry = made[&record];
    if (!entry) {
        Json s = record_schema(record);
        s.erase("title");
        s.erase("description");
        entry = std::make_shared<const Json>(std::move(s));
    }
    return entry;
}

}  // namespace parlox::mcp
