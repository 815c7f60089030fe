// The Recordings screen on hand-made lists: the filter, the selection and
// node numbers across reloads, the content requests and cache, the texts,
// every key and action with its refusals and dialogs, and what a frame shows
// in the list, the preview, the reader and the naming dialog.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "cli/tui/screens/recordings.hpp"
#include "draw_context.hpp"
#include "screen_text.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"

namespace parlox::cli::tui {
namespace {

using ipc::RecordingAction;
using testing::AppTest;
using testing::rows_with;
using testing::screen_lines;
using tuikit::Buffer;
using tuikit::Rect;

// A done recording with audio and no length, transcript, summary, speakers or stamp; tests set
// what they need on top. The folder is just a path and nothing is on disk, as these tests hand the
// screen its data. The fixed start label matters to the filter test, whose words match parts of
// it.
RecordingEntry entry_of(std::string id, EntryPhase phase = EntryPhase::Done, std::optional<std::string> title = std::nullopt) {
    RecordingEntry e;
    e.id = std::move(id);
    e.dir = "/store/" + e.id;
    e.started = "Mar  5 09:30";
    e.title = std::move(title);
    e.phase = phase;
    e.has_audio = true;
    return e;
}

RecordingsList listed(std::vector<RecordingEntry> entries) { return RecordingsList{std::move(entries), std::nullopt}; }

// The visible indices point into s.entries, so this gives the ids that pass the filter, in the
// order of the rows.
std::vector<std::string> ids_shown(const RecordingsScreen& s) {
    std::vector<std::string> ids;
    for (std::size_t i : visible_indices(s)) ids.push_back(s.entries[i].id);
    return ids;
}

Key ch(char32_t c) { return key::ch(c); }

// Sends one key per byte, so the text must be ASCII. The cast keeps a negative char from turning
// into a huge code point. The outcomes are dropped, so a test that needs one sends the last key
// itself.
void type(RecordingsScreen& s, std::string_view text) {
    for (char c : text) recordings_handle_key(s, ch(static_cast<unsigned char>(c)), false);
}

// ---- State ----

TEST(RecordingsFilter, WordsBeginWordsOfTitleIdLabelAndSpeakerNames) {
    // The searchable words are Standup from the title, r and 1 from the id, Mar, 5, 09 and 30 from
    // the label, and Ann and Lee from the second speaker.
    RecordingEntry standup = entry_of("r-1", EntryPhase::Done, "Standup");
    standup.speakers = {{"S1", ""}, {"S2", "Ann Lee"}};
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed({standup}));
    // In "st mar" the words match in two different fields, the title and the label. "up" sits
    // inside Standup but does not begin it, so it fails. "r 1" finds r-1 because the hyphen
    // separates words, "ST" shows that case is ignored, and "mar x" fails because each word of the
    // filter must match.
    const std::pair<const char*, bool> cases[] = {
        {"st mar", true}, {"up", false},  {"s1", false},  // a speaker's id is not searched
        {"lee", true},    {"r 1", true},  {"ST 09", true}, {"-/", true},  // separators alone: everything
        {"mar x", false}, {"", true},
    };
    for (const auto& [filter, passes] : cases) {
        s.filter = filter;
        EXPECT_EQ(visible_indices(s).size(), passes ? 1u : 0u) << filter;
    }
    // With an empty id, no title, no speakers and the label cleared below, this entry has nothing
    // to search.
    RecordingEntry wordless = entry_of("", EntryPhase::Done);
    wordless.started.clear();
    apply_recording_list(s, listed({wordless}));
    s.filter = "a";
    EXPECT_TRUE(visible_indices(s).empty()) << "no words fail any filter with words";
}

TEST(RecordingsState, TheSelectionAndNodeNumbersGoWithTheirRecordings) {
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed({entry_of("a"), entry_of("b"), entry_of("c")}));
    recordings_handle_key(s, key::Down, false);
    ASSERT_EQ(selected_entry(s)->id, "b");
    // Numbers are dealt from 1 in list order the first time a recording is seen.
    EXPECT_EQ(s.node_numbers, (std::map<std::string, std::size_t, std::less<>>{{"a", 1}, {"b", 2}, {"c", 3}}));

