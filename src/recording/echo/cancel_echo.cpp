#include "recording/echo/cancel_echo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "audio/wav_writer.hpp"
#include "log/log.hpp"
#include "recording/echo/echo_passes.hpp"
#include "recording/echo/track_reader.hpp"
#include "silencegate/real_fft.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace parlox::recording::echo {

namespace {

constexpr const char* kEchoCancelEchoLog = "parlox::recording::echo";

constexpr std::uint64_t kLagBlock = 160'000;  // 10 s
constexpr std::size_t kCorrelationSize = 262'144;
constexpr std::int64_t kLagBelow = 4'000;
constexpr std::int64_t kLagAbove = 8'000;
constexpr double kSilentMeanSquare = 0.000009;
constexpr double kAcceptScore = 12.0;
// A block's peak stands for an echo only when blocks near it peak at the
// same lag, give or take the clock drift between them: two voices that
// never reach the mic peak too (a pitch or a rhythm in common), now here,
// now there. A track of one analysed block has nothing to agree with; its
// peak must then stand far above what such voices reach.
constexpr std::size_t kAgreeWithin = 3;          // peaks to each side, silent blocks between them aside,
constexpr std::uint64_t kAgreeBlocks = 6;        // at most this many blocks away,
constexpr std::uint64_t kNearBlocks = 2;         // one of them this close
constexpr double kAgreeSamples = 16.0;           // plus the drift below per block apart
constexpr double kAgreeDriftPerBlock = 100.0;    // 625 ppm
constexpr std::size_t kAgreeingBlocks = 2;
constexpr double kLoneScore = 40.0;
constexpr std::size_t kRecentLags = 5;
constexpr std::size_t kLevelBins = 4'000;             // 0.1 dB from -300 dB
constexpr double kFarEndQuantile = 0.7;
constexpr std::size_t kHistory = 12;
constexpr float kHistoryDecay = 0.7f;
constexpr std::size_t kRatioBins = 600;  // 0.5 dB from -150 dB
constexpr float kOverSubtraction = 3.0f;
constexpr std::size_t kSpeechFirstBin = 9;
constexpr std::size_t kSpeechLastBin = 107;
constexpr double kNearEndRatioDb = 10.0;
constexpr double kNearEndResidualDb = -60.0;

// The correlation's transform: 4 MB of tables and buffers, on the heap.
using CorrelationFft = silencegate::RealFftOf<kCorrelationSize>;
using CorrelationBins = CorrelationFft::Bins;

std::unexpected<Error> under(std::string context, Error cause) {
    Error e(std::move(context), ErrorKind::Io);
    e.with_cause(std::move(cause));
    return std::unexpected(std::move(e));
}

std::unexpected<Error> stopped() { return fail(std::string(kEchoStopped)); }

// The system's own words for a failure that needs no context of ours.
std::unexpected<Error> system_error(int err) {
    return std::unexpected(Error(std::strerror(err), ErrorKind::Io));
}

// The cleaned track's file, mode 0600 also when it was there before.
Result<std::unique_ptr<audio::WavSink>> open_cleaned_track(const std::filesystem::path& path) {
    auto fd = create_own_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return audio::fd_wav_sink(std::move(*fd));
}

template <typename T>
T lower_median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

const std::array<float, kFrameLength>& hann() {
    static const std::array<float, kFrameLength> w = [] {
        std::array<float, kFrameLength> out{};
        for (std::size_t n = 0; n < kFrameLength; ++n) {
            out[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                             static_cast<double>(kFrameLength)));
        }
        return out;
    }();
    return w;
}

// The position in a histogram where the running count reaches `target`,
// interpolated within the bin; none when no bin reaches it.
template <std::size_t N>
std::optional<double> histogram_position(const std::array<std::uint32_t, N>& counts, double target) {
    double below = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const double c = counts[i];
        if (c == 0.0) continue;
        if (below + c >= target) return static_cast<double>(i) + (target - below) / c;
        below += c;
    }
    return std::nullopt;
}

