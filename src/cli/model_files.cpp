/*
 * Names speech model files and lists the ones in a folder. list_model_files gives either a sorted
 * list with at least one entry or a sentence for the user, so callers need not handle an empty
 * list.
 */
#include "cli/model_files.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace parlox::cli {

std::string model_file_name(std::string_view model) { return "ggml-" + std::string(model) + ".bin"; }

std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model) {
    return folder / model_file_name(model);
}

// An override that is set but empty counts as not set.
std::string model_base_url(const std::optional<std::string>& override_value) {
    if (override_value && !override_value->empty()) return *override_value;
    return std::string(kDefaultModelBase);
}

namespace {

std::string shown_folder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home) {
    if (home && !home->empty()) {
        // Compares path components as text, without touching the disk. With home /home/me,
        // /home/me/models is shown as "~/models", while /home/me2 gives "../me2" and keeps its
        // full path.
        const auto rest = folder.lexically_relative(*home);
        if (!rest.empty() && *rest.begin() != "..") {
            return rest == "." ? std::string("~") : (std::filesystem::path("~") / rest).string();
        }
    }
    return folder.string();
}

}  // namespace

std::expected<std::vector<ModelFileEntry>, std::string> list_model_files(const std::filesystem::path& folder,
                                                                         const std::optional<std::filesystem::path>& home) {
    namespace fs = std::filesystem;
    const std::string shown = shown_folder(folder, home);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist yet gets a hint instead of an error.
    if (ec == std::errc::no_such_file_or_directory) {
        return std::unexpected("no models in " + shown + " yet: parlox setup downloads one");
    }
    if (ec) return std::unexpected("cannot read " + shown + ": " + os_error_text(ec.value()));
    std::vector<ModelFileEntry> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway ends the listing; the files found before it still count.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() < 5 || !name.starts_with("ggml-") || !name.ends_with(".bin")) continue;
        // Kept apart from `ec`, so a file that cannot be examined is skipped and the listing goes
        // on.
        std::error_code entry_ec;
        // Its own metadata: a link named like a model is not one.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec) || entry_ec) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        found.push_back({it->path(), size});
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(found.begin(), found.end(), [](const ModelFileEntry& a, const ModelFileEntry& b) { return a.path < b.path; });
    if (found.empty()) return std::unexpected("no ggml-*.bin in " + shown + ": parlox setup downloads one");
    return found;
}

}  // namespace parlox::cli
