/*
 * Finds the configuration files and turns the text of config.toml into a Config or an error text
 * fit to show. The text is parsed, aliases are moved to their canonical keys, and only then can
 * secrets be looked up, because is_base_only_path is asked about the names found in the table.
 * When decoding fails, the strings under base-only keys are gathered and masked in the message. A
 * syntax error leaves no table to search, so a line scan guesses the key from the text before the
 * error.
 */
#include "config/load.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <tomldoc/location.hpp>

#include "config/decode.hpp"
#include "config/profile_names.hpp"
#include "config/vocabulary.hpp"
#include "util/quoted.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::config {
namespace {

std::filesystem::path base_dir(const std::optional<std::filesystem::path>& dir, const char* unexpanded) {
    return dir ? *dir : std::filesystem::path(unexpanded);
}

// Walks arrays and tables to any depth and keeps strings only; numbers, booleans and other values
// add nothing.
void collect_strings(const tomldoc::Value& value, std::vector<std::string>& out) {
    if (const std::string* s = value.as_string()) {
        out.push_back(*s);
    } else if (const tomldoc::Array* array = value.as_array()) {
        for (const tomldoc::Value& element : *array) collect_strings(element, out);
    } else if (const tomldoc::Table* table = value.as_table()) {
        for (const auto& [key, v] : *table) collect_strings(v, out);
    }
}

// `path` is shared by the whole walk, so each push needs its pop before the next key. At a
// base-only key every string below is taken; elsewhere only tables are entered.
void collect_secrets(const tomldoc::Table& table, std::vector<std::string>& path, std::vector<std::string>& out) {
    for (const auto& [key, value] : table) {
        path.push_back(key);
        if (is_base_only_path(path)) {
            collect_strings(value, out);
        } else if (const tomldoc::Table* sub = value.as_table()) {
            collect_secrets(*sub, path, out);
        }
        path.pop_back();
    }
}

// Order matters for masking: with `abcd` replaced before `abcdefgh`, the longer secret would no
// longer match and `efgh` would stay readable.
void longest_first(std::vector<std::string>& texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void move_alias(tomldoc::Table& table, const char* alias, const char* canonical) {
    if (table.contains(canonical)) return;
    // Taking the node out and putting it back under the new key renames the entry without
    // rebuilding its value.
    auto node = table.extract(alias);
    if (node.empty()) return;
    node.key() = canonical;
    table.insert(std::move(node));
}

// Key names of a dotted key as written: parts split at dots, quotes dropped.
// A line scan, not a parser: good enough to place a line under its section.
void append_key_parts(std::string_view dotted, std::vector<std::string>& out) {
    std::size_t start = 0;
    // `<=` lets the part after a final dot count too: "a." gives "a" and an empty part. The loop
    // still ends, since `start` then becomes size + 1.
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        std::string_view part = utf8::trim(dotted.substr(start, dot - start));
        if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'') && part.back() == part.front()) {
            part = part.substr(1, part.size() - 2);
        }
        out.emplace_back(part);
        start = dot + 1;
    }
}

// The path of the last table header above the line that starts at `line_start`.
std::vector<std::string> header_above(std::string_view text, std::size_t line_start) {
    std::vector<std::string> path;
    // `below` is the start of the line looked at last, so the walk goes up one line per round. For
    // "[llm]\nx = 1" and the line starting at 6, the first round looks at bytes 0 to 4 and returns
    // `llm`.
    for (std::size_t below = line_start; below > 0;) {
        const std::size_t line_end = below - 1;  // the line feed that ends the line looked at
        // With `line_end` 0, `line_end - 1` would wrap to the largest value and rfind would search
        // the whole text, finding a line feed further down.
        const std::size_t newline = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
        const std::size_t from = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = utf8::trim(text.substr(from, line_end - from));
        if (line.starts_with('[')) {
            line.remove_prefix(line.starts_with("[[") ? 2 : 1);
            // A header without its closing bracket is taken to the end of the line, because substr
            // accepts npos as a length.
            append_key_parts(line.substr(0, line.find(']')), path);
            return path;
        }
        below = from;
    }
    return path;
}

}  // namespace

std::filesystem::path config_path(const EnvLookup& env) {
    return base_dir(xdg::config_home(env), "~/.config") / "parlox" / "config.toml";
}

std::filesystem::path profiles_dir(const EnvLookup& env) { return config_path(env).parent_path() / "profiles"; }

std::filesystem::path active_profile_state_path(const EnvLookup& env) {
    return base_dir(xdg::state_home(env), "~/.local/state") / "parlox" / "active-profile";
}

std::filesystem::path vocabulary_path(const EnvLookup& env) { return vocabulary_path_for(config_path(env)); }

