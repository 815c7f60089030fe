/*
 * Makes the signals the tests run on: recordings, seeded noise and silence, scaled to a level,
 * mixed and joined. Clean and noisy clips share one path, which sets the speech level, puts
 * silence before and after, and marks where the loud speech begins and ends; noise is mixed in
 * last. A recording that is not there comes back as an empty optional, so that a test can skip.
 * The same clips also feed the decision cases, whose frame verdicts are written as text to compare
 * with a held table.
 */
#include "fixtures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <numbers>
#include <span>
#include <string>

#include "silencegate/level.hpp"

namespace silencegate::fixtures {

namespace {

// Rounds to the nearest value and clamps, so 40000 becomes 32767 instead of wrapping to a negative
// sample. The bounds are long because lround returns long and clamp needs one type.
std::int16_t to_sample(double x) { return static_cast<std::int16_t>(std::clamp(std::lround(x), -32768l, 32767l)); }

// Brings the RMS of the whole signal to dbfs, with 32767 as full scale: -20 dBFS is an RMS of
// 3276.7. An empty or all-zero signal gets gain 0, which avoids a division by zero.
Samples scaled(const std::vector<double>& signal, float dbfs) {
    double energy = 0.0;
    for (double x : signal) energy += x * x;
    const double rms = signal.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(signal.size()));
    const double gain = rms > 0.0 ? 32767.0 * std::pow(10.0, dbfs / 20.0) / rms : 0.0;
    Samples out(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) out[i] = to_sample(signal[i] * gain);
    return out;
}

}  // namespace

const std::vector<std::string>& speech_names() {
    static const std::vector<std::string> names = {
        "alsa_front_center", "alsa_front_left",     "alsa_front_right",     "alsa_rear_center",
        "alsa_rear_left",    "alsa_rear_right",     "alsa_side_left",       "alsa_side_right",
        "espeak_en_us_0",    "espeak_en_us_1",      "espeak_en_gb_f3_0",    "espeak_en_gb_f3_1",
    };
    return names;
}

