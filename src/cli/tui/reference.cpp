#include "cli/tui/reference.hpp"

#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include <tomldoc/format.hpp>

#include "cli/tui/document.hpp"
#include "cli/tui/schema.hpp"
#include "cli/tui/form.hpp"
#include "config/defaults.hpp"
#include "config/types.hpp"

namespace parlox::cli::tui {
namespace {

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

void add_choices(std::string& out, std::span<const ChoicePair> choices) {
    for (const ChoicePair& choice : choices) {
        out += "- " + code(choice.value);
        if (!choice.description.empty()) out += ": " + std::string(choice.description);
        out += "\n";
    }
}

std::string_view source_text(OptionSource source) {
    switch (source) {
    case OptionSource::Languages: return "a language code (en, de, ...)";
    case OptionSource::TtsModels: return "a model of the speech back end";
    case OptionSource::TtsVoices: return "a voice of the speech back end";
    case OptionSource::SidecarModels: return "a model of the sidecar server";
    case OptionSource::LlmModels: return "a model of the chat endpoint";
    case OptionSource::InputDevices: return "an input device";
    case OptionSource::SystemSources: return "a monitor of an output device";
    case OptionSource::ModelFiles: return "a downloaded model file";
    case OptionSource::Own:
    case OptionSource::None: break;
    }
    return "text";
}

// The type's words, and the list of values (or suggestions) below them.
struct TypeText {
    std::string type;
    std::span<const ChoicePair> values;
    bool suggestions = false;
};

TypeText type_text(const SettingRow& row) {
    return std::visit(
        [](const auto& kind) -> TypeText {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, row_kind::Toggle>) {
                return {"true or false"};
            } else if constexpr (std::is_same_v<K, row_kind::OptionalToggle>) {
                return {"true or false, or unset"};
            } else if constexpr (std::is_same_v<K, row_kind::Choice>) {
                return {"one of the values below", kind.choices};
            } else if constexpr (std::is_same_v<K, row_kind::OptionalChoice>) {
                return {"one of the values below, or unset", kind.choices};
            } else if constexpr (std::is_same_v<K, row_kind::Number>) {
                std::string text = "a whole number from " + std::to_string(kind.min) + " to " + std::to_string(kind.max);
                if (!kind.unit.empty()) text += " (" + std::string(kind.unit) + ")";
                for (const NumberWord& word : kind.words) {
                    text += "; " + std::to_string(word.value) + " is " + std::string(word.text);
                }
                return {text};
            } else if constexpr (std::is_same_v<K, row_kind::Fraction>) {
                return {"a number from " + number_text(kind.min) + " to " + number_text(kind.max)};
            } else if constexpr (std::is_same_v<K, row_kind::Text>) {
                return {kind.check == Check::Url ? "an http or https URL" : "text"};
            } else if constexpr (std::is_same_v<K, row_kind::Value>) {
                std::string text(kind.check == Check::Url ? "an http or https URL" : source_text(kind.source));
                if (kind.offers_auto) text += ", or auto";
                return {text, kind.suggestions, true};
            } else if constexpr (std::is_same_v<K, row_kind::Path>) {
                return {kind.folder ? "a folder" : "a file path"};
            } else if constexpr (std::is_same_v<K, row_kind::Colour>) {
                return {"a hex colour: #RGB, #RRGGBB or #RRGGBBAA"};
            } else if constexpr (std::is_same_v<K, row_kind::Hotkey>) {
                return {"a hotkey: modifiers and a key joined by + (Super+Alt+D)"};
            } else if constexpr (std::is_same_v<K, row_kind::ApiKey>) {
                return {"an API key (secret; never shown)"};
            } else {
                std::string text = "a list of ";
                text += kind.items == OptionSource::None ? std::string("texts") : std::string(source_text(kind.items));
                return {text};
            }
        },
        row.kind);
}

std::string default_text(const ConfigDocument& defaults, const SettingRow& row, std::string_view key) {
    if (const tomldoc::Value* value = default_value_at(defaults, key)) {
        if (!(value->is_array() && value->as_array()->empty())) return code(tomldoc::format_inline(*value));
    }
    if (const std::optional<std::string_view> unset = unset_text(row)) return "unset (" + std::string(*unset) + ")";
    return "unset";
}

void add_row(std::string& out, const ConfigDocument& defaults, const SettingRow& row, std::string_view key,
             std::string_view shown_key) {
    const TypeText type = type_text(row);
    out += "### " + code(shown_key) + "\n\n";
    out += "**" + std::string(row.label) + "**: " + type.type + ". Default: " + default_text(defaults, row, key) +
           ".\n\n";
    if (!row.help.empty()) out += std::string(row.help) + "\n\n";
    if (!type.values.empty()) {
        if (type.suggestions) out += "Suggested values:\n\n";
        add_choices(out, type.values);
        out += "\n";
    }
}

}  // namespace

std::string config_reference_markdown() {
    const auto built = build_config_document(config::Config{});
    ConfigDocument defaults = built ? *built : ConfigDocument{};
    // The one default that follows the environment, as the docs say it on any machine.
    const EnvLookup tilde_home = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return "~";
        return std::nullopt;
    };
    (void)set_dotted(defaults.defaults, "local-whisper.model_path",
                     tomldoc::Value(config::default_local_whisper_model_path(tilde_home)));

    std::string out;
    out += "# config.toml reference\n\n";
    out += "<!-- Written by tools/config_reference from the settings schema (src/cli/tui/schema.cpp): do not edit "
           "it by hand. -->\n\n";
    out += "parlox reads `config.toml` from `$XDG_CONFIG_HOME/parlox/` (else `~/.config/parlox/`). Every key may be "
           "left out: it then takes its default. `parlox config` edits every key below; after editing the file by "
           "hand, run `parlox restart` so that parloxd picks it up.\n\n";
    out += "Keys are written here by section and name: `general.language` is `language` in `[general]`.\n\n";

    for (const SettingsPage& page : settings_pages()) {
        out += "## " + std::string(page.title) + "\n\n";
        if (page.kind == PageKind::Rows) {
            for (const SettingRow& row : page.rows) add_row(out, defaults, row, row.key, row.key);
        } else if (page.kind == PageKind::Entries && page.entries) {
            const EntryList& list = *page.entries;
            out += "Each `[[" + std::string(list.section) + "]]` entry is one " + std::string(list.noun) +
                   "; its keys:\n\n";
            for (const SettingRow& row : list.rows) {
                const std::string key = std::string(list.section) + ".0." + std::string(row.key);
                const std::string shown = std::string(list.section) + "[]." + std::string(row.key);
                add_row(out, defaults, row, key, shown);
            }
        } else if (page.kind == PageKind::Replacements) {
            const ReplacementsPage& replacements = replacements_page();
            out += "`[" + std::string(replacements.section) + "]` maps each " +
                   std::string(replacements.phrase_column) + " to its " +
                   std::string(replacements.replacement_column) + ": `\"phrase\" = \"replacement\"`.\n\n";
            if (!replacements.help.empty()) out += std::string(replacements.help) + "\n\n";
        }
    }
    while (out.ends_with("\n\n")) out.pop_back();
    return out;
}

}  // namespace parlox::cli::tui
