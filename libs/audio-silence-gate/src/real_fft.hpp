// The speech detector's 512-point real transform, inlined into its one user;
// a header of its own so that a test can hold it to the direct transform.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace silencegate::detail {

// Real 512-point transforms by a complex 256-point one: four radix-4 passes,
// self-sorting, with the real and imaginary parts in arrays of their own so
// that the compiler can run the passes' loops four at a time. (A general
// library's transform took most of the detector's time.)
constexpr std::size_t kRealFftSize = 512;
constexpr std::size_t kRealFftBins = kRealFftSize / 2 + 1;
constexpr std::size_t kComplex = kRealFftSize / 2;
static_assert(kComplex == 256);
// The passes' twiddles one after another: 64, 16, 4 and 1 of each of three.
constexpr std::size_t kTwiddles = 64 + 16 + 4 + 1;

struct Complex {
    float r = 0.0f;
    float i = 0.0f;
};

class RealFft {
public:
    RealFft() {
        std::size_t at = 0;
        for (std::size_t length = kComplex; length >= 4; length /= 4) {
            for (std::size_t p = 0; p < length / 4; ++p) {
                for (std::size_t k = 0; k < 3; ++k) {
                    const double phase = -2.0 * std::numbers::pi * static_cast<double>((k + 1) * p) /
                                         static_cast<double>(length);
                    twiddle_r_[k][at + p] = static_cast<float>(std::cos(phase));
                    twiddle_i_[k][at + p] = static_cast<float>(std::sin(phase));
                }
            }
            at += length / 4;
        }
        for (std::size_t k = 0; k < kRealFftBins; ++k) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kRealFftSize);
            split_r_[k] = static_cast<float>(std::cos(phase));
            split_i_[k] = static_cast<float>(std::sin(phase));
        }
    }

    // The 257 bins of 256 samples followed by 256 zeros, unnormalised.
    void forward_half(const float* x, Complex* out) {
        // z[m] = x[2m] + i x[2m + 1], 0 from m = 128 on.
        for (std::size_t m = 0; m < kComplex / 2; ++m) {
            re_[m] = x[2 * m];
            im_[m] = x[2 * m + 1];
        }
        first_pass_of_half();
        other_passes();
        // X[k] = E[k] + W^k O[k], the even samples' transform E = (Z[k] +
        // conj Z[-k]) / 2 and the odd ones' O = (Z[k] - conj Z[-k]) / 2i.
        for (std::size_t k = 0; k < kComplex; ++k) {
            const std::size_t mirror = (kComplex - k) % kComplex;
            const float zr = re_[k], zi = im_[k], cr = re_[mirror], ci = -im_[mirror];
            const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
            const float odd_r = 0.5f * (zi - ci), odd_i = -0.5f * (zr - cr);
            const float wr = split_r_[k], wi = split_i_[k];
            out[k].r = er + (wr * odd_r - wi * odd_i);
            out[k].i = ei + (wr * odd_i + wi * odd_r);
        }
        out[kComplex] = Complex{re_[0] - im_[0], 0.0f};
    }

    // 512 real points from their 257 bins, unnormalised (512 times the mean).
    void inverse(const Complex* in, float* x) {
        // Z[k] = E[k] + i O[k] with E = X[k] + conj X[256 - k] and O = (X[k] -
        // conj X[256 - k]) W^-k, whose inverse holds x[2m] + i x[2m + 1]; made
        // as the conjugate of the forward transform of its conjugate.
        for (std::size_t k = 0; k < kComplex; ++k) {
            const float ar = in[k].r, ai = in[k].i, cr = in[kComplex - k].r, ci = -in[kComplex - k].i;
            const float er = ar + cr, ei = ai + ci, dr = ar - cr, di = ai - ci;
            const float wr = split_r_[k], wi = -split_i_[k];
            const float odd_r = dr * wr - di * wi, odd_i = dr * wi + di * wr;
            re_[k] = er - odd_i;
            im_[k] = -(ei + odd_r);
        }
        pass<1, 64>(re_.data(), im_.data(), spare_re_.data(), spare_im_.data(), 0);
        other_passes();
        for (std::size_t m = 0; m < kComplex; ++m) {
            x[2 * m] = re_[m];
            x[2 * m + 1] = -im_[m];
        }
    }

