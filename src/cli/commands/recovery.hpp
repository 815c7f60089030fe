// `parlox transcribe-recovery`: the daemon transcribes a saved recording.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

// The transcript on standard output and what became of the file on standard
// error (status 0), or the failure on standard error (status 1).
runtime::Task<int> run_command(cmd::TranscribeRecovery args, const CommandEnv& env);

// The `file` member of "transcribe-recovery": none for the newest, a path made
// absolute when it names one, a bare file name as given.
std::optional<std::string> recovery_file_argument(const std::optional<std::string>& file,
                                                  const std::filesystem::path& current_dir);

struct RecoveryReport {
    std::optional<std::string> text;  // printed on standard output when set
    std::string status;               // printed on standard error
    bool operator==(const RecoveryReport&) const = default;
};
RecoveryReport recovery_report(const std::string& text, const std::string& file, bool copied, bool removed);

}  // namespace parlox::cli
