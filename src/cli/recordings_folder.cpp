#include "cli/recordings_folder.hpp"

#include <fstream>
#include <sstream>

#include "tomldoc/parse.hpp"
#include "util/utf8.hpp"

namespace parlox::cli {

std::filesystem::path recordings_folder(const std::filesystem::path& config_file,
                                        const std::filesystem::path& base_data,
                                        const std::optional<std::filesystem::path>& home) {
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
    if (home && trimmed.starts_with("~/")) return *home / trimmed.substr(2);
    return std::filesystem::path(trimmed);
}

}  // namespace parlox::cli
