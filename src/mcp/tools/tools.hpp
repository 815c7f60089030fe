#pragma once

// The four tools: blocking functions of the recordings folder and the
// decoded parameters that read the store and write nothing. Each gives its
// result record or the one text that says why not. The forms with `now`
// take the current local time from the caller. `headers` is the listing
// cache the calls of one server share: a recording's key and header are read
// again only when its `recording.json` is another file or has changed
// (without it, every call reads them afresh). A listing reads each record's
// key from the head of its file and the header only of the recordings it
// returns. Full records are read afresh by every call.

#include <filesystem>

#include "mcp/records.hpp"
#include "recording/record.hpp"

namespace parlox::recording {
class HeaderCache;
}

namespace parlox::mcp {

ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       recording::HeaderCache* headers = nullptr);
ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       const recording::Time& now, recording::HeaderCache* headers = nullptr);

// Reads the one record once, its transcript only counted.
ToolResult<RecordingInfo> get_recording(const std::filesystem::path& root, const RecordingParams& params,
                                        recording::HeaderCache* headers = nullptr);

ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            recording::HeaderCache* headers = nullptr);
ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            const recording::Time& now, recording::HeaderCache* headers = nullptr);

ToolResult<TranscriptOutput> get_transcript(const std::filesystem::path& root, const TranscriptParams& params,
                                            recording::HeaderCache* headers = nullptr);

}  // namespace parlox::mcp
