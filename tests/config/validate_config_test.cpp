// validate_config over small fixture configurations, each with its exact
// warning list or error, in the daemon's form (missing keys are errors) and
// the command line's form (missing keys are warnings).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "config/validate.hpp"
#include "config/validate_backend.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace parlox::config {
namespace {

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) { return parlox::testing::env_of(std::move(env)); }

// Files the checks look at: a model file, model folders and agent folders.
struct Files {
    parlox::testing::TempDir dir;
    std::string model;     // an existing whisper model file
    std::string folder;    // an existing folder
    std::string missing;   // a path that does not exist
    Files() {
        model = (dir / "ggml.bin").string();
        parlox::testing::write_file(model, "model");
        folder = dir.path().string();
        missing = (dir / "missing").string();
    }
};

const Files& files() {
    static const Files f;
    return f;
}

struct Outcome {
    Strings warnings;
    std::optional<std::string> error;  // the message after "configuration error: "
};

struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    Outcome daemon;
    std::optional<Outcome> cli = std::nullopt;  // when the command line's form differs
    Env env = {};
};

// Groq with a key: the quietest configuration, which each case changes.
Config base() {
    Config c;
    c.general.backend = "groq";
    c.groq.emplace();
    c.groq->api_key = "gsk-test";
    return c;
}

Outcome ok(Strings warnings = {}) { return {std::move(warnings), std::nullopt}; }
Outcome error(std::string text) { return {{}, std::move(text)}; }

std::string lenient(const std::string& variable) {
    return "no API key in config.toml: the daemon needs " + variable +
           " in its own environment (systemd Environment=, environment.d, or the OpenRC conf.d file)";
}

std::string unknown_backend(const std::string& b) {
    return "Unknown backend '" + b +
           "'. Valid options: deepgram, deepgram-streaming, groq, openai, openai-realtime, openai-compatible-realtime, "
           "local-whisper, asr-sidecar. (local-vosk and local-parakeet are also accepted here but are not implemented "
           "yet — they fail at transcription time, so do not pick one to get out of this error.)";
}

const std::string kGroqKey =
    "Groq backend selected but no API key configured.\nSet PARLOX_GROQ_API_KEY or add [groq] api_key to "
    "config.toml.\nRun 'parlox setup' to get started.";
const std::string kOpenAiKey =
    "OpenAI backend selected but no API key configured.\nSet PARLOX_OPENAI_API_KEY or add [openai] api_key to "
    "config.toml.\nRun 'parlox setup' to get started.";
const std::string kDeepgramKey =
    "Deepgram backend selected but no API key configured.\nSet PARLOX_DEEPGRAM_API_KEY or add [deepgram] api_key to "
    "config.toml.\nRun 'parlox setup' to get started.";

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Config config = base();
        if (c.edit) c.edit(config);
        const Config before = config;
        for (const bool lenient_keys : {false, true}) {
            SCOPED_TRACE(c.name + (lenient_keys ? " (command line)" : " (daemon)"));
            const Outcome& want = lenient_keys && c.cli ? *c.cli : c.daemon;
            const auto got = validate_config(config, lenient_keys, lookup(c.env));
            if (want.error) {
                ASSERT_FALSE(got) << (got->empty() ? "no warnings" : got->front());
                EXPECT_EQ(got.error().kind(), ErrorKind::Config);
                EXPECT_EQ(got.error().message(), *want.error);
            } else {
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_EQ(*got, want.warnings);
            }
            EXPECT_EQ(config, before) << "validation changed the configuration";
        }
    }
}

