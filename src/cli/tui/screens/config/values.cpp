// Row values: how each kind of value is shown, typed, checked and offered.
#include <charconv>
#include <cmath>
#include <limits>

#include "cli/tui/complete.hpp"
#include "cli/tui/form.hpp"
#include "cli/tui/screens/config/model.hpp"
#include "config/choices.hpp"
#include "config/hotkey.hpp"
#include "config/key_source.hpp"
#include "config/load.hpp"
#include "config/overlay_palette.hpp"
#include "tomldoc/format.hpp"
#include "transcription/model_name.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui::config_screen {

namespace {

// With no format or precision given, to_chars writes the fewest digits that read back as the same
// double, so a limit of 0.1 shows as "0.1". That form of a double is far shorter than 64
// characters, which is why the error code is not looked at.
std::string shortest(double x) {
    char buffer[64];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, x);
    return std::string(buffer, done.ptr);
}

// Gives null both for a missing value and for one of another type, so callers treat a wrongly
// typed entry like an absent one.
const std::string* string_at(const tomldoc::Value* v) { return v ? v->as_string() : nullptr; }

StyledText one(std::string text, StyleKind kind) { return StyledText{StyledPiece{std::move(text), kind}}; }

// The gap belongs to the added piece, so callers pass text without a leading space.
void add(StyledText& parts, std::string text, StyleKind kind) {
    parts.push_back(StyledPiece{" " + std::move(text), kind});
}

// A text value as Text and Path show it.
StyledText text_parts(const std::string& text, const GlyphSet& glyphs) {
    // An empty string that was really set reads "empty", which keeps it apart from the words shown
    // for an unset row.
    if (text.empty()) return one("empty", Role::Dim);
    const std::size_t line = text.find('\n');
    // A row has one line, so "a\nb" shows as "a" followed by the ellipsis glyph.
    if (line != std::string::npos) return one(text.substr(0, line) + std::string(glyphs.ellipsis), Role::Plain);
    return one(text, Role::Plain);
}

// Appends to the caller's vector, so it must start out empty. A monitor source ends up in both
// lists, because s.devices is passed on whole.
FoundChoices found_choices(const ConfigScreen& s, std::vector<FoundSource>& monitors) {
    for (const FoundSource& source : s.devices) {
        if (source.name.ends_with(".monitor")) monitors.push_back(source);
    }
    return FoundChoices{s.devices, monitors, s.model_files};
}

// The setting's own unset text wins over `fallback`; effective_default then gets the chosen words
// together with the current config and has the last say.
std::string unset_words(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                        std::string_view fallback) {
    const std::optional<std::string_view> unset = unset_text(setting);
    return effective_default(key, unset ? *unset : fallback, s.document.config());
}

// For WordList this is the check on one item, not on the list. Kinds without a check give nullopt,
// which callers turn into Check::None.
std::optional<Check> check_of(const SettingRow& setting) {
    if (const auto* t = std::get_if<row_kind::Text>(&setting.kind)) return t->check;
    if (const auto* v = std::get_if<row_kind::Value>(&setting.kind)) return v->check;
    if (const auto* l = std::get_if<row_kind::WordList>(&setting.kind)) return l->item_check;
    return std::nullopt;
}

// The parsed hotkey only proves that the text is valid. What is returned is the user's own
// spelling with the outer blanks removed, not a rewritten form.
std::expected<std::string, std::string> normalize_hotkey(std::string_view text) {
    const std::string trimmed(utf8::trim(text));
    auto parsed = config::parse_hotkey(trimmed);
    if (!parsed) return std::unexpected(parsed.error().message());
    return trimmed;
}

}  // namespace

// Two decimals at most, without trailing zeros: 0.50 gives "0.5", 5.00 gives "5", and 0.004 gives
// "0".
std::string float_text(double x) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.2f", x);
    std::string out(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Zeros are stripped only when there is a point, and the first loop stops at that point. So
    // "10.00" becomes "10." and then "10", never "1".
    if (out.find('.') != std::string::npos) {
        while (!out.empty() && out.back() == '0') out.pop_back();
        while (!out.empty() && out.back() == '.') out.pop_back();
    }
    return out;
}

