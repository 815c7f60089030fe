#pragma once

// A recording's options in its record: how a start fills them from the
// command's options and the settings, how a retry replaces them, and the
// checks and deadlines the commands share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "ipc/command.hpp"
#include "recording/record.hpp"

namespace parlox::recording {

inline constexpr std::size_t kMaxOthersLabelChars = 64;
inline constexpr std::string_view kDefaultOthersLabel = "Others";
inline constexpr std::uint32_t kMaxSpeakers = 20;

// The trimmed label for the system track's voices, or why it cannot be one.
std::expected<std::string, std::string> validate_others_label(std::string_view text);

// The command's options checked and in their normal form: the language
// codes, the others label, at most 20 speakers, the participants, and the
// speaker and name of a naming (an empty name clears it). The first refusal
// is the command's answer.
std::expected<ipc::RecordingOptions, std::string> apply_recording_options(ipc::RecordingOptions options);

// A new record with the start's options: each track's language from the
// options, else the settings for that track, else `[general] language`; the
// others label, "Others" unless given; `shared_mic` and `num_speakers` from
// the options, else the settings; the participants given, else none.
RecordingMeta new_recording_meta(std::string id, std::optional<std::string> title, Time started_at,
                                 const ipc::RecordingOptions& options, const config::Config& config);

// A retry's options over the stored ones: the languages, `shared_mic`,
// `num_speakers` and the participants, each only when given.
void apply_retry_options(RecordingMeta& meta, const ipc::RecordingOptions& options);

// When a wait for the network gives up: 24 hours after it began, in the
// local zone; none when the recording is not waiting.
std::optional<Time> network_wait_deadline(const RecordingMeta& meta);

}  // namespace parlox::recording
