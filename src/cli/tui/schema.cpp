/*
 * Holds the constant tables behind the settings pages and the checks for what is typed into them.
 * Choice, suggestion and word lists come first, the rows refer to them, the pages group the rows,
 * and the lookups search those tables, so a setting added to a page's rows is found without
 * further work. Repeated sections are described once with bare keys; their numbered keys are
 * worked out from the document at hand. The checks take typed text and give back either the
 * accepted text or an error message. The tables are compile-time constants, so pointers and spans
 * into them stay valid.
 */
#include "cli/tui/schema.hpp"

#include <stdexcept>

#include "cli/tui/widgets/picker.hpp"
#include "config/choices.hpp"
#include "config/validate_recording.hpp"
#include "config/whisper_languages.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

// Shared by the number rows in which no value has a word of its own, such as the overlay's width
// or the key delay. The empty span says so explicitly.
constexpr std::span<const NumberWord> kNoWords;

// Pairs a value with the word that stands for it. 0 is the lowest value the silence timeout row
// allows, and it does not mean stopping at once: it turns the timeout off, so a session waits for
// the second press. A higher value is a real time, so 1500 is a second and a half of silence.
constexpr NumberWord kGeneralSilenceTimeoutMsWords[] = {{0, "off"}};
// The left string of each pair is the value the key takes in the configuration, the right one the
// words that explain it. Lists named Choices go to rows of a choice kind; lists named Suggestions
// go to Value rows, as offers beside what the user types. A back end added here also needs rows
// for its key or model among the Backend & keys rows, and an entry in kRecordingBackendChoices if
// it can take a whole file.
constexpr ChoicePair kGeneralBackendChoices[] = {
    {"groq", "Whisper on Groq, sent when you stop"},
    {"deepgram-streaming", "Deepgram, text as you speak"},
    {"deepgram", "Deepgram, sent when you stop"},
    {"openai-realtime", "OpenAI Realtime, text as you speak"},
    {"openai", "OpenAI, sent when you stop"},
    {"openai-compatible-realtime", "a realtime server of your own (Lemonade, llama.cpp)"},
    {"local-whisper", "whisper.cpp on this machine, offline"},
    {"asr-sidecar", "an HTTP ASR server of your own, or OpenRouter"},
    {"local-vosk", "Vosk on this machine, offline"},
    {"local-parakeet", "NVIDIA Parakeet on this machine, offline"},
};
// The model also decides whether general.vocabulary has any effect: the nova-3 names get it as
// keyterms, the nova-2 names get none of it. Keep that in the description of a model added here,
// since the vocabulary row itself does not say which models ignore it.
constexpr ChoicePair kDeepgramModelSuggestions[] = {
    {"nova-3", "highest-performing, takes your vocabulary"},
    {"nova-3-medical", "Nova-3 for medical terms"},
    {"nova-3-pharma", "Nova-3 for pharma terms, English"},
    {"nova-2", "for languages nova-3 lacks, no vocabulary"},
    {"nova-2-meeting", "Nova-2 for meetings, English"},
    {"nova-2-phonecall", "Nova-2 for phone calls, English"},
    {"nova-2-finance", "Nova-2 for finance, English"},
    {"nova-2-conversationalai", "Nova-2 for voice bots, English"},
    {"nova-2-voicemail", "Nova-2 for voicemail, English"},
    {"nova-2-video", "Nova-2 for video audio, English"},
    {"nova-2-medical", "Nova-2 for medical terms, English"},
    {"nova-2-drivethru", "Nova-2 for drive-thru orders, English"},
    {"nova-2-automotive", "Nova-2 for in-car audio, English"},
    {"nova-2-atc", "Nova-2 for air traffic control, English"},
};
constexpr ChoicePair kGroqModelSuggestions[] = {
    {"whisper-large-v3-turbo", "fast, multilingual"},
    {"whisper-large-v3", "high accuracy, multilingual"},
};
// The openai and openai-realtime back ends share the one key openai.model, so each description
// says which of the two takes the model. With a model marked openai-realtime only, a recording on
// openai sends gpt-transcribe in its place, as the row's help tells the user.
constexpr ChoicePair kOpenaiModelSuggestions[] = {
    {"gpt-transcribe", "both backends, recommended for files"},
    {"gpt-live-transcribe", "openai-realtime only, low latency"},
    {"gpt-realtime-whisper", "openai-realtime only, takes no prompt"},
    {"gpt-4o-transcribe", "both backends, removed 2027-02-26"},
    {"gpt-4o-mini-transcribe", "openai, removed 2027-02-26"},
    {"whisper-1", "openai, timestamps, removed 2027-02-26"},
};
// The choice here decides whether another row matters: local-whisper.phrase_silence_ms sets the
// pause that ends a phrase, and so applies to silence alone, not to window or none.
constexpr ChoicePair kLocalWhisperSegmentationChoices[] = {
    {"silence", "types each phrase after a pause"},
    {"window", "the older sliding window"},
    {"none", "types everything when you stop"},
};
// Both are complete transcription endpoints, path included, because the setting holds the address
// that is asked and not a base to build on. The second one also needs asr-sidecar.api_key, which
// is optional for a server of one's own.
constexpr ChoicePair kAsrSidecarUrlSuggestions[] = {
    {"http://127.0.0.1:8765/transcribe", "a server of your own on this machine"},
    {"https://openrouter.ai/api/v1/audio/transcriptions", "OpenRouter, many models, one key"},
};
constexpr ChoicePair kOpenaiCompatibleRealtimeProfileChoices[] = {
    {"lemonade", "Lemonade: 16 kHz, interim text replaced"},
    {"llamacpp", "llama.cpp realtime: 16 kHz, words typed as they arrive"},
    {"openai", "OpenAI's wire: 24 kHz, text appended"},
};
constexpr ChoicePair kOpenaiCompatibleRealtimeTurnDetectionChoices[] = {
    {"server-vad", "the server ends a turn at a pause"},
    {"manual-commit", "parlox ends it when you stop"},
};
constexpr ChoicePair kAudioVadChoices[] = {
    {"earshot", "a small learned model, steady in background noise"},
    {"rms", "the 0.1.31 loudness test"},
};
// Only auto covers two methods, with uinput as the second when the Wayland virtual keyboard cannot
// be used. The other three each name a single method.
constexpr ChoicePair kInputBackendChoices[] = {
    {"auto", "Wayland virtual keyboard, else uinput"},
    {"uinput", "a virtual keyboard device (/dev/uinput)"},
    {"wayland-vk", "the Wayland virtual keyboard only"},
    {"xtest", "the X server's XTEST (X11, fastest)"},
};
// At 0 the wait is skipped, not the test for held keys: if a modifier is down, the rest of the
// text goes to the clipboard at once and is not typed over the held key.
constexpr NumberWord kInputModifierWaitMsWords[] = {{0, "no wait"}};
// The first three are complete palettes. custom is put together from the six overlay.colors rows
// further down, and a colour left unset there comes from ember, so a change to ember also shows in
// a partly filled custom theme.
constexpr ChoicePair kOverlayThemeChoices[] = {
    {"carbon", "soft white and teal"},
    {"ember", "amber and emerald"},
    {"cyan", "electric blue and green"},
    {"custom", "the colors set below"},
};
constexpr ChoicePair kOverlayPositionChoices[] = {
    {"bottom-center", "the bottom edge, centred"},
    {"bottom-left", "the bottom left corner"},
    {"bottom-right", "the bottom right corner"},
    {"top-center", "the top edge, centred"},
    {"top-left", "the top left corner"},
    {"top-right", "the top right corner"},
};
constexpr ChoicePair kAgentOverlayStyleChoices[] = {
    {"orb", "rings in the state's colour"},
    {"face", "a small face"},
};
// Corners only: the two centred places of kOverlayPositionChoices are not offered for the agent
// overlay. The four values are spelled as they are there, but the lists are separate, so a renamed
// corner has to be changed in both.
constexpr ChoicePair kAgentOverlayCornerChoices[] = {
    {"bottom-right", "the bottom right corner"},
    {"bottom-left", "the bottom left corner"},
    {"top-right", "the top right corner"},
    {"top-left", "the top left corner"},
};
// The choice changes what the rows after it mean. With deepgram the voice is part of tts.model and
// tts.voice is not used; tts.url is the address for tts-sidecar; and tts-sidecar does not borrow
// another section's key, while the other three use their own section's key when tts.api_key is
// unset.
constexpr ChoicePair kTtsBackendChoices[] = {
    {"groq", "Orpheus on Groq"},
    {"openai", "OpenAI speech, shuts down 2027-01-06"},
    {"deepgram", "Deepgram Aura-2"},
    {"tts-sidecar", "an OpenAI-compatible server of your own, or OpenRouter"},
};
constexpr ChoicePair kTtsUrlSuggestions[] = {
    {"http://127.0.0.1:8880/v1/audio/speech", "a server of your own on this machine (Kokoro-FastAPI)"},
    {"https://openrouter.ai/api/v1/audio/speech", "OpenRouter, many voices, one key"},
};
// What is chosen here is not what every server is asked for: OpenRouter refuses wav, so it is
// asked for pcm even when the setting says wav.
constexpr ChoicePair kTtsResponseFormatSuggestions[] = {
    {"wav", "WAV, which most servers send"},
    {"pcm", "raw audio, which OpenRouter sends"},
};
// Complete chat completions endpoints, path included. The row checks its value with Check::Url,
// which accepts http as well as https, and the Ollama entry depends on that. The model suggestions
// go by these providers, so an address added here does not bring model names with it.
constexpr ChoicePair kLlmApiUrlSuggestions[] = {
    {"https://api.openai.com/v1/chat/completions", "OpenAI"},
    {"https://api.groq.com/openai/v1/chat/completions", "Groq"},
    {"https://openrouter.ai/api/v1/chat/completions", "OpenRouter"},
    {"https://generativelanguage.googleapis.com/v1beta/openai/chat/completions", "Google Gemini"},
    {"http://localhost:11434/v1/chat/completions", "Ollama on this machine"},
};
// Recordings are transcribed from a file after the stop, so of the ten values in
// kGeneralBackendChoices the three that stream or run in real time are left out, and so are
// local-vosk and local-parakeet, which the backend row calls not implemented yet. The setting may
// also stay unset, which means the same back end as dictation.
constexpr ChoicePair kRecordingBackendChoices[] = {
    {"groq", "Whisper on Groq"},
    {"openai", "OpenAI transcription"},
    {"deepgram", "Deepgram, with speakers told apart"},
    {"asr-sidecar", "an HTTP ASR server of your own, or OpenRouter"},
    {"local-whisper", "whisper.cpp on this machine, offline"},
};
// Two neighbouring values with opposite effects: -1 keeps the audio forever, while 0 deletes it as
// soon as the transcript is done. From 1 up the number is a count of days. The row's minimum is -1
// so that both words can be reached; raising it to 0 would take away the choice to keep
// everything.
constexpr NumberWord kRecordingAudioRetentionDaysWords[] = {{-1, "keep forever"}, {0, "delete once transcribed"}};
// auto looks at another setting: with recording.diarization_url filled in it means the sidecar,
// and with that empty it means Deepgram's own speaker labels. With off, no voices are told apart
// and each track counts as one speaker.
constexpr ChoicePair kRecordingDiarizationChoices[] = {
    {"auto", "the sidecar when its URL is set, else Deepgram"},
    {"backend", "the backend labels speakers (Deepgram)"},
    {"sidecar", "the diarization sidecar at its URL"},
    {"off", "each track is one speaker"},
};
// 0 is not a count of voices but leaves the number to the sidecar. Real counts start at 1, and the
// row allows up to 20.
constexpr NumberWord kRecordingNumSpeakersWords[] = {{0, "auto"}};
constexpr ChoicePair kAgentsHarnessChoices[] = {
    {"claude", "Claude Code"},
    {"opencode", "OpenCode"},
    {"codex", "OpenAI Codex CLI"},
    {"copilot", "GitHub Copilot CLI"},
};
// The values do not run from strict to loose: ask is the strictest, as it keeps the agent
// read-only, auto lets it work, and bypass drops the checks altogether.
constexpr ChoicePair kAgentsPermissionsChoices[] = {
    {"auto", "lets the agent work"},
    {"bypass", "skips every check"},
    {"ask", "keeps it read-only"},
};
constexpr ChoicePair kAgentsFeedbackChoices[] = {
    {"brief", "a short acknowledgement, then the reply"},
    {"summary", "only the final reply"},
    {"conversational", "updates at real milestones too"},
};

