#pragma once

// WAV files the daemon does not write itself, built byte by byte.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace parlox::audio::testing {

struct WavSpec {
    std::uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::vector<std::uint8_t> data;
    // The data chunk's size field when it should lie about the bytes that follow.
    std::optional<std::uint32_t> declared_size;
    // A chunk before "data" that readers must skip.
    bool extra_chunk = false;
};

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

inline std::vector<std::uint8_t> make_wav(const WavSpec& s) {
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    put_u32(out, 0);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, s.format_tag);
    put_u16(out, s.channels);
    put_u32(out, s.rate);
    const std::uint16_t frame = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    put_u32(out, s.rate * frame);
    put_u16(out, frame);
    put_u16(out, s.bits);
    if (s.extra_chunk) {
        put_tag(out, "LIST");
        put_u32(out, 4);
        put_tag(out, "INFO");
    }
    put_tag(out, "data");
    put_u32(out, s.declared_size.value_or(static_cast<std::uint32_t>(s.data.size())));
    out.insert(out.end(), s.data.begin(), s.data.end());
    const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &riff, 4);
    return out;
}

inline std::vector<std::uint8_t> le_samples(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    for (auto v : samples) put_u16(out, static_cast<std::uint16_t>(v));
    return out;
}

// A repeatable mix of tones and noise across the whole 16-bit range.
inline std::vector<std::int16_t> test_signal(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::int16_t> out(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const int tone = static_cast<int>(((i * 37) % 400) * 40) - 8000;
        const int noise = static_cast<int>(x >> 20) - 2048;
        out[i] = static_cast<std::int16_t>(i % 997 == 0 ? (i % 2 ? 32767 : -32768) : tone + noise);
    }
    return out;
}

}  // namespace parlox::audio::testing
