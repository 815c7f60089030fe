// From the stopping toggle to the first injected character of a 10 s batch
// dictation, in process: the fake audio host's microphone, the ASR sidecar
// back end against a loopback fake that answers at once, and an injector
// that only notes the time. The capture's wait for a last period and the
// fake's own handling are taken out; nothing is refocused and no key waits.
//   cmake --build build --target dictation_bench && build/bench/dictation_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/injection/injection_front.hpp"
#include "fixtures.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"
#include "support/env_map.hpp"
#include "transcription/factory.hpp"
#include "transcription/openai_rest.hpp"

using namespace parlox;
using Clock = std::chrono::steady_clock;
namespace fx = silencegate::fixtures;
namespace inj = parlox::daemon::injection;

namespace {

std::atomic<Clock::rep> g_collected{0};
std::atomic<double> g_round_trip_ms{0};

class FirstKeyInjector final : public xkbtype::KeyInjector {
public:
    explicit FirstKeyInjector(std::shared_ptr<std::atomic<Clock::rep>> at) : at_(std::move(at)) {}
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view, const xkbtype::StopCheck&) override {
        at_->store(Clock::now().time_since_epoch().count());
        return xkbtype::TypeOutcome::done();
    }
    xkbtype::Status backspace(std::size_t) override { return {}; }
    xkbtype::Status send_chord(std::span<const std::uint16_t>) override { return {}; }
    void set_key_delay(std::chrono::nanoseconds) override {}

private:
    std::shared_ptr<std::atomic<Clock::rep>> at_;
};

double ms_between(Clock::rep from, Clock::rep to) {
    return std::chrono::duration<double, std::milli>(Clock::duration(to - from)).count();
}

}  // namespace

int main() {
    // The moment the whole clip is in hand: everything before is the capture's own stop.
    log::Options lo;
    lo.filter_value = "info,parloxd::http=debug";
    lo.sink = [](std::string_view line) {
        if (line.find("collected ") != std::string_view::npos) g_collected.store(Clock::now().time_since_epoch().count());
        // The request's round trip as the client saw it: the fake's share.
        if (auto at = line.find(": HTTP 200 in "); at != std::string_view::npos) {
            g_round_trip_ms.store(std::stod(std::string(line.substr(at + 14))));
        }
    };
    log::init(lo);

    auto utterance = fx::load("espeak_en_us_0");
    if (!utterance) {
        std::fprintf(stderr, "%s\n", fx::missing_reason().c_str());
        return 1;
    }
    std::vector<std::int16_t> clip;
    while (clip.size() < 160000) clip.insert(clip.end(), utterance->begin(), utterance->end());
    clip.resize(160000);

    parlox::testing::FakeHttpServer sidecar;
    parlox::testing::FakeHttpServer::Reply reply;
    reply.body = R"({"text": "hello world"})";
    sidecar.reply_with(reply);
    parlox::testing::TempDir home;

    config::Config cfg;
    cfg.general.backend = "asr-sidecar";
    cfg.general.notify = false;
    cfg.general.history = false;
    cfg.audio.device = "mic";
    cfg.asr_sidecar.emplace();
    cfg.asr_sidecar->url = sidecar.url("/transcribe");

    parlox::testing::FakeAudio audio;
    parlox::testing::FakeDevice mic;
    mic.name = "mic";
    audio.add_source(mic);
    runtime::Runtime rt({.blocking_threads = 3, .own_thread = true});
    auto ctx = std::make_shared<daemon::DaemonContext>(cfg, std::nullopt, std::nullopt, 1, rt.executor(), rt.blocking());
    ctx->notifier = std::make_unique<parlox::testing::FakeNotifier>();
    ctx->audio_devices = audio.devices();
    ctx->env = parlox::testing::env_of({{"XDG_CACHE_HOME", (home / "cache").string()}});
    transcription::HttpBackendDeps deps;
    deps.pool = &rt.blocking();
    ctx->backend = transcription::create_backend(cfg.general.backend, cfg, deps);
    auto first_key = std::make_shared<std::atomic<Clock::rep>>(0);
    inj::InjectionFrontOptions options;
    options.openers.env = [](const std::string&) { return std::nullopt; };
    options.openers.uinput = [first_key](std::chrono::nanoseconds, bool) -> inj::InjectorResult {
        return inj::KeyInjectorPtr(std::make_unique<FirstKeyInjector>(first_key));
    };
    options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
    ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
    auto state = daemon::make_shared_state();

    std::vector<double> after_clip, total;
    for (int run = 0; run < 15; ++run) {
        rt.block_on(daemon::handle_command(ipc::cmd::Toggle{}, state, ctx));
        for (std::size_t at = 0; at < clip.size(); at += 800) {
            audio.push("mic", std::vector<std::int16_t>(clip.begin() + static_cast<std::ptrdiff_t>(at),
                                                        clip.begin() + static_cast<std::ptrdiff_t>(at + 800)));
        }
        first_key->store(0);
        const auto before = sidecar.requests().size();
        rt.block_on(daemon::handle_command(ipc::cmd::Toggle{}, state, ctx));
        if (sidecar.requests().size() != before + 1 || first_key->load() == 0) {
            std::fprintf(stderr, "run %d did not type\n", run);
            return 1;
        }
        total.push_back(ms_between(g_collected.load(), first_key->load()));
        after_clip.push_back(total.back() - g_round_trip_ms.load());
    }
    std::sort(after_clip.begin(), after_clip.end());
    std::sort(total.begin(), total.end());
    std::printf("clip in hand -> first injected character, without the request's round trip: median %.2f ms "
                "(min %.2f, max %.2f, %zu runs); with it: median %.2f ms\n",
                after_clip[after_clip.size() / 2], after_clip.front(), after_clip.back(), after_clip.size(),
                total[total.size() / 2]);
    return 0;
}