    apply_recording_list(s, listed({entry_of("new"), entry_of("b"), entry_of("c")}));
    EXPECT_EQ(selected_entry(s)->id, "b") << "the cursor follows b to its new place";
    EXPECT_EQ(s.cursor, 1u);
    // "new" stands in the first row but gets 4, not the 1 that a left free. Reusing a number could
    // make one that was remembered for a point at another recording.
    EXPECT_EQ(s.node_numbers, (std::map<std::string, std::size_t, std::less<>>{{"new", 4}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(entry_position_for_node(s, 3), 2u);
    EXPECT_EQ(entry_position_for_node(s, 1), std::nullopt) << "a's number went with it";
    s.filter = "c";
    // A test that writes s.filter directly must call refilter afterwards, so that the cursor fits
    // the new set of rows. Keys typed into the filter need no such call.
    refilter(s);
    EXPECT_EQ(entry_position_for_node(s, 3), 0u) << "positions count visible rows";
    s.filter.clear();
    refilter(s);

    // The selected recording leaves: the cursor stays put, on what is there now.
    apply_recording_list(s, listed({entry_of("new"), entry_of("c")}));
    // The cursor was at 1 on b. In the new list position 1 is c, so c is selected.
    EXPECT_EQ(selected_entry(s)->id, "c");

    // A reader and a naming dialog close when their recording leaves.
    s.reader = "c";
    // The dialog names "new" while the reader shows "c". The reload with both recordings keeps
    // both open, and the one without either closes both, so each is checked against its own id.
    s.naming = NamingPick{"new", "new", Picker{}};
    apply_recording_list(s, listed({entry_of("new"), entry_of("c")}));
    EXPECT_EQ(s.reader, "c");
    EXPECT_TRUE(s.naming);
    apply_recording_list(s, listed({entry_of("x")}));
    EXPECT_FALSE(s.reader);
    EXPECT_FALSE(s.naming);

    // A failed read drops the list and the selection; the next one restores it.
    apply_recording_list(s, RecordingsList{{}, "failed to read /store: Permission denied"});
    EXPECT_EQ(s.state, RecordingsListState::Failed);
    // The remembered selection is cleared along with the rows, so the next good list has no old id
    // to look for and selects what it has.
    EXPECT_FALSE(s.remembered);
    EXPECT_EQ(selected_entry(s), nullptr);
    apply_recording_list(s, listed({entry_of("x")}));
    EXPECT_EQ(selected_entry(s)->id, "x");
}

TEST(RecordingsState, ContentIsAskedOnceAStampAndKeptForSixteenRecordings) {
    RecordingsScreen s = recordings_screen_new(true);
    RecordingEntry a = entry_of("a");
    a.modified = Stamp{100, 5};
    // Applying a list returns the content request for the selected row alone: a is asked for, b is
    // not.
    auto asked = apply_recording_list(s, listed({a, entry_of("b")}));
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, (ReaderContentRequest{"a", "/store/a", Stamp{100, 5}}));
    EXPECT_FALSE(apply_recording_list(s, listed({a, entry_of("b")}))) << "pending: not asked twice";
    // Storing the answer also takes the request off the pending set. From here on the cached
    // stamp, not the pending request, keeps a from being asked for again.
    store_reader_content(s, {"a", Stamp{100, 5}, ReaderContent{.lines = {"old"}}});
    EXPECT_FALSE(apply_recording_list(s, listed({a, entry_of("b")}))) << "cached with the same stamp";
    EXPECT_TRUE(s.pending.empty());

    // The daemon rewrote it: asked again, and the old content shows meanwhile.
    a.modified = Stamp{100, 6};
    // Only the second part of the stamp moved, from 5 to 6, and that is enough to ask again.
    asked = apply_recording_list(s, listed({a, entry_of("b")}));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->stamp, (Stamp{100, 6}));
    // The lookup returns content even though its stamp is older than the entry's. The preview can
    // then show the old lines until the new ones arrive, instead of going blank.
    ASSERT_TRUE(cached_reader_content(s, s.entries[0]));
    EXPECT_EQ(cached_reader_content(s, s.entries[0])->lines, std::vector<std::string>{"old"});
    store_reader_content(s, {"a", Stamp{100, 6}, ReaderContent{.lines = {"new"}}});
    EXPECT_EQ(cached_reader_content(s, s.entries[0])->lines, std::vector<std::string>{"new"});
    EXPECT_EQ(s.cache.size(), 1u) << "one item per recording";

    // Seventeen recordings previewed: the first one's content is gone.
    std::vector<RecordingEntry> many;
    for (int i = 0; i < 17; ++i) many.push_back(entry_of("m" + std::to_string(i)));
    // A fresh screen, so that the content of "a" does not take one of the sixteen places counted
    // below.
    s = recordings_screen_new(true);
    apply_recording_list(s, listed(many));
    for (int i = 0; i < 17; ++i) {
        // These entries have no stamp, and the stored content has none either; the two count as
        // equal, so the content is not asked for again.
        store_reader_content(s, {"m" + std::to_string(i), std::nullopt, ReaderContent{}});
    }
    EXPECT_EQ(s.cache.size(), 16u);
    EXPECT_EQ(cached_reader_content(s, s.entries[0]), nullptr);
    // The cursor is already on m0, so this key moves nothing, yet it still asks, because m0's
    // content was dropped when the seventeenth was stored.
    asked = recordings_handle_key(s, key::First, false).content;
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->id, "m0");
    EXPECT_FALSE(recordings_handle_key(s, key::Down, false).content) << "m1 is still cached";
}

TEST(RecordingsState, ReopeningKeepsTheCacheAndTheRequestsWithParloxd) {
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed({entry_of("a")}));
    store_reader_content(s, {"a", std::nullopt, ReaderContent{}});
    mark_recording_busy(s, "a");
    s.filter = "zz";
    // The reset drops what belongs to one visit, such as the filter and the list's state. It keeps
    // the cached content, the node numbers and the ids in flight, since an answer from parloxd may
    // still come for a request sent before the screen was left.
    recordings_reset(s);
    EXPECT_EQ(s.state, RecordingsListState::Loading);
    EXPECT_TRUE(s.filter.empty());
    EXPECT_EQ(s.cache.size(), 1u);
    EXPECT_TRUE(s.in_flight.contains("a"));
    EXPECT_EQ(s.node_numbers.at("a"), 1u);
}

TEST(RecordingsTexts, StatusTextsAndShortDurations) {
    // The same content serves two phases below. The content pointer is null while nothing has been
    // loaded, and then the failed text leaves out the colon and the reason.
    ReaderContent failed;
    failed.error = "HTTP 500";
    const struct {
        EntryPhase phase;
        const ReaderContent* content;
        const char* text;
    } cases[] = {
        {EntryPhase::Recording, nullptr, "Still recording: the transcript comes after the stop."},
        {EntryPhase::Queued, nullptr, "Queued for transcription."},
        {EntryPhase::Transcribing, nullptr, "Being transcribed."},
        {EntryPhase::Done, nullptr, "The transcript is empty."},
        {EntryPhase::Failed, &failed, "Transcription failed: HTTP 500. r tries again."},
        {EntryPhase::Failed, nullptr, "Transcription failed. r tries again."},
        {EntryPhase::Waiting, &failed, "Waiting for the network: HTTP 500. r tries now."},
    };
    for (const auto& c : cases) EXPECT_EQ(recordings_status_text(entry_of("x", c.phase), c.content), c.text);

    // A negative length counts as zero. Under a minute the seconds show; from there on they are
    // dropped, so 125 gives 2m and 3599 gives 59m. From an hour the minutes take two digits: 3925
    // is 3600 plus 325 seconds, which gives 1h 05m.
    const std::pair<std::int64_t, const char*> durations[] = {
        {-5, "0s"}, {45, "45s"}, {59, "59s"}, {125, "2m"}, {3599, "59m"}, {3600, "1h 00m"}, {3925, "1h 05m"},
    };
    for (const auto& [secs, text] : durations) EXPECT_EQ(short_duration(secs), text) << secs;
}

// Holds an app and the buffer of the last frame. Call draw first: shows, line_with and style_at
// look at that buffer and do not draw, so after changing the app they still see the old frame
// until the next draw.
class RecordingsApp : public AppTest {
protected:
    App app = make_app();
    Buffer buffer;

