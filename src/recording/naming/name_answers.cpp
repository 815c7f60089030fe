// The answers read from the naming model's object, apart from the rest of the
// naming step so that the fuzz target takes them without the model client.

#include "recording/naming/llm_naming.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "recording/naming/json_object.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {
constexpr const char* kNamingNameAnswersLog = "parlox::recording::llm_names";
}  // namespace

NameAnswers read_name_answers(const json::Value& reply, const std::vector<std::string>& ids_to_name) {
    NameAnswers out;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        std::string_view key = utf8::trim(reply.key(i));
        while (key.starts_with('[')) key.remove_prefix(1);
        while (key.ends_with(']')) key.remove_suffix(1);
        if (std::find(ids_to_name.begin(), ids_to_name.end(), key) == ids_to_name.end()) continue;
        const json::Value& value = reply.item(i);
        if (value.is_null()) continue;
        const json::Value* name = value.is_object() ? value.find("name") : nullptr;
        const json::Value* evidence = value.is_object() ? value.find("evidence") : nullptr;
        if (name && evidence && name->is_string() && evidence->is_string()) {
            out[std::string(key)] = NameAnswer{std::string(utf8::trim(name->as_string())), evidence->as_string()};
            continue;
        }
        log::info(kNamingNameAnswersLog, "the LLM's answer for {} is not a name and evidence: {}", key, json_text(value));
    }
    return out;
}

}  // namespace parlox::recording
