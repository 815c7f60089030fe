// The languages whisper.cpp knows: its 100 codes in its own order ("en"
// first, "yue" last), each with its English name. The language checks of the
// settings and the language pickers use the list; so can the local back end.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace parlox::config {

struct LanguageName {
    std::string_view code;
    std::string_view name;
    friend constexpr bool operator==(const LanguageName&, const LanguageName&) = default;
};

std::span<const LanguageName> whisper_languages();

// The first pair whose code equals `code` byte for byte.
std::optional<LanguageName> find_by_code(std::span<const LanguageName> list, std::string_view code);

}  // namespace parlox::config
