// Real transforms of a power-of-two length, inlined into their users: the
// speech detector's frames, echo removal's frames and its correlation blocks.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

namespace silencegate {

namespace simd {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }
inline Float4 splat(float x) { return Float4{x, x, x, x}; }
// Lanes of a and b (4 to 7) picked into one vector.
template <int A, int B, int C, int D>
inline Float4 shuffle(Float4 a, Float4 b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, A, B, C, D);
#else
    return __builtin_shuffle(a, b, Int4{A, B, C, D});
#endif
}
inline Float4 reversed(Float4 v) { return shuffle<3, 2, 1, 0>(v, v); }
// p[4 j + row] = rows[row][j] for the 16 floats from p.
inline void store_transposed(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
    const Float4 t0 = shuffle<0, 4, 1, 5>(a, b), t1 = shuffle<2, 6, 3, 7>(a, b);
    const Float4 t2 = shuffle<0, 4, 1, 5>(c, d), t3 = shuffle<2, 6, 3, 7>(c, d);
    store4(p, shuffle<0, 1, 4, 5>(t0, t2));
    store4(p + 4, shuffle<2, 3, 6, 7>(t0, t2));
    store4(p + 8, shuffle<0, 1, 4, 5>(t1, t3));
    store4(p + 12, shuffle<2, 3, 6, 7>(t1, t3));
}

}  // namespace simd

// N / 2 + 1 bins, their real and imaginary parts apart.
template <std::size_t N>
struct BinsOf {
    std::array<float, N / 2 + 1> r{};
    std::array<float, N / 2 + 1> i{};
};

// Real N-point transforms by a complex N/2-point one: radix-4 passes (and a
// radix-2 one last where N/2 is not a power of 4), self-sorting, with the
// real and imaginary parts in arrays of their own and every loop four lanes
// wide. (A general library's transform took most of the time of the
// detector and of echo removal's frames.) Each lane does exactly what the
// one-at-a-time loop would, in the same order, so the results do not
// depend on the width. Large sizes belong on the heap.
template <std::size_t N>
class RealFftOf {
public:
    static constexpr std::size_t kComplex = N / 2;
    static constexpr std::size_t kBins = N / 2 + 1;
    static_assert(kComplex >= 16 && (kComplex & (kComplex - 1)) == 0);
    using Bins = BinsOf<N>;

    RealFftOf() {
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
        for (std::size_t k = 0; k < kBins; ++k) {
            const double phase = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(N);
            split_r_[k] = static_cast<float>(std::cos(phase));
            split_i_[k] = static_cast<float>(std::sin(phase));
        }
    }

    // The N / 2 + 1 bins of N samples, unnormalised.
    void forward(const float* x, Bins& out) {
        load_pairs(x, kComplex);
        first_pass<false>();
        split(other_passes(), out);
    }

    // The bins of N / 2 samples followed by N / 2 zeros, unnormalised.
    void forward_half(const float* x, Bins& out) {
        load_pairs(x, kComplex / 2);
        first_pass<true>();
        split(other_passes(), out);
    }

    // N real points from their bins, unnormalised (N times the mean).
    void inverse(const Bins& in, float* x) {
        using namespace simd;
        // Z[k] = E[k] + i O[k] with E = X[k] + conj X[N/2 - k] and O = (X[k] -
        // conj X[N/2 - k]) W^-k, whose inverse holds x[2m] + i x[2m + 1]; made
        // as the conjugate of the forward transform of its conjugate.
        for (std::size_t k = 0; k < kComplex; k += 4) {
            const Float4 ar = load4(&in.r[k]), ai = load4(&in.i[k]);
            const Float4 cr = reversed(load4(&in.r[kComplex - 3 - k])), ci = -reversed(load4(&in.i[kComplex - 3 - k]));
            const Float4 er = ar + cr, ei = ai + ci, dr = ar - cr, di = ai - ci;
            const Float4 wr = load4(&split_r_[k]), wi = -load4(&split_i_[k]);
            const Float4 odd_r = dr * wr - di * wi, odd_i = dr * wi + di * wr;
            store4(&re_[k], er - odd_i);
            store4(&im_[k], -(ei + odd_r));
        }
        first_pass<false>();
        const Result z = other_passes();
        for (std::size_t m = 0; m < kComplex; m += 4) {
            const Float4 r = load4(z.r + m), i = -load4(z.i + m);
            store4(x + 2 * m, shuffle<0, 4, 1, 5>(r, i));
            store4(x + 2 * m + 4, shuffle<2, 6, 3, 7>(r, i));
        }
    }

private:
    using Float4 = simd::Float4;
    // Room for a copy of Z[0] at N / 2 and for whole fours.
    using Buffer = std::array<float, kComplex + 4>;
    struct Result {
        float* r;
        float* i;
    };

