#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "xkbtype/error.hpp"
#include "xkbtype/host.hpp"

namespace xkbtype {

// Layout names as the desktop reports them; empty leaves the choice to
// libxkbcommon's defaults.
struct LayoutNames {
    std::string layout;
    std::string variant;
    bool operator==(const LayoutNames&) const = default;
};

// One press on the layout keymap.
struct KeyStroke {
    std::uint16_t code = 0;  // evdev key code
    bool shift = false;      // hold Left Shift
    bool level3 = false;     // hold the layout's level-3 key
    bool operator==(const KeyStroke&) const = default;
};

// What types one character; a second stroke only after a dead key.
struct KeySequence {
    KeyStroke first;
    std::optional<KeyStroke> second;
    bool operator==(const KeySequence&) const = default;
};

// The detected layout as character to key strokes.
struct LayoutKeymap {
    std::map<char32_t, KeySequence> chars;
    // evdev code -> first keysym of levels 1 to 4 of the first layout group (0 where none)
    std::map<std::uint16_t, std::array<std::uint32_t, 4>> key_syms;
    std::uint16_t level3_key = 100;  // evdev code of the key giving ISO_Level3_Shift
};

namespace keysym {
inline constexpr std::uint32_t iso_level3_shift = 0xfe03;
inline constexpr std::uint32_t shift_l = 0xffe1;
inline constexpr std::uint32_t control_l = 0xffe3;
}  // namespace keysym

// The user's active layout from the desktop's tools and the environment;
// never fails (empty names at worst).
LayoutNames detect_layout(const Host& host);

Result<LayoutKeymap> keymap_from_names(const LayoutNames& names);

// One layout group of a compositor keymap (a GNOME input source).
Result<LayoutKeymap> keymap_for_group(const std::string& model, const std::string& layout,
                                      const std::string& variant, const std::string& options,
                                      std::uint32_t group);

// Two keysyms agree when equal or when both give the same non-zero character.
bool keysyms_agree(std::uint32_t a, std::uint32_t b);

}  // namespace xkbtype
