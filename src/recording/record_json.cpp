/*
 * Turns the text of a recording's record into structs and back. Reading is streamed: read_record
 * matches the keys of an object against a FieldSpec table and calls back with the field's index,
 * and a switch on that index reads the value into the struct, so table positions and case numbers
 * must agree. The full record and the header share take_member, the header translating its indexes
 * to the full table first. parse_recording_key reads just the start of the text and stops once it
 * has three members. Writing follows the order of kMetaFields, which puts those three ahead of the
 * transcript.
 */
#include "recording/record_json.hpp"

#include <algorithm>
#include <type_traits>

#include "recording/json_parts.hpp"

namespace parlox::recording {

namespace {

using namespace parts;
namespace rec = json::record;
using json::Value;
using json::stream::FieldSpec;
using json::stream::read_record;

// ---------------------------------------------------------------- nested records

constexpr FieldSpec kQualityFields[] = {{"vad"},     {"speech_dbfs"},  {"noise_dbfs"},   {"snr_db"},  {"clipped"},
                                        {"dc_offset"}, {"speech_share"}, {"echo_path_db"}, {"warnings"}};

// The index is the position in kQualityFields: "clipped" stands at 4 and goes to case 4. The
// default case takes the last field, warnings, so a field appended to the table without a case of
// its own would be read as warnings. The other readers below are built the same way.
Failure read_quality(Reader& r, TrackQuality& q) {
    return read_record(r, "struct TrackQuality", kQualityFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_string(rr, q.vad);
            case 1: return read_opt_level(rr, q.speech_dbfs);
            case 2: return read_opt_level(rr, q.noise_dbfs);
            case 3: return read_opt_level(rr, q.snr_db);
            case 4: return read_level(rr, q.clipped);
            case 5: return read_level(rr, q.dc_offset);
            case 6: return read_level(rr, q.speech_share);
            case 7: return read_opt_level(rr, q.echo_path_db);
            default: return read_string_list(rr, q.warnings);
        }
    });
}

constexpr FieldSpec kTrackFields[] = {{"kind", true},      {"file", true},    {"device", true},
                                      {"offset_ms", true}, {"samples", true}, {"quality"}};

// The nested quality goes through read_quality, which also serves a TrackQuality text on its own,
// so both places accept the same form.
Failure read_track(Reader& r, TrackMeta& t) {
    return read_record(r, "struct TrackMeta", kTrackFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_enum(rr, t.kind);
            case 1: return read_string(rr, t.file);
            case 2: return read_string(rr, t.device);
            // Signed, unlike the sample count below, because a track's first sample may come
            // before `started_at`.
            case 3: return read_i64(rr, t.offset_ms);
            case 4: return read_u64(rr, t.samples);
            default: return json::stream::read_optional(rr, t.quality, read_quality);
        }
    });
}

constexpr FieldSpec kSpeakerFields[] = {{"id", true}, {"name", true}, {"source", true}, {"evidence"},
                                        {"talk_ms"},  {"channel"},    {"minor"}};

// Members absent from the text leave the struct's defaults in place: talk_ms 0, no channel, minor
// false. write_speaker relies on this when it leaves out a false minor.
Failure read_speaker(Reader& r, Speaker& s) {
    return read_record(r, "struct Speaker", kSpeakerFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_string(rr, s.id);
            case 1: return read_string(rr, s.name);
            case 2: return read_string(rr, s.source);
            case 3: return read_opt_string(rr, s.evidence);
            case 4: return read_u64(rr, s.talk_ms);
            case 5: return read_opt_enum(rr, s.channel);
            default: return read_bool(rr, s.minor);
        }
    });
}

constexpr FieldSpec kTranscriptSegmentFields[] = {
    {"start_ms", true}, {"end_ms", true}, {"speaker", true}, {"channel", true}, {"text", true}};