// A special word for the exact value comes before any number or unit. Minutes from 60 up also get
// hours: 45 gives "45 min", 120 gives "120 min (2 h)" and 125 gives "125 min (2 h 05)".
std::string integer_text(const row_kind::Number& n, std::int64_t value) {
    for (const NumberWord& word : n.words) {
        if (word.value == value) return std::string(word.text);
    }
    const std::string number = std::to_string(value);
    if (n.unit.empty()) return number;
    if (n.unit == "min" && value >= 60) {
        const std::int64_t hours = value / 60, minutes = value % 60;
        if (minutes == 0) return number + " min (" + std::to_string(hours) + " h)";
        return number + " min (" + std::to_string(hours) + " h " + (minutes < 10 ? "0" : "") +
               std::to_string(minutes) + ")";
    }
    if (n.unit == "days" && value == 1) return "1 day";
    return number + " " + std::string(n.unit);
}

// The text an editor starts from, so it carries no unit, word or percent sign as the row display
// does. A missing value, and a type not tested here such as an array, gives an empty string.
std::string value_input_text(const tomldoc::Value* value) {
    if (!value) return {};
    if (const std::string* text = value->as_string()) return *text;
    if (const std::int64_t* i = value->as_integer()) return std::to_string(*i);
    if (const double* d = value->as_float()) return tomldoc::format_float(*d);
    if (const bool* b = value->as_boolean()) return *b ? "true" : "false";
    return {};
}

// Decides which of the two branches accepts_typed_value takes: matching against an option list, or
// parsing free text. A Path belongs here only when it has a source of options.
bool is_picked(const SettingRow& setting) {
    switch (kind_of(setting)) {
    case kind::OptionalBool:
    case kind::Choice:
    case kind::ChoiceWithExtras:
    case kind::SuggestedText: return true;
    case kind::Path: return option_source(setting) != OptionSource::None;
    default: return false;
    }
}

// The List row itself is not picked, so is_picked stays false for it; this asks about the entries
// inside the list.
bool list_items_are_picked(const SettingRow& setting) {
    return kind_of(setting) == kind::List && option_source(setting) != OptionSource::None;
}

// Builds the whole picker list, including the unset entry and the loading state. Row drawing calls
// row_options directly instead, since it needs only the items.
OptionList options_for_setting(const ConfigScreen& s, const SettingRow& setting, std::string_view key) {
    OptionList out;
    // The harness pointer is null until harnesses_found holds a value, and it points into `s`, so
    // the context must not outlive the screen state.
    const OptionContext context{s.document.values(), s.harnesses_found ? &*s.harnesses_found : nullptr};
    std::vector<FoundSource> monitors;
    const FoundChoices found = found_choices(s, monitors);
    switch (kind_of(setting)) {
    case kind::OptionalBool:
        // The item values are the strings "true" and "false", while the labels read on and off.
        // accepts_typed_value relies on this when it compares the chosen text with "true" to get a
        // boolean.
        out.items = {OptionItem{"true", "on", {}, {}, {}, {}}, OptionItem{"false", "off", {}, {}, {}, {}}};
        out.unset_description = std::string(unset_text(setting).value_or("not set"));
        break;
    // No unset_description is set for a plain Choice, so accepts_typed_value does not take the
    // word "unset" as a request to clear it.
    case kind::Choice: out.items = row_options(setting, key, context); break;
    case kind::ChoiceWithExtras:
        out.items = row_options(setting, key, context);
        out.unset_description = unset_words(s, setting, key, "not set");
        break;
    case kind::SuggestedText:
    case kind::Path:
    case kind::List: {
        const OptionSource source = option_source(setting);
        if (source == OptionSource::None) break;
        out.items = source_options(source, setting, s.document.config(), found);
        // These lists are only suggestions, so text outside them may be entered as well.
        out.typed_allowed = true;
        // A List row is never offered an unset entry here, even when it has unset text.
        if (kind_of(setting) != kind::List && unset_text(setting)) {
            out.unset_description = unset_words(s, setting, key, "not set");
        }
        // Only sources backed by one of the two searched lists have a loading state. Items already
        // gathered stay in `out` while the search is loading or has failed.
        if (const auto which = source_list_kind(source)) {
            const bool devices = *which == ChoiceKind::InputDevices;
            const SourceState state = devices ? s.devices_state : s.model_files_state;
            if (state == SourceState::Loading) out.state = ListState::Loading;
            if (state == SourceState::Failed) {
                out.state = ListState::Failed;
                out.error = devices ? s.devices_error : s.model_files_error;
            }
        }
        break;
    }
    default: break;
    }
    return out;
}