std::optional<Samples> load(const std::string& name) {
    std::ifstream in(std::string(SILENCE_GATE_FIXTURES) + "/" + name + ".s16", std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make a sample; an odd byte at the end is dropped.
    Samples out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // char may be signed, and a negative low byte would fill the upper bits when widened, so
        // both bytes go through uint8_t. The low byte comes first: 0x34 0xFF gives 0xFF34, which
        // is -204.
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return out;
}

std::string missing_reason() {
    return std::string("speech fixtures not built under ") + SILENCE_GATE_FIXTURES +
           ": they need sox, espeak-ng and alsa-utils; run scripts/install-deps and build again";
}

Samples silence(std::size_t n) { return Samples(n, 0); }

Samples white_noise(std::uint64_t seed, std::size_t n, float dbfs) {
    Random random(seed);
    std::vector<double> signal(n);
    for (double& x : signal) x = random.gaussian();
    return scaled(signal, dbfs);
}

Samples pink_noise(std::uint64_t seed, std::size_t n, float dbfs) {
    // Paul Kellett's filter: within 0.05 dB of 1/f from 9 Hz to the top.
    Random random(seed);
    // The filter's memory starts at zero, so the result depends on the seed and the length alone.
    std::array<double, 7> b{};
    std::vector<double> signal(n);
    for (double& x : signal) {
        const double w = random.gaussian();
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        x = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        // Set after the sum, so that the sum above uses the value from the sample before; moving
        // it up would remove that one-sample delay and change the spectrum.
        b[6] = w * 0.115926;
    }
    return scaled(signal, dbfs);
}

Samples looped(const Samples& samples, std::size_t n) {
    Samples out(n, 0);
    // Must come before the loop, where an empty recording would mean a modulo by zero.
    if (samples.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) out[i] = samples[i % samples.size()];
    return out;
}

// The level is taken over the whole signal, pauses included, whereas speech_at() goes by the
// active frames.
Samples at_level(const Samples& samples, float dbfs) {
    return scaled(std::vector<double>(samples.begin(), samples.end()), dbfs);
}

// Finds the stretch and the level of the speech itself. Frames more than 30 dB below the loudest
// are left out of the level, so pauses do not pull it down.
ActiveSpeech active_speech(const Samples& speech) {
    constexpr std::size_t kFrame = 256;
    std::vector<double> energies;
    for (std::size_t at = 0; at + kFrame <= speech.size(); at += kFrame) {
        double e = 0.0;
        for (std::size_t i = at; i < at + kFrame; ++i) e += static_cast<double>(speech[i]) * speech[i];
        energies.push_back(e);
    }
    ActiveSpeech out;
    // Shorter than one frame: the default result is returned, as max_element needs at least one
    // energy.
    if (energies.empty()) return out;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    const double cut = loudest * 1e-3;  // 30 dB down
    double energy = 0.0;
    std::size_t frames = 0;
    bool seen = false;
    for (std::size_t f = 0; f < energies.size(); ++f) {
        if (energies[f] < cut) continue;
        if (!seen) out.begin = f * kFrame;
        seen = true;
        // Moves on with each active frame, so it ends one past the last of them. Pauses between
        // begin and end lie inside the stretch but add nothing to the energy.
        out.end = (f + 1) * kFrame;
        energy += energies[f];
        frames += 1;
    }
    if (frames != 0) out.dbfs = dbfs(std::sqrt(energy / static_cast<double>(frames * kFrame)) / 32767.0);
    return out;
}

Samples speech_at(const Samples& speech, float active_dbfs) {
    // The difference in dB becomes a factor on the amplitude: speech active at -26 dBFS and wanted
    // at -20 is multiplied by 10^(6/20), about 2.
    const double gain = std::pow(10.0, (active_dbfs - active_speech(speech).dbfs) / 20.0);
    Samples out(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) out[i] = to_sample(speech[i] * gain);
    return out;
}

Samples mix(const Samples& a, const Samples& b) {
    Samples out(std::max(a.size(), b.size()), 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The sum is made in int, so 30000 + 10000 is 40000 and then clamped to 32767. The shorter
        // signal counts as zero past its end.
        const int x = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        out[i] = to_sample(x);
    }
    return out;
}

Samples concat(std::initializer_list<const Samples*> parts) {
    Samples out;
    for (const Samples* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

const char* noise_name(NoiseKind kind) {
    switch (kind) {
        case NoiseKind::White: return "white";
        case NoiseKind::Pink: return "pink";
        case NoiseKind::Alsa: return "alsa";
    }
    return "?";
}

Samples noise(NoiseKind kind, std::uint64_t seed, std::size_t n, float dbfs) {
    switch (kind) {
        case NoiseKind::White: return white_noise(seed, n, dbfs);
        case NoiseKind::Pink: return pink_noise(seed, n, dbfs);
        case NoiseKind::Alsa: {
            const std::optional<Samples> recording = load(kAlsaNoise);
            // The seed has no effect here, as the recording is repeated from its start. A missing
            // recording gives silence, so noisy_clip() checks for it before coming here.
            return recording ? at_level(looped(*recording, n), dbfs) : silence(n);
        }
    }
    return silence(n);
}

namespace {

// The dictation preset's loudness once its running level follows the
// talker: min(rms_threshold of -50.5 dBFS, speech level - 18 dB).
constexpr float kPresetLoudDbfs = -50.5f;
constexpr float kPresetMarginDb = 18.0f;
// Speech this close to the noise is not heard in it.
constexpr float kAudibleDb = 3.0f;

void mark_loud_stretch(SpeechClip& clip, const Samples& speech, float noise_dbfs) {
    constexpr std::size_t kFrame = 256;
    // The lower of the two preset limits, raised where noise would cover the speech. Speech at -20
    // dBFS gives -50.5 and at -45 gives -63; noise at -40 raises either to -37.
    const float loud = std::max(std::min(kPresetLoudDbfs, clip.dbfs - kPresetMarginDb), noise_dbfs + kAudibleDb);
    std::size_t run = 0;
    bool seen = false;
    for (std::size_t at = 0; at + kFrame <= speech.size(); at += kFrame) {
        if (dbfs(rms_i16(std::span(speech).subspan(at, kFrame))) < loud) {
            run = 0;
            continue;
        }
        // A single loud frame, such as a click, does not count; it takes two in a row.
        if (++run < 2) continue;
        // This is the second loud frame, so the beginning is one frame back. Loud frames at 512
        // and 768 give a beginning of 512 and an end of 1024, both counted from the end of the
        // lead.
        if (!seen) clip.begin = kLeadSamples + at - kFrame;
        seen = true;
        clip.end = kLeadSamples + at + kFrame;
    }
}

std::optional<SpeechClip> make_clip(const std::string& name, float active_dbfs, float noise_dbfs) {
    const std::optional<Samples> speech = load(name);
    if (!speech) return std::nullopt;
    const Samples lead = silence(kLeadSamples);
    const Samples tail = silence(kTailSamples);
    const Samples scaled = speech_at(*speech, active_dbfs);
    // The samples field stays empty for the caller to fill; only the clean signal is set here. The
    // beginning and end stay 0 if no two loud frames follow each other.
    SpeechClip clip{name, {}, concat({&lead, &scaled, &tail}), 0, 0, active_dbfs, noise_dbfs};
    mark_loud_stretch(clip, scaled, noise_dbfs);
    return clip;
}

}  // namespace

std::optional<SpeechClip> clean_clip(const std::string& name, float active_dbfs) {
    std::optional<SpeechClip> clip = make_clip(name, active_dbfs, kFloorDbfs);
    if (!clip) return std::nullopt;
    clip->samples = clip->clean;
    clip->name += " at " + std::to_string(static_cast<int>(active_dbfs)) + " dBFS";
    return clip;
}

std::optional<SpeechClip> noisy_clip(const std::string& name, NoiseKind kind, float snr_db) {
    // noise() would fall back to silence, and the clip would be called noisy without any noise in
    // it.
    if (kind == NoiseKind::Alsa && !load(kAlsaNoise)) return std::nullopt;
    // The speech keeps one level and the noise moves: 10 dB SNR puts the noise 10 dB below the
    // speech.
    const float noise_dbfs = kNoisySpeechDbfs - snr_db;
    std::optional<SpeechClip> clip = make_clip(name, kNoisySpeechDbfs, noise_dbfs);
    if (!clip) return std::nullopt;
    // The noise runs over the whole clip, silent lead and tail included, so the detector hears it
    // before the speech begins.
    clip->samples = mix(clip->clean, noise(kind, 7, clip->clean.size(), noise_dbfs));
    clip->name += std::string(" in ") + noise_name(kind) + " noise at " + std::to_string(static_cast<int>(snr_db)) +
                  " dB SNR";
    return clip;
}

std::vector<DecisionCase> decision_cases() {
    std::vector<DecisionCase> out;
    // The first recording stands for all: without it the list is empty, which the decisions test
    // takes as its reason to skip.
    if (!load(speech_names().front())) return out;
    Samples stream;
    auto add = [&](std::string name, Samples samples, bool streamed) {
        // Copied before the next line moves the samples away.
        if (streamed) stream.insert(stream.end(), samples.begin(), samples.end());
        out.push_back({std::move(name), std::move(samples)});
    };
    for (const std::string& name : speech_names()) {
        for (float at : {-20.0f, -45.0f, -70.0f}) {
            // These names are the keys of the held table, so a change in their wording makes its
            // rows impossible to find.
            if (auto clip = clean_clip(name, at)) add(name + " clean " + std::to_string(static_cast<int>(at)), clip->samples, false);
        }
        for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Alsa}) {
            for (float snr : {20.0f, 10.0f}) {
                if (auto clip = noisy_clip(name, kind, snr)) {
                    add(name + " " + noise_name(kind) + " " + std::to_string(static_cast<int>(snr)), clip->samples, true);
                }
            }
        }
    }
    for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Alsa}) {
        for (float at : {-30.0f, -50.0f}) {
            add(std::string(noise_name(kind)) + " noise " + std::to_string(static_cast<int>(at)),
                noise(kind, 3, ms(10000), at), true);
        }
    }
    // Cuts the joined clips to two minutes; the min keeps resize from padding a shorter stream
    // with zeros.
    stream.resize(std::min(stream.size(), ms(120'000)));
    out.push_back({"two minutes in a row", std::move(stream)});
    return out;
}

const std::vector<DecisionPreset>& decision_presets() {
    static const std::vector<DecisionPreset> presets = {
        {"dictation", dictation_gate_config(false)},
        {"mic", microphone_track_gate_config(false)},
        {"system", system_track_gate_config(false)},
    };
    return presets;
}

std::string decision_runs(const Samples& samples, const GateConfig& config) {
    SpeechDetector detector = speech_detector(config, kRate);
    std::string out;
    // No frame has the symbol -1, so the first frame opens a new run, and flush() writes nothing
    // while the count is 0.
    int symbol = -1;
    std::size_t count = 0;
    const auto flush = [&] {
        if (count == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(symbol) + 'x' + std::to_string(count);
    };
    std::uint64_t b_frames = 0;
    for (std::size_t at = 0; at < samples.size(); at += ms(50)) {
        const auto chunk = std::span(samples).subspan(at, std::min(ms(50), samples.size() - at));
        detector_push_with(detector, chunk, [&](const FrameVerdict& v) {
            // The detector keeps a running count, so a change since the previous verdict means
            // that this frame was added to it.
            const bool b = detector.b_speech_frames != b_frames;
            b_frames = detector.b_speech_frames;
            // One bit for each answer, so a frame that is speech and confirmed, without the middle
            // bit, is 1 + 4 = 5; three of them in a row are written as 5x3.
            const int now = (v.speech ? 1 : 0) | (b ? 2 : 0) | (v.confirmed ? 4 : 0);
            if (now != symbol) {
                flush();
                symbol = now;
                count = 0;
            }
            ++count;
        });
    }
    // The last run has no change of symbol after it to write it out.
    flush();
    return out;
}

}  // namespace silencegate::fixtures
