// `parlox recording`: the subcommands that ask the daemon (start, stop,
// toggle, cancel, status, copy, retry, name, summarize, delete) and those
// that only read the recordings store (list, show, path), which work whether
// or not the daemon runs. The daemon is the store's only writer.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/cli_args.hpp"
#include "cli/command_env.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"

namespace parlox::cli {

runtime::Task<int> run_command(cmd::Recording args, const CommandEnv& env);

// Why a recording has no transcript to show, by its status.
std::string no_transcript_message(const recording::RecordingMeta& meta);

// Whether to delete: yes with `yes`; outside a terminal the refusal that
// names `--yes`; else the question on `out` and one line from `read_line`
// ("y" or "yes" in any case, blanks around it, is yes; anything else no).
using LineSource = std::function<std::expected<std::string, std::string>()>;
std::expected<bool, std::string> confirm_delete(bool yes, bool interactive, std::string_view question,
                                                std::string_view id, std::ostream& out, const LineSource& read_line);

// The `list` table's duration: "-" while running, else M:SS or H:MM:SS.
std::string list_duration(const recording::RecordingHeader& header);

}  // namespace parlox::cli
