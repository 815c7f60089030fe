#include "spectral_features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "silencegate/real_fft.hpp"
#include "silencegate/level.hpp"

namespace silencegate::detail {

namespace {

constexpr std::size_t kSpectrumSize = 2 * kVadFrameSamples;  // 512 points, 31.25 Hz apart
constexpr std::size_t kSpectrumBins = kSpectrumSize / 2 + 1;
constexpr std::size_t kHalf = kVadFrameSamples;
constexpr float kBinHz = static_cast<float>(kVadRate) / kSpectrumSize;
constexpr std::size_t kMinLag = kVadRate / 400;  // 400 Hz
constexpr std::size_t kMaxLag = kVadRate / 60;   // 60 Hz
// The cross spectrum of the halves holds every lag below 512 once.
static_assert(kMaxLag < kSpectrumSize);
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
constexpr double kMaxBandRatio = 1000.0;  // 30 dB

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
// The band's power bins, widened to whole fours, and the plain bins beside them.
constexpr std::size_t kPowerFrom = kBandBins.front().first / 4 * 4;
constexpr std::size_t kPowerTo = (kBandBins.back().last + 3) / 4 * 4;
constexpr std::size_t kPlainBins = kPowerTo + 4;
static_assert(kPowerFrom >= 1 && kPlainBins <= kSpectrumBins);

// frexp, in a few instructions for the normal numbers that the flatness's
// running product stays among; the library's for the rest.
double split_exponent(double x, int& exponent) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0 || biased == 0x7ff) return std::frexp(x, &exponent);
    exponent = biased - 1022;
    bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52);
    return std::bit_cast<double>(bits);
}

// y[n] = x[n] - 0.9 x[n - 1] over the window, y[0] = 0; the bulk in a count
// of four so that the compiler may run it four at a time.
void pre_emphasise(const float* __restrict x, float* __restrict y) {
    y[0] = 0.0f;
    constexpr std::size_t kBulk = (kSpectrumSize - 1) / 4 * 4;
    for (std::size_t n = 1; n < 1 + kBulk; ++n) y[n] = x[n] - kPitchPreEmphasis * x[n - 1];
    for (std::size_t n = 1 + kBulk; n < kSpectrumSize; ++n) y[n] = x[n] - kPitchPreEmphasis * x[n - 1];
}

static_assert(kSpectrumSize == kRealFftSize && kSpectrumBins == kRealFftBins);
static_assert((kSpectrumBins - 1) % 4 == 0);

float load1(const float* p) { return *p; }
void store1(float* p, float v) { *p = v; }

}  // namespace

// Both measures look at 512 samples, the previous frame and this one, but
// each frame is transformed only once: as the second half of its window
// (zero-padded to 512 points, which a shift of 256 turns into the first half
// of the next window by the sign of every odd bin), and everything else is
// worked out from the two halves' transforms. The Hann window becomes a
// three-bin sum over the plain spectrum, the pitch's pre-emphasis a factor
// per bin with two end corrections, and the autocorrelation one inverse
// transform of the halves' powers and their cross spectrum.
struct SpectralFeatures::Fft {
    RealFft transform;
    Bins first;   // the previous frame's transform
    Bins second;  // this frame's
    // 1 - 0.9 e^(-j 2 pi k / 512), its parts apart; (-1)^k.
    std::array<float, kSpectrumBins> emphasis_r{};
    std::array<float, kSpectrumBins> emphasis_i{};
    std::array<float, kSpectrumBins> sign{};
    std::array<float, kPlainBins> plain_r{};  // the window's spectrum before the Hann weights
    std::array<float, kPlainBins> plain_i{};
    std::array<float, kSpectrumBins> power{};
    Bins cross;
    std::array<float, kSpectrumSize> autocorrelation{};
    std::array<float, kSpectrumSize> emphasised{};        // the window pre-emphasised, its first sample 0
    std::array<double, kSpectrumSize + 1> energy_before{};  // energy of the first n samples

    Fft() {
        for (std::size_t k = 0; k < kSpectrumBins; ++k) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectrumSize);
            emphasis_r[k] = static_cast<float>(1.0 - kPitchPreEmphasis * std::cos(phase));
            emphasis_i[k] = static_cast<float>(-kPitchPreEmphasis * std::sin(phase));
            sign[k] = (k & 1) != 0 ? -1.0f : 1.0f;
        }
    }
};

SpectralFeatures::SpectralFeatures() : fft_(std::make_unique<Fft>()) {}
SpectralFeatures::~SpectralFeatures() = default;

void SpectralFeatures::reset() {
    window_.fill(0.0f);
    fft_->first = Bins{};
    fft_->second = Bins{};
    previous_transformed_ = true;
    smoothed_.fill(0.0f);
    floor_.fill(0.0f);
    floor_set_ = false;
}

