/*
 * Answers uploaded WAV audio with JSON derived from where the audio is loud. Both reply functions
 * refuse a request without a usable file part with status 400, then turn each stretch found by
 * loud_stretches into one object of the "segments" array. One adds rotating speaker labels, the
 * other adds texts supplied by the test.
 */
#include "support/diarization_fake.hpp"

#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace parlox::testing {

namespace {

// The WAV header is skipped unread: the data is taken as 16-bit little-endian mono at this rate,
// and other formats would give wrong times.
constexpr std::size_t kRate = 16000;
constexpr int kLoud = 500;

const FakeHttpServer::Part* file_part(const FakeHttpServer::Request& request) {
    for (const auto& p : request.parts) {
        // The size check keeps the subtraction of the 44 header bytes in loud_stretches from
        // wrapping around.
        if (p.name == "file" && p.data.size() >= 44) return &p;
    }
    return nullptr;
}

}  // namespace

std::vector<std::pair<double, double>> loud_stretches(const FakeHttpServer::Request& request, unsigned gap_ms) {
    std::vector<std::pair<double, double>> out;
    const FakeHttpServer::Part* file = file_part(request);
    if (!file) return out;
    const std::string& d = file->data;
    const std::size_t samples = (d.size() - 44) / 2;
    const auto at = [&](std::size_t k) {
        const auto lo = static_cast<unsigned char>(d[44 + 2 * k]);
        const auto hi = static_cast<unsigned char>(d[45 + 2 * k]);
        // The cast to int16_t restores the sign: bytes 0x0C 0xFE form 0xFE0C, which is -500 and
        // counts as 500. Widening to int first lets -32768 become 32768.
        return std::abs(static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))));
    };
    const std::size_t gap = gap_ms * kRate / 1000;
    for (std::size_t i = 0; i < samples;) {
        if (at(i) < kLoud) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t last = i;
        // Runs on until `gap` samples have passed since the last loud one; 400 ms is 6400 samples.
        // The quiet tail is left out of the stretch, so loud samples 0 to 15999 give (0.0, 1.0).
        for (; i < samples && i - last < gap; ++i) {
            if (at(i) >= kLoud) last = i;
        }
        out.emplace_back(static_cast<double>(start) / kRate, static_cast<double>(last + 1) / kRate);
    }
    return out;
}

FakeHttpServer::Reply energy_turns_reply(const FakeHttpServer::Request& request, std::size_t voices,
                                         unsigned gap_ms) {
    if (!file_part(request)) return {400, {}, "text/plain", "no file part"};
    std::string turns;
    std::size_t n = 0;
    for (const auto& [start, end] : loud_stretches(request, gap_ms)) {
        if (!turns.empty()) turns += ",";
        // With two voices the labels run 00, 01, 00 and so on. `voices` is a divisor and must not
        // be zero.
        turns += fmt::format(R"({{"start": {:.3f}, "end": {:.3f}, "speaker": "SPEAKER_{:02}"}})", start, end,
                             n++ % voices);
    }
    return {200, {}, "application/json", R"({"segments": [)" + turns + "]}"};
}

FakeHttpServer::Reply energy_segments_reply(const FakeHttpServer::Request& request,
                                            const std::vector<std::string>& texts, unsigned gap_ms) {
    if (!file_part(request)) return {400, {}, "text/plain", "no file part"};
    std::string segments;
    std::size_t n = 0;
    for (const auto& [start, end] : loud_stretches(request, gap_ms)) {
        if (!segments.empty()) segments += ",";
        // With two texts and four stretches the indexes are 0, 1, 1, 1. The text goes into the
        // JSON unescaped, so it must not contain quotes or backslashes.
        const std::string& text = texts.empty() ? std::string() : texts[std::min(n++, texts.size() - 1)];
        segments += fmt::format(R"({{"start": {:.3f}, "end": {:.3f}, "text": "{}"}})", start, end, text);
    }
    return {200, {}, "application/json", R"({"segments": [)" + segments + "]}"};
}

}  // namespace parlox::testing
