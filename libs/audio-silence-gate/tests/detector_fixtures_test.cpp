// Our voice-activity detector behind the gate, the map and the clip
// verdicts, on real and synthetic speech, noise and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <sstream>
#include <ostream>

#include "fixtures.hpp"
#include "silencegate/vad.hpp"

// Counts the allocations of this test program, to show that framing
// allocates nothing.
namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    // Relaxed order is enough: the counter alone is read, and no other data depends on it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a real pointer even for zero bytes.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it
// back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace silencegate::fixtures {
namespace {

// Shared by the gate, the map and the clip analysis, so that these tests judge the same preset.
const GateConfig kDictation = dictation_gate_config(false);

// Fed in the 50 ms chunks a capture delivers; the samples fed at the stop.
std::optional<std::size_t> gate_stop(const Samples& samples, std::uint64_t silence_ms) {
    SilenceGate gate(kDictation, silence_ms, kRate);
    constexpr std::size_t kChunk = ms(50);
    // The last chunk may be shorter than 50 ms. The result counts the whole chunk in which the
    // gate stopped, so it can lie up to one chunk after the sample that decided it.
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, samples.size() - at);
        if (silence_gate_step(gate, std::span(samples).subspan(at, n))) return at + n;
    }
    // The audio ran out before the gate stopped.
    return std::nullopt;
}

// ---- speech ----------------------------------------------------------------------

enum class Setting { Clean20, Clean45, White20, Pink20, Alsa20, White10, Pink10, Alsa10 };

struct SpeechCase {
    std::string name;
    Setting setting;
};

std::string setting_name(Setting s) {
    // Indexed by the enum's value, so the names must keep the order of Setting; a new setting
    // needs its name at the same place.
    static const char* names[] = {"clean_20", "clean_45", "white_20", "pink_20",
                                  "alsa_20",  "white_10", "pink_10",  "alsa_10"};
    return names[static_cast<int>(s)];
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SpeechCase& c, std::ostream* os) { *os << c.name; }

std::optional<SpeechClip> make_clip(const SpeechCase& c) {
    switch (c.setting) {
        case Setting::Clean20: return clean_clip(c.name, -20.0f);
        case Setting::Clean45: return clean_clip(c.name, -45.0f);
        case Setting::White20: return noisy_clip(c.name, NoiseKind::White, 20.0f);
        case Setting::Pink20: return noisy_clip(c.name, NoiseKind::Pink, 20.0f);
        case Setting::Alsa20: return noisy_clip(c.name, NoiseKind::Alsa, 20.0f);
        case Setting::White10: return noisy_clip(c.name, NoiseKind::White, 10.0f);
        case Setting::Pink10: return noisy_clip(c.name, NoiseKind::Pink, 10.0f);
        case Setting::Alsa10: return noisy_clip(c.name, NoiseKind::Alsa, 10.0f);
    }
    // Reached only by a value outside the enum; each setting returns above.
    return std::nullopt;
}

// Pairs each recording with each setting: 12 names by 8 settings make 96 cases. The names are a
// fixed list, so the cases exist even where the recordings are not built, and are then skipped one
// by one.
std::vector<SpeechCase> speech_cases() {
    std::vector<SpeechCase> out;
    for (const std::string& name : speech_names()) {
        for (Setting s : {Setting::Clean20, Setting::Clean45, Setting::White20, Setting::Pink20, Setting::Alsa20,
                          Setting::White10, Setting::Pink10, Setting::Alsa10}) {
            out.push_back({name, s});
        }
    }
    return out;
}

class Speech : public ::testing::TestWithParam<SpeechCase> {
protected:
    void SetUp() override {
        clip = make_clip(GetParam());
        // A skip in SetUp keeps the test body from running, so the bodies below may dereference
        // clip without a check of their own.
        if (!clip) GTEST_SKIP() << missing_reason();
    }
    std::optional<SpeechClip> clip;
};