TEST(ValidateConfig, DisplaysErrorsOfTheConfigurationKind) {
    Config config = base();
    config.general.backend = "whisper";
    const auto got = validate_config(config, false, lookup({}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "configuration error: " + unknown_backend("whisper"));
}

TEST(ValidateConfig, TranscriptionBackend) {
    const Files& f = files();
    run({
        {"the quiet base", nullptr, ok()},
        {"empty name", [](Config& c) { c.general.backend = ""; }, error(unknown_backend(""))},
        {"leading space", [](Config& c) { c.general.backend = " groq"; }, error(unknown_backend(" groq"))},
        {"capitals", [](Config& c) { c.general.backend = "Groq"; }, error(unknown_backend("Groq"))},
        {"an unknown back end is reported alone",
         [](Config& c) {
             c.general.backend = "nope";
             c.general.silence_timeout_ms = 0;
             c.audio.vad = "webrtc";
         },
         error(unknown_backend("nope"))},
        {"groq: empty variable, no section",
         [](Config& c) { c.groq.reset(); }, error(kGroqKey), ok({lenient("PARLOX_GROQ_API_KEY")}),
         {{"PARLOX_GROQ_API_KEY", ""}}},
        {"groq: empty key in the section",
         [](Config& c) { c.groq->api_key = ""; }, error(kGroqKey), ok({lenient("PARLOX_GROQ_API_KEY")})},
        {"groq: a key of one space counts", [](Config& c) { c.groq->api_key = " "; }, ok()},
        {"groq: key from the environment", [](Config& c) { c.groq.reset(); }, ok(), std::nullopt,
         {{"PARLOX_GROQ_API_KEY", "gsk-env"}}},
        {"groq: a variable that is not UTF-8 counts as unset", [](Config& c) { c.groq.reset(); }, error(kGroqKey),
         ok({lenient("PARLOX_GROQ_API_KEY")}), {{"PARLOX_GROQ_API_KEY", "\xFF\xFE"}}},
        {"another service's key does not help groq", [](Config& c) { c.groq.reset(); }, error(kGroqKey),
         ok({lenient("PARLOX_GROQ_API_KEY")}), {{"PARLOX_OPENAI_API_KEY", "sk"}, {"PARLOX_DEEPGRAM_API_KEY", "dg"}}},
        {"openai needs the OpenAI key", [](Config& c) { c.general.backend = "openai"; }, error(kOpenAiKey),
         ok({lenient("PARLOX_OPENAI_API_KEY")})},
        {"openai-realtime needs the OpenAI key like openai",
         [](Config& c) {
             c.general.backend = "openai-realtime";
             c.openai.emplace();
         },
         error(kOpenAiKey), ok({lenient("PARLOX_OPENAI_API_KEY")})},
        {"openai with its key",
         [](Config& c) {
             c.general.backend = "openai";
             c.openai.emplace();
             c.openai->api_key = "sk";
         },
         ok()},
        {"deepgram-streaming needs the Deepgram key like deepgram",
         [](Config& c) { c.general.backend = "deepgram-streaming"; }, error(kDeepgramKey),
         ok({lenient("PARLOX_DEEPGRAM_API_KEY")})},
        {"deepgram with the key from the environment", [](Config& c) { c.general.backend = "deepgram"; }, ok(),
         std::nullopt, {{"PARLOX_DEEPGRAM_API_KEY", "dg"}}},
        {"local-whisper: model file missing",
         [&](Config& c) {
             c.general.backend = "local-whisper";
             c.local_whisper.emplace();
             c.local_whisper->model_path = f.missing;
         },
         ok({"Local whisper backend selected but model file not found: " + f.missing +
             "\nRun 'parlox setup' to download a model."})},
        {"local: an empty model path is missing",
         [&](Config& c) {
             c.general.backend = "local";
             c.local_whisper.emplace();
             c.local_whisper->model_path = "";
         },
         ok({"Local whisper backend selected but model file not found: \nRun 'parlox setup' to download a model."})},
        {"local: a directory passes",
         [&](Config& c) {
             c.general.backend = "local";
             c.local_whisper.emplace();
             c.local_whisper->model_path = f.folder;
         },
         ok()},
        {"local-whisper without its section looks at the default model path",
         [](Config& c) { c.general.backend = "local-whisper"; },
         ok({"Local whisper backend selected but model file not found: " + f.folder +
             "/missing/parlox/models/ggml-base.en.bin\nRun 'parlox setup' to download a model."}),
         std::nullopt, {{"XDG_DATA_HOME", f.missing}}},
        {"local-vosk without its section", [](Config& c) { c.general.backend = "local-vosk"; },
         ok({"Vosk backend selected but model directory not found.\nRun 'parlox setup' to download a model."})},
        {"local-vosk with an existing folder",
         [&](Config& c) {
             c.general.backend = "local-vosk";
             c.local_vosk = LocalVoskConfig{f.folder};
         },
         ok()},
        {"local-parakeet with a missing folder",
         [&](Config& c) {
             c.general.backend = "local-parakeet";
             c.local_parakeet = LocalParakeetConfig{f.missing};
         },
         ok({"Parakeet backend selected but model directory not found.\nRun 'parlox setup' to download a model."})},
        {"asr without its section", [](Config& c) { c.general.backend = "asr"; },
         error("ASR sidecar backend selected but no sidecar URL configured.\nAdd [asr-sidecar] url to config.toml.")},
        {"vibevoice with a blank url",
         [](Config& c) {
             c.general.backend = "vibevoice";
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "   ";
         },
         error("ASR sidecar backend selected but no sidecar URL configured.\nAdd [asr-sidecar] url to config.toml.")},
        {"asr-sidecar with its url",
         [](Config& c) {
             c.general.backend = "asr-sidecar";
             c.asr_sidecar.emplace();
         },
         ok()},
    });
}

// An openai-compatible-realtime section that passes, for the cases to break.
void realtime(Config& c) {
    c.general.backend = "openai-compatible-realtime";
    c.openai_compatible_realtime.emplace();
    c.openai_compatible_realtime->url = " ws://127.0.0.1:8000/realtime ";
}

TEST(ValidateConfig, RealtimeSettings) {
    run({
        {"a working section", realtime, ok()},
        {"a scheme in capitals passes",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->url = "WSS://example.com/v1/realtime";
         },
         ok()},
        {"no section",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime.reset();
         },
         error("OpenAI-compatible realtime backend selected but no config section found.\nAdd "
               "[openai-compatible-realtime] to config.toml.")},
        {"blank url",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->url = " \t";
         },
         error("OpenAI-compatible realtime backend selected but no WebSocket URL configured.\nAdd "
               "[openai-compatible-realtime] url to config.toml.")},
        {"url that does not parse, without echoing it",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->url = "ws://user:secret@host:99999/";
         },
         error("OpenAI-compatible realtime URL is invalid: invalid port number")},
        {"http scheme",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->url = "http://127.0.0.1:8000/realtime";
         },
         error("OpenAI-compatible realtime URL must use ws:// or wss://, got http://")},
        {"empty model",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->model = "  ";
         },
         error("OpenAI-compatible realtime backend selected but model is empty.\nSet [openai-compatible-realtime] "
               "model in config.toml.")},
        {"profile openai is read but refused here",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->profile = "openai";
         },
         error("OpenAI-compatible realtime backend supports only the 'lemonade' and 'llamacpp' profiles.")},
        {"profile with a capital letter",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->profile = " Lemonade ";
         },
         error("OpenAI-compatible realtime profile is invalid: unsupported OpenAI-compatible realtime profile "
               "'Lemonade' (supported: openai, lemonade, llamacpp)")},
        {"llamacpp with spaces around it",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->profile = " llamacpp ";
             c.openai_compatible_realtime->turn_detection = " manual-commit ";
         },
         ok()},
        {"turn detection",
         [](Config& c) {
             realtime(c);
             c.openai_compatible_realtime->turn_detection = "vad";
         },
         error("OpenAI-compatible realtime turn detection is invalid: unsupported turn detection 'vad' (supported: "
               "server-vad, manual-commit)")},
    });
}

TEST(ValidateConfig, DesktopChoicesAndSilence) {
    run({
        {"known spellings in any case and spacing",
         [](Config& c) {
             c.overlay.emplace();
             c.overlay->position = " Top-Middle ";
             c.agent_overlay.emplace();
             c.agent_overlay->style = "FACE";
             c.agent_overlay->corner = " top-left";
             c.audio.vad = "RMS ";
             c.general.silence_timeout_ms = 1;
         },
         ok()},
        {"unknown values, each in quoted form",
         [](Config& c) {
             c.overlay.emplace();
             c.overlay->position = "middle \"x\"";
             c.agent_overlay.emplace();
             c.agent_overlay->style = "ring";
             c.agent_overlay->corner = "center\t";
             c.audio.vad = "webrtc";
             c.general.silence_timeout_ms = 0;
         },
         ok({"[overlay] position = \"middle \\\"x\\\"\" is not a known position, using \"bottom-center\". Use one of: "
             "bottom-left, bottom-center, bottom-right, top-left, top-center, top-right.",
             "[agent_overlay] style = \"ring\" is not a known style, using \"orb\". Use orb or face.",
             "[agent_overlay] corner = \"center\\t\" is not a screen corner, using \"bottom-right\". Use one of: "
             "bottom-right, bottom-left, top-right, top-left.",
             "[audio] vad = \"webrtc\" is not a known speech detector, using \"earshot\". Use earshot or rms.",
             "[general] silence_timeout_ms is 0, so auto-stop is off: dictation, command mode, [[llm_commands]] and "
             "agent turns stop only on a second press"})},
        {"unset sections are not judged", [](Config& c) { c.overlay.reset(); }, ok()},
    });
}

