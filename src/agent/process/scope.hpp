#pragma once

// What every agent back end shares when it starts a coding-agent program: the
// systemd-run words that put the child into a transient scope of its own, the
// reading of a failed systemd-run, the inherited variables no agent child
// gets, whether the daemon runs inside a service, one word quoted for a
// shell, and two fields of /proc/<pid>/stat. Nothing here starts a process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::agent {

// systemd-run's arguments (the program name not included): "--user --scope
// --quiet --collect", then "--expand-environment=no" when `expand_flag`,
// "--unit=<unit>" when given, "--", the program and its arguments. Never
// quoted: they go to the OS as separate words.
std::vector<std::string> scope_command(const std::optional<std::string>& unit, bool expand_flag,
                                       std::string_view program, const std::vector<std::string>& args);

// A systemd-run older than 254 refusing "--expand-environment": it failed,
// printed nothing, and its first non-blank stderr line says so.
bool is_expand_environment_error(bool success, std::string_view out, std::string_view err);
// systemd-run's own start failure (no user bus, no transient scope, no such
// executable), as opposed to a failure of the program inside the scope.
bool is_scope_start_failure(bool success, std::string_view out, std::string_view err);

// The markers of an enclosing Claude Code session and the daemon's own
// PARLOX_ variables, which no agent child inherits.
bool is_claude_env_var(std::string_view name);

// Whether this daemon runs inside a systemd service unit; asked once per
// process and kept.
bool runs_inside_service();
// The text of /proc/self/cgroup names a service as its last component.
bool is_service_cgroup(std::string_view text);

// One word for a POSIX shell: unchanged when it is plainly safe, else in
// single quotes ('' for the empty word).
std::string shell_quote(std::string_view word);

// Field 22 (the start time in clock ticks since boot) and field 3 (the
// state) of a /proc/<pid>/stat text; the command name may hold ") ".
std::optional<std::uint64_t> proc_stat_start_time(std::string_view stat);
std::optional<char> proc_stat_state(std::string_view stat);

}  // namespace parlox::agent
