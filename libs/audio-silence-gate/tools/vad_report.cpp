// Retuning aid for our voice-activity detector: runs the detector over the
// test fixtures and prints what the weights table is tuned against.
//   vad_report            one line per fixture: verdict, levels, probabilities
//   vad_report NAME [SNR] the features and probability of each frame of NAME
//                         (a fixture name after 500 ms of silence, or white/pink
//                         noise), with white noise SNR dB below the speech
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

const char* verdict_name(ClipVerdict v) {
    static const char* names[] = {"Empty", "TooShort", "Silent", "Invalid", "TooQuiet", "WithoutSpeech", "Accepted"};
    return names[static_cast<int>(v)];
}

std::string level(std::optional<float> v) { return v ? fmt::format("{:6.1f}", *v) : "     -"; }

struct Clip {
    std::string name;
    Samples samples;
    ActiveSpeech speech;  // begin == end: no speech
    Samples clean;        // the speech alone, aligned with samples
    float noise_dbfs = -120.0f;
};

void report(const Clip& clip) {
    const GateConfig config = dictation_gate_config(false);
    const ClipAnalysis a = analyze_clip(clip.samples, 16000, 300, config);
    SpeechDetector detector = speech_detector(config, 16000);
    std::vector<float> inside, outside;
    detector_push_with(detector, clip.samples, [&](const FrameVerdict& v) {
        const bool in = v.start_sample + 256 > clip.speech.begin && v.start_sample < clip.speech.end;
        (in ? inside : outside).push_back(v.probability);
    });
    auto share = [](const std::vector<float>& ps) {
        if (ps.empty()) return 0.0;
        return static_cast<double>(std::count_if(ps.begin(), ps.end(), [](float p) { return p >= 0.55f; })) /
               static_cast<double>(ps.size());
    };
    SilenceGate gate(config, 800, 16000);
    std::optional<std::size_t> stop;
    for (std::size_t at = 0; at < clip.samples.size() && !stop; at += 800) {
        const std::size_t n = std::min<std::size_t>(800, clip.samples.size() - at);
        if (silence_gate_step(gate, std::span(clip.samples).subspan(at, n))) stop = at + n;
    }
    const std::string stop_text =
        stop ? fmt::format("{:5.2f}", (static_cast<double>(*stop) - static_cast<double>(clip.speech.end)) / 16000.0)
             : "    -";
    float top = 0.0f;
    for (float p : outside) top = std::max(top, p);
    fmt::print("{:13} speech {} noise {} B {:4} A {:4} in {:4.2f} out {:4.2f} outmax {:4.2f} stop {} first {} last {}  {}\n",
               verdict_name(a.verdict), level(a.summary.speech_dbfs), level(a.summary.noise_dbfs),
               detector.b_speech_frames, detector.evidence_a.strong / 2, share(inside), share(outside), top, stop_text,
               a.first_mark ? fmt::format("{:6}", a.first_mark->start_sample) : "     -",
               a.last_mark ? fmt::format("{:6}", a.last_mark->start_sample) : "     -", clip.name);
}

std::vector<Clip> clips() {
    std::vector<Clip> out;
    const Samples lead = silence(ms(500));
    const Samples tail = silence(ms(2500));
    auto add = [&](std::string name, const Samples& speech, const Samples* noise, float noise_dbfs) {
        Clip c{std::move(name), {}, active_speech(speech), concat({&lead, &speech, &tail}), noise_dbfs};
        c.samples = noise ? mix(c.clean, *noise) : c.clean;
        c.speech.begin += lead.size();
        c.speech.end += lead.size();
        out.push_back(std::move(c));
    };
    const std::optional<Samples> alsa_noise = load(kAlsaNoise);
    for (const std::string& name : speech_names()) {
        auto speech = load(name);
        if (!speech) continue;
        for (float at : {-20.0f, -45.0f, -70.0f}) add(fmt::format("{} @{}", name, at), speech_at(*speech, at), nullptr, -120.0f);
        const Samples s = speech_at(*speech, -25.0f);
        const std::size_t n = lead.size() + s.size() + tail.size();
        for (float snr : {20.0f, 10.0f}) {
            const float at = -25.0f - snr;
            const Samples white = white_noise(7, n, at);
            const Samples pink = pink_noise(7, n, at);
            const Samples alsa = at_level(looped(*alsa_noise, n), at);
            add(fmt::format("{} white{}", name, snr), s, &white, at);
            add(fmt::format("{} pink{}", name, snr), s, &pink, at);
            add(fmt::format("{} alsa{}", name, snr), s, &alsa, at);
        }
    }
    for (float at : {-30.0f, -50.0f}) {
        out.push_back(Clip{fmt::format("white @{}", at), white_noise(3, ms(10000), at), {}, {}, at});
        out.push_back(Clip{fmt::format("pink @{}", at), pink_noise(3, ms(10000), at), {}, {}, at});
    }
    out.push_back(Clip{"alsa noise", looped(*alsa_noise, ms(10000)), {}, {}, -30.0f});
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
        detail::SpectralFeatures features;
        for (std::size_t at = 0, k = 0; at + 256 <= clip.samples.size(); at += 256, ++k) {
            const detail::Features f = features.next(std::span<const std::int16_t, 256>(clip.samples.data() + at, 256));
            if (k < 10 || !f.sound) continue;
            const float clean = clip.clean.empty() ? -120.0f : dbfs(rms_i16(std::span(clip.clean).subspan(at, 256)));
            int label = -1;
            if (clean >= loudest - 25.0f && clean >= clip.noise_dbfs) label = 1;
            if (clean < std::max(loudest - 45.0f, clip.noise_dbfs - 10.0f) && clip.noise_dbfs > -120.0f) label = 0;
            if (label < 0) continue;
            fmt::print("{} {:.3f} {:.3f} {:.3f} {:.3f}\n", label, f.band_snr_db, f.total_snr_db, f.flatness_db, f.periodicity);
        }
    }
}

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
        if (snr) samples = mix(samples, white_noise(7, samples.size(), -25.0f - *snr));
    } else {
        fmt::print("{}\n", missing_reason());
        return;
    }
    detail::SpectralFeatures features;
    auto vad = create_voice_activity_detector();
    for (std::size_t at = 0; at + 256 <= samples.size(); at += 256) {
        std::span<const std::int16_t, 256> frame(samples.data() + at, 256);
        const detail::Features f = features.next(frame);
        const float p = vad->predict(frame);
        std::span<const std::int16_t> plain(frame);
        fmt::print("{:5} {:6.1f} snr {:5.1f} tot {:5.1f} flat {:5.2f} per {:4.2f} p {:4.2f}\n", at / 256,
                   dbfs(rms_i16(plain)), f.band_snr_db, f.total_snr_db, f.flatness_db, f.periodicity, p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--dump") {
        dump();
        return 0;
    }
    if (argc > 1) {
        frames(argv[1], argc > 2 ? std::optional<float>(std::stof(argv[2])) : std::nullopt);
        return 0;
    }
    if (!load(speech_names().front())) {
        fmt::print("{}\n", missing_reason());
        return 1;
    }
    for (const Clip& clip : clips()) report(clip);
    return 0;
}
