/*
 * Checks how a backend name and a configuration turn into a backend, its key, its model and the
 * settings for a recording. The table tests share one pattern: a case edits a default
 * configuration, the factory function runs with an invented environment, and the outcome is
 * compared. For creation the log lines count as part of the result, so their number and order
 * matter. Backends are created but mostly not asked to transcribe; the placeholder test does so to
 * read their refusals.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/vocabulary.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "transcription/asr_sidecar.hpp"
#include "transcription/deepgram/rest.hpp"
#include "transcription/deepgram/streaming.hpp"
#include "transcription/factory.hpp"
#include "transcription/groq.hpp"
#include "transcription/local_parakeet.hpp"
#include "transcription/local_vosk.hpp"
#include "transcription/local_whisper.hpp"
#include "transcription/openai_compatible_realtime.hpp"
#include "transcription/openai_realtime.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::EnvMap;
using parlox::testing::env_of;
using parlox::testing::LogCapture;

namespace {

// Includes the colon and the blank, so that cutting a line here leaves the level before it and the
// bare message behind it.
constexpr std::string_view kTarget = "parloxd::transcription: ";

// Pending stands for any backend whose type is not among the others.
enum class Built {
    Groq, OpenAi, Sidecar, LocalWhisper, Vosk, Parakeet, Deepgram, DeepgramStreaming, Realtime, CompatibleRealtime, Pending
};

// A dynamic_cast also matches derived classes. If one of these types ever derives from another,
// the derived one has to be tested before its base.
Built built(const TranscriptionBackend& b) {
    if (dynamic_cast<const GroqBackend*>(&b)) return Built::Groq;
    if (dynamic_cast<const OpenAiRestBackend*>(&b)) return Built::OpenAi;
    if (dynamic_cast<const AsrSidecarBackend*>(&b)) return Built::Sidecar;
    if (dynamic_cast<const LocalWhisperBackend*>(&b)) return Built::LocalWhisper;
    if (dynamic_cast<const LocalVoskBackend*>(&b)) return Built::Vosk;
    if (dynamic_cast<const LocalParakeetBackend*>(&b)) return Built::Parakeet;
    if (dynamic_cast<const DeepgramBackend*>(&b)) return Built::Deepgram;
    if (dynamic_cast<const DeepgramStreamingBackend*>(&b)) return Built::DeepgramStreaming;
    if (dynamic_cast<const OpenAiRealtimeBackend*>(&b)) return Built::Realtime;
    if (dynamic_cast<const OpenAiCompatibleRealtimeBackend*>(&b)) return Built::CompatibleRealtime;
    return Built::Pending;
}

// The factory's lines as "LEVEL message".
std::vector<std::string> factory_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
        const auto at = m.find(kTarget);
        if (at == std::string::npos) continue;
        std::string level = m.substr(0, at);
        // Strips the padding around the level, so " WARN " becomes "WARN". If there are only
        // blanks, the first erase empties the string and the second one starts at 0, which is
        // still valid.
        level.erase(0, level.find_first_not_of(' '));
        level.erase(level.find_last_not_of(' ') + 1);
        out.push_back(level + " " + m.substr(at + kTarget.size()));
    }
    return out;
}

using Edit = std::function<void(config::Config&)>;

// The tables use nullptr for "no change". Calling an empty std::function would throw, hence the
// test.
config::Config config_with(const Edit& edit) {
    config::Config c;
    if (edit) edit(c);
    return c;
}

}  // namespace

// Runs create_backend on each row and compares the type it built and the lines it logged.
TEST(CreateBackend, NamesKeysAndSectionsAsLogged) {
    struct Case {
        std::string name;
        EnvMap env;
        Edit edit;
        Built kind;
        std::vector<std::string> lines;  // each a prefix of one logged line, in order
    };
    // An empty key in the environment does not hide the one from the file, and an empty one in the
    // file counts as missing. Names are case-sensitive: "Groq" is unknown and falls back, with a
    // single warning. A sidecar key of blanks counts as none. A local whisper model that cannot be
    // found is a warning, and the backend is still returned.
    const std::vector<Case> cases = {
        {"groq", {}, nullptr, Built::Groq, {"WARN no Groq API key configured", "INFO using Groq transcription backend"}},
        {"groq", {{"PARLOX_GROQ_API_KEY", ""}}, [](auto& c) { c.groq = config::GroqConfig{"file"}; }, Built::Groq,
         {"INFO using Groq transcription backend"}},
        {"groq", {}, [](auto& c) { c.groq = config::GroqConfig{""}; }, Built::Groq,
         {"WARN no Groq API key configured", "INFO using Groq transcription backend"}},
        {"Groq", {}, nullptr, Built::Groq, {"WARN unknown backend 'Groq', falling back to groq"}},
        {"openai", {}, nullptr, Built::OpenAi,
         {"WARN no OpenAI API key configured", "INFO using OpenAI REST transcription backend"}},
        {"openai-realtime", {{"PARLOX_OPENAI_API_KEY", "k"}}, nullptr, Built::Realtime,
         {"INFO using OpenAI Realtime transcription backend"}},
        {"deepgram", {}, nullptr, Built::Deepgram,
         {"WARN no Deepgram API key configured", "INFO using Deepgram REST transcription backend"}},
        {"deepgram-streaming", {}, [](auto& c) { c.deepgram = config::DeepgramConfig{"d"}; }, Built::DeepgramStreaming,
         {"INFO using Deepgram streaming transcription backend"}},
        {"asr", {}, [](auto& c) { c.asr_sidecar = config::AsrSidecarConfig{}; c.asr_sidecar->api_key = "   "; },
         Built::Sidecar, {"INFO using ASR sidecar transcription backend (http://127.0.0.1:8765/transcribe)"}},
        {"vibevoice", {{"PARLOX_ASR_SIDECAR_API_KEY", " k "}}, nullptr, Built::Sidecar,
         {"INFO ASR sidecar API key configured",
          "INFO using ASR sidecar transcription backend (http://127.0.0.1:8765/transcribe)"}},
        {"asr-sidecar", {},
         [](auto& c) {
             c.asr_sidecar = config::AsrSidecarConfig{"http://u:p@10.0.0.5:8765/t?key=x#f", "m", "k"};
         },
         Built::Sidecar,
         {"INFO ASR sidecar API key configured", "INFO using ASR sidecar transcription backend (http://10.0.0.5:8765/t)",
          "WARN the ASR sidecar API key goes unencrypted over http:// to http://10.0.0.5:8765/t"}},
        {"asr-sidecar", {}, [](auto& c) { c.asr_sidecar = config::AsrSidecarConfig{"https://10.0.0.5/t", "m", "k"}; },
         Built::Sidecar, {"INFO ASR sidecar API key configured", "INFO using ASR sidecar transcription backend (https://10.0.0.5/t)"}},
        {"openai-compatible-realtime", {}, nullptr, Built::Groq,
         {"WARN openai-compatible-realtime backend selected but config section is missing; falling back to groq"}},
        {"openai-compatible-realtime", {},
         [](auto& c) { c.openai_compatible_realtime = config::OpenAiCompatibleRealtimeConfig{"not a url"}; },
         Built::Groq,
         {"INFO using OpenAI-compatible realtime transcription backend (<invalid ws endpoint>, profile=lemonade, "
          "turn_detection=server-vad)",
          "WARN failed to initialize OpenAI-compatible realtime backend for <invalid ws endpoint>: invalid "
          "openai-compatible realtime URL: "}},
        {"openai-compatible-realtime", {},
         [](auto& c) {
             // An http address is refused by the realtime backend. The "using" line is logged
             // before that happens, so both lines are expected although Groq is what comes back.
             c.openai_compatible_realtime =
                 config::OpenAiCompatibleRealtimeConfig{"http://127.0.0.1:9000/v1", "m", "lemonade", "server-vad"};
         },
         Built::Groq,
         {"INFO using OpenAI-compatible realtime transcription backend (http://127.0.0.1:9000/v1, profile=lemonade, "
          "turn_detection=server-vad)",
          "WARN failed to initialize OpenAI-compatible realtime backend for http://127.0.0.1:9000/v1: "
          "openai-compatible realtime URL must use ws:// or wss://, got http://; falling back to groq"}},
        {"openai-compatible-realtime", {},
         [](auto& c) {
             // A ws address is accepted. User, password and query are again left out of the log
             // line.
             c.openai_compatible_realtime = config::OpenAiCompatibleRealtimeConfig{
                 "ws://u:p@127.0.0.1:9000/v1/realtime?model=x", "m", "llamacpp", "manual-commit"};
         },
         Built::CompatibleRealtime,
         {"INFO using OpenAI-compatible realtime transcription backend (ws://127.0.0.1:9000/v1/realtime, "
          "profile=llamacpp, turn_detection=manual-commit)"}},
        {"local", {{"XDG_DATA_HOME", "/data"}}, nullptr, Built::LocalWhisper,
         {"INFO using local whisper transcription backend (model: /data/parlox/models/ggml-base.en.bin, segmentation: "
          "silence, flash_attn: false)",
          "WARN failed to load whisper model from /data/parlox/models/ggml-base.en.bin: model file not found: "}},
        {"local-vosk", {{"XDG_DATA_HOME", "/data"}}, nullptr, Built::Vosk,
         {"INFO using Vosk transcription backend (model: /data/parlox/models/vosk-model-small-en-us-0.15)"}},
        {"local-parakeet", {}, [](auto& c) { c.local_parakeet = config::LocalParakeetConfig{"/m/p"}; }, Built::Parakeet,
         {"INFO using Parakeet transcription backend (model: /m/p)"}},
    };
    // Declared outside the loop because the dependencies hold a plain pointer to its blocking
    // pool, so it has to outlive the backends.
    runtime::Runtime rt;
    for (const auto& c : cases) {
        // Several cases share a name, so the position in the table is added. The subtraction works
        // because c is a reference to the element, not a copy.
        SCOPED_TRACE(c.name + " " + std::to_string(&c - cases.data()));
        const auto config = config_with(c.edit);
        HttpBackendDeps deps;
        deps.pool = &rt.blocking();
        deps.env = env_of(c.env);
        // Starts right before the call, so the lines captured are those written while the backend
        // is being created.
        LogCapture logs;
        auto backend = create_backend(c.name, config, deps);
        ASSERT_TRUE(backend);
        EXPECT_EQ(built(*backend), c.kind);
        const auto lines = factory_lines(logs);
        // Comparing the counts first makes a surplus line fail the case and keeps the index below
        // within both lists.
        ASSERT_EQ(lines.size(), c.lines.size()) << logs.joined_messages();
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
}

// The two lookups treat blanks differently: the Groq key is passed on as written, while the
// sidecar key is trimmed.
TEST(CreateBackend, KeysFollowTheirRules) {
    config::Config c;
    EXPECT_EQ(groq_api_key(c, env_of({})), std::nullopt);
    c.groq = config::GroqConfig{"file"};
    EXPECT_EQ(groq_api_key(c, env_of({{"PARLOX_GROQ_API_KEY", ""}})), "file");
    EXPECT_EQ(groq_api_key(c, env_of({{"PARLOX_GROQ_API_KEY", " env "}})), " env ");
    // The byte ff can never occur in UTF-8, so the variable is ignored and the file's key is used.
    EXPECT_EQ(groq_api_key(c, env_of({{"PARLOX_GROQ_API_KEY", "\xff"}})), "file");

    // Without a file key the section itself is left out, so "no section" and "section with a blank
    // key" can be tested apart.
    const auto sidecar = [](std::optional<std::string> file, EnvMap env) {
        config::Config cfg;
        if (file) {
            cfg.asr_sidecar = config::AsrSidecarConfig{};
            cfg.asr_sidecar->api_key = file;
        }
        return asr_sidecar_api_key(cfg, env_of(std::move(env)));
    };
    EXPECT_EQ(sidecar(std::nullopt, {}), std::nullopt);
    // Blanks in the environment count as unset, and the file's " f " is then trimmed to "f".
    EXPECT_EQ(sidecar(" f ", {{"PARLOX_ASR_SIDECAR_API_KEY", "  "}}), "f");
    EXPECT_EQ(sidecar("  ", {}), std::nullopt);
    EXPECT_EQ(sidecar("f", {{"PARLOX_ASR_SIDECAR_API_KEY", " e "}}), "e");
}

// A key of its own in the tts section wins; otherwise the key of the matching transcription
// provider is used.
TEST(CreateBackend, TtsKeyFollowsTheTtsBackend) {
    struct Case {
        std::optional<std::string> tts_backend;  // none: no [tts]
        std::optional<std::string> tts_key;
        std::optional<std::string> expected;
    };
    // No section and an unknown backend both lead to the Groq key. The two backends tts-sidecar
    // and openai-compat borrow no key and stay without one. An empty own key is treated as
    // missing, so the OpenAI key is used there.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "groq-env"},
        {"openai", std::nullopt, "openai-file"},
        {"deepgram", std::nullopt, "deepgram-env"},
        {"tts-sidecar", std::nullopt, std::nullopt},
        {"openai-compat", std::nullopt, std::nullopt},
        {"something", std::nullopt, "groq-env"},
        {"openai", "", "openai-file"},
        {"tts-sidecar", "own", "own"},
    };
    // Each provider's key has its own text, which also says whether it came from the environment
    // or the file, so a mix-up is visible in the result.
    const auto env = env_of({{"PARLOX_GROQ_API_KEY", "groq-env"}, {"PARLOX_DEEPGRAM_API_KEY", "deepgram-env"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tts_backend.value_or("(no section)"));
        config::Config cfg;
        cfg.openai = config::OpenAiConfig{"openai-file"};
        // The key column has an effect only together with a backend, since without one there is no
        // section to put it in.
        if (c.tts_backend) {
            cfg.tts = config::TtsConfig{};
            cfg.tts->backend = *c.tts_backend;
            cfg.tts->api_key = c.tts_key;
        }
        EXPECT_EQ(tts_api_key(cfg, env), c.expected);
    }
}

// Covers the defaults, the values from the sections and the one model that is swapped because of
// the address.
TEST(BackendModelName, SectionsDefaultsAndTheOpenRouterRule) {
    struct Case {
        std::string name;
        Edit edit;
        std::string model;
    };
    // A model set to an empty string is kept empty and not replaced by the default. The realtime
    // backend reads its model from the openai section. For local whisper the path of the model
    // file does not change the name, and the unknown "Groq" gets the groq default.
    const std::vector<Case> cases = {
        {"groq", nullptr, "whisper-large-v3-turbo"},
        {"groq", [](auto& c) { c.groq = config::GroqConfig{"k", ""}; }, ""},
        {"openai", nullptr, "gpt-4o-mini-transcribe"},
        {"openai-realtime", nullptr, "gpt-realtime-whisper"},
        {"openai-realtime", [](auto& c) { c.openai = config::OpenAiConfig{"", "gpt-x"}; }, "gpt-x"},
        {"deepgram-streaming", nullptr, "nova-3"},
        {"openai-compatible-realtime", nullptr, "Whisper-Tiny"},
        {"asr", nullptr, "microsoft/VibeVoice-ASR-HF"},
        {"vibevoice",
         [](auto& c) {
             // The leading blank and the capitals in the host must not prevent the match. The
             // default model is then replaced, while the next case shows that a model chosen in
             // the configuration is left alone.
             c.asr_sidecar = config::AsrSidecarConfig{" https://OpenRouter.ai/api/v1/audio/transcriptions"};
         },
         "openai/whisper-large-v3-turbo"},
        {"asr-sidecar",
         [](auto& c) { c.asr_sidecar = config::AsrSidecarConfig{"https://openrouter.ai/api/v1", "other"}; }, "other"},
        {"local", [](auto& c) { c.local_whisper = config::LocalWhisperConfig{"/m/ggml-large.bin"}; }, "base.en"},
        {"local-vosk", nullptr, "small-en-us"},
        {"local-parakeet", nullptr, "eou-120m"},
        {"Groq", nullptr, "whisper-large-v3-turbo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backend_model_name(c.name, config_with(c.edit)), c.model);
    }
    // Created after the loop, which already triggers the same swap, so the message has to come
    // from the call below.
    LogCapture logs;
    config::Config cfg;
    cfg.asr_sidecar = config::AsrSidecarConfig{"https://openrouter.ai/api/v1/audio/transcriptions"};
    backend_model_name("asr", cfg);
    EXPECT_TRUE(logs.contains(
        "OpenRouter has no microsoft/VibeVoice-ASR-HF: sending openai/whisper-large-v3-turbo instead"));
}

// Checks the options for a recording, the text that identifies a backend's setup and the label
// shown for its model.
TEST(RecordingSettings, OptionsIdentityAndModelLabel) {
    config::Config cfg;
    cfg.general.vocabulary = {"Parlox", "sway"};
    // The expected prompt below is built from the vocabulary alone, so this text must not turn up
    // in it.
    cfg.general.prompt = "ignored for recordings";
    // Written in capitals to check that the name is matched without regard to case.
    cfg.audio.vad = "RMS";
    cfg.openai = config::OpenAiConfig{"", "GPT-LIVE-Transcribe"};

    const auto openai = recording_transcribe_options("openai", cfg, "de");
    // The live model named in the configuration is swapped for "gpt-transcribe", since a recording
    // is not a live stream.
    EXPECT_EQ(openai.model, "gpt-transcribe");
    EXPECT_EQ(openai.language, "de");
    EXPECT_EQ(openai.prompt, config::transcription_prompt(std::nullopt, cfg.general.vocabulary));
    EXPECT_EQ(openai.vad, config::VadKind::Rms);
    EXPECT_TRUE(openai.soft_voices);
    EXPECT_FALSE(openai.diarize);

    const auto local = recording_transcribe_options("local", cfg, "en");
    // The local backend gets no prompt, but the vocabulary is still handed over in its own field.
    EXPECT_EQ(local.prompt, std::nullopt);
    EXPECT_EQ(local.vocabulary, cfg.general.vocabulary);
    EXPECT_EQ(local.model, "base.en");
    // Must come after the comparison with cfg.general.vocabulary above. With no words left there
    // is no prompt, even though the general one is still set.
    cfg.general.vocabulary.clear();
    EXPECT_EQ(recording_transcribe_options("groq", cfg, "en").prompt, std::nullopt);

    const auto env = env_of({{"XDG_DATA_HOME", "/data"}});
    struct Case {
        std::string name;
        Edit edit;
        std::string identity;
    };
    // The identity holds the settings of the setup, one per line. A pause configured as 1500 is
    // reported as 900. For the sidecar address just the password is removed; user and query
    // remain, unlike in the log lines. Groq has nothing to add, so its identity is empty.
    const std::vector<Case> cases = {
        {"local", nullptr, "model_path=/data/parlox/models/ggml-base.en.bin\nphrase_silence_ms=400\nflash_attn=false"},
        {"local-whisper", [](auto& c) { c.local_whisper = config::LocalWhisperConfig{"/m.bin", "none", 1500, true}; },
         "model_path=/m.bin\nphrase_silence_ms=900\nflash_attn=true"},
        {"asr", nullptr, "url=http://127.0.0.1:8765/transcribe"},
        {"vibevoice", [](auto& c) { c.asr_sidecar = config::AsrSidecarConfig{"http://u:p@h:1/t?k=v"}; },
         "url=http://u@h:1/t?k=v"},
        {"groq", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backend_identity(c.name, config_with(c.edit), env), c.identity);
    }

    config::Config plain;
    // For local whisper the label is the file name of the model, not the "base.en" held in the
    // options.
    EXPECT_EQ(recording_model_label("local-whisper", plain, local, env), "ggml-base.en.bin");
    // For other backends the model of the options is used as it stands; the options made for
    // openai show this even under the name "groq".
    EXPECT_EQ(recording_model_label("groq", plain, openai, env), "gpt-transcribe");
}

// These backends can be created like others and refuse once asked to transcribe. The sentence for
// plain transcription is longer than the one for timed transcription.
TEST(PlaceholderBackends, RefuseEveryTranscriptionWithTheirSentence) {
    struct Case {
        std::string name;
        std::string transcribe;
        std::string timed;
        bool streaming;
        bool prompt;
        bool server_turns;
        std::optional<std::uint32_t> max_secs;
    };
    const std::vector<Case> cases = {
        {"local-vosk",
         "Vosk backend is not yet implemented. Use the `local-whisper` backend instead, or check back in a future "
         "release.",
         "Vosk backend is not yet implemented", false, false, false, std::nullopt},
        {"local-parakeet",
         "Parakeet backend is not yet implemented. Use the `local-whisper` backend instead, or check back in a future "
         "release.",
         "Parakeet backend is not yet implemented", false, false, false, std::nullopt},
    };
    runtime::Runtime rt;
    HttpBackendDeps deps;
    deps.pool = &rt.blocking();
    deps.env = env_of({});
    // Valid audio of 1600 samples, so the refusal cannot be blamed on the input.
    const audio::Bytes wav = *audio::encode_wav(std::vector<std::int16_t>(1600, 100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = create_backend(c.name, config::Config{}, deps);
        TranscribeOptions o;
        // Reads the error without testing for it first, so this relies on the backend refusing
        // each time.
        EXPECT_EQ(rt.block_on(b->transcribe(wav, o)).error().full_text(), c.transcribe);
        EXPECT_EQ(rt.block_on(b->transcribe_timed(wav, o)).error().full_text(), c.timed);
        EXPECT_EQ(b->is_streaming(), c.streaming);
        EXPECT_EQ(b->supports_prompt(o), c.prompt);
        EXPECT_EQ(b->uses_server_turn_detection(), c.server_turns);
        EXPECT_EQ(b->max_request_secs(), c.max_secs);
    }
    auto realtime = create_backend("openai-realtime", config::Config{}, deps);
    TranscribeOptions whisper;
    // Mixed case again: the model must be recognised whatever its spelling, because it takes no
    // prompt.
    whisper.model = "GPT-Realtime-Whisper";
    EXPECT_FALSE(realtime->supports_prompt(whisper));
    config::Config none;
    // With segmentation set to "none" the local backend no longer counts as streaming. The missing
    // model file does not matter for that answer.
    none.local_whisper = config::LocalWhisperConfig{"/m.bin", "none"};
    EXPECT_FALSE(create_backend("local-whisper", none, deps)->is_streaming());
}
