#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace parlox::testing {

// A Unix socket that takes connections into its backlog and never answers:
// a bus that hangs. Closing it resets the waiting connections.
class SilentSocket {
public:
    SilentSocket();
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // As a D-Bus address.
    std::string address() const { return "unix:path=" + path_.string(); }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace parlox::testing