// Four floats at a time for the per-bin loops: plain element-wise float
// arithmetic, each lane exactly what the one-at-a-time loop computes.
using silencegate::simd::Float4;
using silencegate::simd::load4;
using silencegate::simd::store4;
constexpr std::size_t kBinsBy4 = kBins / 4 * 4;  // 256: the last bin goes alone

// The 257-bin power spectrum of a windowed 512-sample frame; `bins` keeps
// the complex values for the suppression. Its transform is our own,
// four bins at a time: the library's took most of the frames' time.
static_assert(kFrameLength == silencegate::kRealFftSize && kBins == silencegate::kRealFftBins);
class FrameSpectrum {
public:
    // w x frame.
    static void window(std::span<const float> frame, std::span<float, kFrameLength> out) {
        const auto& w = hann();
        for (std::size_t n = 0; n < kFrameLength; ++n) out[n] = frame[n] * w[n];
    }
    void power(std::span<const float> frame, Spectrum& out) {
        window(frame, windowed_);
        power_of_windowed(windowed_, out);
    }
    void power_of_windowed(std::span<const float, kFrameLength> windowed, Spectrum& out) {
        fft_.forward(windowed.data(), bins_);
        for (std::size_t k = 0; k < kBins; ++k) out[k] = bins_.r[k] * bins_.r[k] + bins_.i[k] * bins_.i[k];
    }
    silencegate::Bins& bins() { return bins_; }
    silencegate::RealFft& fft() { return fft_; }

private:
    silencegate::RealFft fft_;
    std::array<float, kFrameLength> windowed_{};
    silencegate::Bins bins_;
};

double frame_level_db(const Spectrum& p) {
    double sum = 0.0;
    for (float v : p) sum += v;
    return 10.0 * std::log10(std::max(sum, 1e-30));
}

bool all_zero(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
}

// A frame's level from its windowed samples without a transform: the half
// spectrum's power is (512 x their energy + X[0]^2 + X[256]^2) / 2. It
// differs from the transform's by its rounding, a few millionths at most, far
// inside kLevelMargin: a decision the margin does not settle is taken from
// the transform.
constexpr double kLevelMargin = 0.001;  // dB
double level_estimate_db(std::span<const float, kFrameLength> windowed) {
    double energy = 0.0, dc = 0.0, nyquist = 0.0;
    for (std::size_t n = 0; n < kFrameLength; n += 2) {
        const double a = windowed[n], b = windowed[n + 1];
        energy += a * a + b * b;
        dc += a + b;
        nyquist += a - b;
    }
    const double power = (static_cast<double>(kFrameLength) * energy + dc * dc + nyquist * nyquist) / 2.0;
    return 10.0 * std::log10(std::max(power, 1e-30));
}

std::size_t level_bin(double level) {
    const double bin = std::floor((level + 300.0) / 0.1);
    return static_cast<std::size_t>(std::clamp(bin, 0.0, static_cast<double>(kLevelBins - 1)));
}

// The level bin of an estimate when the margin settles it.
std::optional<std::size_t> sure_level_bin(double estimate) {
    const std::size_t low = level_bin(estimate - kLevelMargin), high = level_bin(estimate + kLevelMargin);
    if (low != high) return std::nullopt;
    return low;
}

double mean_square(std::span<const float> samples) {
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return sum / static_cast<double>(samples.size());
}