    // The default of 100 by 30 has room for the preview and the marks. The buffer is new for each
    // frame, so text from an earlier one cannot satisfy a later check.
    std::vector<std::string> draw(std::uint16_t w = 100, std::uint16_t h = 30) {
        buffer = Buffer(Rect{0, 0, w, h});
        recordings_render(app, buffer, buffer.area(), unicode_context());
        return screen_lines(buffer);
    }
    bool shows(const std::string& text) const { return !rows_with(buffer, text).empty(); }
    // Gives an empty string when no row has the text. A check that something is absent from the
    // line would then pass by itself, so first check that the row is there.
    std::string line_with(const std::string& text) const {
        const auto rows = rows_with(buffer, text);
        return rows.empty() ? std::string() : screen_lines(buffer)[rows[0]];
    }
    // The style of the cell where `text` begins on its first row.
    tuikit::Style style_at(const std::string& text) const {
        const auto rows = rows_with(buffer, text);
        if (rows.empty()) return {};
        const std::string line = buffer.lines()[rows[0]];
        // The byte offset must become a column before the cell is looked up: a border character
        // such as │ takes three bytes but one cell. This counts one cell per code point, so it
        // fits text without wide or combining characters.
        const std::size_t col = unitext_columns(line.substr(0, line.find(text)));
        return buffer.at(static_cast<std::uint16_t>(col), static_cast<std::uint16_t>(rows[0])).style();
    }
    static std::size_t unitext_columns(const std::string& s) {
        std::size_t n = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "│a" has four
        // bytes and gives 2.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }
    bool is_dim(const tuikit::Style& s) const {
        const tuikit::Style& dim = ansi_theme().dim;
        // Compares just the parts the theme's dim style sets, a colour, a modifier or both. A
        // theme that dims with one of them still passes, and extra attributes on the cell do not
        // matter.
        return (!dim.fg || s.fg == dim.fg) && (dim.add == tuikit::Modifier::None || tuikit::has(s.add, dim.add));
    }
};

TEST_F(RecordingsApp, EmptyTextsNameTheHotkeyWhenSet) {
    const auto text = [&] {
        const auto t = recordings_empty_text(app, 400);
        return t ? t->lines.at(0) : std::string("(none)");
    };
    // No list has been applied yet, so the screen is still loading. That differs from an empty
    // list, which gives the text about having no recordings.
    EXPECT_EQ(text(), "looking...");
    apply_recording_list(app.recordings, RecordingsList{{}, "failed to read /x: Permission denied"});
    EXPECT_EQ(text(), "cannot read the recordings: failed to read /x: Permission denied");
    apply_recording_list(app.recordings, listed({}));
    EXPECT_EQ(text(), "No recordings yet: parlox recording start, or bind one with [hotkeys] recording");
    // The new app brings a new screen without a list, so the empty list has to be applied again
    // before the text is read.
    app = make_app(false, service::InitSystem::Systemd, "[hotkeys]\nrecording = \"Super+R\"\n");
    apply_recording_list(app.recordings, listed({}));
    EXPECT_EQ(text(), "No recordings yet: parlox recording start, or your recording hotkey (Super+R)");
    apply_recording_list(app.recordings, listed({entry_of("a")}));
    EXPECT_EQ(text(), "(none)");
    app.recordings.filter = "zz";
    EXPECT_EQ(text(), "nothing matches /zz");
    // The filter "zz" is still set and still matches nothing, but the missing feature takes
    // precedence over it.
    app.recordings.recording_feature = false;
    EXPECT_EQ(text(),
              "This parlox was built without meeting recording, so there are no recordings to list: use a release "
              "build, or rebuild with recording on.");
    EXPECT_EQ(recordings_empty_text(app, 30)->kind, Role::Warning);
}

TEST_F(RecordingsApp, WithoutTheRecordingFeatureEscLeavesAndNothingElseWorks) {
    app.recordings.recording_feature = false;
    // No list was applied, and with the feature off the key gives no notice either; Esc is the key
    // that still has an effect.
    EXPECT_FALSE(recordings_handle_key(app.recordings, key::Delete, false).notice);
    EXPECT_FALSE(recordings_handle_key(app.recordings, key::Enter, false).leave);
    EXPECT_TRUE(recordings_handle_key(app.recordings, key::Esc, false).leave);
    draw();
    EXPECT_TRUE(shows("This parlox was built without meeting recording"));
    EXPECT_TRUE(shows("esc back · q quit"));
}

// ---- Keys and actions ----

TEST(RecordingsKeys, DeleteByPhase) {
    // A done recording with everything a delete can remove. Its 300 seconds become the (5m) in the
    // prompt, while entries without a length get no brackets.
    RecordingEntry done = entry_of("d", EntryPhase::Done, "Standup");
    done.duration_secs = 300;
    done.has_transcript = true;
    done.has_summary = true;
    // Each row sets either the notice or the dialog. The phases that are still being worked on get
    // a notice and no dialog, the settled ones a dialog. The title of "w" is a single space, which
    // counts as no title, so the prompt uses the id.
    const struct {
        RecordingEntry entry;
        const char* notice;
        const char* dialog;
    } cases[] = {
        {entry_of("r", EntryPhase::Recording, "Sync"), "\"Sync\" is being recorded: stop it first, or cancel it (parlox "
                                                  "recording cancel), which deletes it", nullptr},
        {entry_of("q", EntryPhase::Queued), "q is being transcribed: delete it once that is done", nullptr},
        {entry_of("t", EntryPhase::Transcribing), "t is being transcribed: delete it once that is done", nullptr},
        {done, nullptr, "Delete \"Standup\" (5m): audio, transcript and summary. This cannot be undone."},
        {entry_of("f", EntryPhase::Failed), nullptr, "Delete f: audio. This cannot be undone."},
        {entry_of("w", EntryPhase::Waiting, " "), nullptr, "Delete w: audio. This cannot be undone."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.id);
        RecordingsScreen s = recordings_screen_new(true);
        apply_recording_list(s, listed({c.entry}));
        const RecordingsOutcome out = recordings_handle_key(s, key::Delete, false);
        // The key alone never deletes in these cases. The request travels inside the dialog and is
        // not in the outcome itself.
        EXPECT_FALSE(out.action);
        if (c.notice) {
            ASSERT_TRUE(out.notice);
            EXPECT_EQ(*out.notice, warning_notice(c.notice));
            EXPECT_FALSE(out.dialog);
            continue;
        }
        ASSERT_TRUE(out.dialog);
        const auto* d = std::get_if<dialog::DeleteRecording>(&*out.dialog);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->prompt, c.dialog);
        EXPECT_EQ(d->action.request.action, RecordingAction::Delete);
        EXPECT_EQ(d->action.request.id, c.entry.id);
        EXPECT_TRUE(d->action.request.options.exact);
    }
}