TEST_P(Speech, IsAccepted) {
    const ClipAnalysis a = analyze_clip(clip->samples, kRate, 300, kDictation);
    EXPECT_EQ(a.verdict, ClipVerdict::Accepted) << clip->name;
    // The level is optional, and the next line dereferences it; ASSERT leaves the test here when
    // it is empty.
    ASSERT_TRUE(a.summary.speech_dbfs);
    // clip->dbfs is the level asked for on the active frames of the speech before noise is mixed
    // in, so the measured level is given 3 dB of room.
    EXPECT_NEAR(*a.summary.speech_dbfs, clip->dbfs, 3.0f);
}

TEST_P(Speech, GateStopsAfterTheSilence) {
    const auto stop = gate_stop(clip->samples, 800);
    ASSERT_TRUE(stop) << clip->name;
    // Seconds from the end of the loud speech to the stop. Both sides become double before the
    // subtraction, because a stop before the end would wrap around in std::size_t instead of
    // giving a negative time.
    const double after = (static_cast<double>(*stop) - static_cast<double>(clip->end)) / kRate;
    EXPECT_GE(after, 0.8) << clip->name;
    // The silence asked for is 0.8 s. The other 0.4 s covers the 50 ms chunk steps and a detector
    // that lets go of the speech late.
    EXPECT_LE(after, 1.2) << clip->name;
}

TEST_P(Speech, MapMarksTheVoicedStretch) {
    // 100 ms at 16 kHz, used both as the map's unit and as the size of the chunks pushed.
    constexpr std::size_t kUnit = 1600;
    StreamingVad vad(kDictation, kUnit);
    for (std::size_t at = 0; at < clip->samples.size(); at += kUnit) {
        push_vad_samples(vad, std::span(clip->samples).subspan(at, std::min(kUnit, clip->samples.size() - at)));
    }
    const std::vector<bool> map = vad_speech_frames(std::move(vad));
    const auto first = std::find(map.begin(), map.end(), true);
    ASSERT_NE(first, map.end()) << clip->name;
    const auto last = std::find(map.rbegin(), map.rend(), true);
    const std::size_t first_unit = static_cast<std::size_t>(first - map.begin());
    // Turns the reverse position into a forward index: in a map of 10 units whose last true is
    // unit 7, last is 2 steps from rbegin, and 10 - 1 - 2 = 7.
    const std::size_t last_unit = map.size() - 1 - static_cast<std::size_t>(last - map.rbegin());
    // Starts and ends within two units of where it speaks.
    const auto near = [](std::size_t unit, std::size_t sample) {
        // Signed arithmetic in double, since the unit may start before the sample as well as after
        // it.
        const double off = static_cast<double>(unit * kUnit) - static_cast<double>(sample);
        return std::abs(off) <= 2.0 * kUnit;
    };
    EXPECT_TRUE(near(first_unit, clip->begin)) << clip->name << " first unit " << first_unit;
    // The start of the last unit is compared with the end of the speech. For an end at sample
    // 32000, units 18 to 22 pass, as they start at 28800 to 35200, at most 3200 samples away.
    EXPECT_TRUE(near(last_unit, clip->end)) << clip->name << " last unit " << last_unit;
}

// GoogleTest wants unique test names made of letters, digits and underscores, so the name is put
// together from the case and not taken from clip->name, which holds spaces.
INSTANTIATE_TEST_SUITE_P(Fixtures, Speech, ::testing::ValuesIn(speech_cases()),
                         [](const auto& info) { return info.param.name + "_" + setting_name(info.param.setting); });

// ---- quiet speech --------------------------------------------------------------

class QuietSpeech : public ::testing::TestWithParam<std::string> {};