// The transform of the window's second half, zero-padded.
void SpectralFeatures::transform_half() {
    Fft& f = *fft_;
    f.transform.forward_half(window_.data() + kHalf, f.second);
}

Features SpectralFeatures::next(std::span<const std::int16_t, kVadFrameSamples> frame) {
    Fft& f = *fft_;
    std::copy(window_.begin() + kHalf, window_.end(), window_.begin());
    int peak = 0;
    for (std::size_t i = 0; i < kVadFrameSamples; ++i) {
        window_[kHalf + i] = static_cast<float>(frame[i]) / 32768.0f;
        peak = std::max(peak, std::abs(static_cast<int>(frame[i])));
    }
    Features out;
    // Digital silence says nothing about the room: the floors keep what they know.
    if (peak < kSoundPeak) {
        previous_transformed_ = false;
        return out;
    }
    if (previous_transformed_) {
        f.first = f.second;  // a copy, cheaper than a swap; the second is made anew
    } else {
        // The frame before was silent and left untransformed: its half now.
        f.transform.forward_half(window_.data(), f.first);
    }
    transform_half();
    previous_transformed_ = true;
    out.sound = true;
    measure_spectrum(out);
    measure_periodicity(out);
    return out;
}

void SpectralFeatures::measure_spectrum(Features& out) {
    Fft& f = *fft_;
    // The window's bin k is first[k] + (-1)^k second[k]; Hann weighs it by
    // 1/2 and each neighbour by -1/4. Only the speech band's bins are wanted
    // (and a few beside them, for loops the compiler can run four at a time).
    for (std::size_t k = 0; k < kPlainBins; ++k) {
        f.plain_r[k] = f.first.r[k] + f.sign[k] * f.second.r[k];
        f.plain_i[k] = f.first.i[k] + f.sign[k] * f.second.i[k];
    }
    for (std::size_t k = kPowerFrom; k < kPowerTo; ++k) {
        const float re = 0.5f * f.plain_r[k] - 0.25f * (f.plain_r[k - 1] + f.plain_r[k + 1]);
        const float im = 0.5f * f.plain_i[k] - 0.25f * (f.plain_i[k - 1] + f.plain_i[k + 1]);
        f.power[k] = re * re + im * im;
    }

    double snr_product = 1.0;  // of each band's energy over its floor, kept within 1..1000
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

        snr_product *= std::clamp(static_cast<double>(std::max(energy, kMinFloor) / floor_[b]), 1.0, kMaxBandRatio);
        energy_sum += energy;
        floor_sum += floor_[b];
        const double over_floor = 1.0 / static_cast<double>(floor_[b]);
        for (std::size_t k = band.first; k < band.last; ++k) {
            const double white = static_cast<double>(f.power[k]) * over_floor + 1e-9;
            product *= white;
            white_sum += white;
            // A bin lies within about 1e-9..1e20, so eight of them stay inside a double.
            if (++white_bins % 8 == 0) {
                int moved = 0;
                product = split_exponent(product, moved);
                exponent += moved;
            }
        }
    }
    const double log_sum = std::log(product) + exponent * std::numbers::ln2;
    floor_set_ = true;
    out.mean_band_snr_db = static_cast<float>(10.0 * std::log10(snr_product) / static_cast<double>(kBands));
    const double speech_band_snr = 10.0 * std::log10(std::max(energy_sum, 1e-14) / floor_sum);
    out.speech_band_snr_db = std::clamp(static_cast<float>(speech_band_snr), 0.0f, kMaxBandSnrDb);
    // -10 log10 of the geometric over the arithmetic mean, without the exp.
    const double n = static_cast<double>(white_bins);
    const double flatness_db = 10.0 * std::log10(white_sum / n) - 10.0 * (log_sum / n) / std::numbers::ln10;
    out.flatness_db = static_cast<float>(std::min(flatness_db, 90.0));
}