TEST(RecordingsKeys, DeleteConfirmTextsAndTheCommandLinesQuestion) {
    // Only the parts that exist are named, joined by commas and a final "and". With none of the
    // three the prompt falls back to "its folder", so it always says what goes. A title of spaces
    // is treated as no title.
    const struct {
        std::optional<std::string> title;
        std::optional<std::string> duration;
        bool audio, transcript, summary;
        const char* text;
    } cases[] = {
        {"Standup", "5m", true, true, true, "Delete \"Standup\" (5m): audio, transcript and summary. This cannot be undone."},
        {std::nullopt, "45s", false, true, true, "Delete r (45s): transcript and summary. This cannot be undone."},
        {"  ", std::nullopt, false, false, true, "Delete r: summary. This cannot be undone."},
        {std::nullopt, std::nullopt, false, false, false, "Delete r: its folder. This cannot be undone."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delete_confirm_text(c.title, "r", c.duration, c.audio, c.transcript, c.summary), c.text);
    }
    parlox::testing::TempDir dir;
    // The command line builds the same sentence from the stored record and its folder. From
    // 08:00:00 to 09:05:30 is 3930 seconds, shown as 1h 05m. Audio is named because the track's
    // file is on disk. The record has no segments, so the transcript is named because of the r.md
    // file.
    auto meta = parlox::testing::stored_record("r", "2025-03-07T08:00:00Z");
    meta.title = "Weekly sync";
    meta.ended_at = parlox::testing::record_time("2025-03-07T09:05:30Z");
    meta.tracks.resize(1);
    meta.tracks[0].file = "audio/mic.wav";
    const auto folder = parlox::testing::put_record(dir.path(), meta);
    std::filesystem::create_directories(folder / "audio");
    parlox::testing::write_file(folder / "audio/mic.wav", "RIFF");
    parlox::testing::write_file(folder / "r.md", "# r\n");
    EXPECT_EQ(delete_prompt_for_cli(meta, folder), "Delete \"Weekly sync\" (1h 05m): audio and transcript. This cannot be undone.");
}

TEST(RecordingsKeys, RetryAsksOnlyForADoneRecordingWithAudio) {
    RecordingEntry done = entry_of("d", EntryPhase::Done, "Standup");
    done.duration_secs = 300;
    const std::string first = "Transcribe \"Standup\" (5m) again from its audio?";
    const std::string second =
        "This replaces its transcript and the speakers found in it. Names you gave follow their voices; one whose "
        "voice is not found again is dropped, and parlox says so.";
    const std::string summary_on =
        "[recording] summary is on, so a new summary follows; it may retitle the recording unless you gave the title.";
    const std::string stale = "The summary stays, marked stale until you summarize it again.";
    // Used with summaries on and off. On, the dialog announces a new summary; off, it says that
    // the existing one stays and is marked stale. The plain done entry has no summary and
    // summaries off, so it gets neither sentence.
    RecordingEntry summarized = done;
    summarized.has_summary = true;
    RecordingEntry silent = done;
    silent.has_audio = false;
    RecordingEntry failed = entry_of("f", EntryPhase::Failed);
    RecordingEntry failed_silent = failed;
    failed_silent.has_audio = false;
    // A row expects a dialog, an action sent at once, or a notice. Just the done recording is
    // asked about, since it has a transcript to lose. A failed one is sent without a question, but
    // not when its audio is gone.
    const struct {
        const char* name;
        RecordingEntry entry;
        bool summaries;
        std::optional<std::vector<std::string>> dialog;
        bool sent;
        const char* notice;
    } cases[] = {
        {"done", done, false, std::vector<std::string>{first, second}, false, nullptr},
        {"summary on", summarized, true, std::vector<std::string>{first, second, summary_on}, false, nullptr},
        {"stale", summarized, false, std::vector<std::string>{first, second, stale}, false, nullptr},
        {"no audio", silent, false, std::nullopt, false,
         "\"Standup\" has no audio left, so it cannot be transcribed again"},
        {"failed no audio", failed_silent, false, std::nullopt, false, "f has no audio left, so it cannot be transcribed again"},
        {"failed", failed, false, std::nullopt, true, nullptr},
        {"queued", entry_of("q", EntryPhase::Queued), false, std::nullopt, true, nullptr},  // the daemon decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingsScreen s = recordings_screen_new(true);
        apply_recording_list(s, listed({c.entry}));
        // The last argument says whether summaries are switched on. It changes the wording of the
        // retry dialog; the other tests here pass false.
        const RecordingsOutcome out = recordings_handle_key(s, key::Retry, c.summaries);
        EXPECT_EQ(out.action.has_value(), c.sent);
        if (out.action) {
            EXPECT_EQ(out.action->request.action, RecordingAction::Retry);
        }
        if (c.notice) {
            EXPECT_EQ(out.notice, warning_notice(c.notice));
        } else {
            EXPECT_FALSE(out.notice);
        }
        if (c.dialog) {
            ASSERT_TRUE(out.dialog);
            EXPECT_EQ(std::get<dialog::RetryRecording>(*out.dialog).prompt, *c.dialog);
        } else {
            EXPECT_FALSE(out.dialog);
        }
    }
}

