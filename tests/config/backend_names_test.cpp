/*
 * Checks the rules that turn backend and model text from the configuration into decisions: which
 * names are known, which of them stream, which one transcribes a recording, and which models take
 * languages or key terms. Name lookups are exact, while several settings are trimmed or compared
 * without regard to case, and the tests mark where that line runs. The key term cases work up to
 * the limits on count, encoded bytes and words from both sides. Results that can fail are read
 * through value() or error(), and error texts are compared in full.
 */
#include <gtest/gtest.h>

#include "config/backend_names.hpp"
#include "config/deepgram_keyterms.hpp"
#include "config/realtime_settings.hpp"

namespace parlox::config {
namespace {

TEST(BackendNames, KindsAndExactMatching) {
    EXPECT_EQ(backend_names().size(), 13u);
    EXPECT_EQ(backend_name_kind("groq"), BackendNameKind::Supported);
    EXPECT_EQ(backend_name_kind("vibevoice"), BackendNameKind::Alias);
    EXPECT_EQ(backend_name_kind("local-parakeet"), BackendNameKind::NotImplemented);
    // Neither capitals nor spaces are forgiven here, so a caller that accepts them has to tidy the
    // name first.
    EXPECT_EQ(backend_name_kind("Groq"), std::nullopt);
    EXPECT_EQ(backend_name_kind(" groq"), std::nullopt);
    EXPECT_EQ(backend_name_kind(""), std::nullopt);
}

TEST(BackendNames, CanonicalNames) {
    EXPECT_EQ(canonical_backend_name("asr"), "asr-sidecar");
    EXPECT_EQ(canonical_backend_name("vibevoice"), "asr-sidecar");
    EXPECT_EQ(canonical_backend_name("local"), "local-whisper");
    EXPECT_EQ(canonical_backend_name("deepgram-streaming"), "deepgram-streaming");
    // A name that is not an alias comes back unchanged, even an unknown one, so a result from this
    // function is no proof that the name is valid.
    EXPECT_EQ(canonical_backend_name("Local"), "Local");
}

TEST(BackendNames, StreamingBackends) {
    Config config;
    for (const char* name : {"deepgram-streaming", "openai-realtime", "openai-compatible-realtime", "local",
                             "local-whisper"}) {
        EXPECT_TRUE(is_streaming_backend(config, name)) << name;
    }
    for (const char* name : {"deepgram", "groq", "openai", "asr", "vibevoice", "asr-sidecar", "Local-whisper"}) {
        EXPECT_FALSE(is_streaming_backend(config, name)) << name;
    }
    // Without this section local whisper counts as streaming. Once it exists, its segmentation
    // decides, trimmed and without regard to case: NONE turns streaming off and window leaves it
    // on.
    config.local_whisper.emplace();
    config.local_whisper->segmentation = " NONE ";
    EXPECT_FALSE(is_streaming_backend(config, "local"));
    config.local_whisper->segmentation = "window";
    EXPECT_TRUE(is_streaming_backend(config, "local-whisper"));
}

TEST(BackendNames, RecordingBackendName) {
    Config config;
    config.general.backend = "deepgram-streaming";
    // With no [recording] section the general backend is used, and its streaming form is swapped
    // for the batch one.
    EXPECT_EQ(recording_backend_name(config).value(), "deepgram");
    config.recording.emplace();
    config.recording->backend = "  vibevoice ";
    // The name is trimmed but an alias is not resolved, so callers still need
    // canonical_backend_name.
    EXPECT_EQ(recording_backend_name(config).value(), "vibevoice");
    // Blank text counts as not set and falls back to the general backend.
    config.recording->backend = "   ";
    EXPECT_EQ(recording_backend_name(config).value(), "deepgram");
    config.recording->backend = "openai-realtime";
    EXPECT_EQ(recording_backend_name(config).error().message(),
              "the openai-realtime backend only transcribes live audio and cannot transcribe a recording. Set "
              "[recording] backend to a batch backend: groq, openai, deepgram, local-whisper or asr-sidecar");
    config.recording->backend = "whisper";
    EXPECT_EQ(recording_backend_name(config).error().message(),
              "unknown recording backend 'whisper'. Use one of: groq, openai, deepgram, local-whisper, asr-sidecar");
}

TEST(BackendNames, DeepgramModelAndOpenAiLanguages) {
    Config config;
    EXPECT_EQ(deepgram_model(config), "nova-3");
    config.deepgram.emplace();
    config.deepgram->model = "";
    // The default model stands in for a missing section, not for an empty model inside a present
    // one.
    EXPECT_EQ(deepgram_model(config), "");
    EXPECT_TRUE(openai_model_takes_languages("GPT-Transcribe"));
    EXPECT_TRUE(openai_model_takes_languages("gpt-live-transcribe"));
    EXPECT_FALSE(openai_model_takes_languages("gpt-4o-transcribe"));
}

TEST(DeepgramKeyterms, ModelsThatTakeThem) {
    EXPECT_TRUE(deepgram_model_takes_keyterms("nova-3"));
    EXPECT_TRUE(deepgram_model_takes_keyterms("nova-3-medical"));
    EXPECT_TRUE(deepgram_model_takes_keyterms("flux-general-en"));
    EXPECT_FALSE(deepgram_model_takes_keyterms("nova-2"));
    EXPECT_FALSE(deepgram_model_takes_keyterms("Nova-3"));
}

TEST(DeepgramKeyterms, TrimsAndSkipsBlankEntries) {
    EXPECT_EQ(deepgram_keyterms({"  Kubernetes ", "", "   ", "gRPC"}), (std::vector<std::string>{"Kubernetes", "gRPC"}));
}

TEST(DeepgramKeyterms, StopsAtTwoHundredTerms) {
    // These terms stay clear of the other limits, so the count alone stops them: 200 terms cost
    // 200 * (5 + 9) = 2800 bytes and 200 words.
    std::vector<std::string> vocabulary(250, "abcde");
    EXPECT_EQ(deepgram_keyterms(vocabulary).size(), 200u);
}

TEST(DeepgramKeyterms, ATermPastTheByteLimitIsSkippedAndLaterOnesTried) {
    // Each term costs its encoded size plus 9: nine of 400 letters take 3681 bytes.
    std::vector<std::string> vocabulary(9, std::string(400, 'a'));
    vocabulary.push_back(std::string(500, 'b'));  // 509 more would pass 4096
    vocabulary.push_back(std::string(406, 'c'));  // 415 more reaches 4096 exactly
    const auto terms = deepgram_keyterms(vocabulary);
    // The nine long terms and the last one are in; the 500-letter term between them was passed
    // over without ending the loop.
    ASSERT_EQ(terms.size(), 10u);
    EXPECT_EQ(terms.back(), std::string(406, 'c'));
    // Bytes that are not plain cost three each.
    EXPECT_EQ(deepgram_keyterms({std::string(1362, '%')}).size(), 1u);
    // 1362 * 3 + 9 = 4095 bytes still fits, while 1363 * 3 + 9 = 4098 does not.
    EXPECT_EQ(deepgram_keyterms({std::string(1363, '%')}).size(), 0u);
    EXPECT_EQ(deepgram_keyterms({std::string(4081, 'x') + "\xC3\xA9"}).size(), 1u);  // é: 2 bytes, 6
    // 4082 + 6 + 9 = 4097, one byte over; the line above lands on 4096 exactly.
    EXPECT_EQ(deepgram_keyterms({std::string(4082, 'x') + "\xC3\xA9"}).size(), 0u);
}

TEST(DeepgramKeyterms, ATermPastTheWordLimitIsSkippedAndLaterOnesTried) {
    std::string many;
    // This makes one term of 299 words. Two more would give 301 and are refused, but a single word
    // brings the total to 300, which is allowed.
    for (int i = 0; i < 299; ++i) many += "w ";
    const auto terms = deepgram_keyterms({many, "two words", "one"});
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[1], "one");
}

TEST(RealtimeSettings, ParsersCompareExactly) {
    EXPECT_EQ(parse_realtime_profile("llamacpp").value(), RealtimeProfile::LlamaCpp);
    EXPECT_EQ(parse_realtime_profile("openai").value(), RealtimeProfile::OpenAi);
    // The refused text is quoted with its spaces, so the user can see why it did not match.
    EXPECT_EQ(parse_realtime_profile(" llamacpp ").error(),
              "unsupported OpenAI-compatible realtime profile ' llamacpp ' (supported: openai, lemonade, llamacpp)");
    EXPECT_FALSE(parse_realtime_profile("LEMONADE"));
    EXPECT_EQ(parse_turn_detection("manual-commit").value(), TurnDetection::ManualCommit);
    EXPECT_EQ(parse_turn_detection("Server-VAD").error(),
              "unsupported turn detection 'Server-VAD' (supported: server-vad, manual-commit)");
}

}  // namespace
}  // namespace parlox::config
