#pragma once

// The four tools: blocking functions of the recordings folder and the
// decoded parameters that read the store and write nothing. Each gives its
// result record or the one text that says why not. The forms with `now`
// take the current local time from the caller. `headers` is the listing
// cache the calls of one server share: a recording's key and header are read
// again only when its `recording.json` is another file or has changed
// (without it, every call reads them afresh). A listing reads each record's
// key from the head of its file and the header only of the recordings it
// returns. A full record is read afresh by every call that needs one.

#include <filesystem>

#include "mcp/records.hpp"
#include "recording/record.hpp"

namespace parlox::recording {
class HeaderCache;
}

namespace parlox::mcp {

class TranscriptWords;
class RecordingDetailsCache;

ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       recording::HeaderCache* headers = nullptr);
ToolResult<ListOutput> list_recordings(const std::filesystem::path& root, const ListParams& params,
                                       const recording::Time& now, recording::HeaderCache* headers = nullptr);

// Reads the one record once, its transcript only counted; with `details`,
// a record asked for by its folder's name is read again only when it changed.
ToolResult<RecordingInfo> get_recording(const std::filesystem::path& root, const RecordingParams& params,
                                        recording::HeaderCache* headers = nullptr, RecordingDetailsCache* details = nullptr);

// With `words`, a transcript's words are read again only when its record
// changed; only a record whose words hold the query is read whole.
ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            recording::HeaderCache* headers = nullptr, TranscriptWords* words = nullptr);
ToolResult<SearchOutput> search_transcripts(const std::filesystem::path& root, const SearchParams& params,
                                            const recording::Time& now, recording::HeaderCache* headers = nullptr,
                                            TranscriptWords* words = nullptr);

ToolResult<TranscriptOutput> get_transcript(const std::filesystem::path& root, const TranscriptParams& params,
                                            recording::HeaderCache* headers = nullptr);

}  // namespace parlox::mcp
