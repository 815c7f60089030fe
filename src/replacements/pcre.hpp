// A thin owner for PCRE2 patterns. Every pattern is compiled in UTF mode with
// Unicode properties (so \b, \w and case folding work for every script), and
// JIT-compiled where the library offers it.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace parlox::replacements {

// Immutable once compiled; shared freely between threads.
using CompiledPattern = std::shared_ptr<const pcre2_code_8>;

// The library's own message on failure.
Result<CompiledPattern> compile_pattern(std::string_view pattern);

// Whether `subject` matches anywhere.
bool matches(const pcre2_code_8* code, std::string_view subject);

}  // namespace parlox::replacements
