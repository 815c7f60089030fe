// Microphone segments that only repeat what the system audio said around the
// same time (the speakers heard through the microphone) are not speech of the
// user's own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transcription/segment.hpp"

namespace parlox::recording {

// The microphone segments that survive, in their input order and in the
// storage of the list given. A segment goes when its text is a prompt echo
// (promptecho::is_prompt_echo) of the joined texts of the system segments
// that touch its span widened by `margin_ms` on both sides; one that no
// system segment touches stays. Recording processing passes 1500 ms.
std::vector<transcription::Segment> drop_system_echo_segments(std::vector<transcription::Segment> mic,
                                                              std::span<const transcription::Segment> system,
                                                              std::uint64_t margin_ms);

}  // namespace parlox::recording