std::string deepgram_prompt_head(const std::string& b) {
    return "[general] prompt is ignored with backend = \"" + b +
           "\": the Deepgram API has no prompt field, so the hint is dropped before the request is built and nothing "
           "reaches the model.";
}

void deepgram(Config& c, const std::string& model) {
    c.general.backend = "deepgram";
    c.deepgram.emplace();
    c.deepgram->api_key = "dg";
    c.deepgram->model = model;
}

TEST(ValidateConfig, TranscriptionHints) {
    const std::string long_term(5000, 'k');
    run({
        {"deepgram nova-2: vocabulary dropped, and the prompt finds no channel",
         [](Config& c) {
             deepgram(c, "nova-2");
             c.general.vocabulary = {"alpha", " ", "beta", "gamma"};
             c.general.prompt = "Names.";
         },
         ok({"[general] vocabulary is ignored with [deepgram] model = \"nova-2\": keyterm prompting is a Nova-3/Flux "
             "feature and Deepgram rejects the parameter on older models, so the 3 term(s) are dropped from every "
             "request. Switch to a nova-3 model to bias transcription toward them.",
             deepgram_prompt_head("deepgram") +
                 " Deepgram's own hint channel is the keyterm query param, and [deepgram] model = \"nova-2\" does not "
                 "take that either, because keyterm is a Nova-3/Flux feature, so nothing biases transcription on this "
                 "model at all. Switch [deepgram] model to a nova-3 model to get a hint channel back."})},
        {"deepgram Nova-3 in capitals takes no keyterms",
         [](Config& c) {
             deepgram(c, "Nova-3");
             c.general.vocabulary = {"alpha"};
         },
         ok({"[general] vocabulary is ignored with [deepgram] model = \"Nova-3\": keyterm prompting is a Nova-3/Flux "
             "feature and Deepgram rejects the parameter on older models, so the 1 term(s) are dropped from every "
             "request. Switch to a nova-3 model to bias transcription toward them."})},
        {"deepgram-streaming nova-3: no term fits",
         [&](Config& c) {
             deepgram(c, "nova-3-general");
             c.general.backend = "deepgram-streaming";
             c.general.vocabulary = {long_term};
             c.general.prompt = "Names.";
         },
         ok({"[general] vocabulary: 0 of 1 usable term(s) reach Deepgram. Keyterms are capped at 4096 bytes of query "
             "string, 200 terms and 300 words per request, because every term rides in the request URI: an oversized "
             "URI is rejected by the edge as a bare 400 that never mentions the vocabulary, and Deepgram's own "
             "500-token keyterm cap is answered the same way. Terms that do not fit are skipped individually, so the "
             "ones that arrive are not necessarily the first ones. Trim the list to keep it predictable.",
             deepgram_prompt_head("deepgram-streaming") +
                 " Deepgram's own hint channel is the keyterm query param, which [deepgram] model = \"nova-3-general\" "
                 "does take — but none of the 1 term(s) in [general] vocabulary fit the keyterm limits, so that "
                 "channel is carrying nothing either, as the [general] vocabulary warning alongside this one says. "
                 "Trim [general] vocabulary until at least one term fits to get a hint channel back."})},
        {"deepgram flux: the vocabulary fits, the prompt is dropped",
         [](Config& c) {
             deepgram(c, "flux-general-en");
             c.general.vocabulary = {"alpha", "beta"};
             c.general.prompt = "Names.";
         },
         ok({deepgram_prompt_head("deepgram") +
             " Use [general] vocabulary instead, which rides to Deepgram as keyterm query params and does bias "
             "transcription."})},
        {"a blank vocabulary says nothing and counts as carried",
         [](Config& c) {
             deepgram(c, "nova-2");
             c.general.vocabulary = {"", "  "};
             c.general.prompt = "  ";
         },
         ok()},
        {"paragraphs on the live socket",
         [](Config& c) {
             deepgram(c, "nova-3");
             c.general.backend = "deepgram-streaming";
             c.deepgram->paragraphs = true;
         },
         ok({"[deepgram] paragraphs does nothing with backend = \"deepgram-streaming\", whose live socket returns no "
             "paragraphs. It applies with backend = \"deepgram\"."})},
        {"paragraphs with REST are fine",
         [](Config& c) {
             deepgram(c, "nova-3");
             c.deepgram->paragraphs = true;
         },
         ok()},
        {"realtime server: prompt and vocabulary reach nothing",
         [](Config& c) {
             realtime(c);
             c.general.prompt = "Names.";
             c.general.vocabulary = {"alpha", "beta"};
         },
         ok({"[general] prompt is ignored with backend = \"openai-compatible-realtime\": the realtime server's "
             "session.update carries no prompt field, so the hint never reaches the wire. Switch to a backend that "
             "sends it (groq, openai, asr-sidecar) to use a prompt.",
             "[general] vocabulary is ignored with backend = \"openai-compatible-realtime\": the 2 term(s) are folded "
             "into the transcription prompt, and the realtime server's session.update carries no prompt field, so "
             "they reach nothing. Switch to a backend that sends the prompt (groq, openai, asr-sidecar), or to "
             "deepgram, which sends vocabulary as keyterm query params."})},
        {"realtime server: no Deepgram hint when Deepgram would not carry the terms",
         [](Config& c) {
             realtime(c);
             c.deepgram.emplace();
             c.deepgram->model = "nova-2";
             c.general.vocabulary = {"alpha"};
         },
         ok({"[general] vocabulary is ignored with backend = \"openai-compatible-realtime\": the 1 term(s) are folded "
             "into the transcription prompt, and the realtime server's session.update carries no prompt field, so "
             "they reach nothing. Switch to a backend that sends the prompt (groq, openai, asr-sidecar)."})},
        {"openai-realtime without [openai] runs gpt-realtime-whisper",
         [](Config& c) {
             c.general.backend = "openai-realtime";
             c.general.prompt = "Names.";
             c.general.vocabulary = {"alpha"};
         },
         ok({"[general] prompt is ignored with backend = \"openai-realtime\" on [openai] model = "
             "\"gpt-realtime-whisper\": gpt-realtime-whisper takes no prompt, so the session.update omits it and the "
             "hint never reaches the wire. Switch [openai] model to gpt-live-transcribe or gpt-4o-transcribe to send "
             "it, or to a backend that always does (groq, openai, asr-sidecar).",
             "[general] vocabulary is ignored with backend = \"openai-realtime\" on [openai] model = "
             "\"gpt-realtime-whisper\": the 1 term(s) are folded into the transcription prompt, and "
             "gpt-realtime-whisper takes no prompt, so they reach nothing. Switch [openai] model to "
             "gpt-live-transcribe or gpt-4o-transcribe, or to a backend that always sends the prompt (groq, openai, "
             "asr-sidecar)."}),
         std::nullopt, {{"PARLOX_OPENAI_API_KEY", "sk"}}},
        {"openai-realtime with a model that takes a prompt",
         [](Config& c) {
             c.general.backend = "openai-realtime";
             c.openai.emplace();
             c.openai->api_key = "sk";
             c.openai->model = "gpt-4o-transcribe";
             c.general.prompt = "Names.";
             c.general.vocabulary = {"alpha"};
         },
         ok()},
        {"OpenRouter sidecar: prompt and vocabulary",
         [](Config& c) {
             c.general.backend = "asr-sidecar";
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = " https://OpenRouter.AI/api/v1/audio/transcriptions ";
             c.general.prompt = "Names.";
             c.general.vocabulary = {"alpha"};
         },
         ok({"[general] prompt and vocabulary are ignored on OpenRouter ([asr-sidecar] url): none of its "
             "speech-to-text models takes a prompt or vocabulary. [replacements] still fixes words after "
             "transcription."})},
        {"OpenRouter sidecar: prompt only",
         [](Config& c) {
             c.general.backend = "asr";
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "https://openrouter.ai/api/v1/audio/transcriptions";
             c.general.prompt = "Names.";
         },
         ok({"[general] prompt is ignored on OpenRouter ([asr-sidecar] url): none of its speech-to-text models takes "
             "a prompt or vocabulary. [replacements] still fixes words after transcription."})},
        {"OpenRouter sidecar for recordings only: the prompt is not considered",
         [](Config& c) {
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "https://openrouter.ai/api/v1/audio/transcriptions";
             c.recording.emplace();
             c.recording->backend = " vibevoice ";
             c.general.prompt = "Names.";
             c.general.vocabulary = {"alpha"};
         },
         ok({"[general] vocabulary is ignored on OpenRouter ([asr-sidecar] url): none of its speech-to-text models "
             "takes a prompt or vocabulary. [replacements] still fixes words after transcription."})},
        {"a sidecar on another host",
         [](Config& c) {
             c.general.backend = "asr-sidecar";
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "https://openrouter.ai.example.com/x";
             c.general.prompt = "Names.";
         },
         ok()},
        {"openai languages with another back end",
         [](Config& c) {
             c.openai.emplace();
             c.openai->languages = {"de"};
         },
         ok({"[openai] languages is ignored with backend = \"groq\": only openai-realtime with gpt-live-transcribe or "
             "gpt-transcribe sends it. Remove it, or switch to backend = \"openai-realtime\" with model = "
             "\"gpt-live-transcribe\"."})},
        {"openai languages with a blank code",
         [](Config& c) {
             c.general.backend = "openai-realtime";
             c.openai.emplace();
             c.openai->api_key = "sk";
             c.openai->model = "GPT-TRANSCRIBE";
             c.openai->languages = {"de", " "};
         },
         ok({"[openai] languages has 1 blank code(s), which are skipped. Remove them."})},
        {"openai languages on a model without language hints",
         [](Config& c) {
             c.general.backend = "openai-realtime";
             c.openai.emplace();
             c.openai->api_key = "sk";
             c.openai->model = "gpt-4o-transcribe";
             c.openai->languages = {"de"};
         },
         ok({"[openai] languages is ignored on [openai] model = \"gpt-4o-transcribe\": only gpt-live-transcribe and "
             "gpt-transcribe take language hints. Remove it, or switch to model = \"gpt-live-transcribe\"."})},
    });
}

