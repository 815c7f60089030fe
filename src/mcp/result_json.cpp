/*
 * Builds the JSON form of each tool's result. The public to_json overloads write the outer object
 * and hand nested records to small helpers, lists of records going through array_of and optional
 * values through nullable. Nothing is left out when empty, so a reader finds the same keys in
 * every result of one kind.
 */
#include "mcp/result_json.hpp"

namespace parlox::mcp {

namespace {

using Json = nlohmann::json;

template <typename T>
Json nullable(const std::optional<T>& v) {
    // Both branches are spelled as Json because the conditional operator needs a common type, and
    // a plain value and nullptr have none.
    return v ? Json(*v) : Json(nullptr);
}

Json listed(const ListedRecording& r) {
    // nlohmann reads a braced list whose elements are all pairs starting with a string as an
    // object, so each entry must keep the form of a key and one value.
    return Json{{"id", r.id},
                {"title", r.title},
                {"started_at", r.started_at},
                {"duration_s", nullable(r.duration_s)},
                {"status", r.status},
                {"speakers", r.speakers},
                {"has_summary", r.has_summary}};
}

Json speaker(const SpeakerInfo& s) {
    return Json{{"id", s.id}, {"name", s.name}, {"source", s.source}, {"talk_s", s.talk_s}, {"track", nullable(s.track)}};
}

Json files(const RecordingFiles& f) {
    return Json{{"dir", f.dir},
                {"recording_json", f.recording_json},
                {"transcript", nullable(f.transcript)},
                {"audio", f.audio}};
}

Json hit(const SearchHit& h) {
    return Json{{"id", h.id},
                {"title", h.title},
                {"started_at", h.started_at},
                {"field", h.field},
                {"time", nullable(h.time)},
                {"speaker", nullable(h.speaker)},
                {"offset", nullable(h.offset)},
                {"snippet", h.snippet}};
}

// F is deduced from the function name passed in, which works because listed, speaker and hit are
// not overloaded.
template <typename T, typename F>
Json array_of(const std::vector<T>& items, F one) {
    // Starts as an explicit array: a default Json is null, and an empty vector would then be
    // written as null instead of [].
    Json a = Json::array();
    for (const T& item : items) a.push_back(one(item));
    return a;
}

}  // namespace

Json to_json(const ListOutput& out) {
    return Json{{"recordings", array_of(out.recordings, listed)}, {"more", out.more}};
}

// The string lists convert by themselves, but speakers holds records nlohmann has no conversion
// for, so they go through array_of.
Json to_json(const RecordingInfo& i) {
    return Json{{"id", i.id},
                {"title", i.title},
                {"title_source", i.title_source},
                {"status", i.status},
                {"error", nullable(i.error)},
                {"started_at", i.started_at},
                {"ended_at", nullable(i.ended_at)},
                {"duration_s", nullable(i.duration_s)},
                {"mic_language", nullable(i.mic_language)},
                {"system_language", nullable(i.system_language)},
                {"speakers", array_of(i.speakers, speaker)},
                {"participants", i.participants},
                {"summary", nullable(i.summary)},
                {"summary_stale", i.summary_stale},
                {"summarized_at", nullable(i.summarized_at)},
                {"transcript_lines", i.transcript_lines},
                {"backend", nullable(i.backend)},
                {"model", nullable(i.model)},
                {"notes", i.notes},
                {"files", files(i.files)}};
}

Json to_json(const SearchOutput& out) { return Json{{"hits", array_of(out.hits, hit)}, {"truncated", out.truncated}}; }

// next_offset is the one value here that can be null; the other numbers are written even when 0.
Json to_json(const TranscriptOutput& o) {
    return Json{{"id", o.id},
                {"title", o.title},
                {"status", o.status},
                {"total_lines", o.total_lines},
                {"offset", o.offset},
                {"returned", o.returned},
                {"next_offset", nullable(o.next_offset)},
                {"transcript", o.transcript}};
}

}  // namespace parlox::mcp
