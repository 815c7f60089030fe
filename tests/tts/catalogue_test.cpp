// The catalogue of speech models, voices, chat and transcription models:
// its lists, its defaults per back end and endpoint, and that read-aloud
// speaks with exactly the default the settings show.
#include <gtest/gtest.h>

#include "tts/backend.hpp"
#include "tts/catalogue.hpp"
#include "tts/deepgram_aura.hpp"
#include "tts/openai_compat.hpp"

namespace parlox::tts {
namespace {

using Url = std::optional<std::string_view>;
constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1/audio/speech";
constexpr std::string_view kLocal = "http://127.0.0.1:8880/v1/audio/speech";

TEST(Catalogue, ListLengthsAndTheirEnds) {
    const struct {
        const char* name;
        std::span<const CatalogueEntry> list;
        std::size_t size;
        CatalogueEntry first;
        CatalogueEntry last;
    } cases[] = {
        {"groq models", tts_backend_models("groq", {}), 2, {"canopylabs/orpheus-v1-english", "Orpheus, English"},
         {"canopylabs/orpheus-arabic-saudi", "Orpheus, Saudi Arabic"}},
        {"openai models", tts_backend_models("openai", {}), 3, {"gpt-4o-mini-tts", "every voice, removed 2027-01-06"},
         {"tts-1-hd", "higher quality, removed 2027-01-06"}},
        {"OpenRouter models", tts_backend_models("tts-sidecar", kOpenRouter), 6,
         {"hexgrad/kokoro-82m", "Kokoro 82M, $0.00062 per 1,000 characters"},
         {"google/gemini-3.8-flash-tts", "Gemini 3.8 Flash TTS, priced per token"}},
        {"local models", tts_backend_models("openai-compat", kLocal), 1, {"kokoro", "Kokoro-82M (Kokoro-FastAPI)"},
         {"kokoro", "Kokoro-82M (Kokoro-FastAPI)"}},
        {"deepgram models", tts_backend_models("deepgram", {}), 90,
         {"aura-2-thalia-en", "English US, female: clear, confident"}, {"aura-2-fujin-ja", "Japanese"}},
        {"groq voices", tts_voice_catalogue("groq", {}, {}), 12, {"autumn", "English, female"},
         {"aisha", "Saudi Arabic, female"}},
        {"openai voices", tts_voice_catalogue("openai", {}, {}), 13, {"alloy", "every model"},
         {"cedar", "gpt-4o-mini-tts only, best quality"}},
        {"Kokoro voices", tts_voice_catalogue("tts-sidecar", {}, {}), 54, {"af_heart", "American English, female, best"},
         {"pm_santa", "Brazilian Portuguese, male"}},
        {"OpenRouter transcription", openrouter_transcription_models("https://openrouter.ai/api/v1/audio/transcriptions"),
         31, {"openai/whisper-large-v3-turbo", "Whisper Large V3 Turbo, $0.012 per hour"},
         {"openai/gpt-4o-transcribe", "GPT-4o Transcribe, priced per token"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.list.size(), c.size);
        EXPECT_EQ(c.list.front(), c.first);
        EXPECT_EQ(c.list.back(), c.last);
    }
    const auto deepgram = tts_backend_models("deepgram", {});
    EXPECT_EQ(deepgram[15], (CatalogueEntry{"aura-2-draco-en", "English British, male: warm, baritone"}));
    EXPECT_EQ(deepgram[41], (CatalogueEntry{"aura-2-agustina-es", "Spanish Peninsular, female"}));
    EXPECT_EQ(deepgram[58], (CatalogueEntry{"aura-2-beatrix-nl", "Dutch"}));
    EXPECT_EQ(openrouter_transcription_models("https://openrouter.ai/x")[28].description,
              "Gemini 3.5 Transcribe, priced per token");
    std::set<std::string_view> ids;
    for (const auto& e : deepgram) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
}

TEST(Catalogue, DefaultsByBackendAndUrl) {
    const struct {
        const char* name;
        std::string backend;
        Url url;
        std::optional<std::string_view> model;
        std::optional<std::string> default_model;
        std::optional<std::string> default_voice;
        std::size_t voices;
    } cases[] = {
        {"groq", "groq", {}, {}, "canopylabs/orpheus-v1-english", "autumn", 12},
        {"openai, url ignored", "openai", kOpenRouter, {}, "gpt-4o-mini-tts", "alloy", 13},
        {"deepgram's voice is its model", "deepgram", {}, {}, "aura-2-thalia-en", std::nullopt, 0},
        {"sidecar, no url", "tts-sidecar", {}, {}, "kokoro", "af_heart", 54},
        {"sidecar elsewhere keeps Kokoro's voices", "tts-sidecar", kLocal, "microsoft/mai-voice-2.1-flash", "kokoro",
         "af_heart", 54},
        {"OpenRouter", "tts-sidecar", kOpenRouter, {}, "hexgrad/kokoro-82m", "af_heart", 54},
        {"OpenRouter in capitals", "openai-compat", "  HTTPS://OPENROUTER.AI/api/v1/audio/speech ", {},
         "hexgrad/kokoro-82m", "af_heart", 54},
        {"a model of white space is none", "tts-sidecar", kOpenRouter, " \t", "hexgrad/kokoro-82m", "af_heart", 54},
        {"MAI's English voice", "tts-sidecar", kOpenRouter, " microsoft/mai-voice-2.1-flash ", "hexgrad/kokoro-82m",
         "en-US-Ethan:MAI-Voice-2.1-Flash", 97},
        {"a model's first voice", "tts-sidecar", kOpenRouter, "google/gemini-3.8-flash-tts", "hexgrad/kokoro-82m",
         "Zephyr", 30},
        {"an unknown OpenRouter model", "openai-compat", kOpenRouter, "someone/else", "hexgrad/kokoro-82m", "af_heart",
         0},
        {"names are exact", "Groq", {}, {}, std::nullopt, std::nullopt, 0},
        {"no blank around names", " groq", {}, {}, std::nullopt, std::nullopt, 0},
        {"no such backend", "espeak", kOpenRouter, {}, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tts_backend_default_model(c.backend, c.url), c.default_model);
        EXPECT_EQ(tts_backend_default_voice(c.backend, c.url, c.model), c.default_voice);
        EXPECT_EQ(tts_voice_catalogue(c.backend, c.url, c.model).size(), c.voices);
        EXPECT_EQ(tts_backend_known(c.backend), c.default_model.has_value());
    }
    EXPECT_TRUE(tts_backend_models("Groq", {}).empty());
    EXPECT_TRUE(tts_backend_models(" groq", {}).empty());
    EXPECT_TRUE(tts_backend_models("espeak", {}).empty());
}

TEST(Catalogue, ChatSuggestionsByHost) {
    const struct {
        std::string url;
        std::string first;  // empty: no suggestions
    } cases[] = {
        {"https://api.openai.com/v1/chat/completions", "gpt-6-luna"},
        {" HTTPS://API.OPENAI.COM/v1 ", "gpt-6-luna"},
        {"https://api.groq.com/openai/v1/chat/completions", "openai/gpt-oss-20b"},
        {"https://openrouter.ai/api/v1/chat/completions", "~openai/gpt-luna-latest"},
        {"https://generativelanguage.googleapis.com/v1beta/openai/chat/completions", "gemini-3.8-flash"},
        {"http://localhost:11434/v1/chat/completions", "llama3.2"},
        {"http://user:secret@127.0.0.1:11434/deep/path", "llama3.2"},
        {"[::1]:11434", "llama3.2"},
        {"http://localhost/v1/chat/completions", ""},
        {"http://localhost:8080/v1/chat/completions", ""},
        {"http://example.com:11434/v1", ""},
        {"https://api.openai.com.example.net/v1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto list = llm_model_suggestions(c.url);
        EXPECT_EQ(list.empty() ? std::string() : std::string(list.front().id), c.first) << c.url;
    }
    EXPECT_EQ(llm_model_suggestions("https://openrouter.ai/api/v1").size(), 5u);
    EXPECT_EQ(llm_model_suggestions("https://api.groq.com").size(), 3u);
    EXPECT_EQ(llm_model_suggestions("http://localhost:11434").back().id, "gpt-oss:20b");
}

TEST(Catalogue, TranscriptionModelsOnlyForOpenRouter) {
    EXPECT_EQ(openrouter_transcription_models(" https://OpenRouter.ai/api/v1/audio/transcriptions ").size(), 31u);
    EXPECT_TRUE(openrouter_transcription_models("http://127.0.0.1:8765/transcribe").empty());
    EXPECT_TRUE(openrouter_transcription_models("openrouter.ai").empty());  // no URL without a scheme
    EXPECT_TRUE(openrouter_transcription_models("").empty());
}

TEST(Catalogue, FindEntryMatchesExactly) {
    const auto voices = tts_voice_catalogue("openai", {}, {});
    EXPECT_EQ(find_catalogue_entry(voices, "marin"), (CatalogueEntry{"marin", "gpt-4o-mini-tts only, best quality"}));
    EXPECT_EQ(find_catalogue_entry(voices, "Marin"), std::nullopt);
    EXPECT_EQ(find_catalogue_entry(voices, " marin"), std::nullopt);
    EXPECT_EQ(find_catalogue_entry({}, "marin"), std::nullopt);
}

// What read-aloud speaks with when [tts] leaves model and voice out is the
// catalogue's default, for every back end.
TEST(Catalogue, ReadAloudSpeaksWithTheDefaultsTheSettingsShow) {
    const struct {
        std::string backend;
        std::optional<std::string> url;
        std::optional<std::string> model;
    } cases[] = {
        {"groq", {}, {}},
        {"openai", {}, {}},
        {"openai", {}, "tts-1"},
        {"tts-sidecar", {}, {}},
        {"openai-compat", std::string(kLocal), {}},
        {"tts-sidecar", std::string(kOpenRouter), {}},
        {"tts-sidecar", std::string(kOpenRouter), "microsoft/mai-voice-2.1-flash"},
        {"openai-compat", std::string(kOpenRouter), "heygen/heygen-voice-1-turbo:free"},
        {"tts-sidecar", std::string(kOpenRouter), "someone/else"},
        {"tts-sidecar", std::string(kOpenRouter), "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + " " + c.url.value_or("-") + " " + c.model.value_or("-"));
        config::TtsConfig config;
        config.backend = c.backend;
        config.url = c.url;
        config.model = c.model;
        const auto built = create_tts_backend(config, "k");
        ASSERT_TRUE(built) << built.error().text();
        const auto* b = dynamic_cast<const OpenAiCompatTts*>(built->get());
        ASSERT_NE(b, nullptr);
        const std::optional<std::string_view> url = c.url ? std::optional<std::string_view>(*c.url) : std::nullopt;
        const bool model_set = c.model && c.model->find_first_not_of(' ') != std::string::npos;
        if (!model_set) {
            EXPECT_EQ(b->settings().model, tts_backend_default_model(c.backend, url.value_or(kLocal)));
        }
        EXPECT_EQ(b->settings().voice, tts_backend_default_voice(c.backend, url, c.model));
    }
    config::TtsConfig deepgram;
    deepgram.backend = "deepgram";
    const auto built = create_tts_backend(deepgram, "k");
    ASSERT_TRUE(built);
    EXPECT_EQ(dynamic_cast<const DeepgramAuraTts&>(**built).model(), tts_backend_default_model("deepgram", {}));
    EXPECT_EQ(tts_backend_default_voice("deepgram", {}, {}), std::nullopt);
}

}  // namespace
}  // namespace parlox::tts
