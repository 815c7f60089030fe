/*
 * Copies parsed JSON values into nlohmann's tree by recursion, one call per nested value, and
 * writes such trees out as text.
 */
#include "ipc/value_json.hpp"

namespace parlox::ipc::detail {

using json::Value;

nlohmann::ordered_json to_ordered_json(const Value& v) {
    using nlohmann::ordered_json;
    switch (v.kind()) {
        case json::Kind::Null: return nullptr;
        case json::Kind::Bool: return v.as_bool();
        case json::Kind::U64: return v.as_u64();
        case json::Kind::I64: return v.as_i64();
        case json::Kind::F64: return v.as_f64();
        case json::Kind::String: return v.as_string();
        case json::Kind::Array: {
            ordered_json a = ordered_json::array();
            for (const auto& item : v.items()) a.push_back(to_ordered_json(item));
            return a;
        }
        case json::Kind::Object: {
            ordered_json o = ordered_json::object();
            // Assigning through operator[] settles repeated keys: {"a":1,"b":2,"a":3} becomes
            // {"a":3,"b":2}.
            for (std::size_t i = 0; i < v.size(); ++i) o[v.key(i)] = to_ordered_json(v.item(i));
            return o;
        }
    }
    return nullptr;
}

std::string dump(const nlohmann::ordered_json& j) {
    // Indent -1 keeps the text on one line. The library's default error handler would throw on
    // malformed UTF-8 instead of replacing it.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace parlox::ipc::detail
