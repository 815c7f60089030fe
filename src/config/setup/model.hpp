// The whisper.cpp models the setup wizard offers: the fixed catalogue, the
// names their files have, the size texts, the listing of the models folder,
// and the download of one model into it. The download blocks; it runs on a
// job thread of its own and reports through the function it is given.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlox::config::setup {

struct WhisperModel {
    std::string_view name;
    std::string_view description;
    std::uint64_t bytes = 0;
};

// The 13 models, smallest first; the wizard's model index points into it.
std::span<const WhisperModel> speech_model_catalogue();
inline constexpr std::size_t kModelCount = 13;
inline constexpr std::size_t kDefaultModelIndex = 2;  // base.en
std::optional<std::size_t> model_index(std::string_view name);

// "ggml-<name>.bin": "base.en" names the default model file.
std::string model_file_name(std::string_view model);
std::filesystem::path model_file_path(const std::filesystem::path& folder, std::string_view model);
// Where download `number` of this process writes until it is whole.
std::filesystem::path partial_model_path(const std::filesystem::path& folder, std::string_view model,
                                         std::uint64_t number);
// A process-wide download number, one more for each download started.
std::uint64_t next_download_number();

// Not empty, no leading ".", only ASCII letters, digits, "-", "." and "_".
bool is_model_name(std::string_view name);

// Decimal units: "78 MB", "1.5 GB", "1000 kB".
std::string size_text(std::uint64_t bytes);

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

// What a download reports: any number of Progress, then one Done or Failed
// (no message: cancelled).
namespace download_answer {
struct Done {
    std::string path;
    friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
    std::optional<std::string> message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Progress {
    std::optional<std::uint64_t> total;
    std::uint64_t bytes = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
}  // namespace download_answer
using DownloadAnswer = std::variant<download_answer::Done, download_answer::Failed, download_answer::Progress>;

struct ModelDownloadJob {
    std::string base;  // the repository's address
    std::string name;
    std::filesystem::path folder;
    std::uint64_t number = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::function<void(DownloadAnswer)> answer;
    // Takes the download out of the cancel registry, before the final answer.
    std::function<void()> unregister;
    // A CA bundle to trust instead of the system's: for tests only.
    std::optional<std::filesystem::path> ca_file;
};

// Fetches base + "/" + the model's file into the folder through its partial
// file, renamed only once whole, flushed and checked; nothing else is left
// behind on a failure or a cancel.
void model_download(const ModelDownloadJob& job);

}  // namespace parlox::config::setup