// The far-end reference: per bin the loudest of the last 12 spectra, each
// weakened by 0.7 per frame of age. A frame's spectrum is taken only when a
// reference needs it, and a silent frame's is zero without a transform.
class FarEndHistory {
public:
    // The newest frame, windowed.
    void push(std::span<const float, kFrameLength> windowed) {
        // A ring, newest at newest_: a push copies one frame and allocates nothing.
        newest_ = (newest_ + kHistory - 1) % kHistory;
        Held& h = held_[newest_];
        std::copy(windowed.begin(), windowed.end(), h.windowed.begin());
        h.silent = all_zero(windowed);
        h.ready = h.silent;
        if (h.silent) h.power.fill(0.0f);
        if (count_ < kHistory) ++count_;
    }
    // The newest frame's power spectrum.
    const Spectrum& newest(FrameSpectrum& fft) { return spectrum(held_[newest_], fft); }
    bool newest_silent() const { return held_[newest_].silent; }
    void reference(Spectrum& out, FrameSpectrum& fft) {
        out.fill(0.0f);
        float weight = 1.0f;
        for (std::size_t age = 0; age < count_; ++age) {
            Held& h = held_[(newest_ + age) % kHistory];
            if (!h.silent) {
                const Spectrum& s = spectrum(h, fft);
                const Float4 weights = {weight, weight, weight, weight};
                for (std::size_t k = 0; k < kBinsBy4; k += 4) {
                    const Float4 weighed = load4(&s[k]) * weights;
                    const Float4 held = load4(&out[k]);
                    store4(&out[k], held < weighed ? weighed : held);
                }
                out[kBins - 1] = std::max(out[kBins - 1], s[kBins - 1] * weight);
            }
            // A silent spectrum weighed is zero, which the reference already is at least.
            weight *= kHistoryDecay;
        }
    }

private:
    struct Held {
        std::array<float, kFrameLength> windowed{};
        Spectrum power{};
        bool silent = true;
        bool ready = true;
    };
    static const Spectrum& spectrum(Held& h, FrameSpectrum& fft) {
        if (!h.ready) {
            fft.power_of_windowed(h.windowed, h.power);
            h.ready = true;
        }
        return h.power;
    }
    std::array<Held, kHistory> held_{};
    std::size_t newest_ = 0;
    std::size_t count_ = 0;
};

// v rounded half away from zero and clamped to 16 bits, without a branch:
// which way a half falls is random, and a mispredicted branch per sample
// cost more than the rest of the output. Clamped first, v gives the same
// sample, and its difference from the truncated value is exact.
std::int16_t output_sample(double v) {
    const double c = std::min(std::max(v, -32768.0), 32767.0);
    const auto t = static_cast<std::int32_t>(c);
    const double rest = c - static_cast<double>(t);
    return static_cast<std::int16_t>(t + static_cast<std::int32_t>(rest >= 0.5) - static_cast<std::int32_t>(rest <= -0.5));
}

}  // namespace

