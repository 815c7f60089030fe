// Hotkey combinations as written in config.toml ("Super+D") and their Linux
// evdev key codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace parlox::config {

struct Hotkey {
    std::vector<std::uint16_t> modifiers;  // in the order written, repeats kept
    std::uint16_t key = 0;
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The combination, or an error whose message names the problem for the user.
Result<Hotkey> parse_hotkey(std::string_view text);

// The left-hand modifier key for a modifier word (Unicode lower-cased, not trimmed).
std::optional<std::uint16_t> is_modifier_name(std::string_view word);
// The key code for a key word: a single ASCII letter of either case, else the
// Unicode lower-cased word looked up among the named keys.
std::optional<std::uint16_t> key_code_from_name(std::string_view word);

// The key names the parser knows, with their codes: first the 77 that the
// hotkey capture offers, in its order (A-Z, 0-9, F1-F24, Space ... Pause),
// then the other spellings it accepts (Esc, Return, PgUp, ...).
struct KeyName {
    std::string_view name;
    std::uint16_t code;
};
std::span<const KeyName> key_name_table();
inline constexpr std::size_t kOfferedKeyNames = 77;

// A combination in one spelling: the modifiers as "Super", "Ctrl", "Alt",
// "Shift" (that order, each once) and the key by the first name of the
// key-name table with its code.
struct CanonicalHotkey {
    std::vector<std::string_view> modifiers;
    std::string_view key;
    friend bool operator==(const CanonicalHotkey&, const CanonicalHotkey&) = default;
};
// None when the spec does not parse.
std::optional<CanonicalHotkey> canonical_hotkey(std::string_view spec);

// One physical combination: equal keys and the same set of modifiers,
// whatever their order or repetition.
bool same_combination(const Hotkey& a, const Hotkey& b);

}  // namespace parlox::config