// Shared by the list read in take_member, the pass-through read in read_meta_passing_segments and
// parse_record, so a change of the segment's form here reaches all three.
Failure read_transcript_segment(Reader& r, TranscriptSegment& s) {
    return read_record(r, "struct TranscriptSegment", kTranscriptSegmentFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_u64(rr, s.start_ms);
            case 1: return read_u64(rr, s.end_ms);
            case 2: return read_string(rr, s.speaker);
            case 3: return read_enum(rr, s.channel);
            default: return read_string(rr, s.text);
        }
    });
}

// Describes the same segment objects as kTranscriptSegmentFields but names one member. The header
// read therefore depends on read_record passing over keys that have no entry, such as "text".
constexpr FieldSpec kSegmentSpeakerFields[] = {{"speaker", true}};

Failure read_segment_speaker(Reader& r, SegmentSpeaker& s) {
    return read_record(r, "struct SegmentSpeaker", kSegmentSpeakerFields,
                       [&](std::size_t, Reader& rr) { return read_string(rr, s.speaker); });
}

constexpr FieldSpec kNetworkWaitFields[] = {{"since", true}, {"attempts", true}, {"last_attempt_at", true}};

// The attempts read here belong to the wait and are separate from the record's own "attempts",
// which is field 25 of kMetaFields.
Failure read_network_wait(Reader& r, NetworkWait& w) {
    return read_record(r, "struct NetworkWait", kNetworkWaitFields, [&](std::size_t i, Reader& rr) -> Failure {
        switch (i) {
            case 0: return read_time(rr, w.since);
            case 1: return read_u32(rr, w.attempts);
            default: return read_time(rr, w.last_attempt_at);
        }
    });
}

// VoiceAnchor and SpeakerNameEntry are read from a value taken whole: an
// entry is an untagged choice between a string and an object, so it is
// buffered first and tried against both forms (serde's untagged enum).

rec::Decoded<TrackChannel> channel_of(const Value& v) {
    // Built on the first call and kept. Both calls give a span over the same static array, so
    // begin and end belong together. The index found in the list is the enum's value, "system"
    // giving 1, which is TrackChannel::System; this holds as long as kChannels keeps the enum's
    // order.
    static const std::vector<std::string_view> names(wire_names<TrackChannel>().begin(), wire_names<TrackChannel>().end());
    auto index = rec::read_enum(kCtx, v, names);
    if (!index) return std::unexpected(index.error());
    return static_cast<TrackChannel>(*index);
}

// Each field is tied to a member of `a`, which take_record fills through it, so `a` has to exist
// before the fields are built and stay until the call is done.
rec::Decoded<VoiceAnchor> anchor_of(const Value& v) {
    VoiceAnchor a;
    std::vector<rec::Field> fields;
    fields.push_back({"channel", true, rec::into(a.channel, channel_of)});
    fields.push_back({"first_ms", true, rec::into(a.first_ms, [](const Value& x) { return rec::read_u64(kCtx, x); })});
    // Here a returned value is the error and an empty result means success, the reverse of
    // Decoded.
    if (auto e = rec::take_record(kCtx, v, "struct VoiceAnchor", fields)) return std::unexpected(std::move(*e));
    return a;
}

// Tries the forms in turn: a string "Guest" gives that name without an anchor, an object needs a
// name and may hold an anchor, and other kinds of value give nullopt. The cause of a failure is
// dropped, since speaker_name_entry_of reports one message for the whole choice.
std::optional<SpeakerNameEntry> name_entry_of(const Value& v) {
    if (v.is_string()) return SpeakerNameEntry{v.as_string(), std::nullopt};
    if (!v.is_object()) return std::nullopt;
    SpeakerNameEntry entry;
    std::vector<rec::Field> fields;
    fields.push_back({"name", true, rec::into(entry.name, [](const Value& x) { return rec::read_string(kCtx, x); })});
    fields.push_back({"anchor", false, rec::into(entry.anchor, [](const Value& x) -> rec::Decoded<std::optional<VoiceAnchor>> {
                          // This nullopt is a success holding an empty anchor, not an error: the
                          // expected wraps the optional. A null anchor thus ends like an absent
                          // one.
                          if (x.is_null()) return std::nullopt;
                          auto a = anchor_of(x);
                          if (!a) return std::unexpected(a.error());
                          return *a;
                      })});
    // An error from anchor_of also ends up here, so a malformed anchor rejects the whole entry and
    // not just its anchor.
    if (rec::take_fields(kCtx, rec::members_of(v), fields, v.end())) return std::nullopt;
    return entry;
}