Result<LagPass> measure_lags(const std::filesystem::path& mic_path, const std::filesystem::path& system_path,
                             std::uint64_t frames, std::int64_t initial_lag, std::stop_token stop) {
    auto mic = TrackWindowReader::open(mic_path);
    if (!mic) return std::unexpected(std::move(mic.error()));
    auto system = TrackWindowReader::open(system_path);
    if (!system) return std::unexpected(std::move(system.error()));

    const auto fft = std::make_unique<CorrelationFft>();
    std::vector<float> a(kCorrelationSize), b(kCorrelationSize), r(kCorrelationSize);
    const auto fa = std::make_unique<CorrelationBins>(), fb = std::make_unique<CorrelationBins>();
    std::vector<std::int64_t> recent;
    struct Peak {
        std::uint64_t block;
        LagPoint point;
        double score;
    };
    std::vector<Peak> peaks;
    LagPass pass;
    const std::uint64_t blocks = (frames + kLagBlock - 1) / kLagBlock;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        if (stop.stop_requested()) return stopped();
        const std::int64_t predicted = recent.size() >= 3 ? lower_median(recent) : initial_lag;
        const auto start = static_cast<std::int64_t>(block * kLagBlock);
        // The blocks' zero padding stays: reads fill only their first part.
        if (auto read = mic->read(start, std::span(a).first(kLagBlock)); !read)
            return std::unexpected(std::move(read.error()));
        if (auto read = system->read(start - predicted, std::span(b).first(kLagBlock)); !read)
            return std::unexpected(std::move(read.error()));
        if (mean_square(std::span(b).first(kLagBlock)) < kSilentMeanSquare) continue;
        ++pass.analysed;

        // Generalized cross-correlation with phase transform.
        fft->forward(a.data(), *fa);
        fft->forward(b.data(), *fb);
        for (std::size_t k = 0; k < CorrelationFft::kBins; ++k) {
            const float re = fa->r[k] * fb->r[k] + fa->i[k] * fb->i[k];
            const float im = fa->i[k] * fb->r[k] - fa->r[k] * fb->i[k];
            const float mag = std::sqrt(re * re + im * im) + 0.000000001f;
            fa->r[k] = re / mag;
            fa->i[k] = im / mag;
        }
        fa->i.front() = 0.0f;
        fa->i.back() = 0.0f;
        fft->inverse(*fa, r.data());

        // The lags -4000..-1 lie at the end of r, 0..8000 at its start: two
        // runs, walked in the order of the lags.
        const std::span<const float> below = std::span<const float>(r).last(static_cast<std::size_t>(kLagBelow));
        const std::span<const float> above = std::span<const float>(r).first(static_cast<std::size_t>(kLagAbove + 1));
        constexpr double kLags = static_cast<double>(kLagBelow + kLagAbove + 1);
        double mean = 0.0;
        for (float v : below) mean += v;
        for (float v : above) mean += v;
        mean /= kLags;
        double variance = 0.0;
        std::int64_t peak = -kLagBelow;
        double peak_value = -1.0;
        std::int64_t k = -kLagBelow;
        for (const std::span<const float> run : {below, above}) {
            for (float v : run) {
                const double d = static_cast<double>(v) - mean;
                variance += d * d;
                if (std::abs(d) >= peak_value) {  // on equal values the later lag
                    peak_value = std::abs(d);
                    peak = k;
                }
                ++k;
            }
        }
        variance /= kLags;
        const double score = variance > 0.0 ? peak_value / std::sqrt(variance) : 0.0;
        const std::int64_t lag = predicted + peak;
        log::debug(kEchoCancelEchoLog, "echo lag block {}: {} samples, peak z {:.1f}", block, lag, score);
        if (!(score >= kAcceptScore)) continue;
        const std::uint64_t length = std::min<std::uint64_t>(frames - block * kLagBlock, kLagBlock);
        peaks.push_back({block, LagPoint{static_cast<double>(block * kLagBlock + length / 2), static_cast<double>(lag)}, score});
        if (recent.size() == kRecentLags) recent.erase(recent.begin());
        recent.push_back(lag);
    }

    std::vector<LagPoint> raw;
    const std::size_t wanted = std::min<std::size_t>(kAgreeingBlocks, pass.analysed > 0 ? pass.analysed - 1 : 0);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        std::size_t agreeing = 0;
        bool close = false;
        for (std::size_t j = i >= kAgreeWithin ? i - kAgreeWithin : 0; j <= std::min(peaks.size() - 1, i + kAgreeWithin); ++j) {
            if (j == i) continue;
            const std::uint64_t apart =
                peaks[i].block > peaks[j].block ? peaks[i].block - peaks[j].block : peaks[j].block - peaks[i].block;
            const double off = std::abs(peaks[i].point.lag - peaks[j].point.lag);
            if (apart > kAgreeBlocks || off > kAgreeSamples + kAgreeDriftPerBlock * static_cast<double>(apart)) continue;
            ++agreeing;
            close = close || apart <= kNearBlocks;
        }
        const bool kept = wanted == 0 ? peaks[i].score >= kLoneScore : agreeing >= wanted && close;
        if (kept) raw.push_back(peaks[i].point);
    }

    // Each point takes the lower median of itself and up to two neighbours each side.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::vector<double> near;
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= std::min(raw.size() - 1, i + 2); ++j) near.push_back(raw[j].lag);
        pass.points.push_back(LagPoint{raw[i].time, lower_median(std::move(near))});
    }
    return pass;
}

