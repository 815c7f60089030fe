#include "spectral_features.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "silencegate/level.hpp"

namespace silencegate::detail {

namespace {

constexpr std::size_t kSpectrumSize = 2 * kVadFrameSamples;  // 512 points, 31.25 Hz apart
constexpr std::size_t kSpectrumBins = kSpectrumSize / 2 + 1;
constexpr float kBinHz = static_cast<float>(kVadRate) / kSpectrumSize;
constexpr std::size_t kMinLag = kVadRate / 400;  // 400 Hz
constexpr std::size_t kMaxLag = kVadRate / 60;   // 60 Hz
// A circular autocorrelation of the zero-padded 512 samples equals the linear
// one at every lag up to its length less 512, so any length from 512 + kMaxLag
// serves. 810 = 2 * 3^4 * 5 is the quickest such length for kissfft, about a
// third faster than 1024.
constexpr std::size_t kPitchSize = 810;
static_assert(kPitchSize >= kSpectrumSize + kMaxLag && kPitchSize % 2 == 0);
constexpr float kPitchPreEmphasis = 0.9f;

// Bark-like bands over the speech band, 200 to 4000 Hz.
constexpr std::array<float, kBands + 1> kBandEdgesHz = {200,  300,  400,  510,  630,  770,  920,  1080, 1270,
                                                       1480, 1720, 2000, 2320, 2700, 3150, 3700, 4000};
// Smoothing of the band energies that the floor follows, per frame.
constexpr float kFloorSmoothing = 0.5f;
// The floor rises 6 dB a second (16 ms frames) and drops at once.
constexpr float kFloorRise = 1.0222f;
constexpr float kMinFloor = 1e-14f;
constexpr float kMaxBandSnrDb = 30.0f;

struct Band {
    std::size_t first = 0;  // bins [first, last)
    std::size_t last = 0;
};

constexpr std::array<Band, kBands> make_bands() {
    std::array<Band, kBands> bands{};
    for (std::size_t b = 0; b < kBands; ++b) {
        std::size_t first = 0;
        while (static_cast<float>(first) * kBinHz < kBandEdgesHz[b]) ++first;
        std::size_t last = first;
        const bool top = b + 1 == kBands;
        while (static_cast<float>(last) * kBinHz < kBandEdgesHz[b + 1] ||
               (top && static_cast<float>(last) * kBinHz == kBandEdgesHz[b + 1])) {
            ++last;
        }
        bands[b] = Band{first, last};
    }
    return bands;
}

constexpr std::array<Band, kBands> kBandBins = make_bands();

struct FftFree {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftConfig = std::unique_ptr<kiss_fftr_state, FftFree>;

FftConfig fft_config(std::size_t points, bool inverse) {
    FftConfig cfg(kiss_fftr_alloc(static_cast<int>(points), inverse ? 1 : 0, nullptr, nullptr));
    if (!cfg) std::abort();  // a few kilobytes at construction
    return cfg;
}

}  // namespace

struct SpectralFeatures::Fft {
    FftConfig spectrum = fft_config(kSpectrumSize, false);
    FftConfig pitch_forward = fft_config(kPitchSize, false);
    FftConfig pitch_inverse = fft_config(kPitchSize, true);
    std::array<float, kSpectrumSize> hann{};
    std::array<float, kSpectrumSize> windowed{};
    std::array<kiss_fft_cpx, kSpectrumBins> bins{};
    std::array<float, kSpectrumBins> power{};
    std::array<float, kPitchSize> padded{};
    std::array<kiss_fft_cpx, kPitchSize / 2 + 1> pitch_bins{};
    std::array<float, kPitchSize> autocorrelation{};
    std::array<double, kSpectrumSize + 1> energy_before{};  // energy of the first n samples

    Fft() {
        // Only the first kSpectrumSize points are ever written: the padding stays zero.
        padded.fill(0.0f);
        for (std::size_t n = 0; n < kSpectrumSize; ++n) {
            hann[n] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) /
                                             static_cast<float>(kSpectrumSize));
        }
    }
};

SpectralFeatures::SpectralFeatures() : fft_(std::make_unique<Fft>()) {}
SpectralFeatures::~SpectralFeatures() = default;

void SpectralFeatures::reset() {
    window_.fill(0.0f);
    smoothed_.fill(0.0f);
    floor_.fill(0.0f);
    floor_set_ = false;
}

Features SpectralFeatures::next(std::span<const std::int16_t, kVadFrameSamples> frame) {
    std::copy(window_.begin() + kVadFrameSamples, window_.end(), window_.begin());
    int peak = 0;
    for (std::size_t i = 0; i < kVadFrameSamples; ++i) {
        window_[kVadFrameSamples + i] = static_cast<float>(frame[i]) / 32768.0f;
        peak = std::max(peak, std::abs(static_cast<int>(frame[i])));
    }
    Features out;
    // Digital silence says nothing about the room: the floors keep what they know.
    if (peak < kSoundPeak) return out;
    out.sound = true;
    measure_spectrum(out);
    measure_periodicity(out);
    return out;
}

