// `recording name` on a stored recording: the name goes in with its voice's
// anchor (or out), every speaker is named again without asking the model,
// a summary made before is marked stale, and the transcript is rendered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/naming/name_speaker.hpp"
#include "recording/store.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"

namespace parlox::recording {
namespace {

using parlox::testing::put_record;
using parlox::testing::read_file;
using parlox::testing::stored_record;

Speaker speaker(std::string id, std::string name, std::string source, std::optional<std::string> evidence = {}) {
    Speaker s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.source = std::move(source);
    s.evidence = std::move(evidence);
    return s;
}

// gtest builds a new fixture for each test, so each starts from its own temporary directory and a
// freshly stored recording; what one test saves cannot reach the next.
class NameSpeaker : public ::testing::Test {
protected:
    NameSpeaker() {
        RecordingMeta m = stored_record("2026-02-03_1000_call", "2026-02-03T10:00:00+01:00");
        // The placeholder numbers run one behind the ids: "Speaker 2" is the voice S3, which
        // matters where a test refers to a speaker by name.
        m.speakers = {speaker("me", "Ann Lee", "self"), speaker("S1", "Maren", "llm", "I'm Maren"),
                      speaker("S2", "Speaker 1", "none"), speaker("S3", "Speaker 2", "none")};
        // S2 speaks at 2000 and again at 4000, so its anchor shows which of a voice's segments was
        // taken.
        m.segments = {{0, 900, "me", TrackChannel::Mic, "Morning all"},
                      {1000, 1900, "S1", TrackChannel::System, "Hello, I'm Maren"},
                      {2000, 2900, "S2", TrackChannel::System, "Right, the budget"},
                      {3000, 3900, "S3", TrackChannel::System, "Agreed"},
                      {4000, 4900, "S2", TrackChannel::System, "Next item"}};
        m.summary = "### TL;DR\nThe budget.";
        folder_ = put_record(dir_.path(), m);
    }
    // Reads the record back from disk, so the tests see what was written. EXPECT is used because
    // gtest's ASSERT macros do not compile in a function that returns a value; after a failed load
    // the test goes on with an empty record.
    RecordingMeta stored() {
        auto m = load_meta(folder_);
        EXPECT_TRUE(m) << m.error().full_text();
        return m.value_or(RecordingMeta{});
    }
    std::vector<std::string> names(const RecordingMeta& m) {
        std::vector<std::string> out;
        for (const Speaker& s : m.speakers) out.push_back(s.id + "=" + s.name + "/" + s.source);
        return out;
    }

