/*
 * Turns the overlay theme's name into a set of six colours. The three named themes are fixed, and
 * `custom` lays the user's entries over ember one by one. Nothing here reports failure to the
 * caller: an unknown name is logged, and a colour that cannot be read is passed over.
 */
#include "config/overlay_palette.hpp"

#include <optional>
#include <string>

#include "log/log.hpp"

namespace parlox::config {

namespace {

constexpr const char* kOverlayPaletteLog = "parlox::overlay::palette";

// Replaces `slot` when the entry is set and reads as a colour.
void take(Rgba& slot, const std::optional<std::string>& entry) {
    if (!entry) return;
    // An entry that does not read as a colour leaves the slot as it was, without a warning.
    if (const auto c = parse_overlay_colors(*entry)) slot = *c;
}

}  // namespace

// Also the base of `custom` and the fallback for unknown names, so a change here shows in those
// too.
Palette ember_palette() {
    return {
        .background = {0x0E, 0x0E, 0x10, 235},
        .ring = {0xF9, 0x73, 0x16, 64},
        .recording = {0xF9, 0x73, 0x16, 255},
        .transcribing = {0xF0, 0xED, 0xF5, 255},
        .speaking = {0x34, 0xD3, 0x99, 255},
        .glow = {0xF9, 0x73, 0x16, 60},
    };
}

Palette carbon_palette() {
    return {
        .background = {0x0E, 0x0E, 0x10, 235},
        .ring = {0x3A, 0x3A, 0x40, 80},
        .recording = {0xF0, 0xED, 0xF5, 255},
        .transcribing = {0x9C, 0xA3, 0xAF, 255},
        .speaking = {0x2D, 0xD4, 0xBF, 255},
        .glow = {0xF0, 0xED, 0xF5, 40},
    };
}

Palette cyan_palette() {
    return {
        .background = {0x0A, 0x0F, 0x14, 235},
        .ring = {0x22, 0xD3, 0xEE, 64},
        .recording = {0x22, 0xD3, 0xEE, 255},
        .transcribing = {0x38, 0xBD, 0xF8, 255},
        .speaking = {0x4A, 0xDE, 0x80, 255},
        .glow = {0x22, 0xD3, 0xEE, 50},
    };
}

Palette palette_for_theme(const OverlayConfig& overlay) {
    const std::string& theme = overlay.theme;
    if (theme == "ember") return ember_palette();
    if (theme == "carbon") return carbon_palette();
    if (theme == "cyan") return cyan_palette();
    if (theme == "custom") {
        // Starting from a full palette keeps every slot set: `custom` without a colours section
        // equals ember, and with only `ring` given the other five stay ember's.
        Palette p = ember_palette();
        if (const auto& c = overlay.colors) {
            take(p.background, c->background);
            take(p.ring, c->ring);
            take(p.recording, c->recording);
            take(p.transcribing, c->transcribing);
            take(p.speaking, c->speaking);
            take(p.glow, c->glow);
        }
        return p;
    }
    log::warn(kOverlayPaletteLog, "unknown overlay theme {}, falling back to ember", theme);
    return ember_palette();
}

}  // namespace parlox::config