// Turns "neither form fits" into an error placed at the end of the value, as no single member can
// be blamed.
rec::Decoded<SpeakerNameEntry> speaker_name_entry_of(const Value& v) {
    auto entry = name_entry_of(v);
    if (!entry) return std::unexpected(json::Error(std::string(kSpeakerNameEntryMismatch), v.end()));
    return std::move(*entry);
}

// Joins the two styles of reading: the decoder needs a buffered Value, while the map reader around
// it works on the stream.
Failure read_speaker_name_entry(Reader& r, SpeakerNameEntry& out) {
    return json::stream::read_value(r, out, speaker_name_entry_of);
}

// An object of entries; a key given twice keeps the later value.
Failure read_speaker_names(Reader& r, std::map<std::string, SpeakerNameEntry>& out) {
    // Earlier contents must not mix with those of this object. The text's order of keys is not
    // kept: the map sorts by bytes, so "S10" comes before "S2" when the record is written again.
    out.clear();
    return json::stream::read_map(r, [&](const std::string& key, Reader& rr) -> Failure {
        SpeakerNameEntry entry;
        // The entry is read in full before it is stored, so a failed one does not reach the map.
        if (auto e = read_speaker_name_entry(rr, entry)) return e;
        out.insert_or_assign(key, std::move(entry));
        return std::nullopt;
    });
}

// ---------------------------------------------------------------- the record

constexpr FieldSpec kMetaFields[] = {
    {"version", true}, {"id", true},     {"title"},           {"title_source"}, {"status", true},
    {"started_at", true}, {"ended_at"},  {"end_reason"},      {"sample_rate", true},
    {"tracks"},        {"mic_language"}, {"system_language"}, {"others_label"}, {"shared_mic"},
    {"num_speakers"},  {"participants"}, {"speaker_names"},   {"diarization"},  {"backend"},
    {"model"},         {"speakers"},     {"segments"},        {"errors"},       {"error"},
    {"audio_deleted"}, {"attempts"},     {"network_wait"},    {"summary"},      {"summary_model"},
    {"summarized_at"}, {"summary_stale"}, {"summary_pending"}};
// The case numbers in take_member, the entries of kHeaderInMeta and the 21 in
// read_meta_passing_segments all count positions in this table. The assert notices a changed
// length but not two fields that swapped places, so a new field is least disruptive at the end.
static_assert(std::size(kMetaFields) == 32);

constexpr FieldSpec kHeaderFields[] = {
    {"version", true},  {"id", true},         {"title"},    {"title_source"}, {"status", true}, {"started_at", true},
    {"ended_at"},       {"sample_rate", true}, {"tracks"},   {"speakers"},     {"segments"},     {"summary"},
    {"summary_stale"},  {"summary_pending"},  {"error"},    {"audio_deleted"}};
// Each header field's place in kMetaFields, so that both read a key alike.
constexpr std::size_t kHeaderInMeta[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 20, 21, 27, 30, 31, 23, 24};
// The two lists have to grow together, entry by entry. "sample_rate" is 7 in the header but 8 in
// the full table, because the header has no "end_reason"; "error" is 14 here and 23 there. Only
// the lengths are checked: a wrong number would send a value to another member's case.
static_assert(std::size(kHeaderFields) == 16 && std::size(kHeaderInMeta) == 16);

// Decided at compile time because RecordingHeader lacks members such as participants: code that
// names them has to be discarded when take_member is built for the header.
template <typename Rec>
constexpr bool kFull = std::is_same_v<Rec, RecordingMeta>;

