#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace parlox::cli {

// "ggml-<name>.bin": "base.en" names the default model file.
std::string model_file_name(std::string_view model);
std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model);

}  // namespace parlox::cli
