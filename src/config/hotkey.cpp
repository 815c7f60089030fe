#include "config/hotkey.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>


#include "util/utf8.hpp"

namespace parlox::config {
namespace {

constexpr std::uint16_t kLeftCtrl = 29;
constexpr std::uint16_t kLeftShift = 42;
constexpr std::uint16_t kLeftAlt = 56;
constexpr std::uint16_t kLeftMeta = 125;
constexpr std::uint16_t kScrollLock = 70;
constexpr std::uint16_t kPause = 119;
constexpr std::uint16_t kF13 = 183;
constexpr std::uint16_t kF24 = 194;

// KEY_A .. KEY_Z of the evdev layer, which follows the keyboard rows.
constexpr std::array<std::uint16_t, 26> kLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

const std::pair<std::string_view, std::uint16_t> kModifiers[] = {
    {"ctrl", kLeftCtrl}, {"control", kLeftCtrl}, {"shift", kLeftShift}, {"alt", kLeftAlt},
    {"super", kLeftMeta}, {"meta", kLeftMeta},   {"hyper", kLeftMeta},  {"win", kLeftMeta},
};

const std::pair<std::string_view, std::uint16_t> kNamedKeys[] = {
    {"esc", 1},        {"escape", 1},       {"tab", 15},          {"enter", 28},     {"return", 28},
    {"space", 57},     {"backspace", 14},   {"del", 111},         {"delete", 111},   {"ins", 110},
    {"insert", 110},   {"home", 102},       {"end", 107},         {"pgup", 104},     {"pageup", 104},
    {"pgdn", 109},     {"pagedown", 109},   {"up", 103},          {"down", 108},     {"left", 105},
    {"right", 106},    {"pause", kPause},   {"break", kPause},    {"scroll", kScrollLock},
    {"scrolllock", kScrollLock},            {"scroll_lock", kScrollLock},
};

std::optional<std::uint16_t> lookup_named(std::string_view lowered) {
    if (lowered.size() == 1) {
        const char c = lowered[0];
        if (c >= 'a' && c <= 'z') return kLetters[static_cast<std::size_t>(c - 'a')];
        if (c == '0') return 11;
        if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(c - '1' + 2);
    }
    if (lowered.size() >= 2 && lowered[0] == 'f') {
        const std::string_view digits = lowered.substr(1);
        if (digits.size() <= 2 && digits[0] != '0' &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int n = std::stoi(std::string(digits));
            if (n >= 1 && n <= 10) return static_cast<std::uint16_t>(58 + n);
            if (n == 11 || n == 12) return static_cast<std::uint16_t>(76 + n);
            if (n >= 13 && n <= 24) return static_cast<std::uint16_t>(170 + n);
        }
    }
    for (const auto& [name, code] : kNamedKeys) {
        if (name == lowered) return code;
    }
    return std::nullopt;
}

bool allowed_alone(std::uint16_t key) {
    return key == kScrollLock || key == kPause || (key >= kF13 && key <= kF24);
}

std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            parts.push_back(utf8::trim(text.substr(start)));
            return parts;
        }
        parts.push_back(utf8::trim(text.substr(start, plus - start)));
        start = plus + 1;
    }
}

}  // namespace

std::optional<std::uint16_t> is_modifier_name(std::string_view word) {
    const std::string lowered = utf8::to_lower(word);
    for (const auto& [name, code] : kModifiers) {
        if (name == lowered) return code;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> key_code_from_name(std::string_view word) {
    if (word.size() == 1) {
        const char c = word[0];
        if (c >= 'a' && c <= 'z') return kLetters[static_cast<std::size_t>(c - 'a')];
        if (c >= 'A' && c <= 'Z') return kLetters[static_cast<std::size_t>(c - 'A')];
    }
    return lookup_named(utf8::to_lower(word));
}

Result<Hotkey> parse_hotkey(std::string_view text) {
    const std::string written(text);
    if (utf8::trim(text).empty()) return fail("empty hotkey string");
    const std::vector<std::string_view> parts = split_plus(text);

    if (parts.size() == 1) {
        const std::string_view word = parts.front();
        const auto key = key_code_from_name(word);
        if (!key) return fail("unknown key '" + std::string(word) + "' in hotkey '" + written + "'");
        if (!allowed_alone(*key)) {
            return fail(
                "hotkey must have at least one modifier and a key (e.g. \"Super+D\"); only ScrollLock, Pause and "
                "F13-F24 can be bound alone, got: " +
                written);
        }
        return Hotkey{{}, *key};
    }

    Hotkey hotkey;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto modifier = is_modifier_name(parts[i]);
        if (!modifier) {
            return fail("unknown modifier '" + std::string(parts[i]) + "' in hotkey '" + written +
                        "'. Valid: Super, Alt, Ctrl, Shift");
        }
        hotkey.modifiers.push_back(*modifier);
    }
    const auto key = key_code_from_name(parts.back());
    if (!key) return fail("unknown key '" + std::string(parts.back()) + "' in hotkey '" + written + "'");
    hotkey.key = *key;
    return hotkey;
}

bool same_combination(const Hotkey& a, const Hotkey& b) {
    if (a.key != b.key) return false;
    auto set_of = [](std::vector<std::uint16_t> codes) {
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        return codes;
    };
    return set_of(a.modifiers) == set_of(b.modifiers);
}

}  // namespace parlox::config
