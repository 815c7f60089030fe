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

#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "../pulse/pulse_main.hpp"

namespace parlox::audio {
namespace {

using namespace std::chrono_literals;

// A capture whose sound server is killed and started again at the same
// address records again, through the server's own protocol and through
// ALSA's `default`: the outage is silence, told once as a gap.
TEST(PulseServerLoss, ACaptureComesBackWhenTheServerRestarts) {
    REQUIRE_SERVER();
#ifndef PARLOX_SPEECH_FIXTURE
    GTEST_SKIP() << "no speech fixture: espeak-ng and sox are needed at build time";
#else
    // Silence played all along keeps the null sink rendering, as a meeting's
    // sound does; an idle sink's monitor gives nothing at all.
    parlox::testing::TempDir dir;
    const auto silence = dir / "silence.wav";
    {
        auto wav = encode_wav(std::vector<std::int16_t>(16000 * 60, 0));
        ASSERT_TRUE(wav);
        std::ofstream out(silence, std::ios::binary);
        out.write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    }
    const auto keep_rendering = [&] {
        auto keeper = server->play(silence);
        EXPECT_TRUE(server->wait_until_running("nullA")) << server->log();
        return keeper;
    };
    for (const std::string device : {"nullA.monitor", "default"}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(server->pactl({"set-default-source", "nullA.monitor"}));
        auto keeper = keep_rendering();
        parlox::testing::LogCapture logs("info");
        runtime::Runtime rt;
        auto h = rt.block_on(start_track_capture(rt.blocking(), device,
                                                 std::make_shared<AudioDevices>(system_host_factories())));
        ASSERT_TRUE(h) << h.error().full_text();
        auto rx = h->take_audio();
        auto gaps = h->take_gap_events();
        ASSERT_TRUE(rx && gaps);
        std::atomic<bool> loud{false};
        std::atomic<std::uint64_t> samples{0};
        auto reader = std::async(std::launch::async, [&] {
            while (auto chunk = rx->recv_for(20s)) {
                samples += chunk->size();
                for (const auto v : *chunk) {
                    if (v > 2000 || v < -2000) loud = true;
                }
            }
        });
        const auto delivering = std::chrono::steady_clock::now() + 10s;
        while (samples == 0 && std::chrono::steady_clock::now() < delivering) std::this_thread::sleep_for(20ms);
        ASSERT_GT(samples.load(), 0u) << "the capture never delivered";
        const auto t0 = std::chrono::steady_clock::now();
        const auto before = samples.load();
        server->crash();
        keeper.reset();
        std::this_thread::sleep_for(2500ms);
        ASSERT_TRUE(server->restart()) << server->log();
        ASSERT_TRUE(server->pactl({"set-default-source", "nullA.monitor"}));
        keeper = keep_rendering();
        auto gap = gaps->recv_for(20s);
        ASSERT_TRUE(gap) << logs.joined_messages();
        EXPECT_TRUE(gap->server_lost);
        EXPECT_FALSE(gap->until_stop);
        EXPECT_GE(gap->length(), 2500ms);
        EXPECT_LT(gap->length(), 10s);
        EXPECT_TRUE(logs.contains("recording the microphone from ")) << logs.joined_messages();
        // What is played after the restart arrives.
        auto player = server->play(PARLOX_SPEECH_FIXTURE);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!loud && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(loud) << logs.joined_messages();
        player->stop();
        auto rest = rt.block_on(h->stop(rt.blocking()));
        ASSERT_TRUE(rest);
        reader.wait();
        // The outage was filled: the track kept wall-clock time.
        const double recorded = double(samples.load() - before) / 16000.0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(recorded, wall - 2.5) << wall;
        keeper.reset();
        EXPECT_EQ(h->gap_log()->all().size(), 1u);
    }
#endif
}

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