const std::string kWhisperHint =
    " To keep local-whisper, set [local-whisper] segmentation = \"none\", which types nothing until recording stops "
    "and then transcribes the whole recording at once.";

void local_whisper(Config& c, const std::string& segmentation = "silence") {
    c.general.backend = "local";
    c.local_whisper.emplace();
    c.local_whisper->model_path = files().model;
    c.local_whisper->segmentation = segmentation;
}

TEST(ValidateConfig, TypingAndLanguageModel) {
    run({
        {"paste with a streaming whisper",
         [](Config& c) {
             local_whisper(c);
             c.input.paste = true;
         },
         ok({"[input] paste = true does not apply to dictation with backend = \"local\": streaming backends "
             "(deepgram-streaming, openai-realtime, openai-compatible-realtime, local-whisper) type text incrementally "
             "as it arrives and never use the paste path. Command mode output is injected in one shot, so it still "
             "uses paste where that mode is configured. Switch to a non-streaming backend (deepgram, groq, openai, "
             "asr-sidecar) to use paste injection for dictation too." +
             kWhisperHint})},
        {"paste with whisper that waits for the end",
         [](Config& c) {
             local_whisper(c, " NONE ");
             c.general.backend = "local-whisper";
             c.input.paste = true;
         },
         ok()},
        {"copy-only mode",
         [](Config& c) {
             c.input.clipboard_only = true;
             c.input.clipboard_fallback = true;
         },
         ok({"[input] clipboard_fallback = true is ignored while clipboard_only = true: the fallback copies the text "
             "*in addition* to injecting it, and copy-only mode already copies it and never injects. Set "
             "clipboard_only = false to get injection plus the clipboard copy."})},
        {"paste in copy-only mode",
         [](Config& c) {
             c.input.paste = true;
             c.input.clipboard_only = true;
         },
         ok({"[input] paste = true is ignored while clipboard_only = true: copy-only mode never injects, so there is "
             "no paste to perform. Set clipboard_only = false to paste at the cursor again."})},
        {"clean-up without [llm], instruction or a whole transcript",
         [](Config& c) {
             local_whisper(c);
             c.general.llm_post_process = true;
             c.general.llm_instruction = " \n";
         },
         ok({"[general] llm_post_process = true but no [llm] section — add [llm] api_key (or set "
             "PARLOX_OPENAI_API_KEY / PARLOX_GROQ_API_KEY) or every dictation will fall back to the raw transcript",
             "[general] llm_post_process = true but llm_instruction is empty — there is nothing to apply, so "
             "dictation is typed unmodified",
             "[general] llm_post_process = true does not apply to dictation with backend = \"local\": streaming "
             "backends (deepgram-streaming, openai-realtime, openai-compatible-realtime, local-whisper) type text "
             "incrementally as it arrives, so there is never a whole transcript to post-process. Nothing runs — "
             "dictation is typed unmodified. Switch to a non-streaming backend (deepgram, groq, openai, asr-sidecar) "
             "to post-process dictation, or use an [[llm_commands]] hotkey, which works whatever the backend." +
             kWhisperHint})},
        {"clean-up configured",
         [](Config& c) {
             c.general.llm_post_process = true;
             c.llm.emplace();
         },
         ok()},
    });
}