namespace {

// A number's text without its leading "+", which may stand only before a
// digit: "+-1" keeps its "+" and so reads as no number.
std::string_view number_without_plus(std::string_view text) {
    // std::from_chars takes a leading "-" but no "+", hence this step. "+5" becomes "5", while a
    // lone "+" and "++5" are left alone and then refused.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    return text;
}

}  // namespace

// Turns typed text into a value to store, a request to unset, or a refusal with its reason. It
// does not trim: " 5" is refused as a number, so the caller must strip blanks first, as
// accepts_typed_value does.
TypedValue parse_typed_value(const SettingRow& setting, std::string_view text) {
    auto refused = [](std::string why) { return TypedValue{TypedValue::Kind::Refused, {}, std::move(why)}; };
    auto value = [](tomldoc::Value v) { return TypedValue{TypedValue::Kind::Value, std::move(v), {}}; };
    const TypedValue unset{TypedValue::Kind::Unset, {}, {}};
    switch (kind_of(setting)) {
    case kind::Integer: {
        const auto& n = std::get<row_kind::Number>(setting.kind);
        const std::string_view digits = number_without_plus(text);
        std::int64_t number = 0;
        if (digits.empty() || digits == "-") return refused("not a whole number");
        const auto done = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Both tests are needed: the error code catches overflow of 64 bits, and the end pointer
        // catches leftovers, as in "12x", where from_chars happily reads 12.
        if (done.ec != std::errc() || done.ptr != digits.data() + digits.size()) return refused("not a whole number");
        // Both limits are allowed values. The message prints them as plain numbers, without the
        // row's unit or words.
        if (number < n.min || number > n.max) {
            return refused("use " + std::to_string(n.min) + " to " + std::to_string(n.max));
        }
        return value(tomldoc::Value(number));
    }
    case kind::Float: {
        const auto& f = std::get<row_kind::Fraction>(setting.kind);
        const std::string_view digits = number_without_plus(text);
        double number = 0;
        const auto done = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (digits.empty() || done.ec != std::errc() || done.ptr != digits.data() + digits.size()) {
            return refused("not a number");
        }
        // Written as a negated "inside" test because from_chars accepts "nan", and each comparison
        // with NaN is false. The plainer number < min || number > max would let it through.
        if (!(number >= f.min && number <= f.max)) return refused("use " + shortest(f.min) + " to " + shortest(f.max));
        return value(tomldoc::Value(number));
    }
    case kind::Text:
    case kind::SuggestedText: {
        // Empty text clears the key only when the setting has words for being unset; otherwise an
        // empty string is stored. Path and Hotkey follow the same rule.
        if (text.empty()) return unset_text(setting) ? unset : value(tomldoc::Value(std::string()));
        const std::optional<Check> check = check_of(setting);
        auto checked = run_check(check.value_or(Check::None), text);
        if (!checked) return refused(checked.error());
        // What gets stored is the text the check returned, not the text that was typed.
        return value(tomldoc::Value(*checked));
    }
    case kind::Path:
        if (text.empty()) return unset_text(setting) ? unset : value(tomldoc::Value(std::string()));
        // No check is made on a path, not even that it exists. Expanding "~" is the caller's job
        // and must happen before this call.
        return value(tomldoc::Value(std::string(text)));
    case kind::Colour: {
        // A colour can always be cleared, with no look at unset_text: the row then falls back to
        // the theme's colour.
        if (text.empty()) return unset;
        auto checked = hex_colour_check(text);
        if (!checked) return refused(checked.error());
        return value(tomldoc::Value(*checked));
    }
    case kind::Hotkey: {
        if (text.empty()) return unset_text(setting) ? unset : value(tomldoc::Value(std::string()));
        auto checked = normalize_hotkey(text);
        if (!checked) return refused(checked.error());
        return value(tomldoc::Value(*checked));
    }
    case kind::ApiKey:
        // Unlike the kinds above, empty input gives the default result rather than `unset`, so
        // submitting an empty field is not a request to remove the stored key.
        if (text.empty()) return {};
        return value(tomldoc::Value(std::string(text)));
    default: return {};
    }
}