private:
    // One radix-4 pass over blocks of 4 M points at a stride of S, from
    // (sr, si) into (dr, di), its twiddles from `at` on.
    template <std::size_t S, std::size_t M>
    void pass(const float* __restrict sr, const float* __restrict si, float* __restrict dr, float* __restrict di,
              std::size_t at) const {
        for (std::size_t p = 0; p < M; ++p) {
            const float w1r = twiddle_r_[0][at + p], w1i = twiddle_i_[0][at + p];
            const float w2r = twiddle_r_[1][at + p], w2i = twiddle_i_[1][at + p];
            const float w3r = twiddle_r_[2][at + p], w3i = twiddle_i_[2][at + p];
            for (std::size_t q = 0; q < S; ++q) {
                const std::size_t a = q + S * p, b = a + S * M, c = b + S * M, d = c + S * M;
                const float apc_r = sr[a] + sr[c], apc_i = si[a] + si[c];
                const float amc_r = sr[a] - sr[c], amc_i = si[a] - si[c];
                const float bpd_r = sr[b] + sr[d], bpd_i = si[b] + si[d];
                const float bmd_r = sr[b] - sr[d], bmd_i = si[b] - si[d];
                // amc - i bmd, apc - bpd and amc + i bmd, each then turned by its twiddle
                const float y1r = amc_r + bmd_i, y1i = amc_i - bmd_r;
                const float y2r = apc_r - bpd_r, y2i = apc_i - bpd_i;
                const float y3r = amc_r - bmd_i, y3i = amc_i + bmd_r;
                const std::size_t o = q + S * 4 * p;
                dr[o] = apc_r + bpd_r;
                di[o] = apc_i + bpd_i;
                dr[o + S] = w1r * y1r - w1i * y1i;
                di[o + S] = w1r * y1i + w1i * y1r;
                dr[o + 2 * S] = w2r * y2r - w2i * y2i;
                di[o + 2 * S] = w2r * y2i + w2i * y2r;
                dr[o + 3 * S] = w3r * y3r - w3i * y3i;
                di[o + 3 * S] = w3r * y3i + w3i * y3r;
            }
        }
    }

    // The first pass, for an input whose second half is 0 (c = d = 0).
    void first_pass_of_half() {
        for (std::size_t p = 0; p < 64; ++p) {
            const float w1r = twiddle_r_[0][p], w1i = twiddle_i_[0][p];
            const float w2r = twiddle_r_[1][p], w2i = twiddle_i_[1][p];
            const float w3r = twiddle_r_[2][p], w3i = twiddle_i_[2][p];
            const float ar = re_[p], ai = im_[p], br = re_[p + 64], bi = im_[p + 64];
            const float y1r = ar + bi, y1i = ai - br;
            const float y2r = ar - br, y2i = ai - bi;
            const float y3r = ar - bi, y3i = ai + br;
            spare_re_[4 * p] = ar + br;
            spare_im_[4 * p] = ai + bi;
            spare_re_[4 * p + 1] = w1r * y1r - w1i * y1i;
            spare_im_[4 * p + 1] = w1r * y1i + w1i * y1r;
            spare_re_[4 * p + 2] = w2r * y2r - w2i * y2i;
            spare_im_[4 * p + 2] = w2r * y2i + w2i * y2r;
            spare_re_[4 * p + 3] = w3r * y3r - w3i * y3i;
            spare_im_[4 * p + 3] = w3r * y3i + w3i * y3r;
        }
    }

    // The three passes after the first, which left its result in the spare
    // arrays; the transform ends in re_ and im_, in order.
    void other_passes() {
        pass<4, 16>(spare_re_.data(), spare_im_.data(), re_.data(), im_.data(), 64);
        pass<16, 4>(re_.data(), im_.data(), spare_re_.data(), spare_im_.data(), 64 + 16);
        pass<64, 1>(spare_re_.data(), spare_im_.data(), re_.data(), im_.data(), 64 + 16 + 4);
    }

    std::array<std::array<float, kTwiddles>, 3> twiddle_r_{}, twiddle_i_{};  // W^p, W^2p, W^3p per pass
    std::array<float, kRealFftBins> split_r_{}, split_i_{};                 // e^(-2 pi i k / 512)
    std::array<float, kComplex> re_{}, im_{}, spare_re_{}, spare_im_{};
};

}  // namespace silencegate::detail
