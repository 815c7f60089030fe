#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::cli {

// "ggml-<name>.bin": "base.en" names the default model file.
std::string model_file_name(std::string_view model);
std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model);

// Where speech models are downloaded from: PARLOX_MODEL_BASE_URL when set and
// not empty (a mirror, or a test server), else the whisper.cpp repository.
inline constexpr std::string_view kDefaultModelBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
std::string model_base_url(const std::optional<std::string>& override_value);

struct ModelFileEntry {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    friend bool operator==(const ModelFileEntry&, const ModelFileEntry&) = default;
};
// The regular files ggml-*.bin in the models folder, by path; or the text
// that says why there are none ("~" for the home folder in it).
std::expected<std::vector<ModelFileEntry>, std::string> list_model_files(const std::filesystem::path& folder,
                                                                         const std::optional<std::filesystem::path>& home);

}  // namespace parlox::cli
