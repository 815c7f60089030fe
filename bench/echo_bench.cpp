// Echo removal against its peers on two-track fixtures made from espeak-ng
// speech, in one run:
//   - ours (cancel_echo on the track files, its speech marks narrowed by the
//     near-end mask as processing does),
//   - WebRTC audio processing's echo canceller (delay-agnostic, extended
//     filter, moderate suppression), where libwebrtc-audio-processing is
//     installed,
//   - speexdsp's echo canceller (400 ms filter) without and with its
//     preprocessor's residual-echo suppressor (its defaults: noise
//     suppression on), where libspeexdsp is installed,
//   - and the mic as recorded.
// The five echo fixtures are 300 s each: the system track is far-end speech,
// the mic holds near-end speech of other voices, the far end through a
// small loudspeaker (150 Hz high-pass) and a room (direct path plus a 150 ms
// reverberant tail) at a delay and level, and pink noise at -60 dBFS; the two
// talk over each other now and then. Fixed delays of 30/80/200 ms at
// -6/-12/-20 dB, and a delay drifting 60->90 ms (100 ppm) and 50->170 ms
// (400 ppm), both at -12 dB. The ten no-echo fixtures hold independent speech
// on both tracks and no acoustic path.
//
// Per fixture: ERLE over the echo-only stretches (10 log10 of the mic's
// energy over the output's there), the near end's level and correlation with
// the clean near-end speech where it talks alone, the correlation in double
// talk, the share of echo-only 100 ms blocks the mic's speech marks take for
// speech and of near-end blocks they keep, and the CPU per hour of audio
// (median of the repetitions, on the calling thread; the processors take
// turns; ours over each peer from the medians, and in the turn where ours
// did worst). Run it on one core:
//   cmake --build build --target echo_bench && taskset -c 0 build/bench/echo_bench [--reps=3] [--no-echo-seeds=10]
// (--echo-fixtures=0 runs only the no-echo ones, --peers=0 only ours)
#include <kiss_fftr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/wav.hpp"
#include "fixtures.hpp"
#include "log/log.hpp"
#include "recording/echo/cancel_echo.hpp"
#include "recording/track_quality.hpp"
#include "recording/track_read.hpp"

#ifdef PARLOX_BENCH_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif
#ifdef PARLOX_BENCH_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace echo = parlox::recording::echo;
using Signal = std::vector<float>;  // full scale 1.0
using Samples = std::vector<std::int16_t>;
using silencegate::fixtures::Random;

// Every stage works at this rate, but not every stage reads it from here: the sox call in
// synthesize() spells out 16000, and the 160-sample frames of the WebRTC and speexdsp runs are 10
// ms only at this rate. Change them together.
constexpr std::size_t kRate = 16000;
constexpr std::size_t kFixtureSeconds = 300;
// 4,800,000 samples, which is 30,000 label frames or 3,000 blocks with nothing left over. The
// loops that step by whole frames therefore cover the fixture to its last sample.
constexpr std::size_t kLength = kFixtureSeconds * kRate;
constexpr float kFarDbfs = -20.0f;   // far-end speech on the system track
constexpr float kNearDbfs = -26.0f;  // near-end speech at the mic
constexpr float kNoiseDbfs = -60.0f;
// Must divide kBlock, because measure() gathers the frame labels into blocks of kBlock /
// kLabelFrame = 10 frames.
constexpr std::size_t kLabelFrame = 160;  // 10 ms
constexpr std::size_t kBlock = 1600;      // the mask's and the speech marks' 100 ms

// Multiplies before it divides, so whole milliseconds come out exact at this rate: 30 ms gives 480
// samples and 150 ms gives 2400.
constexpr std::size_t ms_samples(std::size_t millis) { return millis * kRate / 1000; }

// ---- speech from espeak-ng ----------------------------------------------------

const char* const kSentences[] = {
    "Let us start with the numbers from last quarter before we talk about hiring.",
    "I think the release can go out on Thursday if the tests stay green.",
    "Could you share your screen so that everyone can see the new design?",
    "The customer asked for a second meeting about the pricing model.",
    "We moved the database to the new cluster over the weekend.",
    "Nobody has looked at the support queue since Monday morning.",
    "My connection dropped for a moment, could you repeat the last point?",
    "The marketing team wants the slides by the end of the week.",
    "There were three outages last month and two of them were the same bug.",
    "I will write up the notes and send them around after lunch.",
    "Our budget for travel is smaller this year, so plan the visits carefully.",
    "The mobile app crashes when the phone switches from wifi to cellular.",
    "Please add your comments to the document before Friday afternoon.",
    "We should ask legal whether the new contract covers the data transfer.",
    "The interns start next month and they will need laptops and accounts.",
    "Sales closed four new deals, which is better than we expected.",
    "The build server ran out of disk space again during the night.",
    "Can we push the design review to Wednesday at ten?",
    "I talked to the vendor and they promised a fix within two weeks.",
    "Let us keep the demo short and leave time for questions at the end.",
    "The survey results show that people want shorter meetings.",
    "I am not sure the forecast accounts for the holiday season.",
    "We need a volunteer to look after the office plants in August.",
    "The new printer on the second floor finally works with every laptop.",
    "If we hire two more engineers we can finish the migration by autumn.",
    "The train was late again, so I missed the first ten minutes.",
    "Has anyone tried the new coffee machine in the kitchen yet?",
    "The accounting software will be replaced at the start of next year.",
    "I would like to hear what the support team thinks about this change.",
    "Our partners in Berlin asked for the documentation in German.",
    "The quarterly report is nearly done, only the charts are missing.",
    "We found a security issue in the login page and patched it yesterday.",
    "Let us schedule a follow up call with the whole team next Tuesday.",
    "The office will be closed on Monday because of the public holiday.",
    "The warehouse is running low on the blue boxes and the labels.",
    "I need someone to review my pull request before the end of the day.",
    "Traffic to the website doubled after the article was published.",
    "We should test the backup restore at least once every quarter.",
    "The conference in October is a good chance to meet new customers.",
    "Thank you all, that is everything I had for today.",
};
// 40 sentences, of which speech() gives 20 to each side. With two voices per side that makes 40
// far and 40 near utterances.
constexpr std::size_t kSentenceCount = std::size(kSentences);

