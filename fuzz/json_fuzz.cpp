// Random bytes into the strict JSON reader. It may refuse anything but never
// crash or hang; whatever it reads walks cleanly, each value's recorded span
// lies inside the input and reads back on its own as an equal value, and every
// object member is found again by its key.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/json_reader.hpp"

namespace {

using namespace parlox::json;

void walk(const Value& v, std::string_view input) {
    fuzz_check(v.begin_offset() <= v.end_offset() && v.end_offset() <= input.size());
    fuzz_check(v.end().known());
    (void)describe(v);
    switch (v.kind()) {
        case Kind::Null:
        case Kind::Bool:
        case Kind::U64:
        case Kind::I64:
            break;
        case Kind::F64:
            (void)float_display(v.as_f64());
            break;
        case Kind::String:
            (void)debug_quote(v.as_string());
            break;
        case Kind::Array:
            fuzz_check(v.items().size() == v.size());
            for (const Value& item : v.items()) walk(item, input);
            break;
        case Kind::Object:
            for (std::size_t i = 0; i < v.size(); ++i) {
                fuzz_check(v.key_position(i).known());
                fuzz_check(v.find(v.key(i)) != nullptr);
                walk(v.item(i), input);
            }
            break;
    }
    auto again = parse(input.substr(v.begin_offset(), v.end_offset() - v.begin_offset()));
    fuzz_check(again.has_value() && *again == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = parse(input);
    if (!value) {
        (void)value.error().text();
        return 0;
    }
    walk(*value, input);
    return 0;
}
