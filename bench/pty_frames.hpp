// What the key-to-frame benchmarks share: a marker the program under test
// writes after each frame, reading a pty up to the next marker, and the
// latency samples' median and p99 as counters.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

inline constexpr std::string_view frame_marker = "\x1b]7777;frame\x07";

// Reads from the pty until a frame marker arrives (10 s at most).
inline bool read_frame(int master, std::string& pending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (const auto at = pending.find(frame_marker); at != std::string::npos) {
            pending.erase(0, at + frame_marker.size());
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char bytes[65536];
        const ssize_t n = ::read(master, bytes, sizeof bytes);
        if (n <= 0) return false;
        pending.append(bytes, static_cast<std::size_t>(n));
    }
}

// Samples in microseconds.
inline void report_latency(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace bench
