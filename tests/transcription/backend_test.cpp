/*
 * Runs the default transcribe_stream body on a scripted backend and checks what it sends to the
 * text channel and to the backend. The helper run_stream queues the chunks, closes the input, runs
 * the stream to its end and then drains the text channel. The tests look at the pieces, the
 * outcome and the recorded calls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_transcription_backend.hpp"
#include "transcription/backend.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace {

using ScriptedBackend = parlox::testing::FakeTranscriptionBackend;

struct BackendStreamRun {
    Status outcome;
    std::vector<std::string> pieces;
};

// Feeds `chunks` through the default body; the text receiver is dropped
// before the stream starts when `drop_receiver` is set.
BackendStreamRun run_stream(const ScriptedBackend& backend, std::vector<AudioChunk> chunks, bool drop_receiver = false) {
    runtime::Runtime rt;
    auto [chunk_tx, chunk_rx] = runtime::make_unbounded_channel<AudioChunk>();
    for (auto& c : chunks) EXPECT_EQ(chunk_tx.try_send(std::move(c)), runtime::TrySend::Sent);
    // Dropping the sender marks the end of the audio. The body collects chunks until the channel
    // closes, so with a live sender block_on would not return.
    chunk_tx = {};
    // Nobody reads while block_on runs, so the single place in the channel has to hold the one
    // piece that the body sends.
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(1);
    if (drop_receiver) text_rx = {};
    TranscribeOptions options;
    options.language = "de";
    BackendStreamRun run;
    run.outcome = rt.block_on(backend.transcribe_stream(std::move(chunk_rx), std::move(text_tx), options));
    while (auto piece = text_rx.try_recv()) run.pieces.push_back(std::move(*piece));
    return run;
}

TEST(DefaultStreamBody, CollectsTheChunksInOrderAndSendsOnePiece) {
    ScriptedBackend backend(std::string("hello there"));
    auto run = run_stream(backend, {{1, 2}, {}, {3}, {-4, 5, 6}});
    ASSERT_TRUE(run.outcome) << run.outcome.error().full_text();
    EXPECT_EQ(run.pieces, std::vector<std::string>{"hello there"});
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::int16_t all[] = {1, 2, 3, -4, 5, 6};
    EXPECT_EQ(calls[0].wav, audio::encode_wav(all).value());
    EXPECT_EQ(calls[0].options.language, "de");
}

// Without samples the backend is not called at all, even if empty chunks arrived. An empty
// transcript and a vanished receiver are noticed after the one request, and both still count as
// success.
TEST(DefaultStreamBody, EdgesEndWithSuccessAndNoText) {
    struct Case {
        const char* name;
        std::vector<AudioChunk> chunks;
        std::string transcript;
        bool drop_receiver;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"no chunk at all", {}, "text", false, 0},
        {"only empty chunks", {{}, {}, {}}, "text", false, 0},
        {"an empty transcript", {{1, 2, 3}}, "", false, 1},
        {"the receiver went away", {{1, 2, 3}}, "text", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend(c.transcript);
        auto run = run_stream(backend, c.chunks, c.drop_receiver);
        EXPECT_TRUE(run.outcome) << run.outcome.error().full_text();
        EXPECT_TRUE(run.pieces.empty());
        EXPECT_EQ(backend.calls().size(), c.requests);
    }
}

// The error keeps its cause, so the full text reads message, colon, cause.
TEST(DefaultStreamBody, AFailedTranscriptionIsPassedThroughAndSendsNothing) {
    ScriptedBackend backend(std::unexpected(Error("the service said no").with_cause("HTTP 401")));
    auto run = run_stream(backend, {{7, 8}});
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().full_text(), "the service said no: HTTP 401");
    EXPECT_TRUE(run.pieces.empty());
}

}  // namespace