Result<double> far_end_threshold(const std::filesystem::path& mic, const std::filesystem::path& system,
                                 const std::vector<LagPoint>& points, std::stop_token stop) {
    auto pairs = FramePairReader::open(mic, system, points);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::array<float, kFrameLength> m{}, s{}, windowed{};
    FrameSpectrum spectrum;
    Spectrum pf{};
    auto levels = std::make_unique<std::array<std::uint32_t, kLevelBins>>();
    levels->fill(0);
    std::uint64_t counted = 0;
    for (;;) {
        if (stop.stop_requested()) return stopped();
        auto more = pairs->next(m, s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        FrameSpectrum::window(s, windowed);
        std::optional<std::size_t> bin = sure_level_bin(level_estimate_db(windowed));
        if (!bin) {
            spectrum.power_of_windowed(windowed, pf);
            bin = level_bin(frame_level_db(pf));
        }
        (*levels)[*bin] += 1;
        ++counted;
    }
    double threshold = std::numeric_limits<double>::infinity();
    if (counted > 0) {
        const auto at = histogram_position(*levels, kFarEndQuantile * static_cast<double>(counted));
        threshold = at ? *at * 0.1 - 300.0 : 100.0;
    }
    log::debug(kEchoCancelEchoLog, "echo: far-end frames are above {:.1f} dB", threshold);
    return threshold;
}

namespace {
using RatioHistogram = std::array<std::uint32_t, kRatioBins>;
}  // namespace

// Echo path gain per bin, or none when no frame qualified.
Result<std::optional<Spectrum>> learn_echo_path(const std::filesystem::path& mic, const std::filesystem::path& system,
                                                const std::vector<LagPoint>& points, double threshold,
                                                std::stop_token stop) {
    auto pairs = FramePairReader::open(mic, system, points);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::array<float, kFrameLength> m{}, s{}, windowed{};
    FrameSpectrum far, near;
    Spectrum reference{}, pn{};
    FarEndHistory history;
    std::vector<RatioHistogram> histograms(kBins);
    for (auto& h : histograms) h.fill(0);
    std::vector<std::uint64_t> totals(kBins, 0);
    std::uint64_t learned = 0;
    for (;;) {
        if (stop.stop_requested()) return stopped();
        auto more = pairs->next(m, s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        FrameSpectrum::window(s, windowed);
        history.push(windowed);
        if (mean_square(s) < kSilentMeanSquare) continue;
        // Only a frame above the threshold is learned from, and only its
        // reference needs the spectra of the frames before it.
        const double estimate = level_estimate_db(windowed);
        if (estimate < threshold - kLevelMargin) continue;
        if (!(estimate > threshold + kLevelMargin) && !(frame_level_db(history.newest(far)) > threshold)) continue;
        history.reference(reference, far);
        near.power(m, pn);
        for (std::size_t k = 0; k < kBins; ++k) {
            const double ratio = 10.0 * std::log10(std::max(static_cast<double>(pn[k]) / (reference[k] + 1e-12), 1e-30));
            const double bin = std::floor((ratio + 150.0) / 0.5);
            histograms[k][static_cast<std::size_t>(std::clamp(bin, 0.0, static_cast<double>(kRatioBins - 1)))] += 1;
            ++totals[k];
        }
        ++learned;
    }
    log::debug(kEchoCancelEchoLog, "echo: learned the echo path from {} far-end frames", learned);
    if (learned == 0) return std::optional<Spectrum>();
    Spectrum gain{};
    for (std::size_t k = 0; k < kBins; ++k) {
        if (totals[k] == 0) {
            gain[k] = 1e-15f;
            continue;
        }
        const auto at = histogram_position(histograms[k], 0.5 * static_cast<double>(totals[k]));
        const double db = at ? -150.0 + 0.5 * *at : 150.0;
        gain[k] = static_cast<float>(std::pow(10.0, db / 10.0));
    }
    return std::optional<Spectrum>(gain);
}

Result<std::vector<bool>> suppress(const std::filesystem::path& mic, const std::filesystem::path& system,
                                   const std::vector<LagPoint>& points, const Spectrum& gain,
                                   const std::filesystem::path& output, std::stop_token stop) {
    auto pairs = FramePairReader::open(mic, system, points);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    const std::string out_path = output.string();
    auto sink = open_cleaned_track(output);
    if (!sink) return std::unexpected(std::move(sink.error()));
    auto writer = audio::WavWriter::start(std::move(*sink));
    if (!writer) return under("failed to start WAV " + out_path, std::move(writer.error()));

    const auto& w = hann();
    std::array<float, kFrameHop> norm{};
    for (std::size_t i = 0; i < kFrameHop; ++i) norm[i] = 1.0f / (w[i] * w[i] + w[i + kFrameHop] * w[i + kFrameHop]);
    double window_energy = 0.0;
    for (float v : w) window_energy += static_cast<double>(v) * v;
    window_energy *= static_cast<double>(kFrameLength) * 0.5;

    const std::uint64_t frames = pairs->mic_frames();
    const std::uint64_t mask_blocks = (frames + kMaskBlock - 1) / kMaskBlock;
    std::vector<bool> mask(mask_blocks, false);
    FarEndHistory history;
    std::array<float, kFrameLength> m{}, s{}, windowed{}, back{}, accumulator{}, synthesis{};
    for (std::size_t n = 0; n < kFrameLength; ++n) synthesis[n] = w[n] / static_cast<float>(kFrameLength);
    std::array<std::int16_t, kFrameHop> emitted{};
    FrameSpectrum far, near;
    Spectrum pn{}, reference{}, echo{}, gains{};
    std::uint64_t written = 0;
    for (;;) {
        if (stop.stop_requested()) return stopped();
        const std::uint64_t j = pairs->next_frame();
        auto more = pairs->next(m, s);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        FrameSpectrum::window(s, windowed);
        history.push(windowed);
        history.reference(reference, far);

        near.power(m, pn);
        silencegate::Bins& xn = near.bins();
        // The gains four bins at a time, then the speech band's sums in order.
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
        const Float4 over = {kOverSubtraction, kOverSubtraction, kOverSubtraction, kOverSubtraction};
        const Float4 tiny = {1e-12f, 1e-12f, 1e-12f, 1e-12f};
        for (std::size_t k = 0; k < kBinsBy4; k += 4) {
            const Float4 in = load4(&pn[k]);
            const Float4 e = load4(&reference[k]) * load4(&gain[k]);
            const Float4 raw = one - over * e / (in + tiny);
            const Float4 floored = raw < zero ? zero : raw;        // std::max(raw, 0)
            const Float4 g = one < floored ? one : floored;        // std::min(floored, 1)
            store4(&echo[k], e);
            store4(&gains[k], g);
        }
        for (std::size_t k = kBinsBy4; k < kBins; ++k) {
            echo[k] = reference[k] * gain[k];
            gains[k] = std::min(std::max(1.0f - kOverSubtraction * echo[k] / (pn[k] + 1e-12f), 0.0f), 1.0f);
        }
        for (std::size_t k = 0; k < kBins; ++k) {
            xn.r[k] *= gains[k];
            xn.i[k] *= gains[k];
        }
        double sum_near = 0.0, sum_echo = 0.0, residual = 0.0;
        for (std::size_t k = kSpeechFirstBin; k <= kSpeechLastBin; ++k) {
            sum_near += pn[k];
            sum_echo += echo[k];
            residual += static_cast<double>(pn[k]) * gains[k] * gains[k];
        }
        const double ratio = 10.0 * std::log10((sum_near + 1e-12) / (sum_echo + 1e-12));
        const double level = 10.0 * std::log10(residual / window_energy + 1e-12);
        if (ratio >= kNearEndRatioDb && level >= kNearEndResidualDb && mask_blocks > 0) {
            const std::uint64_t from = (j * kFrameHop > kFrameHop ? j * kFrameHop - kFrameHop : 0) / kMaskBlock;
            const std::uint64_t to = (std::min(j * kFrameHop + kFrameHop, frames) - 1) / kMaskBlock;
            for (std::uint64_t b = from; b <= std::min(to, mask_blocks - 1); ++b) mask[b] = true;
        }

        xn.i[0] = 0.0f;
        xn.i[kBins - 1] = 0.0f;
        near.fft().inverse(xn, back.data());
        for (std::size_t n = 0; n < kFrameLength; n += 4) {
            store4(&accumulator[n], load4(&accumulator[n]) + load4(&back[n]) * load4(&synthesis[n]));
        }

        if (j >= 1) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames - written, kFrameHop));
            for (std::size_t i = 0; i < count; ++i) {
                emitted[i] = output_sample(static_cast<double>(accumulator[i]) * norm[i] * 32768.0);
            }
            if (auto r = writer->write(std::span(emitted).first(count)); !r) return std::unexpected(std::move(r.error()));
            written += count;
        }
        std::copy(accumulator.begin() + kFrameHop, accumulator.end(), accumulator.begin());
        std::fill(accumulator.begin() + kFrameHop, accumulator.end(), 0.0f);
    }
    if (written != frames) {
        return fail("wrote " + std::to_string(written) + " of " + std::to_string(frames) + " samples to " + out_path);
    }
    if (auto r = writer->finalize(); !r) return under("failed to finish " + out_path, std::move(r.error()));
    // The writer closes its file when it goes; the bytes must be on disk first.
    const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return system_error(err);
    }
    ::close(fd);
    return mask;
}