TEST(RecordingsKeys, NamingPicksASpeakerThenTakesItsName) {
    RecordingEntry done = entry_of("d", EntryPhase::Done, "Standup");
    done.speakers = {{"S1", "Ann"}, {"S2", ""}};
    RecordingsScreen s = recordings_screen_new(true);
    // The cursor starts on the queued entry, so the first n is refused with a warning. A done
    // recording without speakers gets a plain information notice instead.
    apply_recording_list(s, listed({entry_of("q", EntryPhase::Queued), done, entry_of("bare")}));
    EXPECT_EQ(recordings_handle_key(s, key::Name, false).notice,
              warning_notice("q has no transcript yet: name its speakers once it is transcribed"));
    recordings_handle_key(s, key::Last, false);
    EXPECT_EQ(recordings_handle_key(s, key::Name, false).notice, info_notice("bare has no speakers to name"));
    EXPECT_FALSE(s.naming);

    // With the reader open, n names the reader's recording, wherever the cursor is.
    s.reader = "d";
    EXPECT_FALSE(recordings_handle_key(s, key::Name, false).notice);
    s.reader.reset();
    ASSERT_TRUE(s.naming);
    EXPECT_TRUE(recordings_picker_open(s));
    const auto& pick = std::get<NamingPick>(*s.naming);
    EXPECT_EQ(pick.picker.title, "speaker");
    // The item's value is the speaker's id, which the request needs; the given name is just the
    // description beside it and may be empty, as for S2.
    EXPECT_EQ(speaker_picker_items(done.speakers),
              (std::vector<OptionItem>{{.value = "S1", .label = "S1", .description = "Ann"},
                                       {.value = "S2", .label = "S2", .description = ""}}));

    // Enter picks S1: the name stage starts with its name.
    recordings_handle_key(s, key::Enter, false);
    ASSERT_TRUE(s.naming && std::holds_alternative<NamingName>(*s.naming));
    EXPECT_TRUE(recordings_typing(s));
    EXPECT_EQ(std::get<NamingName>(*s.naming).current, "Ann");
    EXPECT_EQ(text_input_value(std::get<NamingName>(*s.naming).input), "Ann");
    // The same name is kept, nothing sent.
    RecordingsOutcome out = recordings_handle_key(s, key::Enter, false);
    EXPECT_EQ(out.notice, info_notice("S1 keeps its name"));
    EXPECT_FALSE(out.action);
    EXPECT_FALSE(s.naming);

    // Starts at the name stage directly, past the picker. The line is cleared first, so the typed
    // text is the whole name and does not follow "Ann".
    const auto name_s1 = [&](std::string_view typed) {
        s.naming = NamingName{"d", "\"Standup\"", "S1", "Ann", text_input_with("Ann")};
        recordings_handle_key(s, key::ClearLine, false);
        type(s, typed);
        return recordings_handle_key(s, key::Enter, false);
    };
    out = name_s1(" Ann Lee ");
    ASSERT_TRUE(out.action);
    EXPECT_EQ(out.action->request.action, RecordingAction::Name);
    EXPECT_EQ(out.action->request.id, "d");
    EXPECT_EQ(out.action->request.options.speaker, "S1");
    // The spaces at both ends are trimmed and the one inside the name stays.
    EXPECT_EQ(out.action->request.options.name, "Ann Lee");
    EXPECT_TRUE(out.action->request.options.exact);
    EXPECT_EQ(out.action->label, "\"Standup\"");
    out = name_s1("   ");
    ASSERT_TRUE(out.action);
    // Three spaces trim to an empty name. That differs from "Ann", so it is sent and not taken as
    // unchanged; an empty name is the request to clear the one given.
    EXPECT_EQ(out.action->request.options.name, "") << "spaces clear the name you gave";

    // Esc in the picker closes it; Esc in the name stage too.
    recordings_handle_key(s, key::First, false);
    // The second row is d, the one recording here with speakers. On the others n would open no
    // picker for Esc to close.
    recordings_handle_key(s, key::Down, false);
    recordings_handle_key(s, key::Name, false);
    recordings_handle_key(s, key::Esc, false);
    EXPECT_FALSE(s.naming);
}

// The name box opens with the current name selected: typing replaces it,
// an editing key edits it.
TEST(RecordingsKeys, TheNameBoxOpensWithTheCurrentNameSelected) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::string sent;
    };
    // The box opens holding "Others", selected. A letter replaces the whole of it. Backspace takes
    // off just the last letter, so x gives "Otherx". Left ends the selection and steps before the
    // s, so X lands there and gives "OtherXs".
    const Case cases[] = {
        {"a typed name replaces it", {ch(U'M'), ch(U'a'), ch(U'r'), ch(U'e'), ch(U'n')}, "Maren"},
        {"backspace edits it", {key::Backspace, ch(U'x')}, "Otherx"},
        {"a cursor key keeps it and moves in it", {key::Left, ch(U'X')}, "OtherXs"},
        {"ctrl+u clears it", {key::ClearLine, ch(U'J')}, "J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEntry done = entry_of("d", EntryPhase::Done, "Standup");
        done.speakers = {{"S1", "Ann"}, {"S2", "Others"}};
        RecordingsScreen s = recordings_screen_new(true);
        apply_recording_list(s, listed({done}));
        recordings_handle_key(s, key::Name, false);
        // Moves the picker from S1 to S2, whose name "Others" is the one the cases edit.
        recordings_handle_key(s, key::Down, false);
        recordings_handle_key(s, key::Enter, false);
        ASSERT_TRUE(s.naming && std::holds_alternative<NamingName>(*s.naming));
        // Checked before the keys are sent, because the first of them ends the selection.
        EXPECT_TRUE(std::get<NamingName>(*s.naming).input.selected);
        for (const Key k : c.keys) recordings_handle_key(s, k, false);
        const RecordingsOutcome out = recordings_handle_key(s, key::Enter, false);
        ASSERT_TRUE(out.action);
        EXPECT_EQ(out.action->request.options.speaker, "S2");
        EXPECT_EQ(out.action->request.options.name, c.sent);
    }
    // A speaker without a name of its own: nothing to select.
    EXPECT_FALSE(text_input_selecting("").selected);
}