LlmCommandConfig command(std::string name, std::string hotkey, std::optional<std::string> set_hotkey = std::nullopt,
                         std::string instruction = "Fix it.") {
    return {std::move(name), std::move(hotkey), std::move(set_hotkey), std::move(instruction)};
}

TEST(ValidateConfig, LlmCommands) {
    run({
        {"one-shot with a streaming back end, and no [llm]",
         [](Config& c) {
             deepgram(c, "nova-3");
             c.general.backend = "deepgram-streaming";
             c.llm_commands = {command("fix", "Super+F")};
         },
         ok({"llm_commands configured but no [llm] section — add [llm] api_key (or set PARLOX_OPENAI_API_KEY / "
             "PARLOX_GROQ_API_KEY) or these hotkeys will fail at runtime",
             "llm_commands run one-shot with backend = \"deepgram-streaming\": the llm-command path pushes the whole "
             "recording through a single batch transcription call, so the streaming behavior this backend is "
             "configured for does not apply to these hotkeys. They still work — the transcript just arrives in one "
             "round trip after recording stops. Dictation (toggle) streams as configured."})},
        {"local whisper is not one-shot here",
         [](Config& c) {
             local_whisper(c);
             c.llm.emplace();
             c.llm_commands = {command("fix", "Super+F")};
         },
         ok()},
        {"entries, each check in order",
         [](Config& c) {
             c.llm.emplace();
             c.llm_commands = {
                 command("fix", "Super+F"),
                 command("fix ", "Super+G"),
                 command("fix", "Super+H"),
                 command("  ", "Super+J"),
                 command("bad", "Super+Nope", "Ctrl+", ""),
                 command("blank", " ", "Super+K", " "),
                 command("same", "Super+L", "Super+L"),
             };
         },
         ok({"llm_commands has a duplicate name: 'fix'", "llm_commands entry has an empty name",
             "llm_commands 'bad' has an invalid hotkey 'Super+Nope': unknown key 'Nope' in hotkey 'Super+Nope'",
             "llm_commands 'bad' has an invalid set_hotkey 'Ctrl+': unknown key '' in hotkey 'Ctrl+'",
             "llm_commands 'bad' has an empty instruction", "llm_commands 'blank' has an empty hotkey",
             "llm_commands 'blank' has an empty instruction",
             "llm_commands 'same' has set_hotkey equal to hotkey 'Super+L' — one press can't both run and "
             "reprogram"})},
    });
}

void recording(Config& c) { c.recording.emplace(); }

std::string not_a_language(const std::string& key, const std::string& value, const std::string& fallback) {
    return "[recording] " + key + " = \"" + value +
           "\" is not a language. Use an ISO 639 code like \"de\", optionally with a region (\"en-US\"), or \"auto\"; "
           "or remove the key to use " +
           fallback + ".";
}

