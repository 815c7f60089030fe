#pragma once

// Shell stand-ins for the programs parloxd runs, written where a test puts
// them on parloxd's PATH.

#include <filesystem>
#include <string>

namespace parlox::testing {

// A systemd-run that finds no user manager, as on a machine without one:
// agent turns then start directly.
inline constexpr const char* kNoUserBusSystemdRun = R"(#!/bin/sh
echo "Failed to connect to bus: No medium found" >&2
exit 1
)";

// Writes `text` as an executable file (mode 0755), its folder made first.
void write_program(const std::filesystem::path& path, const std::string& text);

}  // namespace parlox::testing
