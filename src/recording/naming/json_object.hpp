#pragma once

// The tolerant reading of a language model's JSON answer: models wrap the
// object they were asked for in prose or a code fence.

#include <expected>
#include <string>
#include <string_view>

#include "util/json_reader.hpp"

namespace parlox::recording {

// The object in the answer: the trimmed text read as JSON, or failing that
// the slice from its first "{" to its last "}". Its members come sorted by
// key, and a key given twice keeps its last value. Errors: "the answer is
// JSON, but not an object", "the answer is not JSON (<reader's message>)".
std::expected<json::Value, std::string> parse_json_object(std::string_view text);

// A value as compact JSON, for log lines about an answer.
std::string json_text(const json::Value& value);

}  // namespace parlox::recording