// General
constexpr SettingRow kGeneralRows[] = {
    {row_kind::Value{.check = Check::Language, .source = OptionSource::Languages, .offers_auto = true},
     "general.language", "language",
     "The language you dictate in, or auto. parlox toggle -l overrides it for one dictation.",
     5},
    {row_kind::Number{.unit = "ms", .words = kGeneralSilenceTimeoutMsWords, .min = 0, .max = 600000, .step = 250, .big_step = 1000},
     "general.silence_timeout_ms", "silence timeout",
     "Stop after this much silence once you spoke: streaming dictation, command mode, LLM commands and agent turns. Batch dictation stops on a second press. At 0 (off), every session waits for the second press.",
     5},
    {row_kind::Toggle{},
     "general.notify", "notifications",
     "Desktop notifications for dictation and errors.",
     5},
    {row_kind::Toggle{},
     "general.history", "history",
     "Keep finished dictations for parlox log. Off stops new entries; parlox log --clear removes the old ones.",
     5},
    {row_kind::Toggle{},
     "general.audio_feedback", "audio feedback",
     "Tones when dictation starts, stops and is done.",
     5},
    {row_kind::Fraction{0, 1, 0.05, 0.25, 1},
     "general.audio_feedback_volume", "feedback volume",
     "Volume of the tones.",
     5},
    {row_kind::Toggle{},
     "general.tray", "tray icon",
     "Show the tray icon. It needs a StatusNotifierItem tray host, such as waybar's tray module, KDE Plasma, or GNOME with the AppIndicator extension.",
     2},
};

