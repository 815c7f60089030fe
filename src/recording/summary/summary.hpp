#pragma once

// The summary road of a transcribed recording below the job queue: whether a
// summary may be asked for, the model calls (one per part of a long
// transcript, then one for the summary), and the write-back that keeps the
// result only for the transcript it was made from.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/types.hpp"
#include "recording/record.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::recording {

inline constexpr std::chrono::seconds kSummaryCallLimit{600};
inline constexpr std::string_view kSummaryFailurePrefix = "the summary was not made: ";

struct SummaryResult {
    std::string summary;  // Markdown
    std::optional<std::string> title;  // cleaned; only when the model may title
    std::optional<std::string> model;  // none for the too-short text

    bool operator==(const SummaryResult&) const = default;
};
// A result, or the failure text ("the summary was not made: ...").
using SummaryOutcome = std::expected<SummaryResult, std::string>;

// The record must be `done`.
Status check_summary_ready(const RecordingMeta& meta);
// What a user's request is refused on: not `done`, or no `[llm]` section.
Status require_summary_llm(const config::Config& config, const RecordingMeta& meta);

// The record, `done`, or none when the folder no longer holds one (the
// recording was deleted). Blocks.
Result<std::optional<RecordingMeta>> load_meta_for_summary(const std::filesystem::path& folder);

// Never fails otherwise: every error becomes the failure text. `env` is where
// the API key and proxy variables are read.
runtime::Task<SummaryOutcome> summarize_recording(const config::Config& config, const RecordingMeta& meta,
                                                  std::chrono::nanoseconds call_limit,
                                                  EnvLookup env = process_env_lookup());

// Writes the outcome into the record: the old failure notes go, the pending
// mark is cleared; a result fills the summary fields (and the title when the
// model may give it), a failure adds its note. `now`: when it was made.
void apply_summary(RecordingMeta& meta, const SummaryOutcome& outcome, bool stale, const Time& now);

// Re-reads the folder's record and, when it is still `done` with the
// snapshot's segments, applies the outcome (stale when the speakers' names
// changed), saves and renders it; none when the outcome was dropped. Blocks.
Result<std::optional<RecordingMeta>> store_summary(const std::filesystem::path& folder, const RecordingMeta& snapshot,
                                                   const SummaryOutcome& outcome, const Time& now);

}  // namespace parlox::recording