TEST(RecordingsKeys, ProgressAndDoneTexts) {
    // Sets a speaker on each request, whatever its action, although of these texts just those for
    // naming mention one.
    const auto request = [](RecordingAction a, std::optional<std::string> name = std::nullopt) {
        RecordingRequest r = recording_request(entry_of("d", EntryPhase::Done, "Standup"), a);
        r.request.options.speaker = "S1";
        r.request.options.name = std::move(name);
        return r;
    };
    // Naming has two done texts, because an empty name clears the given one. Status is not an
    // action with a text of its own, so it gets the general pair.
    const struct {
        RecordingRequest r;
        const char* progress;
        const char* done;
    } cases[] = {
        {request(RecordingAction::Retry), "queueing \"Standup\" for transcription", "queued \"Standup\" for transcription"},
        {request(RecordingAction::Copy), "copying the transcript of \"Standup\"", "copied the transcript of \"Standup\""},
        {request(RecordingAction::Name, "Ann Lee"), "naming a speaker of \"Standup\"", "S1 is now Ann Lee"},
        {request(RecordingAction::Name, ""), "naming a speaker of \"Standup\"", "S1 has no name of yours now"},
        {request(RecordingAction::Summarize), "queueing \"Standup\" for a summary", "queued \"Standup\" for a summary"},
        {request(RecordingAction::Delete), "deleting \"Standup\"", "deleted \"Standup\""},
        {request(RecordingAction::Status), "asking parloxd", "done"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_progress_text(c.r), c.progress);
        EXPECT_EQ(request_done_text(c.r), c.done);
    }
}

TEST(RecordingsKeys, AFinishedDeleteRemovesTheEntryAtOnceAndAFailedOneLeavesIt) {
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed({entry_of("a"), entry_of("b")}));
    store_reader_content(s, {"a", std::nullopt, ReaderContent{}});
    store_reader_content(s, {"b", std::nullopt, ReaderContent{}});
    s.reader = "a";
    // Built from the entry while it is still in the list. The request is a value of its own, so it
    // stays usable after the delete has removed that entry.
    const RecordingRequest del = recording_request(s.entries[0], RecordingAction::Delete);
    mark_recording_busy(s, "a");
    // A failed request does no more than free the recording for another try. The row and the open
    // reader stay, because the recording still exists.
    EXPECT_FALSE(finish_recording_request(s, del, false));
    EXPECT_FALSE(s.in_flight.contains("a"));
    EXPECT_EQ(ids_shown(s), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.reader, "a");

    mark_recording_busy(s, "a");
    // On success the row, its node number and its reader go at once, without waiting for the next
    // listing. The cursor then stands on b. A row left there until the reload could still be
    // opened or deleted a second time.
    finish_recording_request(s, del, true);
    EXPECT_FALSE(s.in_flight.contains("a"));
    EXPECT_EQ(ids_shown(s), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(s.reader);
    EXPECT_FALSE(s.node_numbers.contains("a"));
    EXPECT_EQ(selected_entry(s)->id, "b");
}

TEST(RecordingsKeys, MovingAndScrolling) {
    std::vector<RecordingEntry> many;
    for (int i = 0; i < 30; ++i) many.push_back(entry_of("m" + std::to_string(i)));
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed(many));
    // With no frame drawn the list moves by pages of ten and half pages of five. From 20 a page
    // would reach 30, so it stops at the last index, 29. On the way back 29 less 5 is 24, less 10
    // is 14, less 1 is 13.
    const std::pair<Key, std::size_t> moves[] = {
        {key::HalfPageDown, 5}, {key::HalfPageDown, 10}, {key::PageDown, 20}, {key::PageDown, 29},
        {key::Down, 29},        {key::HalfPageUp, 24},   {key::PageUp, 14},   {key::Up, 13},
        {key::First, 0},        {key::Up, 0},            {key::Last, 29},
    };
    for (const auto& [k, at] : moves) {
        recordings_handle_key(s, k, false);
        EXPECT_EQ(s.cursor, at);
    }
    // The reader: half its page (at least one line), clamped to its limit.
    recordings_handle_key(s, key::Enter, false);
    ASSERT_EQ(s.reader, "m29");
    // Drawing normally sets these two values. Nothing is drawn here, so the test sets them by hand
    // before it scrolls.
    s.reader_max_scroll = 12;
    s.reader_page = 10;
    // Half of a page of 10 is 5. A full page from there would be 15 and stops at 12, the limit.
    // Half a page back from 12 is 7, and one line more is 6.
    const std::pair<Key, std::size_t> scrolls[] = {
        {key::HalfPageDown, 5}, {key::PageDown, 12}, {key::Down, 12}, {key::HalfPageUp, 7},
        {key::Up, 6},           {key::First, 0},     {key::Last, 12},
    };
    for (const auto& [k, at] : scrolls) {
        // Scrolling stays inside one recording, so it must not ask for content.
        EXPECT_FALSE(recordings_handle_key(s, k, false).content);
        EXPECT_EQ(s.reader_scroll, at);
    }
    // Half of a page of one line is 0 in whole numbers. It is raised to one line, so the key still
    // moves, from 12 to 11.
    s.reader_page = 1;
    recordings_handle_key(s, key::HalfPageUp, false);
    EXPECT_EQ(s.reader_scroll, 11u);
    EXPECT_EQ(s.cursor, 29u) << "the list's cursor is not moved by the reader";
    recordings_handle_key(s, key::Esc, false);
    EXPECT_FALSE(s.reader);
    EXPECT_EQ(selected_entry(s)->id, "m29");
}

TEST(RecordingsKeys, TheFilterNarrowsWhileTypedAndEscClearsIt) {
    RecordingsScreen s = recordings_screen_new(true);
    apply_recording_list(s, listed({entry_of("a", EntryPhase::Done, "Alpha"), entry_of("b", EntryPhase::Done, "Beta")}));
    // Selects b at position 1, so that the filter has to move the cursor with it.
    recordings_handle_key(s, key::Down, false);
    recordings_handle_key(s, key::Filter, false);
    ASSERT_TRUE(s.filter_input);
    type(s, "be");
    EXPECT_EQ(s.filter, "be");
    EXPECT_EQ(ids_shown(s), std::vector<std::string>{"b"});
    // b is now the first visible row. The cursor counts visible rows, so it went from 1 to 0 and
    // the selection stayed on b.
    EXPECT_EQ(s.cursor, 0u);
    recordings_handle_key(s, key::Enter, false);
    // Enter closes the input and keeps the filter. This is what leaves Esc two things to do: first
    // clear the filter, then leave the screen.
    EXPECT_FALSE(s.filter_input);
    EXPECT_EQ(s.filter, "be");
    EXPECT_FALSE(recordings_handle_key(s, key::Esc, false).leave) << "Esc first clears the filter";
    EXPECT_TRUE(s.filter.empty());
    EXPECT_EQ(selected_entry(s)->id, "b") << "the selection kept";
    EXPECT_TRUE(recordings_handle_key(s, key::Esc, false).leave);
}

