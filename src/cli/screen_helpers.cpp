/*
 * Provides small, independent helpers for terminal screens: naming model files, locating the
 * recordings folder from the configuration, recognising monitor sources and writing agents as
 * TOML. Folder lookup answers problems with a fallback, whereas agents_to_toml reports an error
 * and returns no partial text.
 */
#include "cli/screen_helpers.hpp"

#include <fstream>
#include <sstream>

#include "tomldoc/format.hpp"
#include "tomldoc/parse.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {

std::string model_file_name(std::string_view model) { return "ggml-" + std::string(model) + ".bin"; }

std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model) {
    return folder / model_file_name(model);
}

std::filesystem::path recordings_folder(const std::filesystem::path& config_file,
                                        const std::filesystem::path& base_data,
                                        const std::optional<std::filesystem::path>& home) {
    // Every early return below yields this same path, so a missing file, a parse error and a blank
    // `dir` look alike to the caller.
    const std::filesystem::path fallback = base_data / "parlox" / "recordings";
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return fallback;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fallback;
    const auto table = tomldoc::parse_table(text.str());
    if (!table) return fallback;
    const auto section = table->find("recording");
    if (section == table->end() || !section->second.is_table()) return fallback;
    const auto& recording = *section->second.as_table();
    const auto dir = recording.find("dir");
    if (dir == recording.end() || !dir->second.is_string()) return fallback;
    const std::string_view trimmed = utf8::trim(*dir->second.as_string());
    if (trimmed.empty()) return fallback;
    if (home && trimmed == "~") return *home;
    // Dropping both characters of "~/" matters: appending a path that starts with "/" would
    // replace the home folder. With home /home/u, " ~/audio " is trimmed and becomes
    // /home/u/audio. A form such as "~bob/x" is not expanded.
    if (home && trimmed.starts_with("~/")) return *home / trimmed.substr(2);
    return std::filesystem::path(trimmed);
}

bool is_monitor_source(std::string_view device_name, bool listing_flag) {
    return !listing_flag && device_name.ends_with(".monitor");
}

Result<std::string> agents_to_toml(const std::vector<config::AgentConfig>& agents) {
    std::string out;
    // Checks the value before writing it, and names the key in the error so the user can find the
    // entry.
    auto text = [&](std::string_view key, const std::string& value) -> Status {
        if (!utf8::is_valid(value)) {
            return fail("agents: `" + std::string(key) + "` is not valid UTF-8, which TOML cannot hold");
        }
        out += std::string(key) + " = " + tomldoc::format_string(value) + "\n";
        return {};
    };
    auto optional = [&](std::string_view key, const std::optional<std::string>& value) -> Status {
        if (!value) return {};
        return text(key, *value);
    };
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const config::AgentConfig& a = agents[i];
        if (i > 0) out += "\n";
        out += "[[agents]]\n";
        // Each step runs only if the ones before it succeeded, so the first error is the one
        // returned. The order of these calls is the order of keys in the output.
        Status s = text("name", a.name);
        if (s) s = optional("hotkey", a.hotkey);
        if (s) s = optional("new_session_hotkey", a.new_session_hotkey);
        if (s) s = text("harness", a.harness);
        if (s) s = text("dir", a.dir);
        if (s) s = text("permissions", a.permissions);
        if (s) s = optional("command", a.command);
        // The list is built apart and added only when every argument is valid; "-v" and "x" give a
        // line of the form args = ["-v", "x"].
        if (s && !a.args.empty()) {
            std::string list = "[";
            for (std::size_t j = 0; j < a.args.size() && s; ++j) {
                if (!utf8::is_valid(a.args[j])) s = fail("agents: `args` holds text that is not valid UTF-8");
                if (j > 0) list += ", ";
                list += tomldoc::format_string(a.args[j]);
            }
            if (s) out += "args = " + list + "]\n";
        }
        if (s) s = optional("reply_instruction", a.reply_instruction);
        if (s) s = text("feedback", a.feedback);
        if (!s) return std::unexpected(s.error());
    }
    return out;
}

}  // namespace parlox::cli
