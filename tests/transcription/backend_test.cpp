#include <gtest/gtest.h>

#include <atomic>

#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "transcription/backend.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace {

// A batch back end that answers as told and keeps every clip it was given.
class ScriptedBackend : public TranscriptionBackend {
public:
    explicit ScriptedBackend(Result<std::string> answer) : answer_(std::move(answer)) {}

    runtime::Task<Result<std::string>> transcribe(audio::ByteView wav, const TranscribeOptions& options) const override {
        clips.emplace_back(wav.begin(), wav.end());
        seen_options = options;
        co_return answer_;
    }
    bool is_streaming() const override { return false; }
    bool supports_prompt(const TranscribeOptions&) const override { return true; }
    bool uses_server_turn_detection() const override { return false; }
    runtime::Task<Result<std::vector<Segment>>> transcribe_timed(audio::ByteView, const TranscribeOptions&) const override {
        co_return std::vector<Segment>{};
    }
    std::optional<std::uint32_t> max_request_secs() const override { return 600; }

    mutable std::vector<audio::Bytes> clips;
    mutable TranscribeOptions seen_options;

private:
    Result<std::string> answer_;
};

struct StreamRun {
    Status outcome;
    std::vector<std::string> pieces;
};

// Feeds `chunks` through the default body; the text receiver is dropped
// before the stream starts when `drop_receiver` is set.
StreamRun run_stream(const ScriptedBackend& backend, std::vector<AudioChunk> chunks, bool drop_receiver = false) {
    runtime::Runtime rt;
    auto [chunk_tx, chunk_rx] = runtime::make_unbounded_channel<AudioChunk>();
    for (auto& c : chunks) EXPECT_EQ(chunk_tx.try_send(std::move(c)), runtime::TrySend::Sent);
    chunk_tx = {};
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(1);
    if (drop_receiver) text_rx = {};
    TranscribeOptions options;
    options.language = "de";
    StreamRun run;
    run.outcome = rt.block_on(backend.transcribe_stream(std::move(chunk_rx), std::move(text_tx), options));
    while (auto piece = text_rx.try_recv()) run.pieces.push_back(std::move(*piece));
    return run;
}

TEST(DefaultStreamBody, CollectsTheChunksInOrderAndSendsOnePiece) {
    ScriptedBackend backend(std::string("hello there"));
    auto run = run_stream(backend, {{1, 2}, {}, {3}, {-4, 5, 6}});
    ASSERT_TRUE(run.outcome) << run.outcome.error().full_text();
    EXPECT_EQ(run.pieces, std::vector<std::string>{"hello there"});
    ASSERT_EQ(backend.clips.size(), 1u);
    const std::int16_t all[] = {1, 2, 3, -4, 5, 6};
    EXPECT_EQ(backend.clips[0], audio::encode_wav(all).value());
    EXPECT_EQ(backend.seen_options.language, "de");
}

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
        EXPECT_EQ(backend.clips.size(), c.requests);
    }
}

TEST(DefaultStreamBody, AFailedTranscriptionIsPassedThroughAndSendsNothing) {
    ScriptedBackend backend(std::unexpected(Error("the service said no").with_cause("HTTP 401")));
    auto run = run_stream(backend, {{7, 8}});
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().full_text(), "the service said no: HTTP 401");
    EXPECT_TRUE(run.pieces.empty());
}

}  // namespace
