#include "replacements/word_boundary.hpp"

#include <string>

#include "replacements/pcre.hpp"
#include "util/utf8.hpp"

namespace parlox::replacements {
namespace {

// Compiled once for the process; immutable afterwards, so every thread may
// match against it with its own match data.
const pcre2_code_8* word_char_test() {
    static const CompiledPattern compiled = [] {
        auto result = compile_pattern(R"(^\w$)");
        return result ? std::move(*result) : CompiledPattern{};
    }();
    return compiled.get();
}

}  // namespace

std::string_view word_boundary_pattern(char32_t c) {
    std::string encoded;
    utf8::append(encoded, c);
    const pcre2_code_8* test = word_char_test();
    return test && matches(test, encoded) ? R"(\b)" : R"(\B)";
}

}  // namespace parlox::replacements
