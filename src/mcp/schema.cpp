/*
 * Holds the argument and result records of the four tools as constant tables, with one lookup as
 * the only code. Each FieldSpec array becomes the field list of a RecordSpec near the end, which
 * adds the name, the description and whether the record is a tool's arguments. server.cpp pairs an
 * argument and a result record for each tool, and schema_json.cpp turns them into JSON Schemas. A
 * row that nests another record holds only its name, which find_record resolves, so the row and
 * the nested RecordSpec must spell it alike.
 */
#include "mcp/schema.hpp"

#include <array>

namespace parlox::mcp {

namespace {

using K = FieldKind;

// Shared by the `id` rows of get_recording and get_transcript, so both tools describe a reference
// in the same words.
constexpr std::string_view kRecordingReference = "The recording: a full id, a unique prefix of one, or \"last\".";

// All four rows are optional, so the published schema has no "required" at all and each field
// defaults to null. The range 1 to 100 stands only in the text: for a U32 the schema itself says
// no more than "minimum" 0. result_limit is where the default and the range are applied.
constexpr std::array kListParamsFields{
    FieldSpec{"since", K::Text, true,
              "Only recordings that started at or after this: a date (2026-10-19), \"today\",\n\"yesterday\", "
              "\"YYYY-MM-DD HH:MM\", or an RFC 3339 time."},
    FieldSpec{"until", K::Text, true,
              "Only recordings that started before this, in the same forms; a date includes its\nwhole day."},
    FieldSpec{"query", K::Text, true, "Only recordings whose title or id holds this text, case aside."},
    FieldSpec{"limit", K::U32, true, "How many recordings to return, newest first: 1 to 100, default 20."},
};

// The empty description in the first row only fills its position, so that the last value lands in
// `record`. The text of a nested record comes from its own RecordSpec instead.
constexpr std::array kListOutputFields{
    FieldSpec{"recordings", K::RecordList, false, {}, "ListedRecording"},
    FieldSpec{"more", K::Flag, false, "More recordings match than were returned."},
};

// Row order shows in the schema's "required" array: here id, title, started_at, status, speakers,
// has_summary. duration_s is left out of it, being optional, and gets the type ["integer",
// "null"].
constexpr std::array kListedRecordingFields{
    FieldSpec{"id", K::Text},
    FieldSpec{"title", K::Text},
    FieldSpec{"started_at", K::Text, false, "RFC 3339."},
    FieldSpec{"duration_s", K::U64, true, "`None` while it records."},
    FieldSpec{"status", K::Text, false, "recording, processing, done, failed or waiting (for the network)."},
    FieldSpec{"speakers", K::TextList, false, "The names of the speakers who have a line in the transcript."},
    FieldSpec{"has_summary", K::Flag, false, "It has a summary (\"Too short to summarize.\" does not count)."},
};

constexpr std::array kRecordingParamsFields{
    FieldSpec{"id", K::Text, false, kRecordingReference},
};

// The one table that nests two records: SpeakerInfo as the items of a list and RecordingFiles as a
// single object. Both end up under "$defs" of this record's schema. Neither row may be optional,
// because a reference has no "type" that null could be added to.
constexpr std::array kRecordingInfoFields{
    FieldSpec{"id", K::Text},
    FieldSpec{"title", K::Text},
    FieldSpec{"title_source", K::Text, false,
              "user (given by the user), default (none given) or llm (made with the summary)."},
    FieldSpec{"status", K::Text},
    FieldSpec{"error", K::Text, true, "Why it failed, or the last network error while it waits."},
    FieldSpec{"started_at", K::Text},
    FieldSpec{"ended_at", K::Text, true},
    FieldSpec{"duration_s", K::U64, true},
    FieldSpec{"mic_language", K::Text, true},
    FieldSpec{"system_language", K::Text, true},
    FieldSpec{"speakers", K::RecordList, false, {}, "SpeakerInfo"},
    FieldSpec{"participants", K::TextList, false, "Who the user said the recording is with."},
    FieldSpec{"summary", K::Text, true, "The summary, in Markdown (none when too short to summarize)."},
    FieldSpec{"summary_stale", K::Flag, false,
              "The summary was made before the transcript or the speaker names\nlast changed."},
    FieldSpec{"summarized_at", K::Text, true},
    FieldSpec{"transcript_lines", K::Uint, false, "Lines get_transcript pages through."},
    FieldSpec{"backend", K::Text, true},
    FieldSpec{"model", K::Text, true},
    FieldSpec{"notes", K::TextList, false, "Notes from processing, such as a track that was missing."},
    FieldSpec{"files", K::Record, false, {}, "RecordingFiles"},
};

// The description is one string in three pieces; the newline inside it reaches the client as
// written.
constexpr std::array kSpeakerInfoFields{
    FieldSpec{"id", K::Text, false,
              "me (the user's mic), others (the system audio as one voice), S1, S2, ... (voices on the\nsystem "
              "audio), M1, M2, ... (voices on a shared mic)."},
    FieldSpec{"name", K::Text},
    FieldSpec{"source", K::Text, false, "How the name was found: user, self, with, llm, last, channel or none."},
    FieldSpec{"talk_s", K::U64, false, "Seconds of talk in the transcript."},
    FieldSpec{"track", K::Text, true, "mic or system."},
};

// Only `transcript` can be null. `audio` is a list and so is not optional: no tracks means an
// empty list, not null.
constexpr std::array kRecordingFilesFields{
    FieldSpec{"dir", K::Text},
    FieldSpec{"recording_json", K::Text},
    FieldSpec{"transcript", K::Text, true, "The Markdown transcript, once written."},
    FieldSpec{"audio", K::TextList, false, "The audio tracks still on disk."},
};

// `query` is the only required argument. The other two may be left out or given as null.
constexpr std::array kSearchParamsFields{
    FieldSpec{"query", K::Text, false, "The text to find, case aside."},
    FieldSpec{"since", K::Text, true, "Only recordings that started at or after this, as in list_recordings."},
    FieldSpec{"limit", K::U32, true, "At most this many hits: 1 to 100, default 20."},
};

constexpr std::array kSearchOutputFields{
    FieldSpec{"hits", K::RecordList, false, {}, "SearchHit"},
    FieldSpec{"truncated", K::Flag, false, "The search stopped at the limit: there are more hits."},
};

// `time`, `speaker` and `offset` are optional because only a transcript hit has a line to take
// them from; title and summary hits have none.
constexpr std::array kSearchHitFields{
    FieldSpec{"id", K::Text},
    FieldSpec{"title", K::Text},
    FieldSpec{"started_at", K::Text},
    FieldSpec{"field", K::Text, false, "Where it matched: title, summary or transcript."},
    FieldSpec{"time", K::Text, true, "HH:MM:SS into the recording (transcript hits)."},
    FieldSpec{"speaker", K::Text, true, "The speaker's name (transcript hits)."},
    FieldSpec{"offset", K::Uint, true, "The line offset for get_transcript (transcript hits)."},
    FieldSpec{"snippet", K::Text},
};

// The defaults named in the texts (0 and 20000) are what the tool does with a missing value. The
// schema's own "default" for these rows is null, since that is what field_schema writes for an
// optional argument.
constexpr std::array kTranscriptParamsFields{
    FieldSpec{"id", K::Text, false, kRecordingReference},
    FieldSpec{"offset", K::U32, true, "The line to start from (next_offset of the last call), default 0."},
    FieldSpec{"max_chars", K::U32, true, "At most this many characters: 2000 to 100000, default 20000."},
    FieldSpec{"start_ms", K::U64, true, "Only lines that end after this, in milliseconds from the start."},
    FieldSpec{"end_ms", K::U64, true, "Only lines that start before this, in milliseconds from the start."},
    FieldSpec{"speaker", K::Text, true,
              "Only this speaker's lines: an id (S2), \"Speaker 2\", or the speaker's name."},
};

// A null `next_offset` is the end of paging: no matching line is left. Otherwise the client passes
// it back as `offset`.
constexpr std::array kTranscriptOutputFields{
    FieldSpec{"id", K::Text},
    FieldSpec{"title", K::Text},
    FieldSpec{"status", K::Text},
    FieldSpec{"total_lines", K::Uint, false, "Lines in the whole transcript."},
    FieldSpec{"offset", K::Uint, false, "The first line looked at."},
    FieldSpec{"returned", K::Uint, false, "Lines returned."},
    FieldSpec{"next_offset", K::Uint, true, "The offset to ask for next, when lines that match are left."},
    FieldSpec{"transcript", K::Text, false, "\"[HH:MM:SS] Name: text\" lines."},
};

}  // namespace

// The header declares these extern, which gives the const objects external linkage. constinit
// makes the build fail if one would need run-time initialization, so they are ready before any
// dynamic initializer runs. The third value is true for arguments and adds "default": null to
// optional fields. published_schema caches by the address of these objects, so pass the objects
// themselves, not copies.
constinit const RecordSpec kListParams{"ListParams", "`list_recordings` parameters.", true, kListParamsFields};
constinit const RecordSpec kListOutput{"ListOutput", "`list_recordings` result.", false, kListOutputFields};
constinit const RecordSpec kListedRecording{"ListedRecording", "One recording in `list_recordings`.", false,
                                  kListedRecordingFields};
constinit const RecordSpec kRecordingParams{"RecordingParams", "`get_recording` parameters.", true, kRecordingParamsFields};
constinit const RecordSpec kRecordingInfo{"RecordingInfo", "`get_recording` result.", false, kRecordingInfoFields};
constinit const RecordSpec kSpeakerInfo{"SpeakerInfo", "A speaker in `get_recording`.", false, kSpeakerInfoFields};
constinit const RecordSpec kRecordingFiles{"RecordingFiles", "The files of a recording.", false, kRecordingFilesFields};
constinit const RecordSpec kSearchParams{"SearchParams", "`search_transcripts` parameters.", true, kSearchParamsFields};
constinit const RecordSpec kSearchOutput{"SearchOutput", "`search_transcripts` result.", false, kSearchOutputFields};
constinit const RecordSpec kSearchHit{"SearchHit", "One `search_transcripts` hit.", false, kSearchHitFields};
constinit const RecordSpec kTranscriptParams{"TranscriptParams", "`get_transcript` parameters.", true, kTranscriptParamsFields};
constinit const RecordSpec kTranscriptOutput{"TranscriptOutput", "`get_transcript` result.", false, kTranscriptOutputFields};

const RecordSpec* find_record(std::string_view name) {
    // These four are the records that some row names in its `record` column. A new nested record
    // must be added here too: otherwise object_schema gets null, skips the definition and leaves a
    // "$ref" that points at nothing.
    for (const RecordSpec* r : {&kListedRecording, &kSpeakerInfo, &kRecordingFiles, &kSearchHit}) {
        if (r->name == name) return r;
    }
    return nullptr;
}

}  // namespace parlox::mcp
