/*
 * Runs the Deepgram streaming backend against a local WebSocket server over TLS and checks the
 * handshake, the frames sent, the text delivered and the ways a stream can end. Audio goes in
 * through one channel and text comes out of another. Closing the audio channel makes the backend
 * send CloseStream, and the scripted servers answer to that message. The server records sessions
 * on its own side, so some tests wait for it before reading frames. The final test covers timed
 * transcription, which goes over HTTPS instead.
 */
#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <vector>

#include "http_backend_fixture.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timer.hpp"
#include "support/fake_ws_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "transcription/deepgram/messages.hpp"
#include "transcription/deepgram/streaming.hpp"

using namespace parlox;
using namespace parlox::transcription;
using namespace parlox::transcription::testing;
using namespace std::chrono_literals;
using parlox::testing::EnvMap;
using parlox::testing::FakeWsServer;
using parlox::testing::LogCapture;
using parlox::testing::TestCa;
using parlox::testing::WsAction;
using parlox::testing::WsFrame;
using parlox::testing::WsRule;

namespace {

// Builds one Results message. The transcript is pasted in without JSON escaping, so it must not
// hold quotes or backslashes. The doubled braces are how fmt writes a literal brace.
std::string result(std::string transcript, bool final_result = true) {
    return fmt::format(R"({{"type":"Results","is_final":{},"channel":{{"alternatives":[{{"transcript":"{}"}}]}}}})",
                       final_result ? "true" : "false", transcript);
}

// wss with the test CA as the only trusted one, as the daemon sees it
// through SSL_CERT_FILE.
struct StreamRig {
    TestCa ca;
    BackendRig base;

    // The variable belongs to the whole process and is not restored, so each new rig overwrites
    // the value left by the one before. It has to be set before a backend connects.
    StreamRig() { ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1); }

    // The default key is an easily recognised string because the handshake test searches the log
    // for it.
    DeepgramStreamingBackend backend(const FakeWsServer& server, std::string key = "secret-key-1",
                                     EnvMap env = {}, DeepgramStreamTimings timings = {}) {
        return DeepgramStreamingBackend(std::move(key), {}, base.deps(parlox::testing::env_of(std::move(env))),
                                        "127.0.0.1:" + std::to_string(server.port()), timings);
    }

    // Runs a stream over `chunks` (their channel already closed unless
    // `keep_open` gets the sender) and gathers what it typed.
    struct Outcome {
        Status status;
        // The texts in the order they were sent, one entry per message taken from the channel.
        std::vector<std::string> pieces;
    };
    Outcome stream(const DeepgramStreamingBackend& b, std::vector<AudioChunk> chunks, TranscribeOptions o,
                   runtime::Sender<AudioChunk>* keep_open = nullptr) {
        // Neither channel has a reader at work while it fills up: the audio is queued before the
        // stream starts and the text is collected after it ends. A test's chunks and pieces
        // therefore have to fit the capacity given here.
        auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(64);
        auto [text_tx, text_rx] = runtime::make_channel<std::string>(64);
        for (auto& c : chunks) EXPECT_EQ(audio_tx.try_send(std::move(c)), runtime::TrySend::Sent);
        // Handing the sender out keeps the audio channel open. Otherwise it is replaced by an
        // empty one, which closes the channel and tells the stream that no more audio will come.
        if (keep_open) *keep_open = std::move(audio_tx);
        else audio_tx = {};
        Outcome out;
        // Blocks until the stream is over; after that try_recv drains what was typed until nothing
        // is left.
        out.status = base.run(b.transcribe_stream(std::move(audio_rx), std::move(text_tx), std::move(o)));
        while (auto piece = text_rx.try_recv()) out.pieces.push_back(std::move(*piece));
        return out;
    }
};

std::vector<WsFrame::Kind> kinds(const std::vector<WsFrame>& frames) {
    std::vector<WsFrame::Kind> out;
    for (const auto& f : frames) out.push_back(f.kind);
    return out;
}

