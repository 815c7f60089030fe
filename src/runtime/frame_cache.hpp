#pragma once

// Where coroutine frames come from. A request to the daemon makes and ends a
// dozen frames; the ones each thread freed last are kept for its next frames
// of the same size, which saves the allocator's work on every one (and the
// slow path for the large frames that its own per-thread cache refuses).

#include <cstddef>

namespace parlox::runtime::detail {

void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;
// What the calling thread keeps for later frames, in bytes.
std::size_t kept_frame_bytes() noexcept;

}  // namespace parlox::runtime::detail
