// Test helpers shared by the corpus and differential tests: the toml-test
// corpus location, its tagged JSON form, and a Python tomllib child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tomldoc/value.hpp"

namespace tomldoc::testing {

inline constexpr const char* corpus_package = "golang-github-burntsushi-toml-dev";

// The toml-test "tests" folder, or nothing when the package is missing.
std::optional<std::filesystem::path> corpus_dir();

// Files under `dir` with the extension, sorted by path.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir, const std::string& ext);

std::string read_file(const std::filesystem::path& path);

// Compares a value with toml-test's tagged JSON ({"type": "integer",
// "value": "1"}, objects for tables, lists for arrays). Returns "" when they
// match, else where and how they differ. `micro` compares the fractions of
// times to microseconds only (what Python keeps).
std::string compare_tagged(const Value& actual, const nlohmann::json& expected, bool micro = false);

struct ChildResult {
    int exit_status = -1;  // -1: did not exit normally (or timed out)
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv (no shell) with a time limit; the child is killed by its id
// when it runs over.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds limit);

// Whether `python3 -c "import tomllib"` works here.
bool python_tomllib_available();

// Parses each file with Python's tomllib. Each result is {"ok": tagged} or
// {"error": message}, in the order of `files`.
std::optional<std::vector<nlohmann::json>> python_parse_files(const std::vector<std::filesystem::path>& files,
                                                              std::string* failure);

}  // namespace tomldoc::testing
