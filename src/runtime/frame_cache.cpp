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

#if PARLOX_FRAME_CACHE
constexpr std::size_t kFrameGrain = 64;
constexpr std::size_t kLargestKeptFrame = 4096;
constexpr std::size_t kFrameClasses = kLargestKeptFrame / kFrameGrain;
// Enough for the frames of a few requests in flight; a thread that only frees
// what another made (a consumer) keeps no more than this either.
constexpr std::size_t kKeptFrameBytesLimit = 32 * 1024;

struct FreeFrame {
    FreeFrame* next;
};

// Plain data, so that reaching it costs no initialisation check and it is
// still there while other thread-local objects are destroyed.
struct FrameLists {
    FreeFrame* free[kFrameClasses];
    std::size_t kept;
    bool armed;  // the thread's cleaner exists
    bool gone;   // the thread is ending: frames go straight back
};

thread_local FrameLists frame_lists{};

// Gives the kept frames back when the thread ends.
struct FrameListsCleaner {
    ~FrameListsCleaner() {
        FrameLists& lists = frame_lists;
        lists.gone = true;
        for (FreeFrame*& head : lists.free) {
            while (FreeFrame* f = head) {
                head = f->next;
                ::operator delete(f);
            }
        }
        lists.kept = 0;
    }
};

void arm_cleaner() {
    thread_local FrameListsCleaner cleaner;
    (void)cleaner;
}
#endif

}  // namespace

void* allocate_frame(std::size_t size) {
#if PARLOX_FRAME_CACHE
    if (size != 0 && size <= kLargestKeptFrame) {
        const std::size_t c = (size - 1) / kFrameGrain;
        FrameLists& lists = frame_lists;
        if (FreeFrame* f = lists.free[c]) {
            lists.free[c] = f->next;
            lists.kept -= (c + 1) * kFrameGrain;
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
        FrameLists& lists = frame_lists;
        if (!lists.gone && lists.kept + rounded <= kKeptFrameBytesLimit) {
            if (!lists.armed) {
                lists.armed = true;
                arm_cleaner();
            }
            auto* f = static_cast<FreeFrame*>(frame);
            f->next = lists.free[c];
            lists.free[c] = f;
            lists.kept += rounded;
            return;
        }
    }
#else
    (void)size;
#endif
    ::operator delete(frame);
}

std::size_t kept_frame_bytes() noexcept {
#if PARLOX_FRAME_CACHE
    return frame_lists.kept;
#else
    return 0;
#endif
}

}  // namespace parlox::runtime::detail