// Both fields go to espeak-ng as command-line arguments, which is why the speed is text too.
struct Voice {
    const char* name;
    const char* speed;
};
// The far end and the near end never share a voice or a sentence.
constexpr Voice kFarVoices[] = {{"en-us", "165"}, {"en-gb+f3", "175"}};
constexpr Voice kNearVoices[] = {{"en-gb-x-rp+m3", "160"}, {"en-gb-scotland+f2", "170"}};

// Starts the program through the PATH and waits for it. No shell is involved, so a sentence with
// spaces, commas or question marks arrives as one argument. True only for a normal exit with
// status 0: a failed start, a failed wait or death by a signal all give false.
bool run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives the call. posix_spawnp takes non-const
    // strings, hence the cast.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end in a null pointer, or the spawn would read past it.
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Has espeak-ng write a WAV file at its own rate, then has sox turn that into headerless 16 kHz
// mono 16-bit samples, which are read back here. Gives nullopt when either program can't be run or
// fails. `index` must be new for each utterance in `dir`, as it names both files.
std::optional<Signal> synthesize(const fs::path& dir, const std::string& text, const Voice& voice, int index) {
    const fs::path wav = dir / ("utterance_" + std::to_string(index) + ".wav");
    const fs::path raw = dir / ("utterance_" + std::to_string(index) + ".s16");
    // sox runs only once espeak-ng has succeeded. -D turns dither off and -R fixes its random
    // numbers, so the same WAV gives the same samples in every run.
    if (!run_program({"espeak-ng", "-v", voice.name, "-s", voice.speed, "-w", wav.string(), text}) ||
        !run_program({"sox", wav.string(), "-D", "-R", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e",
                      "signed-integer", raw.string()})) {
        return std::nullopt;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes a sample; an odd last byte would be dropped.
    Signal out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Low byte first. The casts to unsigned bytes matter: a negative char would be
        // sign-extended, and a low byte of 0xFF would then overwrite the high byte in the OR. The
        // bytes 0x00 0x80 give 0x8000, which is -32768 and so -1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(bytes[2 * i]) | (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8)));
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

// The RMS level of the 10 ms frames within 30 dB of the loudest.
double active_level_db(const Signal& s) {
    std::vector<double> energies;
    // Whole frames only; a remainder shorter than 10 ms at the end isn't counted.
    for (std::size_t at = 0; at + kLabelFrame <= s.size(); at += kLabelFrame) {
        double e = 0.0;
        for (std::size_t i = at; i < at + kLabelFrame; ++i) e += static_cast<double>(s[i]) * s[i];
        energies.push_back(e / kLabelFrame);
    }
    // Less than one frame of signal has no level, so it gets the same -120 dB floor as silence.
    // That keeps the gain in scale_to() finite.
    if (energies.empty()) return -120.0;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    double sum = 0.0;
    std::size_t n = 0;
    for (double e : energies) {
        // A thousandth of the energy is 30 dB down. Skipping such frames keeps pauses from pulling
        // the level down, so a sentence with long gaps is scaled like one without.
        if (e < loudest * 1e-3) continue;
        sum += e;
        ++n;
    }
    // With digital silence the loudest energy is 0 and no frame is skipped, so it is the check on
    // `sum` that keeps the logarithm away from zero.
    return n == 0 || sum <= 0.0 ? -120.0 : 10.0 * std::log10(sum / static_cast<double>(n));
}

// Sets the level of the speech itself, not of the speech with its pauses. An utterance at -32 dBFS
// scaled to -26 needs 6 dB, a factor of 10^(6/20) = 2.0. Peaks may pass full scale here; they are
// clamped only when to_samples() makes 16-bit samples.
void scale_to(Signal& s, double dbfs) {
    const auto gain = static_cast<float>(std::pow(10.0, (dbfs - active_level_db(s)) / 20.0));
    for (float& v : s) v *= gain;
}

struct Speech {
    std::vector<Signal> far;   // utterances of the far voices
    std::vector<Signal> near;  // of the near voices
};

// Synthesizes all utterances on the first call and hands out the same ones afterwards, so the
// fixtures share them and the external programs run once. If synthesis fails the whole bench
// exits, since no fixture can be made without speech.
const Speech& speech() {
    static const Speech all = [] {
        Speech out;
        // The process id keeps two benches running at once out of each other's files.
        const fs::path dir = fs::temp_directory_path() / ("parlox-echo-bench-speech-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        int index = 0;
        for (std::size_t i = 0; i < kSentenceCount; ++i) {
            // The first half of the sentences for the far end, the second for the near end.
            const bool far = i < kSentenceCount / 2;
            for (const Voice& voice : far ? std::span<const Voice>(kFarVoices) : std::span<const Voice>(kNearVoices)) {
                auto utterance = synthesize(dir, kSentences[i], voice, index++);
                if (!utterance) {
                    std::fprintf(stderr, "echo_bench: espeak-ng and sox make the speech; install them (scripts/install-deps)\n");
                    std::exit(1);
                }
                scale_to(*utterance, far ? kFarDbfs : kNearDbfs);
                (far ? out.far : out.near).push_back(std::move(*utterance));
            }
        }
        // The error code overload doesn't throw, so a failed clean-up can't end the bench once the
        // speech is in memory.
        std::error_code ec;
        fs::remove_all(dir, ec);
        return out;
    }();
    return all;
}

// ---- fixtures --------------------------------------------------------------------

// Utterances one after another with pauses of `min_gap` to `max_gap` seconds.
Signal talk(const std::vector<Signal>& utterances, std::uint64_t seed, double min_gap, double max_gap) {
    // All choices come from this one generator, so a seed always gives the same talk from the same
    // utterances.
    Random random(seed);
    Signal out(kLength, 0.0f);
    // A random pause before the first utterance, so that the two tracks don't both begin at sample
    // 0.
    auto at = static_cast<std::size_t>(random.uniform() * max_gap * kRate);
    while (at < kLength) {
        // Drawn anew each time, so a sentence can come back within a fixture, even twice in a row.
        const Signal& u = utterances[random.below(utterances.size())];
        for (std::size_t i = 0; i < u.size() && at + i < kLength; ++i) out[at + i] = u[i];
        // Moves past the utterance and then the pause, so utterances on one track never overlap.
        // With pauses of 0.8 to 5 s, a draw of 0.5 gives 0.8 + 0.5 * 4.2 = 2.9 s, or 46,400
        // samples.
        at += u.size() + static_cast<std::size_t>((min_gap + random.uniform() * (max_gap - min_gap)) * kRate);
    }
    return out;
}

// A second-order Butterworth high-pass at 150 Hz: a small loudspeaker.
Signal loudspeaker(const Signal& in) {
    // The tangent pre-warps the corner frequency for the bilinear transform, so that the digital
    // filter's -3 dB point lands on 150 Hz.
    const double w = std::tan(std::numbers::pi * 150.0 / kRate);
    const double k = 1.0 / (1.0 + std::numbers::sqrt2 * w + w * w);
    // The three feed-forward weights add up to zero, which is what blocks a constant offset
    // completely.
    const double b0 = k, b1 = -2.0 * k, b2 = k;
    const double a1 = 2.0 * (w * w - 1.0) * k, a2 = (1.0 - std::numbers::sqrt2 * w + w * w) * k;
    Signal out(in.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double y = b0 * in[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value of each pair must move on before the newer one is overwritten, or both
        // would hold the same sample.
        x2 = x1;
        x1 = in[i];
        y2 = y1;
        y1 = y;
        out[i] = static_cast<float>(y);
    }
    return out;
}

// The signal heard `delay(t)` samples late (a real number: fractional delays
// through a 32-tap windowed sinc).
Signal delayed(const Signal& in, const std::function<double(std::size_t)>& delay) {
    // The sum below runs over k = -15 to 16, 32 input samples around the wanted position.
    constexpr int kHalf = 16;
    Signal out(in.size(), 0.0f);
    for (std::size_t t = 0; t < in.size(); ++t) {
        // `from` is the place in the input that is heard at time t. At a delay of 30 ms, 480
        // samples, output sample 480 is input sample 0 and all before it is silence.
        const double from = static_cast<double>(t) - delay(t);
        const double base = std::floor(from);
        const double frac = from - base;
        const auto b = static_cast<std::int64_t>(base);
        // A whole-sample delay is a plain copy. The sum can't handle it: at k = 0 both the sine
        // and its divisor would be 0, and the result not a number.
        if (frac == 0.0) {
            if (b >= 0 && b < static_cast<std::int64_t>(in.size())) out[t] = in[static_cast<std::size_t>(b)];
            continue;
        }
        double sum = 0.0;
        for (int k = -kHalf + 1; k <= kHalf; ++k) {
            const std::int64_t i = b + k;
            // Samples before the start or after the end of the input count as silence.
            if (i < 0 || i >= static_cast<std::int64_t>(in.size())) continue;
            const double x = static_cast<double>(k) - frac;
            const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // A raised cosine that falls to zero 16 samples from the wanted position. `x` stays
            // inside that span for every k, so the window never comes up again on the far side.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalf);
            sum += in[static_cast<std::size_t>(i)] * sinc * window;
        }
        out[t] = static_cast<float>(sum);
    }
    return out;
}

// A room: the direct path, then from 2 ms on a noise tail decaying 60 dB in
// 250 ms, cut at 150 ms, carrying half the direct path's energy.
Signal room_response(std::uint64_t seed) {
    Random random(seed);
    Signal h(ms_samples(150), 0.0f);
    h[0] = 1.0f;
    double tail = 0.0;
    // 32 samples are the 2 ms gap after the direct path.
    for (std::size_t n = 32; n < h.size(); ++n) {
        // e^-6.9 is about 1/1000 in amplitude, so the envelope is 60 dB down after 0.25 s, or 4000
        // samples. Where the response is cut, at 2400 samples, it is down by about 36 dB.
        h[n] = static_cast<float>(random.gaussian() * std::exp(-6.9 * static_cast<double>(n) / (0.25 * kRate)));
        tail += static_cast<double>(h[n]) * h[n];
    }
    // The direct path is a single 1.0 with an energy of 1, so scaling the tail's energy to 0.5
    // gives it half of that whatever the random draws were.
    const auto g = static_cast<float>(std::sqrt(0.5 / tail));
    for (std::size_t n = 32; n < h.size(); ++n) h[n] *= g;
    return h;
}

// Overlap-add convolution through kissfft.
Signal convolve(const Signal& x, const Signal& h) {
    constexpr std::size_t kSize = 8192;
    // A block of `step` inputs makes step + h.size() - 1 outputs, exactly one transform, so
    // nothing wraps round to the block's start. For the 2400-tap room that is 5793 inputs a block.
    // `h` must not be longer than kSize, or this unsigned subtraction would wrap.
    const std::size_t step = kSize - h.size() + 1;
    kiss_fftr_cfg forward = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(kSize, 1, nullptr, nullptr);
    std::vector<float> buffer(kSize);
    std::vector<kiss_fft_cpx> hf(kSize / 2 + 1), xf(kSize / 2 + 1);
    std::copy(h.begin(), h.end(), buffer.begin());
    kiss_fftr(forward, buffer.data(), hf.data());
    Signal out(x.size(), 0.0f);
    for (std::size_t at = 0; at < x.size(); at += step) {
        // The buffer still holds the last inverse transform. Input shorter than the transform must
        // be followed by zeros, or old output would be convolved again.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const std::size_t n = std::min(step, x.size() - at);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + n), buffer.begin());
        kiss_fftr(forward, buffer.data(), xf.data());
        for (std::size_t k = 0; k < xf.size(); ++k) {
            const float re = xf[k].r * hf[k].r - xf[k].i * hf[k].i;
            const float im = xf[k].r * hf[k].i + xf[k].i * hf[k].r;
            // kissfft doesn't normalize: a forward and an inverse transform together multiply by
            // kSize, which is divided out here.
            xf[k] = {re / kSize, im / kSize};
        }
        kiss_fftri(inverse, xf.data(), buffer.data());
        // Adds instead of storing, because the last h.size() - 1 outputs of a block overlap the
        // start of the next. What would ring on past the end of the input is cut off.
        for (std::size_t i = 0; i < kSize && at + i < out.size(); ++i) out[at + i] += buffer[i];
    }
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
    return out;
}

Samples to_samples(const Signal& s) {
    Samples out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Clamped while still a long, since +1.0 rounds to 32768, one more than 16 bits hold. It
        // becomes 32767, while -1.0 fits exactly as -32768.
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(s[i] * 32768.0f), -32768l, 32767l));
    }
    return out;
}

Signal to_signal(const Samples& s) {
    Signal out(s.size());
    // Divides by the same 32768 that to_samples() multiplies by, so samples survive the way there
    // and back unchanged.
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
    return out;
}

// `near` and `echo` are the parts of the mic before noise and rounding. The labels and measures
// take them as the truth, while the processors are run on `mic` and `system`.
struct Fixture {
    std::string name;
    bool has_echo = true;
    Signal near;  // the clean components
    Signal echo;
    Samples mic;
    Samples system;
};

struct EchoSpec {
    std::string name;
    double delay_ms;
    // Over a fixture of 4,800,000 samples, 400 ppm adds 1920 samples or 120 ms, which takes a 50
    // ms delay to 170 ms. At 100 ppm it is 30 ms.
    double ppm;  // the delay grows by this share of the elapsed time
    double level_db;
};

Fixture make_fixture(const EchoSpec& spec, std::uint64_t seed) {
    const Speech& s = speech();
    Fixture f;
    f.name = spec.name;
    const Signal far = talk(s.far, seed * 2 + 1, 0.3, 3.0);
    f.near = talk(s.near, seed * 2 + 2, 0.8, 5.0);
    const double d0 = spec.delay_ms * kRate / 1000.0;
    const double ppm = spec.ppm;
    // The far end takes the path of a real echo: first the loudspeaker, then the delay, then the
    // room. The system track below keeps the far end as it was before all of this.
    const Signal late = delayed(loudspeaker(far), [d0, ppm](std::size_t t) { return d0 + ppm * 1e-6 * static_cast<double>(t); });
    f.echo = convolve(late, room_response(seed * 2 + 3));
    double far_energy = 0.0, echo_energy = 0.0;
    for (float v : far) far_energy += static_cast<double>(v) * v;
    for (float v : f.echo) echo_energy += static_cast<double>(v) * v;
    // Sets the echo's total energy against the far end's, after filter and room have changed it.
    // At -12 dB the echo carries 10^-1.2 = 0.063 of the far end's energy. Measuring after the
    // convolution keeps the level independent of the random room.
    const auto gain = static_cast<float>(std::sqrt(far_energy / echo_energy * std::pow(10.0, spec.level_db / 10.0)));
    for (float& v : f.echo) v *= gain;
    const Samples noise = silencegate::fixtures::pink_noise(seed * 2 + 4, kLength, kNoiseDbfs);
    Signal mic(kLength);
    // Mixed in floating point and rounded once at the end. The noise comes as 16-bit samples and
    // is brought to the same full scale first.
    for (std::size_t i = 0; i < kLength; ++i) mic[i] = f.near[i] + f.echo[i] + static_cast<float>(noise[i]) / 32768.0f;
    f.mic = to_samples(mic);
    f.system = to_samples(far);
    return f;
}

Fixture make_no_echo_fixture(std::uint64_t seed) {
    const Speech& s = speech();
    Fixture f;
    f.name = "no echo, seed " + std::to_string(seed);
    f.has_echo = false;
    // The offset of 1000 keeps these draws apart from the echo fixtures', whose seeds are small
    // numbers.
    const Signal far = talk(s.far, 1000 + seed * 2 + 1, 0.3, 3.0);
    f.near = talk(s.near, 1000 + seed * 2 + 2, 0.8, 5.0);
    // Silence of full length, not an empty signal: labels() works out the frame levels of `near`
    // and `echo` alike.
    f.echo = Signal(kLength, 0.0f);
    const Samples noise = silencegate::fixtures::pink_noise(1000 + seed, kLength, kNoiseDbfs);
    Signal mic(kLength);
    for (std::size_t i = 0; i < kLength; ++i) mic[i] = f.near[i] + static_cast<float>(noise[i]) / 32768.0f;
    f.mic = to_samples(mic);
    f.system = to_samples(far);
    return f;
}

// ---- the processors ------------------------------------------------------------------

double thread_seconds() {
    // CPU time of the calling thread only. Waiting and other processes don't count, and neither
    // would work that a processor hands to threads of its own.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Output {
    Samples cleaned;
    // Only run_ours() fills this in, and only when an echo was removed. The peers leave it empty,
    // and speech_flags() then has no mask to apply.
    std::optional<std::vector<bool>> near_end_mask;  // ours only
    std::optional<float> echo_path_db;               // ours, when it removed an echo
    bool untouched = false;                          // ours: no echo found, the mic goes on as recorded
    double cpu_seconds = 0.0;
};

void write_wav(const fs::path& path, const Samples& samples) {
    auto bytes = parlox::audio::encode_wav(samples);
    if (!bytes) std::exit(1);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

struct Processor {
    std::string name;
    std::function<Output(const Fixture&, const fs::path&)> run;
};

// Writes the two tracks as files, because cancel_echo() works on paths, and reads the result back.
// Both happen outside the timed span, but whatever cancel_echo() does with files itself is inside
// it, whereas the peers are timed on samples already in memory. Every run reuses the same file
// names, so runs sharing `dir` must come one after another.
Output run_ours(const Fixture& f, const fs::path& dir) {
    const fs::path mic = dir / "mic.wav", system = dir / "system.wav", out = dir / "mic-echo-cancelled.wav";
    write_wav(mic, f.mic);
    write_wav(system, f.system);
    Output o;
    const double start = thread_seconds();
    auto result = echo::cancel_echo(mic, system, 0, out);
    o.cpu_seconds = thread_seconds() - start;
    if (!result) {
        std::fprintf(stderr, "echo_bench: %s\n", result.error().full_text().c_str());
        std::exit(1);
    }
    // The result is one of several alternatives. Only an EchoRemoval means that there is a cleaned
    // track to read; in any other case the recorded mic stands as the output.
    if (auto* removal = std::get_if<echo::EchoRemoval>(&*result)) {
        auto cleaned = parlox::recording::read_track_samples(out, 0, f.mic.size());
        if (!cleaned) std::exit(1);
        o.cleaned = std::move(*cleaned);
        o.near_end_mask = removal->near_end_mask;
        o.echo_path_db = removal->echo_path_db;
    } else {
        o.cleaned = f.mic;
        o.untouched = true;
    }
    return o;
}

Output run_none(const Fixture& f, const fs::path&) {
    Output o;
    o.cleaned = f.mic;
    return o;
}

#ifdef PARLOX_BENCH_WEBRTC
Output run_webrtc(const Fixture& f, const fs::path&) {
    constexpr std::size_t kFrame = 160;
    const Signal mic = to_signal(f.mic), far = to_signal(f.system);
    Signal out(mic.size(), 0.0f), scratch(kFrame);
    Output o;
    // The timed span takes in setting up and tearing down the canceller as well as its work on the
    // frames, but not the conversions between sample formats.
    const double start = thread_seconds();
    webrtc::Config config;
    // The config takes ownership of the objects passed to Set(), so they aren't deleted here.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->Enable(true);
    const webrtc::StreamConfig stream(static_cast<int>(kRate), 1);
    for (std::size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
        const float* far_in[] = {far.data() + at};
        float* far_out[] = {scratch.data()};
        // The far-end frame goes in before the mic frame of the same time, so that the canceller
        // already knows what was played. What it writes to `scratch` isn't used.
        apm->ProcessReverseStream(far_in, stream, stream, far_out);
        // With echo cancellation on, WebRTC wants a delay before each ProcessStream(). A constant
        // 0 tells it nothing of the fixture's delay, which the delay-agnostic mode has to find by
        // itself.
        apm->set_stream_delay_ms(0);
        const float* mic_in[] = {mic.data() + at};
        float* mic_out[] = {out.data() + at};
        apm->ProcessStream(mic_in, stream, stream, mic_out);
    }
    apm.reset();
    o.cpu_seconds = thread_seconds() - start;
    o.cleaned = to_samples(out);
    return o;
}
#endif

#ifdef PARLOX_BENCH_SPEEXDSP
Output run_speex(const Fixture& f, bool suppressor) {
    constexpr int kFrame = 160;
    // Long enough for the longest echo among the fixtures: a 200 ms delay and the 150 ms room make
    // 350 ms.
    constexpr int kFilter = 6400;  // 400 ms
    Samples out(f.mic.size(), 0);
    Output o;
    const double start = thread_seconds();
    SpeexEchoState* state = speex_echo_state_init(kFrame, kFilter);
    int rate = static_cast<int>(kRate);
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = nullptr;
    if (suppressor) {
        pre = speex_preprocess_state_init(kFrame, rate);
        // The preprocessor reads its estimate of the leftover echo from the canceller's state, so
        // it has to be given that state before the first frame.
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, state);
    }
    for (std::size_t at = 0; at + kFrame <= f.mic.size(); at += kFrame) {
        speex_echo_cancellation(state, f.mic.data() + at, f.system.data() + at, out.data() + at);
        // Works in place on the frame just cancelled, so it must come after the cancellation and
        // before the next frame.
        if (pre) speex_preprocess_run(pre, out.data() + at);
    }
    // Goes first, as it still points to the echo state destroyed next.
    if (pre) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(state);
    o.cpu_seconds = thread_seconds() - start;
    o.cleaned = std::move(out);
    return o;
}
#endif

std::vector<Processor> processors() {
    // Ours must stay at index 0: main() takes the first entry's times as ours, counts found echo
    // paths only there, and cuts the list to that entry for --peers=0.
    std::vector<Processor> out = {{"parlox", run_ours}};
#ifdef PARLOX_BENCH_WEBRTC
    out.push_back({"webrtc aec", run_webrtc});
#endif
#ifdef PARLOX_BENCH_SPEEXDSP
    out.push_back({"speexdsp", [](const Fixture& f, const fs::path&) { return run_speex(f, false); }});
    out.push_back({"speexdsp+pp", [](const Fixture& f, const fs::path&) { return run_speex(f, true); }});
#endif
    // The baseline. It spends no CPU time, so its two ratio columns stay blank.
    out.push_back({"mic as is", run_none});
    return out;
}

// ---- the measures ---------------------------------------------------------------------

std::vector<double> frame_levels_db(const Signal& s) {
    std::vector<double> out;
    for (std::size_t at = 0; at + kLabelFrame <= s.size(); at += kLabelFrame) {
        double e = 0.0;
        for (std::size_t i = at; i < at + kLabelFrame; ++i) e += static_cast<double>(s[i]) * s[i];
        // The tiny addend keeps the logarithm finite. A silent frame reads -200 dB, far below the
        // thresholds that labels() sets.
        out.push_back(10.0 * std::log10(e / kLabelFrame + 1e-20));
    }
    return out;
}

std::vector<bool> dilated(const std::vector<bool>& flags, std::size_t by) {
    std::vector<bool> out(flags.size(), false);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        // A flag at frame 10 with `by` = 5 sets frames 5 to 15. Both ends are held within the
        // list, and the lower one is tested before subtracting because the indices are unsigned.
        for (std::size_t j = i >= by ? i - by : 0; j <= std::min(flags.size() - 1, i + by); ++j) out[j] = true;
    }
    return out;
}

