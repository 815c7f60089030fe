// The sound server going away in the middle of an answer. Its own process:
// ALSA binds to the server once per process, and this one is gone after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "audio/playback.hpp"
#include "support/log_capture.hpp"
#include "../pulse/pulse_main.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;

TEST(PulseServerLoss, StoppingTheServerDuringAnAnswerEndsThePlaybackWithoutAHang) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    ASSERT_TRUE(server->pactl({"set-default-sink", "nullA"}));
    std::ifstream in(PARLOX_SPEECH_FIXTURE, std::ios::binary);
    const Bytes wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(wav.size(), 44u);
    parlox::testing::LogCapture logs("warn");

    auto [tx, rx] = runtime::make_unbounded_channel<TtsChunk>();
    auto [first_tx, first_rx] = runtime::make_oneshot<std::monostate>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::async(std::launch::async, [&, rx = std::move(rx), first = std::move(first_tx)]() mutable {
        return play_tts_stream(std::move(rx), stop, std::nullopt, std::move(first));
    });
    // About real time (16 kHz 16-bit mono is 32 KB/s), so the answer is
    // still arriving when the server goes.
    const auto send_from = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += 1024) {
            tx.try_send(TtsChunk::audio(Bytes(wav.begin() + at, wav.begin() + std::min(to, at + 1024))));
            std::this_thread::sleep_for(30ms);
        }
    };
    const std::size_t half = std::min<std::size_t>(wav.size(), 44 + 32000);
    send_from(0, half);
    server->stop();
    send_from(half, wav.size());
    tx.try_send(TtsChunk::end());

    ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "playback hung after the server stopped";
    const Status result = done.get();
    EXPECT_TRUE(first_rx.try_recv().has_value());
    // Either way the user learns of it: an error, or a warning in the log.
    EXPECT_TRUE(!result || !logs.lines().empty()) << "the lost server went unnoticed";
#endif
}

}  // namespace
}  // namespace parlox::audio