    static constexpr std::size_t twiddle_count() {
        std::size_t n = 0;
        for (std::size_t length = kComplex; length >= 4; length /= 4) n += length / 4;
        return n;
    }

    // z[m] = x[2m] + i x[2m + 1] for the first `pairs` (a multiple of 4).
    void load_pairs(const float* x, std::size_t pairs) {
        using namespace simd;
        for (std::size_t m = 0; m < pairs; m += 4) {
            const Float4 lo = load4(x + 2 * m), hi = load4(x + 2 * m + 4);
            store4(&re_[m], shuffle<0, 2, 4, 6>(lo, hi));
            store4(&im_[m], shuffle<1, 3, 5, 7>(lo, hi));
        }
    }

    void split(Result z, Bins& out) {
        using namespace simd;
        // X[k] = E[k] + W^k O[k], the even samples' transform E = (Z[k] +
        // conj Z[-k]) / 2 and the odd ones' O = (Z[k] - conj Z[-k]) / 2i.
        // Z[-k] is Z[N/2 - k], and Z[0] also stands at N / 2, so that the
        // mirrored values of four bins are four in a row, reversed.
        z.r[kComplex] = z.r[0];
        z.i[kComplex] = z.i[0];
        for (std::size_t k = 0; k < kComplex; k += 4) {
            const Float4 zr = load4(z.r + k), zi = load4(z.i + k);
            const Float4 cr = reversed(load4(z.r + kComplex - 3 - k)), ci = -reversed(load4(z.i + kComplex - 3 - k));
            const Float4 er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
            const Float4 odd_r = 0.5f * (zi - ci), odd_i = -0.5f * (zr - cr);
            const Float4 wr = load4(&split_r_[k]), wi = load4(&split_i_[k]);
            store4(&out.r[k], er + (wr * odd_r - wi * odd_i));
            store4(&out.i[k], ei + (wr * odd_i + wi * odd_r));
        }
        out.r[kComplex] = z.r[0] - z.i[0];
        out.i[kComplex] = 0.0f;
    }

    // One radix-4 pass over blocks of 4 M points at a stride of S (a
    // multiple of 4), from (sr, si) into (dr, di), its twiddles from `at` on.
    template <std::size_t S, std::size_t M>
    void pass(const float* __restrict sr, const float* __restrict si, float* __restrict dr, float* __restrict di,
              std::size_t at) const {
        using namespace simd;
        static_assert(S % 4 == 0);
        for (std::size_t p = 0; p < M; ++p) {
            const Float4 w1r = splat(twiddle_r_[0][at + p]), w1i = splat(twiddle_i_[0][at + p]);
            const Float4 w2r = splat(twiddle_r_[1][at + p]), w2i = splat(twiddle_i_[1][at + p]);
            const Float4 w3r = splat(twiddle_r_[2][at + p]), w3i = splat(twiddle_i_[2][at + p]);
            for (std::size_t q = 0; q < S; q += 4) {
                const std::size_t a = q + S * p, b = a + S * M, c = b + S * M, d = c + S * M;
                const Float4 apc_r = load4(sr + a) + load4(sr + c), apc_i = load4(si + a) + load4(si + c);
                const Float4 amc_r = load4(sr + a) - load4(sr + c), amc_i = load4(si + a) - load4(si + c);
                const Float4 bpd_r = load4(sr + b) + load4(sr + d), bpd_i = load4(si + b) + load4(si + d);
                const Float4 bmd_r = load4(sr + b) - load4(sr + d), bmd_i = load4(si + b) - load4(si + d);
                // amc - i bmd, apc - bpd and amc + i bmd, each then turned by its twiddle
                const Float4 y1r = amc_r + bmd_i, y1i = amc_i - bmd_r;
                const Float4 y2r = apc_r - bpd_r, y2i = apc_i - bpd_i;
                const Float4 y3r = amc_r - bmd_i, y3i = amc_i + bmd_r;
                const std::size_t o = q + S * 4 * p;
                store4(dr + o, apc_r + bpd_r);
                store4(di + o, apc_i + bpd_i);
                store4(dr + o + S, w1r * y1r - w1i * y1i);
                store4(di + o + S, w1r * y1i + w1i * y1r);
                store4(dr + o + 2 * S, w2r * y2r - w2i * y2i);
                store4(di + o + 2 * S, w2r * y2i + w2i * y2r);
                store4(dr + o + 3 * S, w3r * y3r - w3i * y3i);
                store4(di + o + 3 * S, w3r * y3i + w3i * y3r);
            }
        }
    }