// Backend & keys
constexpr SettingRow kBackendAndKeysRows[] = {
    {row_kind::Choice{kGeneralBackendChoices},
     "general.backend", "backend",
     "The transcription backend. Its key or model is below. local-vosk and local-parakeet are not implemented yet; set their model_path in config.toml.",
     5},
    {row_kind::ApiKey{},
     "deepgram.api_key", "deepgram api_key",
     "API key for the deepgram backends. PARLOX_DEEPGRAM_API_KEY wins over it.",
     5},
    {row_kind::Value{.suggestions = kDeepgramModelSuggestions},
     "deepgram.model", "deepgram model",
     "The Deepgram model. Nova-3 models take your vocabulary as keyterms; older ones get none of it.",
     5},
    {row_kind::Toggle{},
     "deepgram.smart_format", "smart format",
     "Punctuation, capitals and formatted numbers (\"200\", \"$900\"). Off, the text is lowercase with no punctuation, except in dictation with paragraphs on.",
     5},
    {row_kind::Toggle{},
     "deepgram.numerals", "numerals",
     "Numbers as digits, ordinals and small ones too (\"1st\", \"3\").",
     5},
    {row_kind::Toggle{},
     "deepgram.paragraphs", "paragraphs",
     "Type dictation broken into paragraphs, with backend = \"deepgram\" only: recordings and deepgram-streaming ignore it. A break is typed as a line break, or as a space in a terminal parlox recognizes.",
     5},
    {row_kind::ApiKey{},
     "groq.api_key", "groq api_key",
     "API key for groq. PARLOX_GROQ_API_KEY wins over it.",
     5},
    {row_kind::Value{.suggestions = kGroqModelSuggestions},
     "groq.model", "groq model",
     "The Whisper model on Groq.",
     5},
    {row_kind::ApiKey{},
     "openai.api_key", "openai api_key",
     "API key for the openai backends. PARLOX_OPENAI_API_KEY wins over it.",
     5},
    {row_kind::Value{.suggestions = kOpenaiModelSuggestions},
     "openai.model", "openai model",
     "The model of both openai backends. With no [openai] section, openai-realtime uses gpt-realtime-whisper. A recording on openai sends gpt-transcribe in place of a realtime-only one.",
     5},
    {row_kind::WordList{"none", OptionSource::Languages, Check::LanguageStrict},
     "openai.languages", "openai languages",
     "Expected input languages for gpt-live-transcribe or gpt-transcribe on openai-realtime. Overrides [general] language.",
     5},
    {row_kind::Path{.folder = false, .source = OptionSource::ModelFiles},
     "local-whisper.model_path", "whisper model",
     "The ggml model file, as a full path. config.toml does not expand ~; parlox config expands it when it saves. parlox setup downloads models into the models folder, and parlox config lists those.",
     1},
    {row_kind::Choice{kLocalWhisperSegmentationChoices},
     "local-whisper.segmentation", "segmentation",
     "When whisper types: after each pause, in a sliding window, or all at the end.",
     1},
    {row_kind::Number{.unit = "ms", .words = kNoWords, .min = 0, .max = 10000, .step = 50, .big_step = 250},
     "local-whisper.phrase_silence_ms", "phrase silence",
     "The silence that ends a phrase with silence segmentation. Shorter types sooner, in smaller pieces; longer keeps a phrase together and types it later.",
     1},
    {row_kind::Toggle{},
     "local-whisper.flash_attn", "flash_attn",
     "whisper.cpp flash attention. Only helps on some GPU builds.",
     1},
    {row_kind::Value{.check = Check::Url, .suggestions = kAsrSidecarUrlSuggestions},
     "asr-sidecar.url", "sidecar url",
     "The sidecar's transcription endpoint: a server of your own, or OpenRouter.",
     5},
    {row_kind::Value{.source = OptionSource::SidecarModels},
     "asr-sidecar.model", "sidecar model",
     "The model name sent to the sidecar. Listed for OpenRouter, with the price of an hour of audio; a server of your own names its own. Left at the default on OpenRouter, openai/whisper-large-v3-turbo is sent.",
     5},
    {row_kind::ApiKey{},
     "asr-sidecar.api_key", "sidecar api_key",
     "The sidecar's bearer token: optional for a server of your own, OpenRouter needs it. PARLOX_ASR_SIDECAR_API_KEY wins over it.",
     5},
    {row_kind::Text{},
     "openai-compatible-realtime.url", "realtime url",
     "WebSocket endpoint of the OpenAI-compatible realtime server.",
     5},
    {row_kind::Text{},
     "openai-compatible-realtime.model", "realtime model",
     "The model the realtime server loads.",
     5},
    {row_kind::Choice{kOpenaiCompatibleRealtimeProfileChoices},
     "openai-compatible-realtime.profile", "realtime profile",
     "Which server dialect to speak. lemonade and llamacpp work here; openai does not.",
     5},
    {row_kind::Choice{kOpenaiCompatibleRealtimeTurnDetectionChoices},
     "openai-compatible-realtime.turn_detection", "turn detection",
     "Who decides where a turn ends.",
     5},
    {row_kind::ApiKey{},
     "openai-compatible-realtime.api_key", "realtime api_key",
     "Optional bearer token for the realtime server.",
     5},
};