TEST(ValidateConfig, MeetingRecording) {
    const Files& f = files();
    auto with = [](std::function<void(RecordingConfig&)> edit) {
        return [edit](Config& c) {
            recording(c);
            edit(*c.recording);
        };
    };
    const std::string batch = "groq, openai, deepgram, asr-sidecar, local-whisper";
    run({
        {"defaults", with([](RecordingConfig&) {}), ok()},
        {"a recording hotkey without [recording] on a realtime back end",
         [](Config& c) {
             realtime(c);
             c.hotkeys.emplace();
             c.hotkeys->recording = "Super+R";
         },
         ok({"The recording feature uses [general] backend = \"openai-compatible-realtime\", which cannot transcribe "
             "recordings (realtime backends only stream live audio). Recordings still capture audio, but processing "
             "fails until you set [recording] backend to a batch backend: " +
             batch + ". Failed recordings keep their audio, so `parlox recording retry` works after the fix."})},
        {"a blank recording hotkey does not put recording in use",
         [](Config& c) {
             realtime(c);
             c.hotkeys.emplace();
             c.hotkeys->recording = " ";
         },
         ok()},
        {"deepgram-streaming records through REST",
         [](Config& c) {
             deepgram(c, "nova-3");
             c.general.backend = "deepgram-streaming";
             recording(c);
         },
         ok()},
        {"max duration 0", with([](RecordingConfig& r) { r.max_duration_minutes = 0; }),
         error("[recording] max_duration_minutes = 0 is out of range: use 1 to 2160 (36 hours, the most a WAV track "
               "can hold).")},
        {"max duration 2161 drops the earlier warnings",
         [](Config& c) {
             c.general.silence_timeout_ms = 0;
             recording(c);
             c.recording->max_duration_minutes = 2161;
         },
         error("[recording] max_duration_minutes = 2161 is out of range: use 1 to 2160 (36 hours, the most a WAV "
               "track can hold).")},
        {"max duration 1 and 2160 pass",
         with([](RecordingConfig& r) {
             r.max_duration_minutes = 2160;
             r.language = "EN_us";
             r.mic_language = "Auto";
             r.system_language = "zh-Hant-TW";
         }),
         ok()},
        {"a language that is a word", with([](RecordingConfig& r) { r.language = "english"; }),
         error(not_a_language("language", "english", "[general] language"))},
        {"a refused mic language", with([](RecordingConfig& r) { r.mic_language = " e "; }),
         error(not_a_language("mic_language", " e ", "[recording] language"))},
        {"a refused system language", with([](RecordingConfig& r) { r.system_language = "en-"; }),
         error(not_a_language("system_language", "en-", "[recording] language"))},
        {"backend groq with spaces is groq", with([](RecordingConfig& r) { r.backend = " groq "; }), ok()},
        {"an empty backend", with([](RecordingConfig& r) { r.backend = ""; }),
         error("[recording] backend = \"\" is not a backend. Use one of: " + batch +
               ", or remove the key to use [general] backend.")},
        {"local-vosk is not implemented", with([](RecordingConfig& r) { r.backend = "local-vosk"; }),
         error("[recording] backend = \"local-vosk\" is not implemented yet. Use one of: " + batch + ".")},
        {"a realtime recording backend", with([](RecordingConfig& r) { r.backend = "openai-realtime"; }),
         error("[recording] backend = \"openai-realtime\" cannot transcribe recordings: realtime backends only stream "
               "live audio, and a recording is transcribed from its audio files after it ends. Use a batch backend: " +
               batch + " (deepgram-streaming also works and uses Deepgram's REST API for recordings).")},
        {"deepgram-streaming for recordings needs the Deepgram key",
         with([](RecordingConfig& r) { r.backend = "deepgram-streaming"; }),
         ok({"[recording] backend = \"deepgram-streaming\" needs [deepgram] api_key (or PARLOX_DEEPGRAM_API_KEY); "
             "recordings will capture audio but fail to transcribe until it is set."})},
        {"the recording backend's key from the environment",
         with([](RecordingConfig& r) { r.backend = "openai"; }), ok(), std::nullopt,
         {{"PARLOX_OPENAI_API_KEY", "sk"}}},
        {"asr for recordings needs the sidecar url", with([](RecordingConfig& r) { r.backend = "asr"; }),
         ok({"[recording] backend = \"asr\" needs [asr-sidecar] url; recordings will capture audio but fail to "
             "transcribe until it is set."})},
        {"local for recordings needs the model file",
         [&](Config& c) {
             recording(c);
             c.recording->backend = "local";
             c.local_whisper.emplace();
             c.local_whisper->model_path = f.missing;
         },
         ok({"[recording] backend = \"local\" needs a whisper model file (run 'parlox setup' to download one); "
             "recordings will capture audio but fail to transcribe until it is set."})},
        {"a recording backend equal to [general] backend is checked only once",
         [](Config& c) {
             c.groq.reset();
             recording(c);
             c.recording->backend = "groq";
         },
         error(kGroqKey), ok({lenient("PARLOX_GROQ_API_KEY")})},
        {"diarization url with the ftp scheme",
         with([](RecordingConfig& r) { r.diarization_url = " ftp://host/diarize "; }),
         error("[recording] diarization_url must use http:// or https://, got ftp://")},
        {"diarization url that does not parse shows no credentials or query",
         with([](RecordingConfig& r) { r.diarization_url = "http://me:secret@host:99999/d?key=abc#f"; }),
         error("[recording] diarization_url = \"http://***@host:99999/d?***#f\" is not a URL: invalid port number")},
        {"sidecar diarization without a url",
         with([](RecordingConfig& r) {
             r.diarization = DiarizationMode::Sidecar;
             r.diarization_url = "  ";
         }),
         error("[recording] diarization = \"sidecar\" needs diarization_url: the address of the diarization sidecar, "
               "e.g. \"http://127.0.0.1:8770/diarize\".")},
        {"sidecar diarization with a url",
         with([](RecordingConfig& r) {
             r.diarization = DiarizationMode::Sidecar;
             r.diarization_url = "http://127.0.0.1:8770/diarize";
             r.num_speakers = 20;
         }),
         ok()},
        {"21 speakers", with([](RecordingConfig& r) { r.num_speakers = 21; }),
         error("[recording] num_speakers = 21 is out of range: use 0 (let the sidecar decide) to 20.")},
        {"backend diarization on groq", with([](RecordingConfig& r) { r.diarization = DiarizationMode::Backend; }),
         ok({"[recording] diarization = \"backend\", but the groq backend does not tell voices apart, so each track "
             "stays one speaker. Use a backend that does, or remove the key."})},
        {"backend diarization on a Deepgram Whisper model",
         [](Config& c) {
             deepgram(c, "whisper-large");
             recording(c);
             c.recording->diarization = DiarizationMode::Backend;
         },
         ok({"[recording] diarization = \"backend\", but [deepgram] model = \"whisper-large\" is one of Deepgram's "
             "Whisper models, which do not tell voices apart, so each track stays one speaker. Use a Nova model, or "
             "remove the key."})},
        {"backend diarization on Deepgram Nova",
         [](Config& c) {
             deepgram(c, "nova-3");
             recording(c);
             c.recording->diarization = DiarizationMode::Backend;
         },
         ok()},
        {"speaker names and summaries without [llm]",
         with([](RecordingConfig& r) {
             r.name_speakers = true;
             r.summary = true;
         }),
         ok({"[recording] name_speakers = true but there is no [llm] section, so the LLM names no speakers (each "
             "recording notes why). Add [llm] api_key, model and api_url, as for command mode, or remove the key.",
             "[recording] summary = true but there is no [llm] section, so recordings get no summary (each one notes "
             "why). Add [llm] api_key, model and api_url, as for command mode, or remove the key."})},
        {"system device equal to the microphone",
         [](Config& c) {
             c.audio.device = " alsa_input.usb ";
             recording(c);
             c.recording->system_device = "alsa_input.usb";
         },
         ok({"[recording] system_device and the recording microphone are both \"alsa_input.usb\": both tracks would "
             "record the same source, so every line would appear twice. Point system_device at a monitor source (or "
             "remove it to use the default monitor)."})},
        {"system device that is not a monitor",
         with([](RecordingConfig& r) {
             r.mic_device = "mic";
             r.system_device = " alsa_input.usb ";
         }),
         ok({"[recording] system_device = \"alsa_input.usb\" does not end in \".monitor\", so it is probably a "
             "microphone rather than the audio you hear. Run `pactl list short sources` to find the monitor of your "
             "output device, or remove the key to use the default monitor."})},
        {"default and none system devices",
         [](Config& c) {
             c.audio.device = "default";
             recording(c);
             c.recording->system_device = "default";
         },
         ok()},
        {"a monitor", with([](RecordingConfig& r) { r.system_device = "alsa_output.pci.monitor"; }), ok()},
    });
}