std::string_view no_echo_text(NoEchoReason reason) {
    switch (reason) {
        case NoEchoReason::MicEmpty: return "the mic track is empty";
        case NoEchoReason::SystemSilent: return "the system track is silent";
        case NoEchoReason::NotPickedUp: return "the mic does not pick up the system audio";
    }
    return "";
}

Result<EchoOutcome> cancel_echo(const std::filesystem::path& mic, const std::filesystem::path& system,
                                std::int64_t initial_lag, const std::filesystem::path& output, std::stop_token stop) {
    std::uint64_t frames = 0;
    {
        auto header = open_wav(mic);
        if (!header) return std::unexpected(std::move(header.error()));
        frames = header->samples();
    }
    if (frames == 0) return NoEchoReason::MicEmpty;

    auto lags = measure_lags(mic, system, frames, initial_lag, stop);
    if (!lags) return std::unexpected(std::move(lags.error()));
    if (lags->analysed == 0) return NoEchoReason::SystemSilent;
    if (lags->points.empty()) return NoEchoReason::NotPickedUp;

    auto threshold = far_end_threshold(mic, system, lags->points, stop);
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    auto gain = learn_echo_path(mic, system, lags->points, *threshold, stop);
    if (!gain) return std::unexpected(std::move(gain.error()));
    if (!*gain) return NoEchoReason::SystemSilent;
    auto mask = suppress(mic, system, lags->points, **gain, output, stop);
    if (!mask) {
        // A half-written output is never left for a reader to take as cleaned.
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
        return std::unexpected(std::move(mask.error()));
    }

    EchoRemoval out;
    out.near_end_mask = std::move(*mask);
    std::vector<double> smoothed;
    for (const LagPoint& p : lags->points) smoothed.push_back(p.lag);
    std::sort(smoothed.begin(), smoothed.end());
    out.lag_samples = round_to_i64(smoothed[smoothed.size() / 2]);
    out.drift_samples = round_to_i64(smoothed.back() - smoothed.front());
    out.blocks = smoothed.size();
    std::vector<float> path_db;
    for (float g : **gain) path_db.push_back(static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(g), 1e-30))));
    std::sort(path_db.begin(), path_db.end());
    out.echo_path_db = path_db[kBins / 2];
    return out;
}

std::vector<std::uint8_t> encode_echo_mask(std::uint64_t frames, const std::vector<bool>& mask) {
    std::vector<std::uint8_t> out(9 + (mask.size() + 7) / 8, 0);
    out[0] = 1;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(frames >> (8 * i));
    for (std::size_t j = 0; j < mask.size(); ++j) {
        if (mask[j]) out[9 + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    }
    return out;
}

std::optional<std::vector<bool>> decode_echo_mask(std::span<const std::uint8_t> bytes, std::uint64_t frames) {
    const std::uint64_t blocks = (frames + kMaskBlock - 1) / kMaskBlock;
    if (bytes.size() < 9 || bytes[0] != 1) return std::nullopt;
    std::uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) stored |= std::uint64_t{bytes[1 + i]} << (8 * i);
    if (stored != frames || bytes.size() - 9 != (blocks + 7) / 8) return std::nullopt;
    std::vector<bool> mask(blocks);
    for (std::uint64_t j = 0; j < blocks; ++j) mask[j] = (bytes[9 + j / 8] >> (j % 8)) & 1u;
    return mask;
}

}  // namespace parlox::recording::echo