// Audio
constexpr SettingRow kAudioRows[] = {
    {row_kind::Value{.source = OptionSource::InputDevices},
     "audio.device", "device",
     "The microphone: default, or a source the sound server lists. A monitor source records what the speakers play.",
     5},
    {row_kind::Choice{kAudioVadChoices},
     "audio.vad", "speech detector",
     "What decides a sound is speech, for auto-stop, the skips and recordings: earshot, a small learned model that holds up in background noise, or rms, a plain loudness test. The Mic test's quality line uses it too.",
     5},
};

// Vocabulary
constexpr SettingRow kVocabularyRows[] = {
    {row_kind::WordList{"none", OptionSource::None, Check::None},
     "general.vocabulary", "vocabulary",
     "Names and terms sent to the backend as a hint. With a vocabulary.txt, a changed list is written back there whole.",
     5},
    {row_kind::Text{.unset = "not set"},
     "general.prompt", "prompt",
     "Free-form context for the backend: style, register. Local whisper sends it with every phrase, so write it in the language you dictate in.",
     5},
    {row_kind::Toggle{},
     "general.remove_filler_words", "remove fillers",
     "Strip filler words (um, uh) from each dictation.",
     5},
    {row_kind::WordList{"built-in list", OptionSource::None, Check::None},
     "general.filler_words", "filler words",
     "Your own filler words. Empty uses the built-in list.",
     5},
};

// Typing
constexpr SettingRow kTypingRows[] = {
    {row_kind::Choice{kInputBackendChoices},
     "input.backend", "backend",
     "How text is typed.",
     5},
    {row_kind::Number{.unit = "ms", .words = kNoWords, .min = 0, .max = 1000, .step = 1, .big_step = 10},
     "input.key_delay_ms", "key delay",
     "The pause between keys. Raise it if a terminal app drops characters.",
     5},
    {row_kind::Number{.unit = "ms", .words = kInputModifierWaitMsWords, .min = 0, .max = 600000, .step = 1000, .big_step = 10000},
     "input.modifier_wait_ms", "modifier wait",
     "How long to wait for held Super, Alt, Ctrl or Shift before each key; if one is still held, the rest goes to the clipboard. At 0 (no wait), it goes there at once.",
     5},
    {row_kind::Toggle{},
     "input.paste", "paste",
     "Paste with Ctrl+V instead of typing (batch backends, command mode and LLM commands).",
     5},
    {row_kind::Toggle{},
     "input.clipboard_fallback", "clipboard fallback",
     "Also leave the text in the clipboard, to paste if typing went wrong.",
     5},
    {row_kind::Toggle{},
     "input.clipboard_only", "clipboard only",
     "Only copy the text to the clipboard, never type it.",
     5},
    {row_kind::WordList{"none", OptionSource::None, Check::None},
     "input.terminal_classes", "terminal classes",
     "Window classes to treat as terminals, beside the built-in list. Matched whole, any case.",
     5},
};

// Hotkeys
constexpr SettingRow kHotkeysRows[] = {
    {row_kind::Hotkey{"not set"},
     "hotkeys.toggle", "toggle",
     "Start and stop dictation. Most setups bind parlox toggle in the compositor instead.",
     5},
    {row_kind::Hotkey{"not set"},
     "hotkeys.cancel", "cancel",
     "Cancel dictation and discard the audio.",
     5},
    {row_kind::Hotkey{"not set"},
     "hotkeys.command", "command",
     "Command mode: speak an instruction, the LLM rewrites the selection.",
     5},
    {row_kind::Hotkey{"not set"},
     "hotkeys.speak", "speak",
     "Read the selection aloud ([tts]).",
     5},
    {row_kind::Hotkey{"not set"},
     "hotkeys.recording", "recording",
     "Start and stop a recording of mic and system audio.",
     0},
    {row_kind::Hotkey{"not set"},
     "hotkeys.next_profile", "next_profile",
     "Switch to the next config profile: base, then the profiles by name.",
     5},
};

