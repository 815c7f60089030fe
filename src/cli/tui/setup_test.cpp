/*
 * Speaks a sample sentence with the answers given so far, so that a voice can be heard before
 * anything is written. The worker builds the backend, then runs a coroutine on a runtime of its
 * own and blocks until it ends. Inside, one task moves audio chunks from the synthesis into a
 * channel while a blocking thread plays them. Two shared flags, one for cancel and one for the end
 * of playback, stop the waiting on either side, and failures come back as one-line texts.
 */
#include "cli/tui/setup_test.hpp"

#include <exception>
#include <tuple>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/pair.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace parlox::cli::tui {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
// How often until_set looks at its flags, so a cancel can go unnoticed for about this long.
constexpr std::chrono::milliseconds kLook{50};

// Replaces each break character by itself, so a carriage return followed by a newline leaves two
// spaces.
std::string single_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

SetupTestResult failed(std::string text) { return {SetupTestResult::Kind::Failed, single_line(std::move(text))}; }
SetupTestResult cancelled() { return {SetupTestResult::Kind::Cancelled, {}}; }

// Ends when any of the flags is set.
runtime::Task<void> until_set(Flag a, Flag b) {
    while (!a->load() && !(b && b->load())) co_await runtime::sleep_for(kLook);
}

// The answer's bytes into the playback's channel, until its end, an error,
// or a flag.
runtime::Task<void> pump(std::unique_ptr<tts::TtsAudioStream> stream, runtime::Sender<audio::TtsChunk> body,
                         Flag cancel, Flag played) {
    for (;;) {
        auto next = co_await runtime::race(stream->next_chunk(), until_set(cancel, played));
        // A set flag ends the task without an end chunk. Watching played matters when playback
        // stops early: the synthesis might otherwise keep this task waiting for chunks nobody
        // hears.
        if (next.index() == 1) co_return;
        auto& got = std::get<0>(next);
        if (!got) {
            body.try_send(audio::TtsChunk::failed(got.error().full_text()));
            co_return;
        }
        // A result without bytes is the regular end of the stream, as opposed to the error handled
        // above.
        if (!*got) {
            body.try_send(audio::TtsChunk::end());
            co_return;
        }
        const std::string& bytes = **got;
        if (body.try_send(audio::TtsChunk::audio(audio::Bytes(bytes.begin(), bytes.end()))) ==
            runtime::TrySend::Closed) {
            co_return;
        }
    }
}

runtime::Task<SetupTestResult> async_test(runtime::BlockingPool& pool, const tts::TtsBackend& backend, Flag cancel,
                                          const audio::PlaybackEnv& env) {
    auto made = co_await runtime::race(backend.synthesize(kSampleSentence), until_set(cancel, nullptr));
    if (made.index() == 1) co_return cancelled();  // the synthesis is dropped
    auto& stream = std::get<0>(made);
    if (!stream) co_return failed(stream.error().full_text());

    auto [body, receiver] = runtime::make_unbounded_channel<audio::TtsChunk>();
    const Flag played = std::make_shared<std::atomic<bool>>(false);
    // Captures locals by reference, which holds because async_test waits for both tasks before it
    // returns. It sets played on the normal and the throwing path alike, since pump waits for that
    // flag.
    auto play = [&, receiver = std::move(receiver)]() mutable -> std::expected<Status, std::string> {
        try {
            Status status = audio::play_tts_stream(std::move(receiver), cancel, std::nullopt, std::nullopt, env);
            played->store(true);
            return status;
        } catch (const std::exception& e) {
            played->store(true);
            return std::unexpected(std::string(e.what()));
        }
    };
    // Both have to run at once: playback blocks while it waits for chunks, so it gets a pool
    // thread and leaves the runtime free to fetch them.
    auto ended = co_await runtime::both(pump(std::move(*stream), std::move(body), cancel, played),
                                        runtime::run_blocking(pool, std::move(play)));
    const auto& outcome = std::get<1>(ended);
    // Checked before the outcome, so an error caused by the cancel itself isn't reported as a
    // failure.
    if (cancel->load()) co_return cancelled();
    if (!outcome) co_return failed("the playback stopped unexpectedly");
    if (!*outcome) co_return failed(outcome->error().full_text());
    co_return SetupTestResult{};
}

}  // namespace

SampleSpeech real_sample_speech() {
    SampleSpeech speech;
    speech.backend = [](const config::TtsConfig& tts, std::optional<std::string> key) {
        return tts::create_tts_backend(tts, std::move(key));
    };
    speech.playback = audio::default_playback_env();
    return speech;
}

// Picks the key in this order: read aloud's own, then the environment, then the provider's key
// from the answers. For deepgram, a non-empty PARLOX_DEEPGRAM_API_KEY beats deepgram_key. The two
// self-addressed backends get only their own key, and a name not listed here is treated as Groq.
std::optional<std::string> sample_key(const SetupTestRequest& answers, const EnvSnapshot& env) {
    const std::string& backend = answers.tts.backend;
    if (answers.tts.api_key && !answers.tts.api_key->empty()) return answers.tts.api_key;
    if (backend == "tts-sidecar" || backend == "openai-compat") return std::nullopt;
    const bool openai = backend == "openai" || backend == "openai-realtime";
    const bool deepgram = backend == "deepgram" || backend == "deepgram-streaming";
    const char* variable = openai     ? "PARLOX_OPENAI_API_KEY"
                           : deepgram ? "PARLOX_DEEPGRAM_API_KEY"
                                      : "PARLOX_GROQ_API_KEY";
    if (env_non_empty(env, variable)) return *env_value(env, variable);
    return openai ? answers.openai_key : deepgram ? answers.deepgram_key : answers.groq_key;
}

SetupTestResult worker_setup_test(const SetupTestRequest& answers, const EnvSnapshot& env, const Flag& cancel,
                                  const SampleSpeech& speech) {
    auto backend = speech.backend(answers.tts, sample_key(answers, env));
    if (!backend) return failed(backend.error().full_text());
    // A runtime of its own on this job thread, gone with the test.
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace(runtime::Runtime::Options{.blocking_threads = 2});
    } catch (const std::exception& e) {
        return failed(std::string("cannot start the speech: ") + e.what());
    }
    try {
        // Blocks this thread until the test ends, which keeps the backend, flag and playback
        // environment alive while the coroutine refers to them.
        return rt->block_on(async_test(rt->blocking(), **backend, cancel, speech.playback));
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace parlox::cli::tui