AgentConfig agent_entry(std::string name) {
    AgentConfig a;
    a.name = std::move(name);
    a.dir = files().folder;
    return a;
}

TEST(ValidateConfig, AgentsAndSpeech) {
    run({
        {"agents without speech and without notices",
         [](Config& c) {
             c.general.notify = false;
             c.agents = {agent_entry("a"), agent_entry("b"), agent_entry("c")};
         },
         ok({"[[agents]] are configured but [tts] is not enabled and [general] notify = false, so agent replies are "
             "neither spoken nor shown. Set [tts] enabled = true to hear them."})},
        {"agent warnings come first, then the speech warning",
         [](Config& c) {
             c.tts.emplace();
             c.agents = {agent_entry("Bad"), agent_entry("ok")};
             c.agents[1].dir = files().missing;
             c.agents.push_back(agent_entry("good"));
         },
         ok({"[[agents]] name 'Bad' is skipped: use lowercase letters, digits, '-' and '_'",
             "[[agents]] 'ok' is skipped: its dir " + files().missing + " does not exist",
             "[[agents]] are configured but [tts] is not enabled, so agent replies arrive as notifications only. Set "
             "[tts] enabled = true to hear them."})},
        {"no usable agent says nothing about speech",
         [](Config& c) {
             c.agents = {agent_entry("")};
         },
         ok({"[[agents]] entry 1 has no name, so it is skipped"})},
        {"OpenAI speech with keys to unset",
         [](Config& c) {
             c.tts.emplace();
             c.tts->enabled = true;
             c.tts->backend = "openai";
             c.tts->model = "tts-1";
             c.tts->voice = "  ";
             c.tts->api_key = "sk";
             c.agents = {agent_entry("a")};
         },
         ok({"[tts] backend = \"openai\" stops working on 2027-01-06, when OpenAI shuts down its speech models. Switch "
             "to groq, deepgram or tts-sidecar, unset [tts] model and api_key."})},
        {"OpenAI speech with all three keys",
         [](Config& c) {
             c.tts.emplace();
             c.tts->enabled = true;
             c.tts->backend = "openai";
             c.tts->model = "tts-1";
             c.tts->voice = "alloy";
             c.tts->api_key = " ";
         },
         ok({"[tts] backend = \"openai\" stops working on 2027-01-06, when OpenAI shuts down its speech models. Switch "
             "to groq, deepgram or tts-sidecar, unset [tts] model, voice and api_key."})},
        {"OpenAI speech with nothing to unset",
         [](Config& c) {
             c.tts.emplace();
             c.tts->enabled = true;
             c.tts->backend = "openai";
             c.tts->api_key = "";
         },
         ok({"[tts] backend = \"openai\" stops working on 2027-01-06, when OpenAI shuts down its speech models. Switch "
             "to groq, deepgram or tts-sidecar."})},
        {"OpenAI speech switched off",
         [](Config& c) {
             c.tts.emplace();
             c.tts->backend = "openai";
         },
         ok()},
    });
}

std::string collision(const std::string& first, const std::string& first_combo, const std::string& second,
                      const std::string& second_combo) {
    return "duplicate hotkey binding: " + first + " ('" + first_combo + "') and " + second + " ('" + second_combo +
           "') use the same combo — one press fires both actions; rebind one of them";
}

TEST(ValidateConfig, HotkeyCollisions) {
    run({
        {"three bindings of one combination, reported against the first",
         [](Config& c) {
             c.hotkeys.emplace();
             c.hotkeys->toggle = "Ctrl+Shift+D";
             c.hotkeys->cancel = "Nope+D";  // not parsed: passed over
             c.hotkeys->command = "shift + ctrl+d";
             c.hotkeys->speak = "  ";
             c.hotkeys->next_profile = "Control+Shift+Shift+D";
         },
         ok({collision("[hotkeys] toggle", "Ctrl+Shift+D", "[hotkeys] command", "shift + ctrl+d"),
             collision("[hotkeys] toggle", "Ctrl+Shift+D", "[hotkeys] next_profile", "Control+Shift+Shift+D")})},
        {"commands and agents against [hotkeys]",
         [](Config& c) {
             c.llm.emplace();
             c.tts.emplace();
             c.tts->enabled = true;
             c.hotkeys.emplace();
             c.hotkeys->recording = "Super+R";
             c.llm_commands = {command("fix", "Super+F", "Super+F"), command("tone", "super+f", "Win+R")};
             c.agents = {agent_entry("coder")};
             c.agents[0].hotkey = " Super+F ";
             c.agents[0].new_session_hotkey = "Alt+N";
         },
         ok({"llm_commands 'fix' has set_hotkey equal to hotkey 'Super+F' — one press can't both run and reprogram",
             collision("llm_commands 'fix' hotkey", "Super+F", "llm_commands 'tone' hotkey", "super+f"),
             collision("[hotkeys] recording", "Super+R", "llm_commands 'tone' set_hotkey", "Win+R"),
             collision("llm_commands 'fix' hotkey", "Super+F", "agents 'coder' hotkey", "Super+F")})},
        {"a skipped agent's hotkeys take no part",
         [](Config& c) {
             c.hotkeys.emplace();
             c.hotkeys->toggle = "Super+A";
             c.agents = {agent_entry("Skipped")};
             c.agents[0].hotkey = "Super+A";
         },
         ok({"[[agents]] name 'Skipped' is skipped: use lowercase letters, digits, '-' and '_'"})},
        {"different modifiers do not collide",
         [](Config& c) {
             c.hotkeys.emplace();
             c.hotkeys->toggle = "Super+D";
             c.hotkeys->cancel = "Super+Shift+D";
             c.hotkeys->speak = "F13";
         },
         ok()},
    });
}

