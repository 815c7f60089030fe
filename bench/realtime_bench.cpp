// The realtime session's hot paths: one second of captured audio made into
// an append and written to a local server, and one delta event turned into
// a piece on the text channel.
#include <benchmark/benchmark.h>

#include <vector>

#include "net/websocket_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_ws_server.hpp"
#include "transcription/openai_realtime_protocol/events.hpp"
#include "transcription/openai_realtime_protocol/messages.hpp"

using namespace parlox;
using namespace parlox::transcription;

namespace {

// Times the way out and the way in of a realtime session, starting from a repeatable second of 16
// kHz samples. The first case only resamples and builds the append message; the second also sends
// it over an open websocket, so their difference is roughly the cost of sending. The third feeds
// one fixed delta event to the reader and takes the text out again.
std::vector<std::int16_t> one_second() {
    std::vector<std::int16_t> s(16000);
    // The subtraction wraps in size_t for remainders below 10000, and the cast brings the negative
    // value back: i = 0 gives -10000, and i = 541 gives 20017 % 20000 - 10000 = -9983.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
    return s;
}

void BM_AppendMessageOneSecondAt24k(benchmark::State& state) {
    const auto samples = one_second();
    for (auto _ : state) benchmark::DoNotOptimize(audio_append_message(resample_16k_to_24k(samples)));
}
BENCHMARK(BM_AppendMessageOneSecondAt24k)->Unit(benchmark::kMicrosecond);

void BM_AppendOneSecondAt24k(benchmark::State& state) {
    parlox::testing::FakeWsServer server({});
    runtime::Runtime rt;
    net::WsRequest request;
    request.url = server.url();
    request.headers = net::websocket_upgrade_headers();
    request.headers.add("Host", "127.0.0.1");
    // Connecting happens once, outside the timed loop.
    auto ws = rt.block_on(net::connect_websocket(std::move(request)));
    if (!ws) {
        state.SkipWithError(ws.error().message().c_str());
        return;
    }
    const auto samples = one_second();
    for (auto _ : state) {
        auto sent = rt.block_on(ws->sender.send_text(audio_append_message(resample_16k_to_24k(samples))));
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_AppendOneSecondAt24k)->Unit(benchmark::kMicrosecond);

void BM_DeltaToTextChannel(benchmark::State& state) {
    runtime::Runtime rt;
    auto [tx, rx] = runtime::make_channel<std::string>(256);
    RealtimeTranscriptState s;
    const net::WsEvent delta = net::WsText{
        R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"item_1","delta":" and then some"})"};
    for (auto _ : state) {
        auto answer = rt.block_on(read_realtime_events(delta, "ws://bench", tx, s, RealtimeProfile::OpenAi));
        benchmark::DoNotOptimize(answer);
        // Taking the piece out each round keeps the channel of 256 from filling up.
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_DeltaToTextChannel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