TEST_F(RecordingsApp, ASecondRequestForTheSameRecordingWaitsForTheAnswer) {
    push_screen(app, Screen::Recordings);
    apply_recording_list(app.recordings, listed({entry_of("f", EntryPhase::Failed, "Standup")}));
    // The key handler only describes what should happen. Applying its outcome to the app turns
    // that into an effect and a notice, and no answer from the daemon is delivered before the
    // second try.
    Effect first = apply_recordings_outcome(app, recordings_handle_key(app.recordings, key::Retry, false));
    EXPECT_EQ(testing::names_of(first), std::vector<std::string>{"SendRecordingAction"});
    EXPECT_EQ(app.notice, info_notice("queueing \"Standup\" for transcription"));
    Effect second = apply_recordings_outcome(app, recordings_handle_key(app.recordings, key::Retry, false));
    // Nothing is sent the second time. A warning replaces the progress notice and names the
    // recording, so the user knows which answer is awaited.
    EXPECT_TRUE(second.is_none());
    EXPECT_EQ(app.notice, warning_notice("still working on \"Standup\": wait for parloxd's answer"));
}

// ---- Drawing ----

RecordingEntry standup() {
    RecordingEntry e = entry_of("2025-03-05-standup", EntryPhase::Done, "Standup");
    // 300 seconds show as 5m. No content goes with this entry, so a test that needs lines or a
    // backend in the header must store them.
    e.duration_secs = 300;
    e.has_summary = true;
    e.spoken = 2;
    e.speakers = {{"S1", "Ann"}, {"S2", "Bo"}};
    return e;
}

TEST_F(RecordingsApp, TheListAtHundredByThirtyWithMarks) {
    // No title and no length: the row shows a dim "(untitled)" and a dash where the length would
    // be.
    RecordingEntry failed = entry_of("2025-03-04-failed", EntryPhase::Failed);
    failed.started = "Mar  4 10:00";
    RecordingEntry queued = entry_of("2025-03-03-queued", EntryPhase::Queued, "Planning");
    queued.started = "Mar  3 11:00";
    queued.duration_secs = 3925;
    apply_recording_list(app.recordings, listed({standup(), failed, queued}));
    draw();
    // 100 columns: a 94-column box, inner width 89, marks shown, titles 38 wide.
    EXPECT_NE(line_with("Standup").find("Mar  5 09:30  " + pad_to_width("Standup", 39) + "    5m  done       summary"),
              std::string::npos)
        << line_with("Standup");
    EXPECT_NE(line_with("Mar  4 10:00").find(pad_to_width("(untitled)", 39) + "     -  failed     retry available"),
              std::string::npos)
        << line_with("Mar  4 10:00");
    // The length column is six wide and aligned right. "1h 05m" fills it, while 5m has four spaces
    // before it and the dash five. The 39 is the 38 of the title plus one blank.
    EXPECT_NE(line_with("Planning").find(pad_to_width("Planning", 39) + "1h 05m  queued"), std::string::npos)
        << line_with("Planning");
    EXPECT_TRUE(is_dim(style_at("(untitled)")));
    EXPECT_TRUE(shows("enter open · r retry · c copy · n name · S summary · d delete · / filter · esc back · ? help"));
    EXPECT_TRUE(shows("recordings"));
    // The preview of the selected recording under the list.
    EXPECT_TRUE(shows("Standup · 5m · 2 speakers"));
    // No content has been stored for the selected row, so the preview has its header but a
    // placeholder for the lines.
    EXPECT_TRUE(shows("reading..."));
}

TEST_F(RecordingsApp, ThePreviewNeedsNinetyColumnsAndTheMarksAnInnerWidthOf65) {
    apply_recording_list(app.recordings, listed({standup()}));
    // Neither the stored content nor the entry has a stamp, so they match. The backend appears in
    // the header only once content is there, which is why "groq" is missing from the header in the
    // test above.
    store_reader_content(app.recordings, {standup().id, std::nullopt,
                                          ReaderContent{.lines = {"[00:00:05] Ann: Hello"}, .backend = "groq"}});
    // 89 and 90 are the two sides of the limit, and the height is the same in both frames.
    draw(89, 30);
    EXPECT_FALSE(shows("Standup · 5m")) << "no preview under 90 columns";
    draw(90, 30);
    EXPECT_TRUE(shows("Standup · 5m · groq · 2 speakers"));
    EXPECT_TRUE(shows("[00:00:05] Ann: Hello"));
    // Checks the cell where the time begins.
    EXPECT_TRUE(is_dim(style_at("[00:00:05] ")));

    // 75 columns: a 69-column box, inner width 64: no marks, titles 29 wide.
    draw(75, 30);
    EXPECT_NE(line_with("Standup").find(pad_to_width("Standup", 30) + "    5m  done"), std::string::npos)
        << line_with("Standup");
    // Means something because the check before it found the row; on a missing row the search would
    // come up empty as well.
    EXPECT_EQ(line_with("Standup").find("summary"), std::string::npos);
    RecordingEntry long_title = standup();
    long_title.title = std::string(40, 'x');
    apply_recording_list(app.recordings, listed({long_title}));
    draw(75, 30);
    // 28 letters and the ellipsis make the 29 columns of the title. One blank and the six-wide
    // length follow, so there are five spaces before 5m.
    EXPECT_TRUE(shows(std::string(28, 'x') + "…     5m")) << "cut to 29 with the ellipsis";
}

TEST_F(RecordingsApp, TwentyEntriesInFiveRowsFollowTheCursor) {
    std::vector<RecordingEntry> many;
    // The full stop ends the number. Without it "entry 1" would also be found in the rows of entry
    // 10 to 19.
    for (int i = 0; i < 20; ++i) many.push_back(entry_of("m" + std::to_string(i), EntryPhase::Done, "entry " + std::to_string(i) + "."));
    apply_recording_list(app.recordings, listed(many));
    // Six steps down put the cursor on index 6. Five rows that end at the cursor are 2 to 6, so
    // the list has scrolled just far enough to keep it in view.
    for (int i = 0; i < 6; ++i) recordings_handle_key(app.recordings, key::Down, false);
    // A 19-row terminal: an 18-row box, 14 inner rows; the notice takes 2 and
    // the preview 7, which leaves 5 list rows.
    app.notice = Notice{"a notice", Role::Dim};
    draw(100, 19);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(shows("entry " + std::to_string(i) + "."), i >= 2 && i <= 6) << i;
    }
    EXPECT_TRUE(shows("a notice"));
}