// Matches full keys exactly and gives nullopt for the rest. The section cannot be worked out from
// an "api_key" ending, since local-whisper.model_path is one of the rows too.
std::optional<std::string> api_key_row_section(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"groq.api_key", "groq"},
        {"openai.api_key", "openai"},
        {"deepgram.api_key", "deepgram"},
        {"asr-sidecar.api_key", "asr-sidecar"},
        {"openai-compatible-realtime.api_key", "openai-compatible-realtime"},
        {"local-whisper.model_path", "local-whisper"},
        {"tts.api_key", "tts"},
        {"llm.api_key", "llm"},
    };
    for (const auto& [row, section] : kRows) {
        if (row == key) return std::string(section);
    }
    return std::nullopt;
}

namespace {

// Maps backend names that share another section's key to that section, so the result can be
// compared with a key's first part. For example "openai-realtime" gives "openai"; unknown names
// pass through unchanged.
std::string normalised_backend(std::string b) {
    if (b == "asr" || b == "vibevoice") return "asr-sidecar";
    if (b == "openai-realtime") return "openai";
    if (b == "deepgram-streaming") return "deepgram";
    return b;
}


}  // namespace

// Finds where a row's key would come from. The five speech sections go through key_source_for;
// other sections look at their own stored key first, and tts then has further ways to do without
// one.
ApiKeyState api_key_state(const ConfigScreen& s, std::string_view key) {
    using K = ApiKeyState::Kind;
    // "groq.api_key" gives "groq". Without a dot, find returns npos and the whole key is taken.
    const std::string section(key.substr(0, key.find('.')));
    const config::Config& config = s.document.config();
    // Lookups go through the environment held by the screen, the same one accepts_typed_value
    // reads HOME from.
    const EnvLookup env = snapshot_view(s.environment);
    if (section == "groq" || section == "openai" || section == "deepgram" || section == "asr-sidecar" ||
        section == "openai-compatible-realtime") {
        const bool is_backend = normalised_backend(config.general.backend) == section;
        const config::KeySource source = config::key_source_for(section, config, env);
        switch (source.kind) {
        case config::KeySource::Kind::FromConfig: return {K::Set, source.masked};
        case config::KeySource::Kind::FromEnvironment: return {K::FromEnvironment, source.masked, source.variable};
        case config::KeySource::Kind::NotNeeded: return {K::NotNeeded};
        case config::KeySource::Kind::Optional: return {K::Optional};
        // A missing key counts as needed only for the backend in use, so the other providers' rows
        // stay dim instead of showing a warning.
        case config::KeySource::Kind::Missing: return {K::Missing, {}, {}, {}, is_backend};
        }
    }
    // A key of the row's own wins over the tts rules below. An empty string counts as no key.
    if (const std::string* text = string_at(effective_value_at(s.document, key)); text && !text->empty()) {
        return {K::Set, config::mask_key(*text)};
    }
    if (section == "tts") {
        const config::TtsConfig tts = config.tts.value_or(config::TtsConfig{});
        // These backends have a section of their own, so the row names that section instead of
        // reporting a missing key.
        if (tts.backend == "openai" || tts.backend == "groq" || tts.backend == "deepgram") {
            return {K::UsesSection, {}, {}, tts.backend};
        }
        const std::string url = tts.url.value_or("");
        if (url.find("://localhost") != std::string::npos || url.find("://127.0.0.1") != std::string::npos ||
            url.find("://[::1]") != std::string::npos) {
            return {K::NotNeeded};
        }
        // While tts is switched off, a missing key is no cause for a warning.
        return {K::Missing, {}, {}, {}, tts.enabled};
    }
    return {K::Missing};
}

namespace {

// Draws only the masked text that api_key_state hands over, so the full key never reaches the
// screen from here.
StyledText api_key_parts(const ConfigScreen& s, std::string_view key) {
    const ApiKeyState state = api_key_state(s, key);
    switch (state.kind) {
    case ApiKeyState::Kind::Set: return one("set " + state.masked, Role::Plain);
    case ApiKeyState::Kind::FromEnvironment: {
        StyledText parts = one(state.masked, Role::Plain);
        add(parts, "(this shell)", Role::Dim);
        return parts;
    }
    case ApiKeyState::Kind::UsesSection: return one("uses the [" + state.section + "] key", Role::Dim);
    case ApiKeyState::Kind::NotNeeded: return one("not needed", Role::Dim);
    case ApiKeyState::Kind::Optional: return one("not set, optional", Role::Dim);
    case ApiKeyState::Kind::Missing: return one("not set", state.needed ? Role::Warning : Role::Dim);
    }
    return {};
}

}  // namespace

