// Retuning aid for our voice-activity detector: runs the detector over the
// test fixtures and prints what the weights table is tuned against.
//   vad_report            one line per fixture: verdict, levels, probabilities
//   vad_report NAME [SNR] the features and probability of each frame of NAME
//                         (a fixture name after 500 ms of silence, or white/pink
//                         noise), with white noise SNR dB below the speech
//   vad_report --decisions the table of decisions the fixtures test holds
//                         (tests/detector_decisions.inc), after a deliberate retune
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "silencegate/vad.hpp"
#include "spectral_features.hpp"

namespace {

using namespace silencegate;
using namespace silencegate::fixtures;

// The verdict's number is the index, so the names must stay in the order of the ClipVerdict
// values, with one entry for each.
const char* verdict_name(ClipVerdict v) {
    static const char* names[] = {"Empty", "TooShort", "Silent", "Invalid", "TooQuiet", "WithoutSpeech", "Accepted"};
    return names[static_cast<int>(v)];
}

// The dash is padded to six characters, the width of a printed number, so the columns stay aligned
// when a level is missing.
std::string level(std::optional<float> v) { return v ? fmt::format("{:6.1f}", *v) : "     -"; }

// Noise alone has no speech (begin == end).
using Clip = SpeechClip;

// Prints one row from three separate passes over the same clip: the whole-clip analysis gives the
// verdict, levels and marks, a detector gives the probability of each frame, and a gate fed in
// chunks gives the stop time. Each pass has its own state, so none affects another.
void report(const Clip& clip) {
    const GateConfig config = dictation_gate_config(false);
    const ClipAnalysis a = analyze_clip(clip.samples, 16000, 300, config);
    SpeechDetector detector = speech_detector(config, 16000);
    std::vector<float> inside, outside;
    detector_push_with(detector, clip.samples, [&](const FrameVerdict& v) {
        // A frame counts as inside as soon as it overlaps the speech. With begin at 8000, the
        // frame at 7680 ends at 7936 and is outside, while the next one, 7936 to 8192, is inside.
        // If begin and end are both 0, every frame is outside.
        const bool in = v.start_sample + 256 > clip.begin && v.start_sample < clip.end;
        (in ? inside : outside).push_back(v.probability);
    });
    // The part of the frames with a probability of 0.55 or more; an empty list gives 0 instead of
    // dividing by zero.
    auto share = [](const std::vector<float>& ps) {
        if (ps.empty()) return 0.0;
        return static_cast<double>(std::count_if(ps.begin(), ps.end(), [](float p) { return p >= 0.55f; })) /
               static_cast<double>(ps.size());
    };
    SilenceGate gate(config, 800, 16000);
    std::optional<std::size_t> stop;
    // Feeds the gate 800 samples (50 ms) at a time, as a live recording would arrive, and ends at
    // the first chunk that makes it stop. The last chunk may be shorter.
    for (std::size_t at = 0; at < clip.samples.size() && !stop; at += 800) {
        const std::size_t n = std::min<std::size_t>(800, clip.samples.size() - at);
        // The stop is placed at the end of the chunk, since the gate answers only once it has the
        // whole chunk.
        if (silence_gate_step(gate, std::span(clip.samples).subspan(at, n))) stop = at + n;
    }
    // Seconds from the end of the speech to the stop: a stop at 104000 with the end at 80000
    // prints 1.50. A stop before the end prints a negative number, which is why both positions
    // become doubles before the unsigned values could wrap.
    const std::string stop_text =
        stop ? fmt::format("{:5.2f}", (static_cast<double>(*stop) - static_cast<double>(clip.end)) / 16000.0)
             : "    -";
    float top = 0.0f;
    for (float p : outside) top = std::max(top, p);
    fmt::print("{:13} speech {} noise {} B {:4} A {:4} in {:4.2f} out {:4.2f} outmax {:4.2f} stop {} first {} last {}  {}\n",
               verdict_name(a.verdict), level(a.summary.speech_dbfs), level(a.summary.noise_dbfs),
               detector.b_speech_frames, detector.evidence_a.strong / 2, share(inside), share(outside), top, stop_text,
               a.first_mark ? fmt::format("{:6}", a.first_mark->start_sample) : "     -",
               a.last_mark ? fmt::format("{:6}", a.last_mark->start_sample) : "     -", clip.name);
}

// Builds nine clips per utterance, three clean levels and two ratios with three kinds of noise,
// then six clips of noise alone. Both the report and the dump run on this list, so a change here
// alters both.
std::vector<Clip> clips() {
    std::vector<Clip> out;
    // Clips come as optionals, and one that could not be made is left out without a message.
    auto add = [&](std::optional<Clip> clip) {
        if (clip) out.push_back(std::move(*clip));
    };
    for (const std::string& name : speech_names()) {
        for (float at : {-20.0f, -45.0f, -70.0f}) add(clean_clip(name, at));
        for (float snr : {20.0f, 10.0f}) {
            for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Alsa}) add(noisy_clip(name, kind, snr));
        }
    }
    for (float at : {-30.0f, -50.0f}) {
        for (NoiseKind kind : {NoiseKind::White, NoiseKind::Pink, NoiseKind::Alsa}) {
            // The clean track stays empty for noise alone; dump relies on that to label these
            // frames as background.
            Clip c;
            c.name = fmt::format("{} noise at {}", noise_name(kind), at);
            c.samples = noise(kind, 3, ms(10000), at);
            c.noise_dbfs = at;
            out.push_back(std::move(c));
        }
    }
    return out;
}