// Overlay
constexpr SettingRow kOverlayRows[] = {
    {row_kind::Toggle{},
     "general.overlay", "overlay",
     "Show a small pill on screen while you dictate or hear text read aloud. Recordings show none.",
     3},
    {row_kind::Choice{kOverlayThemeChoices},
     "overlay.theme", "theme",
     "Colours the pill and parlox config. custom takes the [overlay.colors] values, and ember's colours for those left unset.",
     5},
    {row_kind::Choice{kOverlayPositionChoices},
     "overlay.position", "position",
     "Where the pill sits.",
     5},
    {row_kind::Number{.unit = "px", .words = kNoWords, .min = 90, .max = 120, .step = 2, .big_step = 10},
     "overlay.width", "width",
     "Pill width.",
     5},
    {row_kind::Number{.unit = "px", .words = kNoWords, .min = 36, .max = 48, .step = 1, .big_step = 4},
     "overlay.height", "height",
     "Pill height.",
     5},
    {row_kind::Colour{},
     "overlay.colors.recording", "recording color",
     "The custom theme's recording colour, and parlox config's accent.",
     5},
    {row_kind::Colour{},
     "overlay.colors.transcribing", "transcribing color",
     "The custom theme's transcribing colour.",
     5},
    {row_kind::Colour{},
     "overlay.colors.speaking", "speaking color",
     "The custom theme's read-aloud colour.",
     5},
    {row_kind::Colour{},
     "overlay.colors.background", "background color",
     "The custom theme's pill background.",
     5},
    {row_kind::Colour{},
     "overlay.colors.ring", "ring color",
     "The custom theme's pill outline.",
     5},
    {row_kind::Colour{},
     "overlay.colors.glow", "glow color",
     "The custom theme's glow.",
     5},
    {row_kind::OptionalToggle{"follows overlay"},
     "agent_overlay.enabled", "agent overlay",
     "The agent overlay: a row per working agent, in a corner. Only with [[agents]].",
     5},
    {row_kind::Choice{kAgentOverlayStyleChoices},
     "agent_overlay.style", "agent style",
     "How the agent overlay draws each agent.",
     5},
    {row_kind::Choice{kAgentOverlayCornerChoices},
     "agent_overlay.corner", "agent corner",
     "The agent overlay's corner.",
     5},
};

// Read aloud (TTS)
constexpr SettingRow kReadAloudRows[] = {
    {row_kind::Toggle{},
     "tts.enabled", "enabled",
     "Read the selection aloud with parlox speak, and speak agent replies.",
     5},
    {row_kind::Choice{kTtsBackendChoices},
     "tts.backend", "backend",
     "Who reads the text: a cloud voice, or tts-sidecar, which asks a server of your own or OpenRouter.",
     5},
    {row_kind::Value{.unset = "backend default", .source = OptionSource::TtsModels},
     "tts.model", "model",
     "The TTS model, from the backend's list (OpenRouter's, on its url). With deepgram the model is the voice.",
     5},
    {row_kind::Value{.unset = "backend default", .source = OptionSource::TtsVoices},
     "tts.voice", "voice",
     "The voice, as the backend spells it. On OpenRouter each model has its own. deepgram does not use it: its voice is in the model.",
     5},
    {row_kind::ApiKey{},
     "tts.api_key", "api_key",
     "Unset, the backend's own key is used ([groq], [openai] or [deepgram]). tts-sidecar sends only this one, which OpenRouter needs.",
     5},
    {row_kind::Value{.unset = "not set", .check = Check::Url, .suggestions = kTtsUrlSuggestions},
     "tts.url", "url",
     "The tts-sidecar endpoint (/v1/audio/speech): a server of your own, or OpenRouter.",
     5},
    {row_kind::Value{.suggestions = kTtsResponseFormatSuggestions},
     "tts.response_format", "response format",
     "The audio format asked for: wav, or pcm (raw 16-bit audio, which parlox plays too). OpenRouter refuses wav, so parlox asks it for pcm.",
     5},
};

// LLM
constexpr SettingRow kLLMRows[] = {
    {row_kind::ApiKey{},
     "llm.api_key", "api_key",
     "API key for the LLM provider: command mode, LLM commands, post-processing, recording summaries and speaker names. Unset, PARLOX_OPENAI_API_KEY is used, else PARLOX_GROQ_API_KEY. A local server that needs no key still needs a placeholder here.",
     5},
    {row_kind::Value{.source = OptionSource::LlmModels},
     "llm.model", "model",
     "The chat model. Suggested for the OpenAI, Groq, OpenRouter, Gemini and Ollama URLs; any other name can be typed.",
     5},
    {row_kind::Value{.check = Check::Url, .suggestions = kLlmApiUrlSuggestions},
     "llm.api_url", "api_url",
     "The chat completions endpoint.",
     5},
    {row_kind::Toggle{},
     "general.llm_post_process", "post-process",
     "Run every dictation through the LLM with llm_instruction before it is typed. Batch backends only.",
     5},
    {row_kind::Text{},
     "general.llm_instruction", "instruction",
     "What the LLM does with each dictation when post-processing is on.",
     5},
};

