#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::error_code(err, std::system_category()).message(), err);
}

std::filesystem::path base_dir(const std::optional<std::filesystem::path>& dir, const char* unexpanded) {
    return dir ? *dir : std::filesystem::path(unexpanded);
}

void collect_strings(const tomldoc::Value& value, std::vector<std::string>& out) {
    if (const std::string* s = value.as_string()) {
        out.push_back(*s);
    } else if (const tomldoc::Array* array = value.as_array()) {
        for (const tomldoc::Value& element : *array) collect_strings(element, out);
    } else if (const tomldoc::Table* table = value.as_table()) {
        for (const auto& [key, v] : *table) collect_strings(v, out);
    }
}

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

void longest_first(std::vector<std::string>& texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void move_alias(tomldoc::Table& table, const char* alias, const char* canonical) {
    if (table.contains(canonical)) return;
    auto node = table.extract(alias);
    if (node.empty()) return;
    node.key() = canonical;
    table.insert(std::move(node));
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

std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>();
        return std::unexpected(os_error_text(err));
    }
    std::string text;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(text));
}

std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected("cannot read config.toml: " + text.error());
    return text->value_or(std::string());
}

void apply_alias_moves(tomldoc::Table& table) {
    move_alias(table, "local", "local-whisper");
    move_alias(table, "asr", "asr-sidecar");
    move_alias(table, "vibevoice", "asr-sidecar");
    if (auto hotkeys = table.find("hotkeys"); hotkeys != table.end()) {
        if (tomldoc::Table* inner = hotkeys->second.as_table()) move_alias(*inner, "read", "speak");
    }
}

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

std::string mask_config_secrets(std::string message, const std::vector<std::string>& secrets) {
    // Messages show a found string in quoted form; a secret holding a quote,
    // a backslash or a control character appears there escaped.
    std::vector<std::string> forms;
    forms.reserve(secrets.size() * 2);
    for (const std::string& secret : secrets) {
        if (utf8::char_count(utf8::is_valid(secret) ? secret : utf8::decode_lossy(secret)) < 4) continue;
        forms.push_back(secret);
        std::string quoted = quoted_form(secret);
        std::string inner = quoted.substr(1, quoted.size() - 2);
        if (inner != secret) forms.push_back(std::move(inner));
    }
    longest_first(forms);
    return mask_secrets(std::move(message), forms);
}

std::expected<Config, std::string> decode_config_table(const tomldoc::Table& table) {
    auto config = deserialize_config_toml(table);
    if (!config) return std::unexpected(mask_config_secrets(std::move(config.error().message), config_secrets(table)));
    return std::move(*config);
}

std::expected<BaseLoad, std::string> load_base_table(std::string_view text) {
    auto table = canonical_section_name(text);
    if (!table) {
        return std::unexpected("config.toml " + toml_error_location("is not valid TOML", text, table.error().offset));
    }
    auto config = decode_config_table(*table);
    if (!config) return std::unexpected("config.toml does not load: " + config.error());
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

}  // namespace parlox::config