TEST_P(QuietSpeech, IsTooQuietAtItsLevel) {
    const std::optional<SpeechClip> clip = clean_clip(GetParam(), -70.0f);
    if (!clip) GTEST_SKIP() << missing_reason();
    const ClipAnalysis a = analyze_clip(clip->samples, kRate, 300, kDictation);
    EXPECT_EQ(a.verdict, ClipVerdict::TooQuiet);
    // A clip judged too quiet must still report its speech level; the verdict does not replace the
    // measurement.
    ASSERT_TRUE(a.summary.speech_dbfs);
    EXPECT_NEAR(*a.summary.speech_dbfs, -70.0f, 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuietSpeech, ::testing::ValuesIn(speech_names()),
                         [](const auto& info) { return info.param; });

// ---- noise and silence -----------------------------------------------------------

struct NoiseCase {
    NoiseKind kind;
    float dbfs;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << noise_name(c.kind) << " at " << c.dbfs; }

class Noise : public ::testing::TestWithParam<NoiseCase> {
protected:
    void SetUp() override {
        // Without the recording, noise() would return silence for this kind and the tests would
        // measure the wrong signal, so they are skipped first.
        if (GetParam().kind == NoiseKind::Alsa && !load(kAlsaNoise)) GTEST_SKIP() << missing_reason();
        samples = noise(GetParam().kind, 3, ms(10000), GetParam().dbfs);
    }
    Samples samples;
};

TEST_P(Noise, IsWithoutSpeechAtItsLevel) {
    const ClipAnalysis a = analyze_clip(samples, kRate, 300, kDictation);
    EXPECT_EQ(a.verdict, ClipVerdict::WithoutSpeech);
    ASSERT_TRUE(a.summary.noise_dbfs);
    EXPECT_NEAR(*a.summary.noise_dbfs, GetParam().dbfs, 1.0f);
}

// Ten seconds of noise last far longer than the 800 ms of silence asked for, so this shows that
// the gate does not count time towards a stop when no speech came before.
TEST_P(Noise, NeverStopsTheGate) { EXPECT_FALSE(gate_stop(samples, 800)); }

INSTANTIATE_TEST_SUITE_P(Fixtures, Noise,
                         ::testing::Values(NoiseCase{NoiseKind::White, -30.0f}, NoiseCase{NoiseKind::White, -50.0f},
                                           NoiseCase{NoiseKind::Pink, -30.0f}, NoiseCase{NoiseKind::Pink, -50.0f},
                                           NoiseCase{NoiseKind::Alsa, -30.0f}),
                         [](const auto& info) {
                             // The level is negated because a test name cannot hold a minus sign:
                             // white noise at -30 dBFS becomes white_30.
                             return std::string(noise_name(info.param.kind)) + "_" +
                                    std::to_string(static_cast<int>(-info.param.dbfs));
                         });

// All-zero samples have a verdict of their own, apart from the WithoutSpeech that noise gets.
TEST(Silence, IsSilentAndNeverStopsTheGate) {
    const Samples samples = silence(ms(5000));
    EXPECT_EQ(analyze_clip(samples, kRate, 300, kDictation).verdict, ClipVerdict::Silent);
    EXPECT_FALSE(gate_stop(samples, 800));
}

// ---- the detector itself -----------------------------------------------------------

// Speech in noise, then noise alone: every part of the detector has work.
Samples busy_audio() {
    const std::optional<SpeechClip> clip = noisy_clip(speech_names().back(), NoiseKind::Pink, 10.0f);
    const Samples tail = noise(NoiseKind::White, 5, ms(2000), -40.0f);
    // Without the recordings the noise tail alone is used, so the detector tests still run instead
    // of being skipped.
    return clip ? concat({&clip->samples, &tail}) : tail;
}

std::vector<float> probabilities(VoiceActivityDetector& vad, const Samples& samples) {
    std::vector<float> out;
    // Takes whole frames only, as predict() needs exactly kVadFrameSamples; a shorter rest at the
    // end is left out.
    for (std::size_t at = 0; at + kVadFrameSamples <= samples.size(); at += kVadFrameSamples) {
        const float p =
            vad.predict(std::span<const std::int16_t, kVadFrameSamples>(samples.data() + at, kVadFrameSamples));
        out.push_back(p);
    }
    return out;
}

TEST(Detector, ResetGivesTheAnswersOfANewInstance) {
    const Samples samples = busy_audio();
    const auto first = create_voice_activity_detector();
    const std::vector<float> fresh = probabilities(*first, samples);
    for (float p : fresh) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    // The floors learnt on the first pass would change the second one.
    first->reset();
    // Exact equality of floats is meant: the same samples from the same starting state must give
    // the same bits. Any state that reset() forgets, such as a floor or the smoothed probability,
    // shows up as a difference.
    EXPECT_EQ(probabilities(*first, samples), fresh);
    // A second instance made after the first has worked shows that no state is shared between
    // them.
    const auto second = create_voice_activity_detector();
    EXPECT_EQ(probabilities(*second, samples), fresh);
}

TEST(Detector, FramingAllocatesNothing) {
    const Samples samples = busy_audio();
    SilenceGate gate(kDictation, 800, kRate);
    StreamingVad map(kDictation, 1600);
    // The map grows with the audio, and that growth would be counted. Reserving the full length,
    // with one unit more for a partial last one, leaves only what the framing itself allocates.
    map.map.reserve(samples.size() / 1600 + 1);
    // Odd chunk sizes keep the pending buffer in use.
    constexpr std::size_t kChunk = 1000;
    // Read after the gate and the map are built, so that their own set-up is not counted.
    const std::size_t before = g_allocations.load();
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        const auto chunk = std::span(samples).subspan(at, std::min(kChunk, samples.size() - at));
        silence_gate_step(gate, chunk);
        push_vad_samples(map, chunk);
    }
    EXPECT_EQ(g_allocations.load() - before, 0u);
}

