/*
 * Builds the lists that a picker shows for a setting and the words for a setting left unset.
 * row_options starts from the row's own pairs and then marks the values that cannot be used, while
 * source_options picks a list by its source and reads the back end, URL and model from the
 * configuration passed in, so the speech lists change with those three. effective_default reads
 * the same tts helpers, which keeps the default it names in step with the lists. Nothing is kept
 * between calls.
 */
#include "cli/tui/options.hpp"

#include <array>
#include <filesystem>

#include "cli/tui/form.hpp"
#include "config/defaults.hpp"
#include "config/setup/model.hpp"
#include "config/types.hpp"
#include "config/whisper_languages.hpp"
#include "transcription/model_name.hpp"
#include "tts/catalogue.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

OptionItem plain_item(std::string_view value, std::string_view description) {
    return OptionItem{.value = std::string(value), .label = std::string(value), .description = std::string(description)};
}

// The choices of a Choice or OptionalChoice row, or the suggestions of a Value row.
std::span<const ChoicePair> own_pairs(const SettingRow& row) {
    // The three row kinds that carry pairs are tried in turn; a row of another kind gives an empty
    // span and so an empty list. The span points at the row's data, and from_pairs copies the
    // texts out of it.
    if (const auto* c = std::get_if<row_kind::Choice>(&row.kind)) return c->choices;
    if (const auto* c = std::get_if<row_kind::OptionalChoice>(&row.kind)) return c->choices;
    if (const auto* v = std::get_if<row_kind::Value>(&row.kind)) return v->suggestions;
    return {};
}

std::vector<OptionItem> from_pairs(std::span<const ChoicePair> pairs) {
    std::vector<OptionItem> out;
    out.reserve(pairs.size());
    for (const ChoicePair& p : pairs) out.push_back(plain_item(p.value, p.description));
    return out;
}

std::vector<OptionItem> from_entries(std::span<const tts::CatalogueEntry> entries) {
    std::vector<OptionItem> out;
    out.reserve(entries.size());
    for (const tts::CatalogueEntry& e : entries) out.push_back(option_from_entry(e));
    return out;
}

// The fixed entry comes first and is there even when nothing was found, so the list is never empty
// before the choices job has run.
std::vector<OptionItem> from_sources(OptionItem first, std::span<const FoundSource> found) {
    std::vector<OptionItem> out{std::move(first)};
    for (const FoundSource& s : found) out.push_back(plain_item(s.name, s.description));
    return out;
}

// The entry index n of "agents.<n>.harness", when the key has that form.
std::optional<std::string_view> harness_entry(std::string_view key) {
    constexpr std::string_view kHead = "agents.";
    constexpr std::string_view kTail = ".harness";
    // The length test keeps the head and the tail from sharing characters and demands an index.
    // "agents.harness" has 14 characters and passes both affix tests by using one dot twice, but
    // 14 <= 7 + 8 refuses it. "agents.2.harness" has 16, which leaves substr(7, 1) = "2".
    if (!key.starts_with(kHead) || !key.ends_with(kTail) || key.size() <= kHead.size() + kTail.size()) {
        return std::nullopt;
    }
    return key.substr(kHead.size(), key.size() - kHead.size() - kTail.size());
}

// Gives the program to look for on PATH, here the same word as the harness. None means there is
// nothing to look for, so row_options leaves such a value unmarked. The view returned points at a
// string literal and outlives the local array.
std::optional<std::string_view> harness_program(std::string_view harness) {
    constexpr std::array<std::string_view, 4> kPrograms = {"claude", "codex", "copilot", "opencode"};
    for (const std::string_view p : kPrograms) {
        if (p == harness) return p;
    }
    return std::nullopt;
}

// An entry that names its own command needs no harness on PATH; a blank one
// counts as none, as the daemon reads it.
bool entry_sets_command(const tomldoc::Table& document, std::string_view index) {
    const tomldoc::Value* command = toml_get_path(document, "agents." + std::string(index) + ".command");
    return command && command->is_string() && !utf8::trim(*command->as_string()).empty();
}

// The view points into the optional's own string, so it is valid only while the configuration it
// came from lives and is not changed.
std::optional<std::string_view> set_text(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string_view(*v);
}

// Without a tts section the default back end stands in, so the model and voice lists and the
// default texts still have one to work from. The URL and model helpers below give none in that
// case.
std::string tts_backend(const config::Config& config) {
    return config.tts ? config.tts->backend : config::default_backend();
}

std::optional<std::string_view> tts_url(const config::Config& config) {
    return config.tts ? set_text(config.tts->url) : std::nullopt;
}

std::optional<std::string_view> tts_model(const config::Config& config) {
    return config.tts ? set_text(config.tts->model) : std::nullopt;
}

}  // namespace

OptionItem option_from_entry(const tts::CatalogueEntry& entry) { return plain_item(entry.id, entry.description); }