// One line per labelled frame: label, then the features. Speech: the clean
// utterance's frame is within 25 dB of its loudest and above the noise;
// background: the clean frame is far below both.
void dump() {
    for (const Clip& clip : clips()) {
        float loudest = -120.0f;
        for (std::size_t at = 0; at + 256 <= clip.clean.size(); at += 256) {
            loudest = std::max(loudest, dbfs(rms_i16(std::span(clip.clean).subspan(at, 256))));
        }
        // One extractor per clip, so that nothing learned from one clip reaches the next.
        detail::SpectralFeatures features;
        for (std::size_t at = 0, k = 0; at + 256 <= clip.samples.size(); at += 256, ++k) {
            const detail::Features f = features.next(std::span<const std::int16_t, 256>(clip.samples.data() + at, 256));
            // The skip comes after next(), so the extractor still sees the first ten frames and
            // the soundless ones, in order.
            if (k < 10 || !f.sound) continue;
            // The clean track must be as long as the mixed one, because subspan does not check its
            // bounds. An empty track reads as -120 dBFS.
            const float clean = clip.clean.empty() ? -120.0f : dbfs(rms_i16(std::span(clip.clean).subspan(at, 256)));
            int label = -1;
            // With the loudest frame at -20 and noise at -40, a clean level of -40 or more is
            // speech and one below -50 is background; frames in between are dropped as unclear.
            // The two ranges cannot overlap, so the order of the tests does not matter. For noise
            // alone at -30, the clean level of -120 lies below -40 and every remaining frame gets
            // label 0.
            if (clean >= loudest - 25.0f && clean >= clip.noise_dbfs) label = 1;
            if (clean < std::max(loudest - 45.0f, clip.noise_dbfs - 10.0f) && clip.noise_dbfs > -120.0f) label = 0;
            if (label < 0) continue;
            fmt::print("{} {:.3f} {:.3f} {:.3f} {:.3f}\n", label, f.mean_band_snr_db, f.speech_band_snr_db, f.flatness_db, f.periodicity);
        }
    }
}

// The ratio is used only for a fixture; white and pink noise are always 5 s at -30 dBFS.
void frames(const std::string& name, std::optional<float> snr) {
    Samples samples;
    if (name == "white") {
        samples = white_noise(3, ms(5000), -30.0f);
    } else if (name == "pink") {
        samples = pink_noise(3, ms(5000), -30.0f);
    } else if (auto s = load(name)) {
        const Samples lead = silence(ms(500));
        const Samples speech = speech_at(*s, -25.0f);
        samples = concat({&lead, &speech});
        // The speech is at -25 dBFS, so a ratio of 10 puts the noise at -35. It covers the lead as
        // well, which lets the detector hear the background before the speech starts.
        if (snr) samples = mix(samples, white_noise(7, samples.size(), -25.0f - *snr));
    } else {
        fmt::print("{}\n", missing_reason());
        return;
    }
    detail::SpectralFeatures features;
    auto vad = create_voice_activity_detector();
    // The extractor and the detector get the same frames in the same order, so the features and
    // the probability in a row belong together. A tail shorter than 256 samples is dropped.
    for (std::size_t at = 0; at + 256 <= samples.size(); at += 256) {
        std::span<const std::int16_t, 256> frame(samples.data() + at, 256);
        const detail::Features f = features.next(frame);
        const float p = vad->predict(frame);
        std::span<const std::int16_t> plain(frame);
        // The column "snr" is the mean band ratio and "tot" is the speech band ratio.
        fmt::print("{:5} {:6.1f} snr {:5.1f} tot {:5.1f} flat {:5.2f} per {:4.2f} p {:4.2f}\n", at / 256,
                   dbfs(rms_i16(plain)), f.mean_band_snr_db, f.speech_band_snr_db, f.flatness_db, f.periodicity, p);
    }
}

// One row per case and preset, in the form the fixtures test includes.
int print_decisions() {
    const std::vector<DecisionCase> cases = decision_cases();
    if (cases.empty()) {
        // The reason goes to stderr and the exit code is 1, so output redirected into the table
        // file never receives the message as a row.
        fmt::print(stderr, "{}\n", missing_reason());
        return 1;
    }
    fmt::print("// Made by `silence_gate_vad_report --decisions`: the detector's decisions the\n"
               "// fixtures test holds. Made again only when a change of decisions is meant.\n");
    for (const DecisionCase& c : cases) {
        for (const DecisionPreset& preset : decision_presets()) {
            // Doubled braces print as single ones, so each row is a braced initializer of three
            // strings with a trailing comma, ready to be included in an array.
            fmt::print("{{\"{}\", \"{}\", \"{}\"}},\n", c.name, preset.name, decision_runs(c.samples, preset.config));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The options are tested before the general case below, which would take them for fixture
    // names.
    if (argc > 1 && std::string(argv[1]) == "--decisions") return print_decisions();
    if (argc > 1 && std::string(argv[1]) == "--dump") {
        dump();
        return 0;
    }
    if (argc > 1) {
        frames(argv[1], argc > 2 ? std::optional<float>(std::stof(argv[2])) : std::nullopt);
        return 0;
    }
    // The first utterance stands for the whole set: if it cannot be loaded, the report ends with
    // the reason and exit code 1 instead of printing rows for noise alone.
    if (!load(speech_names().front())) {
        fmt::print("{}\n", missing_reason());
        return 1;
    }
    for (const Clip& clip : clips()) report(clip);
    return 0;
}