    parlox::testing::TempDir dir_;
    std::filesystem::path folder_;
};

TEST_F(NameSpeaker, AVoiceByItsIdInAnyCaseGetsTheNameWithItsAnchor) {
    auto named = name_speaker(folder_, "s2", "  Team Lead ", "Ann Lee");
    ASSERT_TRUE(named) << named.error().full_text();
    EXPECT_EQ(named->id, "S2");
    const RecordingMeta m = stored();
    EXPECT_EQ(m, named->meta);
    // The name is stored without its outer spaces, and the anchor is the start of S2's first
    // segment, 2000, not of its second at 4000.
    EXPECT_EQ(m.speaker_names.at("S2"), (SpeakerNameEntry{"Team Lead", VoiceAnchor{TrackChannel::System, 2000}}));
    // The model's name is kept, and the placeholders are numbered again.
    EXPECT_EQ(names(m), (std::vector<std::string>{"me=Ann Lee/self", "S1=Maren/llm", "S2=Team Lead/user",
                                                  "S3=Speaker 1/none"}));
    EXPECT_EQ(m.speakers[1].evidence, "I'm Maren");
    EXPECT_TRUE(m.summary_stale);
    // S3 moved from "Speaker 2" to "Speaker 1" when S2 got a real name, so the old number must be
    // gone from the rendered text too.
    const std::string md = read_file(folder_ / "2026-02-03_1000_call.md");
    EXPECT_NE(md.find("Team Lead"), std::string::npos) << md;
    EXPECT_EQ(md.find("Speaker 2"), std::string::npos) << md;
}

TEST_F(NameSpeaker, AnIdWithoutVoiceHasNoAnchorAndAnEmptyNameRemovesTheEntry) {
    ASSERT_TRUE(name_speaker(folder_, "Ann Lee", "Annie", "Ann Lee"));
    // me has a segment at 0 ms, yet its entry stores no anchor: the name hangs on the id alone.
    EXPECT_EQ(stored().speaker_names.at("me"), (SpeakerNameEntry{"Annie", std::nullopt}));
    ASSERT_TRUE(name_speaker(folder_, "speaker 2", "Kai", "Ann Lee"));
    // S3 is found under the name it was just given, and a name of one space is trimmed to nothing,
    // which deletes the entry.
    ASSERT_TRUE(name_speaker(folder_, "Kai", " ", "Ann Lee"));
    const RecordingMeta m = stored();
    EXPECT_FALSE(m.speaker_names.contains("S3"));
    EXPECT_EQ(names(m), (std::vector<std::string>{"me=Annie/user", "S1=Maren/llm", "S2=Speaker 1/none",
                                                  "S3=Speaker 2/none"}));
}

TEST_F(NameSpeaker, ASummaryIsStaleOnlyWhenANameChanged) {
    RecordingMeta m = stored();
    // This text stands in place of a summary, so a new name leaves nothing in it out of date.
    m.summary = std::string(kTooShortToSummarize);
    ASSERT_TRUE(save_meta(folder_, m));
    ASSERT_TRUE(name_speaker(folder_, "S2", "Joss", "Ann Lee"));
    EXPECT_FALSE(stored().summary_stale);

    // Loaded again because the record on disk now holds the name Joss; saving the older copy would
    // undo it.
    m = stored();
    m.summary = "### TL;DR\nThe budget.";
    ASSERT_TRUE(save_meta(folder_, m));
    // The same name again changes nothing.
    ASSERT_TRUE(name_speaker(folder_, "S2", "Joss", "Ann Lee"));
    EXPECT_FALSE(stored().summary_stale);
    ASSERT_TRUE(name_speaker(folder_, "S2", "Joss Byrne", "Ann Lee"));
    EXPECT_TRUE(stored().summary_stale);
}

TEST_F(NameSpeaker, RefusalsWriteNothing) {
    RecordingMeta shared = stored();
    shared.speakers[3].name = "Maren";
    ASSERT_TRUE(save_meta(folder_, shared));
    struct Case {
        const char* reference;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"maren", "Kai", "recording 2026-02-03_1000_call: 2 speakers are called \"maren\" (S1, S3): give its id"},
        {"", "Kai", "recording 2026-02-03_1000_call: which speaker? Give its id (S2), \"Speaker N\" or its name"},
        {"S9", "Kai",
         "recording 2026-02-03_1000_call: no speaker \"S9\"; the speakers are me (Ann Lee), S1 (Maren), S2 (Speaker "
         "1), S3 (Maren)"},
        {"S2", "Kai\nLu", "the name \"Kai\\nLu\" must be a single line of text"},
    };
    for (const Case& c : cases) {
        auto named = name_speaker(folder_, c.reference, c.name, "Ann Lee");
        ASSERT_FALSE(named) << c.reference;
        EXPECT_EQ(named.error().full_text(), c.error);
    }
    EXPECT_EQ(stored(), shared);
    // The transcript file would be there if a refused call had got as far as rendering; save_meta
    // alone does not write it.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "2026-02-03_1000_call.md"));

    // S2 and Kai are both acceptable here, so only the status can cause the refusal.
    shared.status = RecordingPhase::Processing;
    ASSERT_TRUE(save_meta(folder_, shared));
    auto named = name_speaker(folder_, "S2", "Kai", "Ann Lee");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().full_text(),
              "recording 2026-02-03_1000_call has no transcript yet (status processing): name its speakers once it is "
              "transcribed");
}

}  // namespace
}  // namespace parlox::recording
