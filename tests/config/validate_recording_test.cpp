/*
 * Pins down how a language code is normalised, which backends separate speakers themselves, and
 * whether a vocabulary can be carried as keyterms. Inputs are plain strings or a Config built in
 * the test, so no case sets up a file. The Config cases change one object step by step, so each
 * expectation depends on the assignments above it.
 */
#include <gtest/gtest.h>

#include "config/validate_hints.hpp"
#include "config/validate_recording.hpp"

namespace parlox::config {
namespace {

TEST(ParseLanguageCode, NormalForms) {
    // Surrounding blanks go and the language is lowercased, while a two-letter region becomes
    // upper case: "EN_us" gives "en-US". The four-letter part of "zh-hant-tw" stays lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "en"},         {" DE ", "de"},          {"EN_us", "en-US"}, {"zh-hant-tw", "zh-hant-TW"},
        {"AUTO", "auto"},     {"Multi", "multi"},      {"yue", "yue"},     {"es-419", "es-419"},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(parse_language_code(text).value(), normal) << text;
}

TEST(ParseLanguageCode, Refusals) {
    for (const char* text : {"", "e", "english", "e1", "en-", "en--US", "en-U", "en-abcdefghi", "en-U$", "ду"}) {
        const auto parsed = parse_language_code(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "invalid language '" + std::string(text) +
                                      "': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'");
    }
    // The message quotes the trimmed text, so padded input needs its own expectation; the loop
    // above compares against the input as given.
    EXPECT_EQ(parse_language_code(" xx-y ").error(),
              "invalid language 'xx-y': use an ISO 639 code like 'en', optionally with a region ('en-US'), or 'auto'");
}

TEST(BackendSeparatesSpeakers, ByNameAndDeepgramModel) {
    Config config;
    EXPECT_EQ(backend_separates_speakers("vibevoice", config), (SpeakerSource{"asr-sidecar", false}));
    EXPECT_EQ(backend_separates_speakers("deepgram-streaming", config), (SpeakerSource{"deepgram:latest", true}));
    EXPECT_EQ(backend_separates_speakers("local", config), std::nullopt);
    EXPECT_EQ(backend_separates_speakers("Deepgram", config), std::nullopt);
    config.deepgram.emplace();
    config.deepgram->model = "whisper-medium";
    // The model comparison is case-sensitive: "whisper-medium" turns separation off, the same name
    // with a capital W does not.
    EXPECT_EQ(backend_separates_speakers("deepgram", config), std::nullopt);
    config.deepgram->model = "Whisper-medium";
    EXPECT_TRUE(backend_separates_speakers("deepgram", config));
}

TEST(SpeakersNotSeparatedNote, FirstMatchingNote) {
    EXPECT_EQ(speakers_not_separated_note({"summary failed", "speakers were not separated: sidecar down",
                                           "speakers were not separated: later"}),
              "sidecar down");
    // The prefix is matched by case too, and a prefix with no text after it yields no note.
    EXPECT_EQ(speakers_not_separated_note({"Speakers were not separated: x", "speakers were not separated:"}),
              std::nullopt);
}

TEST(DeepgramKeytermVerdict, FollowsModelAndVocabulary) {
    Config config;
    EXPECT_EQ(deepgram_keyterm_verdict(config), (KeytermVerdict{KeytermVerdict::Kind::Carried, 0}));
    config.general.vocabulary = {" ", "alpha", std::string(5000, 'x')};
    // Blank terms are not counted, but the oversized one is: "alpha" and the long term make 2. One
    // term that fits is enough for Carried; the long one alone gives NoneFit.
    EXPECT_EQ(deepgram_keyterm_verdict(config), (KeytermVerdict{KeytermVerdict::Kind::Carried, 2}));
    config.general.vocabulary = {std::string(5000, 'x'), ""};
    EXPECT_EQ(deepgram_keyterm_verdict(config), (KeytermVerdict{KeytermVerdict::Kind::NoneFit, 1}));
    config.deepgram.emplace();
    config.deepgram->model = "enhanced";
    EXPECT_EQ(deepgram_keyterm_verdict(config).kind, KeytermVerdict::Kind::ModelUnsupported);
}

}  // namespace
}  // namespace parlox::config