void SpectralFeatures::measure_periodicity(Features& out) {
    Fft& f = *fft_;
    // The pre-emphasised window in time, its first sample 0, for the energies
    // of the stretches each lag compares.
    pre_emphasise(window_.data(), f.emphasised.data());
    // The running sum is four sums, one per quarter, side by side in
    // registers: one alone would wait on each step before it.
    constexpr std::size_t kQuarter = kSpectrumSize / 4;
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
    f.energy_before[0] = 0.0;
    for (std::size_t i = 0; i < kQuarter; ++i) {
        const double y0 = f.emphasised[i], y1 = f.emphasised[kQuarter + i];
        const double y2 = f.emphasised[2 * kQuarter + i], y3 = f.emphasised[3 * kQuarter + i];
        sum0 += y0 * y0;
        sum1 += y1 * y1;
        sum2 += y2 * y2;
        sum3 += y3 * y3;
        f.energy_before[i + 1] = sum0;
        f.energy_before[kQuarter + i + 1] = sum1;
        f.energy_before[2 * kQuarter + i + 1] = sum2;
        f.energy_before[3 * kQuarter + i + 1] = sum3;
    }
    const std::array<double, 3> sums{sum0, sum1, sum2};
    double offset = 0.0;
    for (std::size_t q = 1; q < 4; ++q) {
        offset += sums[q - 1];
        for (std::size_t i = 1; i <= kQuarter; ++i) f.energy_before[q * kQuarter + i] += offset;
    }

    // The halves pre-emphasised in frequency: for a half h whose sample
    // before is p, H (1 - 0.9 e^(-jw)) + 0.9 h[255] (-1)^k - 0.9 p. The
    // first half's first sample is 0 instead (as in time): less h[0] than
    // that, p aside. The bins below the top one in a loop the compiler can
    // run four at a time, the top one after it.
    const float first_end = window_[kHalf - 1], first_start = window_[0];
    const float second_end = window_[kSpectrumSize - 1];
    const float first_end_term = kPitchPreEmphasis * first_end;
    const float second_end_term = kPitchPreEmphasis * second_end;
    // Four bins at a time, each lane as one bin alone would be; the top bin after them.
    const auto cross = [&]<typename V>(std::size_t k, V (*load)(const float*), void (*store)(float*, V)) {
        const V sign = load(&f.sign[k]);
        const V er = load(&f.emphasis_r[k]), ei = load(&f.emphasis_i[k]);
        const V a_r = load(&f.first.r[k]), a_i = load(&f.first.i[k]), b_r = load(&f.second.r[k]), b_i = load(&f.second.i[k]);
        const V ar = a_r * er - a_i * ei + first_end_term * sign - first_start;
        const V ai = a_r * ei + a_i * er;
        const V br = b_r * er - b_i * ei + second_end_term * sign - first_end_term;
        const V bi = b_r * ei + b_i * er;
        // |A|^2 + |B|^2 + (-1)^k conj(A) B: each half with itself, and the
        // first with the second at the lags that cross the middle.
        store(&f.cross.r[k], ar * ar + ai * ai + br * br + bi * bi + sign * (ar * br + ai * bi));
        store(&f.cross.i[k], sign * (ar * bi - ai * br));
    };
    for (std::size_t k = 0; k + 1 < kSpectrumBins; k += 4) cross(k, simd::load4, simd::store4);
    cross(kSpectrumBins - 1, load1, store1);
    f.cross.i.front() = 0.0f;
    f.cross.i.back() = 0.0f;
    f.transform.inverse(f.cross, f.autocorrelation.data());
    // Lags past the middle wrap onto each half's own autocorrelation at
    // 512 - lag, a few products each: taken out again.
    for (std::size_t lag = kHalf + 1; lag <= kMaxLag; ++lag) {
        const std::size_t m = kSpectrumSize - lag;
        double wrapped = 0.0;
        for (std::size_t i = 0; i + m < kHalf; ++i) {
            wrapped += static_cast<double>(f.emphasised[i]) * f.emphasised[i + m] +
                       static_cast<double>(f.emphasised[kHalf + i]) * f.emphasised[kHalf + i + m];
        }
        f.autocorrelation[lag] -= static_cast<float>(wrapped * static_cast<double>(kSpectrumSize));
    }

    // The peak of r / sqrt(head * tail) is found by comparing r^2 / (head * tail)
    // across multiplied out, so only the winning lag pays a root and a division.
    // The one branch is on a win: rare, so the lags need not wait on the
    // comparisons before them. r |r| stands for r^2, so that an r below 0
    // cannot seem to win; one without energy is told apart where it would.
    constexpr double kPoints = static_cast<double>(kSpectrumSize);
    const double total = f.energy_before[kSpectrumSize];
    double best_r = 0.0;
    double best_square = 0.0;
    double best_energy = 1.0;
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const double r = f.autocorrelation[lag];
        const double square = r * std::fabs(r);
        // Energies of the two overlapping stretches that the lag compares.
        const double head = f.energy_before[kSpectrumSize - lag];
        const double tail = total - f.energy_before[lag];
        const double energy = head * tail;
        if (__builtin_expect(square * best_energy > best_square * energy, 0) &&
            energy * (kPoints * kPoints) > 1e-24) {
            best_r = r;
            best_square = square;
            best_energy = energy;
        }
    }
    out.periodicity = best_r > 0.0 ? static_cast<float>(best_r / (std::sqrt(best_energy) * kPoints)) : 0.0f;
}

}  // namespace silencegate::detail