TEST(ValidateConfig, Replacements) {
    run({
        {"key warnings in byte order of the keys",
         [](Config& c) {
             c.replacements = {
                 {" - ", "x"},
                 {"-foo", "bar"},
                 {"E-Mail", "email"},
                 {"e  mail", "e-mail"},
                 {"e mail", "mail"},
                 {"привет", "hello"},
             };
         },
         ok({"[replacements] key \" - \" is blank and never matches",
             "[replacements] key \"-foo\": a hyphen at the start or end is ignored, so it matches \"foo\"",
             "[replacements] keys \"E-Mail\" and \"e  mail\" match the same text (matching ignores case and spacing), "
             "so only \"e  mail\" is used",
             "[replacements] keys \"e  mail\" and \"e mail\" match the same text (matching ignores case and spacing), "
             "so only \"e mail\" is used"})},
        {"an empty table", [](Config& c) { c.replacements.clear(); }, ok()},
    });
}

TEST(ValidateConfig, ReplacementsThatDoNotCompile) {
    Config config = base();
    for (int i = 0; i < 70000; ++i) config.replacements["w" + std::to_string(i)] = "x";
    const auto got = validate_config(config, false, lookup({}));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(got->front().starts_with(
        "[replacements] could not be compiled, so dictation and recording transcription will fail: too many "
        "capturing groups"))
        << got->front();
}

TEST(ValidateConfig, ChecksRunInTheirOrder) {
    Config config = base();
    config.general.silence_timeout_ms = 0;
    config.audio.vad = "x";
    config.input.clipboard_only = true;
    config.input.clipboard_fallback = true;
    config.replacements = {{"-", ""}};
    config.llm_commands = {command("", "Super+X")};
    config.recording.emplace();
    config.recording->summary = true;
    config.agents = {agent_entry("Q")};
    const auto got = validate_config(config, true, lookup({}));
    ASSERT_TRUE(got) << got.error().text();
    const Strings starts = {"[audio] vad =", "[general] silence_timeout_ms", "[input] clipboard_fallback",
                            "llm_commands configured but", "llm_commands entry has", "[recording] summary =",
                            "[[agents]] name 'Q'", "[replacements] key \"-\""};
    ASSERT_EQ(got->size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE((*got)[i].starts_with(starts[i])) << (*got)[i];
}

TEST(ValidateConfig, LooksAtFilesAnewOnEachCall) {
    parlox::testing::TempDir dir;
    Config config = base();
    config.general.backend = "local-whisper";
    config.local_whisper.emplace();
    config.local_whisper->model_path = (dir / "model.bin").string();
    EXPECT_EQ(validate_config(config, false, lookup({}))->size(), 1u);
    parlox::testing::write_file(dir / "model.bin", "m");
    EXPECT_EQ(validate_config(config, false, lookup({}))->size(), 0u);
}

TEST(ValidateConfig, AFileAsWritten) {
    const auto config = decode_config_text(R"(
[general]
backend = "groq"
silence_timeout_ms = 0

[hotkeys]
toggle = "Super+D"

[[llm_commands]]
name = "fix"
hotkey = "super + d"
instruction = "Fix the grammar."

[llm]

[replacements]
"ПРИВЕТ" = "hi"
"привет" = "hello"
)");
    ASSERT_TRUE(config);
    const Strings common = {
        "[general] silence_timeout_ms is 0, so auto-stop is off: dictation, command mode, [[llm_commands]] and agent "
        "turns stop only on a second press",
        collision("[hotkeys] toggle", "Super+D", "llm_commands 'fix' hotkey", "super + d"),
        "[replacements] keys \"ПРИВЕТ\" and \"привет\" match the same text (matching ignores case and spacing), so "
        "only \"привет\" is used",
    };
    const auto daemon = validate_config(*config, false, lookup({}));
    ASSERT_FALSE(daemon);
    EXPECT_EQ(daemon.error().message(), kGroqKey);
    const auto cli = validate_config(*config, true, lookup({}));
    ASSERT_TRUE(cli);
    Strings expected = {lenient("PARLOX_GROQ_API_KEY")};
    expected.insert(expected.end(), common.begin(), common.end());
    EXPECT_EQ(*cli, expected);
    const auto with_key = validate_config(*config, false, lookup({{"PARLOX_GROQ_API_KEY", "gsk"}}));
    ASSERT_TRUE(with_key);
    EXPECT_EQ(*with_key, common);
}

TEST(HasTranscriptionBackend, AnyConfiguredBackEnd) {
    struct Case {
        const char* name;
        std::function<void(Config&)> edit;
        Env env;
        bool expected;
    };
    const Case cases[] = {
        {"nothing at all", nullptr, {}, false},
        {"an empty [local-vosk]", [](Config& c) { c.local_vosk.emplace(); }, {}, true},
        {"a groq key in the environment", nullptr, {{"PARLOX_GROQ_API_KEY", "k"}}, true},
        {"an empty variable", nullptr, {{"PARLOX_OPENAI_API_KEY", ""}}, false},
        {"a variable that is not UTF-8", nullptr, {{"PARLOX_DEEPGRAM_API_KEY", "\xC0"}}, false},
        {"a key of spaces in the file",
         [](Config& c) {
             c.deepgram.emplace();
             c.deepgram->api_key = "  ";
         },
         {}, true},
        {"an empty key in the file",
         [](Config& c) {
             c.openai.emplace();
         },
         {}, false},
        {"a sidecar url of spaces",
         [](Config& c) {
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "   ";
         },
         {}, false},
        {"a sidecar url", [](Config& c) { c.asr_sidecar.emplace(); }, {}, true},
        {"a realtime url",
         [](Config& c) {
             c.openai_compatible_realtime.emplace();
             c.openai_compatible_realtime->url = "ws://x";
         },
         {}, true},
        {"a realtime section without a url", [](Config& c) { c.openai_compatible_realtime.emplace(); }, {}, false},
    };
    for (const Case& c : cases) {
        Config config;
        if (c.edit) c.edit(config);
        EXPECT_EQ(has_transcription_backend(config, lookup(c.env)), c.expected) << c.name;
        EXPECT_EQ(any_backend_usable(config, lookup(c.env)), c.expected) << c.name;
    }
}

TEST(CheckUrl, RecognisesOpenRouter) {
    EXPECT_TRUE(check_url(" https://OPENROUTER.ai/api/v1 "));
    EXPECT_TRUE(check_url("http://openrouter.ai:8080"));
    EXPECT_FALSE(check_url("https://api.openrouter.ai/v1"));
    EXPECT_FALSE(check_url("openrouter.ai/api"));
    EXPECT_FALSE(check_url(""));
}

}  // namespace
}  // namespace parlox::config