// Recording
constexpr SettingRow kRecordingRows[] = {
    {row_kind::OptionalChoice{"same as dictation", kRecordingBackendChoices},
     "recording.backend", "backend",
     "The backend recordings are transcribed with, after you stop. It must take a file: the realtime ones cannot.",
     5},
    {row_kind::Text{.unset = "your account's name"},
     "recording.user_name", "your name",
     "Your name in transcripts.",
     5},
    {row_kind::Value{.unset = "[general] language", .check = Check::Language, .source = OptionSource::Languages, .offers_auto = true},
     "recording.language", "language",
     "The language of both tracks, or auto.",
     5},
    {row_kind::Value{.unset = "as language", .check = Check::Language, .source = OptionSource::Languages, .offers_auto = true},
     "recording.mic_language", "mic language",
     "The language of your microphone.",
     5},
    {row_kind::Value{.unset = "as language", .check = Check::Language, .source = OptionSource::Languages, .offers_auto = true},
     "recording.system_language", "system language",
     "The language of the system audio.",
     5},
    {row_kind::Value{.unset = "[audio] device", .source = OptionSource::InputDevices},
     "recording.mic_device", "mic device",
     "The microphone for recordings.",
     5},
    {row_kind::Value{.unset = "default monitor", .source = OptionSource::SystemSources},
     "recording.system_device", "system device",
     "What your computer plays: a monitor source, or none for the mic only.",
     5},
    {row_kind::Number{.unit = "min", .words = kNoWords, .min = 1, .max = 2160, .step = 15, .big_step = 60},
     "recording.max_duration_minutes", "max duration",
     "Stop a recording after this long, at most 36 hours.",
     5},
    {row_kind::Number{.unit = "days", .words = kRecordingAudioRetentionDaysWords, .min = -1, .max = 3650, .step = 1, .big_step = 30},
     "recording.audio_retention_days", "keep audio",
     "How long a recording's audio is kept. The transcript always stays.",
     5},
    {row_kind::Path{.folder = true, .unset = "~/.local/share/parlox/recordings", .source = OptionSource::None},
     "recording.dir", "folder",
     "Where recordings are kept.",
     5},
    {row_kind::Choice{kRecordingDiarizationChoices},
     "recording.diarization", "speakers",
     "How the voices on the system audio are told apart.",
     5},
    {row_kind::Text{.check = Check::Url, .unset = "not set"},
     "recording.diarization_url", "diarization url",
     "A diarization sidecar, such as http://127.0.0.1:8770/diarize.",
     5},
    {row_kind::Number{.unit = "", .words = kRecordingNumSpeakersWords, .min = 0, .max = 20, .step = 1, .big_step = 5},
     "recording.num_speakers", "voices",
     "How many voices the sidecar should find. At 0 (auto), the sidecar decides.",
     5},
    {row_kind::Toggle{},
     "recording.shared_mic", "shared mic",
     "Several people share your mic: tell its voices apart too.",
     5},
    {row_kind::Toggle{},
     "recording.name_speakers", "name speakers",
     "Name the speakers with the [llm]. Sends excerpts of each transcript to it.",
     5},
    {row_kind::Toggle{},
     "recording.summary", "summary",
     "Summarize each transcript with the [llm]. Sends the whole transcript to it.",
     5},
    {row_kind::Text{.unset = "default rules"},
     "recording.summary_instruction", "summary rules",
     "What a summary should look like, in place of the default rules.",
     5},
};

// Hooks
constexpr SettingRow kHooksRows[] = {
    {row_kind::Toggle{},
     "hooks.media_auto_pause", "pause media",
     "Pause the media that is playing while parlox listens to you, and resume exactly that after. Recordings pause nothing.",
     4},
    {row_kind::Text{.unset = "not set"},
     "hooks.on_record_start", "on start",
     "A shell command run when parlox starts listening to you: dictation, command mode, LLM commands and agent voice turns. Recordings run none.",
     4},
    {row_kind::Text{.unset = "not set"},
     "hooks.on_record_stop", "on stop",
     "A shell command run when parlox stops listening to you. Recordings run none.",
     4},
};

// [[agents]] entries
constexpr SettingRow kAgentsRows[] = {
    {row_kind::Text{},
     "name", "name",
     "Used by parlox agent <name>: a-z, 0-9, _ and -.",
     5},
    {row_kind::Hotkey{"not set"},
     "hotkey", "hotkey",
     "Records a voice turn for this agent.",
     5},
    {row_kind::Hotkey{"not set"},
     "new_session_hotkey", "new session key",
     "Records a voice turn that starts a fresh session.",
     5},
    {row_kind::Choice{kAgentsHarnessChoices},
     "harness", "harness",
     "The coding agent this entry drives.",
     5},
    {row_kind::Path{.folder = true, .source = OptionSource::None},
     "dir", "dir",
     "The directory the agent works in. It must exist.",
     5},
    {row_kind::Choice{kAgentsPermissionsChoices},
     "permissions", "permissions",
     "What the agent may do without asking.",
     5},
    {row_kind::Text{.unset = "harness on PATH"},
     "command", "command",
     "The harness binary.",
     5},
    {row_kind::WordList{"none", OptionSource::None, Check::None},
     "args", "args",
     "Extra arguments for the harness.",
     5},
    {row_kind::Text{.unset = "built-in"},
     "reply_instruction", "reply instruction",
     "Replaces the built-in voice instruction.",
     5},
    {row_kind::Choice{kAgentsFeedbackChoices},
     "feedback", "feedback",
     "How much the agent says while it works.",
     5},
};

// [[llm_commands]] entries
constexpr SettingRow kLlmCommandsRows[] = {
    {row_kind::Text{},
     "name", "name",
     "Used by parlox llm-command <name>.",
     5},
    {row_kind::Hotkey{},
     "hotkey", "hotkey",
     "Dictate, and the LLM applies the instruction before typing.",
     5},
    {row_kind::Hotkey{"not set"},
     "set_hotkey", "set_hotkey",
     "Press it with text selected to make the selection the new instruction.",
     5},
    {row_kind::Text{},
     "instruction", "instruction",
     "What the LLM does with what you said.",
     5},
};

