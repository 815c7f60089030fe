/*
 * Fills a buffer from the system's random source and, when that reports an error other than an
 * interrupt, finishes it with bytes mixed from the clock and a call counter.
 */
#include "agent/random_bytes.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace parlox::agent {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void fill_from_clock(std::span<std::uint8_t> out) {
    // A per-process counter keeps two fills within one clock tick apart.
    static std::atomic<std::uint64_t> calls{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t state = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
                          (calls.fetch_add(1) << 48);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // One state yields eight bytes, lowest first: of ten bytes, eight come from the first
        // state and two from the next.
        if (i % 8 == 0) state = splitmix64(state);
        out[i] = static_cast<std::uint8_t>(state >> (8 * (i % 8)));
    }
}

}  // namespace

void fill_random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A call may return fewer bytes than asked for, so each round asks for what is still open.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Bytes already received stay in place.
            fill_from_clock(out.subspan(filled));
            return;
        }
    }
}

}  // namespace parlox::agent