StyledText row_value_parts(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                           const DrawContext& context) {
    return row_value_parts(s, setting, key, effective_value_at(s.document, key), context);
}

// Takes the value from the caller, so a value other than the document's current one can be drawn.
// `s` still supplies defaults, options and the theme, and an ApiKey row ignores `v` and reads the
// document itself.
StyledText row_value_parts(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                           const tomldoc::Value* v, const DrawContext& context) {
    const std::string* text = string_at(v);
    const GlyphSet& glyphs = context.glyphs;
    switch (kind_of(setting)) {
    // A missing or non-boolean value shows as "off"; OptionalBool below keeps that case apart with
    // its unset words.
    case kind::Bool: return one(v && v->as_boolean() && *v->as_boolean() ? "on" : "off", Role::Plain);
    case kind::OptionalBool:
        if (v && v->as_boolean()) return one(*v->as_boolean() ? "on" : "off", Role::Plain);
        return one(std::string(unset_text(setting).value_or("not set")), Role::Dim);
    case kind::Choice:
    case kind::ChoiceWithExtras: {
        // Only ChoiceWithExtras has words for being unset. A plain Choice without text goes on
        // with an empty value, which can still match an item.
        if (!text && kind_of(setting) == kind::ChoiceWithExtras) {
            return one(unset_words(s, setting, key, "not set"), Role::Dim);
        }
        const std::string value = text ? *text : std::string();
        StyledText parts = one(value, Role::Plain);
        bool matched = false;
        // Only the list's items are read: the rest of the picker's list is
        // not built for each row of each frame.
        const OptionContext options{s.document.values(), s.harnesses_found ? &*s.harnesses_found : nullptr};
        for (const OptionItem& item : row_options(setting, key, options)) {
            if (item.value != value) continue;
            matched = true;
            // One note at most: a detail, drawn as a warning, hides the tag.
            if (item.detail) {
                add(parts, *item.detail, Role::Warning);
            } else if (item.tag) {
                add(parts, *item.tag, Role::Dim);
            }
            break;
        }
        // These two backends get the note only when the list has no item for them; a listed item's
        // own detail or tag takes precedence.
        if (!matched && (key == "general.backend" || key == "recording.backend") &&
            (value == "local-parakeet" || value == "local-vosk")) {
            add(parts, "coming soon", Role::Dim);
        }
        return parts;
    }
    case kind::Integer: {
        const auto& n = std::get<row_kind::Number>(setting.kind);
        // A missing or wrongly typed number is drawn as the lowest allowed value, with no sign
        // that it is unset.
        const std::int64_t number = v && v->as_integer() ? *v->as_integer() : n.min;
        return one(integer_text(n, number), Role::Plain);
    }
    case kind::Float: {
        const auto& f = std::get<row_kind::Fraction>(setting.kind);
        // TOML keeps 1 and 1.0 apart, so a whole number in the file has to be accepted here as
        // well.
        const double number = v && v->as_float() ? *v->as_float() : v && v->as_integer() ? double(*v->as_integer()) : 0.0;
        if (!f.flag) {
            char buffer[64];
            // Keeps both decimals, so 0.5 shows as "0.50", while the hints use float_text and drop
            // the zero.
            std::snprintf(buffer, sizeof buffer, "%.2f", number);
            return one(buffer, Role::Plain);
        }
        // NaN must go before the clamp, which would pass it on to lround, where the result is
        // unspecified. Values outside 0 to 1 are drawn as an empty or a full bar.
        const double clamped = std::isnan(number) ? 0.0 : std::clamp(number, 0.0, 1.0);
        // Bar and percentage are rounded separately: 0.47 fills 5 of 10 cells beside "47%", and
        // 0.04 fills none beside "4%".
        const int full = static_cast<int>(std::lround(clamped * 10));
        std::string bar;
        for (int i = 0; i < 10; ++i) bar += i < full ? glyphs.progress_full : glyphs.progress_empty;
        StyledText parts = one(bar, Role::Plain);
        add(parts, std::to_string(std::lround(clamped * 100)) + "%", Role::Plain);
        return parts;
    }
    case kind::Text:
        if (text) return text_parts(*text, glyphs);
        return one(std::string(unset_text(setting).value_or("not set")), Role::Dim);
    case kind::SuggestedText: {
        if (!text) return one(unset_words(s, setting, key, "not set"), Role::Dim);
        // Blank text and the word "default" are drawn as if the key were unset, although the file
        // holds a value.
        if (key == "recording.system_device" && unset_text(setting)) {
            const std::string_view trimmed = utf8::trim(*text);
            if (trimmed.empty() || trimmed == "default") return one(unset_words(s, setting, key, "not set"), Role::Dim);
        }
        // The stored model is shown only if backend_model_name returns exactly that text for the
        // current config; otherwise the row shows the default in its place.
        if (key == "asr-sidecar.model" &&
            *text != transcription::backend_model_name("asr-sidecar", s.document.config())) {
            return one(effective_default(key, "default", s.document.config()), Role::Dim);
        }
        if (text->empty()) return one("empty", Role::Dim);
        return one(*text, Role::Plain);
    }
    case kind::Path:
        // With unset text, a stored empty path shows as "empty", being different from no entry.
        // Without it, blank and missing both read "not set".
        if (unset_text(setting)) {
            if (text) return text_parts(*text, glyphs);
            return one(std::string(*unset_text(setting)), Role::Dim);
        }
        if (text && !utf8::trim(*text).empty()) return text_parts(*text, glyphs);
        return one("not set", Role::Dim);
    case kind::Colour: {
        std::optional<config::Rgba> colour;
        StyledText parts;
        if (text) {
            parts = one(*text, Role::Plain);
            // Returns before the swatch, since text that is not a hex colour has nothing to paint.
            if (!config::is_hex_colour(*text)) {
                add(parts, "not a colour", Role::Warning);
                return parts;
            }
            colour = config::parse_overlay_colors(*text);
        } else {
            // Nothing is stored, so the swatch previews what the theme gives. The part of the key
            // after its last dot selects the palette entry, and a name not listed below gets the
            // glow colour.
            parts = one("theme", Role::Dim);
            const config::OverlayConfig overlay = s.document.config().overlay.value_or(config::OverlayConfig{});
            const config::Palette palette = config::palette_for_theme(overlay);
            const std::string_view last = key.substr(key.rfind('.') + 1);
            colour = last == "recording"      ? palette.recording
                     : last == "transcribing" ? palette.transcribing
                     : last == "speaking"     ? palette.speaking
                     : last == "background"   ? palette.background
                     : last == "ring"         ? palette.ring
                                              : palette.glow;
        }
        // The swatch needs a coloured theme; without one the text stands alone.
        if (colour && context.theme.colored) {
            add(parts, std::string(glyphs.block) + std::string(glyphs.block),
                StyleKind::color(colour->r, colour->g, colour->b));
        }
        return parts;
    }
    case kind::Hotkey: {
        const std::string_view unset = unset_text(setting).value_or("not set");
        if (!text || utf8::trim(*text).empty()) return one(std::string(unset), Role::Dim);
        const std::string trimmed(utf8::trim(*text));
        StyledText parts = one(trimmed, Role::Plain);
        // The bad text stays visible beside the warning, so a hotkey written by hand in the file
        // can be seen and corrected.
        if (!normalize_hotkey(trimmed)) add(parts, "does not parse", Role::Warning);
        return parts;
    }
    case kind::ApiKey: return api_key_parts(s, key);
    case kind::List: {
        std::string joined;
        if (v && v->as_array()) {
            for (const tomldoc::Value& item : *v->as_array()) {
                // Entries that are not strings are left out: ["a", 3, "b"] shows as "a, b". If
                // nothing is left to join, the row looks unset.
                if (!item.as_string()) continue;
                if (!joined.empty()) joined += ", ";
                joined += *item.as_string();
            }
        }
        if (joined.empty()) return one(std::string(unset_text(setting).value_or("")), Role::Dim);
        return one(joined, Role::Plain);
    }
    default: return {};
    }
}