ProfilePaths profile_paths(const EnvLookup& env) {
    return ProfilePaths{config_path(env), profiles_dir(env), active_profile_state_path(env)};
}

// Absence is a success with no text, so callers can tell a missing file from one that could not be
// read.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path,
                                                                      ReadLimit limit) {
    auto bytes = read_file_bytes(path, limit);
    if (!bytes) {
        if (bytes.error().missing()) return std::optional<std::string>();
        return std::unexpected(std::move(bytes.error().reason));
    }
    if (!utf8::is_valid(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected("cannot read config.toml: " + text.error());
    return text->value_or(std::string());
}

void apply_alias_moves(tomldoc::Table& table) {
    move_alias(table, "local", "local-whisper");
    move_alias(table, "asr", "asr-sidecar");
    // With both `asr` and `vibevoice` written, the line above has already filled `asr-sidecar`, so
    // `vibevoice` stays under its own name.
    move_alias(table, "vibevoice", "asr-sidecar");
    if (auto hotkeys = table.find("hotkeys"); hotkeys != table.end()) {
        if (tomldoc::Table* inner = hotkeys->second.as_table()) move_alias(*inner, "read", "speak");
    }
}

// Returns the whole parsed table, not a name. A parse error passes through untouched, with its
// offset still counting bytes of `text`.
std::expected<tomldoc::Table, tomldoc::ParseError> canonical_section_name(std::string_view text) {
    auto table = tomldoc::parse_table(text);
    if (table) apply_alias_moves(*table);
    return table;
}

std::string toml_error_location(std::string_view message, std::string_view text, std::optional<std::size_t> offset) {
    if (!offset) return std::string(message);
    const tomldoc::LineColumn lc = tomldoc::line_column(text, *offset);
    return fmt::format("{} (line {}, column {})", message, lc.line, lc.column);
}

std::vector<std::string> config_secrets(const tomldoc::Table& table) {
    std::vector<std::string> out;
    std::vector<std::string> path;
    collect_secrets(table, path, out);
    longest_first(out);
    return out;
}

std::string mask_key(std::string_view key) {
    const std::size_t count = utf8::char_count(key);
    // This return also protects the loop below, where `count - 4` is unsigned and would wrap for
    // shorter keys.
    if (count < 5) return "****";
    // The start of the fourth character from the end.
    std::size_t pos = 0;
    // `sk-abcdef` has 9 characters: five are stepped over and the result is "****cdef". Stepping
    // by character keeps the cut from landing inside a multi-byte one.
    for (std::size_t i = 0; i < count - 4; ++i) utf8::next(key, pos);
    return "****" + std::string(key.substr(pos));
}

std::string mask_config_secrets(std::string message, const std::vector<std::string>& secrets) {
    // Messages show a found string in quoted form; a secret holding a quote,
    // a backslash or a control character appears there escaped.
    std::vector<std::string> forms;
    forms.reserve(secrets.size() * 2);
    for (const std::string& secret : secrets) {
        // Shorter texts would also match inside ordinary words of the message. Invalid UTF-8 is
        // decoded first so that it can be counted.
        if (utf8::char_count(utf8::is_valid(secret) ? secret : utf8::decode_lossy(secret)) < 4) continue;
        forms.push_back(secret);
        std::string quoted = quoted_form(secret);
        // Drops the surrounding quotes and keeps the escaped inside, which is added only when it
        // differs from the plain secret.
        std::string inner = quoted.substr(1, quoted.size() - 2);
        if (inner != secret) forms.push_back(std::move(inner));
    }
    // Sorted again even when `secrets` came sorted, because an escaped form can be longer than
    // secrets listed before it.
    longest_first(forms);
    return mask_secrets(std::move(message), forms);
}

std::string mask_syntax_error_secrets(std::string message, std::string_view text, std::size_t offset) {
    // substr throws for a start beyond the end, so an offset past the text is taken as its end.
    offset = std::min(offset, text.size());
    // The search starts one byte before the offset, so a line feed exactly at the offset still
    // ends the current line and does not begin a new one.
    const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view before = text.substr(line_start, offset - line_start);
    const std::string_view here = text.substr(offset);

    bool secret_place = false;
    if (const std::size_t eq = before.rfind('='); eq != std::string_view::npos) {
        // "key = value", also "a = { b = value" and "k = [ x, value".
        std::vector<std::string> path = header_above(text, line_start);
        std::size_t start = 0;
        // Every `=` before the error adds the key in front of it. Under `[x]`, `a = { b = ` first
        // adds `a`; the next piece is cut after its last `{` or `,` and adds `b`, giving x.a.b.
        for (std::size_t e = before.find('='); e != std::string_view::npos && e <= eq; e = before.find('=', e + 1)) {
            std::string_view key = before.substr(start, e - start);
            if (const std::size_t open = key.find_last_of("{,"); open != std::string_view::npos) key.remove_prefix(open + 1);
            append_key_parts(key, path);
            start = e + 1;
        }
        secret_place = is_base_only_path(path);
    } else {
        // A header names keys only; any other line may continue a value
        // begun further up, whose key the scan cannot see.
        secret_place = !utf8::trim(text.substr(line_start)).starts_with('[');
    }
    if (!secret_place) return message;

    std::vector<std::string> fragments;
    // Goes through the backtick pairs and keeps a fragment only when the text at the error begins
    // with it, so other quoted words in the message stay readable. For `api_key = sk-live` with
    // offset 10, the fragment `sk-live` matches and is masked.
    for (std::size_t open = message.find('`'); open != std::string::npos;) {
        const std::size_t close = message.find('`', open + 1);
        if (close == std::string::npos) break;
        std::string fragment = message.substr(open + 1, close - open - 1);
        if (utf8::char_count(fragment) >= 4 && here.starts_with(fragment)) fragments.push_back(std::move(fragment));
        open = message.find('`', close + 1);
    }
    longest_first(fragments);
    return mask_secrets(std::move(message), fragments);
}

std::expected<Config, std::string> decode_config_table(const tomldoc::Table& table,
                                                       std::vector<IgnoredValues>* ignored) {
    auto config = deserialize_config_toml(table, ignored);
    // The secrets are gathered only on failure, from the same table that was decoded.
    if (!config) return std::unexpected(mask_config_secrets(std::move(config.error().message), config_secrets(table)));
    return std::move(*config);
}

std::string describe_decode_error(const ConfigDecodeError& error, std::string_view text) {
    std::optional<std::size_t> offset;
    if (error.position) offset = error.position->begin;
    std::string message;
    // Text with a syntax error yields no table, so its secrets cannot be listed and the place of
    // the error is used instead. For the other stages the text is parsed again to list them.
    if (error.stage == ConfigDecodeError::Stage::Syntax) {
        message = mask_syntax_error_secrets(error.message, text, offset.value_or(0));
    } else {
        std::vector<std::string> secrets;
        if (auto table = canonical_section_name(text)) secrets = config_secrets(*table);
        message = mask_config_secrets(error.message, secrets);
    }
    return toml_error_location(message, text, offset);
}

std::expected<BaseLoad, std::string> load_base_table(std::string_view text) {
    auto table = canonical_section_name(text);
    if (!table) {
        // Only the place is taken from the parser's error. Its own message could quote part of a
        // key and is left out.
        return std::unexpected("config.toml " + toml_error_location("is not valid TOML", text, table.error().offset));
    }
    // The text is read a second time by the document reader; the table from the first reading is
    // kept for merging profiles.
    auto config = decode_config_text(text);
    if (!config) return std::unexpected("config.toml does not load: " + describe_decode_error(config.error(), text));
    return BaseLoad{std::move(*table), std::move(*config)};
}

std::optional<std::string> warn_unknown_config_keys(std::string_view location, const std::vector<std::string>& keys) {
    if (keys.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    return fmt::format("Unknown keys in config at {} ignored: {}", location, joined);
}

namespace {

// "1st", "2nd", "3rd", "4th", "11th", "21st".
std::string ordinal(std::size_t n) {
    const std::size_t tens = n % 100;
    const char* suffix = "th";
    // 11, 12 and 13 keep "th" in every hundred: 112 leaves 12 and gives "112th", while 122 leaves
    // 22 and gives "122nd".
    if (tens < 11 || tens > 13) {
        if (n % 10 == 1) suffix = "st";
        if (n % 10 == 2) suffix = "nd";
        if (n % 10 == 3) suffix = "rd";
    }
    return fmt::format("{}{}", n, suffix);
}

}  // namespace

std::string ignored_values_warning(std::string_view file, const IgnoredValues& ignored) {
    // Expects `given` to be greater than `kept`; otherwise `first` would lie past the last value
    // and the range would run backwards.
    const std::size_t first = ignored.kept + 1;
    const std::string which = first == ignored.given
                                  ? "the " + ordinal(first) + " is"
                                  : "the " + ordinal(first) + " to " + ordinal(ignored.given) + " are";
    return fmt::format("{}: {} has {} values for {} {}; {} ignored", file, key_path_text(ignored.path), ignored.given,
                       ignored.kept, ignored.kept == 1 ? "key" : "keys", which);
}

}  // namespace parlox::config