// Field `i` of kMetaFields into either record; the header never asks for the
// members it lacks.
template <typename Rec>
Failure take_member(std::size_t i, Reader& r, Rec& m) {
    // Members that both records have come first. A number missing here, such as 7, leaves through
    // default and is looked up in the second switch, which exists for the full record alone.
    switch (i) {
        case 0: return read_u32(r, m.version);
        case 1: return read_string(r, m.id);
        case 2: return read_opt_string(r, m.title);
        case 3: return read_opt_enum(r, m.title_source);
        case 4: return read_enum(r, m.status);
        case 5: return read_time(r, m.started_at);
        case 6: return read_opt_time(r, m.ended_at);
        case 8: return read_u32(r, m.sample_rate);
        case 9: return read_list_of(r, m.tracks, read_track);
        case 20: return read_list_of(r, m.speakers, read_speaker);
        case 21:
            // Both records call this member segments but with different element types, so the
            // branch for the other type must be dropped at compile time.
            if constexpr (kFull<Rec>) {
                return read_list_of(r, m.segments, read_transcript_segment);
            } else {
                // One entry per speaker: what readers of the header ask is
                // who speaks and whether anyone does, and a listing cache
                // keeps headers of long transcripts.
                return json::stream::read_list(r, [&](Reader& er) -> Failure {
                    SegmentSpeaker segment;
                    if (auto e = read_segment_speaker(er, segment)) return e;
                    // Compares with the speakers kept so far, so the search is as long as the
                    // number of distinct speakers, not of segments. Segments by "me", "S1" and
                    // "me" again leave two entries, "me" and "S1".
                    if (std::find(m.segments.begin(), m.segments.end(), segment) == m.segments.end()) {
                        m.segments.push_back(std::move(segment));
                    }
                    return std::nullopt;
                });
            }
        case 23: return read_opt_string(r, m.error);
        case 24: return read_bool(r, m.audio_deleted);
        case 27: return read_opt_string(r, m.summary);
        case 30: return read_bool(r, m.summary_stale);
        case 31: return read_opt_enum(r, m.summary_pending);
        default: break;
    }
    if constexpr (kFull<Rec>) {
        switch (i) {
            case 7: return read_opt_enum(r, m.end_reason);
            case 10: return read_opt_string(r, m.mic_language);
            case 11: return read_opt_string(r, m.system_language);
            case 12: return read_opt_string(r, m.others_label);
            case 13: return read_opt_bool(r, m.shared_mic);
            case 14: return read_opt_u32(r, m.num_speakers);
            case 15: return read_string_list(r, m.participants);
            case 16: return read_speaker_names(r, m.speaker_names);
            case 17: return read_opt_string(r, m.diarization);
            case 18: return read_opt_string(r, m.backend);
            case 19: return read_opt_string(r, m.model);
            case 22: return read_string_list(r, m.errors);
            case 25: return read_u32(r, m.attempts);
            // The writer puts null when there is no wait, so null has to be accepted here and
            // leave the member unset.
            case 26: return json::stream::read_optional(r, m.network_wait, read_network_wait);
            case 28: return read_opt_string(r, m.summary_model);
            case 29: return read_opt_time(r, m.summarized_at);
            default: break;
        }
    }
    return json::stream::skip(r);  // not reached: every field has a case
}

// The index passes through unchanged because the case numbers of take_member are positions in this
// very table; read_header has to translate first.
Failure read_meta(Reader& r, RecordingMeta& m) {
    return read_record(r, "struct RecordingMeta", kMetaFields,
                       [&](std::size_t i, Reader& rr) { return take_member(i, rr, m); });
}

// The record with each transcript segment handed to `each` as it is read.
Failure read_meta_passing_segments(Reader& r, RecordingMeta& m, SegmentSink each) {
    return read_record(r, "struct RecordingMeta", kMetaFields, [&](std::size_t i, Reader& rr) -> Failure {
        // 21 is "segments" in kMetaFields; the other members are read as usual. m.segments stays
        // empty in the result, so writing that record back would write an empty transcript.
        if (i != 21) return take_member(i, rr, m);
        return json::stream::read_list(rr, [&](Reader& er) -> Failure {
            TranscriptSegment segment;
            if (auto e = read_transcript_segment(er, segment)) return e;
            // Called while the rest of the text is still unread. If a later part fails, `each` has
            // already received the segments before it, so a caller should hold them as provisional
            // until the parse returns a record.
            each(std::move(segment));
            return std::nullopt;
        });
    });
}

