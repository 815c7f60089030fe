#include "cli/model_files.hpp"

namespace parlox::cli {

std::string model_file_name(std::string_view model) { return "ggml-" + std::string(model) + ".bin"; }

std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model) {
    return folder / model_file_name(model);
}

}  // namespace parlox::cli