// Follows one ordinary stream from the upgrade request to the close, comparing the bytes on the
// wire and the log lines.
TEST(DeepgramStream, HandshakeAudioFramesAndCloseStream) {
    StreamRig rig;
    // The reply is tied to CloseStream, so the server says nothing until the audio has ended. The
    // padding around the text checks that it is trimmed.
    FakeWsServer server({.tls = &rig.ca,
                         .rules = {{"CloseStream", 1, {WsAction::send(result("  hello world  ")), WsAction::close()}}}});
    auto backend = rig.backend(server);
    TranscribeOptions o = options("nova-3", "auto");
    o.vocabulary = {"zebra crossing"};
    LogCapture logs;
    // The samples include both ends of the 16-bit range and a value whose two bytes differ, so a
    // wrong byte order would show.
    auto out = rig.stream(backend, {{1, -2, 0x1234}, {-32768, 32767}}, o);
    ASSERT_TRUE(out.status) << out.status.error().full_text();
    EXPECT_EQ(out.pieces, std::vector<std::string>{"hello world"});

    // The server notes the end of the session on its own time, so the frames are not read before
    // it has done so.
    ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty() && s[0].ended; }));
    const auto session = server.sessions().at(0);
    // This is the undecoded request target, so parameter order and escaping count: the space in
    // the vocabulary term must appear as %20.
    EXPECT_EQ(session.target,
              "/v1/listen?model=nova-3&language=multi&smart_format=true&keyterm=zebra%20crossing&encoding=linear16"
              "&sample_rate=16000&channels=1&interim_results=false");
    ASSERT_EQ(session.header_lines.size(), 6u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(session.header_lines[0], "Authorization: Token secret-key-1");
    EXPECT_TRUE(session.header_lines[1].starts_with("Sec-WebSocket-Key: "));
    // The WebSocket key is 16 bytes in base64, which takes 24 characters. Its value differs
    // between connections, so just the length is checked.
    EXPECT_EQ(session.header_lines[1].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
    EXPECT_EQ(std::vector<std::string>(session.header_lines.begin() + 2, session.header_lines.end()),
              (std::vector<std::string>{"Sec-WebSocket-Version: 13", host, "Connection: Upgrade", "Upgrade: websocket"}));

    const auto& frames = session.frames;
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, WsFrame::Kind::Binary);
    // Samples travel as little-endian pairs: 1 is 01 00, -2 is FE FF and 0x1234 is 34 12. The
    // explicit length is needed because the literal contains zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(frames[0].data, std::string("\x01\x00\xFE\xFF\x34\x12", 6));
    EXPECT_EQ(frames[1].kind, WsFrame::Kind::Binary);
    // The second chunk arrives as its own frame: -32768 is 00 80 and 32767 is FF 7F.
    EXPECT_EQ(frames[1].data, std::string("\x00\x80\xFF\x7F", 4));
    EXPECT_EQ(frames[2].kind, WsFrame::Kind::Text);
    EXPECT_EQ(frames[2].data, kCloseStreamMessage);
    // Compares the literal text as well, so that changing the constant cannot go unnoticed.
    EXPECT_EQ(frames[2].data, R"({"type":"CloseStream"})");
    // Close frames may follow but do not have to; anything else after CloseStream is an error.
    for (std::size_t i = 3; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, WsFrame::Kind::Close);

    for (const char* line : {"INFO parloxd::transcription: connecting to Deepgram streaming API",
                             "INFO parloxd::transcription: connected to Deepgram streaming API",
                             "DEBUG parloxd::transcription: sending CloseStream to Deepgram",
                             "DEBUG parloxd::transcription: deepgram final: hello world",
                             "INFO parloxd::transcription: Deepgram WebSocket closed by server",
                             "INFO parloxd::transcription: Deepgram stream finished"}) {
        EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.joined_messages();
    }
    // Neither the key nor the vocabulary of the URL reach a log line.
    EXPECT_FALSE(logs.contains("secret-key-1"));
    EXPECT_FALSE(logs.contains("zebra"));
}