// Which 10 ms frames hold the near end, the echo, one alone or both.
struct Labels {
    // The zones are the plain flags widened by 5 frames, 50 ms, to each side. A frame counts as
    // one side alone only when it lies outside the other's zone, which keeps onsets and fading
    // ends out.
    std::vector<bool> near, echo, near_zone, echo_zone;
};

Labels labels(const Fixture& f) {
    Labels l;
    const std::vector<double> near_db = frame_levels_db(f.near), echo_db = frame_levels_db(f.echo);
    const double echo_active = f.has_echo ? active_level_db(f.echo) : 0.0;
    for (std::size_t i = 0; i < near_db.size(); ++i) {
        // A fixed threshold of -56 dBFS will do here, as every near utterance was scaled to the
        // same level. The echo's level differs between fixtures, so its threshold hangs on its own
        // measured level.
        l.near.push_back(near_db[i] > kNearDbfs - 30.0);
        l.echo.push_back(f.has_echo && echo_db[i] > echo_active - 30.0);
    }
    l.near_zone = dilated(l.near, 5);
    l.echo_zone = dilated(l.echo, 5);
    return l;
}

struct Measures {
    double erle_db = 0.0;
    double near_level_db = 0.0;
    double near_correlation = 0.0;
    double double_talk_correlation = 0.0;
    double echo_blocks_marked = 0.0;  // share of echo-only blocks
    double near_blocks_kept = 0.0;    // share of near-end blocks
    std::size_t latency = 0;          // samples the output comes late, taken out before the rest
};

