// The rendered transcript as whole texts, and the helpers other readers share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/render.hpp"
#include "support/recording_store.hpp"
#include "support/time_zone.hpp"

namespace parlox::recording {
namespace {

using parlox::testing::record_time;

// The smallest record the tests start from. The start carries its own +01:00 offset, and the
// rendered date and time follow that. The id is repeated in expected texts below, so a change here
// must be made there too.
RecordingMeta bare() {
    RecordingMeta m;
    m.id = "2025-03-07_1405";
    m.started_at = record_time("2025-03-07T14:05:09+01:00");
    return m;
}

// Times are milliseconds from the start of the recording. The channel is System even for the
// speaker "me", so the names in the expected texts come from the speaker id and not from the
// channel.
TranscriptSegment seg(std::uint64_t start, std::uint64_t end, std::string speaker, std::string text) {
    return {start, end, std::move(speaker), TrackChannel::System, std::move(text)};
}

Speaker llm_speaker(std::string id, std::string name) {
    Speaker s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.source = "llm";
    return s;
}

// The front matter's lines between the opening "---" and the title.
std::string front(const RecordingMeta& m) {
    const std::string md = render_markdown(m);
    // The opening "---" has no newline before it, so the search finds the closing one. Adding 5
    // keeps that closing line in the result, which lets tests check that nothing follows the last
    // field.
    return md.substr(0, md.find("\n---\n") + 5);
}

TEST(RenderMarkdown, TheEmptyRecord) {
    RecordingMeta m = bare();
    // A blank title counts as none, so the start stands in for it. With no end and no tracks the
    // duration is zero, and the lines for backend, model, audio and language are left out
    // altogether.
    m.title = "   ";
    EXPECT_EQ(render_markdown(m),
              "---\n"
              "title: \"Recording 2025-03-07 14:05\"\n"
              "date: \"2025-03-07\"\n"
              "start: \"14:05\"\n"
              "duration: \"00:00:00\"\n"
              "speakers: []\n"
              "tags: [recording]\n"
              "parlox_id: \"2025-03-07_1405\"\n"
              "---\n"
              "\n"
              "## Transcript\n"
              "\n"
              "_No speech was transcribed._\n");
}

TEST(RenderMarkdown, AFullRecord) {
    RecordingMeta m = bare();
    m.title = "Weekly \"sync\"";
    // 1 h 30 min and 1.9 s after the start; the fraction is dropped, not rounded, giving 01:30:01.
    m.ended_at = record_time("2025-03-07T15:35:10.900+01:00");
    m.backend = "deepgram";
    m.model = "nova-3";
    m.mic_language = "en";
    m.system_language = "de";
    TrackMeta mic{TrackChannel::Mic, "audio/mic.wav", "default", 0, 1600, std::nullopt};
    // The speech level of -38.5 shows as -38 in the audio line but as -39 in the warning text,
    // because the two round halves differently. The warning also drops the sign of the DC offset.
    // "bogus" is no known warning and "strong-echo" has no echo measure here, so neither gives a
    // line.
    mic.quality = TrackQuality{.vad = "earshot", .speech_dbfs = -38.5F, .noise_dbfs = -70.5F, .snr_db = -0.4F,
                               .clipped = 0.0123F, .dc_offset = -0.02F, .warnings = {"too-quiet", "bogus", "clipping",
                                                                                       "strong-echo", "dc-offset"}};
    TrackMeta system{TrackChannel::System, "audio/system.wav", "monitor", 0, 1600, std::nullopt};
    // "noisy" needs the missing snr_db and is left out, while "system-silent" quotes no measure
    // and shows without one.
    system.quality = TrackQuality{.speech_dbfs = -20.0F, .warnings = {"noisy", "system-silent"}};
    m.tracks = {mic, system};
    // S9 has a name but no segment, so the front matter does not list it.
    m.speakers = {llm_speaker("me", "Ann"), llm_speaker("S1", "Bo"), llm_speaker("S9", "Never speaks")};
    // "others" has no speaker entry: its id is shown in the transcript, and the speaker list
    // leaves it out. 3723999 ms is 1 h 2 min 3.999 s, cut to 01:02:03. Text is trimmed at its
    // ends, but the line break inside "Hi\nthere" stays.
    m.segments = {seg(0, 1000, "me", " Hello "), seg(1000, 2000, "S1", "Hi\nthere"), seg(3723999, 3725000, "others", "Bye")};
    // Trimming the whole text also removes the indent of the first bullet, which brings it level
    // with the second.
    m.summary = "\n  - One point\n- Two  \n";
    m.summary_stale = true;
    m.errors = {"  a note  ", "another"};
    EXPECT_EQ(render_markdown(m),
              "---\n"
              "title: \"Weekly \\\"sync\\\"\"\n"
              "date: \"2025-03-07\"\n"
              "start: \"14:05\"\n"
              "duration: \"01:30:01\"\n"
              "speakers:\n"
              "  - \"Ann\"\n"
              "  - \"Bo\"\n"
              "tags: [recording]\n"
              "parlox_id: \"2025-03-07_1405\"\n"
              "backend: \"deepgram\"\n"
              "model: \"nova-3\"\n"
              "audio:\n"
              "  mic: {speech_dbfs: -38, noise_dbfs: -70, snr_db: -0}\n"
              "  system: {speech_dbfs: -20, noise_dbfs: null, snr_db: null}\n"
              "audio_warnings:\n"
              "  - \"mic: too quiet (speech at -39 dB)\"\n"
              "  - \"mic: clipping (1.2% of the audio)\"\n"
              "  - \"mic: DC offset (2%)\"\n"
              "  - \"system: system silent (nothing played while the mic heard speech)\"\n"
              "mic_language: \"en\"\n"
              "system_language: \"de\"\n"
              "---\n"
              "\n"
              "## Summary\n"
              "\n"
              "_This summary was made before the transcript or the speaker names last changed. `parlox recording "
              "summarize 2025-03-07_1405` makes a new one._\n"
              "\n"
              "- One point\n"
              "- Two\n"
              "\n"
              "## Transcript\n"
              "\n"
              "**[00:00:00] Ann:** Hello\n"
              "\n"
              "**[00:00:01] Bo:** Hi\nthere\n"
              "\n"
              "**[01:02:03] others:** Bye\n"
              "\n"
              "## Notes\n"
              "\n"
              "- a note\n"
              "- another\n");
}

TEST(RenderMarkdown, StartShownInItsOwnOffset) {
    // In this zone the start would read 16:30. The expected 23:30 shows that the zone of the
    // process plays no part.
    parlox::testing::ScopedTimeZone zone("America/New_York");
    RecordingMeta m = bare();
    m.started_at = record_time("2025-03-07T23:30:00+02:00");
    const std::string fm = front(m);
    EXPECT_NE(fm.find("date: \"2025-03-07\"\nstart: \"23:30\"\n"), std::string::npos) << fm;
    EXPECT_NE(fm.find("title: \"Recording 2025-03-07 23:30\"\n"), std::string::npos) << fm;
}

TEST(RenderMarkdown, Durations) {
    RecordingMeta m = bare();
    m.ended_at = record_time("2025-03-07T15:35:10.900+01:00");  // 90 min and 1.9 s on
    EXPECT_EQ(recording_duration_ms(m), 5401900u);
    // An end before the start: the tracks decide; a negative offset counts as 0.
    m.ended_at = record_time("2025-03-07T14:05:09+01:00");
    // With no time between start and end, the length is that of the track that ends last. The mic
    // ends at 160000 / 16000 = 10 s, the system track at 12 s + 16000 / 16000 s = 13 s.
    m.tracks = {TrackMeta{TrackChannel::Mic, "audio/mic.wav", "d", -500, 160000, std::nullopt},
                TrackMeta{TrackChannel::System, "audio/system.wav", "d", 12000, 16000, std::nullopt}};
    EXPECT_EQ(recording_duration_ms(m), 13000u);
    EXPECT_NE(render_markdown(m).find("duration: \"00:00:13\"\n"), std::string::npos);
    // Keeps the division defined. 360000 samples at a rate of 1 make 360000 s, which is 100 hours.
    m.sample_rate = 0;  // taken as 1
    m.tracks = {TrackMeta{TrackChannel::Mic, "audio/mic.wav", "d", 0, 360000, std::nullopt}};
    EXPECT_EQ(recording_duration_ms(m), 360000000u);
    // Hours do not wrap into days and may take more than two digits.
    EXPECT_EQ(clock_text(360000000), "100:00:00");
    EXPECT_EQ(clock_text(3723999), "01:02:03");
    EXPECT_EQ(clock_text(0), "00:00:00");
}

TEST(RenderMarkdown, ParagraphsJoinOnlyConsecutiveSegmentsOfOneSpeaker) {
    RecordingMeta m = bare();
    m.speakers = {llm_speaker("S1", "Ann"), llm_speaker("S2", "Bo")};
    // The blank segment is skipped without ending Ann's paragraph, so "one" and "two" join with a
    // single space under the time of the first. Bo's turn does end it, so "four" gets a paragraph
    // of its own.
    m.segments = {seg(1000, 2000, "S1", "one"), seg(2000, 3000, "S1", " \n\t "), seg(3000, 4000, "S1", "two"),
                  seg(5000, 6000, "S2", "three"), seg(7000, 8000, "S1", "four")};
    const std::string md = render_markdown(m);
    EXPECT_EQ(md.substr(md.find("## Transcript")),
              "## Transcript\n\n"
              "**[00:00:01] Ann:** one two\n\n"
              "**[00:00:05] Bo:** three\n\n"
              "**[00:00:07] Ann:** four\n");
}

TEST(RenderMarkdown, LanguageLines) {
    struct Case {
        std::optional<std::string> mic, system;
        std::string lines;
    };
    // One "language" line serves when both tracks agree or just one language is known; two
    // different ones need a line per track.
    const Case cases[] = {
        {"en", "en", "language: \"en\"\n"},
        {"en", "de", "mic_language: \"en\"\nsystem_language: \"de\"\n"},
        {std::nullopt, "de", "language: \"de\"\n"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        RecordingMeta m = bare();
        m.tracks = {TrackMeta{TrackChannel::Mic, "audio/mic.wav", "d", 0, 0, std::nullopt},
                    TrackMeta{TrackChannel::System, "audio/system.wav", "d", 0, 0, std::nullopt}};
        m.mic_language = c.mic;
        m.system_language = c.system;
        const std::string fm = front(m);
        // 29 is the length of the searched line with its newline. The language lines come last in
        // the front matter, so the rest must be exactly those lines and the closing "---". Another
        // id length in bare() would need another number here.
        const std::size_t id_end = fm.find("parlox_id: \"2025-03-07_1405\"\n") + 29;
        EXPECT_EQ(fm.substr(id_end), c.lines + "---\n") << c.lines;
    }
}

TEST(RenderMarkdown, AudioNumbersAndWarnings) {
    struct Case {
        std::optional<float> speech, noise, snr;
        std::string line;
    };
    // Halves go to the even neighbour: 32.5 gives 32 and 33.5 gives 34. A negative value that
    // rounds to zero keeps its sign, as -0.5 shows, and a missing measure is written as null.
    const Case cases[] = {
        {-38.4F, -70.6F, 32.5F, "  mic: {speech_dbfs: -38, noise_dbfs: -71, snr_db: 32}"},
        {-37.5F, -0.5F, 33.5F, "  mic: {speech_dbfs: -38, noise_dbfs: -0, snr_db: 34}"},
        {-0.0F, std::nullopt, 0.4F, "  mic: {speech_dbfs: -0, noise_dbfs: null, snr_db: 0}"},
    };
    for (const Case& c : cases) {
        RecordingMeta m = bare();
        TrackMeta mic{TrackChannel::Mic, "audio/mic.wav", "d", 0, 0, std::nullopt};
        mic.quality = TrackQuality{.speech_dbfs = c.speech, .noise_dbfs = c.noise, .snr_db = c.snr,
                                   .warnings = {"too-quiet", "noisy"}};
        m.tracks = {mic};
        const std::string fm = front(m);
        EXPECT_NE(fm.find("audio:\n" + c.line + "\n"), std::string::npos) << fm;
    }
    // Warnings of a track without measures never show; one without its measure neither.
    RecordingMeta m = bare();
    TrackMeta mic{TrackChannel::Mic, "audio/mic.wav", "d", 0, 0, std::nullopt};
    // "too-quiet" would quote the speech level, which is not set. The other two have their
    // measures, and -9.6 is rounded to -10.
    mic.quality = TrackQuality{.snr_db = 8.0F, .echo_path_db = -9.6F, .warnings = {"too-quiet", "noisy", "strong-echo"}};
    TrackMeta system{TrackChannel::System, "audio/system.wav", "d", 0, 0, std::nullopt};
    m.tracks = {mic, system};
    const std::string fm = front(m);
    EXPECT_NE(fm.find("audio_warnings:\n"
                      "  - \"mic: noisy (speech 8 dB above the background)\"\n"
                      "  - \"mic: strong speaker echo (-10 dB)\"\n"
                      "---\n"),
              std::string::npos)
        << fm;
    // Searching for the bare word covers both "audio:" and "audio_warnings:", so neither heading
    // may be left standing without entries.
    m.tracks = {system};
    EXPECT_EQ(front(m).find("audio"), std::string::npos);
}

TEST(RenderMarkdown, SummarySectionOnlyForAText) {
    RecordingMeta m = bare();
    m.summary = " \n ";
    // The stale note belongs to the summary section, so a blank summary suppresses it along with
    // the heading.
    m.summary_stale = true;
    EXPECT_EQ(render_markdown(m).find("## Summary"), std::string::npos);
    m.summary = "Short.";
    m.summary_stale = false;
    const std::string md = render_markdown(m);
    EXPECT_NE(md.find("---\n\n## Summary\n\nShort.\n\n## Transcript\n"), std::string::npos) << md;
    EXPECT_EQ(md.find("_This summary"), std::string::npos);
}

TEST(QuoteYaml, EscapesWhatWouldBreakTheScalar) {
    EXPECT_EQ(quote_yaml("a\"b\\c\td\ne\rf"), "\"a\\\"b\\\\c\\td\\ne\\rf\"");
    EXPECT_EQ(quote_yaml("\x07" "x\x1b\x7f"), "\"\\u0007x\\u001B\\u007F\"");
    // These two bytes are the one character U+0085, a control character beyond ASCII. It is
    // escaped by its code point, not byte by byte; the printable characters in the next check stay
    // as they are.
    EXPECT_EQ(quote_yaml("\xC2\x85"), "\"\\u0085\"");
    EXPECT_EQ(quote_yaml("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
    EXPECT_EQ(quote_yaml(""), "\"\"");
}

TEST(DisplayTitle, TrimmedTitleElseTheStart) {
    const Time at = record_time("2025-03-07T14:05:59-03:00");
    EXPECT_EQ(display_title(std::string("  Standup \n"), at), "Standup");
    EXPECT_EQ(display_title(std::string(" "), at), "Recording 2025-03-07 14:05");
    EXPECT_EQ(display_title(std::nullopt, at), "Recording 2025-03-07 14:05");
}

TEST(TranscriptLines, BoundedTurnsOfOneSpeaker) {
    RecordingMeta m = bare();
    m.segments = {seg(0, 1000, "S1", "aaaa bbbb  cccc"), seg(1000, 5000, "S1", " dd "), seg(5000, 6000, "S1", "   "),
                  seg(6000, 7000, "S1", "abcdefghijkl"), seg(7000, 8000, "S2", "x"), seg(8000, 9000, "S1", "y")};
    // With a limit of 10, "aaaa bbbb" takes 9 and "cccc" no longer fits, so it opens a new turn
    // that "dd" joins. Times are those of whole segments: the second turn starts at 0, where the
    // segment holding "cccc" starts, and ends at 5000 with "dd". A word longer than the limit is
    // not split but gets a turn to itself.
    const std::vector<TranscriptTurn> expected = {
        {"aaaa bbbb", "S1", 0, 1000}, {"cccc dd", "S1", 0, 5000}, {"abcdefghijkl", "S1", 6000, 7000},
        {"x", "S2", 7000, 8000},      {"y", "S1", 8000, 9000},
    };
    EXPECT_EQ(transcript_lines(m, 10), expected);
    // Characters, not bytes.
    m.segments = {seg(0, 1, "S1", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")};
    EXPECT_EQ(transcript_lines(m, 10).size(), 1u);
    // The turns point into the record.
    EXPECT_EQ(transcript_lines(m, 10).front().speaker.data(), m.segments.front().speaker.data());
}

// The counter that get_recording feeds while it reads agrees with the lines
// get_transcript pages through.
TEST(TranscriptLines, CountedOneSegmentAtATimeAsMany) {
    // In the fourth record "aaaa bbbbb" is exactly 10 characters, so "c" starts a second line and
    // "d" joins it. In the last, "three four" fills a line, "five six" makes another and "seven" a
    // third.
    const std::vector<std::vector<TranscriptSegment>> cases = {
        {},
        {seg(0, 1000, "S1", "aaaa bbbb  cccc"), seg(1000, 5000, "S1", " dd "), seg(5000, 6000, "S1", "   "),
         seg(6000, 7000, "S1", "abcdefghijkl"), seg(7000, 8000, "S2", "x"), seg(8000, 9000, "S1", "y")},
        {seg(0, 1, "S1", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")},
        // Exactly full, then one character over; a blank segment between two of one speaker.
        {seg(0, 1, "S1", "aaaa"), seg(1, 2, "S1", "bbbbb"), seg(2, 3, "S1", "c"), seg(3, 4, "S1", "d")},
        {seg(0, 1, "S1", "a"), seg(1, 2, "S2", ""), seg(2, 3, "S1", "b")},
        {seg(0, 1, "S1", "one"), seg(1, 2, "S2", "two"), seg(2, 3, "S1", "three four five six seven")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        RecordingMeta m = bare();
        m.segments = cases[i];
        // Carries the state of the open line from one segment to the next, so each record needs a
        // fresh counter, fed in segment order and given the same limit as transcript_lines.
        TranscriptLineCounter counter(10);
        for (const TranscriptSegment& s : m.segments) counter.add(s);
        EXPECT_EQ(counter.lines(), transcript_lines(m, 10).size()) << "case " << i;
    }
}

TEST(TranscriptText, OneLinePerTurn) {
    RecordingMeta m = bare();
    EXPECT_EQ(render_transcript_text(m), "");
    // Where two entries share an id, the first one gives the name.
    m.speakers = {llm_speaker("S1", "Ann"), llm_speaker("S1", "Second entry of the id")};
    // 90061000 ms is 25 h 1 min 1 s, and the hours run past 24. The S2 segment starts earlier than
    // those before it: turns keep the order of the list and are not sorted by time.
    m.segments = {seg(90'061'000, 90'062'000, "S1", " Hello "), seg(90'062'000, 90'063'000, "S1", "   "),
                  seg(90'063'000, 90'064'000, "S1", "there\n"), seg(5'999, 6'000, "S2", " raw "),
                  seg(7'000, 8'000, "S1", "Bye")};
    // Blank segments drop out and do not split a turn; the first start is the turn's.
    EXPECT_EQ(render_transcript_text(m), "[25:01:01] Ann: Hello there\n[00:00:05] S2: raw\n[00:00:07] Ann: Bye\n");
    // Turns hold the speaker id; the name is looked up when the text is rendered.
    const std::vector<SpeakerTurn> turns = transcript_turns(m.segments);
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0], (SpeakerTurn{"Hello there", "S1", 90'061'000}));
    EXPECT_EQ(turns[0].speaker.data(), m.segments[0].speaker.data());

    // Two speakers with nothing but white space leave no turn at all, not empty ones.
    m.segments = {seg(0, 1, "S1", "  "), seg(1, 2, "S2", "\t")};
    EXPECT_EQ(render_transcript_text(m), "");
    EXPECT_TRUE(transcript_turns(m.segments).empty());
}

TEST(SpokenSpeakers, InTheOrderOfTheSpeakerListOnlyThoseWithASegment) {
    RecordingMeta m = bare();
    m.speakers = {llm_speaker("me", "Chris"), llm_speaker("S1", "Ana"), llm_speaker("S2", "Ben")};
    // S2 speaks first and twice, yet is named once and after "me", as in the speaker list. S1 has
    // no segment and S9 no entry, so both are missing.
    m.segments = {seg(0, 1, "S2", "x"), seg(1, 2, "S9", "no entry"), seg(2, 3, "me", "y"), seg(3, 4, "S2", "z")};
    const std::vector<std::string> expected = {"Chris", "Ben"};
    EXPECT_EQ(spoken_speaker_names(m), expected);
    RecordingHeader h;
    h.speakers = m.speakers;
    // A header's segments need nothing but the speaker id to give the same names as the full
    // record.
    for (const TranscriptSegment& s : m.segments) h.segments.push_back({s.speaker});
    EXPECT_EQ(spoken_speaker_names(h), expected);
    h.segments.clear();
    EXPECT_TRUE(spoken_speaker_names(h).empty());
}

}  // namespace
}  // namespace parlox::recording