// Plays a mix of messages in one session and expects exactly two texts. Messages that are unusable
// or unknown are logged, and the stream carries on.
TEST(DeepgramStream, OnlyFinalTextIsSentAndOtherMessagesAreLogged) {
    StreamRig rig;
    // A Results message yields text only if it is marked final and its first alternative is not
    // blank. A missing flag counts as not final. A missing channel or an empty list of
    // alternatives is skipped without a parse error. The text "second" comes after the broken and
    // unknown messages, which shows that none of them ended the stream.
    const std::vector<WsAction> script = {
        WsAction::send(R"({"type":"SpeechStarted","timestamp":0.1})"),
        WsAction::send(result("not yet", false)),
        WsAction::send(R"({"type":"Results","channel":{"alternatives":[{"transcript":"no flag"}]}})"),
        WsAction::send(R"({"type":"Results","is_final":true})"),
        WsAction::send(R"({"type":"Results","is_final":true,"channel":{"alternatives":[]}})"),
        WsAction::send(result("   ")),
        WsAction::send(result(" first ")),
        WsAction::send("not json"),
        WsAction::send(R"({"type":"Results","channel":[1,2]})"),
        WsAction::send(R"({"is_final":true})"),
        WsAction::send(R"({"type":"UtteranceEnd","last_word_end":1.2})"),
        WsAction::send(R"({"type":"Metadata","request_id":"r","duration":2.5,"models":["m"]})"),
        WsAction::send(R"({"type":"Surprise"})"),
        WsAction::send(result("second")),
        WsAction::close(),
    };
    FakeWsServer server({.tls = &rig.ca, .rules = {{"CloseStream", 1, script}}});
    auto backend = rig.backend(server);
    LogCapture logs;
    auto out = rig.stream(backend, {{5, 5}}, options("nova-3"));
    ASSERT_TRUE(out.status) << out.status.error().full_text();
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"first", "second"}));
    // The text "not json" starts like the literal null, so the parser gives up at its second
    // character, which is the column the message names.
    for (const char* line : {"deepgram speech started", "deepgram utterance end", "deepgram metadata received",
                             "unhandled Deepgram message type: Surprise", "raw message: not json",
                             "failed to parse Deepgram message: expected ident at line 1 column 2",
                             R"(raw message: {"type":"Results","channel":[1,2]})",
                             "failed to parse Deepgram message: missing field `type`"}) {
        EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.joined_messages();
    }
    // The three are the plain text, the channel given as a list and the object without a type.
    EXPECT_EQ(logs.count("failed to parse Deepgram message: "), 3u);
    // The blank final result is not logged as a final, which leaves "first" and "second".
    EXPECT_EQ(logs.count("deepgram final: "), 2u);
}

// With no rules the server never answers, and the kept sender holds the audio open. That leaves
// the idle limit to end the stream, and it counts as success rather than an error.
TEST(DeepgramStream, ASilentServerEndsTheStreamAndItsAudioTask) {
    StreamRig rig;
    FakeWsServer server({.tls = &rig.ca});
    auto backend = rig.backend(server, "k", {}, {.idle = 300ms});
    runtime::Sender<AudioChunk> audio;
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    auto out = rig.stream(backend, {{1, 2}}, options("nova-3"), &audio);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out.status) << out.status.error().full_text();
    EXPECT_TRUE(out.pieces.empty());
    // The lower bound shows that the stream really waited out its idle time. The upper one leaves
    // plenty of room for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(logs.contains("Deepgram stream finished"));
    // The audio task is gone with the stream: nothing more goes out.
    EXPECT_EQ(audio.try_send({3, 4}), runtime::TrySend::Closed);
    ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }));
    const auto frames = server.sessions()[0].frames;
    EXPECT_EQ(frames[0].data, std::string("\x01\x00\x02\x00", 4));
    // No CloseStream text may appear, because the audio was never closed by its sender.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, WsFrame::Kind::Close);
}