// Normalized, so a mere change of gain leaves it at 1 and only a change of shape lowers it. Gives
// 0 when no frame is chosen or one signal is silent there. Both signals must reach to the end of
// the last chosen frame.
double correlation(const Signal& a, const Signal& b, const std::vector<bool>& frames) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t fr = 0; fr < frames.size(); ++fr) {
        if (!frames[fr]) continue;
        for (std::size_t i = fr * kLabelFrame; i < (fr + 1) * kLabelFrame; ++i) {
            ab += static_cast<double>(a[i]) * b[i];
            aa += static_cast<double>(a[i]) * a[i];
            bb += static_cast<double>(b[i]) * b[i];
        }
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// A sum, not a mean, so two results compare only when taken over the same frames.
double energy(const Signal& s, const std::vector<bool>& frames) {
    double sum = 0.0;
    for (std::size_t fr = 0; fr < frames.size(); ++fr) {
        if (!frames[fr]) continue;
        for (std::size_t i = fr * kLabelFrame; i < (fr + 1) * kLabelFrame; ++i) sum += static_cast<double>(s[i]) * s[i];
    }
    return sum;
}

// The mic's speech marks as processing takes them, per 100 ms block.
std::vector<std::uint8_t> speech_flags(const fs::path& dir, const Output& o) {
    const fs::path path = dir / "marked.wav";
    write_wav(path, o.cleaned);
    const auto settings = parlox::recording::track_detector_settings(parlox::recording::TrackChannel::Mic,
                                                                      parlox::config::VadKind::Earshot);
    auto marks = parlox::recording::track_speech_marks(path, settings);
    if (!marks) std::exit(1);
    std::optional<std::vector<std::uint8_t>> mask;
    // The mask comes as bits and is copied to bytes, the form that combine_speech_masks() takes.
    if (o.near_end_mask) mask = std::vector<std::uint8_t>(o.near_end_mask->begin(), o.near_end_mask->end());
    return parlox::recording::combine_speech_masks(mask, std::move(marks->speech), "mic");
}

// How many samples late a processor's output comes (WebRTC's and speexdsp's
// preprocessor buffer some): the shift within 30 ms that best matches the
// clean near end over the first minute where it talks alone.
std::size_t output_latency(const Signal& out, const Fixture& f, const std::vector<bool>& near_only) {
    // 60 s hold 6000 label frames, or all of them if there are fewer.
    const std::size_t frames = std::min(near_only.size(), 60 * kRate / kLabelFrame);
    double best = -1.0;
    std::size_t best_shift = 0;
    // Tries 481 shifts, 0 to 480 samples. The clean side of the product is the same for each, so
    // the raw sums can be compared without normalizing.
    for (std::size_t shift = 0; shift <= ms_samples(30); ++shift) {
        double ab = 0.0;
        for (std::size_t fr = 0; fr < frames; ++fr) {
            if (!near_only[fr]) continue;
            for (std::size_t i = fr * kLabelFrame; i < (fr + 1) * kLabelFrame && i + shift < out.size(); ++i) {
                ab += static_cast<double>(out[i + shift]) * f.near[i];
            }
        }
        // Strictly greater, so the smallest of equal shifts wins. As `best` starts below zero, a
        // silent output, whose sums are all 0, gets shift 0.
        if (ab > best) {
            best = ab;
            best_shift = shift;
        }
    }
    return best_shift;
}

Measures measure(const Fixture& f, const Labels& l, const Output& o, const fs::path& dir) {
    Measures m;
    const Signal mic = to_signal(f.mic);
    const std::size_t frames = l.near.size();
    std::vector<bool> echo_only(frames), near_only(frames), double_talk(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // A frame near the edge of the other side's speech falls into none of the three groups: it
        // isn't double talk, but it isn't clean enough to stand for one side alone.
        echo_only[i] = l.echo[i] && !l.near_zone[i];
        near_only[i] = l.near[i] && !l.echo_zone[i];
        double_talk[i] = l.near[i] && l.echo[i];
    }
    Signal out = to_signal(o.cleaned);
    m.latency = output_latency(out, f, near_only);
    // Drops the latency from the front and pads the end with zeros, so that output, mic and clean
    // near end line up sample by sample. Without this, a few milliseconds of buffering would wreck
    // the correlations.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m.latency));
    out.resize(mic.size(), 0.0f);
    // An output with a hundredth of the mic's energy over these frames scores 20 dB. The
    // background noise counts on both sides, so an output that keeps the noise is limited by it.
    // The floor keeps a fully silent output finite.
    if (f.has_echo) m.erle_db = 10.0 * std::log10(energy(mic, echo_only) / std::max(energy(out, echo_only), 1e-20));
    // Compared with the clean near end, not with the mic: 0 dB means that its level was kept, and
    // a negative value that some of it was lost.
    m.near_level_db = 10.0 * std::log10(std::max(energy(out, near_only), 1e-20) / energy(f.near, near_only));
    m.near_correlation = correlation(out, f.near, near_only);
    m.double_talk_correlation = correlation(out, f.near, double_talk);

    const std::vector<std::uint8_t> flags = speech_flags(dir, o);
    constexpr std::size_t kFramesPerBlock = kBlock / kLabelFrame;
    // Only blocks that have both marks and labels are compared.
    const std::size_t blocks = std::min(flags.size(), frames / kFramesPerBlock);
    std::size_t echo_blocks = 0, echo_marked = 0, near_blocks = 0, near_kept = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        bool echo_in = false, near_around = false;
        std::size_t near_frames = 0;
        for (std::size_t i = b * kFramesPerBlock; i < (b + 1) * kFramesPerBlock; ++i) {
            echo_in = echo_in || l.echo[i];
            near_frames += l.near[i];
        }
        // The marks reach a block to each side: the near end must be silent there too.
        const std::size_t from = (b > 0 ? b - 1 : 0) * kFramesPerBlock;
        // One block past this one, within the fixture. For block 5 the range is frames 40 to 69,
        // which are blocks 4, 5 and 6.
        const std::size_t to = std::min(frames, (b + 2) * kFramesPerBlock);
        for (std::size_t i = from; i < to; ++i) near_around = near_around || l.near_zone[i];
        if (echo_in && !near_around) {
            ++echo_blocks;
            echo_marked += flags[b] != 0;
        }
        // Takes 30 ms of near-end speech within the block, so that one barely touched by an onset
        // or an ending isn't held against the marks.
        if (near_frames >= 3) {
            ++near_blocks;
            near_kept += flags[b] != 0;
        }
    }
    // With no such blocks, as for echo in a fixture without one, the share is 0 instead of a
    // division by zero.
    m.echo_blocks_marked = echo_blocks ? static_cast<double>(echo_marked) / static_cast<double>(echo_blocks) : 0.0;
    m.near_blocks_kept = near_blocks ? static_cast<double>(near_kept) / static_cast<double>(near_blocks) : 0.0;
    return m;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 4, 9
// gives 3; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Reads "--name=number". The first match wins, and the "=" is part of what must match, so a bare
// "--peers" gives the fallback. Text that isn't a number reads as 0.
std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
    const std::string prefix = std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::strtoul(argv[i] + prefix.size(), nullptr, 10);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // At least one repetition, because the outputs to measure come from the first one.
    const std::size_t reps = std::max<std::size_t>(option(argc, argv, "--reps", 3), 1);
    const std::size_t no_echo_seeds = option(argc, argv, "--no-echo-seeds", 10);
    const bool echo_fixtures = option(argc, argv, "--echo-fixtures", 1) != 0;
    const bool peers = option(argc, argv, "--peers", 1) != 0;
    // PARLOX_LOG=parlox::recording::echo=debug shows each lag block.
    parlox::log::init(parlox::log::options_from_env(stderr));
    const fs::path dir = fs::temp_directory_path() / ("parlox-echo-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const std::vector<EchoSpec> specs = {
        {"30 ms, -6 dB", 30, 0, -6},
        {"80 ms, -12 dB", 80, 0, -12},
        {"200 ms, -20 dB", 200, 0, -20},
        {"60->90 ms, 100 ppm, -12 dB", 60, 100, -12},
        {"50->170 ms, 400 ppm, -12 dB", 50, 400, -12},
    };
    std::vector<Processor> procs = processors();
    if (!peers) procs.resize(1);
    std::printf("%-30s %-12s %8s %9s %8s %8s %9s %9s %9s %7s %8s %6s\n", "fixture", "processor", "ERLE dB", "near dB", "near r",
                "dt r", "echo mk%", "near kp%", "cpu s/h", "late", "ours/it", "worst");
    // Each fixture gets its own fixed seed, so the talk, room and noise are the same in every run
    // of the bench.
    std::uint64_t seed = 1;
    for (const EchoSpec& spec : specs) {
        if (!echo_fixtures) break;
        const Fixture f = make_fixture(spec, seed++);
        const Labels l = labels(f);
        // The processors take turns, so a busy spell of the machine falls on each of them alike.
        std::vector<std::vector<double>> cpu(procs.size());
        std::vector<Output> first(procs.size());
        for (std::size_t r = 0; r < reps; ++r) {
            for (std::size_t p = 0; p < procs.size(); ++p) {
                Output o = procs[p].run(f, dir);
                // Scaled to an hour of audio: 0.5 s of CPU time for a 300 s fixture is 6 s/h.
                cpu[p].push_back(o.cpu_seconds * 3600.0 / kFixtureSeconds);
                // The measures use the first turn's output alone; later turns only add timings.
                if (r == 0) first[p] = std::move(o);
            }
        }
        const double ours = median(cpu[0]);
        for (std::size_t p = 0; p < procs.size(); ++p) {
            // Measured after all the turns are over, so the file writing and speech marking done
            // here don't come between the timed runs.
            const Measures m = measure(f, l, first[p], dir);
            const double theirs = median(cpu[p]);
            char ratio[16] = "", worst[16] = "";
            if (p > 0 && theirs > 0.0) {
                double most = 0.0;  // the turn where ours did worst against this peer
                // Compares times from the same turn, so a slow spell of the machine tends to weigh
                // on both sides of the ratio. The floor guards against a turn too short for the
                // clock.
                for (std::size_t r = 0; r < reps; ++r) most = std::max(most, cpu[0][r] / std::max(cpu[p][r], 1e-9));
                std::snprintf(ratio, sizeof ratio, "%.2f", ours / theirs);
                std::snprintf(worst, sizeof worst, "%.2f", most);
            }
            std::printf("%-30s %-12s %8.1f %9.2f %8.3f %8.3f %9.1f %9.1f %9.2f %7zu %8s %6s\n", f.name.c_str(),
                        procs[p].name.c_str(), m.erle_db, m.near_level_db, m.near_correlation, m.double_talk_correlation,
                        100.0 * m.echo_blocks_marked, 100.0 * m.near_blocks_kept, theirs, m.latency, ratio, worst);
            // Shows each row as soon as it is ready, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
        }
    }

    // No acoustic path: nothing may be found, flagged or changed.
    std::size_t found = 0, warnings = 0, untouched = 0;
    std::vector<std::vector<double>> peer_level(procs.size()), peer_correlation(procs.size()), peer_cpu(procs.size());
    // One run for each seed; the medians printed below are over the seeds, not over repetitions.
    for (std::size_t s = 0; s < no_echo_seeds; ++s) {
        const Fixture f = make_no_echo_fixture(s);
        const Signal mic = to_signal(f.mic);
        // With no echo to remove, the ideal output is the mic itself. The comparison therefore
        // runs over every frame and against the recorded mic, where an untouched signal scores 0
        // dB and a correlation of 1.
        const std::vector<bool> all(kLength / kLabelFrame, true);
        for (std::size_t p = 0; p < procs.size(); ++p) {
            const Output o = procs[p].run(f, dir);
            peer_cpu[p].push_back(o.cpu_seconds * 3600.0 / kFixtureSeconds);
            if (p == 0) {
                found += o.echo_path_db.has_value();
                if (o.echo_path_db) {
                    parlox::recording::TrackQuality quality;
                    parlox::recording::set_echo_path_level(quality, *o.echo_path_db);
                    // The quality record starts out fresh, so a warning in it comes from the echo
                    // path level just set.
                    warnings += !quality.warnings.empty();
                    std::printf("%-30s parlox found an echo path of %.1f dB\n", f.name.c_str(), *o.echo_path_db);
                }
                untouched += o.untouched;
            }
            Signal out = to_signal(o.cleaned);
            // There is no echo in these fixtures, so every frame with near-end speech is one where
            // it talks alone and can serve to find the latency.
            const std::vector<bool> near_frames = labels(f).near;
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(output_latency(out, f, near_frames)));
            out.resize(mic.size(), 0.0f);
            peer_level[p].push_back(10.0 * std::log10(std::max(energy(out, all), 1e-20) / energy(mic, all)));
            peer_correlation[p].push_back(correlation(out, mic, all));
        }
    }
    std::printf("\nno-echo fixtures (%zu seeds): parlox found %zu echo path(s), %zu warning(s), passed the mic on untouched %zu time(s)\n",
                no_echo_seeds, found, warnings, untouched);
    // With --no-echo-seeds=0 the lists are empty and the medians print as 0.
    for (std::size_t p = 0; p < procs.size(); ++p) {
        std::printf("  %-12s output against the mic: level %+.2f dB, correlation %.4f, cpu %.2f s/h (medians)\n",
                    procs[p].name.c_str(), median(peer_level[p]), median(peer_correlation[p]), median(peer_cpu[p]));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