// These strings repeat keys of kAgentsRows, and nothing at compile time ties the two together. A
// row key that is renamed there must be renamed here as well.
constexpr std::string_view kAgentsSecondKeys[] = {"harness", "hotkey"};
// Names the three rows of kLlmCommandsRows that give no text for an unset value. set_hotkey, whose
// row says "not set", is in neither this list nor the next. As with the agents' keys, the spelling
// must follow the rows by hand.
constexpr std::string_view kLlmCommandsNewKeys[] = {"name", "hotkey", "instruction"};
constexpr std::string_view kLlmCommandsSecondKeys[] = {"hotkey", "instruction"};

// The first string is the name of the section in the document, which entry_row and
// entry_hotkey_rows look up. The order counts: kPages points at these elements by index, so
// swapping them or putting a new list in front would show the wrong rows on the Agents and LLM
// commands pages. The rows' keys are bare, such as hotkey, because an entry's full key also needs
// its position.
constexpr EntryList kEntryLists[] = {
    {"agents", "agent", kAgentsRows, {}, kAgentsSecondKeys},
    {"llm_commands", "command", kLlmCommandsRows, kLlmCommandsNewKeys, kLlmCommandsSecondKeys},
};

// What a page must fill in depends on its kind. A Rows page gives its rows directly. An Entries
// page leaves them empty and must point to an entry list, because entry_hotkey_rows follows that
// pointer without a test for null. The Replacements page leaves them empty too and takes its words
// from kReplacements. A page's title says nothing certain about its keys: general.overlay is on
// Overlay and general.vocabulary on Vocabulary.
constexpr SettingsPage kPages[] = {
    {"General", PageKind::Rows, kGeneralRows},
    {"Backend & keys", PageKind::Rows, kBackendAndKeysRows},
    {"Audio", PageKind::Rows, kAudioRows},
    {"Vocabulary", PageKind::Rows, kVocabularyRows},
    {"Replacements", PageKind::Replacements, {}},
    {"Typing", PageKind::Rows, kTypingRows},
    {"Hotkeys", PageKind::Rows, kHotkeysRows, nullptr, true},
    {"Overlay", PageKind::Rows, kOverlayRows},
    {"Read aloud (TTS)", PageKind::Rows, kReadAloudRows},
    {"Agents", PageKind::Entries, {}, &kEntryLists[0]},
    {"LLM", PageKind::Rows, kLLMRows},
    {"LLM commands", PageKind::Entries, {}, &kEntryLists[1]},
    {"Recording", PageKind::Rows, kRecordingRows, nullptr, false, 0},
    {"Hooks", PageKind::Rows, kHooksRows},
};

// The replacements are phrases the user makes up, so there are no fixed keys to describe with
// rows. This one record carries the section's name, the words for the two sides of a pair and the
// help text instead.
constexpr ReplacementsPage kReplacements = {
    "replacements", "phrase", "replacement",
    "Whole-word fix-ups applied to every dictation and recording transcript: package build becomes PKGBUILD."};

}  // namespace

// Gives the words a row shows in place of a value that is not set, or nothing if its kind has no
// such words. The answer is picked by the type the row's kind holds: recording.backend gives "same
// as dictation", general.filler_words gives "built-in list", and general.notify, a plain toggle,
// gives nothing.
std::optional<std::string_view> unset_text(const SettingRow& row) {
    // The return type is spelled out because the branches return different things, a text in some
    // and nullopt in another, and all calls of one visit must return the same type.
    return std::visit(
        [](const auto& k) -> std::optional<std::string_view> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, row_kind::OptionalToggle> || std::is_same_v<K, row_kind::OptionalChoice>) {
                return k.unset;
            } else if constexpr (std::is_same_v<K, row_kind::Text> || std::is_same_v<K, row_kind::Value> ||
                                 std::is_same_v<K, row_kind::Path> || std::is_same_v<K, row_kind::Hotkey>) {
                // These kinds may leave the text out in their row, and the result is then whatever
                // default the kind declares for it.
                return k.unset;
            } else if constexpr (std::is_same_v<K, row_kind::WordList>) {
                // A word list keeps its text under another name, since for a list it is the empty
                // state that needs words: "none" for most, "built-in list" where empty falls back
                // to one.
                return k.empty;
            } else {
                // Toggles, numbers, fractions, choices, API keys and colours end up here. So would
                // a newly added kind, without any error from the compiler, so a kind that carries
                // such a text needs a branch of its own above.
                return std::nullopt;
            }
        },
        row.kind);
}

// This span and the two results below refer to constants that live as long as the program, so
// callers may keep them, and pointers to single rows, without copying.
std::span<const SettingsPage> settings_pages() { return kPages; }
std::span<const EntryList> entry_lists() { return kEntryLists; }
const ReplacementsPage& replacements_page() { return kReplacements; }

// Finds a row by its full dotted key, searching page after page, and returns null when there is
// none. The search does not stop at a page that matches the key's prefix, because a section's keys
// are spread over several pages: general.prompt is under Vocabulary and general.llm_instruction
// under LLM. Entry fields are not found, neither as harness nor as agents.0.harness, since Entries
// pages have no rows of their own; entry_row is for those.
const SettingRow* setting_hint(std::string_view key) {
    for (const SettingsPage& page : kPages) {
        for (const SettingRow& row : page.rows) {
            if (row.key == key) return &row;
        }
    }
    return nullptr;
}

