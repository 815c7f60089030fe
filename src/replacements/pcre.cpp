/*
 * Wraps PCRE2's compile and search calls: compile_pattern yields a shared read-only code object,
 * and matches runs one unanchored search over it with match data made for that call, so concurrent
 * searches share no mutable state.
 */
#include "replacements/pcre.hpp"

namespace parlox::replacements {

Result<CompiledPattern> compile_pattern(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // MATCH_INVALID_UTF: a subject with stray bytes is searched around them
    // instead of failing the whole match.
    pcre2_code_8* code = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                                         &error_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR8 buffer[256];
        const int n = pcre2_get_error_message_8(error_code, buffer, sizeof buffer);
        // A positive n is the message length without its terminating zero; a negative one is
        // PCRE2's own failure, so the fixed text stands in.
        std::string message = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                                    : "the regular expression could not be compiled";
        return fail(std::move(message));
    }
    // Without JIT support the interpreter runs the same pattern.
    (void)pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE);
    // PCRE2's free function takes a non-const pointer, hence the cast; it runs when the last owner
    // lets go.
    return CompiledPattern(code, [](const pcre2_code_8* c) { pcre2_code_free_8(const_cast<pcre2_code_8*>(c)); });
}

bool matches(const pcre2_code_8* code, std::string_view subject) {
    pcre2_match_data_8* data = pcre2_match_data_create_from_pattern_8(code, nullptr);
    if (!data) return false;
    const int rc = pcre2_match_8(code, reinterpret_cast<PCRE2_SPTR8>(subject.data()), subject.size(), 0, 0, data,
                                 nullptr);
    pcre2_match_data_free_8(data);
    // A match returns its highest set group plus one, so 1 without groups; no match (-1) and
    // errors are negative.
    return rc >= 0;
}

}  // namespace parlox::replacements
