/*
 * Translates hotkey text into evdev codes and back into one standard spelling. parse_hotkey splits
 * at each "+", reads every part but the last as a modifier and the last as the key, and stops at
 * the first part it does not know. canonical_hotkey builds on that parse, and same_combination
 * compares parsed results. The order of kKeyNames matters: it decides which name a code is given
 * back as.
 */
#include "config/hotkey.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>


#include "util/utf8.hpp"

namespace parlox::config {
namespace {

// Every modifier word maps to the left-hand key's code; the right-hand keys have no entry here.
constexpr std::uint16_t kLeftCtrl = 29;
constexpr std::uint16_t kLeftShift = 42;
constexpr std::uint16_t kLeftAlt = 56;
constexpr std::uint16_t kLeftMeta = 125;
constexpr std::uint16_t kScrollLock = 70;
constexpr std::uint16_t kPause = 119;
// F13 to F24 have consecutive codes, 183 to 194, and allowed_alone relies on that for its range
// test.
constexpr std::uint16_t kF13 = 183;
constexpr std::uint16_t kF24 = 194;

// Evdev codes: letters follow the keyboard rows, digits 1-9 then 0, F1-F10,
// F11-F12 and F13-F24 each a run of their own.
constexpr std::array<KeyName, 86> kKeyNames = {{
    {"A", 30},  {"B", 48},  {"C", 46},  {"D", 32},  {"E", 18},  {"F", 33},  {"G", 34},  {"H", 35},
    {"I", 23},  {"J", 36},  {"K", 37},  {"L", 38},  {"M", 50},  {"N", 49},  {"O", 24},  {"P", 25},
    {"Q", 16},  {"R", 19},  {"S", 31},  {"T", 20},  {"U", 22},  {"V", 47},  {"W", 17},  {"X", 45},
    {"Y", 21},  {"Z", 44},
    {"0", 11},  {"1", 2},   {"2", 3},   {"3", 4},   {"4", 5},   {"5", 6},   {"6", 7},   {"7", 8},
    {"8", 9},   {"9", 10},
    {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63}, {"F6", 64}, {"F7", 65}, {"F8", 66},
    {"F9", 67}, {"F10", 68}, {"F11", 87}, {"F12", 88},
    {"F13", kF13}, {"F14", 184}, {"F15", 185}, {"F16", 186}, {"F17", 187}, {"F18", 188},
    {"F19", 189}, {"F20", 190}, {"F21", 191}, {"F22", 192}, {"F23", 193}, {"F24", kF24},
    {"Space", 57}, {"Enter", 28}, {"Escape", 1}, {"Tab", 15}, {"Backspace", 14}, {"Delete", 111},
    {"Insert", 110}, {"Home", 102}, {"End", 107}, {"PageUp", 104}, {"PageDown", 109}, {"Up", 103},
    {"Down", 108}, {"Left", 105}, {"Right", 106}, {"ScrollLock", kScrollLock}, {"Pause", kPause},
    // Other spellings.
    {"Esc", 1}, {"Return", 28}, {"Del", 111}, {"Ins", 110}, {"PgUp", 104}, {"PgDn", 109},
    {"Break", kPause}, {"Scroll", kScrollLock}, {"Scroll_Lock", kScrollLock},
}};

// Several words share a code, so "win" and "super" give the same modifier. The names must stay
// lower-case, because is_modifier_name compares them with a lowered word.
constexpr std::pair<std::string_view, std::uint16_t> kModifiers[] = {
    {"ctrl", kLeftCtrl}, {"control", kLeftCtrl}, {"shift", kLeftShift}, {"alt", kLeftAlt},
    {"super", kLeftMeta}, {"meta", kLeftMeta},   {"hyper", kLeftMeta},  {"win", kLeftMeta},
};

// `lowered` is already lower-cased; the table's names are ASCII.
std::optional<std::uint16_t> lookup_named(std::string_view lowered) {
    for (const KeyName& k : kKeyNames) {
        if (utf8::equals_ascii_nocase(k.name, lowered)) return k.code;
    }
    return std::nullopt;
}

// Tests the code, not the name, so other spellings such as "Break" for Pause pass as well.
bool allowed_alone(std::uint16_t key) {
    return key == kScrollLock || key == kPause || (key >= kF13 && key <= kF24);
}

// Yields at least one part, and keeps empty ones: "Super+" gives "Super" and "", and the empty key
// is then refused by the lookup. The parts are views into `text`, which must outlive them.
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
    return lookup_named(utf8::to_lower(word));
}

std::span<const KeyName> key_name_table() { return kKeyNames; }

Result<Hotkey> parse_hotkey(std::string_view text) {
    const std::string written(text);
    // Checked before splitting, so blank input gets its own message and not one about an unknown
    // key ''.
    if (utf8::trim(text).empty()) return fail("empty hotkey string");
    const std::vector<std::string_view> parts = split_plus(text);

    // No "+" at all: the word is read as a key only. A lone "Ctrl" therefore fails as an unknown
    // key, since modifier words are not in the key table.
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
    // Stops before the last part, which is the key. For "Ctrl+Shift+D" it collects 29 and 42, and
    // the key becomes 32. With a modifier present, any key in the table will do.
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

// Walking kOrder rather than the parsed list gives the fixed order and drops repeats:
// "shift+control+esc" becomes Ctrl, Shift and Escape.
std::optional<CanonicalHotkey> canonical_hotkey(std::string_view spec) {
    const auto parsed = parse_hotkey(spec);
    if (!parsed) return std::nullopt;
    constexpr std::pair<std::uint16_t, std::string_view> kOrder[] = {
        {kLeftMeta, "Super"}, {kLeftCtrl, "Ctrl"}, {kLeftAlt, "Alt"}, {kLeftShift, "Shift"}};
    CanonicalHotkey out;
    for (const auto& [code, name] : kOrder) {
        if (std::find(parsed->modifiers.begin(), parsed->modifiers.end(), code) != parsed->modifiers.end()) {
            out.modifiers.push_back(name);
        }
    }
    // The first entry with the code wins, so the other spellings must stay behind the main names
    // in the table; otherwise code 1 could come back as "Esc".
    for (const KeyName& k : kKeyNames) {
        if (k.code == parsed->key) {
            out.key = k.name;
            return out;
        }
    }
    // Not reached after a successful parse, because the key's code was taken from this same table.
    return std::nullopt;
}

bool same_combination(const Hotkey& a, const Hotkey& b) {
    if (a.key != b.key) return false;
    // Takes the codes by value, so sorting leaves the hotkey as written. Sorting must come first,
    // as std::unique drops only neighbouring repeats: {29, 42, 29} and {42, 29} both end as {29,
    // 42}.
    auto set_of = [](std::vector<std::uint16_t> codes) {
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        return codes;
    };
    return set_of(a.modifiers) == set_of(b.modifiers);
}

}  // namespace parlox::config
