// Our own 512-point real transform against the transform written out
// directly in doubles, on signals that reach every bin and pass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "silencegate/real_fft.hpp"

namespace silencegate {
namespace {

using Direct = std::vector<std::complex<double>>;

// The 257 bins of 512 real samples, summed as the definition says.
Direct direct_forward(const std::array<float, kRealFftSize>& x) {
    Direct out(kRealFftBins);
    for (std::size_t k = 0; k < kRealFftBins; ++k) {
        for (std::size_t n = 0; n < kRealFftSize; ++n) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k * n % kRealFftSize) / kRealFftSize;
            out[k] += static_cast<double>(x[n]) * std::polar(1.0, phase);
        }
    }
    return out;
}

struct Signal {
    const char* name;
    std::function<float(std::size_t)> at;  // sample n of the first 256
};

const std::vector<Signal>& signals() {
    static const std::vector<Signal> all = {
        {"an impulse at 0", [](std::size_t n) { return n == 0 ? 1.0f : 0.0f; }},
        {"an impulse at 255", [](std::size_t n) { return n == 255 ? 1.0f : 0.0f; }},
        {"a constant", [](std::size_t) { return 0.5f; }},
        {"the highest frequency", [](std::size_t n) { return n % 2 ? -1.0f : 1.0f; }},
        {"a tone between bins", [](std::size_t n) { return static_cast<float>(std::sin(0.3711 * n)); }},
        {"noise", [](std::size_t n) {
             std::uint32_t z = static_cast<std::uint32_t>(n) * 2654435761u + 12345u;
             z ^= z >> 15;
             z *= 2246822519u;
             z ^= z >> 13;
             return static_cast<float>(z % 20001) / 10000.0f - 1.0f;
         }},
    };
    return all;
}

void expect_direct_transform(const Bins& got, const std::array<float, kRealFftSize>& x) {
    const Direct want = direct_forward(x);
    double scale = 1.0;
    for (const auto& w : want) scale = std::max(scale, std::abs(w));
    for (std::size_t k = 0; k < kRealFftBins; ++k) {
        EXPECT_NEAR(got.r[k], want[k].real(), 1e-5 * scale) << "bin " << k;
        EXPECT_NEAR(got.i[k], want[k].imag(), 1e-5 * scale) << "bin " << k;
    }
    EXPECT_EQ(got.i[0], 0.0f);
    EXPECT_EQ(got.i[kRealFftBins - 1], 0.0f);
}

TEST(RealFft, TheForwardHalfIsTheDirectTransformOfTheZeroPaddedHalf) {
    RealFft fft;
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        std::array<float, kRealFftSize> padded{};
        std::array<float, kRealFftSize / 2> half{};
        for (std::size_t n = 0; n < half.size(); ++n) padded[n] = half[n] = s.at(n);
        Bins got;
        fft.forward_half(half.data(), got);
        expect_direct_transform(got, padded);
    }
}

TEST(RealFft, TheForwardIsTheDirectTransformOfAllItsPoints) {
    RealFft fft;
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        // The second half differs from the first, so that a transform that
        // mixed up or dropped either would show.
        std::array<float, kRealFftSize> x{};
        for (std::size_t n = 0; n < x.size(); ++n) x[n] = n < 256 ? s.at(n) : -0.5f * s.at(511 - n);
        Bins got;
        fft.forward(x.data(), got);
        expect_direct_transform(got, x);
    }
}

TEST(RealFft, TheInverseGivesBack512TimesTheSignal) {
    RealFft fft;
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        // A whole 512-point signal: the inverse sees every bin, not only a
        // zero-padded half's.
        std::array<float, kRealFftSize> x{};
        for (std::size_t n = 0; n < x.size(); ++n) x[n] = s.at(n % 256) * (n < 256 ? 1.0f : -0.5f);
        const Direct spectrum = direct_forward(x);
        Bins bins;
        for (std::size_t k = 0; k < kRealFftBins; ++k) {
            bins.r[k] = static_cast<float>(spectrum[k].real());
            bins.i[k] = static_cast<float>(spectrum[k].imag());
        }
        std::array<float, kRealFftSize> back{};
        fft.inverse(bins, back.data());
        for (std::size_t n = 0; n < x.size(); ++n) {
            EXPECT_NEAR(back[n], 512.0 * x[n], 1e-3) << "sample " << n;
        }
    }
}

// The correlation size, whose complex half is not a power of 4 and ends in a
// radix-2 pass: a few bins against their direct sums, and the way back.
TEST(RealFft, TheLargeTransformHasTheDirectBinsAndComesBack) {
    constexpr std::size_t kSize = 262'144;
    using Fft = RealFftOf<kSize>;
    const auto fft = std::make_unique<Fft>();
    const auto bins = std::make_unique<Fft::Bins>();
    std::vector<float> x(kSize), back(kSize);
    const Signal& noise = signals().back();
    // Noise with a tone and a step, so that no bin is left near zero by chance.
    for (std::size_t n = 0; n < kSize; ++n) {
        x[n] = noise.at(n * 7 + 3) + 0.25f * static_cast<float>(std::sin(0.0123 * static_cast<double>(n))) +
               (n < kSize / 3 ? 0.1f : 0.0f);
    }
    fft->forward(x.data(), *bins);
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{513},
                          std::size_t{65'536}, std::size_t{98'765}, std::size_t{131'071}, std::size_t{131'072}}) {
        std::complex<double> want = 0.0;
        for (std::size_t n = 0; n < kSize; ++n) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k * n % kSize) / kSize;
            want += static_cast<double>(x[n]) * std::polar(1.0, phase);
        }
        // Float rounding grows with the sum: sqrt(N) times the samples' size.
        EXPECT_NEAR(bins->r[k], want.real(), 0.5) << "bin " << k;
        EXPECT_NEAR(bins->i[k], want.imag(), 0.5) << "bin " << k;
    }
    EXPECT_EQ(bins->i[0], 0.0f);
    EXPECT_EQ(bins->i[kSize / 2], 0.0f);
    fft->inverse(*bins, back.data());
    double worst = 0.0;
    for (std::size_t n = 0; n < kSize; ++n) worst = std::max(worst, std::abs(back[n] / static_cast<double>(kSize) - x[n]));
    EXPECT_LT(worst, 1e-5);
}

}  // namespace
}  // namespace silencegate