// For keys the program itself names, where a missing row is a mistake in the code and so throws
// logic_error. A key that comes from a user's file may well have no row; look that up with
// setting_hint, which returns null instead.
const SettingRow& setting_row(std::string_view key) {
    if (const SettingRow* row = setting_hint(key)) return *row;
    throw std::logic_error("no row " + std::string(key));
}

// Finds a field of a repeated section by the section's name and the bare key, without an entry
// number: agents and harness, not agents.0.harness.
const SettingRow& entry_row(std::string_view section, std::string_view key) {
    for (const EntryList& list : kEntryLists) {
        // The section has to match first, because both lists have a name and a hotkey row with
        // different help and settings. Searching by key alone would return the agents' row for an
        // LLM command.
        if (list.section != section) continue;
        for (const SettingRow& row : list.rows) {
            if (row.key == key) return row;
        }
    }
    // Reached for an unknown section as well as for an unknown key in a known one, so the message
    // names both.
    throw std::logic_error("no " + std::string(section) + " row " + std::string(key));
}

// Lists the hotkeys of all entries present in the document, so that they can be shown together
// with the fixed ones. Each entry gives one row per hotkey field that passes the filter. With two
// agents and one LLM command, and a filter that lets everything through, that makes six: hotkey
// and new_session_hotkey for agents.0 and agents.1, then hotkey and set_hotkey for llm_commands.0.
// They come in page order, then entry order, then field order.
std::vector<EntryHotkeyRow> entry_hotkey_rows(const tomldoc::Table& document, std::string_view filter) {
    std::vector<EntryHotkeyRow> out;
    for (const SettingsPage& page : kPages) {
        if (page.kind != PageKind::Entries) continue;
        const EntryList& list = *page.entries;
        const auto found = document.find(std::string(list.section));
        // A section that is missing, or that the user wrote as something other than an array,
        // gives no rows and no error. The test must come before as_array() is used below.
        if (found == document.end() || !found->second.is_array()) continue;
        const std::size_t count = found->second.as_array()->size();
        // The number in the key is the entry's position, counted from 0. Removing agents.0 turns
        // the old agents.1 into agents.0, so a list made before such a change names the wrong
        // entries and has to be made again.
        for (std::size_t i = 0; i < count; ++i) {
            for (const SettingRow& row : list.rows) {
                // The row's kind decides, not its key, so a hotkey field added to an entry table
                // shows up here by itself.
                if (!std::holds_alternative<row_kind::Hotkey>(row.kind)) continue;
                std::string key = std::string(list.section) + "." + std::to_string(i) + "." + std::string(row.key);
                // The filter is also tried against the word hotkeys, the row's label and the full
                // key, so a search can go by group, by name or by section. This must happen before
                // the next line, which moves the key away.
                if (!words_match(filter, {"hotkeys", row.label, key})) continue;
                // The pointer goes into the constant tables and not into the document, so it stays
                // valid when the document changes. Entries of the same section share it; the key
                // is what tells them apart.
                out.push_back({std::move(key), &row});
            }
        }
    }
    return out;
}

// Accepts a language code if parlox knows the language, and returns the code as the parser gives
// it, not the text as typed. The parser's own error is passed on unchanged when the text is no
// code at all.
CheckResult check_language(std::string_view text) {
    auto code = config::parse_language_code(text);
    if (!code) return std::unexpected(code.error());
    // Accepted ahead of the lookup, so these two pass whether or not the whisper table lists them.
    // check_language_strict turns them down again where they make no sense.
    if (*code == "auto" || *code == "multi") return code;
    // whisper.cpp knows languages, not regions: en-US passes as en.
    const std::string_view language = std::string_view(*code).substr(0, code->find('-'));
    if (!config::find_by_code(config::whisper_languages(), language)) {
        return std::unexpected(*code +
                               " is not a language parlox knows: pick one from the list (e edits the file for anything "
                               "else)");
    }
    return code;
}

// For settings that list the languages to expect, such as openai.languages. There auto and multi
// name no language, so they are refused although check_language lets them through.
CheckResult check_language_strict(std::string_view text) {
    auto code = check_language(text);
    // code has to be tested before it is read: when check_language has failed it holds an error
    // and no text, and that error is then returned as it is.
    if (code && (*code == "auto" || *code == "multi")) {
        return std::unexpected(std::string(text) + " is no language: list the ones you expect, or none");
    }
    return code;
}

CheckResult check_url(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    const auto url = parse_url(trimmed);
    if (!url) return std::unexpected("not a URL: " + url.error().message());
    // The parser gives the scheme in lower case.
    if (url->scheme != "http" && url->scheme != "https") {
        return std::unexpected("use http:// or https://, not " + url->scheme + "://");
    }
    return std::string(trimmed);
}

// Tests a colour and returns it as typed, without the blanks around it; a short form is not
// written out to its long one. run_check has no case for colours, so code that handles a colour
// row has to call this directly.
CheckResult hex_colour_check(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (config::is_hex_colour(trimmed)) return std::string(trimmed);
    return std::unexpected(std::string("use a hex colour: #RGB, #RRGGBB or #RRGGBBAA"));
}

// Leads from the check named in a row's table entry to the function that carries it out, so the
// tables can stay plain constants.
CheckResult run_check(Check check, std::string_view text) {
    switch (check) {
        case Check::Language: return check_language(text);
        case Check::LanguageStrict: return check_language_strict(text);
        case Check::Url: return check_url(text);
        // Accepts everything, the empty text included. There is deliberately no default case to
        // hide a gap: a compiler that warns about unhandled enum values can then point out a new
        // check missing here.
        case Check::None: break;
    }
    // The text comes back exactly as given. Unlike check_url, this path does not trim, so blanks
    // at either end are kept.
    return std::string(text);
}

}  // namespace parlox::cli::tui
