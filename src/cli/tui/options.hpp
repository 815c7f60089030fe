// The values a picker offers for a setting: the schema's own choices, the
// lists that follow the configuration being edited (languages, speech models
// and voices, sidecar and chat models) or the machine (audio sources, model
// files), why an offered value cannot be used, and the words that say what
// an unset setting falls back to.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tomldoc/value.hpp>

#include "cli/tui/schema.hpp"

namespace parlox::config {
struct Config;
}
namespace parlox::tts {
struct CatalogueEntry;
}

namespace parlox::cli::tui {

struct OptionItem {
    std::string value;  // written when picked
    std::string label;  // shown
    std::string description;
    std::optional<std::string> detail;  // after the description, in the warning role
    // With a tag ("coming soon", "not on PATH") the item is shown dimmed and
    // cannot be picked; choosing it reports `reason`.
    std::optional<std::string> tag;
    std::string reason;
    friend bool operator==(const OptionItem&, const OptionItem&) = default;
};

// An audio source as the choices job found it.
struct FoundSource {
    std::string name;
    std::string description;
};

// A speech model file found in the models folder.
struct ModelFile {
    std::string path;
    std::uint64_t size = 0;  // bytes
    friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

// What the choices job found on this machine; empty until it has run.
struct FoundChoices {
    std::span<const FoundSource> input_sources;
    std::span<const FoundSource> system_sources;  // monitors
    std::span<const ModelFile> model_files;
};

using ProgramSet = std::set<std::string, std::less<>>;

struct OptionContext {
    const tomldoc::Table& document;  // the edited document
    // The program names found on PATH, or null when that is not known.
    const ProgramSet* path_programs = nullptr;
};

// The items of a Choice or OptionalChoice row, in schema order, marked where
// a value cannot be used.
std::vector<OptionItem> row_options(const SettingRow& row, std::string_view key, const OptionContext& context);

// The items of a list source. `row` gives the own pairs (source 0) and the
// flag that offers `auto` first; `config` is parsed from the edited document,
// so the lists follow unsaved edits.
std::vector<OptionItem> source_options(OptionSource source, const SettingRow& row, const config::Config& config,
                                       const FoundChoices& found);

// The words for an unset row: `unset_text` + " (" + the default + ")" for
// the keys whose default follows other settings, else `unset_text`.
std::string effective_default(std::string_view key, std::string_view unset_text, const config::Config& config);

OptionItem option_from_entry(const tts::CatalogueEntry& entry);
// A model file on disk as a picker entry: the whole path to store, the file
// name to show and its size beside it.
OptionItem model_file_choice(const ModelFile& file);

}  // namespace parlox::cli::tui
