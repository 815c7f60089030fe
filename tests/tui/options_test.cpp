// Option lists: the items of each source, which values are dimmed and why,
// and the words shown for unset settings.
#include <gtest/gtest.h>

#include "cli/tui/options.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

// Reduces items to their values, in list order, so a test can compare contents and order at once.
std::vector<std::string> values(const std::vector<OptionItem>& items) {
    std::vector<std::string> out;
    for (const OptionItem& i : items) out.push_back(i.value);
    return out;
}

// The tag is what marks an item as dimmed; items without one are left out, so an empty result
// means nothing is dimmed. An entry reads value: tag / reason, as in codex: not on PATH / not on
// PATH, where both texts are the same.
std::vector<std::string> dimmed(const std::vector<OptionItem>& items) {
    std::vector<std::string> out;
    for (const OptionItem& i : items) {
        if (i.tag) out.push_back(i.value + ": " + *i.tag + " / " + i.reason);
    }
    return out;
}

// Leaving out url or model keeps it unset, so that the code under test has to find the default
// itself.
config::TtsConfig tts(std::string backend, std::optional<std::string> url = {},
                      std::optional<std::string> model = {}) {
    config::TtsConfig t;
    t.backend = std::move(backend);
    t.url = std::move(url);
    t.model = std::move(model);
    return t;
}

TEST(EffectiveDefault, EveryKeyOfTheTable) {
    const std::string openrouter_speech = "https://openrouter.ai/api/v1/audio/speech";
    // unset is the wording for a setting without a value, and words is mostly that wording with
    // the value that would apply in brackets. Without such a value the wording comes back alone,
    // as for general.prompt or the unknown backend espeak. On deepgram tts.voice gets a sentence
    // of its own instead, since there the voice is part of the model.
    const struct {
        const char* name;
        std::string key;
        std::string unset;
        std::function<void(config::Config&)> setup;
        std::string words;
    } cases[] = {
        {"tts.url", "tts.url", "not set", {}, "not set (http://127.0.0.1:8880/v1/audio/speech)"},
        {"tts.model without [tts]", "tts.model", "backend default", {},
         "backend default (canopylabs/orpheus-v1-english)"},
        {"tts.model on OpenRouter", "tts.model", "backend default",
         [&](config::Config& c) { c.tts = tts("tts-sidecar", openrouter_speech); },
         "backend default (hexgrad/kokoro-82m)"},
        {"tts.voice without [tts]", "tts.voice", "backend default", {}, "backend default (autumn)"},
        {"tts.voice follows the model", "tts.voice", "backend default",
         [&](config::Config& c) { c.tts = tts("openai-compat", openrouter_speech, "microsoft/mai-voice-2.1-flash"); },
         "backend default (en-US-Ethan:MAI-Voice-2.1-Flash)"},
        {"tts.voice on deepgram", "tts.voice", "backend default",
         [](config::Config& c) { c.tts = tts("deepgram"); }, "not used: the voice is in the model"},
        {"tts.voice on a backend nobody knows", "tts.voice", "backend default",
         [](config::Config& c) { c.tts = tts("espeak"); }, "backend default"},
        {"asr-sidecar.model", "asr-sidecar.model", "default", {}, "default (microsoft/VibeVoice-ASR-HF)"},
        {"asr-sidecar.model on OpenRouter", "asr-sidecar.model", "default",
         [](config::Config& c) {
             // The section is optional and has to be created before its url can be set.
             c.asr_sidecar.emplace();
             c.asr_sidecar->url = "https://openrouter.ai/api/v1/audio/transcriptions";
         },
         "default (openai/whisper-large-v3-turbo)"},
        {"recording.backend", "recording.backend", "same as dictation",
         [](config::Config& c) { c.general.backend = "deepgram-streaming"; }, "same as dictation (deepgram-streaming)"},
        {"recording.language", "recording.language", "[general] language",
         [](config::Config& c) { c.general.language = "de"; }, "[general] language (de)"},
        {"recording.mic_device", "recording.mic_device", "[audio] device",
         [](config::Config& c) { c.audio.device = "usb-mic"; }, "[audio] device (usb-mic)"},
        {"recording.mic_language from [general]", "recording.mic_language", "as language",
         [](config::Config& c) { c.general.language = "fr"; }, "as language (fr)"},
        {"recording.system_language from [recording]", "recording.system_language", "as language",
         [](config::Config& c) {
             // Both languages are set to show the order of precedence: nl from [recording] wins
             // over fr from [general], which the case above gets with no [recording] section set
             // up.
             c.general.language = "fr";
             c.recording.emplace();
             c.recording->language = "nl";
         },
         "as language (nl)"},
        {"any other key", "general.prompt", "not set", {}, "not set"},
    };
    for (const auto& c : cases) {
        config::Config config;
        // Cases with {} hold an empty std::function, and calling that would throw; they run on the
        // default Config.
        if (c.setup) c.setup(config);
        EXPECT_EQ(effective_default(c.key, c.unset, config), c.words) << c.name;
    }
}

