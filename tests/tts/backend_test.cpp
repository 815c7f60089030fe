// Building the speech back ends from [tts], the voice catalogue, and the
// reading of an answer's content type and bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "tts/backend.hpp"
#include "tts/catalogue.hpp"
#include "tts/deepgram_aura.hpp"
#include "tts/openai_compat.hpp"

namespace parlox::tts {
namespace {

// Sets just the switch and the name, so the remaining fields show the defaults of the
// configuration. The key is not part of it: tests hand it to create_tts_backend as a separate
// argument.
config::TtsConfig section(std::string backend) {
    config::TtsConfig c;
    c.enabled = true;
    c.backend = std::move(backend);
    return c;
}

// The returned reference points into the object owned by built, so callers keep the result in a
// named variable while they read the settings. A wrong type throws because the fatal ASSERT macros
// need a function that returns void.
const OpenAiCompatTts& openai_style(const Result<std::unique_ptr<TtsBackend>>& built) {
    EXPECT_TRUE(built) << built.error().text();
    const auto* b = dynamic_cast<const OpenAiCompatTts*>(built->get());
    if (!b) throw std::runtime_error("not an OpenAI-style back end");
    return *b;
}

constexpr std::string_view kMissingKey =
    "TTS is enabled but no API key is configured.\n"
    "Add an api_key to [tts], or configure the backend's key (e.g. [groq] api_key / PARLOX_GROQ_API_KEY).";

TEST(CreateTtsBackend, NamesAreExactAndKeysRequiredForTheCloud) {
    struct Case {
        std::string backend;
        std::optional<std::string> key;
        std::string error;  // empty: it builds
    };
    // Names are matched without trimming or case folding, so "Groq" and " groq" fail even with a
    // key. For the cloud back ends an empty key counts the same as none. Both "tts-sidecar" and
    // "openai-compat" build without one.
    const std::vector<Case> cases = {
        {"Groq", "k", "Unknown TTS backend 'Groq'. Valid options: groq, openai, tts-sidecar, deepgram"},
        {" groq", "k", "Unknown TTS backend ' groq'. Valid options: groq, openai, tts-sidecar, deepgram"},
        {"groq", std::nullopt, std::string(kMissingKey)},
        {"openai", "", std::string(kMissingKey)},
        {"deepgram", std::nullopt, std::string(kMissingKey)},
        {"tts-sidecar", std::nullopt, ""},
        {"openai-compat", std::nullopt, ""},
        {"groq", "k", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        auto built = create_tts_backend(section(c.backend), c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(built) << built.error().text();
        } else {
            // Fatal, because the next line reads an error that a successful result does not hold.
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().text(), c.error);
        }
    }
}

TEST(CreateTtsBackend, DefaultsAndWhatEachBackendReads) {
    struct Case {
        const char* name;
        config::TtsConfig config;
        OpenAiCompatTts::Settings expected;
    };
    // Takes the edit as a generic callable and returns the changed section, which lets each table
    // row state just the fields that differ from the defaults.
    auto with = [](std::string backend, auto edit) {
        auto c = section(std::move(backend));
        edit(c);
        return c;
    };
    const auto none = [](config::TtsConfig&) {};
    // Expected settings are positional: url, model, voice, format, key, stream. Groq and openai
    // keep their fixed address whatever url says, and do not stream; the sidecar names take the
    // configured url and do. Model and url are trimmed, so "  tts-1 " becomes "tts-1", a voice of
    // blanks falls back to the default, and the format "MP3" keeps its capitals.
    const std::vector<Case> cases = {
        {"groq defaults", section("groq"),
         {"https://api.groq.com/openai/v1/audio/speech", "canopylabs/orpheus-v1-english", "autumn", "wav", "k", false}},
        {"groq ignores url", with("groq", [](auto& c) { c.url = "http://127.0.0.1:1/v1/audio/speech"; }),
         {"https://api.groq.com/openai/v1/audio/speech", "canopylabs/orpheus-v1-english", "autumn", "wav", "k", false}},
        {"openai ignores url, trims model and takes voice",
         with("openai",
              [](auto& c) {
                  c.url = "https://elsewhere.example/v1/audio/speech";
                  c.model = "  tts-1 ";
                  c.voice = "nova";
                  c.response_format = "MP3";
              }),
         {"https://api.openai.com/v1/audio/speech", "tts-1", "nova", "MP3", "k", false}},
        {"sidecar defaults", with("tts-sidecar", none),
         {"http://127.0.0.1:8880/v1/audio/speech", "kokoro", "af_heart", "wav", "k", true}},
        {"a blank voice is unset", with("tts-sidecar", [](auto& c) { c.voice = "   "; }),
         {"http://127.0.0.1:8880/v1/audio/speech", "kokoro", "af_heart", "wav", "k", true}},
        {"sidecar url trimmed",
         with("openai-compat", [](auto& c) { c.url = " http://127.0.0.1:9/speak "; }),
         {"http://127.0.0.1:9/speak", "kokoro", "af_heart", "wav", "k", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sidecar that is given a key passes it on, although it would build without one; hence
        // the "k" in its rows.
        const auto built = create_tts_backend(c.config, "k");
        const auto& s = openai_style(built).settings();
        EXPECT_EQ(s.url, c.expected.url);
        EXPECT_EQ(s.model, c.expected.model);
        EXPECT_EQ(s.voice, c.expected.voice);
        EXPECT_EQ(s.response_format, c.expected.response_format);
        EXPECT_EQ(s.api_key, c.expected.api_key);
        EXPECT_EQ(s.stream, c.expected.stream);
    }
}

TEST(CreateTtsBackend, DeepgramNamesItsVoiceByModel) {
    struct Case {
        std::optional<std::string> model;
        std::string expected;
    };
    // A missing model and one made of blanks both give the default, and a real one is trimmed.
    for (const auto& c : std::vector<Case>{{std::nullopt, "aura-2-thalia-en"},
                                           {"  ", "aura-2-thalia-en"},
                                           {" aura-2-orion-en ", "aura-2-orion-en"}}) {
        auto config = section("deepgram");
        config.model = c.model;
        // Set to show that it has no effect, since the model name already selects the voice.
        config.voice = "ignored";
        const auto built = create_tts_backend(config, "k");
        ASSERT_TRUE(built);
        const auto* d = dynamic_cast<const DeepgramAuraTts*>(built->get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->model(), c.expected);
    }
}

TEST(CreateTtsBackend, OpenRouterFormatModelAndVoice) {
    const std::string openrouter = "https://openrouter.ai/api/v1/audio/speech";
    struct Case {
        const char* name;
        std::string url;
        std::string format;
        std::optional<std::string> model;
        std::string expected_format;
        std::string expected_model;
        std::string expected_voice;
    };
    // The address decides: on OpenRouter, found by host name in any case, "wav" is trimmed,
    // matched in any case and turned into "pcm". Elsewhere "WAV" goes out unchanged. The default
    // voice there follows the model, and an unknown model gets "af_heart". For MAI that default is
    // not the first catalogue voice, which the catalogue test below gives as
    // "cs-CZ-Grant:MAI-Voice-2.1-Flash". On other hosts the same models get "af_heart".
    const std::vector<Case> cases = {
        {"wav in capitals asks for pcm", openrouter, " WAV ", std::nullopt, "pcm", "hexgrad/kokoro-82m", "af_heart"},
        {"another format goes as written", "https://OpenRouter.AI/x", "mp3", std::nullopt, "mp3", "hexgrad/kokoro-82m",
         "af_heart"},
        {"MAI", openrouter, "wav", "microsoft/mai-voice-2.1-flash", "pcm", "microsoft/mai-voice-2.1-flash",
         "en-US-Ethan:MAI-Voice-2.1-Flash"},
        {"HeyGen", openrouter, "wav", "heygen/heygen-voice-1-turbo:free", "pcm", "heygen/heygen-voice-1-turbo:free",
         "nadine"},
        {"Gemini", openrouter, "pcm", "google/gemini-3.8-flash-tts", "pcm", "google/gemini-3.8-flash-tts", "Zephyr"},
        {"outside the catalogue", openrouter, "wav", "someone/else", "pcm", "someone/else", "af_heart"},
        {"MAI elsewhere", "http://127.0.0.1:8880/v1/audio/speech", "wav", "microsoft/mai-voice-2.1-flash", "wav",
         "microsoft/mai-voice-2.1-flash", "af_heart"},
        {"HeyGen elsewhere", "http://localhost:1/x", "WAV", "heygen/heygen-voice-1-turbo:free", "WAV",
         "heygen/heygen-voice-1-turbo:free", "af_heart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = section("tts-sidecar");
        config.url = c.url;
        config.response_format = c.format;
        config.model = c.model;
        // No key is given, and the back end still builds for an OpenRouter address, because the
        // requirement goes by back end name.
        const auto built = create_tts_backend(config, std::nullopt);
        const auto& s = openai_style(built).settings();
        EXPECT_EQ(s.response_format, c.expected_format);
        EXPECT_EQ(s.model, c.expected_model);
        EXPECT_EQ(s.voice, c.expected_voice);
    }
}

TEST(TtsModelCatalogue, HoldsEachModelsVoicesInOrder) {
    struct Case {
        std::string model;
        std::size_t count;
        std::string first;
        std::string first_description;
    };
    // Lookup is case-sensitive: the last row differs from the one before just in its capitals and
    // finds no voices. An unknown model gives an empty list rather than an error.
    const std::vector<Case> cases = {
        {"hexgrad/kokoro-82m", 54, "af_heart", "American English, female, best"},
        {"google/gemini-3.8-flash-tts", 30, "Zephyr", "a Gemini voice"},
        {"elevenlabs/eleven-flash-v2.5", 21, "adam", "an ElevenLabs voice"},
        {"microsoft/mai-voice-2.1-flash", 97, "cs-CZ-Grant:MAI-Voice-2.1-Flash", "Czech"},
        {"mistralai/voxtral-mini-tts-3-0", 66, "en_paul_neutral", "English, neutral"},
        {"heygen/heygen-voice-1-turbo:free", 10, "nadine", "a HeyGen voice"},
        {"HEYGEN/heygen-voice-1-turbo:free", 0, "", ""},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto voices = tts_model_catalogue(c.model);
        // Ends the test on a wrong count, which also keeps the fixed indexes used after the loop
        // within their lists.
        ASSERT_EQ(voices.size(), c.count);
        total += voices.size();
        if (voices.empty()) continue;
        EXPECT_EQ(voices.front().id, c.first);
        EXPECT_EQ(voices.front().description, c.first_description);
    }
    // The sum of the rows, 54 + 30 + 21 + 97 + 66 + 10. A change in the number of voices has to be
    // made both in its row and here.
    EXPECT_EQ(total, 278u);
    const auto kokoro = tts_model_catalogue("hexgrad/kokoro-82m");
    // The second voice lacks the "best" that marks the first, so that word belongs to one voice
    // and not to the language.
    EXPECT_EQ(kokoro[1].description, "American English, female");
    EXPECT_EQ(kokoro.back().id, "pm_santa");
    EXPECT_EQ(kokoro.back().description, "Brazilian Portuguese, male");
    const auto voxtral = tts_model_catalogue("mistralai/voxtral-mini-tts-3-0");
    EXPECT_EQ(voxtral[10].description, "British English, confused");
    EXPECT_EQ(voxtral.back().id, "voice_3155");
    // Unlike "en_paul_neutral", this voice has no language or mood in its description and gets the
    // general wording.
    EXPECT_EQ(voxtral.back().description, "a Voxtral voice");
    EXPECT_EQ(tts_model_catalogue("microsoft/mai-voice-2.1-flash").back().description, "Mandarin");
}

TEST(RawPcmFormat, ContentTypeAndAskedFormatDecide) {
    struct Case {
        std::optional<std::string> content_type;
        std::string asked;
        std::optional<PcmFormat> expected;
    };
    // A declared type outranks the asked format: audio/wav is not raw even when pcm was asked for.
    // L16 and PCM types are raw in any case, with optional quotes and spaces around the
    // parameters. A rate of 0, "fast" or "+8000" and a channel count of 300 are passed over,
    // leaving 24000 and 1 unless a later usable value follows, as 11025 does. With octet-stream or
    // no type, the asked format decides.
    const std::vector<Case> cases = {
        {"audio/L16;rate=16000;channels=2", "wav", PcmFormat{16000, 2}},
        {"AUDIO/PCM ; RATE = \"22050\" ; foo", "wav", PcmFormat{22050, 1}},
        {"audio/l16; rate=0", "wav", PcmFormat{24000, 1}},
        {"audio/l16; rate=fast; channels=300", "wav", PcmFormat{24000, 1}},
        {"audio/l16; rate=+8000; rate=11025", "wav", PcmFormat{11025, 1}},
        {"audio/wav", "pcm", std::nullopt},
        {"application/octet-stream", "pcm", PcmFormat{}},
        {"application/octet-stream", "wav", std::nullopt},
        {std::nullopt, " PCM ", PcmFormat{}},
        {std::nullopt, "wav", std::nullopt},
        {"audio/l16\x01", "wav", std::nullopt},  // unreadable: as if missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("<none>") + " / " + c.asked);
        // The view borrows the string held in the table row, which outlives the call.
        std::optional<std::string_view> type;
        if (c.content_type) type = *c.content_type;
        EXPECT_EQ(raw_pcm_format(type, c.asked), c.expected);
    }
}

// Copies the bytes, since a header field need not be aligned for a direct read. The value comes
// out in the host's byte order, so the expectations hold on a little-endian machine, as WAV stores
// its numbers that way. Four bytes must exist from the given offset on.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Same approach for the two-byte fields; two bytes must exist from the offset on.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(WrapPcmAsWav, HeaderWithOpenLengths) {
    // Two bytes of sound after a 44-byte header make the 46 checked next. That check is fatal
    // because the reads below rely on the length.
    const std::string wav = wrap_pcm_as_wav(std::string("\x01\x02", 2), PcmFormat{16000, 2});
    ASSERT_EQ(wav.size(), 46u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The largest value stands for a length not yet known: the header goes out ahead of the sound,
    // before the total can be counted. The data length at offset 40 is filled the same way.
    EXPECT_EQ(u32_at(wav, 4), 0xFFFFFFFFu);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 2u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    // Bytes per second: 16000 frames times 2 channels times 2 bytes per sample. The next field is
    // the size of one frame, 2 times 2.
    EXPECT_EQ(u32_at(wav, 28), 64000u);
    EXPECT_EQ(u16_at(wav, 32), 4u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 0xFFFFFFFFu);
    EXPECT_EQ(wav.substr(44), std::string("\x01\x02", 2));
    // A byte rate beyond 32 bits is left open too.
    EXPECT_EQ(u32_at(wrap_pcm_as_wav("abcd", PcmFormat{0xFFFFFFF0u, 255}), 28), 0xFFFFFFFFu);
    // Data that already starts with "RIFF" comes back unchanged, so an answer with its own header
    // does not get a second one.
    EXPECT_EQ(wrap_pcm_as_wav("RIFFxyz", PcmFormat{}), "RIFFxyz");
}

// Four bytes are needed to tell whether raw sound begins with "RIFF", which is why up to three are
// held back. Without a PCM format there is nothing to decide and chunks pass straight through.
TEST(AnswerFraming, HoldsAtMostThreeBytesThenHandsEverythingOn) {
    // Wrapping no sound yields the bare header, which the rows below put in front of the expected
    // bytes.
    const std::string header = wrap_pcm_as_wav("", PcmFormat{});
    struct Case {
        const char* name;
        std::optional<PcmFormat> pcm;
        std::vector<std::string> chunks;
        std::vector<std::optional<std::string>> handed;  // per chunk, then the end
    };
    // In the third row "a" and "bc" make three bytes and are held; "de" brings five, so the header
    // and "abcde" leave together, and "f" then goes out bare. An answer that ends while bytes are
    // held gets its header from end(), as with "ab". An empty answer yields nothing, not a lone
    // header.
    const std::vector<Case> cases = {
        {"wav passes through", std::nullopt, {"ab", "c"}, {"ab", "c", std::nullopt}},
        {"pcm of two bytes", PcmFormat{}, {"ab"}, {std::nullopt, header + "ab"}},
        {"pcm collected to four bytes", PcmFormat{}, {"a", "bc", "de", "f"},
         {std::nullopt, std::nullopt, header + "abcde", "f", std::nullopt}},
        {"pcm that brings its own header", PcmFormat{}, {"RI", "FF...."}, {std::nullopt, "RIFF....", std::nullopt}},
        {"an empty pcm answer", PcmFormat{}, {}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh object, as it remembers the held bytes and whether the start has
        // been dealt with.
        AnswerFraming framing(c.pcm);
        std::vector<std::optional<std::string>> handed;
        for (const auto& chunk : c.chunks) handed.push_back(framing.chunk(chunk));
        // Called once after the last chunk, so the list is one longer than the chunks. Leaving it
        // out would lose the sound of an answer shorter than four bytes.
        handed.push_back(framing.end());
        EXPECT_EQ(handed, c.handed);
    }
}

}  // namespace
}  // namespace parlox::tts