// For example, "summary" is 11 in kHeaderFields, becomes 27 and is read by the same case as in the
// full record.
Failure read_header(Reader& r, RecordingHeader& h) {
    return read_record(r, "struct RecordingHeader", kHeaderFields,
                       [&](std::size_t i, Reader& rr) { return take_member(kHeaderInMeta[i], rr, h); });
}

// ---------------------------------------------------------------- writing

void write_quality(JsonWriter& w, const TrackQuality& q) {
    w.begin_object();
    // An empty detector name and an absent one mean the same: the key is left out and the reader
    // keeps the empty default.
    if (!q.vad.empty()) w.key("vad").string(q.vad);
    w.key("speech_dbfs").opt_level(q.speech_dbfs);
    w.key("noise_dbfs").opt_level(q.noise_dbfs);
    w.key("snr_db").opt_level(q.snr_db);
    // These three are never null: the reader refuses null there, so a value
    // that is not finite would make the file unreadable.
    w.key("clipped").finite_level(q.clipped);
    w.key("dc_offset").finite_level(q.dc_offset);
    w.key("speech_share").finite_level(q.speech_share);
    // Left out when unset, whereas the three optional levels above keep their key even without a
    // value. The reader takes either form.
    if (q.echo_path_db) w.key("echo_path_db").level(*q.echo_path_db);
    w.key("warnings").string_list(q.warnings);
    w.end_object();
}

void write_track(JsonWriter& w, const TrackMeta& t) {
    w.begin_object();
    w.key("kind").name(t.kind);
    w.key("file").string(t.file);
    w.key("device").string(t.device);
    w.key("offset_ms").i64(t.offset_ms);
    w.key("samples").u64(t.samples);
    // An unset quality is shown by the missing key, not by null.
    if (t.quality) {
        w.key("quality");
        write_quality(w, *t.quality);
    }
    w.end_object();
}

void write_speaker(JsonWriter& w, const Speaker& s) {
    w.begin_object();
    w.key("id").string(s.id);
    w.key("name").string(s.name);
    w.key("source").string(s.source);
    // Unset evidence, an unset channel and a false minor are left out and come back as the
    // struct's defaults. talk_ms is written even when it is 0.
    if (s.evidence) w.key("evidence").string(*s.evidence);
    w.key("talk_ms").u64(s.talk_ms);
    if (s.channel) w.key("channel").name(*s.channel);
    if (s.minor) w.key("minor").boolean(true);
    w.end_object();
}

void write_transcript_segment(JsonWriter& w, const TranscriptSegment& s) {
    w.begin_object();
    w.key("start_ms").u64(s.start_ms);
    w.key("end_ms").u64(s.end_ms);
    w.key("speaker").string(s.speaker);
    w.key("channel").name(s.channel);
    w.key("text").string(s.text);
    w.end_object();
}