// Aborting the outer task must also stop the part that forwards audio, or the channel would stay
// open after the stream is gone.
TEST(DeepgramStream, CancellingTheStreamStopsItsAudioTask) {
    StreamRig rig;
    FakeWsServer server({.tls = &rig.ca});
    auto backend = rig.backend(server);
    auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(64);
    auto [text_tx, text_rx] = runtime::make_channel<std::string>(64);
    ASSERT_EQ(audio_tx.try_send({7}), runtime::TrySend::Sent);
    // The coroutine reaches the test's variables through the closure, a temporary that lives until
    // this full expression ends. That is long enough, since run() returns only when the coroutine
    // has finished.
    rig.base.run([&]() -> runtime::Task<void> {
        auto ex = co_await runtime::this_executor();
        auto task = runtime::spawn_task(ex, "stream",
                                        backend.transcribe_stream(std::move(audio_rx), std::move(text_tx), options("nova-3")));
        // Polls until the server has seen the first frame, so the abort hits a stream that is
        // connected and sending.
        while (server.sessions().empty() || server.sessions()[0].frames.empty()) {
            auto pause = runtime::sleep_for(10ms);
            co_await std::move(pause);
        }
        task.abort();
        auto joined = task.join();
        // Joining waits until the task has really stopped, and a cancelled task reports a failed
        // result. The checks after run() depend on this wait.
        auto r = co_await std::move(joined);
        EXPECT_FALSE(r);
    }());
    EXPECT_EQ(audio_tx.try_send({8}), runtime::TrySend::Closed);
    const auto frames = server.sessions()[0].frames;
    ASSERT_EQ(kinds(frames).at(0), WsFrame::Kind::Binary);
    // Other frame kinds are allowed after the first one; more audio is not.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i].kind, WsFrame::Kind::Binary);
}

// The one-shot call uses the same streaming connection, sends a whole WAV and gathers the final
// texts into one string.
TEST(DeepgramStream, OneShotJoinsFinalsWithOneSpace) {
    StreamRig rig;
    FakeWsServer server({.tls = &rig.ca,
                         .rules = {{"CloseStream", 1,
                                    {WsAction::send(result("one")), WsAction::send(result(" two, three ")),
                                     WsAction::close()}}}});
    auto backend = rig.backend(server);
    const auto wav = loud_wav(3200);
    auto text = rig.base.run(backend.transcribe(wav, options("nova-3")));
    ASSERT_TRUE(text) << text.error().full_text();
    // Each text is trimmed before joining, so "one" and " two, three " meet with a single space,
    // and the comma inside is kept.
    EXPECT_EQ(*text, "one two, three");
    ASSERT_TRUE(server.wait_until([](const auto& s) { return !s.empty() && s[0].ended; }));
    const auto frames = server.sessions()[0].frames;
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, WsFrame::Kind::Binary);
    // The 44-byte WAV header is cut off. The samples that remain arrive as a single frame.
    EXPECT_EQ(frames[0].data, std::string(wav.begin() + 44, wav.end()));
    EXPECT_EQ(frames[1].data, kCloseStreamMessage);

    // A server that closes without sending any text gives an empty string, not an error.
    FakeWsServer quiet({.tls = &rig.ca, .rules = {{"CloseStream", 1, {WsAction::close()}}}});
    auto nothing = rig.base.run(rig.backend(quiet).transcribe(wav, options("nova-3")));
    ASSERT_TRUE(nothing) << nothing.error().full_text();
    EXPECT_EQ(*nothing, "");

    // Two bytes cannot be a WAV file, so the call fails instead of sending them as samples.
    auto unreadable = rig.base.run(backend.transcribe(audio::Bytes{'n', 'o'}, options("nova-3")));
    EXPECT_FALSE(unreadable);
}

