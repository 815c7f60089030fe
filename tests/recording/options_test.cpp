// A recording's options: the labels and names it takes, how a start fills
// them in and how a retry replaces them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/name_rules.hpp"
#include "recording/recording_options.hpp"
#include "support/recording_store.hpp"
#include "support/time_zone.hpp"

namespace parlox::recording {
namespace {

using parlox::testing::record_time;
using Names = std::vector<std::string>;

// Here n counts pieces, not bytes: 64 times the two-byte "\xC3\xA9" gives 128 bytes but 64
// characters, which is what the label limit is tested with.
std::string repeated(const char* piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(OthersLabel, TrimmedOneLineAtMost64Characters) {
    EXPECT_EQ(validate_others_label("  Video  ").value(), "Video");
    // The limit counts characters: these 128 bytes of UTF-8 are 64 characters and pass.
    EXPECT_EQ(validate_others_label(repeated("\xC3\xA9", 64)).value(), repeated("\xC3\xA9", 64));
    // Trimming comes before counting: 66 characters are given and 64 are left.
    EXPECT_EQ(validate_others_label(" " + repeated("a", 64) + " ").value(), repeated("a", 64));
    EXPECT_EQ(validate_others_label(repeated("a", 65)).error(), "the others label is 65 characters long: use at most 64");
    EXPECT_EQ(validate_others_label("Team\nB").error(), "the others label must be a single line of text");
    // U+0085 is a line break outside ASCII, so looking for "\n" alone would miss it. The literal
    // is split because B is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(validate_others_label("Team\xC2\x85" "B").error(), "the others label must be a single line of text");
    EXPECT_EQ(validate_others_label(" \t").error(), "the others label is empty: name the system track, e.g. 'Video'");
}

TEST(Participants, CommaSeparatedNames) {
    const std::string example = "; separate names with commas, e.g. \"Maren, Joss\"";
    // With names set the text must parse to exactly those; with nullopt it must fail with exactly
    // this error.
    struct Case {
        std::string text;
        std::optional<Names> names;
        std::string error;
    };
    // Blank text means no participants, but an empty piece beside a comma is refused. Blanks
    // inside a name are kept as typed, yet the comparison for duplicates ignores case and runs of
    // blanks. The last case holds twenty equal names plus "b" and still reports the count, so that
    // check comes before the one for duplicates.
    const Case cases[] = {
        {"", Names{}, ""},
        {"  ", Names{}, ""},
        {"Maren, Joss", Names{"Maren", "Joss"}, ""},
        {" Maren  Weber ,Joss", Names{"Maren  Weber", "Joss"}, ""},
        {"Maren,,Joss", std::nullopt, "participants: a name is empty" + example},
        {"Maren,", std::nullopt, "participants: a name is empty" + example},
        {"Maren, maren", std::nullopt, "participants: \"maren\" is listed twice"},
        {"Ann  Lee, ann lee", std::nullopt, "participants: \"ann lee\" is listed twice"},
        {"A\x07" "b", std::nullopt, "participants: the name \"A\\u{7}b\" must be a single line of text" + example},
        {repeated("x", 65), std::nullopt,
         "participants: the name \"" + repeated("x", 65) + "\" is 65 characters long: use at most 64" + example},
        {repeated("a,", 20) + "b", std::nullopt, "21 participants: name at most 20"},
    };
    for (const Case& c : cases) {
        auto r = parse_participants(c.text);
        if (c.names) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.names) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // The names p0 to p19 all differ, so only the count is at stake: 20 is the most that passes.
    std::string twenty = "p0";
    for (int i = 1; i < 20; ++i) twenty += ",p" + std::to_string(i);
    EXPECT_EQ(parse_participants(twenty).value().size(), 20u);
    // Parsing splits at commas, so a name holding one can only come from a list that is handed
    // over ready-made.
    EXPECT_EQ(validate_participants({"Maren, Joss"}).error(), "participants: \"Maren, Joss\" holds a comma, which separates names");
}

TEST(SpeakerName, Validated) {
    EXPECT_EQ(validate_speaker_name("  Team Lead ").value(), "Team Lead");
    // A lone line feed is trimmed away first, so the name counts as empty and not as several
    // lines.
    EXPECT_EQ(validate_speaker_name("\n").error(), "a name is empty");
    EXPECT_TRUE(speaker_names_equal(" Ann\t LEE ", "ann lee"));
    EXPECT_FALSE(speaker_names_equal("Ann", "Anna"));
    // Lower case reaches beyond ASCII: \xC3\x89 becomes \xC3\xA9, and three spaces become one.
    EXPECT_EQ(normalize_speaker_name("  \xC3\x89mile   Zola "), "\xC3\xA9mile zola");
}

TEST(NewRecordingMeta, OptionsOverSettingsOverTheGeneralLanguage) {
    config::Config cfg;
    cfg.general.language = "fr";
    const Time at = record_time("2025-03-07T14:05:00+01:00");

    RecordingMeta plain = new_recording_meta("id", std::nullopt, at, {}, cfg);
    EXPECT_EQ(plain.mic_language, "fr");
    EXPECT_EQ(plain.system_language, "fr");
    EXPECT_EQ(plain.others_label, "Others");
    EXPECT_EQ(plain.shared_mic, false);
    EXPECT_EQ(plain.num_speakers, 0u);
    EXPECT_TRUE(plain.participants.empty());
    EXPECT_EQ(plain.title_source, TitleSource::Default);
    EXPECT_EQ(plain.status, RecordingPhase::Recording);

    // The recording settings are optional and must hold a value before the lines below can set
    // their members.
    cfg.recording = config::RecordingConfig{};
    cfg.recording->language = " EN_us ";
    // A blank language counts as not set: the system track falls back to the recording language,
    // tidied from " EN_us " to "en-US", and not to the general "fr".
    cfg.recording->system_language = "  ";
    cfg.recording->mic_language = "de";
    cfg.recording->shared_mic = true;
    cfg.recording->num_speakers = 3;
    RecordingMeta set = new_recording_meta("id", std::string("Standup"), at, {}, cfg);
    EXPECT_EQ(set.mic_language, "de");
    EXPECT_EQ(set.system_language, "en-US");
    EXPECT_EQ(set.shared_mic, true);
    EXPECT_EQ(set.num_speakers, 3u);
    EXPECT_EQ(set.title_source, TitleSource::User);

    ipc::RecordingOptions o;
    // An option for both tracks outranks a setting for one: the microphone gets "it" although the
    // settings say "de".
    o.language = "it";
    o.system_language = "es";
    o.others = "Video";
    // False and 0 are given values, not missing ones, and must win over the true and 3 of the
    // settings.
    o.shared_mic = false;
    o.num_speakers = 0;
    o.participants = Names{"Maren"};
    RecordingMeta given = new_recording_meta("id", std::nullopt, at, o, cfg);
    EXPECT_EQ(given.mic_language, "it");
    EXPECT_EQ(given.system_language, "es");
    EXPECT_EQ(given.others_label, "Video");
    EXPECT_EQ(given.shared_mic, false);
    EXPECT_EQ(given.num_speakers, 0u);
    EXPECT_EQ(given.participants, Names{"Maren"});
}

TEST(RetryOptions, OnlyWhatIsGivenReplaces) {
    RecordingMeta m;
    m.mic_language = "en";
    m.system_language = "de";
    m.shared_mic = true;
    m.num_speakers = 2;
    m.participants = {"Ann"};
    m.others_label = "Video";
    apply_retry_options(m, {});
    EXPECT_EQ(m.mic_language, "en");
    EXPECT_EQ(m.participants, Names{"Ann"});

    ipc::RecordingOptions o;
    // The general language reaches a track only where no language of its own is given: the system
    // track changes from "de" to "fr", the microphone takes "it".
    o.language = "fr";
    o.mic_language = "it";
    // An empty list that is given clears the participants, while a list left out keeps them.
    o.participants = Names{};
    o.num_speakers = 4;
    o.others = "ignored";
    apply_retry_options(m, o);
    EXPECT_EQ(m.mic_language, "it");
    EXPECT_EQ(m.system_language, "fr");
    EXPECT_EQ(m.shared_mic, true);
    EXPECT_EQ(m.num_speakers, 4u);
    EXPECT_TRUE(m.participants.empty());
    EXPECT_EQ(m.others_label, "Video");
}

TEST(NetworkWait, EndsADayAfterItBegan) {
    parlox::testing::ScopedTimeZone zone("UTC");
    RecordingMeta m;
    EXPECT_EQ(network_wait_deadline(m), std::nullopt);
    // The day counts from the first time, when the wait began, so the attempt at 10:30 does not
    // push the deadline back.
    m.network_wait = NetworkWait{record_time("2025-03-07T09:30:00Z"), 3, record_time("2025-03-07T10:30:00Z")};
    EXPECT_EQ(network_wait_deadline(m).value().rfc3339(), "2025-03-08T09:30:00Z");
}

}  // namespace
}  // namespace parlox::recording