void write_speaker_names(JsonWriter& w, const std::map<std::string, SpeakerNameEntry>& names) {
    w.begin_object();
    for (const auto& [id, entry] : names) {
        w.key(id);
        w.begin_object();
        // The object form is used even without an anchor, although the reader also takes a bare
        // string. An entry read as "Guest" is therefore written back as an object with that name.
        w.key("name").string(entry.name);
        if (entry.anchor) {
            w.key("anchor");
            w.begin_object();
            w.key("channel").name(entry.anchor->channel);
            w.key("first_ms").u64(entry.anchor->first_ms);
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
}

template <typename T, typename WriteOne>
void write_list(JsonWriter& w, const std::vector<T>& list, WriteOne write_one) {
    // An empty list still becomes an empty array, so its key never stands without a value.
    w.begin_array();
    for (const auto& item : list) write_one(w, item);
    w.end_array();
}

// Parses a whole text as one record read by `read`.
template <typename T, typename Read>
ReadResult<T> parse_with(std::string_view text, Read read) {
    // The common way in for the parsers of a whole text below, which differ in the reader they
    // pass. parse_recording_key does not use it, as it stops before the end of its text.
    return json::stream::parse_document<T>(text, read);
}

}  // namespace

ReadResult<RecordingMeta> parse_recording_meta(std::string_view bytes) { return parse_with<RecordingMeta>(bytes, read_meta); }

ReadResult<RecordingMeta> parse_recording_meta(std::string_view bytes, SegmentSink each) {
    // The lambda gives the three-argument reader the shape parse_with expects. It refers to `each`
    // in this call's own frame, which works because the parse is over when the function returns.
    return parse_with<RecordingMeta>(bytes, [&](Reader& r, RecordingMeta& m) { return read_meta_passing_segments(r, m, each); });
}

// Needs the whole text, not just its head: as written, the summary, the error and the flags stand
// after the segments.
ReadResult<RecordingHeader> parse_recording_header(std::string_view bytes) {
    return parse_with<RecordingHeader>(bytes, read_header);
}

// `head` may be cut off anywhere after the three wanted members, since nothing behind the last of
// them is read or checked. A returned key therefore does not show that the rest of the record is
// readable. nullopt covers a head cut too early, bad syntax and a missing or repeated member
// alike, without telling which.
std::optional<RecordingKey> parse_recording_key(std::string_view head) {
    Reader r(head);
    json::Error err;
    if (r.skip_ws() != '{' || !r.begin_object(err)) return std::nullopt;
    RecordingKey key;
    bool id = false, title = false, started = false;
    std::string name;
    json::Position at;
    // All three members have to turn up, in whatever order. A title may be null but not absent,
    // which is why the writer puts its key in every record.
    while (!(id && title && started)) {
        if (!r.next_key(name, at, err) || !r.member_colon(err)) return std::nullopt;
        // Points at the flag of the wanted member, or is null for the others. The same pointer
        // later selects the reader, so the name is compared just once.
        bool* seen = name == "id" ? &id : name == "title" ? &title : name == "started_at" ? &started : nullptr;
        if (!seen) {
            // Reached in records as written here too: "version" stands before "id", and
            // "title_source" and "status" before "started_at".
            if (!r.skip_value(err)) return std::nullopt;
            continue;
        }
        // A member given twice fails the header read; it has the words for it.
        if (*seen) return std::nullopt;
        *seen = true;
        const Failure failed = seen == &id      ? read_string(r, key.id)
                               : seen == &title ? read_opt_string(r, key.title)
                                                : read_time(r, key.started_at);
        // A Failure that holds something is an error. The message is dropped, as the result has no
        // room for it.
        if (failed) return std::nullopt;
    }
    return key;
}

std::string write_recording_meta(const RecordingMeta& m) {
    JsonWriter w(true);
    // Members go out in the order of kMetaFields. The reader does not need that order, but
    // parse_recording_key gains from it: with "id", "title" and "started_at" among the first six,
    // a short head is enough. Moved behind "segments", they would be found only after the whole
    // transcript.
    w.begin_object();
    w.key("version").u64(m.version);
    w.key("id").string(m.id);
    w.key("title").opt_string(m.title);
    // A record that came without this member is written without it again, so
    // effective_title_source goes on deriving the source from the title.
    if (m.title_source) w.key("title_source").name(*m.title_source);
    w.key("status").name(m.status);
    w.key("started_at").time(m.started_at);
    w.key("ended_at").opt_time(m.ended_at);
    w.key("end_reason");
    // Used as a statement: one arm or the other writes the value that the key just written must
    // have. The same pattern serves shared_mic and num_speakers.
    m.end_reason ? w.name(*m.end_reason) : w.null();
    w.key("sample_rate").u64(m.sample_rate);
    w.key("tracks");
    write_list(w, m.tracks, write_track);
    w.key("mic_language").opt_string(m.mic_language);
    w.key("system_language").opt_string(m.system_language);
    w.key("others_label").opt_string(m.others_label);
    w.key("shared_mic");
    m.shared_mic ? w.boolean(*m.shared_mic) : w.null();
    w.key("num_speakers");
    m.num_speakers ? w.u64(*m.num_speakers) : w.null();
    w.key("participants").string_list(m.participants);
    w.key("speaker_names");
    write_speaker_names(w, m.speaker_names);
    w.key("diarization").opt_string(m.diarization);
    w.key("backend").opt_string(m.backend);
    w.key("model").opt_string(m.model);
    w.key("speakers");
    write_list(w, m.speakers, write_speaker);
    // Empty for a record that was read with a SegmentSink, so the caller has to put the segments
    // back before writing.
    w.key("segments");
    write_list(w, m.segments, write_transcript_segment);
    w.key("errors").string_list(m.errors);
    w.key("error").opt_string(m.error);
    w.key("audio_deleted").boolean(m.audio_deleted);
    w.key("attempts").u64(m.attempts);
    w.key("network_wait");
    if (m.network_wait) {
        w.begin_object();
        w.key("since").time(m.network_wait->since);
        w.key("attempts").u64(m.network_wait->attempts);
        w.key("last_attempt_at").time(m.network_wait->last_attempt_at);
        w.end_object();
    } else {
        w.null();
    }
    // From here on a member that is unset or false is left out, while those above, except
    // "title_source", have their key in every record. The defaults of RecordingMeta bring the
    // absent ones back on reading, as with summary_stale and false.
    if (m.summary) w.key("summary").string(*m.summary);
    if (m.summary_model) w.key("summary_model").string(*m.summary_model);
    if (m.summarized_at) w.key("summarized_at").time(*m.summarized_at);
    if (m.summary_stale) w.key("summary_stale").boolean(true);
    if (m.summary_pending) w.key("summary_pending").name(*m.summary_pending);
    w.end_object();
    return w.take();
}

// The specializations from here on parse one nested record from a text of its own. They use the
// same readers as the whole record, so a part that is accepted alone is accepted inside it.
template <>
ReadResult<TrackMeta> parse_record<TrackMeta>(std::string_view text) { return parse_with<TrackMeta>(text, read_track); }
template <>
ReadResult<TrackQuality> parse_record<TrackQuality>(std::string_view text) {
    return parse_with<TrackQuality>(text, read_quality);
}
template <>
ReadResult<Speaker> parse_record<Speaker>(std::string_view text) { return parse_with<Speaker>(text, read_speaker); }
template <>
ReadResult<TranscriptSegment> parse_record<TranscriptSegment>(std::string_view text) {
    return parse_with<TranscriptSegment>(text, read_transcript_segment);
}
// Takes a complete segment object as well and keeps just its speaker, as the header read does.
template <>
ReadResult<SegmentSpeaker> parse_record<SegmentSpeaker>(std::string_view text) {
    return parse_with<SegmentSpeaker>(text, read_segment_speaker);
}
template <>
ReadResult<NetworkWait> parse_record<NetworkWait>(std::string_view text) {
    return parse_with<NetworkWait>(text, read_network_wait);
}
// Both forms work here too: a text that is just a JSON string gives an entry with that name and no
// anchor.
template <>
ReadResult<SpeakerNameEntry> parse_record<SpeakerNameEntry>(std::string_view text) {
    return parse_with<SpeakerNameEntry>(text, read_speaker_name_entry);
}
template <>
ReadResult<VoiceAnchor> parse_record<VoiceAnchor>(std::string_view text) {
    // An anchor has no streaming reader because within a record it is met only inside an entry
    // already buffered. read_value buffers the text here, so that anchor_of can serve both cases.
    return parse_with<VoiceAnchor>(text, [](Reader& r, VoiceAnchor& out) { return json::stream::read_value(r, out, anchor_of); });
}

}  // namespace parlox::recording