void SpectralFeatures::measure_spectrum(Features& out) {
    Fft& f = *fft_;
    for (std::size_t n = 0; n < kSpectrumSize; ++n) f.windowed[n] = window_[n] * f.hann[n];
    kiss_fftr(f.spectrum.get(), f.windowed.data(), f.bins.data());
    for (std::size_t k = 0; k < kSpectrumBins; ++k) f.power[k] = f.bins[k].r * f.bins[k].r + f.bins[k].i * f.bins[k].i;

    float snr_sum = 0.0f;
    double energy_sum = 0.0, floor_sum = 0.0;
    // The flatness needs only the log of the product of the whitened bins: a
    // running product, kept in range by moving its exponent out, and one log.
    double product = 1.0;
    int exponent = 0;
    double white_sum = 0.0;
    std::size_t white_bins = 0;
    for (std::size_t b = 0; b < kBands; ++b) {
        const Band band = kBandBins[b];
        float energy = 0.0f;
        for (std::size_t k = band.first; k < band.last; ++k) energy += f.power[k];
        energy /= static_cast<float>(band.last - band.first);

        smoothed_[b] = floor_set_ ? kFloorSmoothing * smoothed_[b] + (1.0f - kFloorSmoothing) * energy : energy;
        floor_[b] = std::max(floor_set_ ? std::min(floor_[b] * kFloorRise, smoothed_[b]) : smoothed_[b], kMinFloor);

        const float snr = 10.0f * std::log10(std::max(energy, kMinFloor) / floor_[b]);
        snr_sum += std::clamp(snr, 0.0f, kMaxBandSnrDb);
        energy_sum += energy;
        floor_sum += floor_[b];
        for (std::size_t k = band.first; k < band.last; ++k) {
            const double white = static_cast<double>(f.power[k]) / floor_[b] + 1e-9;
            product *= white;
            white_sum += white;
            // A bin lies within about 1e-9..1e20, so eight of them stay inside a double.
            if (++white_bins % 8 == 0) {
                int moved = 0;
                product = std::frexp(product, &moved);
                exponent += moved;
            }
        }
    }
    const double log_sum = std::log(product) + exponent * std::numbers::ln2;
    floor_set_ = true;
    out.mean_band_snr_db = snr_sum / static_cast<float>(kBands);
    const double speech_band_snr = 10.0 * std::log10(std::max(energy_sum, 1e-14) / floor_sum);
    out.speech_band_snr_db = std::clamp(static_cast<float>(speech_band_snr), 0.0f, kMaxBandSnrDb);
    const double n = static_cast<double>(white_bins);
    const double flatness = std::exp(log_sum / n) / (white_sum / n);
    out.flatness_db = static_cast<float>(-10.0 * std::log10(std::max(flatness, 1e-9)));
}

void SpectralFeatures::measure_periodicity(Features& out) {
    Fft& f = *fft_;
    // The running sum stays in a register: read back from the array, each
    // step would wait on the store of the one before.
    double energy = 0.0;
    f.energy_before[0] = 0.0;
    for (std::size_t n = 0; n < kSpectrumSize; ++n) {
        const float y = n == 0 ? 0.0f : window_[n] - kPitchPreEmphasis * window_[n - 1];
        f.padded[n] = y;
        energy += static_cast<double>(y) * y;
        f.energy_before[n + 1] = energy;
    }
    kiss_fftr(f.pitch_forward.get(), f.padded.data(), f.pitch_bins.data());
    for (auto& bin : f.pitch_bins) {
        bin.r = bin.r * bin.r + bin.i * bin.i;
        bin.i = 0.0f;
    }
    kiss_fftri(f.pitch_inverse.get(), f.pitch_bins.data(), f.autocorrelation.data());

    // The peak of r / sqrt(head * tail) is found by comparing r^2 / (head * tail)
    // across multiplied out, so only the winning lag pays a root and a division.
    constexpr double kPoints = static_cast<double>(kPitchSize);
    const double total = f.energy_before[kSpectrumSize];
    double best_r = 0.0;
    double best_energy = 1.0;
    bool found = false;
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const double r = f.autocorrelation[lag];
        if (r <= 0.0) continue;  // never above a peak of 0
        // Energies of the two overlapping stretches that the lag compares.
        const double head = f.energy_before[kSpectrumSize - lag];
        const double tail = total - f.energy_before[lag];
        const double energy = head * tail;
        if (energy * (kPoints * kPoints) <= 1e-24) continue;
        if (!found || r * r * best_energy > best_r * best_r * energy) {
            best_r = r;
            best_energy = energy;
            found = true;
        }
    }
    out.periodicity = found ? static_cast<float>(best_r / (std::sqrt(best_energy) * kPoints)) : 0.0f;
}

}  // namespace silencegate::detail