TEST_F(RecordingsApp, TheFilterShowsInTheTitleAndTheFooterWhileTyped) {
    apply_recording_list(app.recordings, listed({standup()}));
    // This filter has separators and no words, so it lets each row pass, and the title can be
    // checked with the row still there. The title puts a slash before it, which gives "/-/".
    app.recordings.filter = "-/";
    refilter(app.recordings);
    draw();
    EXPECT_TRUE(shows("recordings /-/"));
    EXPECT_TRUE(shows("Standup"));
    // While the input is open the filter leaves the title and the footer names the keys of the
    // input instead.
    app.recordings.filter_input = text_input_with("-/");
    draw();
    EXPECT_FALSE(shows("recordings /-/"));
    EXPECT_TRUE(shows("enter keep · esc clear"));
}

TEST_F(RecordingsApp, TheReaderDrawsSummaryHeadingsAndTranscriptParagraphs) {
    apply_recording_list(app.recordings, listed({standup()}));
    recordings_handle_key(app.recordings, key::Enter, false);
    draw();
    EXPECT_TRUE(shows("reading..."));
    // The placeholder fits the page, so there is nothing to scroll.
    EXPECT_EQ(app.recordings.reader_max_scroll, 0u);
    draw(120, 30);
    EXPECT_TRUE(shows("j/k scroll · r retry · c copy · n name · S summary · d delete · ctrl+d/u page · esc back · ? help"));
    // A hundred columns: the page keys go, the way back stays.
    draw(100, 30);
    EXPECT_TRUE(shows("j/k scroll · r retry · c copy · n name · S summary · d delete · esc back · ? help"));

    // Long enough to wrap over several rows at this width. The words are numbered, so no two rows
    // of the paragraph read the same.
    const std::string long_text = "[00:01:00] Bo: " + std::string("word ") + [] {
        std::string words;
        for (int i = 0; i < 40; ++i) words += "lorem" + std::to_string(i) + " ";
        return words;
    }();
    store_reader_content(app.recordings,
                         {standup().id, std::nullopt,
                          ReaderContent{.lines = {"[00:00:05] Ann: Hello", long_text},
                                        .backend = "groq",
                                        .summary = "  ## Decisions\r\n   \nShip it",
                                        .summary_stale = true}});
    const std::vector<std::string> lines = draw();
    EXPECT_TRUE(shows("Standup · 5m · groq · 2 speakers"));
    EXPECT_TRUE(shows("Summary · stale"));
    // The summary's first line has spaces before its ## and ends in a carriage return. It must
    // still be taken as a heading, drawn bold and without the marks.
    const auto heading = rows_with(buffer, "Decisions");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_EQ(lines[heading[0]].find("##"), std::string::npos);
    EXPECT_TRUE(tuikit::has(style_at("Decisions").add, tuikit::Modifier::Bold));
    EXPECT_EQ(lines[heading[0] + 1].find_first_not_of(" │"), std::string::npos) << "a line of spaces is an empty line";
    EXPECT_NE(lines[heading[0] + 2].find("Ship it"), std::string::npos);
    EXPECT_TRUE(shows("Transcript"));
    const auto bo = rows_with(buffer, "[00:01:00] Bo: word");
    ASSERT_EQ(bo.size(), 1u);
    EXPECT_TRUE(is_dim(style_at("[00:01:00] ")));
    // On the same row the time is dim and the speaker is not, so the dimming ends where the time
    // does.
    EXPECT_FALSE(is_dim(style_at("Bo: word")));
    const std::string next = lines[bo[0] + 1];
    const std::size_t bo_col = lines[bo[0]].find("[00:01:00]");
    // The search starts after the left border, whose character is three bytes long. Both numbers
    // are byte offsets on rows that begin alike, so the two can be compared directly.
    EXPECT_EQ(next.find_first_not_of(" │", next.find("│") + 3), bo_col + 2) << "continuation lines two columns in";
    EXPECT_EQ(app.recordings.reader_visible, (std::pair<std::size_t, std::size_t>{0, 1}));

    // A short terminal: the reader scrolls, its limit set by the drawing.
    draw(100, 18);
    // The drawing works out the scroll limit and the page size from the wrapped rows, and the
    // scroll keys then use them. Until a frame has been drawn after a resize they still hold the
    // old values.
    EXPECT_GT(app.recordings.reader_max_scroll, 0u);
    EXPECT_EQ(app.recordings.reader_page, 11u) << "17 rows of box: 13 inside, less the header and its blank";
}

TEST_F(RecordingsApp, TheNamingPopupOverTheBox) {
    apply_recording_list(app.recordings, listed({standup()}));
    // The dialog is set directly, without keys, as just its drawing matters here. The current name
    // appears in the hint, because the box may by then hold something else.
    app.recordings.naming = NamingName{standup().id, "\"Standup\"", "S1", "Ann", text_input_with("Ann")};
    draw();
    EXPECT_TRUE(shows("name S1"));
    EXPECT_TRUE(shows("  now Ann; empty clears the name you gave"));
    EXPECT_TRUE(shows("enter keep · esc cancel · ctrl+u clear"));
    // Replaces the name stage with the picker. Its items come from the same function the keys use,
    // so the popup shows the speakers' ids.
    app.recordings.naming = NamingPick{standup().id, "\"Standup\"",
                                       picker_from_options("speaker", OptionList{.items = speaker_picker_items(standup().speakers)},
                                                           std::nullopt, false)};
    draw();
    EXPECT_TRUE(shows("enter pick"));
    EXPECT_TRUE(shows("S2"));
}

TEST_F(RecordingsApp, BelowSixtyByEighteenOnlyTheNotice) {
    apply_recording_list(app.recordings, listed({standup()}));
    // Each size misses one limit by one and is well over the other: 59 columns with ample height,
    // then 17 rows with ample width. Either one alone must be enough to show just the notice.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{59, 40}, {120, 17}}) {
        draw(w, h);
        EXPECT_TRUE(shows("parlox needs 60x18")) << w << "x" << h;
        EXPECT_FALSE(shows("Standup"));
    }
}

}  // namespace
}  // namespace parlox::cli::tui
