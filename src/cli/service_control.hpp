// The user service as the command line drives it: where its file lives,
// pointing an installed unit at another daemon, installing one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_manager.hpp"
#include "service/unit_check.hpp"
#include "util/env.hpp"

namespace parlox::cli {

// systemd/user/parlox.service or rc/init.d/parlox in the configuration folder.
std::optional<std::filesystem::path> service_file_path(service::InitSystem init,
                                                       const EnvLookup& env = process_env_lookup());

// The daemon path as an ExecStart= word: double-quoted with systemd's
// specifier and variable characters doubled. A path with control characters
// or invalid UTF-8 is refused.
std::expected<std::string, std::string> quote_for_unit(std::string_view path);
// The daemon path as one shell word for the OpenRC script, single-quoted.
std::expected<std::string, std::string> quote_for_shell(std::string_view path);

// Every line starting with "ExecStart=" gets `quoted_daemon` as its program,
// keeping its prefix characters and arguments; line ends become "\n".
std::string repoint_unit_text(std::string_view unit, std::string_view quoted_daemon);

// Runs a program with arguments: none on success, else one line saying why.
using RunCommand = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args);

// Rewrites the unit (through a temporary file and a rename) to start
// `daemon`, then asks systemd to reload its units.
std::expected<void, std::string> repoint_service(const std::filesystem::path& unit, const std::filesystem::path& daemon,
                                                 const RunCommand& run = run_command_output);

std::string_view manager_name(service::InitSystem init);

}  // namespace parlox::cli

namespace parlox::cli {

// The service files, given the daemon's path already quoted for them.
std::string systemd_unit_text(std::string_view quoted_daemon);
std::string openrc_script_text(std::string_view quoted_daemon);

// Writes the service file for `daemon` (a temporary file in the same folder,
// then one rename; the OpenRC script executable). Returns the file's path.
std::expected<std::filesystem::path, std::string> install_service_file(service::InitSystem init,
                                                                       const std::filesystem::path& daemon,
                                                                       const EnvLookup& env = process_env_lookup());

}  // namespace parlox::cli

namespace parlox::cli {

// Where `which <name>` finds the program on PATH: its answer trimmed, or none
// when it fails, prints nothing or does not end within 2 s.
std::optional<std::filesystem::path> which_path(const std::string& name,
                                                const service::ServiceHost& host = service::default_host());

// `which <name>`'s answer (trimmed; empty when it succeeds printing nothing),
// or when `which` fails ~/.local/bin/<name>, the folder a per-user build
// installs into. The home folder comes from the host's environment.
std::string which_program(const std::string& name, const service::ServiceHost& host = service::default_host());

// Whether the service manager reports the service as running.
bool service_is_active(service::InitSystem init, const service::ServiceHost& host = service::default_host());

}  // namespace parlox::cli

namespace parlox::cli {

// An "ExecStart=" line's program and the rest, its prefix characters
// ("@", "-", ":", "+", "!") dropped; none for any other line.
struct ExecStart {
    std::string program;
    std::string rest;
    friend bool operator==(const ExecStart&, const ExecStart&) = default;
};
std::optional<ExecStart> parse_exec_start(std::string_view line);

using service::UnitExecCheck;
// `search` holds the service manager's program folders, for a unit program
// that is not an absolute path.
UnitExecCheck unit_exec_check(service::InitSystem init, const std::filesystem::path& unit,
                              const std::filesystem::path& expected, const std::optional<std::filesystem::path>& home,
                              const std::vector<std::filesystem::path>& search);

// The service manager's program folders: `systemd-path
// search-binaries-default` (2 s), else the four usual folders.
std::vector<std::filesystem::path> service_search_folders(const service::ServiceHost& host = service::default_host());

// The installed unit judged against the parloxd on PATH; not installed when
// there is no service file path, without running anything.
UnitExecCheck find_daemon_binary(service::InitSystem init, const service::ServiceHost& host = service::default_host());

}  // namespace parlox::cli