// The step sizes come from the setting itself, so the hints follow any change to its step or
// big_step.
std::vector<Hint> edit_hints(const SettingRow& setting, const GlyphSet& glyphs) {
    const std::string pm = glyphs.ascii ? "+/-" : "±";
    switch (kind_of(setting)) {
    case kind::Bool: return {{"space", "toggle"}};
    case kind::OptionalBool:
    case kind::Choice:
    case kind::ChoiceWithExtras:
    case kind::SuggestedText: return {{"h/l", "change"}, {"enter", "pick"}};
    case kind::Path:
        if (option_source(setting) != OptionSource::None) return {{"h/l", "change"}, {"enter", "pick"}};
        return {{"enter", "edit"}};
    case kind::Integer: {
        const auto& n = std::get<row_kind::Number>(setting.kind);
        return {{"h/l", pm + std::to_string(n.step)}, {"H/L", pm + std::to_string(n.big_step)}, {"enter", "type"}};
    }
    case kind::Float: {
        const auto& f = std::get<row_kind::Fraction>(setting.kind);
        if (f.flag) {
            // A flagged fraction is drawn as a percentage, so its step is scaled to match: 0.05
            // reads as 5%.
            return {{"h/l", pm + float_text(f.step * 100) + "%"},
                    {"H/L", pm + float_text(f.big_step * 100) + "%"},
                    {"enter", "type"}};
        }
        return {{"h/l", pm + float_text(f.step)}, {"H/L", pm + float_text(f.big_step)}, {"enter", "type"}};
    }
    case kind::Hotkey: return {{"enter", "set"}};
    case kind::List: return {{"enter", "open"}};
    default: return {{"enter", "edit"}};
    }
}