OptionItem model_file_choice(const ModelFile& file) {
    return OptionItem{.value = file.path,
                      .label = std::filesystem::path(file.path).filename().string(),
                      .description = config::setup::size_text(file.size)};
}

std::vector<OptionItem> row_options(const SettingRow& row, std::string_view key, const OptionContext& context) {
    std::vector<OptionItem> items = from_pairs(own_pairs(row));

    // Marked items stay in the list with a tag and a reason, so the user can see that the value
    // exists and why it cannot be picked.
    if (key == "general.backend" || key == "recording.backend") {
        for (OptionItem& item : items) {
            if (item.value == "local-vosk" || item.value == "local-parakeet") {
                item.tag = "coming soon";
                item.reason = item.value + " is not implemented yet, so it cannot transcribe";
            }
        }
    } else if (const auto entry = harness_entry(key)) {
        // With a null program set it is not known what is installed, so nothing is marked. An
        // entry with its own command is skipped too, since its harness need not be found on PATH.
        if (context.path_programs && !entry_sets_command(context.document, *entry)) {
            for (OptionItem& item : items) {
                const auto program = harness_program(item.value);
                if (program && !context.path_programs->contains(*program)) {
                    item.tag = "not on PATH";
                    item.reason = "not on PATH";
                }
            }
        }
    }
    return items;
}

std::vector<OptionItem> source_options(OptionSource source, const SettingRow& row, const config::Config& config,
                                       const FoundChoices& found) {
    switch (source) {
        case OptionSource::Own:
            return from_pairs(own_pairs(row));
        case OptionSource::Languages: {
            std::vector<OptionItem> out;
            // Only a Value row has the flag for "auto"; with another row kind the list holds the
            // languages alone.
            const auto* v = std::get_if<row_kind::Value>(&row.kind);
            if (v && v->offers_auto) out.push_back(plain_item("auto", "detect the language"));
            for (const config::LanguageName& l : config::whisper_languages()) out.push_back(plain_item(l.code, l.name));
            return out;
        }
        case OptionSource::TtsModels:
            return from_entries(tts::tts_backend_models(tts_backend(config), tts_url(config)));
        case OptionSource::TtsVoices:
            return from_entries(tts::tts_voice_catalogue(tts_backend(config), tts_url(config), tts_model(config)));
        case OptionSource::SidecarModels:
            // There is no default server to ask about, so without an asr-sidecar section the list
            // is empty. The chat models below fall back to the default URL instead.
            if (!config.asr_sidecar) return {};
            return from_entries(tts::openrouter_transcription_models(config.asr_sidecar->url));
        case OptionSource::LlmModels:
            return from_entries(
                tts::llm_model_suggestions(config.llm ? config.llm->api_url : config::default_llm_api_url()));
        case OptionSource::InputDevices:
            return from_sources(plain_item("default", "the system's default input"), found.input_sources);
        case OptionSource::SystemSources:
            return from_sources(plain_item("none", "the mic only"), found.system_sources);
        case OptionSource::ModelFiles: {
            std::vector<OptionItem> out;
            for (const ModelFile& file : found.model_files) out.push_back(model_file_choice(file));
            return out;
        }
        case OptionSource::None: break;
    }
    return {};
}

// Each branch may leave `fallback` empty, and then the unset text is returned as it is; the same
// happens for a key that has no branch. With general.language "en" and no recording section,
// recording.mic_language gives the unset text followed by " (en)".
std::string effective_default(std::string_view key, std::string_view unset_text, const config::Config& config) {
    std::optional<std::string> fallback;
    if (key == "tts.url") {
        fallback = std::string(tts::kLocalSpeechUrl);
    } else if (key == "tts.model") {
        fallback = tts::tts_backend_default_model(tts_backend(config), tts_url(config));
    } else if (key == "tts.voice") {
        const std::string backend = tts_backend(config);
        fallback = tts::tts_backend_default_voice(backend, tts_url(config), tts_model(config));
        // A name the catalogue does not know has no default to tell of.
        if (!fallback && tts::tts_backend_known(backend)) return "not used: the voice is in the model";
    } else if (key == "asr-sidecar.model") {
        fallback = transcription::backend_model_name("asr-sidecar", config);
    } else if (key == "recording.backend") {
        fallback = config.general.backend;
    } else if (key == "recording.language") {
        fallback = config.general.language;
    } else if (key == "recording.mic_device") {
        fallback = config.audio.device;
    } else if (key == "recording.mic_language" || key == "recording.system_language") {
        // Both per-stream languages try recording.language first and general.language after it, so
        // the text names the value at the end of that chain.
        fallback = config.recording && config.recording->language ? *config.recording->language
                                                                  : config.general.language;
    }
    if (!fallback) return std::string(unset_text);
    return std::string(unset_text) + " (" + *fallback + ")";
}

}  // namespace parlox::cli::tui
