#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace parlox {

// The whole file as it is on disk, any bytes; the system's error otherwise.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);
// The same from an open descriptor, from its current offset to the end.
std::expected<std::string, std::error_code> read_fd_bytes(int fd);

// A path as a message shows it: its bytes, what is not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace parlox