// Where a list has a fixed entry it comes first, and what was found on the machine follows. The
// exact sizes below pin the built-in lists, so adding a language, model or voice means changing
// its number here.
TEST(SourceOptions, ListsAndTheirFirstEntries) {
    const FoundSource mics[] = {{"alsa_input.usb", "USB microphone"}};
    const FoundSource monitors[] = {{"alsa_output.hdmi.monitor", "Monitor of HDMI"}};
    // These sizes test decimal units and rounding: 147,964,211 bytes show as 148 MB, while
    // 999,999, one short of a million, still counts in kB and rounds up to 1000 kB.
    const ModelFile models[] = {{"/models/ggml-base.en.bin", 147'964'211}, {"/models/ggml-tiny.bin", 999'999}};
    const FoundChoices nothing_found;
    const FoundChoices found{mics, monitors, models};
    config::Config config;

    const auto languages = source_options(OptionSource::Languages, setting_row("general.language"), config, found);
    // One auto entry plus 100 languages. openai.languages below takes the same source without
    // auto, so it has 100 and begins with en: the row, not only the source, shapes the list.
    ASSERT_EQ(languages.size(), 101u);
    EXPECT_EQ(languages[0], (OptionItem{.value = "auto", .label = "auto", .description = "detect the language"}));
    EXPECT_EQ(languages[1], (OptionItem{.value = "en", .label = "en", .description = "English"}));
    EXPECT_EQ(languages.back().value, "yue");
    const auto strict = source_options(OptionSource::Languages, setting_row("openai.languages"), config, found);
    ASSERT_EQ(strict.size(), 100u);
    EXPECT_EQ(strict.front().value, "en");

    // With nothing found the fixed none entry remains, so the list is not empty.
    EXPECT_EQ(values(source_options(OptionSource::SystemSources, setting_row("recording.system_device"), config,
                                    nothing_found)),
              (std::vector<std::string>{"none"}));
    const auto system = source_options(OptionSource::SystemSources, setting_row("recording.system_device"), config,
                                       found);
    EXPECT_EQ(values(system), (std::vector<std::string>{"none", "alsa_output.hdmi.monitor"}));
    EXPECT_EQ(system[0].description, "the mic only");
    EXPECT_EQ(system[1].description, "Monitor of HDMI");
    const auto inputs = source_options(OptionSource::InputDevices, setting_row("audio.device"), config, found);
    EXPECT_EQ(values(inputs), (std::vector<std::string>{"default", "alsa_input.usb"}));
    EXPECT_EQ(inputs[0].description, "the system's default input");
    // A model file: the whole path to store, its name to show, its size beside it.
    EXPECT_EQ(source_options(OptionSource::ModelFiles, setting_row("local-whisper.model_path"), config, found),
              (std::vector<OptionItem>{
                  {.value = "/models/ggml-base.en.bin", .label = "ggml-base.en.bin", .description = "148 MB"},
                  {.value = "/models/ggml-tiny.bin", .label = "ggml-tiny.bin", .description = "1000 kB"}}));

    // The lists that follow the configuration.
    const SettingRow& any = setting_row("tts.model");
    // config has no [tts] section yet, so this is the list for the default backend. The same row
    // is passed in the checks that follow; source and config are what change the answer.
    EXPECT_EQ(source_options(OptionSource::TtsModels, any, config, found).size(), 2u);
    // deepgram has 90 models and an empty voice list, in line with its voice being part of the
    // model.
    config.tts = tts("deepgram");
    EXPECT_EQ(source_options(OptionSource::TtsModels, any, config, found).size(), 90u);
    EXPECT_TRUE(source_options(OptionSource::TtsVoices, any, config, found).empty());
    // Here there is a voice list again, 21 entries for this url and model.
    config.tts = tts("tts-sidecar", "https://openrouter.ai/api/v1/audio/speech", "elevenlabs/eleven-flash-v2.5");
    EXPECT_EQ(source_options(OptionSource::TtsVoices, any, config, found).size(), 21u);
    // No [asr-sidecar] section, a section without a url, and one on OpenRouter are three states;
    // only the last has models to offer.
    EXPECT_TRUE(source_options(OptionSource::SidecarModels, any, config, found).empty());
    config.asr_sidecar.emplace();
    EXPECT_TRUE(source_options(OptionSource::SidecarModels, any, config, found).empty());
    config.asr_sidecar->url = "https://openrouter.ai/api/v1/audio/transcriptions";
    EXPECT_EQ(source_options(OptionSource::SidecarModels, any, config, found).size(), 31u);
    EXPECT_EQ(source_options(OptionSource::LlmModels, any, config, found).front().value, "gpt-6-luna");
    // The first model offered follows the address of the service: gpt-6-luna without an [llm]
    // section, llama3.2 with this local url.
    config.llm.emplace();
    config.llm->api_url = "http://localhost:11434/v1/chat/completions";
    EXPECT_EQ(source_options(OptionSource::LlmModels, any, config, found).front().value, "llama3.2");

    EXPECT_EQ(source_options(OptionSource::Own, setting_row("deepgram.model"), config, found).size(), 14u);
    EXPECT_TRUE(source_options(OptionSource::None, setting_row("recording.dir"), config, found).empty());
}

TEST(RowOptions, WhatCannotBeUsedIsDimmedWithItsReason) {
    const tomldoc::Table empty;
    const OptionContext context{empty};
    const auto backends = row_options(setting_row("general.backend"), "general.backend", context);
    // Dimmed items stay in the list: the ten include the two that are coming soon.
    EXPECT_EQ(backends.size(), 10u);
    EXPECT_EQ(dimmed(backends),
              (std::vector<std::string>{
                  "local-vosk: coming soon / local-vosk is not implemented yet, so it cannot transcribe",
                  "local-parakeet: coming soon / local-parakeet is not implemented yet, so it cannot transcribe"}));
    EXPECT_EQ(backends[0], (OptionItem{.value = "groq", .label = "groq",
                                       .description = "Whisper on Groq, sent when you stop"}));
    // The recording list has neither, and the theme list nothing to dim.
    EXPECT_TRUE(dimmed(row_options(setting_row("recording.backend"), "recording.backend", context)).empty());
    EXPECT_EQ(row_options(setting_row("overlay.theme"), "overlay.theme", context).size(), 4u);
}

TEST(RowOptions, HarnessesMissingFromPath) {
    tomldoc::Table with_command;
    with_command["command"] = "/opt/bin/my-agent";
    tomldoc::Table blank_command;
    blank_command["command"] = "  ";
    tomldoc::Table plain;
    tomldoc::Table document;
    // The position decides the key: agents.0 is plain, agents.1 has a command, agents.2 has one of
    // two spaces. agents.7 in the cases below points past the end and is treated like an entry
    // without a command.
    document["agents"] = tomldoc::Array{plain, with_command, blank_command};
    // vim is no harness and must not add an item or change one.
    const ProgramSet only_claude = {"claude", "vim"};
    const ProgramSet empty_path;
    const SettingRow& row = entry_row("agents", "harness");
    const std::vector<std::string> all_but_claude = {"opencode: not on PATH / not on PATH",
                                                     "codex: not on PATH / not on PATH",
                                                     "copilot: not on PATH / not on PATH"};
    const std::vector<std::string> every = {"claude: not on PATH / not on PATH", "opencode: not on PATH / not on PATH",
                                            "codex: not on PATH / not on PATH",
                                            "copilot: not on PATH / not on PATH"};
    const struct {
        const char* name;
        std::string key;
        // A pointer, since two situations differ: an empty set means PATH is known and has none of
        // the programs, so each is dimmed; nullptr means PATH is not known, and then nothing is
        // dimmed.
        const ProgramSet* path;
        std::vector<std::string> dimmed;
    } cases[] = {
        {"PATH known, no command", "agents.0.harness", &only_claude, all_but_claude},
        {"nothing on PATH", "agents.0.harness", &empty_path, every},
        {"PATH not known", "agents.0.harness", nullptr, {}},
        {"a command of its own", "agents.1.harness", &empty_path, {}},
        {"a blank command is none", "agents.2.harness", &empty_path, every},
        {"an entry not in the document", "agents.7.harness", &only_claude, all_but_claude},
    };
    for (const auto& c : cases) {
        // The row describes the harness field of an entry in general; c.key says which entry, and
        // thereby whose command counts.
        const auto items = row_options(row, c.key, OptionContext{document, c.path});
        // Four in each case: a missing program is dimmed, not removed.
        EXPECT_EQ(items.size(), 4u) << c.name;
        EXPECT_EQ(dimmed(items), c.dimmed) << c.name;
    }
}

}  // namespace
}  // namespace parlox::cli::tui
