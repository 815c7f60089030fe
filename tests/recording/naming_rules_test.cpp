// The naming rules of a recording's speakers: the order of the sources, the
// checks of the model's names, the placeholders and the user's names that
// follow their voices when the voices are told apart again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/naming/llm_naming.hpp"
#include "recording/naming/reanchor.hpp"
#include "recording/naming/rules.hpp"
#include "support/log_capture.hpp"

namespace parlox::recording {
namespace {

constexpr const char* kUser = "Ann Lee";

// A speaker and its first segment.
struct Voice {
    // The id also picks the track, through channel_of: S1 and others are on the system track, me,
    // mic and M1 on the microphone.
    const char* id;
    std::uint64_t first_ms;
    bool minor = false;
};

TrackChannel channel_of(std::string_view id) {
    return id.starts_with('S') || id == "others" ? TrackChannel::System : TrackChannel::Mic;
}

// Builds a finished recording with one segment of 500 ms per voice. The speakers stay in the order
// given while the segments are sorted by start, so the two orders can differ: with S1 at 20000 and
// S3 at 500, S3 comes first in the transcript but not among the speakers. The stable sort keeps
// voices with the same start in the order given.
RecordingMeta meta_of(const std::vector<Voice>& voices, std::vector<std::string> participants = {}) {
    RecordingMeta m;
    m.id = "2026-02-03_1000_call";
    m.status = RecordingPhase::Done;
    m.participants = std::move(participants);
    for (const Voice& v : voices) {
        Speaker s;
        s.id = v.id;
        s.name = "?";
        s.source = "none";
        s.minor = v.minor;
        s.channel = channel_of(v.id);
        m.speakers.push_back(s);
        m.segments.push_back({v.first_ms, v.first_ms + 500, v.id, channel_of(v.id), std::string("words of ") + v.id});
    }
    std::stable_sort(m.segments.begin(), m.segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start_ms < b.start_ms; });
    return m;
}

struct Named {
    std::string id;
    std::string name;
    std::string source;
    bool operator==(const Named&) const = default;
};
// gtest uses this to print a failed comparison as S1=Joss/with instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Named& n) { return os << n.id << "=" << n.name << "/" << n.source; }

std::vector<Named> names_of(const RecordingMeta& m) {
    std::vector<Named> out;
    for (const Speaker& s : m.speakers) out.push_back({s.id, s.name, s.source});
    return out;
}

NameAnswers answers(std::vector<std::pair<std::string, std::string>> pairs) {
    NameAnswers out;
    for (auto& [id, name] : pairs) out[id] = NameAnswer{name, "I'm " + name};
    return out;
}

TEST(SpeakerNameMatch, FirstWordsAndPrefixesOfThreeMatchOneWay) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // The first argument is the shorter form and the second the full name, so "Maren Holt" does
    // not match "Maren". A prefix needs three letters: "Mar" passes and "Ma" does not. Case is
    // ignored for accented letters too, and a run of spaces counts as one.
    const Case cases[] = {
        {"Maren", "Maren Holt", true},   {"maren  holt", "Maren Holt", true}, {"Mar", "Maren Holt", true},
        {"Ma", "Maren Holt", false},     {"Maren Holt", "Maren", false},      {"", "Maren", false},
        {"Holt", "Maren Holt", false},   {"ÉLO", "élodie", true},             {"Marena", "Maren", false},
    };
    for (const Case& c : cases) EXPECT_EQ(speaker_names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(OtherParticipants, TheUserIsLeftOutByNameFirstNameOrPrefix) {
    // "Ann" and "ann lee" are dropped, but "Annabel" stays: an entry must be a short form of the
    // user's name, not the other way round. The comma in "Maren, the host" does not split the
    // entry.
    const std::vector<std::string> listed = {"Ann", "Maren, the host", "ann lee", "Annabel"};
    EXPECT_EQ(other_participants(listed, kUser), (std::vector<std::string>{"Maren, the host", "Annabel"}));
    // A full name is not the user whose display name is the first name alone.
    const std::vector<std::string> full = {"Ann Lee"};
    EXPECT_EQ(other_participants(full, "Ann"), full);
}

// The rules before and after the model, for the cases in which they decide.
struct PassCase {
    const char* what;
    std::vector<Voice> voices;
    std::vector<std::string> participants;
    // Passed to apply_speaker_names even where no id was asked, which shows that an answer cannot
    // replace a name the rules settled: in the first row S1 stays Joss from the participants
    // though the model says Maren.
    NameAnswers model;
    std::vector<std::string> asked;  // the plan's ids to name
    std::vector<Named> names;        // after the pass
};

class NamingPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(NamingPass, DecidesEveryName) {
    const PassCase& c = GetParam();
    RecordingMeta m = meta_of(c.voices, c.participants);
    // The plan starts from what the rules decide without a model, so it asks for a voice only when
    // they leave it open; apply_speaker_names then decides with the answers at hand.
    const LlmNamingPlan plan = plan_llm_naming(m, kUser, decide_speaker_names(m, kUser));
    EXPECT_EQ(plan.ids_to_name, c.asked);
    apply_speaker_names(m, kUser, &c.model);
    EXPECT_EQ(names_of(m), c.names);
    // A quote must be present beside a model's name and nowhere else; a refused answer leaves none
    // behind.
    for (const Speaker& s : m.speakers) EXPECT_EQ(s.evidence.has_value(), s.source == "llm") << s.id;
}

// Ann is the user, so Maren, Joss and Ann leave two others: once the model names S2 Maren, only
// Joss and S1 remain and are paired as "last"; with three voices S1 and S3 both remain, so neither
// gets it. "Mar" becomes "Maren Holt", but "Sam" fits two participants and is refused. By first
// speech, S3 at 500, M1 at 10000, S1 at 20000 and S2 at 30000 become Speaker 1 to 4. An S1
// labelled "Others" uses up no number. The tests are named case0, case1 and on by row order.
INSTANTIATE_TEST_SUITE_P(
    Rules, NamingPass,
    ::testing::Values(
        PassCase{"a one-to-one call: the one participant names the one voice before the model",
                 {{"me", 0}, {"S1", 1000}},
                 {"Joss"},
                 answers({{"S1", "Maren"}}),
                 {},
                 {{"me", kUser, "self"}, {"S1", "Joss", "with"}}},
        PassCase{"two voices, one participant: only a matching model name survives",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}},
                 {"Joss"},
                 answers({{"S1", "Maren"}, {"S2", "joss"}}),
                 {"S1", "S2"},
                 {{"me", kUser, "self"}, {"S1", "Speaker 1", "none"}, {"S2", "Joss", "llm"}}},
        PassCase{"three voices and two others: no last participant",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}, {"S3", 3000}},
                 {"Maren", "Joss", "Ann"},
                 answers({{"S2", "Maren"}}),
                 {"S1", "S2", "S3"},
                 {{"me", kUser, "self"}, {"S1", "Speaker 1", "none"}, {"S2", "Maren", "llm"}, {"S3", "Speaker 2", "none"}}},
        PassCase{"two voices and two others: the last voice gets the last participant",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}},
                 {"Maren", "Joss", "Ann"},
                 answers({{"S2", "Maren"}}),
                 {"S1", "S2"},
                 {{"me", kUser, "self"}, {"S1", "Joss", "last"}, {"S2", "Maren", "llm"}}},
        PassCase{"a prefix of three letters takes the full name; a shared first name is refused",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}, {"S3", 3000}},
                 {"Maren Holt", "Sam Ray", "Sam Low"},
                 answers({{"S1", "Mar"}, {"S2", "Sam"}}),
                 {"S1", "S2", "S3"},
                 {{"me", kUser, "self"}, {"S1", "Maren Holt", "llm"}, {"S2", "Speaker 1", "none"},
                  {"S3", "Speaker 2", "none"}}},
        PassCase{"the user's first name, and one name given to two voices, are refused",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}, {"S3", 3000}},
                 {},
                 answers({{"S1", "Joss"}, {"S2", "JOSS"}, {"S3", "Ann Smith"}}),
                 {"S1", "S2", "S3"},
                 {{"me", kUser, "self"}, {"S1", "Speaker 1", "none"}, {"S2", "Speaker 2", "none"},
                  {"S3", "Speaker 3", "none"}}},
        PassCase{"a participants list of only the user is none: any valid name",
                 {{"me", 0}, {"S1", 1000}, {"S2", 2000}},
                 {"Ann"},
                 answers({{"S1", "  Joss  "}, {"S2", std::string(65, 'x')}}),
                 {"S1", "S2"},
                 {{"me", kUser, "self"}, {"S1", "Joss", "llm"}, {"S2", "Speaker 1", "none"}}},
        PassCase{"placeholders by first speech across both tracks; minor voices are numbered, never asked",
                 {{"S1", 20000}, {"S2", 30000}, {"S3", 500, true}, {"M1", 10000}},
                 {},
                 {},
                 {"S1", "S2", "M1"},
                 {{"S1", "Speaker 3", "none"}, {"S2", "Speaker 4", "none"}, {"S3", "Speaker 1", "none"},
                  {"M1", "Speaker 2", "none"}}},
        PassCase{"a single system voice left unnamed takes the others label",
                 {{"me", 0}, {"S1", 1000}, {"S2", 4000, true}},
                 {},
                 {},
                 {"S1"},
                 {{"me", kUser, "self"}, {"S1", "Others", "channel"}, {"S2", "Speaker 1", "none"}}},
        PassCase{"whole tracks keep their names and a model answer for them is no voice",
                 {{"mic", 0}, {"others", 1000}},
                 {},
                 answers({{"others", "Joss"}}),
                 {},
                 {{"mic", "Mic", "channel"}, {"others", "Others", "channel"}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(NamingPass, RefusalsSayWhy) {
    testing::LogCapture logs("info");
    RecordingMeta m = meta_of({{"me", 0}, {"S1", 1000}, {"S2", 2000}, {"S3", 3000}}, {"Maren Holt", "Sam Ray", "Sam Low"});
    // The order of the checks decides the reason: with participants listed, "Ann" for S1 is
    // refused as no participant, while "ann" in the second part, where none are listed, is refused
    // as the user's name.
    const NameAnswers model = answers({{"S1", "Ann"}, {"S2", "Sam"}, {"S3", "Joss"}, {"me", "Maren"}});
    apply_speaker_names(m, kUser, &model);
    const std::string log = logs.joined_messages();
    for (const char* line : {"the LLM's name \"Maren\" for me is refused: not a voice left to name",
                             "the LLM's name \"Sam\" for S2 is refused: it names more than one participant",
                             "the LLM's name \"Joss\" for S3 is refused: not a participant",
                             "the LLM's name \"Ann\" for S1 is refused: not a participant"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    RecordingMeta alone = meta_of({{"me", 0}, {"S1", 1000}, {"S2", 2000}, {"S3", 3000}});
    const NameAnswers twice = answers({{"S1", "Joss"}, {"S2", "joss"}, {"S3", "ann"}});
    apply_speaker_names(alone, kUser, &twice);
    // None of the lines sought here was expected of the first pass, so messages left from it
    // cannot satisfy this check.
    const std::string more = logs.joined_messages();
    for (const char* line : {"the LLM's name \"Joss\" for S1 is refused: it gave it to another speaker too",
                             "the LLM's name \"joss\" for S2 is refused: it gave it to another speaker too",
                             "the LLM's name \"ann\" for S3 is refused: the user's name"}) {
        EXPECT_NE(more.find(line), std::string::npos) << line << "\n" << more;
    }
}

TEST(NamingPass, TheUsersNamesComeFirstAndAModelNameMayNotRepeatThem) {
    RecordingMeta m = meta_of({{"me", 0}, {"S1", 1000}, {"S2", 2000}});
    m.speaker_names["S1"] = {"Joss", VoiceAnchor{TrackChannel::System, 1000}};
    // The name the user gave to me replaces the display name Ann Lee that this id would get
    // otherwise, and its source becomes user.
    m.speaker_names["me"] = {"Annie", std::nullopt};
    const LlmNamingPlan plan = plan_llm_naming(m, kUser, decide_speaker_names(m, kUser));
    EXPECT_EQ(plan.ids_to_name, (std::vector<std::string>{"S2"}));
    // The pairs follow the speakers, not the map of given names, where "S1" sorts before "me"
    // because capitals come first.
    EXPECT_EQ(plan.known, (std::vector<std::pair<std::string, std::string>>{{"me", "Annie"}, {"S1", "Joss"}}));
    const NameAnswers model = answers({{"S2", "joss"}});
    apply_speaker_names(m, kUser, &model);
    EXPECT_EQ(names_of(m), (std::vector<Named>{{"me", "Annie", "user"}, {"S1", "Joss", "user"}, {"S2", "Speaker 1", "none"}}));
}

// The user's names after the voices were told apart again.
struct AnchorCase {
    const char* what;
    // Keyed by the ids of the earlier run. A new run may give the same id to another voice, so the
    // anchor, a track and a time, is what finds the voice again.
    std::map<std::string, SpeakerNameEntry> given;
    std::vector<Voice> voices;
    // A moved name keeps its old anchor: Joss goes to S1, which starts at 64200, but still holds
    // 65000. Further runs are thus measured from the same point and small shifts do not add up.
    std::map<std::string, SpeakerNameEntry> kept;
    std::vector<std::string> notes;
};

SpeakerNameEntry on_system(const char* name, std::uint64_t ms) { return {name, VoiceAnchor{TrackChannel::System, ms}}; }
SpeakerNameEntry on_mic(const char* name, std::uint64_t ms) { return {name, VoiceAnchor{TrackChannel::Mic, ms}}; }
SpeakerNameEntry plain(const char* name) { return {name, std::nullopt}; }

class Reanchoring : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(Reanchoring, MovesKeepsOrDropsEachName) {
    const AnchorCase& c = GetParam();
    RecordingMeta m = meta_of(c.voices);
    m.speaker_names = c.given;
    reanchor_user_names(m);
    EXPECT_EQ(m.speaker_names, c.kept);
    // meta_of adds no errors, so the list holds just what reanchor_user_names wrote, and an empty
    // list means that nothing was reported.
    EXPECT_EQ(m.errors, c.notes);
}

// A voice at 64200 is 800 from the anchor 65000 and matches; 66100 and 63900 are both 1100 away
// and do not. With anchors Maren 10000 and Joss 10300 and voices S1 10250 and S2 9500, the closest
// pair is Joss and S1 at 50, so Maren takes S2 at 500, although S1 is nearer. In the last row
// Maren moves to S2, Kai's key. Kai would stay there, as me does not count as a microphone voice,
// but the key is taken. Had me counted, 3000 away, a note would follow.
INSTANTIATE_TEST_SUITE_P(
    Voices, Reanchoring,
    ::testing::Values(
        AnchorCase{"the voice that now first speaks 800 ms earlier",
                   {{"S2", on_system("Joss", 65000)}},
                   {{"me", 0}, {"S1", 64200}, {"S2", 70000}},
                   {{"S1", on_system("Joss", 65000)}},
                   {}},
        AnchorCase{"no voice within 1000 ms: dropped with a note naming the old id",
                   {{"S2", on_system("Joss", 65000)}},
                   {{"me", 0}, {"S1", 66100}, {"S2", 63900, true}},
                   {},
                   {"a speaker name you gave was dropped: \"Joss\" (was S2) matches no voice after the speakers were "
                    "told apart again; name them again with parlox recording name"}},
        AnchorCase{"no voice on that track this time: the name stays",
                   {{"S2", on_system("Joss", 65000)}, {"me", plain("Annie")}},
                   {{"me", 0}, {"others", 1000}},
                   {{"S2", on_system("Joss", 65000)}, {"me", plain("Annie")}},
                   {}},
        AnchorCase{"a voice keyed by a name without anchor is not matched",
                   {{"S1", plain("Maren")}, {"S4", on_system("Joss", 65000)}},
                   {{"S1", 65000}, {"S2", 65600}},
                   {{"S1", plain("Maren")}, {"S2", on_system("Joss", 65000)}},
                   {}},
        AnchorCase{"the nearest pairs first, each voice taken once",
                   {{"S1", on_system("Maren", 10000)}, {"S2", on_system("Joss", 10300)}},
                   {{"S1", 10250}, {"S2", 9500}},
                   {{"S1", on_system("Joss", 10300)}, {"S2", on_system("Maren", 10000)}},
                   {}},
        AnchorCase{"only voices on the anchor's track match",
                   {{"M1", on_mic("Kai", 5000)}},
                   {{"S1", 5000}, {"M1", 9000}, {"M2", 5900}},
                   {{"M2", on_mic("Kai", 5000)}},
                   {}},
        AnchorCase{"a name that stays under a key taken meanwhile is dropped without a note",
                   {{"S1", on_system("Maren", 1000)}, {"S2", on_mic("Kai", 3000)}},
                   {{"me", 0}, {"S2", 1100}},
                   {{"S2", on_system("Maren", 1000)}},
                   {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace parlox::recording
