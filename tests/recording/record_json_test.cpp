/*
 * Pins down the JSON form of a recording's record, byte by byte when it is written and message by
 * message when it is refused. Records built in code go through the writer and are compared with
 * golden texts, and the same texts go back through the readers. There are three ways to read: the
 * whole record, the whole record with its segments handed to a callback, and a light header that
 * skips much of it. The tables of refused and accepted texts run through the full and the light
 * read side by side, so a change to one reader shows up against the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "recording/record_json.hpp"
#include "support/time_zone.hpp"

namespace parlox::recording {
namespace {

// One hour east of UTC all year, so local times read back with +01:00.
class RecordJson : public ::testing::Test {
protected:
    // In a POSIX zone string the number is what must be added to local time to reach UTC, so -1
    // lies east of it. XXX is only the abbreviation the form requires. As a member of the fixture
    // the zone holds for the whole of each test.
    testing::ScopedTimeZone zone_{"XXX-1"};
};

// A text that does not parse marks the test as failed but goes on with an empty Time, because the
// ASSERT macros cannot be used in a function that returns a value.
Time at(const char* text) {
    auto t = Time::parse_rfc3339_fixed(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(Time{});
}

// The counterpart in code of kFullGolden: a value changed here has to be changed there too.
// Optional members appear both filled and empty, so that the golden text shows which ones are left
// out and which are written as null.
RecordingMeta full_record() {
    RecordingMeta m;
    m.id = "2025-03-07_1405_weekly-sync";
    m.title = "Weekly sync";
    m.title_source = TitleSource::Llm;
    m.status = RecordingPhase::Done;
    // The fraction is written as three digits, ".250"; the end time below has none and is written
    // without a fraction.
    m.started_at = at("2025-03-07T14:05:09.250+01:00");
    m.ended_at = at("2025-03-07T15:01:00+01:00");
    m.end_reason = RecordingEndReason::MaxDuration;
    TrackQuality mic_quality{.vad = "earshot",
                             .speech_dbfs = -23.4F,
                             .noise_dbfs = -38.0F,
                             .snr_db = 14.6F,
                             .clipped = 0.0012F,
                             .dc_offset = -0.0003F,
                             .speech_share = 0.4321F,
                             .echo_path_db = -38.1F,
                             .warnings = {"noisy", "strong-echo"}};
    m.tracks.push_back({TrackChannel::Mic, "audio/mic.wav", "alsa_input.usb", 0, 52'800'000, mic_quality});
    // A default quality shows how missing values are written: vad and echo_path_db are left out,
    // the three levels become null, and the three plain numbers become 0.0. The negative offset
    // checks that the sign survives.
    m.tracks.push_back({TrackChannel::System, "audio/system.wav", "alsa_output.monitor", -250, 52'796'000, TrackQuality{}});
    m.mic_language = "en";
    m.system_language = "de";
    m.others_label = "Video";
    m.shared_mic = true;
    m.num_speakers = 3;
    m.participants = {"Ana", "Ben"};
    // Added before "S1" but written after it: the names are ordered by their keys, and capitals
    // sort before small letters.
    m.speaker_names["me"] = {"Chris", std::nullopt};
    m.speaker_names["S1"] = {"Ana", VoiceAnchor{TrackChannel::System, 1500}};
    m.diarization = "sidecar";
    m.backend = "groq";
    m.model = "whisper-large-v3";
    // No evidence and a false last member: both are left out of the text, while the next speaker
    // has them written as "evidence" and "minor".
    m.speakers.push_back({"me", "Chris", "self", std::nullopt, 1200, TrackChannel::Mic, false});
    m.speakers.push_back({"S1", "Ana", "llm", "Thanks, Ana", 900, TrackChannel::System, true});
    // Mixes what must be escaped (quotes, backslash, line feed, tab and the control character
    // 0x01) with an accented letter, which stays as plain UTF-8.
    m.segments.push_back({0, 1200, "me", TrackChannel::Mic, "Caf\xC3\xA9 \"quoted\" back\\slash\nline\ttab\x01 end"});
    m.errors = {"a speaker name you gave was dropped: Bob"};
    m.audio_deleted = true;
    m.attempts = 2;
    // The two times have different offsets and each is written with its own. The second has a
    // fraction of one microsecond, which takes six digits where 250 ms took three.
    m.network_wait = NetworkWait{at("2025-03-07T14:10:00Z"), 3, at("2025-03-07T14:12:00.000001+01:00")};
    m.summary = "We agreed.";
    m.summary_model = "gpt-4o-mini";
    m.summarized_at = at("2025-03-07T15:02:03+01:00");
    m.summary_stale = true;
    m.summary_pending = SummaryTrigger::Asked;
    return m;
}

// The exact text the writer must give, with two spaces for each level, the members in a fixed
// order and no line feed at the end. It is a raw string, so every backslash stands as it does in
// the written record. The reading tests start from the same text.
constexpr std::string_view kFullGolden = R"({
  "version": 1,
  "id": "2025-03-07_1405_weekly-sync",
  "title": "Weekly sync",
  "title_source": "llm",
  "status": "done",
  "started_at": "2025-03-07T14:05:09.250+01:00",
  "ended_at": "2025-03-07T15:01:00+01:00",
  "end_reason": "max_duration",
  "sample_rate": 16000,
  "tracks": [
    {
      "kind": "mic",
      "file": "audio/mic.wav",
      "device": "alsa_input.usb",
      "offset_ms": 0,
      "samples": 52800000,
      "quality": {
        "vad": "earshot",
        "speech_dbfs": -23.4,
        "noise_dbfs": -38.0,
        "snr_db": 14.6,
        "clipped": 0.0012,
        "dc_offset": -0.0003,
        "speech_share": 0.4321,
        "echo_path_db": -38.1,
        "warnings": [
          "noisy",
          "strong-echo"
        ]
      }
    },
    {
      "kind": "system",
      "file": "audio/system.wav",
      "device": "alsa_output.monitor",
      "offset_ms": -250,
      "samples": 52796000,
      "quality": {
        "speech_dbfs": null,
        "noise_dbfs": null,
        "snr_db": null,
        "clipped": 0.0,
        "dc_offset": 0.0,
        "speech_share": 0.0,
        "warnings": []
      }
    }
  ],
  "mic_language": "en",
  "system_language": "de",
  "others_label": "Video",
  "shared_mic": true,
  "num_speakers": 3,
  "participants": [
    "Ana",
    "Ben"
  ],
  "speaker_names": {
    "S1": {
      "name": "Ana",
      "anchor": {
        "channel": "system",
        "first_ms": 1500
      }
    },
    "me": {
      "name": "Chris"
    }
  },
  "diarization": "sidecar",
  "backend": "groq",
  "model": "whisper-large-v3",
  "speakers": [
    {
      "id": "me",
      "name": "Chris",
      "source": "self",
      "talk_ms": 1200,
      "channel": "mic"
    },
    {
      "id": "S1",
      "name": "Ana",
      "source": "llm",
      "evidence": "Thanks, Ana",
      "talk_ms": 900,
      "channel": "system",
      "minor": true
    }
  ],
  "segments": [
    {
      "start_ms": 0,
      "end_ms": 1200,
      "speaker": "me",
      "channel": "mic",
      "text": "Café \"quoted\" back\\slash\nline\ttab\u0001 end"
    }
  ],
  "errors": [
    "a speaker name you gave was dropped: Bob"
  ],
  "error": null,
  "audio_deleted": true,
  "attempts": 2,
  "network_wait": {
    "since": "2025-03-07T14:10:00Z",
    "attempts": 3,
    "last_attempt_at": "2025-03-07T14:12:00.000001+01:00"
  },
  "summary": "We agreed.",
  "summary_model": "gpt-4o-mini",
  "summarized_at": "2025-03-07T15:02:03+01:00",
  "summary_stale": true,
  "summary_pending": "asked"
})";

// A record as a recording's start makes it: the summary members and
// `summary_stale` are left out, `audio_deleted` and `attempts` written.
constexpr std::string_view kStartedGolden = R"({
  "version": 1,
  "id": "2025-03-07_1405",
  "title": null,
  "title_source": "default",
  "status": "recording",
  "started_at": "2025-03-07T14:05:00+01:00",
  "ended_at": null,
  "end_reason": null,
  "sample_rate": 16000,
  "tracks": [],
  "mic_language": null,
  "system_language": null,
  "others_label": null,
  "shared_mic": null,
  "num_speakers": null,
  "participants": [],
  "speaker_names": {},
  "diarization": null,
  "backend": null,
  "model": null,
  "speakers": [],
  "segments": [],
  "errors": [],
  "error": null,
  "audio_deleted": false,
  "attempts": 0,
  "network_wait": null
})";

TEST_F(RecordJson, TheWriterGivesTheGoldenBytes) {
    EXPECT_EQ(write_recording_meta(full_record()), kFullGolden);
    // The title is left out, so it must appear as null with the source "default".
    EXPECT_EQ(write_recording_meta(started_recording_meta("2025-03-07_1405", std::nullopt, at("2025-03-07T14:05:00+01:00"))),
              kStartedGolden);
}

TEST_F(RecordJson, GoldenFilesReadBackToTheirRecords) {
    auto full = parse_recording_meta(kFullGolden);
    ASSERT_TRUE(full) << full.error().text();
    // Each time with the offset it was written with: the UTC one stays UTC.
    const RecordingMeta expected = full_record();
    EXPECT_EQ(*full, expected);
    // Writing what was just read must give the same bytes, which shows that nothing was lost or
    // reordered on the way.
    EXPECT_EQ(write_recording_meta(*full), kFullGolden);

    auto started = parse_recording_meta(kStartedGolden);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(write_recording_meta(*started), kStartedGolden);

    // The read that hands the segments on: the same record, its segments
    // given one by one in order.
    std::vector<TranscriptSegment> handed;
    // The segments come as rvalues, so the callback may move them out. The record that is returned
    // then holds none itself, and only with the collected ones put back does it equal the expected
    // record.
    auto passing = parse_recording_meta(kFullGolden, [&](TranscriptSegment&& s) { handed.push_back(std::move(s)); });
    ASSERT_TRUE(passing) << passing.error().text();
    EXPECT_TRUE(passing->segments.empty());
    EXPECT_EQ(handed, expected.segments);
    passing->segments = handed;
    EXPECT_EQ(*passing, expected);

    // The light read keeps the tracks and speakers whole but takes only the speaker from each
    // segment, so a header cannot be written back as a record.
    auto header = parse_recording_header(kFullGolden);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->id, expected.id);
    EXPECT_EQ(header->title_source, TitleSource::Llm);
    EXPECT_EQ(header->status, RecordingPhase::Done);
    EXPECT_EQ(header->ended_at, expected.ended_at);
    EXPECT_EQ(header->tracks, expected.tracks);
    EXPECT_EQ(header->speakers, expected.speakers);
    EXPECT_EQ(header->segments, std::vector<SegmentSpeaker>{{"me"}});
    EXPECT_EQ(header->summary, "We agreed.");
    EXPECT_TRUE(header->summary_stale);
    EXPECT_EQ(header->summary_pending, SummaryTrigger::Asked);
    EXPECT_TRUE(header->audio_deleted);
}

TEST_F(RecordJson, TheHeaderKeepsEachSpeakerOfTheSegmentsOnce) {
    RecordingMeta m = full_record();
    m.segments.clear();
    // Six segments by three speakers: the header must list "me", "S1" and "S2", in the order in
    // which they first speak and not by how often.
    for (const char* speaker : {"me", "S1", "me", "S1", "S2", "me"}) m.segments.push_back({0, 1, speaker, TrackChannel::Mic, "x"});
    auto header = parse_recording_header(write_recording_meta(m));
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->segments, (std::vector<SegmentSpeaker>{{"me"}, {"S1"}, {"S2"}}));
}

TEST_F(RecordJson, LevelsAreWrittenAsTheirShortestFloat) {
    // The same value goes into an optional level and into a plain number, since the two differ
    // when it is not finite: the level becomes null, the plain number 0.0.
    struct Case {
        float value;
        const char* optional_level;  // speech_dbfs
        const char* share;           // clipped
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Widened to double, -38.1F would print as -38.099998..., so the writer has to work from the
    // float. Whole numbers keep their ".0", minus zero keeps its sign, and 1e20F is written out in
    // full without an exponent, as the value the float really holds.
    const Case cases[] = {
        {-38.1F, "-38.1", "-38.1"},
        {-38.0F, "-38.0", "-38.0"},
        {0.0F, "0.0", "0.0"},
        {-0.0F, "-0.0", "-0.0"},
        {0.0003F, "0.0003", "0.0003"},
        {1e20F, "100000002004087734272.0", "100000002004087734272.0"},
        {std::nanf(""), "null", "0.0"},
        {-inf, "null", "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.optional_level);
        RecordingMeta m = started_recording_meta("x", std::nullopt, at("2025-03-07T14:05:00Z"));
        m.tracks.push_back({TrackChannel::Mic, "audio/mic.wav", "d", 0, 0, TrackQuality{.speech_dbfs = c.value, .clipped = c.value}});
        const std::string text = write_recording_meta(m);
        // The comma belongs to the search: without it "-38.0" would also match the beginning of a
        // longer number.
        EXPECT_NE(text.find(std::string("\"speech_dbfs\": ") + c.optional_level + ","), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\"clipped\": ") + c.share + ","), std::string::npos) << text;
        // Whatever was written reads back.
        auto again = parse_recording_meta(text);
        ASSERT_TRUE(again) << again.error().text();
        // Values that are not finite were replaced when written and cannot come back, so only the
        // others are compared.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(again->tracks[0].quality->speech_dbfs, c.value);
            // Zero and minus zero compare equal, so the sign has to be checked by itself.
            EXPECT_EQ(std::signbit(again->tracks[0].quality->clipped), std::signbit(c.value));
        }
    }
}

TEST_F(RecordJson, StringsEscapeOnlyWhatJsonNeedsAndStayReadable) {
    RecordingMeta m = started_recording_meta("x", std::string("a\b\f\r\x1F\x7F/\xE2\x82\xAC"), at("2025-03-07T14:05:00Z"));
    m.errors = {std::string("bad \xFF byte")};
    const std::string text = write_recording_meta(m);
    EXPECT_NE(text.find(R"("title": "a\b\f\r\u001f)" "\x7F/\xE2\x82\xAC\""), std::string::npos) << text;
    // A byte that is not UTF-8 is written as U+FFFD, so the record still reads.
    EXPECT_NE(text.find("\"bad \xEF\xBF\xBD byte\""), std::string::npos) << text;
    auto again = parse_recording_meta(text);
    ASSERT_TRUE(again) << again.error().text();
    // Only the title is compared, because the replaced byte in the error text does not come back.
    EXPECT_EQ(again->title, m.title);
}

TEST_F(RecordJson, APlainStringNameIsWrittenBackAsAnObject) {
    // A name may be a plain string or an object. A null anchor counts as none, and the unknown
    // "note" is skipped together with what is nested in it.
    auto m = parse_recording_meta(
        R"({"version":1,"id":"x","status":"done","started_at":"2025-03-07T14:05:00Z","sample_rate":16000,)"
        R"("speaker_names":{"me":"Chris","S2":{"name":"Ana","anchor":null,"note":[1,{"a":2}]}}})");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->speaker_names.at("me"), (SpeakerNameEntry{"Chris", std::nullopt}));
    EXPECT_EQ(m->speaker_names.at("S2"), (SpeakerNameEntry{"Ana", std::nullopt}));
    const std::string text = write_recording_meta(*m);
    // Both entries come out as objects holding only a name: the null anchor and the note are gone
    // after one rewrite.
    EXPECT_NE(text.find(R"(  "speaker_names": {
    "S2": {
      "name": "Ana"
    },
    "me": {
      "name": "Chris"
    }
  },)"),
              std::string::npos)
        << text;
}

TEST_F(RecordJson, AMinimalRecordTakesEveryDefault) {
    // The version is kept but not checked, so 99 reads, and a space may stand in for the T of the
    // time. The given status and sample rate equal the defaults of a new RecordingMeta, which is
    // why the expected record does not set them.
    auto m = parse_recording_meta(R"({"version":99,"id":"x","status":"recording","started_at":"2025-03-07 14:05:00+01:00","sample_rate":16000})");
    ASSERT_TRUE(m) << m.error().text();
    RecordingMeta expected;
    expected.version = 99;
    expected.id = "x";
    expected.started_at = at("2025-03-07T14:05:00+01:00");
    EXPECT_EQ(*m, expected);
}

// Whatever the local zone (here +01:00), a time keeps the offset it was
// stored with, through the light header and a rewrite too; instants compare
// alike across offsets.
TEST_F(RecordJson, TimesKeepTheOffsetTheyWereStoredWith) {
    // None of the three offsets is the local +01:00, so a time converted to the local zone would
    // show at once.
    const std::string text =
        R"({"version":1,"id":"x","status":"done","started_at":"2025-03-07T10:00:00+02:00",)"
        R"("ended_at":"2025-03-07T03:30:00.5-05:00","sample_rate":1,"summarized_at":"2025-03-07T08:45:00Z"})";
    auto m = parse_recording_meta(text);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->started_at.rfc3339(), "2025-03-07T10:00:00+02:00");
    ASSERT_TRUE(m->ended_at && m->summarized_at);
    // The stored ".5" is half a second and is written back with three digits as ".500".
    EXPECT_EQ(m->ended_at->rfc3339(), "2025-03-07T03:30:00.500-05:00");
    EXPECT_EQ(m->summarized_at->rfc3339(), "2025-03-07T08:45:00Z");
    // The member time is the instant without its offset: 10:00 at +02:00 is 08:00 UTC.
    EXPECT_EQ(m->started_at.time, at("2025-03-07T08:00:00Z").time);
    // 03:30:00.5 at -05:00 is 08:30:00.5 UTC, which is 30 minutes and 500 ms after the start.
    EXPECT_EQ(m->ended_at->time - m->started_at.time, std::chrono::milliseconds(30 * 60 * 1000 + 500));

    auto h = parse_recording_header(text);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->started_at.rfc3339(), "2025-03-07T10:00:00+02:00");

    const std::string rewritten = write_recording_meta(*m);
    EXPECT_NE(rewritten.find(R"("started_at": "2025-03-07T10:00:00+02:00")"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find(R"("ended_at": "2025-03-07T03:30:00.500-05:00")"), std::string::npos) << rewritten;
    auto again = parse_recording_meta(rewritten);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *m);
}

// ---------------------------------------------------------------- the reader's refusals

constexpr const char* kBase = R"("version":1,"id":"x","status":"done","started_at":"2025-03-07T14:05:00Z","sample_rate":16000)";

// Adds members behind the five that a record must have, so that a refusal comes from the added
// part and not from a missing field. The text must not be empty, or the comma before it would be
// left dangling.
std::string record_with(const std::string& members) { return std::string("{") + kBase + "," + members + "}"; }

struct Refusal {
    const char* name;
    std::string json;
    std::string message;  // without the position
    // The light read of the same bytes: reads (nullopt), fails alike (""),
    // or fails with this message.
    std::optional<std::string> header;
};

// Builds brackets that close properly: nested('[', 3) is "[[[]]]".
std::string nested(char open, int levels) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), open == '[' ? ']' : '}');
}

TEST_F(RecordJson, TheReadersRefuseWithTheseMessages) {
    // A name entry can be a string or an object, and one that fits neither gets this single
    // message whatever is wrong inside it.
    const std::string untagged(kSpeakerNameEntryMismatch);
    const std::string same;
    // The light read succeeds where the fault lies in a member it skips, such as speaker_names or
    // attempts, but broken JSON such as a trailing comma fails there too. In the short array the
    // message counts up to the first element that cannot be done without: version, id, title and
    // title_source take places 0 to 3, so the missing status gives length 4. The count 4294967296
    // is 2^32, one more than a u32 holds.
    const std::vector<Refusal> cases = {
        {"empty object", "{}", "missing field `version`", same},
        {"no status nor sample_rate", R"({"version":1,"id":"x","started_at":"2025-03-07T14:05:00Z"})", "missing field `status`", same},
        {"id twice, equal values", R"({"version":1,"id":"x","id":"x"})", "duplicate field `id`", same},
        {"status with a capital", R"({"version":1,"id":"x","status":"Done","started_at":"2025-03-07T14:05:00Z","sample_rate":1})",
         "unknown variant `Done`, expected one of `recording`, `processing`, `done`, `failed`, `waiting`", same},
        {"status null", R"({"version":1,"id":"x","status":null})", "invalid type: unit value, expected string or map", same},
        {"summary_pending later", record_with(R"("summary_pending":"later")"), "unknown variant `later`, expected `auto` or `asked`", same},
        {"array form too short", R"([1,"x"])", "invalid length 4, expected struct RecordingMeta with 32 elements",
         "invalid length 4, expected struct RecordingHeader with 16 elements"},
        {"not a record", "5", "invalid type: integer `5`, expected struct RecordingMeta",
         "invalid type: integer `5`, expected struct RecordingHeader"},
        {"name entry: array", record_with(R"("speaker_names":{"me":["a"]})"), untagged, std::nullopt},
        {"name entry: number", record_with(R"("speaker_names":{"me":5})"), untagged, std::nullopt},
        {"name entry: boolean", record_with(R"("speaker_names":{"me":true})"), untagged, std::nullopt},
        {"name entry: null", record_with(R"("speaker_names":{"me":null})"), untagged, std::nullopt},
        {"name entry: no name", record_with(R"("speaker_names":{"me":{"anchor":null}})"), untagged, std::nullopt},
        {"name entry: two names", record_with(R"("speaker_names":{"me":{"name":"a","name":"a"}})"), untagged, std::nullopt},
        {"name entry: name not text", record_with(R"("speaker_names":{"me":{"name":1}})"), untagged, std::nullopt},
        {"name entry: anchor on Mic", record_with(R"("speaker_names":{"me":{"name":"a","anchor":{"channel":"Mic","first_ms":0}}})"),
         untagged, std::nullopt},
        {"name entry: anchor twice", record_with(R"("speaker_names":{"me":{"name":"a","anchor":null,"anchor":null}})"), untagged,
         std::nullopt},
        {"name entry: short anchor", record_with(R"("speaker_names":{"me":{"name":"a","anchor":["mic"]}})"), untagged, std::nullopt},
        {"speaker_names null", record_with(R"("speaker_names":null)"), "invalid type: unit value, expected a map", std::nullopt},
        {"trailing characters", "{" + std::string(kBase) + "} {}", "trailing characters", same},
        {"trailing comma in an object", "{" + std::string(kBase) + ",}", "trailing comma", same},
        {"trailing comma in a skipped list", record_with(R"("participants":["a",])"), "trailing comma", same},
        {"empty file", "", "EOF while parsing a value", same},
        // The record is level 1, speaker_names 2, the entry 3: 125 arrays reach 128.
        {"the 128th level under a known key", record_with(R"("speaker_names":{"me":{"name":"a","x":)" + nested('[', 125) + "}}"),
         "recursion limit exceeded", std::nullopt},
        {"the 128th level in a track", record_with(R"("tracks":[{"kind":)" + nested('[', 125) + "}]"), "recursion limit exceeded", same},
        {"malformed JSON under an unknown key", record_with(R"("extra":{"a":[1,}})"), "expected value", same},
        {"attempts too large", record_with(R"("attempts":4294967296)"), "invalid value: integer `4294967296`, expected u32", std::nullopt},
        {"attempts negative", record_with(R"("attempts":-1)"), "invalid value: integer `-1`, expected u32", std::nullopt},
        {"attempts with a fraction", record_with(R"("attempts":2.0)"), "invalid type: floating point `2.0`, expected u32", std::nullopt},
        {"attempts null", record_with(R"("attempts":null)"), "invalid type: unit value, expected u32", std::nullopt},
        {"started_at a number", R"({"version":1,"id":"x","status":"done","started_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", same},
        {"started_at a date only", R"({"version":1,"id":"x","status":"done","started_at":"2025-03-07"})", "premature end of input", same},
        {"a bad end_reason", record_with(R"("end_reason":"crashed")"),
         "unknown variant `crashed`, expected one of `stopped`, `max_duration`, `shutdown`, `recovered`, `disk_full`", std::nullopt},
        {"a segment without speaker", record_with(R"("segments":[{"start_ms":0,"end_ms":1,"channel":"mic","text":"t"}])"),
         "missing field `speaker`", same},
        {"tracks null", record_with(R"("tracks":null)"), "invalid type: unit value, expected a sequence", same},
        {"participants null", record_with(R"("participants":null)"), "invalid type: unit value, expected a sequence", std::nullopt},
        {"audio_deleted null", record_with(R"("audio_deleted":null)"), "invalid type: unit value, expected a boolean", same},
        {"network_wait empty", record_with(R"("network_wait":{})"), "missing field `since`", std::nullopt},
        {"network_wait without its last attempt", record_with(R"("network_wait":{"since":"2025-03-07T14:05:00Z","attempts":1})"),
         "missing field `last_attempt_at`", std::nullopt},
        {"a track's channel under channel",
         record_with(R"("tracks":[{"channel":"mic","file":"f","device":"d","offset_ms":0,"samples":0}])"), "missing field `kind`", same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = parse_recording_meta(c.json);
        ASSERT_FALSE(full) << c.json;
        // message() leaves out the position, which keeps the table free of line and column
        // numbers.
        EXPECT_EQ(full.error().message(), c.message) << c.json;
        auto passing = parse_recording_meta(c.json, [](TranscriptSegment&&) {});
        ASSERT_FALSE(passing) << c.json;
        // Here text() is compared, position included: handing the segments on must not change
        // where or why a read fails.
        EXPECT_EQ(passing.error().text(), full.error().text()) << c.json;
        auto header = parse_recording_header(c.json);
        if (!c.header) {
            // The streamed text is evaluated only when the check fails, and then the header does
            // hold an error.
            EXPECT_TRUE(header) << c.json << " -> " << header.error().text();
        } else {
            ASSERT_FALSE(header) << c.json;
            EXPECT_EQ(header.error().message(), c.header->empty() ? c.message : *c.header) << c.json;
        }
    }
}

TEST_F(RecordJson, ErrorsNameWhereTheReaderStopped) {
    auto r = parse_recording_meta("{\n  \"version\": 1,\n  \"id\": \"x\",\n  \"id\": \"x\"\n}");
    ASSERT_FALSE(r);
    // The fourth line starts with two spaces, and the key "id" with its quotes ends at column 6.
    // So the duplicate is reported as soon as the key is read, before its value.
    EXPECT_EQ(r.error().text(), "duplicate field `id` at line 4 column 6");
}

TEST_F(RecordJson, WhatTheReadersAccept) {
    struct Accepted {
        const char* name;
        std::string json;
    };
    // Far beyond the limit of 128 levels: a value under an unknown key is skipped without that
    // limit, while one inside a name entry is held to it.
    const std::string deep_unknown = nested('[', 5000);
    // An unknown key may come twice, unlike a known one, and in speaker_names, whose keys are
    // free, the later entry replaces the earlier. The count 4294967295 is the largest u32. Record,
    // speaker_names and entry make three levels, so 124 arrays reach 127, the deepest that is
    // still read.
    const std::vector<Accepted> cases = {
        {"an unknown nested member", record_with(R"("extra":{"a":[1,{"b":null}],"c":"d"},"extra":1)")},
        {"a value deeper than the limit under an unknown key", record_with(R"("extra":)" + deep_unknown)},
        {"the same, inside a track", record_with(R"("tracks":[{"kind":"mic","file":"f","device":"d","offset_ms":-250,"samples":0,"x":)" +
                                                 deep_unknown + "}]")},
        {"an enum in its object form", record_with(R"("title_source":{"user":null},"summary_pending":null,"end_reason":null)")},
        {"white space and a line feed after the record", "{" + std::string(kBase) + "} \t\r\n"},
        {"attempts at the largest count", record_with(R"("attempts":4294967295)")},
        {"speaker_names: the same key twice keeps the later", record_with(R"("speaker_names":{"me":"A","me":{"name":"B"}})")},
        {"127 levels under a known key", record_with(R"("speaker_names":{"me":{"name":"a","x":)" + nested('[', 124) + "}}")},
        {"an anchor in its array form", record_with(R"("speaker_names":{"S1":{"name":"Ana","anchor":["system",1500],"x":1}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = parse_recording_meta(c.json);
        EXPECT_TRUE(full) << (full ? "" : full.error().text());
        auto header = parse_recording_header(c.json);
        EXPECT_TRUE(header) << (header ? "" : header.error().text());
    }
    // The table only shows that these texts are read; here the values are checked. The later "me"
    // wins, and the array form of an anchor gives the channel first and then the time.
    auto named = parse_recording_meta(record_with(R"("speaker_names":{"me":"A","me":{"name":"B"},"S1":{"name":"Ana","anchor":["system",1500]}})"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->speaker_names.at("me").name, "B");
    EXPECT_EQ(named->speaker_names.at("S1").anchor, (VoiceAnchor{TrackChannel::System, 1500}));
    // An enum may also be written as an object with the variant as its key and null as its value.
    auto status = parse_recording_meta(R"({"version":1,"id":"x","status":{"done":null},"started_at":"2025-03-07T14:05:00Z","sample_rate":1})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, RecordingPhase::Done);
    // The light read looks only at the speaker, so a text that is a number and the missing times
    // and channel do not matter to it. The full read asks for all of them.
    auto header_segment = parse_recording_header(record_with(R"("segments":[{"speaker":"me","text":5}])"));
    ASSERT_TRUE(header_segment);
    EXPECT_EQ(header_segment->segments, std::vector<SegmentSpeaker>{{"me"}});
}

TEST_F(RecordJson, TheArrayFormHoldsTheFieldsInOrder) {
    // Nine elements are enough: the array may end once the last required field, the sample rate,
    // has been given, and the other fields keep their defaults. The two nulls in third and fourth
    // place are the title and its source.
    auto m = parse_recording_meta(R"([1,"x",null,null,"failed","2025-03-07T14:05:00Z",null,"stopped",16000])");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->status, RecordingPhase::Failed);
    EXPECT_EQ(m->end_reason, RecordingEndReason::Stopped);
    // The header has its own order of fields: there is no end reason, so the sample rate follows
    // the end time directly, and then come tracks, speakers and segments. The one segment is
    // itself in array form, with the speaker as its only element.
    auto header = parse_recording_header(R"([1,"x",null,"user","done","2025-03-07T14:05:00Z",null,16000,[],[],[["me"]]])");
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->segments, std::vector<SegmentSpeaker>{{"me"}});
    auto short_header = parse_recording_header(R"([1,"x"])");
    ASSERT_FALSE(short_header);
    EXPECT_EQ(short_header.error().message(), "invalid length 4, expected struct RecordingHeader with 16 elements");
    // All 32 fields read; a 33rd element is not.
    const std::string all = R"([1,"x",null,null,"done","2025-03-07T14:05:00Z",null,null,1,[],null,null,null,null,null,[],{},)"
                            R"(null,null,null,[],[],[],null,false,0,null,null,null,null,false,null)";
    // The text so far lacks its closing bracket, so that each read below can end it in a different
    // way.
    auto whole = parse_recording_meta(all + "]");
    ASSERT_TRUE(whole) << whole.error().text();
    // After the last field the reader expects the closing bracket: another element is reported as
    // trailing characters, a comma with nothing behind it as a trailing comma.
    auto longer = parse_recording_meta(all + ",1]");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message(), "trailing characters");
    auto comma = parse_recording_meta(all + ",]");
    ASSERT_FALSE(comma);
    EXPECT_EQ(comma.error().message(), "trailing comma");
}

// ---------------------------------------------------------------- nested records

TEST_F(RecordJson, TrackQualityFillsWhatIsMissing) {
    // No field of a quality is required, so even an empty array is a complete one, and a null
    // level means the same as a level left out.
    for (const char* text : {"{}", "[]", R"({"speech_dbfs":null})"}) {
        auto q = parse_record<TrackQuality>(text);
        ASSERT_TRUE(q) << text << ": " << q.error().text();
        EXPECT_EQ(*q, TrackQuality{}) << text;
    }
    // Whole numbers are taken for floats as well.
    auto whole = parse_record<TrackQuality>(R"({"clipped":0,"snr_db":12})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->clipped, 0.0F);
    EXPECT_EQ(whole->snr_db, 12.0F);
    // These three are plain numbers and not optional: left out they are 0, but null is refused.
    for (const char* member : {"clipped", "dc_offset", "speech_share"}) {
        auto refused = parse_record<TrackQuality>(std::string("{\"") + member + "\":null}");
        ASSERT_FALSE(refused) << member;
        EXPECT_EQ(refused.error().message(), "invalid type: unit value, expected f32");
    }
}

// Keeps only whether the read succeeded, or its error. All record types then share one function
// signature, which lets the table below hold readers of different types side by side.
template <typename T>
ReadResult<bool> reads(std::string_view text) {
    auto r = parse_record<T>(text);
    if (!r) return std::unexpected(r.error());
    return true;
}

TEST_F(RecordJson, NestedRecordsReadByTheSameRules) {
    struct Case {
        const char* name;
        ReadResult<bool> (*read)(std::string_view);
        const char* json;
        const char* message;  // empty: it reads
    };
    const auto track = &reads<TrackMeta>;
    const auto segment = &reads<TranscriptSegment>;
    const auto speaker = &reads<Speaker>;
    const auto anchor = &reads<VoiceAnchor>;
    // Several missing fields are reported by the first in order, so a segment without start and
    // text names start_ms. A track's array may stop after five of its six elements because the
    // quality is optional. With only three, the offset in fourth place is missing, which gives
    // length 3.
    const Case cases[] = {
        {"track channel under channel", track, R"({"channel":"mic","file":"f","device":"d","offset_ms":0,"samples":0})", "missing field `kind`"},
        {"track kind Mic", track, R"({"kind":"Mic","file":"f","device":"d","offset_ms":0,"samples":0})",
         "unknown variant `Mic`, expected `mic` or `system`"},
        {"track samples -1", track, R"({"kind":"system","file":"f","device":"d","offset_ms":-250,"samples":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"track in array form", track, R"(["system","f","d",-250,7])", ""},
        {"track array too short", track, R"(["system","f","d"])", "invalid length 3, expected struct TrackMeta with 6 elements"},
        {"segment without channel", segment, R"({"start_ms":0,"end_ms":1,"speaker":"me","text":"t"})", "missing field `channel`"},
        {"segment without start and text", segment, R"({"end_ms":1,"speaker":"me","channel":"mic"})", "missing field `start_ms`"},
        {"segment start 1.5", segment, R"({"start_ms":1.5,"end_ms":1,"speaker":"me","channel":"mic","text":"t"})",
         "invalid type: floating point `1.5`, expected u64"},
        {"segment key twice", segment, R"({"start_ms":0,"start_ms":0,"end_ms":1,"speaker":"me","channel":"mic","text":"t"})",
         "duplicate field `start_ms`"},
        {"speaker with the three required", speaker, R"({"id":"S1","name":"","source":"none","extra":{"x":[1]}})", ""},
        {"speaker channel null", speaker, R"({"id":"S1","name":"","source":"none","channel":null,"evidence":null})", ""},
        {"anchor with only first_ms", anchor, R"({"first_ms":0})", "missing field `channel`"},
        {"anchor with an unknown key", anchor, R"({"channel":"mic","first_ms":0,"x":1})", ""},
        {"anchor in array form", anchor, R"(["system",1500])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.read(c.json);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(r) << (r ? "" : r.error().text());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    auto sp = parse_record<Speaker>(R"({"id":"S1","name":"N","source":"none"})");
    ASSERT_TRUE(sp);
    // What was left out takes its default: no evidence, no talk time, no channel, not minor.
    EXPECT_EQ(*sp, (Speaker{"S1", "N", "none", std::nullopt, 0, std::nullopt, false}));
    auto tr = parse_record<TrackMeta>(R"(["system","f","d",-250,7])");
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->offset_ms, -250);
    // A track without a quality stays without one, which is different from having a quality made
    // of defaults.
    EXPECT_FALSE(tr->quality);
}

}  // namespace
}  // namespace parlox::recording
