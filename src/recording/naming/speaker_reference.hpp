#pragma once

// Pointing at one speaker of a recording by what the user types: its id in
// any letter case, or its name.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "recording/record.hpp"

namespace parlox::recording {

// "S2 (Maren)".
std::string speaker_display(const Speaker& speaker);

// The index of the speaker meant: the first whose id equals the trimmed
// reference without regard to ASCII case, else the one whose name is equal
// to it once both are normalised. Otherwise why not, as a sentence that
// lists the speakers (none, or the ones that share the name).
std::expected<std::size_t, std::string> resolve_speaker_reference(std::span<const Speaker> speakers,
                                                                 std::string_view reference);

}  // namespace parlox::recording
