#pragma once

// The four tools: blocking functions of the recordings folder and the
// decoded parameters that read the store afresh and write nothing. Each
// gives its result record or the one text that says why not. The forms
// with `now` take the current local time from the caller.

#include <filesystem>

#include "mcp/records.hpp"
#include "recording/record.hpp"

namespace parlox::mcp {

ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params);
ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       const recording::Time& now);

ToolResult<RecordingInfo> get_recording(const std::filesystem::path& root, const RecordingParams& params);

ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params);
ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            const recording::Time& now);

ToolResult<TranscriptOutput> get_transcript(const std::filesystem::path& root, const TranscriptParams& params);

}  // namespace parlox::mcp
