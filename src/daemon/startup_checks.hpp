#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "util/env.hpp"

namespace parlox::daemon {

// Opens the device for writing and logs whether typing through it can work.
void check_uinput_access(const std::filesystem::path& device = "/dev/uinput");

// Reads and writes of the daemon's own environment; tests give a map instead.
// Logs the validation of the loaded configuration (missing keys are errors
// here) and whether any transcription back end is usable. Never fails.
void check_startup_config(const config::Config& config, const EnvLookup& env = process_env_lookup());

struct ProcessEnvironment {
    // Set means present with a value that is valid UTF-8 (empty counts).
    std::function<bool(const std::string& name)> is_set;
    std::function<void(const std::string& name, const std::string& value)> set;
    static ProcessEnvironment real();
};

struct DisplayEnvironmentOptions {
    std::string systemctl = "systemctl";
    std::chrono::milliseconds call_timeout = std::chrono::seconds(5);
    std::filesystem::path run_root = "/run";
    // Waits after attempts 1 to 9; the tenth attempt is the last.
    std::vector<std::chrono::milliseconds> delays = default_delays();
    std::function<void(std::chrono::milliseconds)> sleep;  // none: this thread sleeps, until `stop`
    // Ends the wait early: the daemon is stopping.
    std::stop_token stop;
    ProcessEnvironment env = ProcessEnvironment::real();

    static std::vector<std::chrono::milliseconds> default_delays();
};

// Copies the display and session variables the user manager knows and we lack;
// the names it set when a display variable is there afterwards.
std::optional<std::string> import_session_environment(const DisplayEnvironmentOptions& options);

// A daemon started by the user manager may come up before the session has
// exported its display; poll the manager for a while. Never fails.
void wait_for_display_environment(const DisplayEnvironmentOptions& options);

}  // namespace parlox::daemon