    // The last pass where N / 2 is twice a power of 4: blocks of 2 points at
    // a stride of S, whose twiddle is 1.
    template <std::size_t S>
    static void radix2_pass(const float* __restrict sr, const float* __restrict si, float* __restrict dr,
                            float* __restrict di) {
        using namespace simd;
        for (std::size_t q = 0; q < S; q += 4) {
            const Float4 ar = load4(sr + q), ai = load4(si + q), br = load4(sr + q + S), bi = load4(si + q + S);
            store4(dr + q, ar + br);
            store4(di + q, ai + bi);
            store4(dr + q + S, ar - br);
            store4(di + q + S, ai - bi);
        }
    }

    // The first pass (stride 1, N / 8 blocks) from re_ and im_ into the
    // spare arrays, four blocks at a time: their outputs lie side by side, so
    // each four are stored transposed. With `half`, the input's second half
    // is 0 (c = d = 0) and left out.
    template <bool half>
    void first_pass() {
        using namespace simd;
        constexpr std::size_t kQuarter = kComplex / 4;
        for (std::size_t p = 0; p < kQuarter; p += 4) {
            const Float4 w1r = load4(&twiddle_r_[0][p]), w1i = load4(&twiddle_i_[0][p]);
            const Float4 w2r = load4(&twiddle_r_[1][p]), w2i = load4(&twiddle_i_[1][p]);
            const Float4 w3r = load4(&twiddle_r_[2][p]), w3i = load4(&twiddle_i_[2][p]);
            Float4 y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
            const Float4 ar = load4(&re_[p]), ai = load4(&im_[p]);
            const Float4 br = load4(&re_[p + kQuarter]), bi = load4(&im_[p + kQuarter]);
            if constexpr (half) {
                y0r = ar + br;
                y0i = ai + bi;
                y1r = ar + bi;
                y1i = ai - br;
                y2r = ar - br;
                y2i = ai - bi;
                y3r = ar - bi;
                y3i = ai + br;
            } else {
                const Float4 cr = load4(&re_[p + 2 * kQuarter]), ci = load4(&im_[p + 2 * kQuarter]);
                const Float4 dr = load4(&re_[p + 3 * kQuarter]), di = load4(&im_[p + 3 * kQuarter]);
                const Float4 apc_r = ar + cr, apc_i = ai + ci, amc_r = ar - cr, amc_i = ai - ci;
                const Float4 bpd_r = br + dr, bpd_i = bi + di, bmd_r = br - dr, bmd_i = bi - di;
                y0r = apc_r + bpd_r;
                y0i = apc_i + bpd_i;
                y1r = amc_r + bmd_i;
                y1i = amc_i - bmd_r;
                y2r = apc_r - bpd_r;
                y2i = apc_i - bpd_i;
                y3r = amc_r - bmd_i;
                y3i = amc_i + bmd_r;
            }
            store_transposed(&spare_re_[4 * p], y0r, w1r * y1r - w1i * y1i, w2r * y2r - w2i * y2i,
                             w3r * y3r - w3i * y3i);
            store_transposed(&spare_im_[4 * p], y0i, w1r * y1i + w1i * y1r, w2r * y2i + w2i * y2r,
                             w3r * y3i + w3i * y3r);
        }
    }

    // The passes from stride S on, from (sr, si), the next into (dr, di),
    // their twiddles from `at` on; where the transform ends.
    template <std::size_t S>
    Result passes_from(float* sr, float* si, float* dr, float* di, std::size_t at) {
        constexpr std::size_t kLength = kComplex / S;
        if constexpr (kLength == 1) {
            return Result{sr, si};
        } else if constexpr (kLength == 2) {
            radix2_pass<S>(sr, si, dr, di);
            return Result{dr, di};
        } else {
            pass<S, kLength / 4>(sr, si, dr, di, at);
            return passes_from<4 * S>(dr, di, sr, si, at + kLength / 4);
        }
    }

    // The passes after the first, which left its result in the spare arrays.
    Result other_passes() {
        return passes_from<4>(spare_re_.data(), spare_im_.data(), re_.data(), im_.data(), kComplex / 4);
    }

    std::array<std::array<float, twiddle_count()>, 3> twiddle_r_{}, twiddle_i_{};  // W^p, W^2p, W^3p per pass
    std::array<float, kBins> split_r_{}, split_i_{};                               // e^(-2 pi i k / N)
    Buffer re_{}, im_{}, spare_re_{}, spare_im_{};
};

// The 512-point transform of 16 ms frames.
constexpr std::size_t kRealFftSize = 512;
constexpr std::size_t kRealFftBins = kRealFftSize / 2 + 1;
using RealFft = RealFftOf<kRealFftSize>;
using Bins = BinsOf<kRealFftSize>;

}  // namespace silencegate
