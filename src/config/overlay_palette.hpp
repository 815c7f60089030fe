// The overlay's six colours, chosen from the [overlay] theme. Kept here, free
// of any drawing library, because the terminal theme uses the same colours.
#pragma once

#include "config/choices.hpp"
#include "config/types.hpp"

namespace parlox::config {

struct Palette {
    Rgba background;    // the pill body
    Rgba ring;          // the 1-pixel outline
    Rgba recording;     // the bars while recording
    Rgba transcribing;  // the sweep while transcribing or synthesizing
    Rgba speaking;      // the bars while speaking
    Rgba glow;          // the halo behind level bars
    friend bool operator==(const Palette&, const Palette&) = default;
};

Palette ember_palette();
Palette carbon_palette();
Palette cyan_palette();

// "ember", "carbon", "cyan" (exact, case and spaces count) give their fixed
// colours; "custom" starts from ember and takes each [overlay.colors] entry
// that reads as a colour. Any other name warns and gives ember. Never fails.
Palette palette_for_theme(const OverlayConfig& overlay);

}  // namespace parlox::config
