/*
 * Runs the whisper.cpp back end against the real library instead of a fake engine. The tests check
 * that a broken model file is reported with a reason, that the parameter structs leave the
 * library's defaults only where intended, and that a small random model gets through load, decode
 * and the back end on top. The parameter tests need no model; the others first write a model file
 * into a temporary directory. The last one starts the daemon with a model it cannot load and looks
 * for the warning in its log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "audio/wav.hpp"
#include "daemon_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/whisper_audio.hpp"
#include "tiny_model.hpp"
#include "transcription/local_whisper.hpp"
#include "transcription/whisper_cpp_engine.hpp"

using namespace parlox;
using namespace parlox::transcription;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

// A failed check inside ggml must end the test at once instead of waiting
// for a debugger to print its backtrace. Set before any thread starts.
[[maybe_unused]] const bool kNoBacktrace = ::setenv("GGML_NO_BACKTRACE", "1", 1) == 0;

// Building a std::string from a null pointer is undefined, so null becomes a visible text and a
// missing string shows up as a failed comparison instead of a crash.
std::string c_text(const char* s) { return s ? s : "(null)"; }

}  // namespace

TEST(WhisperCpp, AFileThatIsNoModelFailsWithTheLibrarysReason) {
    TempDir dir;
    const std::string path = (dir / "not-a-model.bin").string();
    write_file(path, "this is not a ggml model file");
    runtime::Runtime rt;
    // Must exist before the back end does: the load already happens in the constructor, and its
    // failure is logged there, not thrown.
    LogCapture logs;
    LocalWhisperBackend backend(LocalWhisperSettings{path}, built_in_whisper_engine(), rt.blocking());
    EXPECT_FALSE(backend.model_loaded());
    const std::string prefix = "failed to load whisper model from " + path + ": failed to initialize whisper context: ";
    // The wording of the reason belongs to the library, so it is compared in full for this one
    // version. For other versions it is enough that the failure is logged once and that some text
    // follows the prefix on the same line.
    if (std::string(whisper_version()) == "1.9.1") {
        EXPECT_TRUE(logs.contains(prefix + "invalid model data (bad magic)")) << logs.joined_messages();
    } else {
        EXPECT_EQ(logs.count(prefix), 1u) << logs.joined_messages();
        EXPECT_FALSE(logs.contains(prefix + "\n"));
    }
    // Loading through the engine directly returns the error itself, so its text can be checked
    // without the prefix the back end puts before it in the log.
    const auto loaded = built_in_whisper_engine()->load(path, false);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().full_text().empty());
    EXPECT_FALSE(loaded.error().full_text().starts_with("whisper_"));  // no function prefix
    EXPECT_TRUE(built_in_whisper_engine()->available());
    EXPECT_TRUE(whisper_built_in());
}

TEST(WhisperCpp, ContextParametersLeaveOnlyOursChanged) {
    // The fields that should stay untouched are compared with a fresh set of defaults instead of
    // fixed values, so they follow the library when it changes them.
    const whisper_context_params defaults = whisper_context_default_params();
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        const whisper_context_params p = whisper_cpp_context_params(flash);
        // The GPU must stay off for both values of flash; the argument may reach flash_attn and
        // nothing else.
        EXPECT_FALSE(p.use_gpu);
        EXPECT_EQ(p.flash_attn, flash);
        EXPECT_EQ(p.gpu_device, 0);
        EXPECT_FALSE(p.dtw_token_timestamps);
        EXPECT_EQ(p.dtw_aheads_preset, defaults.dtw_aheads_preset);
        EXPECT_EQ(p.dtw_n_top, defaults.dtw_n_top);
        EXPECT_EQ(p.dtw_aheads.n_heads, defaults.dtw_aheads.n_heads);
        EXPECT_EQ(p.dtw_aheads.heads, defaults.dtw_aheads.heads);
        EXPECT_EQ(p.dtw_mem_size, defaults.dtw_mem_size);
    }
}

TEST(WhisperCpp, DecodingParametersFieldByField) {
    struct Case {
        const char* name;
        DecodeRequest request;
        // The text context expected for the request: 0 when its last flag is set, as for the
        // recording window, and 16384 otherwise.
        int n_max_text_ctx;
    };
    const std::vector<Case> cases = {
        {"detect, no prompt", {3, std::nullopt, std::nullopt, false}, 16384},
        {"language and prompt", {8, "de", "Parlox, sway", false}, 16384},
        {"recording window", {4, "en", std::nullopt, true}, 0},
    };
    // The defaults depend on the sampling strategy, so they are taken for the same one the engine
    // uses; those of another strategy would differ in fields nobody changed.
    const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const whisper_full_params p = whisper_cpp_full_params(c.request);
        // Ours.
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.greedy.best_of, 1);
        EXPECT_EQ(p.n_threads, c.request.n_threads);
        EXPECT_EQ(p.n_max_text_ctx, c.n_max_text_ctx);
        if (c.request.language) {
            // Compared as text, since the field is a plain char pointer that may be null.
            EXPECT_EQ(c_text(p.language), *c.request.language);
        } else {
            EXPECT_EQ(p.language, nullptr);  // the library's own default is "en"
        }
        if (c.request.prompt) {
            // Both sides are char pointers, so this compares addresses, not characters: a copy of
            // the prompt would fail even with equal text. The parameters must therefore not
            // outlive the request they were made from.
            EXPECT_EQ(p.initial_prompt, c.request.prompt->c_str());  // kept alive by the request
        } else {
            EXPECT_EQ(p.initial_prompt, nullptr);
        }
        EXPECT_TRUE(p.no_context);
        EXPECT_FALSE(p.print_special);
        EXPECT_FALSE(p.print_progress);
        EXPECT_FALSE(p.print_realtime);
        EXPECT_FALSE(p.print_timestamps);
        EXPECT_TRUE(p.suppress_nst);
        EXPECT_FLOAT_EQ(p.entropy_thold, 2.6f);
        // The library's, as the daemon relies on them.
        EXPECT_FALSE(p.translate);
        // This group is checked against fixed values, not against d, so that a library update
        // which changes one of these defaults fails here instead of passing unnoticed.
        EXPECT_FALSE(p.single_segment);
        EXPECT_FALSE(p.no_timestamps);
        EXPECT_FALSE(p.token_timestamps);
        EXPECT_TRUE(p.suppress_blank);
        EXPECT_FLOAT_EQ(p.temperature, 0.0f);
        EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
        EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
        EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
        // Everything else untouched.
        EXPECT_EQ(p.offset_ms, d.offset_ms);
        EXPECT_EQ(p.duration_ms, d.duration_ms);
        EXPECT_EQ(p.thold_pt, d.thold_pt);
        EXPECT_EQ(p.thold_ptsum, d.thold_ptsum);
        EXPECT_EQ(p.max_len, d.max_len);
        EXPECT_EQ(p.split_on_word, d.split_on_word);
        EXPECT_EQ(p.max_tokens, d.max_tokens);
        EXPECT_EQ(p.debug_mode, d.debug_mode);
        EXPECT_EQ(p.audio_ctx, d.audio_ctx);
        EXPECT_EQ(p.tdrz_enable, d.tdrz_enable);
        EXPECT_EQ(p.suppress_regex, d.suppress_regex);
        EXPECT_EQ(p.carry_initial_prompt, d.carry_initial_prompt);
        EXPECT_EQ(p.prompt_tokens, d.prompt_tokens);
        EXPECT_EQ(p.prompt_n_tokens, d.prompt_n_tokens);
        EXPECT_EQ(p.detect_language, d.detect_language);
        EXPECT_EQ(p.max_initial_ts, d.max_initial_ts);
        EXPECT_EQ(p.length_penalty, d.length_penalty);
        EXPECT_EQ(p.beam_search.beam_size, d.beam_search.beam_size);
        EXPECT_EQ(p.beam_search.patience, d.beam_search.patience);
        EXPECT_EQ(p.new_segment_callback, d.new_segment_callback);
        EXPECT_EQ(p.progress_callback, d.progress_callback);
        EXPECT_EQ(p.encoder_begin_callback, d.encoder_begin_callback);
        EXPECT_EQ(p.abort_callback, d.abort_callback);
        EXPECT_EQ(p.logits_filter_callback, d.logits_filter_callback);
        EXPECT_EQ(p.grammar_rules, d.grammar_rules);
        EXPECT_EQ(p.n_grammar_rules, d.n_grammar_rules);
        EXPECT_EQ(p.i_start_rule, d.i_start_rule);
        EXPECT_EQ(p.grammar_penalty, d.grammar_penalty);
        EXPECT_EQ(p.vad, d.vad);
        EXPECT_EQ(p.vad_model_path, d.vad_model_path);
        // The nested struct is compared as raw bytes, which also covers fields that are not named
        // here.
        EXPECT_EQ(std::memcmp(&p.vad_params, &d.vad_params, sizeof p.vad_params), 0);
    }
}

TEST(WhisperCpp, ATinyRandomModelRunsTheRealDecodePath) {
    TempDir dir;
    const std::string path = (dir / "ggml-tiny-random.bin").string();
    parlox::testing::write_tiny_whisper_model(path);
    const auto start = std::chrono::steady_clock::now();
    // One thread a decode: ggml's threads wait for each other by spinning,
    // which crawls on a machine busy with other tests.
    constexpr int kThreads = 1;

    // A plain load and decode through the engine comes first, so a failure here points at the
    // engine and not at the back end used further down.
    auto model = built_in_whisper_engine()->load(path, false);
    ASSERT_TRUE(model) << model.error().full_text();
    // The model is written with 51864 tokens, the size of the English-only vocabulary, so it must
    // not pass for a multilingual one.
    EXPECT_FALSE((*model)->is_multilingual());
    auto state = (*model)->new_state();
    ASSERT_TRUE(state) << state.error().full_text();

    // The fixed seed gives the same noise on each run, so a failure can be repeated. The buffer
    // holds 2 * 16'000 samples, two seconds at whisper's 16 kHz.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    std::vector<std::int16_t> speech(2 * 16'000);
    for (auto& s : speech) s = static_cast<std::int16_t>(noise(rng));
    DecodeRequest request = decode_params("en", false, std::string("Parlox"));
    // Set after decode_params has built the request, so that this count is the one the decode
    // uses.
    request.n_threads = kThreads;
    ASSERT_TRUE((*state)->full(request, decode_input(speech)));
    // Random weights give no predictable text, so only the range of the token probabilities is
    // checked. No segments at all would pass as well.
    for (const WhisperSegment& s : (*state)->segments()) {
        for (const WhisperToken& t : s.tokens) {
            EXPECT_GE(t.p, 0.0f);
            EXPECT_LE(t.p, 1.0f);
        }
    }
    // The same model through the back end, a clip and a recording chunk,
    // whatever their texts.
    runtime::Runtime rt;
    LocalWhisperSettings settings{path};
    settings.threads = kThreads;
    LocalWhisperBackend backend(settings, built_in_whisper_engine(), rt.blocking());
    ASSERT_TRUE(backend.model_loaded());
    const auto wav = audio::encode_wav(speech).value();
    TranscribeOptions options;
    options.language = "auto";
    auto text = rt.block_on(backend.transcribe(wav, options));
    EXPECT_TRUE(text) << text.error().full_text();
    // The options are reused: the second call keeps the language "auto" and adds voice detection.
    options.vad = config::VadKind::Rms;
    auto timed = rt.block_on(backend.transcribe_timed(audio::encode_wav(parlox::testing::tone_burst(32'000)).value(),
                                                      options));
    EXPECT_TRUE(timed) << timed.error().full_text();
    // The decodes end: a random model's tokens never run on without end. A
    // bound this loose holds on a machine busy with other tests; the
    // decode's speed is the local whisper benchmark's business.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

namespace parlox::daemon::testing {

TEST(WhisperCppDaemon, ParloxdWarnsAboutAModelItCannotLoadAndStillServes) {
    DaemonHome home;
    const auto model = home.root() / "ggml-broken.bin";
    write_file(model, "not a model");
    const auto dir = home.root() / "config" / "parlox";
    std::filesystem::create_directories(dir);
    // The model file exists but holds plain text, so the load gets as far as the library and fails
    // there, not on a missing path.
    write_file(dir / "config.toml",
               "[general]\nbackend = \"local-whisper\"\n[local-whisper]\nmodel_path = \"" + model.string() + "\"\n");
    // The daemon has to reach the serving state with the bad model configured; the log collected
    // up to then must hold the warning, with the model's path and the start of the reason.
    const std::string log = run_until_serving(home.env("info"), home.socket());
    EXPECT_NE(log.find("WARN parloxd::transcription: failed to load whisper model from " + model.string() +
                       ": failed to initialize whisper context: "),
              std::string::npos)
        << log;
}

}  // namespace parlox::daemon::testing
