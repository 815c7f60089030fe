// Pointing at a speaker by what the user types.
#include <gtest/gtest.h>

#include "recording/naming/speaker_reference.hpp"

namespace parlox::recording {
namespace {

// Sets only the id and the name. The other members of Speaker keep their defaults, as the look-up
// under test is judged by these two alone.
Speaker named(std::string id, std::string name) {
    Speaker s;
    s.id = std::move(id);
    s.name = std::move(name);
    return s;
}

TEST(SpeakerReference, ByIdInAnyCaseElseByTheOneEqualName) {
    // The list is built to collide: the name at index 4 equals the id at index 1 apart from case,
    // and two names differ only in case.
    const std::vector<Speaker> speakers = {named("me", "Chris"), named("S1", "Maren Holt"), named("S2", "Joss"),
                                           named("S3", "joss"), named("S10", "s1")};
    struct Case {
        const char* reference;
        // Either an index into the list above or the full error text.
        std::expected<std::size_t, std::string> answer;
    };
    // Outer blanks are dropped and inner runs count as one, so "MARen   holt" gives index 1. An
    // error quotes the trimmed text with its quotes escaped.
    const Case cases[] = {
        {"S2", 2},
        {"s2", 2},
        {"  S1\t", 1},
        // An id wins over a speaker whose name is that id.
        {"s1", 1},
        {"MARen   holt", 1},
        {"chris", 0},
        // A first name alone is not the name.
        {"Maren", std::unexpected("no speaker \"Maren\"; the speakers are me (Chris), S1 (Maren Holt), S2 (Joss), S3 "
                                  "(joss), S10 (s1)")},
        {"JOSS", std::unexpected("2 speakers are called \"JOSS\" (S2, S3): give its id")},
        {" \n ", std::unexpected("which speaker? Give its id (S2), \"Speaker N\" or its name")},
        {"a\"b\n", std::unexpected("no speaker \"a\\\"b\"; the speakers are me (Chris), S1 (Maren Holt), S2 (Joss), S3 "
                                   "(joss), S10 (s1)")},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_speaker_reference(speakers, c.reference), c.answer) << c.reference;
    // With an empty list the message still ends in a word, "none".
    EXPECT_EQ(resolve_speaker_reference({}, "S1"), std::unexpected(std::string("no speaker \"S1\"; the speakers are none")));
}

}  // namespace
}  // namespace parlox::recording
