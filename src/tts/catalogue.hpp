// Ready-made choices for the settings that name a speech model, a voice, a
// language model or a transcription model, and the defaults read-aloud uses
// when a setting is left out. Fixed data and small lookup rules keyed by the
// [tts] backend name and by an endpoint URL; nothing here contacts a service.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlox::tts {

// Where tts-sidecar speaks when [tts] url is left out: Kokoro-FastAPI's own port.
inline constexpr std::string_view kLocalSpeechUrl = "http://127.0.0.1:8880/v1/audio/speech";

// The Kokoro 82M model as OpenRouter names it.
inline constexpr std::string_view kOpenRouterKokoroModel = "hexgrad/kokoro-82m";

struct CatalogueEntry {
    std::string_view id;
    std::string_view description;
    friend constexpr bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};
using CatalogueVoice = CatalogueEntry;

// The voices known for a model served through OpenRouter, in the order the
// settings list them (the first is the model's default voice); empty for any
// other id. The id is compared exactly.
std::span<const CatalogueEntry> tts_model_catalogue(std::string_view model);

// Whether the catalogue knows the back-end name: groq, openai, deepgram,
// tts-sidecar and openai-compat (the same as tts-sidecar). Names are compared
// exactly; any other name has no defaults and no lists.
bool tts_backend_known(std::string_view backend);

// A URL (trimmed) counts as OpenRouter when its host is OpenRouter's.
std::optional<std::string> tts_backend_default_model(std::string_view backend, std::optional<std::string_view> url);
// None for deepgram, whose model names the voice. A model of white space
// counts as none.
std::optional<std::string> tts_backend_default_voice(std::string_view backend, std::optional<std::string_view> url,
                                                     std::optional<std::string_view> model);
std::span<const CatalogueEntry> tts_backend_models(std::string_view backend, std::optional<std::string_view> url);
std::span<const CatalogueEntry> tts_voice_catalogue(std::string_view backend, std::optional<std::string_view> url,
                                                    std::optional<std::string_view> model);

// Chat models suggested for a chat-completions endpoint, by its host: the
// OpenAI, Groq, OpenRouter and Gemini APIs, and Ollama on this machine
// (port 11434); empty for any other.
std::span<const CatalogueEntry> llm_model_suggestions(std::string_view url);

// OpenRouter's transcription models with the price of an hour of audio, for
// an OpenRouter URL; empty otherwise.
std::span<const CatalogueEntry> openrouter_transcription_models(std::string_view url);

// The first entry whose id equals `id` byte for byte.
std::optional<CatalogueEntry> find_catalogue_entry(std::span<const CatalogueEntry> list, std::string_view id);

}  // namespace parlox::tts
