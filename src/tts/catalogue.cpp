/*
 * Holds the fixed lists of models and voices that settings can offer, and the rules that pick a
 * list or a default from a back-end name, an endpoint URL and a model id. The back-end name
 * decides first; for a sidecar the URL then separates OpenRouter from a local server, and on
 * OpenRouter the model id decides the voices. Position carries meaning, because several defaults
 * are simply the first entry of a list. Chat suggestions depend instead on the host and port cut
 * out of the URL as text. All data is constant, so calls may come in any order and returned spans
 * stay valid.
 */
#include "tts/catalogue.hpp"

#include <array>

#include "config/validate_backend.hpp"
#include "util/utf8.hpp"

namespace parlox::tts {
namespace {

// The size is spelled out in each table: one entry too many fails to compile, while one too few
// compiles and leaves a last entry with an empty id. Adding a voice here therefore means raising
// 54 to 55 in the same edit. Keep af_heart first: tts_backend_default_voice takes the front entry
// for Kokoro on OpenRouter and names the same voice literally for a local server, so both paths
// agree.
constexpr std::array<CatalogueEntry, 54> kKokoro = {{
    {"af_heart", "American English, female, best"},
    {"af_bella", "American English, female"},
    {"af_nicole", "American English, female"},
    {"af_aoede", "American English, female"},
    {"af_kore", "American English, female"},
    {"af_sarah", "American English, female"},
    {"af_alloy", "American English, female"},
    {"af_nova", "American English, female"},
    {"af_sky", "American English, female"},
    {"af_jessica", "American English, female"},
    {"af_river", "American English, female"},
    {"am_fenrir", "American English, male"},
    {"am_michael", "American English, male"},
    {"am_puck", "American English, male"},
    {"am_echo", "American English, male"},
    {"am_eric", "American English, male"},
    {"am_liam", "American English, male"},
    {"am_onyx", "American English, male"},
    {"am_santa", "American English, male"},
    {"am_adam", "American English, male"},
    {"bf_emma", "British English, female"},
    {"bf_isabella", "British English, female"},
    {"bf_alice", "British English, female"},
    {"bf_lily", "British English, female"},
    {"bm_fable", "British English, male"},
    {"bm_george", "British English, male"},
    {"bm_lewis", "British English, male"},
    {"bm_daniel", "British English, male"},
    {"jf_alpha", "Japanese, female"},
    {"jf_gongitsune", "Japanese, female"},
    {"jf_nezumi", "Japanese, female"},
    {"jf_tebukuro", "Japanese, female"},
    {"jm_kumo", "Japanese, male"},
    {"zf_xiaobei", "Mandarin, female"},
    {"zf_xiaoni", "Mandarin, female"},
    {"zf_xiaoxiao", "Mandarin, female"},
    {"zf_xiaoyi", "Mandarin, female"},
    {"zm_yunjian", "Mandarin, male"},
    {"zm_yunxi", "Mandarin, male"},
    {"zm_yunxia", "Mandarin, male"},
    {"zm_yunyang", "Mandarin, male"},
    {"ef_dora", "Spanish, female"},
    {"em_alex", "Spanish, male"},
    {"em_santa", "Spanish, male"},
    {"ff_siwis", "French, female"},
    {"hf_alpha", "Hindi, female"},
    {"hf_beta", "Hindi, female"},
    {"hm_omega", "Hindi, male"},
    {"hm_psi", "Hindi, male"},
    {"if_sara", "Italian, female"},
    {"im_nicola", "Italian, male"},
    {"pf_dora", "Brazilian Portuguese, female"},
    {"pm_alex", "Brazilian Portuguese, male"},
    {"pm_santa", "Brazilian Portuguese, male"},
}};

// Ids are matched byte for byte, so the capital letter is part of the id: "Puck" is found and
// "puck" is not. Zephyr is the default voice for this model by being first.
constexpr std::array<CatalogueEntry, 30> kGemini = {{
    {"Zephyr", "a Gemini voice"},
    {"Puck", "a Gemini voice"},
    {"Charon", "a Gemini voice"},
    {"Kore", "a Gemini voice"},
    {"Fenrir", "a Gemini voice"},
    {"Leda", "a Gemini voice"},
    {"Orus", "a Gemini voice"},
    {"Aoede", "a Gemini voice"},
    {"Callirrhoe", "a Gemini voice"},
    {"Autonoe", "a Gemini voice"},
    {"Enceladus", "a Gemini voice"},
    {"Iapetus", "a Gemini voice"},
    {"Umbriel", "a Gemini voice"},
    {"Algieba", "a Gemini voice"},
    {"Despina", "a Gemini voice"},
    {"Erinome", "a Gemini voice"},
    {"Algenib", "a Gemini voice"},
    {"Rasalgethi", "a Gemini voice"},
    {"Laomedeia", "a Gemini voice"},
    {"Achernar", "a Gemini voice"},
    {"Alnilam", "a Gemini voice"},
    {"Schedar", "a Gemini voice"},
    {"Gacrux", "a Gemini voice"},
    {"Pulcherrima", "a Gemini voice"},
    {"Achird", "a Gemini voice"},
    {"Zubenelgenubi", "a Gemini voice"},
    {"Vindemiatrix", "a Gemini voice"},
    {"Sadachbia", "a Gemini voice"},
    {"Sadaltager", "a Gemini voice"},
    {"Sulafat", "a Gemini voice"},
}};

// These ids are in alphabetical order, and the first one is also the model's default voice. Adding
// a name that sorts before "adam" at the top would silently change that default.
constexpr std::array<CatalogueEntry, 21> kElevenLabs = {{
    {"adam", "an ElevenLabs voice"},
    {"alice", "an ElevenLabs voice"},
    {"bella", "an ElevenLabs voice"},
    {"bill", "an ElevenLabs voice"},
    {"brian", "an ElevenLabs voice"},
    {"callum", "an ElevenLabs voice"},
    {"charlie", "an ElevenLabs voice"},
    {"chris", "an ElevenLabs voice"},
    {"daniel", "an ElevenLabs voice"},
    {"eric", "an ElevenLabs voice"},
    {"george", "an ElevenLabs voice"},
    {"harry", "an ElevenLabs voice"},
    {"jessica", "an ElevenLabs voice"},
    {"laura", "an ElevenLabs voice"},
    {"liam", "an ElevenLabs voice"},
    {"lily", "an ElevenLabs voice"},
    {"matilda", "an ElevenLabs voice"},
    {"river", "an ElevenLabs voice"},
    {"roger", "an ElevenLabs voice"},
    {"sarah", "an ElevenLabs voice"},
    {"will", "an ElevenLabs voice"},
}};

// An id is the whole string: locale, speaker name, a colon and the model suffix. The speaker name
// alone does not identify a voice, since Grant and Harper recur under many locales. The table is
// sorted by locale, so its front entry is Czech; tts_backend_default_voice therefore names
// en-US-Ethan itself, and that literal has to stay in step with the entry here.
constexpr std::array<CatalogueEntry, 97> kMai = {{
    {"cs-CZ-Grant:MAI-Voice-2.1-Flash", "Czech"},
    {"cs-CZ-Harper:MAI-Voice-2.1-Flash", "Czech"},
    {"da-DK-Grant:MAI-Voice-2.1-Flash", "Danish"},
    {"da-DK-Harper:MAI-Voice-2.1-Flash", "Danish"},
    {"de-DE-Grant:MAI-Voice-2.1-Flash", "German"},
    {"de-DE-Harper:MAI-Voice-2.1-Flash", "German"},
    {"de-DE-Klaus:MAI-Voice-2.1-Flash", "German"},
    {"de-DE-Mia:MAI-Voice-2.1-Flash", "German"},
    {"en-AU-Isla:MAI-Voice-2.1-Flash", "English Australian"},
    {"en-GB-Emily:MAI-Voice-2.1-Flash", "English British"},
    {"en-GB-Harry:MAI-Voice-2.1-Flash", "English British"},
    {"en-IN-Dhruv:MAI-Voice-2.1-Flash", "English Indian"},
    {"en-IN-Priya:MAI-Voice-2.1-Flash", "English Indian"},
    {"en-US-Ethan:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Grant:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Harper:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Iris:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Jasper:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Olivia:MAI-Voice-2.1-Flash", "English US"},
    {"en-US-Sage:MAI-Voice-2.1-Flash", "English US"},
    {"es-ES-Marta:MAI-Voice-2.1-Flash", "Spanish Peninsular"},
    {"es-MX-Alejo:MAI-Voice-2.1-Flash", "Spanish Mexican"},
    {"es-MX-Grant:MAI-Voice-2.1-Flash", "Spanish Mexican"},
    {"es-MX-Harper:MAI-Voice-2.1-Flash", "Spanish Mexican"},
    {"es-MX-Valeria:MAI-Voice-2.1-Flash", "Spanish Mexican"},
    {"fi-FI-Grant:MAI-Voice-2.1-Flash", "Finnish"},
    {"fi-FI-Harper:MAI-Voice-2.1-Flash", "Finnish"},
    {"fr-FR-Grant:MAI-Voice-2.1-Flash", "French"},
    {"fr-FR-Harper:MAI-Voice-2.1-Flash", "French"},
    {"fr-FR-Marc:MAI-Voice-2.1-Flash", "French"},
    {"fr-FR-Soleil:MAI-Voice-2.1-Flash", "French"},
    {"hi-IN-Arjun:MAI-Voice-2.1-Flash", "Hindi"},
    {"hi-IN-Dhruv:MAI-Voice-2.1-Flash", "Hindi"},
    {"hi-IN-Grant:MAI-Voice-2.1-Flash", "Hindi"},
    {"hi-IN-Harper:MAI-Voice-2.1-Flash", "Hindi"},
    {"hi-IN-Kavya:MAI-Voice-2.1-Flash", "Hindi"},
    {"hi-IN-Priya:MAI-Voice-2.1-Flash", "Hindi"},
    {"hu-HU-Bence:MAI-Voice-2.1-Flash", "Hungarian"},
    {"hu-HU-Grant:MAI-Voice-2.1-Flash", "Hungarian"},
    {"hu-HU-Harper:MAI-Voice-2.1-Flash", "Hungarian"},
    {"hu-HU-Levente:MAI-Voice-2.1-Flash", "Hungarian"},
    {"hu-HU-Lilla:MAI-Voice-2.1-Flash", "Hungarian"},
    {"hu-HU-Reka:MAI-Voice-2.1-Flash", "Hungarian"},
    {"id-ID-Grant:MAI-Voice-2.1-Flash", "Indonesian"},
    {"id-ID-Harper:MAI-Voice-2.1-Flash", "Indonesian"},
    {"it-IT-Grant:MAI-Voice-2.1-Flash", "Italian"},
    {"it-IT-Harper:MAI-Voice-2.1-Flash", "Italian"},
    {"it-IT-Luca:MAI-Voice-2.1-Flash", "Italian"},
    {"it-IT-Rosa:MAI-Voice-2.1-Flash", "Italian"},
    {"ko-KR-Grant:MAI-Voice-2.1-Flash", "Korean"},
    {"ko-KR-Haena:MAI-Voice-2.1-Flash", "Korean"},
    {"ko-KR-Harper:MAI-Voice-2.1-Flash", "Korean"},
    {"ko-KR-Junho:MAI-Voice-2.1-Flash", "Korean"},
    {"nb-NO-Grant:MAI-Voice-2.1-Flash", "Norwegian"},
    {"nb-NO-Harper:MAI-Voice-2.1-Flash", "Norwegian"},
    {"nl-NL-Grant:MAI-Voice-2.1-Flash", "Dutch"},
    {"nl-NL-Harper:MAI-Voice-2.1-Flash", "Dutch"},
    {"nl-NL-Sander:MAI-Voice-2.1-Flash", "Dutch"},
    {"pl-PL-Grant:MAI-Voice-2.1-Flash", "Polish"},
    {"pl-PL-Harper:MAI-Voice-2.1-Flash", "Polish"},
    {"pt-BR-Caio:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-BR-Grant:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-BR-Harper:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-BR-Luana:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-BR-Pedro:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-BR-Rafael:MAI-Voice-2.1-Flash", "Portuguese Brazilian"},
    {"pt-PT-Grant:MAI-Voice-2.1-Flash", "Portuguese European"},
    {"pt-PT-Harper:MAI-Voice-2.1-Flash", "Portuguese European"},
    {"pt-PT-Rui:MAI-Voice-2.1-Flash", "Portuguese European"},
    {"ro-RO-Andrei:MAI-Voice-2.1-Flash", "Romanian"},
    {"ro-RO-Elena:MAI-Voice-2.1-Flash", "Romanian"},
    {"ro-RO-Grant:MAI-Voice-2.1-Flash", "Romanian"},
    {"ro-RO-Harper:MAI-Voice-2.1-Flash", "Romanian"},
    {"ro-RO-Ioana:MAI-Voice-2.1-Flash", "Romanian"},
    {"ro-RO-Radu:MAI-Voice-2.1-Flash", "Romanian"},
    {"ru-RU-Grant:MAI-Voice-2.1-Flash", "Russian"},
    {"ru-RU-Harper:MAI-Voice-2.1-Flash", "Russian"},
    {"ru-RU-Lev:MAI-Voice-2.1-Flash", "Russian"},
    {"ru-RU-Masha:MAI-Voice-2.1-Flash", "Russian"},
    {"sv-SE-Grant:MAI-Voice-2.1-Flash", "Swedish"},
    {"sv-SE-Harper:MAI-Voice-2.1-Flash", "Swedish"},
    {"th-TH-Grant:MAI-Voice-2.1-Flash", "Thai"},
    {"th-TH-Harper:MAI-Voice-2.1-Flash", "Thai"},
    {"th-TH-Krit:MAI-Voice-2.1-Flash", "Thai"},
    {"th-TH-Nattapong:MAI-Voice-2.1-Flash", "Thai"},
    {"tr-TR-Aydin:MAI-Voice-2.1-Flash", "Turkish"},
    {"tr-TR-Elif:MAI-Voice-2.1-Flash", "Turkish"},
    {"tr-TR-Grant:MAI-Voice-2.1-Flash", "Turkish"},
    {"tr-TR-Harper:MAI-Voice-2.1-Flash", "Turkish"},
    {"vi-VN-Grant:MAI-Voice-2.1-Flash", "Vietnamese"},
    {"vi-VN-Harper:MAI-Voice-2.1-Flash", "Vietnamese"},
    {"zh-CN-Bo:MAI-Voice-2.1-Flash", "Mandarin"},
    {"zh-CN-Grant:MAI-Voice-2.1-Flash", "Mandarin"},
    {"zh-CN-Harper:MAI-Voice-2.1-Flash", "Mandarin"},
    {"zh-CN-Lan:MAI-Voice-2.1-Flash", "Mandarin"},
    {"zh-CN-Mei:MAI-Voice-2.1-Flash", "Mandarin"},
    {"zh-CN-Wei:MAI-Voice-2.1-Flash", "Mandarin"},
}};

// Ids that carry a name and a mood come first, and en_paul_neutral leads them because the front
// entry is the default voice. The numbered ids have gaps, for example no voice_484 and no
// voice_3148, so they have to be listed one by one and cannot be generated from a range.
constexpr std::array<CatalogueEntry, 66> kVoxtral = {{
    {"en_paul_neutral", "English, neutral"},
    {"en_paul_angry", "English, angry"},
    {"en_paul_cheerful", "English, cheerful"},
    {"en_paul_confident", "English, confident"},
    {"en_paul_excited", "English, excited"},
    {"en_paul_frustrated", "English, frustrated"},
    {"en_paul_happy", "English, happy"},
    {"en_paul_sad", "English, sad"},
    {"gb_jane_neutral", "British English, neutral"},
    {"gb_jane_confident", "British English, confident"},
    {"gb_jane_confused", "British English, confused"},
    {"gb_jane_curious", "British English, curious"},
    {"gb_jane_frustrated", "British English, frustrated"},
    {"gb_jane_jealousy", "British English, jealousy"},
    {"gb_jane_sad", "British English, sad"},
    {"gb_jane_sarcasm", "British English, sarcasm"},
    {"gb_jane_shameful", "British English, shameful"},
    {"gb_oliver_neutral", "British English, neutral"},
    {"gb_oliver_angry", "British English, angry"},
    {"gb_oliver_cheerful", "British English, cheerful"},
    {"gb_oliver_confident", "British English, confident"},
    {"gb_oliver_curious", "British English, curious"},
    {"gb_oliver_excited", "British English, excited"},
    {"gb_oliver_sad", "British English, sad"},
    {"fr_marie_neutral", "French, neutral"},
    {"fr_marie_angry", "French, angry"},
    {"fr_marie_curious", "French, curious"},
    {"fr_marie_excited", "French, excited"},
    {"fr_marie_happy", "French, happy"},
    {"fr_marie_sad", "French, sad"},
    {"voice_447", "a Voxtral voice"},
    {"voice_478", "a Voxtral voice"},
    {"voice_479", "a Voxtral voice"},
    {"voice_480", "a Voxtral voice"},
    {"voice_481", "a Voxtral voice"},
    {"voice_482", "a Voxtral voice"},
    {"voice_483", "a Voxtral voice"},
    {"voice_485", "a Voxtral voice"},
    {"voice_589", "a Voxtral voice"},
    {"voice_590", "a Voxtral voice"},
    {"voice_591", "a Voxtral voice"},
    {"voice_592", "a Voxtral voice"},
    {"voice_1786", "a Voxtral voice"},
    {"voice_1787", "a Voxtral voice"},
    {"voice_1788", "a Voxtral voice"},
    {"voice_3132", "a Voxtral voice"},
    {"voice_3133", "a Voxtral voice"},
    {"voice_3134", "a Voxtral voice"},
    {"voice_3135", "a Voxtral voice"},
    {"voice_3136", "a Voxtral voice"},
    {"voice_3137", "a Voxtral voice"},
    {"voice_3138", "a Voxtral voice"},
    {"voice_3139", "a Voxtral voice"},
    {"voice_3140", "a Voxtral voice"},
    {"voice_3141", "a Voxtral voice"},
    {"voice_3142", "a Voxtral voice"},
    {"voice_3143", "a Voxtral voice"},
    {"voice_3144", "a Voxtral voice"},
    {"voice_3145", "a Voxtral voice"},
    {"voice_3146", "a Voxtral voice"},
    {"voice_3147", "a Voxtral voice"},
    {"voice_3149", "a Voxtral voice"},
    {"voice_3150", "a Voxtral voice"},
    {"voice_3153", "a Voxtral voice"},
    {"voice_3154", "a Voxtral voice"},
    {"voice_3155", "a Voxtral voice"},
}};

// The order is not alphabetical; "nadine" is the default voice only because it stands first, so
// sorting this table would change the default to "bram".
constexpr std::array<CatalogueEntry, 10> kHeyGen = {{
    {"nadine", "a HeyGen voice"},
    {"tabitha", "a HeyGen voice"},
    {"bram", "a HeyGen voice"},
    {"gareth", "a HeyGen voice"},
    {"noelle", "a HeyGen voice"},
    {"meredith", "a HeyGen voice"},
    {"sabrina", "a HeyGen voice"},
    {"lucian", "a HeyGen voice"},
    {"weston", "a HeyGen voice"},
    {"vincent", "a HeyGen voice"},
}};

}  // namespace

// Maps an exact model id to its voice table. The result is a view of a constant array, so the
// caller never frees it and may keep it. The id is not trimmed here: a padded id gives an empty
// span, which is why the callers below pass it through openrouter_model first.
std::span<const CatalogueEntry> tts_model_catalogue(std::string_view model) {
    // The Kokoro id comes from the shared constant, so this test, the model list and the default
    // model cannot drift apart in spelling. The other ids are literals repeated in
    // kOpenRouterModels and must be changed in both places.
    if (model == kOpenRouterKokoroModel) return kKokoro;
    if (model == "google/gemini-3.8-flash-tts") return kGemini;
    if (model == "elevenlabs/eleven-flash-v2.5") return kElevenLabs;
    if (model == "microsoft/mai-voice-2.1-flash") return kMai;
    if (model == "mistralai/voxtral-mini-tts-3-0") return kVoxtral;
    if (model == "heygen/heygen-voice-1-turbo:free") return kHeyGen;
    // An empty span means that no voices are listed for the id, not that the id is invalid. A
    // model added to kOpenRouterModels without a branch above ends up here, and its default voice
    // then falls back to af_heart.
    return {};
}

namespace {

// The first entry is the default model for groq. It is the English one, which matches the English
// voice at the head of kGroqVoices; change the two heads together.
constexpr std::array<CatalogueEntry, 2> kGroqModels = {{
    {"canopylabs/orpheus-v1-english", "Orpheus, English"},
    {"canopylabs/orpheus-arabic-saudi", "Orpheus, Saudi Arabic"},
}};

// The first entry is the default model for openai, and it is the one model that every voice in
// kOpenAiVoices can be used with. The removal notes are display text only; no code reads them or
// drops an entry.
constexpr std::array<CatalogueEntry, 3> kOpenAiModels = {{
    {"gpt-4o-mini-tts", "every voice, removed 2027-01-06"},
    {"tts-1", "low latency, removed 2027-01-06"},
    {"tts-1-hd", "higher quality, removed 2027-01-06"},
}};

// After Kokoro the entries run from free through rising prices to the one priced per token. Kokoro
// leads as the default, but tts_backend_default_model uses the constant rather than this position,
// so reordering changes only what is displayed. Each id here has a matching branch in
// tts_model_catalogue.
constexpr std::array<CatalogueEntry, 6> kOpenRouterModels = {{
    {kOpenRouterKokoroModel, "Kokoro 82M, $0.00062 per 1,000 characters"},
    {"heygen/heygen-voice-1-turbo:free", "HeyGen Voice Turbo, free"},
    {"mistralai/voxtral-mini-tts-3-0", "Voxtral TTS 3, $0.013 per 1,000 characters"},
    {"microsoft/mai-voice-2.1-flash", "MAI-Voice-2.1-Flash, $0.015 per 1,000 characters"},
    {"elevenlabs/eleven-flash-v2.5", "Eleven Flash v2.5, $0.04 per 1,000 characters"},
    {"google/gemini-3.8-flash-tts", "Gemini 3.8 Flash TTS, priced per token"},
}};

// A table of one entry, so that a local server is handled like the other back ends: the table
// serves as the model list and its first id as the default. The local id "kokoro" differs from the
// OpenRouter id "hexgrad/kokoro-82m", so the URL has to be known before either is chosen.
constexpr std::array<CatalogueEntry, 1> kLocalModels = {{
    {"kokoro", "Kokoro-82M (Kokoro-FastAPI)"},
}};

// Only three voices have a known accent, gender and character; the others
// are described by the language of their code and nothing more.
constexpr std::array<CatalogueEntry, 90> kDeepgramModels = {{
    {"aura-2-thalia-en", "English US, female: clear, confident"},
    {"aura-2-andromeda-en", "English"},
    {"aura-2-helena-en", "English"},
    {"aura-2-apollo-en", "English"},
    {"aura-2-arcas-en", "English"},
    {"aura-2-aries-en", "English"},
    {"aura-2-amalthea-en", "English"},
    {"aura-2-asteria-en", "English"},
    {"aura-2-athena-en", "English"},
    {"aura-2-atlas-en", "English"},
    {"aura-2-aurora-en", "English"},
    {"aura-2-callista-en", "English"},
    {"aura-2-cora-en", "English"},
    {"aura-2-cordelia-en", "English"},
    {"aura-2-delia-en", "English"},
    {"aura-2-draco-en", "English British, male: warm, baritone"},
    {"aura-2-electra-en", "English"},
    {"aura-2-harmonia-en", "English"},
    {"aura-2-hera-en", "English"},
    {"aura-2-hermes-en", "English"},
    {"aura-2-hyperion-en", "English"},
    {"aura-2-iris-en", "English"},
    {"aura-2-janus-en", "English"},
    {"aura-2-juno-en", "English"},
    {"aura-2-jupiter-en", "English"},
    {"aura-2-luna-en", "English"},
    {"aura-2-mars-en", "English"},
    {"aura-2-minerva-en", "English"},
    {"aura-2-neptune-en", "English"},
    {"aura-2-odysseus-en", "English"},
    {"aura-2-ophelia-en", "English"},
    {"aura-2-orion-en", "English"},
    {"aura-2-orpheus-en", "English"},
    {"aura-2-pandora-en", "English"},
    {"aura-2-phoebe-en", "English"},
    {"aura-2-pluto-en", "English"},
    {"aura-2-saturn-en", "English"},
    {"aura-2-selene-en", "English"},
    {"aura-2-theia-en", "English"},
    {"aura-2-vesta-en", "English"},
    {"aura-2-zeus-en", "English"},
    {"aura-2-agustina-es", "Spanish Peninsular, female"},
    {"aura-2-alvaro-es", "Spanish"},
    {"aura-2-antonia-es", "Spanish"},
    {"aura-2-aquila-es", "Spanish"},
    {"aura-2-carina-es", "Spanish"},
    {"aura-2-celeste-es", "Spanish"},
    {"aura-2-diana-es", "Spanish"},
    {"aura-2-estrella-es", "Spanish"},
    {"aura-2-gloria-es", "Spanish"},
    {"aura-2-javier-es", "Spanish"},
    {"aura-2-luciano-es", "Spanish"},
    {"aura-2-nestor-es", "Spanish"},
    {"aura-2-olivia-es", "Spanish"},
    {"aura-2-selena-es", "Spanish"},
    {"aura-2-silvia-es", "Spanish"},
    {"aura-2-sirio-es", "Spanish"},
    {"aura-2-valerio-es", "Spanish"},
    {"aura-2-beatrix-nl", "Dutch"},
    {"aura-2-cornelia-nl", "Dutch"},
    {"aura-2-daphne-nl", "Dutch"},
    {"aura-2-hestia-nl", "Dutch"},
    {"aura-2-leda-nl", "Dutch"},
    {"aura-2-rhea-nl", "Dutch"},
    {"aura-2-lars-nl", "Dutch"},
    {"aura-2-roman-nl", "Dutch"},
    {"aura-2-sander-nl", "Dutch"},
    {"aura-2-agathe-fr", "French"},
    {"aura-2-hector-fr", "French"},
    {"aura-2-aurelia-de", "German"},
    {"aura-2-elara-de", "German"},
    {"aura-2-kara-de", "German"},
    {"aura-2-lara-de", "German"},
    {"aura-2-viktoria-de", "German"},
    {"aura-2-fabian-de", "German"},
    {"aura-2-julius-de", "German"},
    {"aura-2-cinzia-it", "Italian"},
    {"aura-2-demetra-it", "Italian"},
    {"aura-2-livia-it", "Italian"},
    {"aura-2-maia-it", "Italian"},
    {"aura-2-melia-it", "Italian"},
    {"aura-2-cesare-it", "Italian"},
    {"aura-2-dionisio-it", "Italian"},
    {"aura-2-elio-it", "Italian"},
    {"aura-2-flavio-it", "Italian"},
    {"aura-2-ama-ja", "Japanese"},
    {"aura-2-izanami-ja", "Japanese"},
    {"aura-2-uzume-ja", "Japanese"},
    {"aura-2-ebisu-ja", "Japanese"},
    {"aura-2-fujin-ja", "Japanese"},
}};

// The six English voices come first and the six Arabic ones after them, mirroring the two entries
// of kGroqModels. The list is returned whole whichever model is set, so the description is what
// tells a user which language a voice belongs to. "autumn" is the default by position.
constexpr std::array<CatalogueEntry, 12> kGroqVoices = {{
    {"autumn", "English, female"},       {"diana", "English, female"},        {"hannah", "English, female"},
    {"austin", "English, male"},         {"daniel", "English, male"},         {"troy", "English, male"},
    {"abdullah", "Saudi Arabic, male"},  {"fahad", "Saudi Arabic, male"},     {"sultan", "Saudi Arabic, male"},
    {"lulwa", "Saudi Arabic, female"},   {"noura", "Saudi Arabic, female"},   {"aisha", "Saudi Arabic, female"},
}};

// Voices usable with every model come before those tied to a single one. The list is not filtered
// by model, so the restriction lives in the description. Keeping an "every model" voice first
// means the default, "alloy", suits whichever OpenAI model is configured.
constexpr std::array<CatalogueEntry, 13> kOpenAiVoices = {{
    {"alloy", "every model"},
    {"ash", "every model"},
    {"coral", "every model"},
    {"echo", "every model"},
    {"fable", "every model"},
    {"nova", "every model"},
    {"onyx", "every model"},
    {"sage", "every model"},
    {"shimmer", "every model"},
    {"ballad", "gpt-4o-mini-tts only"},
    {"verse", "gpt-4o-mini-tts only"},
    {"marin", "gpt-4o-mini-tts only, best quality"},
    {"cedar", "gpt-4o-mini-tts only, best quality"},
}};

// The chat tables from here on are only suggestions: no function takes their first entry as a
// default, so their order affects nothing but the order in which a caller receives them.
constexpr std::array<CatalogueEntry, 5> kOpenAiChat = {{
    {"gpt-6-luna", "most efficient, for high-volume tasks"},
    {"gpt-6.1-terra", "fast, efficient, clear natural writing"},
    {"gpt-6.1-sol", "near-Astra performance at a lower cost"},
    {"gpt-5.4-mini", "GPT-5.4, faster, for high-volume work"},
    {"gpt-4o-mini", "fast, affordable, removed 2027-01-14"},
}};

// Each endpoint has its own table because the same model is spelled differently by each service.
// The open-weight 20B model is "openai/gpt-oss-20b" here but "gpt-oss:20b" in the Ollama table, so
// entries cannot be copied across unchanged.
constexpr std::array<CatalogueEntry, 3> kGroqChat = {{
    {"openai/gpt-oss-20b", "OpenAI open-weight 20B"},
    {"openai/gpt-oss-120b", "OpenAI's flagship open-weight model"},
    {"qwen/qwen3.8-27b", "Qwen 3.8 27B, preview only"},
}};

// The leading "~" of the first id belongs to the id. Lookups compare bytes, so dropping it would
// make find_catalogue_entry miss the entry.
constexpr std::array<CatalogueEntry, 5> kOpenRouterChat = {{
    {"~openai/gpt-luna-latest", "always the latest GPT Luna"},
    {"openai/gpt-6-luna", "GPT-6 Luna, fast and cost-efficient"},
    {"anthropic/claude-haiku-5.5", "Claude Haiku 5.5, small and fast"},
    {"google/gemini-3.8-flash", "Google's most intelligent Flash"},
    {"openai/gpt-oss-120b", "OpenAI open-weight 117B MoE"},
}};

// These ids carry no vendor prefix, unlike the OpenRouter spelling of the same model:
// "gemini-3.8-flash" here is "google/gemini-3.8-flash" there.
constexpr std::array<CatalogueEntry, 5> kGeminiChat = {{
    {"gemini-3.8-flash", "the most capable Flash: coding, agents"},
    {"gemini-3.6-flash", "the Flash before it, fast and multimodal"},
    {"gemini-3.5-flash-lite", "the fastest and cheapest, high volume"},
    {"gemini-3.1-flash-lite", "near-frontier at a lower cost"},
    {"gemini-4-argon", "the flagship reasoning model, 1M tokens"},
}};

// Offered only for an endpoint on this machine at the Ollama port. The part after the colon in
// "gpt-oss:20b" is a tag and belongs to the id.
constexpr std::array<CatalogueEntry, 5> kOllamaChat = {{
    {"llama3.2", "Meta Llama 3.2, 1B and 3B"},
    {"qwen2.5", "Qwen 2.5, up to 128K tokens"},
    {"qwen3", "Qwen 3, dense and MoE"},
    {"gemma4", "Gemma 4"},
    {"gpt-oss:20b", "OpenAI open-weight 20B"},
}};

// Sorted by rising hourly price, with the models priced per token at the end because they have no
// hourly figure to sort by. The prices are plain text that nothing here parses, so a new entry has
// to be placed by hand.
constexpr std::array<CatalogueEntry, 31> kOpenRouterTranscription = {{
    {"openai/whisper-large-v3-turbo", "Whisper Large V3 Turbo, $0.012 per hour"},
    {"nvidia/nemotron-3.5-asr-streaming-multilingual-0.6b", "Nemotron 3.5 ASR Streaming Multilingual 0.6B, $0.012 per hour"},
    {"qwen/qwen3-asr-0.6b", "Qwen3 ASR 0.6B, $0.012 per hour"},
    {"openai/whisper-large-v3", "Whisper Large V3, $0.027 per hour"},
    {"qwen/qwen3-asr-1.7b", "Qwen3 ASR 1.7B, $0.027 per hour"},
    {"mistralai/voxtral-mini-3b-2507", "Voxtral Mini 3B 2507, $0.06 per hour"},
    {"moondream/parakeet-ultra", "Parakeet Ultra, $0.06 per hour"},
    {"nvidia/nemotron-3.5-transcribe", "Nemotron 3.5 Transcribe, $0.06 per hour"},
    {"nvidia/parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3, $0.06 per hour"},
    {"microsoft/mai-transcribe-2", "MAI-Transcribe 2, $0.10 per hour"},
    {"x-ai/grok-stt-1.0", "Grok STT 1.0, $0.10 per hour"},
    {"x-ai/grok-stt-2.0", "Grok STT 2.0, $0.10 per hour"},
    {"meta/muse-voice-transcribe-1.0", "Muse Voice Transcribe 1.0, $0.18 per hour"},
    {"mistralai/voxtral-mini-transcribe", "Voxtral Mini Transcribe, $0.18 per hour"},
    {"mistralai/voxtral-small-24b-2507-stt", "Voxtral Small 24B 2507 STT, $0.18 per hour"},
    {"mistralai/voxtral-mini-transcribe-3-0", "Voxtral Mini Transcribe 3, $0.21 per hour"},
    {"elevenlabs/scribe-v2", "Scribe v2, $0.22 per hour"},
    {"elevenlabs/scribe-v2-medical", "Scribe v2 Medical, $0.22 per hour"},
    {"mistralai/voxtral-small-transcribe-3-0", "Voxtral Small Transcribe 3, $0.24 per hour"},
    {"deepgram/nova-3", "Nova-3, $0.26 per hour"},
    {"openai/gpt-transcribe", "GPT Transcribe, $0.27 per hour"},
    {"assemblyai/universal-3-5-pro", "Universal-3.5 Pro, $0.30 per hour"},
    {"assemblyai/universal-3-6-pro", "Universal-3.6 Pro, $0.30 per hour"},
    {"fish-audio/transcribe-1", "Transcribe 1, $0.36 per hour"},
    {"fish-audio/transcribe-1-pro", "Transcribe 1 Pro, $0.36 per hour"},
    {"microsoft/mai-transcribe-1.5", "MAI-Transcribe 1.5, $0.36 per hour"},
    {"openai/whisper-1", "Whisper 1, $0.36 per hour"},
    {"google/chirp-3", "Chirp 3, $0.96 per hour"},
    {"google/gemini-3.5-transcribe", "Gemini 3.5 Transcribe, priced per token"},
    {"openai/gpt-4o-mini-transcribe", "GPT-4o Mini Transcribe, priced per token"},
    {"openai/gpt-4o-transcribe", "GPT-4o Transcribe, priced per token"},
}};

// Hosts are written in lower case without scheme, port or slash, because they are compared
// directly with the host that endpoint_host_port returns, which is already in lower case. A
// capital letter in one of these constants would make it unmatchable.
constexpr std::string_view kOpenAiApiHost = "api.openai.com";
constexpr std::string_view kGroqApiHost = "api.groq.com";
constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
// Kept as text because the port cut from a URL is never converted to a number; the two are
// compared character by character.
constexpr std::string_view kOllamaPort = "11434";

// The single place that makes the two names equivalent. The functions below ask this instead of
// comparing names, so a further alias would need to be added only here.
bool is_sidecar(std::string_view backend) { return backend == "tts-sidecar" || backend == "openai-compat"; }

// The test for a present value comes first, since the optional may not be dereferenced when empty.
// A missing URL gives false and so selects the local server's models and voices.
bool openrouter_url(std::optional<std::string_view> url) { return url && config::check_url(*url); }

// The model as given, trimmed; none when nothing is left.
std::optional<std::string_view> given_model(std::optional<std::string_view> model) {
    if (!model) return std::nullopt;
    // Trimming matters beyond the empty check, because the later lookup is exact: "
    // google/gemini-3.8-flash-tts " finds the Gemini voices only once the spaces are gone.
    const std::string_view m = utf8::trim(*model);
    // An empty setting is turned into "none" so that value_or in openrouter_model can supply
    // Kokoro. Without this, "" would count as a model and lead to an empty voice list.
    if (m.empty()) return std::nullopt;
    return m;
}

// The model an OpenRouter sidecar speaks with: the one given, else Kokoro.
std::string_view openrouter_model(std::optional<std::string_view> model) {
    // The id is not checked against kOpenRouterModels; an unlisted model passes through as given
    // and simply has no voices to offer.
    return given_model(model).value_or(kOpenRouterKokoroModel);
}

// Host and port of an endpoint, by text alone: what lies between "://" and
// the first "/", after the last "@", split at the last ":".
std::pair<std::string, std::string_view> endpoint_host_port(std::string_view url) {
    std::string_view rest = utf8::trim(url);
    // The scheme has to go before the path is cut, because its own slashes would otherwise end the
    // text at "https:". A URL without a scheme, such as "localhost:11434/v1", is accepted and left
    // as it is.
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // When there is no slash, find returns npos and substr keeps the whole text. Cutting the path
    // before looking for "@" keeps an "@" inside the path from being taken for the end of a user
    // part.
    rest = rest.substr(0, rest.find('/'));
    // This runs before the port split because a user part may hold a colon of its own: in
    // "me:pw@host" the last colon belongs to the password, not to a port.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view port;
    // Searching from the end keeps a bracketed IPv6 address whole when a port follows it:
    // "[::1]:11434" gives "[::1]" and "11434". Without a colon the port stays empty; no default
    // such as 443 is filled in.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    // The host is copied because it is about to be changed, while the input is only a view of the
    // caller's text.
    std::string host(rest);
    for (char& c : host) {
        // Only ASCII letters are folded, by hand, so the result does not depend on the locale;
        // other bytes are left untouched. Host names ignore case, so "API.Groq.com" has to match
        // the lower-case constant.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The host is an owned string, but the port is still a view, so the text behind url must
    // outlive the returned pair.
    return {std::move(host), port};
}

}  // namespace

// These names are repeated in the if chains of the functions below, and nothing ties them
// together. A new back end has to be added here and in each chain that should answer for it;
// otherwise it is known but has no defaults or lists.
bool tts_backend_known(std::string_view backend) {
    return backend == "groq" || backend == "openai" || backend == "deepgram" || is_sidecar(backend);
}

// Returns an owned string, so the caller may store it in its settings. The URL is looked at only
// for a sidecar: one on OpenRouter gets "hexgrad/kokoro-82m", one with another URL or none gets
// "kokoro". An unknown back end gives nullopt, not an empty string.
std::optional<std::string> tts_backend_default_model(std::string_view backend, std::optional<std::string_view> url) {
    if (backend == "groq") return std::string(kGroqModels[0].id);
    if (backend == "openai") return std::string(kOpenAiModels[0].id);
    if (backend == "deepgram") return std::string(kDeepgramModels[0].id);
    if (is_sidecar(backend)) return std::string(openrouter_url(url) ? kOpenRouterKokoroModel : kLocalModels[0].id);
    return std::nullopt;
}

// The first entry of the matching voice table is the default, with MAI as the exception. The URL
// and the model are consulted only for a sidecar. The result should also appear in what
// tts_voice_catalogue returns for the same arguments, except for an OpenRouter model without a
// voice table.
std::optional<std::string> tts_backend_default_voice(std::string_view backend, std::optional<std::string_view> url,
                                                     std::optional<std::string_view> model) {
    if (backend == "groq") return std::string(kGroqVoices[0].id);
    if (backend == "openai") return std::string(kOpenAiVoices[0].id);
    // Deepgram leaves here together with unknown names, so nullopt alone does not tell the two
    // apart; tts_backend_known does.
    if (!is_sidecar(backend)) return std::nullopt;
    constexpr std::string_view kKokoroVoice = "af_heart";
    // A local server gets the Kokoro voice whatever model is set, in line with
    // tts_voice_catalogue, which returns the Kokoro list for it.
    if (!openrouter_url(url)) return std::string(kKokoroVoice);
    const std::string_view m = openrouter_model(model);
    // MAI's list opens with other languages; its English voice is the default.
    if (m == "microsoft/mai-voice-2.1-flash") return "en-US-Ethan:MAI-Voice-2.1-Flash";
    // A blank model has already become Kokoro, so its front entry af_heart is chosen, while
    // "mistralai/voxtral-mini-tts-3-0" gives en_paul_neutral.
    const auto voices = tts_model_catalogue(m);
    // The empty check is required, since front() on an empty span is undefined behaviour. An
    // unlisted model therefore gets af_heart as its fallback.
    return std::string(voices.empty() ? kKokoroVoice : voices.front().id);
}

// Uses the same order of tests as tts_backend_default_model, so a default model is always an entry
// of the list returned for the same back end and URL. For deepgram the models are at the same time
// its voices.
std::span<const CatalogueEntry> tts_backend_models(std::string_view backend, std::optional<std::string_view> url) {
    if (backend == "groq") return kGroqModels;
    if (backend == "openai") return kOpenAiModels;
    if (backend == "deepgram") return kDeepgramModels;
    if (is_sidecar(backend)) {
        if (openrouter_url(url)) return kOpenRouterModels;
        return kLocalModels;
    }
    return {};
}

// Deepgram gets an empty span because its voices are already listed as models by
// tts_backend_models. For a sidecar away from OpenRouter the model is ignored and the Kokoro
// voices are returned; on OpenRouter a missing or blank model leads to the same list.
std::span<const CatalogueEntry> tts_voice_catalogue(std::string_view backend, std::optional<std::string_view> url,
                                                    std::optional<std::string_view> model) {
    if (backend == "groq") return kGroqVoices;
    if (backend == "openai") return kOpenAiVoices;
    if (!is_sidecar(backend)) return {};
    if (!openrouter_url(url)) return kKokoro;
    return tts_model_catalogue(openrouter_model(model));
}

std::span<const CatalogueEntry> llm_model_suggestions(std::string_view url) {
    const auto [host, port] = endpoint_host_port(url);
    if (host == kOpenAiApiHost) return kOpenAiChat;
    if (host == kGroqApiHost) return kGroqChat;
    if (host == config::kOpenRouterHost) return kOpenRouterChat;
    if (host == kGeminiApiHost) return kGeminiChat;
    if ((host == "localhost" || host == "127.0.0.1" || host == "[::1]") && port == kOllamaPort) return kOllamaChat;
    return {};
}

// Relies on the same URL check as the speech functions, not on the text split used for chat
// models. An empty span tells the caller that there is nothing to suggest for this endpoint.
std::span<const CatalogueEntry> openrouter_transcription_models(std::string_view url) {
    if (!config::check_url(url)) return {};
    return kOpenRouterTranscription;
}

// A plain scan from the front, quick enough for tables of at most 97 entries. The entry is
// returned by value, so it does not depend on the span itself, though its two views still point at
// the original text. An empty list gives nullopt.
std::optional<CatalogueEntry> find_catalogue_entry(std::span<const CatalogueEntry> list, std::string_view id) {
    for (const CatalogueEntry& e : list) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

}  // namespace parlox::tts
