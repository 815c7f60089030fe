#include "support/diarization_fake.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace parlox::testing {

FakeHttpServer::Reply energy_turns_reply(const FakeHttpServer::Request& request, std::size_t voices,
                                         unsigned gap_ms) {
    const FakeHttpServer::Part* file = nullptr;
    for (const auto& p : request.parts) {
        if (p.name == "file") file = &p;
    }
    if (!file || file->data.size() < 44) return {400, {}, "text/plain", "no file part"};
    constexpr std::size_t kRate = 16000;
    constexpr int kLoud = 500;
    const std::size_t samples = (file->data.size() - 44) / 2;
    const std::size_t gap = gap_ms * kRate / 1000;
    std::string turns;
    std::size_t turn = 0;
    std::size_t i = 0;
    while (i < samples) {
        const auto at = [&](std::size_t k) {
            const auto lo = static_cast<unsigned char>(file->data[44 + 2 * k]);
            const auto hi = static_cast<unsigned char>(file->data[45 + 2 * k]);
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        };
        if (std::abs(at(i)) < kLoud) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t last = i;
        for (; i < samples && i - last < gap; ++i) {
            if (std::abs(at(i)) >= kLoud) last = i;
        }
        if (!turns.empty()) turns += ",";
        turns += fmt::format(R"({{"start": {:.3f}, "end": {:.3f}, "speaker": "SPEAKER_{:02}"}})",
                             static_cast<double>(start) / kRate, static_cast<double>(last + 1) / kRate,
                             turn++ % voices);
    }
    return {200, {}, "application/json", R"({"segments": [)" + turns + "]}"};
}

}  // namespace parlox::testing
