/*
 * Finds the folder of recordings by reading the configuration file directly. recording_store_root
 * derives the three paths it needs from the environment and hands them to recordings_folder, which
 * passes the raw `dir` setting, if there is one, to recording::recordings_root for the decision.
 */
#include "cli/recordings_folder.hpp"

#include <string>

#include "config/load.hpp"
#include "recording/store.hpp"
#include "tomldoc/parse.hpp"
#include "util/file_bytes.hpp"
#include "util/xdg.hpp"

namespace parlox::cli {

namespace {

// A failed step, from an unreadable file to a `dir` that is not a string, ends in nullopt, so a
// caller cannot tell a broken file from an unset key. The string is returned as written,
// untrimmed.
std::optional<std::string> configured_dir(const std::filesystem::path& config_file) {
    const auto text = read_file_bytes(config_file, config::kConfigFileLimit);
    if (!text) return std::nullopt;
    const auto table = tomldoc::parse_table(*text);
    if (!table) return std::nullopt;
    const auto section = table->find("recording");
    if (section == table->end() || !section->second.is_table()) return std::nullopt;
    const auto& recording = *section->second.as_table();
    const auto dir = recording.find("dir");
    if (dir == recording.end() || !dir->second.is_string()) return std::nullopt;
    return *dir->second.as_string();
}

}  // namespace

std::optional<std::filesystem::path> recordings_folder(const std::filesystem::path& config_file,
                                                       const std::optional<std::filesystem::path>& base_data,
                                                       const std::optional<std::filesystem::path>& home) {
    return recording::recordings_root(configured_dir(config_file), home, base_data);
}

std::optional<std::filesystem::path> recording_store_root(const EnvLookup& env) {
    return recordings_folder(config::config_path(env), xdg::data_home(env), xdg::home_dir(env));
}

}  // namespace parlox::cli
