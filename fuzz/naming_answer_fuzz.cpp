// Random bytes as the naming model's answer, read the way the naming step
// reads it. Whatever the tolerant reader takes is an object whose keys come
// sorted and once each, and which can be logged; every answer taken from it
// is for an id that was asked, its name trimmed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "recording/naming/json_object.hpp"
#include "recording/naming/llm_naming.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlox;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto object = recording::parse_json_object(input);
    if (!object) return 0;
    fuzz_check(object->is_object());
    for (std::size_t i = 1; i < object->size(); ++i) fuzz_check(object->key(i - 1) < object->key(i));
    fuzz_check(json::parse(recording::json_text(*object)).has_value());

    static const std::vector<std::string> kAsked = {"S1", "S2", "me", "others"};
    const recording::NameAnswers answers = recording::read_name_answers(*object, kAsked);
    for (const auto& [id, answer] : answers) {
        fuzz_check(std::find(kAsked.begin(), kAsked.end(), id) != kAsked.end());
        fuzz_check(utf8::trim(answer.name) == answer.name);
    }
    return 0;
}
