#pragma once

#include <cstdint>
#include <span>

namespace parlox::agent {

// Bytes of the operating system's random source (getrandom, asked again when
// a signal interrupts it). Where that fails, bytes made from the clock: ids
// built from them keep their shape, though they are no longer unguessable.
void fill_random_bytes(std::span<std::uint8_t> out);

}  // namespace parlox::agent
