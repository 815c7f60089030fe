// Editing a hotkey without typing it: a popup with the four modifiers as
// check boxes, the key chosen from a fixed list, and the resulting spec,
// warned about when another hotkey already has the combination and shown
// in the error role when the daemon's parser would refuse it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "config/hotkey.hpp"

namespace parlox::cli::tui {

// The keys that can be chosen, A to Z, 0 to 9, F1 to F24, then Space ...
// Pause (index 0 to 76); the first names of the parser's key-name table.
inline constexpr std::size_t kHotkeyKeyCount = config::kOfferedKeyNames;
std::string_view hotkey_key_name(std::size_t index);

enum class HotkeyField : std::uint8_t { Super = 0, Ctrl = 1, Alt = 2, Shift = 3, Key = 4, Result = 5 };

struct HotkeyCapture {
    std::optional<std::size_t> key;  // index into the key names; none until one is chosen
    std::string title;
    // Other hotkey settings (name, spec) for the clash check.
    std::vector<std::pair<std::string, std::string>> others;
    std::optional<std::string> previous;  // the setting's spec when the capture opened
    HotkeyField field = HotkeyField::Super;
    std::array<bool, 4> modifiers{};  // Super, Ctrl, Alt, Shift
};

enum class HotkeyOutcomeKind : std::uint8_t {
    Nothing = 0,    // the capture stays open
    PickKey = 1,    // the screen opens the picker of key names, titled "key"
    Done = 2,       // text: the spec to store
    Refused = 3,    // text: the message for an error notice
    TypeIt = 4,     // text: what the text input starts with
    Reset = 5,
    Cancelled = 6,
};

struct HotkeyOutcome {
    HotkeyOutcomeKind kind = HotkeyOutcomeKind::Nothing;
    std::string text;
    friend bool operator==(const HotkeyOutcome&, const HotkeyOutcome&) = default;
};

// The set modifiers in the order Super, Ctrl, Alt, Shift and the key, joined
// by "+"; none without a key.
std::optional<std::string> hotkey_spec(const HotkeyCapture& capture);
// The spec when the parser takes it; else "pick a key" or the parser's message.
std::expected<std::string, std::string> hotkey_capture_result(const HotkeyCapture& capture);
// The name of the first other hotkey with the same combination.
std::optional<std::string> hotkey_capture_clash(const HotkeyCapture& capture);
HotkeyOutcome hotkey_capture_key(HotkeyCapture& capture, Key key);
// Dims `area` and centres the capture's popup on it.
void draw_hotkey_capture(const HotkeyCapture& capture, tuikit::Buffer& buffer, const tuikit::Rect& area,
                         const DrawContext& context);

}  // namespace parlox::cli::tui
