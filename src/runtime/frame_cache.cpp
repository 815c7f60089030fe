#include "runtime/frame_cache.hpp"

#include <new>

// AddressSanitizer must see every frame freed, or a use after the end of a
// task would go unreported.
#if defined(__SANITIZE_ADDRESS__)
#define PARLOX_FRAME_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLOX_FRAME_CACHE 0
#endif
#endif
#ifndef PARLOX_FRAME_CACHE
#define PARLOX_FRAME_CACHE 1
#endif

namespace parlox::runtime::detail {

namespace {

constexpr std::size_t kFrameGrain = 64;
constexpr std::size_t kLargestKeptFrame = 4096;
constexpr std::size_t kFrameClasses = kLargestKeptFrame / kFrameGrain;
// Enough for the frames of a few requests in flight; a thread that only frees
// what another made (a consumer) keeps no more than this either.
constexpr std::size_t kKeptFrameBytesLimit = 32 * 1024;

struct FreeFrame {
    FreeFrame* next;
};

struct FrameCache {
    FreeFrame* free[kFrameClasses] = {};
    std::size_t kept = 0;
    // Cleared when the thread's cache goes: frames freed later, by other
    // thread-local objects' destructors, go straight back.
    bool alive = true;

    ~FrameCache() {
        alive = false;
        for (std::size_t c = 0; c < kFrameClasses; ++c) {
            while (FreeFrame* f = free[c]) {
                free[c] = f->next;
                ::operator delete(f);
            }
        }
        kept = 0;
    }
};

#if PARLOX_FRAME_CACHE
thread_local FrameCache frame_cache;
#endif

}  // namespace

void* allocate_frame(std::size_t size) {
#if PARLOX_FRAME_CACHE
    if (size != 0 && size <= kLargestKeptFrame) {
        const std::size_t c = (size - 1) / kFrameGrain;
        FrameCache& cache = frame_cache;
        if (FreeFrame* f = cache.free[c]) {
            cache.free[c] = f->next;
            cache.kept -= (c + 1) * kFrameGrain;
            return f;
        }
        return ::operator new((c + 1) * kFrameGrain);
    }
#endif
    return ::operator new(size);
}

void free_frame(void* frame, std::size_t size) noexcept {
#if PARLOX_FRAME_CACHE
    if (size != 0 && size <= kLargestKeptFrame) {
        const std::size_t c = (size - 1) / kFrameGrain;
        const std::size_t rounded = (c + 1) * kFrameGrain;
        FrameCache& cache = frame_cache;
        if (cache.alive && cache.kept + rounded <= kKeptFrameBytesLimit) {
            auto* f = static_cast<FreeFrame*>(frame);
            f->next = cache.free[c];
            cache.free[c] = f;
            cache.kept += rounded;
            return;
        }
        ::operator delete(frame);
        return;
    }
#endif
    ::operator delete(frame);
}

std::size_t kept_frame_bytes() noexcept {
#if PARLOX_FRAME_CACHE
    return frame_cache.kept;
#else
    return 0;
#endif
}

}  // namespace parlox::runtime::detail