// Walks through the obstacles in the order a connection meets them: no key, an untrusted
// certificate, a refused upgrade.
TEST(DeepgramStream, FailuresBeforeAnyAudio) {
    StreamRig rig;
    FakeWsServer server({.tls = &rig.ca, .rules = {{"CloseStream", 1, {WsAction::close()}}}});

    auto keyless = rig.backend(server, "");
    auto none = rig.stream(keyless, {{1}}, options("nova-3"));
    ASSERT_FALSE(none.status);
    EXPECT_EQ(none.status.error().full_text(),
              "no Deepgram API key configured \u2014 set PARLOX_DEEPGRAM_API_KEY or add [deepgram] to config.toml");
    // The key is looked up before connecting, so the server has not seen a session at all.
    EXPECT_TRUE(server.sessions().empty());

    auto from_env = rig.backend(server, "", {{"PARLOX_DEEPGRAM_API_KEY", "env-key"}});
    ASSERT_TRUE(rig.stream(from_env, {{1}}, options("nova-3")).status);
    // Also confirms that the keyless attempt left nothing behind, because this is the first
    // session on the server.
    ASSERT_EQ(server.sessions().size(), 1u);
    EXPECT_EQ(server.sessions()[0].header_lines.at(0), "Authorization: Token env-key");

    // This CA's file is never put in SSL_CERT_FILE, so the certificate it issues has no trusted
    // root.
    TestCa stranger;
    FakeWsServer untrusted({.tls = &stranger});
    auto refused_tls = rig.stream(rig.backend(untrusted), {{1}}, options("nova-3"));
    ASSERT_FALSE(refused_tls.status);
    EXPECT_NE(refused_tls.status.error().full_text().find("certificate verify failed"), std::string::npos)
        << refused_tls.status.error().full_text();
    // The server may or may not have recorded the broken attempt. If it did, there must be no
    // header lines, so the key was not sent.
    for (const auto& s : untrusted.sessions()) {
        EXPECT_TRUE(s.header_lines.empty());
        EXPECT_TRUE(s.frames.empty());
    }

    struct Case {
        std::uint16_t status;
        bool retryable;
    };
    // Both refusals carry the same sentence and differ in the type of the attached detail: 401 is
    // a plain status error and 503 a retryable one.
    for (const Case c : {Case{401, false}, Case{503, true}}) {
        SCOPED_TRACE(c.status);
        FakeWsServer refusing({.tls = &rig.ca, .refuse_status = c.status});
        auto refused = rig.stream(rig.backend(refusing), {{1}}, options("nova-3"));
        ASSERT_FALSE(refused.status);
        const Error& e = refused.status.error();
        EXPECT_EQ(e.full_text(), fmt::format("WebSocket upgrade refused with HTTP status {}", c.status));
        if (c.retryable) {
            // Checked with ASSERT because the next line reads through the pointer.
            ASSERT_NE(e.find_detail<RetryableHttpError>(), nullptr);
            EXPECT_EQ(e.find_detail<RetryableHttpError>()->status, c.status);
        } else {
            ASSERT_NE(e.find_detail<HttpStatusError>(), nullptr);
            EXPECT_EQ(e.find_detail<HttpStatusError>()->status, c.status);
        }
    }
}

// The streaming backend is pointed at an HTTPS server with no WebSocket server around, so success
// shows which way the call went.
TEST(DeepgramStream, TimedTranscriptionGoesThroughRest) {
    StreamRig rig;
    FakeHttpServer rest(rig.ca.server());
    rest.reply_with(reply(200, R"({"results": {"utterances": [{"start": 0, "end": 1, "transcript": "hi", "speaker": 1}]}})"));
    HttpBackendDeps deps = rig.base.deps();
    // The REST path gets its CA through the dependencies, while the streaming tests above rely on
    // the environment variable.
    deps.ca_file = rig.ca.ca_file();
    DeepgramStreamingBackend backend("k", {}, deps, "127.0.0.1:" + std::to_string(rest.port()));
    auto timed = rig.base.run(backend.transcribe_timed(loud_wav(1600), options("nova-3")));
    ASSERT_TRUE(timed) << timed.error().full_text();
    ASSERT_EQ(timed->size(), 1u);
    EXPECT_EQ((*timed)[0].speaker, "1");
    EXPECT_EQ(rest.requests().at(0).header("Authorization"), "Token k");
    // These answers come from the backend itself, whose properties stay those of a streaming one
    // even after a REST call.
    EXPECT_TRUE(backend.is_streaming());
    EXPECT_FALSE(backend.supports_prompt(options("nova-3")));
    EXPECT_EQ(backend.max_request_secs(), 3600u);
}

}  // namespace