// ---- the decisions held -------------------------------------------------------------

// A faster front end must decide as the one it replaced: every frame of every
// fixture, for each preset, as the table holds it.
struct HeldDecisions {
    // The name and the preset are lookup keys, equal to those of decision_cases() and
    // decision_presets(); runs is text in the form decision_runs() writes.
    const char* name;
    const char* preset;
    const char* runs;
};
constexpr HeldDecisions kHeldDecisions[] = {
#include "detector_decisions.inc"
};

// Each frame's symbol from "<symbol>x<count>" runs.
std::vector<int> expand_runs(const std::string& runs) {
    std::vector<int> out;
    std::istringstream in(runs);
    std::string run;
    while (in >> run) {
        const std::size_t x = run.find('x');
        // The count comes after the x and the symbol before it, so "1x3 0x2" becomes 1 1 1 0 0.
        out.insert(out.end(), std::stoul(run.substr(x + 1)), std::stoi(run.substr(0, x)));
    }
    return out;
}

std::string first_difference(const std::string& held, const std::string& now) {
    const std::vector<int> a = expand_runs(held), b = expand_runs(now);
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::ostringstream out;
    // Where one list ends before the other, -1 stands for the absent frame; the symbols
    // decision_runs() writes are 0 to 7, so it cannot be mistaken for one.
    out << "first different frame " << i << " of " << a.size() << " (now " << b.size() << "): held "
        << (i < a.size() ? a[i] : -1) << ", now " << (i < b.size() ? b[i] : -1);
    return out.str();
}

TEST(Decisions, AreTheOnesHeldOnEveryFixture) {
    const std::vector<DecisionCase> cases = decision_cases();
    if (cases.empty()) GTEST_SKIP() << missing_reason();
    std::map<std::string, const Samples*> signals;
    // The map holds pointers into cases, which therefore must stay alive and unchanged until the
    // loop below is done.
    for (const DecisionCase& c : cases) signals[c.name] = &c.samples;
    std::map<std::string, GateConfig> presets;
    for (const DecisionPreset& p : decision_presets()) presets[p.name] = p.config;
    // Catches a fixture or preset added without its rows in the table; the two finds in the loop
    // catch rows whose fixture or preset is gone. With all recordings present there are 115 cases,
    // so three presets need 345 rows.
    ASSERT_EQ(std::size(kHeldDecisions), cases.size() * presets.size()) << "the table does not cover the fixtures";
    for (const HeldDecisions& held : kHeldDecisions) {
        const auto signal = signals.find(held.name);
        const auto preset = presets.find(held.preset);
        ASSERT_NE(signal, signals.end()) << held.name;
        ASSERT_NE(preset, presets.end()) << held.preset;
        const std::string now = decision_runs(*signal->second, preset->second);
        // The message is put together only when the comparison fails, so expanding the runs costs
        // nothing on a pass.
        EXPECT_EQ(now, held.runs) << held.name << ", " << held.preset << ": " << first_difference(held.runs, now);
    }
}

}  // namespace
}  // namespace silencegate::fixtures
