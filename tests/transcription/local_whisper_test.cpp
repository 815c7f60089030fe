/*
 * Drives the local whisper backend and its decoding helpers against a scripted engine, pinning
 * what reaches the engine and what is made of its answers without a real model. Audio is
 * synthesised as 16 kHz samples, then wrapped as WAV for the backend or passed raw with explicit
 * windows to the helpers. Failures and texts are scripted on the engine before a call, and its
 * recorded decodes are read afterwards. Those records pile up over the engine's lifetime, so later
 * steps compare against an earlier count. Log capture has to begin before the call whose messages
 * are checked.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_whisper_engine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/whisper_audio.hpp"
#include "transcription/factory.hpp"
#include "transcription/local_whisper.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::digital_silence;
using parlox::testing::FakeDecode;
using parlox::testing::FakeWhisperEngine;
using parlox::testing::joined;
using parlox::testing::LogCapture;
using parlox::testing::tone_burst;

namespace {

audio::Bytes wav_of(const std::vector<std::int16_t>& samples) { return audio::encode_wav(samples).value(); }

// Takes a log-probability and stores its exponential, so cases can be written on the log scale:
// -0.9 becomes about 0.41, and std::log(0.0) becomes exactly 0.
WhisperToken token(std::optional<std::string> text, double logprob) {
    return WhisperToken{std::move(text), static_cast<float>(std::exp(logprob))};
}

// Times count in steps of 10 ms from the start of the decoded window: t0 = 10 in a window that
// begins at 1000 ms is expected at 1100 ms.
WhisperSegment segment(std::string text, std::int64_t t0, std::int64_t t1, std::vector<WhisperToken> tokens = {},
                       float no_speech = 0.0f) {
    return WhisperSegment{std::move(text), t0, t1, no_speech, std::move(tokens)};
}

FakeDecode decode_of(std::vector<WhisperSegment> segments) {
    FakeDecode d;
    d.segments = std::move(segments);
    return d;
}

// Gives each test its own directory, engine and runtime, so scripted answers and recorded decodes
// do not leak from one test to the next.
class LocalWhisper : public ::testing::Test {
protected:
    // The backend checks that the path is a regular file before it loads, so a real file has to
    // exist. Its content does not matter because the fake engine does the loading.
    void SetUp() override { parlox::testing::write_file(model_path, "weights"); }

    // The model is loaded while the backend is constructed, so engine settings that must affect
    // the load have to be made before this call. The engine is shared with the fixture, which lets
    // a test script it and inspect it later.
    std::unique_ptr<LocalWhisperBackend> backend(Segmentation segmentation = Segmentation::Silence) {
        return std::make_unique<LocalWhisperBackend>(LocalWhisperSettings{model_path, false, segmentation, 400}, engine,
                                                     rt.blocking());
    }

    parlox::testing::TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order.
    std::string model_path = (dir / "ggml-test.bin").string();
    std::shared_ptr<FakeWhisperEngine> engine = std::make_shared<FakeWhisperEngine>();
    // Being declared last, the runtime is destroyed first, before the fixture lets go of the
    // engine and removes the directory.
    runtime::Runtime rt;
};

}  // namespace

// Covers both sides of the whole-clip limit. At exactly kWholeClipSamples the clip goes to the
// engine in one piece; one sample more sends it through the window planner, which logs its phrase
// and window counts.
TEST_F(LocalWhisper, ClipsUpTo28SecondsTakeOneCallAndLongerOnesArePlannedIntoWindows) {
    engine->set_fallback([](const parlox::testing::RecordedDecode&) { return FakeDecode::text(" part "); });
    auto b = backend();
    TranscribeOptions o;

    auto whole = rt.block_on(b->transcribe(wav_of(tone_burst(kWholeClipSamples)), o));
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_EQ(*whole, "part");
    auto decodes = engine->decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].samples, kWholeClipSamples);
    // A clip this long is past the minimum length, so no zeros are added to it.
    EXPECT_EQ(decodes[0].trailing_zeros, 0u);

    TranscribeOptions rms;
    rms.vad = config::VadKind::Rms;
    LogCapture logs;
    ASSERT_TRUE(rt.block_on(b->transcribe(wav_of(tone_burst(kWholeClipSamples + 1)), rms)));
    // One sample over the limit still prints as 28.0s. The window count is left out of the
    // expected text, because this unbroken tone only has to take the planned path.
    EXPECT_TRUE(logs.contains("decode window(s) (whisper full() calls) for a 28.0s dictation"))
        << logs.joined_messages();

    // 29 s with a pause in the middle: two windows, their texts joined.
    const std::size_t before = engine->decodes().size();
    // 14 s + 1 s + 14 s is 464,000 samples, more than one window may hold. The pause gives the
    // planner a place to cut, and each half fits a window of its own.
    const auto speech = joined({tone_burst(14 * 16'000), digital_silence(16'000), tone_burst(14 * 16'000)});
    auto planned = rt.block_on(b->transcribe(wav_of(speech), rms));
    ASSERT_TRUE(planned) << planned.error().full_text();
    // Each decode answers " part ", so the result shows that window texts are trimmed and then
    // joined with a single space.
    EXPECT_EQ(*planned, "part part");
    decodes = engine->decodes();
    ASSERT_EQ(decodes.size(), before + 2);
    for (std::size_t i = before; i < decodes.size(); ++i) EXPECT_LE(decodes[i].samples, kWholeClipSamples);
    EXPECT_TRUE(logs.contains("local whisper: 2 phrase(s) in 2 decode window(s) (whisper full() calls) for a 29.0s "
                              "dictation"))
        << logs.joined_messages();
    EXPECT_TRUE(logs.contains("batch window at 0.00s ("));
}

// Clips shorter than 1.1 s are padded at the end: 8,000 samples plus 9,600 zeros make 17,600.
TEST_F(LocalWhisper, ShortClipsReachTheEngineFilledWithZeros) {
    // The checks below read individual samples, so the fake has to keep the audio and not just its
    // length.
    engine->keep_audio(true);
    auto b = backend();
    const auto clip = tone_burst(8000);
    ASSERT_TRUE(rt.block_on(b->transcribe(wav_of(clip), TranscribeOptions{})));
    const auto decodes = engine->decodes();
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].samples, 17'600u);
    EXPECT_EQ(decodes[0].trailing_zeros, 9'600u);
    // Samples are scaled by 1/32767, so the tone's 8000 arrives as about 0.244. Index 20 lies
    // where the tone has changed sign, which shows that negative values are scaled the same way.
    EXPECT_FLOAT_EQ(decodes[0].audio[0], 8000.0f / 32767.0f);
    EXPECT_FLOAT_EQ(decodes[0].audio[20], -8000.0f / 32767.0f);
}

// Checks how the options become a decode request. Language is trimmed and lower-cased, a blank one
// counts as not given, and an empty prompt is sent as no prompt.
TEST_F(LocalWhisper, RequestsCarryLanguagePromptAndThreads) {
    struct Case {
        std::string language;
        bool multilingual;
        std::optional<std::string> prompt;
        std::optional<std::string> want_language;
        std::optional<std::string> want_prompt;
    };
    // "auto" depends on the model: an English-only one is told "en", while a multilingual one gets
    // no language. A named language such as "de" is passed on even when the model is not
    // multilingual.
    const std::vector<Case> cases = {
        {" AUTO ", false, std::nullopt, "en", std::nullopt},
        {" AUTO ", true, "", std::nullopt, std::nullopt},
        {"", false, "Parlox, sway", std::nullopt, "Parlox, sway"},
        {"  ", true, std::nullopt, std::nullopt, std::nullopt},
        {"de", false, std::nullopt, "de", std::nullopt},
        {" de ", true, std::nullopt, "de", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.language + "' multilingual=" + std::to_string(c.multilingual));
        // Set before backend() because constructing the backend loads the model.
        engine->set_multilingual(c.multilingual);
        auto b = backend();
        TranscribeOptions o;
        o.language = c.language;
        o.prompt = c.prompt;
        const std::size_t before = engine->decodes().size();
        ASSERT_TRUE(rt.block_on(b->transcribe(wav_of(tone_burst(16000)), o)));
        const auto decodes = engine->decodes();
        ASSERT_EQ(decodes.size(), before + 1);
        const DecodeRequest& r = decodes.back().request;
        EXPECT_EQ(r.language, c.want_language);
        EXPECT_EQ(r.prompt, c.want_prompt);
        EXPECT_FALSE(r.recording_window);
        EXPECT_EQ(r.n_threads, decode_threads());
    }
    // The thread count comes from the machine, so only its range of 1 to 8 can be tested.
    EXPECT_GE(decode_threads(), 1);
    EXPECT_LE(decode_threads(), 8);
}

// Walks through the stages at which a call can fail and checks that each one puts its own prefix
// before the engine's message. The cases share one engine, which works because each scripted
// failure is used up by the call it was meant for.
TEST_F(LocalWhisper, FailuresOfATranscriptionNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(FakeWhisperEngine&)> script;
        audio::Bytes wav;
        std::string error;
    };
    const auto clip = wav_of(tone_burst(16000));
    const audio::Bytes not_wav = {'R', 'I', 'F', 'X'};
    // A throw inside the decoding task comes back as an ordinary error and does not escape through
    // block_on. The WAV case has no script, and its expected text is taken from the header reader
    // itself, so it proves that the reader's message is passed on unchanged.
    const std::vector<Case> cases = {
        {"state", [](auto& e) { e.fail_states(1, "out of memory"); }, clip, "failed to create whisper state: out of memory"},
        {"decode", [](auto& e) { e.script({FakeDecode::failure("failed to encode")}); }, clip,
         "whisper inference failed: failed to encode"},
        {"throw", [](auto& e) { e.script({FakeDecode::exception()}); }, clip, "the decoding task failed: scripted throw"},
        {"wav", nullptr, not_wav, audio::read_wav_header(not_wav).error().full_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script) c.script(*engine);
        auto b = backend();
        auto text = rt.block_on(b->transcribe(c.wav, TranscribeOptions{}));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().full_text(), c.error);
    }
}

// A failed load does not make construction fail. The backend logs a warning, stays usable as an
// object, and answers later calls with an error that names the path.
TEST_F(LocalWhisper, AModelThatDidNotLoadAnswersEveryCallWithItsPath) {
    const std::string missing = (dir / "absent.bin").string();
    const std::string fifo = (dir / "model.fifo").string(), device = (dir / "zero.bin").string();
    // Opening a FIFO for reading can block until a writer appears, and /dev/zero has no end. Such
    // paths must therefore be turned down by file type before the engine tries to load them.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The check has to follow the link: the path itself sits in an ordinary directory, and only
    // its target is a device.
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string setup = ". Run 'parlox setup' to download a model.";
    const std::string rebuild =
        ". This parloxd was built without whisper.cpp: rebuild it after scripts/build-whisper or choose another "
        "[general] backend.";
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> load_error;
        bool available;
        std::string warning;
        std::string error;
        std::string stream_error;
    };
    // The hint depends on whether the engine is available, not on why the load failed. A missing
    // file in a build without whisper.cpp is logged as missing with the setup hint, but calls
    // answer with the rebuild hint, since a download alone would not help. Streaming errors leave
    // out the setup hint yet keep the rebuild one.
    const std::vector<Case> cases = {
        {"missing file", missing, std::nullopt, true, "model file not found: " + missing + setup,
         "whisper model not loaded from " + missing + setup, "whisper model not loaded from " + missing},
        {"bad model", model_path, "invalid model data (bad magic)", true,
         "failed to initialize whisper context: invalid model data (bad magic)",
         "whisper model not loaded from " + model_path + setup, "whisper model not loaded from " + model_path},
        {"a FIFO", fifo, std::nullopt, true, "model file is not a regular file: " + fifo + setup,
         "whisper model not loaded from " + fifo + setup, "whisper model not loaded from " + fifo},
        {"a link to a device", device, std::nullopt, true, "model file is not a regular file: " + device + setup,
         "whisper model not loaded from " + device + setup, "whisper model not loaded from " + device},
        {"missing file without whisper.cpp", missing, "whisper.cpp is not available in this build", false,
         "model file not found: " + missing + setup, "whisper model not loaded from " + missing + rebuild,
         "whisper model not loaded from " + missing + rebuild},
        {"without whisper.cpp", model_path, "whisper.cpp is not available in this build", false,
         "whisper.cpp is not available in this build", "whisper model not loaded from " + model_path + rebuild,
         "whisper model not loaded from " + model_path + rebuild},
    };
    const auto clip = wav_of(tone_burst(16000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case keeps the loads() and decodes() checks independent, and leaves
        // the fixture's engine untouched for the successful load at the end.
        auto e = std::make_shared<FakeWhisperEngine>();
        if (c.load_error) e->fail_loads(*c.load_error);
        e->set_available(c.available);
        // Capture has to start before construction, which is when the warning is written.
        LogCapture logs;
        LocalWhisperBackend b(LocalWhisperSettings{c.path}, e, rt.blocking());
        EXPECT_FALSE(b.model_loaded());
        EXPECT_TRUE(logs.contains(" WARN parloxd::transcription: failed to load whisper model from " + c.path + ": " +
                                  c.warning))
            << logs.joined_messages();
        EXPECT_EQ(rt.block_on(b.transcribe(clip, TranscribeOptions{})).error().full_text(), c.error);
        EXPECT_EQ(rt.block_on(b.transcribe_timed(clip, TranscribeOptions{})).error().full_text(), c.error);

        // Fails at once: the audio channel stays open and unread.
        auto [chunk_tx, chunk_rx] = runtime::make_unbounded_channel<AudioChunk>();
        auto [text_tx, text_rx] = runtime::make_channel<std::string>(4);
        auto stream = rt.block_on(b.transcribe_stream(std::move(chunk_rx), std::move(text_tx), TranscribeOptions{}));
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().full_text(), c.stream_error);
        EXPECT_TRUE(e->decodes().empty());
        // For these paths the file check must stop the load before the engine is asked at all. The
        // other cases have a regular file, so their failure comes from the engine.
        if (c.path == missing || c.path == fifo || c.path == device) {
            EXPECT_TRUE(e->loads().empty());
        }
    }

    LogCapture logs;
    LocalWhisperBackend loaded(LocalWhisperSettings{model_path, true}, engine, rt.blocking());
    EXPECT_TRUE(loaded.model_loaded());
    EXPECT_TRUE(logs.contains(" INFO parloxd::transcription: loaded whisper model from " + model_path));
    // The flash attention setting has to arrive as the second argument of the one load.
    EXPECT_EQ(engine->loads(), (std::vector<std::pair<std::string, bool>>{{model_path, true}}));
}

// Names are trimmed and compared without regard to case. Anything unknown, including an empty
// name, falls back to silence with a warning.
TEST(Segmentation, NamesAndTheStreamingAnswer) {
    struct Case {
        std::string text;
        Segmentation want;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"silence", Segmentation::Silence, false}, {" Window ", Segmentation::Window, false},
        {"NONE", Segmentation::None, false},       {" Chunks ", Segmentation::Silence, true},
        {"", Segmentation::Silence, true},
    };
    runtime::Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture logs;
        const Segmentation s = parse_segmentation(c.text);
        EXPECT_EQ(s, c.want);
        // The warning quotes the cleaned-up name, so " Chunks " shows up as "chunks" and an empty
        // setting leaves the place blank.
        const std::string warning = "unknown local-whisper segmentation " +
                                    std::string(c.text == " Chunks " ? "chunks" : "") + ", using \"silence\"";
        EXPECT_EQ(logs.contains(warning), c.warns) << logs.joined_messages();
        // This model cannot be loaded, yet is_streaming() still answers: it follows the
        // segmentation alone, and None is the setting that turns streaming off.
        LocalWhisperBackend b(LocalWhisperSettings{"/nonexistent/model.bin", false, s}, std::make_shared<FakeWhisperEngine>(),
                              rt.blocking());
        EXPECT_EQ(b.is_streaming(), s != Segmentation::None);
    }
}

// Checks the path from the config section through create_backend to the settings the backend
// really holds.
TEST_F(LocalWhisper, TheFactoryBuildsItFromTheSection) {
    config::Config cfg;
    // The segmentation name is still raw text here and gets parsed by the factory. The silence
    // length of 0 is raised to 1 ms, as checked below.
    cfg.local_whisper = config::LocalWhisperConfig{model_path, " Window ", 0, true};
    HttpBackendDeps deps;
    // The backend runs its decoding on this pool, so it must be set for "local" and outlive the
    // backend; the fixture's runtime does.
    deps.pool = &rt.blocking();
    auto built = create_backend("local", cfg, deps);
    const auto* local = dynamic_cast<const LocalWhisperBackend*>(built.get());
    // The cast gives null if the factory picked another backend, so the test must stop here before
    // it is dereferenced.
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->settings().model_path, model_path);
    EXPECT_TRUE(local->settings().flash_attn);
    EXPECT_EQ(local->settings().segmentation, Segmentation::Window);
    EXPECT_EQ(local->settings().phrase_silence_ms, 1u);
    TranscribeOptions o;
    EXPECT_TRUE(local->is_streaming());
    EXPECT_TRUE(local->supports_prompt(o));
    EXPECT_FALSE(local->uses_server_turn_detection());
    EXPECT_EQ(local->max_request_secs(), 600u);
}

// Follows four windows through one state. The first text has six words that repeat the prompt and
// is dropped; the second repeats only five and is kept; the third is blank and adds nothing; the
// fourth belongs to a continued window, so "The" becomes "the".
TEST(DecodeWindows, EchoesOfMoreThanFiveWordsAreDroppedAndContinuedWindowsLowered) {
    FakeWhisperEngine engine;
    engine.script({
        FakeDecode::text("  Kubernetes PostgreSQL Grafana Terraform Ansible Prometheus. "),
        FakeDecode::text("Kubernetes, PostgreSQL, Grafana, Terraform, Ansible"),
        FakeDecode::text("   "),
        FakeDecode::text("The deploy went fine."),
    });
    auto model = engine.load("m", false).value();
    auto state = model->new_state().value();
    const std::vector<std::int16_t> samples = tone_burst(4 * 17'600);
    const std::vector<DecodeWindow> windows = {
        {0, 17'600, 1, false}, {17'600, 35'200, 1, false}, {35'200, 52'800, 1, false}, {52'800, 70'400, 1, true}};
    // The prompt has a seventh word, so repeating part of it is enough to count as an echo. The
    // full stop after "Prometheus" in the answer does not prevent the match either.
    DecodeRequest request = decode_params("en", false, "Kubernetes PostgreSQL Grafana Terraform Ansible Prometheus Jenkins");
    LogCapture logs;
    auto text = decode_windows(*state, samples, windows, request);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, "Kubernetes, PostgreSQL, Grafana, Terraform, Ansible the deploy went fine.");
    // The 59 characters are counted after trimming; the raw text has two leading spaces and one
    // trailing.
    EXPECT_EQ(logs.count("discarding likely prompt-echo window at 0.00s (59 chars)"), 1u) << logs.joined_messages();
    // The same message without its details must also occur just once, which shows that the
    // five-word window was not reported as an echo.
    EXPECT_EQ(logs.count("discarding likely prompt-echo window"), 1u);

    // Without a prompt nothing is an echo.
    engine.script({FakeDecode::text("Kubernetes PostgreSQL Grafana Terraform Ansible Prometheus")});
    request.prompt.reset();
    EXPECT_EQ(decode_windows(*state, samples, std::span(windows).first(1), request).value(),
              "Kubernetes PostgreSQL Grafana Terraform Ansible Prometheus");

    // Dictation gives up at the first failing window, and the text already decoded is not
    // returned. Recording chunks behave differently: they skip a failed window.
    engine.script({FakeDecode::text("kept?"), FakeDecode::failure("failed to eval")});
    auto failed = decode_windows(*state, samples, windows, request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "whisper inference failed: failed to eval");
    EXPECT_EQ(engine.decodes().size(), 4u + 1u + 2u);  // stopped at the failing window
}

TEST(LowerFirstLetter, OnlyTheFirstLetterAndNeverThePronoun) {
    // Only the very first character counts, so "42 Apples" keeps its A. Lowering can lengthen the
    // text: İ becomes i plus a combining dot. An invalid byte leaves the string as it was. Its
    // literal is split because a hex escape would otherwise swallow the "Abc" after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The cat", "the cat"},   {"I think", "I think"},     {"It is", "it is"},   {"Élan vital", "élan vital"},
        {"I", "I"},               {"I'm here", "I'm here"},   {"In a way", "in a way"},
        {"Iñaki said", "iñaki said"}, {"I2 is", "I2 is"},    {"İstanbul", "i\u0307stanbul"},
        {"ΣΟΦΙΑ", "σΟΦΙΑ"},       {"already low", "already low"}, {"42 Apples", "42 Apples"}, {"", ""},
        {"\xff" "Abc", "\xff" "Abc"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lower_first_letter(in), out) << in;
}

// Traces engine segments into chunk time. A window's start is added to each time, the result is
// kept inside the window's real audio, and unlikely or blank segments are left out.
TEST(DecodeRecordingWindows, SegmentsAreFilteredClampedAndPlacedInTheChunk) {
    FakeWhisperEngine engine;
    engine.set_multilingual(true);
    // A window of 0.5 s real audio at 1 s into the chunk, continued; then one at 3 s.
    const std::vector<DecodeWindow> windows = {{16'000, 24'000, 1, true}, {48'000, 64'000, 1, false}};
    // "Doubtful" and "Shaky" have the same no-speech value of 0.7, so the token probabilities
    // decide: -0.9 is kept, while -1.2 beside a textless token is not. A high no-speech value
    // alone is not enough, because the segment without tokens survives 0.9.
    engine.script({
        decode_of({
            segment(" The first ", 10, 300, {token("[_BEG_]", -30), token("<|en|>", -30), token(" The", -0.1)}),
            segment(" Doubtful", 40, 20, {token(" Doubt", -1.2), token(std::nullopt, -20)}, 0.7f),
            segment(" Shaky but kept", 40, 20, {token(" Shaky", -0.9)}, 0.7f),
            segment("   ", 0, 10),
            segment(" No tokens", -5, 45, {}, 0.9f),
        }),
        decode_of({segment(" Second window", 0, 100, {token(" x", std::log(0.0))})}),
    });
    auto model = engine.load("m", false).value();
    const auto samples = tone_burst(64'000);
    auto segments = decode_recording_windows(*model, samples, windows, decode_params(" auto ", true, "Parlox"));
    ASSERT_TRUE(segments) << segments.error().full_text();
    // The first window spans 1000 to 1500 ms. An end at 4000 is cut to 1500, a start at 950 is
    // raised to 1000, and an end before its start is moved up to it, giving 1400 to 1400. Only the
    // first segment of the continued window is lowered.
    const std::vector<Segment> want = {
        {1100, 1500, "the first", std::nullopt, std::nullopt},
        {1400, 1400, "Shaky but kept", std::nullopt, std::nullopt},
        {1000, 1450, "No tokens", std::nullopt, std::nullopt},
        {3000, 4000, "Second window", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*segments, want);
    const auto decodes = engine.decodes();
    ASSERT_EQ(decodes.size(), 2u);
    // The half second of audio is padded for the engine, but the added zeros do not extend the
    // window: segment ends are still cut at 1500 ms.
    EXPECT_EQ(decodes[0].samples, 17'600u);
    EXPECT_EQ(decodes[0].trailing_zeros, 9'600u);
    EXPECT_TRUE(decodes[0].request.recording_window);
    EXPECT_EQ(decodes[0].request.language, std::nullopt);
    EXPECT_EQ(decodes[0].request.prompt, "Parlox");
}

// The function takes the model and not a state, because it may have to make a second state
// part-way through.
TEST(DecodeRecordingWindows, AFailedWindowGetsAFreshStateAndOnlyTotalFailureIsAnError) {
    const std::vector<DecodeWindow> windows = {{0, 16'000, 1, false}, {16'000, 32'000, 1, false}};
    const auto samples = tone_burst(32'000);
    const DecodeRequest english = decode_params("en", false, std::nullopt);
    {
        FakeWhisperEngine engine;
        engine.script({FakeDecode::failure("failed to encode"), FakeDecode::text(" Later")});
        auto model = engine.load("m", false).value();
        LogCapture logs;
        auto segments = decode_recording_windows(*model, samples, windows, english);
        ASSERT_TRUE(segments) << segments.error().full_text();
        ASSERT_EQ(segments->size(), 1u);
        EXPECT_EQ((*segments)[0].text, "Later");
        // The surviving text keeps its own place, 16,000 samples or 1000 ms into the chunk,
        // although nothing came out of the window before it.
        EXPECT_EQ((*segments)[0].start_ms, 1000u);
        const auto decodes = engine.decodes();
        ASSERT_EQ(decodes.size(), 2u);
        // The state that saw the failure must not be used again, so the second window has to run
        // on another one.
        EXPECT_NE(decodes[0].state, decodes[1].state);
        EXPECT_TRUE(logs.contains("whisper recording window at 0 ms failed: whisper inference failed: failed to encode"));
    }
    {
        FakeWhisperEngine engine;
        engine.script({FakeDecode::failure("a"), FakeDecode::failure("b")});
        auto model = engine.load("m", false).value();
        auto all_failed = decode_recording_windows(*model, samples, windows, english);
        ASSERT_FALSE(all_failed);
        // The single causes "a" and "b" go to the log; the error only says that nothing could be
        // decoded.
        EXPECT_EQ(all_failed.error().full_text(), "whisper failed to decode every window of the chunk");
    }
    {
        FakeWhisperEngine engine;
        // The first state is granted and its decode fails. Being refused a new state then ends the
        // whole call, even though the second window has not been tried.
        engine.script({FakeDecode::failure("a")});
        auto model = engine.load("m", false).value();
        engine.fail_states(1, "no memory", 1);  // the replacement state is refused
        auto refused = decode_recording_windows(*model, samples, windows, english);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "failed to create whisper state: no memory");
    }
    FakeWhisperEngine engine;
    auto model = engine.load("m", false).value();
    // No windows is an empty success and must not be mistaken for "every window failed". No state
    // is created for it.
    EXPECT_EQ(decode_recording_windows(*model, samples, {}, english).value(), std::vector<Segment>{});
    EXPECT_EQ(engine.states_made(), 0u);
}

// Ten seconds of zeros give an empty result without making a state, so silence costs no engine
// work. It also has to be a success, not an error.
TEST_F(LocalWhisper, RecordingChunksAreCutAtPausesAndDigitalSilenceIsNeverDecoded) {
    auto b = backend();
    TranscribeOptions o;
    o.vad = config::VadKind::Rms;
    o.prompt = "";
    auto silent = rt.block_on(b->transcribe_timed(wav_of(digital_silence(10 * 16'000)), o));
    ASSERT_TRUE(silent) << silent.error().full_text();
    EXPECT_TRUE(silent->empty());
    EXPECT_TRUE(engine->decodes().empty());
    EXPECT_EQ(engine->states_made(), 0u);

    // Both scripted segments start at 0, so each reported start is simply the start of its window.
    engine->script({decode_of({segment(" One", 0, 100)}), decode_of({segment(" Two", 0, 100)})});
    LogCapture logs;
    const auto chunk = joined({tone_burst(32'000), digital_silence(32'000), tone_burst(32'000)});
    auto timed = rt.block_on(b->transcribe_timed(wav_of(chunk), o));
    ASSERT_TRUE(timed) << timed.error().full_text();
    ASSERT_EQ(timed->size(), 2u) << logs.joined_messages();
    EXPECT_EQ((*timed)[0].text, "One");
    EXPECT_EQ((*timed)[1].text, "Two");
    // The second tone begins at 4000 ms. The looser bound leaves room for a window that opens
    // somewhat before the sound, yet still fails if both tones share one window.
    EXPECT_GE((*timed)[1].start_ms, 3000u);
    EXPECT_TRUE(logs.contains("local whisper: 2 phrase(s) in 2 decode window(s) (whisper full() calls) for a 6.0s "
                              "recording chunk"))
        << logs.joined_messages();
    for (const auto& d : engine->decodes()) {
        EXPECT_TRUE(d.request.recording_window);
        EXPECT_EQ(d.request.prompt, std::nullopt);
    }
}