// A dry run that answers whether this text could be entered for the key. It goes through the
// picker's or the parser's rules and then tries the write on a copy, leaving `s` untouched.
bool accepts_typed_value(const ConfigScreen& s, const SettingRow& setting, std::string_view key,
                         std::string_view raw) {
    const std::string text(utf8::trim(raw));
    const std::string* home = env_value(s.environment, "HOME");
    // Only file paths have "~" expanded; a folder setting keeps the text as typed.
    const bool file_path = kind_of(setting) == kind::Path && !std::get<row_kind::Path>(setting.kind).folder;
    auto expand = [&](const std::string& t) {
        return file_path ? expand_tilde(t, home ? std::optional<std::string_view>(*home) : std::nullopt) : t;
    };
    // Staying empty means that the key is to be unset; both branches below rely on this.
    FormItem value;
    if (is_picked(setting)) {
        const OptionList options = options_for_setting(s, setting, key);
        std::optional<std::string> chosen;
        // The bare word "unset" clears the key, but only where the picker offers an unset entry.
        // Elsewhere it is treated like other text.
        if (text == "unset" && options.unset_description) {
            chosen.reset();
        } else {
            const OptionItem* exact = nullptr;
            for (const OptionItem& item : options.items) {
                if (item.value == text) exact = &item;
            }
            if (exact) {
                // An item carrying a tag is listed but cannot be chosen. A detail alone does not
                // block it.
                if (exact->tag) return false;
                chosen = exact->value;
            } else {
                if (!options.typed_allowed || text.empty()) return false;
                for (const OptionItem& item : options.items) {
                    // Exact matches were handled above, so a hit here differs only in letter case.
                    // "Base" is refused when "base" is listed, rather than stored as a second
                    // spelling.
                    if (utf8::ascii_lower(item.value) == utf8::ascii_lower(text)) return false;
                }
                chosen = text;
            }
        }
        if (chosen) {
            std::string prepared = expand(*chosen);
            if (kind_of(setting) == kind::SuggestedText) {
                auto checked = run_check(check_of(setting).value_or(Check::None), prepared);
                if (!checked) return false;
                prepared = *checked;
            }
            if (kind_of(setting) == kind::OptionalBool) {
                // The option's string becomes a real TOML boolean here; storing "true" as text
                // would make the row read as unset.
                value = tomldoc::Value(prepared == "true");
            } else {
                value = tomldoc::Value(prepared);
            }
        }
    } else {
        if (kind_of(setting) == kind::Text) {
            const std::string* now = string_at(effective_value_at(s.document, key));
            // A stored text of several lines is not replaced by typed input, whatever the new text
            // is.
            if (now && now->find('\n') != std::string::npos) return false;
        }
        const TypedValue typed = parse_typed_value(setting, expand(text));
        if (typed.kind == TypedValue::Kind::Refused) return false;
        // Nothing to write counts as accepted, for example an API key field left empty.
        if (typed.kind == TypedValue::Kind::Nothing) return true;
        if (typed.kind == TypedValue::Kind::Value) value = typed.value;
    }
    // Within a profile, a key cannot be cleared while the profile's base has a value for it.
    if (s.profile && !value && effective_value_at(s.profile->base, key)) return false;
    // toml_set_path changes the document it is given, so it works on a throwaway copy and only its
    // success is reported.
    ConfigDocument copy = s.document;
    return toml_set_path(copy, key, std::move(value)).has_value();
}

}  // namespace parlox::cli::tui::config_screen
