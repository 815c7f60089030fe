// From the stopping toggle to the first injected character of a 10 s batch
// dictation, in process: the fake audio host's microphone, the ASR sidecar
// back end against a loopback fake that answers at once, and an injector
// that only notes the time. The capture's wait for a last period and the
// fake's own handling are taken out; nothing is refocused and no key waits.
//
// Then end to end, from the stopping toggle to the last typed character,
// twice. In process: the microphone delivers a 100 ms period every 100 ms as
// a live source does, the sidecar answers 300 ms after it has read the
// request (or at once, for the daemon's own overhead), and the injector
// pauses the key delay after each key event (press and release) as the real
// ones do. Then as a user has it (see Desktop below), where parloxd's private
// memory after the first and the last of 100 dictations, and again once the
// daemon has idled for 15 s, shows whether a dictation leaves anything behind.
//   cmake --build build --target dictation_bench && build/bench/dictation_bench
// Only the many dictations, N of them, with parloxd's anonymous memory after
// each (main heap, other malloc arenas, the rest):
//   build/bench/dictation_bench --many=300 [--daemon-env=MALLOC_ARENA_MAX=1]
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "daemon/context.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/injection/fakes.hpp"
#include "daemon/injection/injection_front.hpp"
#include "daemon_fixture.hpp"
#include "desktop.hpp"
#include "fixtures.hpp"
#include "log/log.hpp"
#include "proc_memory.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_notifier.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "support/env_map.hpp"
#include "transcription/factory.hpp"
#include "transcription/openai_rest.hpp"

using namespace parlox;
using Clock = std::chrono::steady_clock;
namespace fx = silencegate::fixtures;
namespace inj = parlox::daemon::injection;
namespace dtest = parlox::daemon::testing;
namespace fs = std::filesystem;
using parlox::testing::PulseServer;
using parlox::testing::Xvfb;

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

// Types like the real injectors: two key events a character, the key delay
// after each; notes when the last one went.
class TimedInjector final : public xkbtype::KeyInjector {
public:
    TimedInjector(std::chrono::nanoseconds delay, std::shared_ptr<std::atomic<Clock::rep>> last,
                  std::shared_ptr<std::atomic<std::size_t>> typed)
        : delay_(delay), last_(std::move(last)), typed_(std::move(typed)) {}
    xkbtype::Result<xkbtype::TypeOutcome> type_text(std::string_view text, const xkbtype::StopCheck&) override {
        for (const char c : text) {
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
            std::this_thread::sleep_for(2 * delay_);
            typed_->fetch_add(1);
        }
        last_->store(Clock::now().time_since_epoch().count());
        return xkbtype::TypeOutcome::done();
    }
    xkbtype::Status backspace(std::size_t) override { return {}; }
    xkbtype::Status send_chord(std::span<const std::uint16_t>) override { return {}; }
    void set_key_delay(std::chrono::nanoseconds delay) override { delay_ = delay; }

private:
    std::chrono::nanoseconds delay_;
    std::shared_ptr<std::atomic<Clock::rep>> last_;
    std::shared_ptr<std::atomic<std::size_t>> typed_;
};

// The daemon's dictation road in process: the fake microphone "mic", the
// sidecar back end at `url`, and the injectors `make` gives.
struct InProcess {
    using MakeInjector = std::function<inj::KeyInjectorPtr(std::chrono::nanoseconds key_delay)>;

    InProcess(const std::string& url, std::uint64_t key_delay_ms, MakeInjector make)
        : rt({.blocking_threads = 3, .own_thread = true}) {
        config::Config cfg;
        cfg.general.backend = "asr-sidecar";
        cfg.general.notify = false;
        cfg.general.history = false;
        cfg.audio.device = "mic";
        cfg.input.key_delay_ms = key_delay_ms;
        cfg.asr_sidecar.emplace();
        cfg.asr_sidecar->url = url;
        parlox::testing::FakeDevice mic;
        mic.name = "mic";
        audio.add_source(mic);
        ctx = std::make_shared<daemon::DaemonContext>(cfg, std::nullopt, std::nullopt, 1, rt.executor(), rt.blocking());
        ctx->notifier = std::make_unique<parlox::testing::FakeNotifier>();
        ctx->audio_devices = audio.devices();
        ctx->env = parlox::testing::env_of({{"XDG_CACHE_HOME", (home / "cache").string()}});
        transcription::HttpBackendDeps deps;
        deps.pool = &rt.blocking();
        ctx->backend = transcription::create_backend(cfg.general.backend, cfg, deps);
        inj::InjectionFrontOptions options;
        options.openers.env = [](const std::string&) { return std::nullopt; };
        options.openers.uinput = [make](std::chrono::nanoseconds delay, bool) -> inj::InjectorResult { return make(delay); };
        options.probe = std::make_shared<inj::testing::FakeProbe>(std::vector<bool>{false});
        ctx->injection = std::make_shared<inj::InjectionFront>(std::move(options));
    }

    void toggle() { rt.block_on(daemon::handle_command(ipc::cmd::Toggle{}, state, ctx)); }

    parlox::testing::TempDir home;
    parlox::testing::FakeAudio audio;
    runtime::Runtime rt;
    std::shared_ptr<daemon::DaemonContext> ctx;
    daemon::SharedState state = daemon::make_shared_state();
};

// A user's stop falls anywhere in the microphone's 100 ms period, and a
// stop waits for the period in flight: the benchmarks stop at a phase drawn
// afresh each time (the same draws in every run of the benchmark).
std::chrono::milliseconds stop_phase() {
    static std::mt19937 draws(45);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 99)(draws));
}

struct EndToEnd {
    const char* name;
    std::chrono::milliseconds answer_after;
    std::uint64_t key_delay_ms;
    int runs;
};

// Stopping toggle -> last typed character, `c.runs` times; the median.
std::optional<double> end_to_end(const EndToEnd& c, const std::vector<std::int16_t>& speech,
                                 const std::string& sentence) {
    parlox::testing::FakeHttpServer sidecar;
    parlox::testing::FakeHttpServer::Reply reply;
    reply.body = R"({"text": ")" + sentence + R"("})";
    reply.silence = c.answer_after;
    sidecar.reply_with(reply);
    auto last_key = std::make_shared<std::atomic<Clock::rep>>(0);
    auto typed = std::make_shared<std::atomic<std::size_t>>(0);
    InProcess road(sidecar.url("/transcribe"), c.key_delay_ms, [last_key, typed](std::chrono::nanoseconds delay) {
        return inj::KeyInjectorPtr(std::make_unique<TimedInjector>(delay, last_key, typed));
    });
    auto& audio = road.audio;

    // The live source: one 100 ms period every 100 ms, whoever listens.
    std::atomic<bool> live{true};
    std::thread source([&] {
        std::size_t at = 0;
        auto next = Clock::now();
        while (live) {
            std::vector<std::int16_t> period(1600);
            for (auto& sample : period) sample = speech[at++ % speech.size()];
            audio.push("mic", period);
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<double> took;
    for (int run = 0; run < c.runs; ++run) {
        road.toggle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500) + stop_phase());  // speaking
        last_key->store(0);
        typed->store(0);
        const auto stopped = Clock::now();
        road.toggle();
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (last_key->load() == 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (last_key->load() == 0) {
            std::fprintf(stderr, "%s: run %d typed nothing\n", c.name, run);
            live = false;
            source.join();
            return std::nullopt;
        }
        took.push_back(ms_between(stopped.time_since_epoch().count(), last_key->load()));
    }
    live = false;
    source.join();
    std::sort(took.begin(), took.end());
    std::printf("in process, %s: %zu characters, stopping toggle -> last character: median %.1f ms (min %.1f, "
                "max %.1f, %d runs)\n",
                c.name, typed->load(), took[took.size() / 2], took.front(), took.back(), c.runs);
    return took[took.size() / 2];
}

using parlox::bench::private_kb;
using parlox::bench::proc_kb;

std::string status_file(pid_t pid) { return "/proc/" + std::to_string(pid) + "/status"; }

// As a user has it: parloxd and `parlox toggle` as processes, a private
// pulseaudio whose nullA monitor is the microphone (speech played into it),
// Xvfb with an X client that takes the typed text through XTEST. The
// stopping `parlox toggle` answers once the text is typed, so its wall time
// is the wait from the stop to the last character.
class Desktop {
public:
    // `quiet`: silence played all along, so that the null sink keeps rendering
    // and its monitor delivers a period every 100 ms as a live microphone
    // does (an idle null sink gives nothing, and a stop would wait out the
    // period that never comes).
    bool start(const fs::path& speech, const fs::path& quiet) {
        speech_ = speech;
        quiet_ = quiet;
        if (!PulseServer::available() || !Xvfb::available()) {
            std::fprintf(stderr, "desktop cases need pulseaudio and Xvfb (scripts/install-deps)\n");
            return false;
        }
        pulse_ = std::make_unique<PulseServer>();
        if (!pulse_->ready()) return false;
        x_ = std::make_unique<Xvfb>();
        parlox::testing::run_tool({"setxkbmap", "-layout", "us"}, {{"DISPLAY", x_->display()}});
        client_ = std::make_unique<parlox::testing::XTestClient>(x_->display());
        return true;
    }

    struct Outcome {
        double median_ms = 0;
        std::string typed;
        double private_first_kb = 0, private_last_kb = 0, anon_first_kb = 0, anon_last_kb = 0, rss_last_kb = 0;
        parlox::bench::PrivateSplit split_first, split_last;
        // Once the pool's threads have idled out after the last dictation
        // (and malloc_trim has run): what stays for the daemon's idle life.
        double private_idle_kb = 0, anon_idle_kb = 0;
        parlox::bench::PrivateSplit split_idle;
    };

    // Extra NAME=VALUE pairs for parloxd's environment (MALLOC_ARENA_MAX=1...).
    std::vector<std::string> daemon_env;
    // Print parloxd's anonymous memory after every dictation.
    bool trace_memory = false;
    // Measure again once the daemon is idle after the last dictation.
    bool settle_after = false;

    std::optional<Outcome> run(const EndToEnd& c, const std::string& sentence) {
        dtest::DaemonHome home;
        parlox::testing::FakeHttpServer sidecar;
        parlox::testing::FakeHttpServer::Reply reply;
        reply.body = R"({"text": ")" + sentence + R"("})";
        reply.silence = c.answer_after;
        sidecar.reply_with(reply);
        fs::create_directories(home.root() / "config" / "parlox");
        parlox::testing::write_file(home.root() / "config" / "parlox" / "config.toml",
                                    "[general]\nbackend = \"asr-sidecar\"\nnotify = false\nhistory = false\n"
                                    "[audio]\ndevice = \"nullA.monitor\"\n"
                                    "[input]\nbackend = \"xtest\"\nkey_delay_ms = " +
                                        std::to_string(c.key_delay_ms) + "\n[asr-sidecar]\nurl = \"" +
                                        sidecar.url("/transcribe") + "\"\n");
        std::vector<std::string> env;
        for (auto& e : home.env("warn")) {
            if (!e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));
        }
        env.push_back("DISPLAY=" + x_->display());
        env.push_back("PULSE_SERVER=" + pulse_->server());
        env.insert(env.end(), daemon_env.begin(), daemon_env.end());
        auto daemon = dtest::start_parloxd(env);
        if (!dtest::wait_until_serving(home.socket())) {
            std::fprintf(stderr, "parloxd did not start:\n%s\n", daemon->read_all_stdout(std::chrono::seconds(1)).c_str());
            return std::nullopt;
        }
        Outcome out;
        if (trace_memory) std::printf("parloxd is process %d\n", static_cast<int>(daemon->pid()));
        std::vector<double> took;
        for (int run = 0; run < c.runs; ++run) {
            auto first = dtest::run_parlox({"toggle"}, home.env(), std::chrono::seconds(30));
            if (!first || first->exit_code != 0) return fail(*daemon, "the starting toggle failed");
            if (!hum_ || !hum_->running()) hum_ = pulse_->play(quiet_);
            auto player = pulse_->play(speech_);
            if (!player->wait(std::chrono::seconds(20))) return fail(*daemon, "paplay did not end");
            std::this_thread::sleep_for(stop_phase());
            const auto t0 = Clock::now();
            auto second = dtest::run_parlox({"toggle"}, home.env(), std::chrono::seconds(30));
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!second || second->exit_code != 0) return fail(*daemon, "the stopping toggle failed");
            // Its log is read as it goes: a full pipe would stop the daemon.
            while (daemon->read_line(std::chrono::milliseconds(1))) {
            }
            (void)daemon->read_all_stderr(std::chrono::milliseconds(1));
            if (run == 0) {
                out.typed = typed();
                out.private_first_kb = private_kb(daemon->pid());
                out.split_first = parlox::bench::private_split(daemon->pid(), "parloxd");
                out.anon_first_kb = proc_kb(status_file(daemon->pid()), "RssAnon:");
            }
            if (trace_memory) print_anonymous(daemon->pid(), run + 1);
        }
        if (c.runs > 1) typed();  // the later runs' text, so that the next case starts a fresh line
        out.private_last_kb = private_kb(daemon->pid());
        out.split_last = parlox::bench::private_split(daemon->pid(), "parloxd");
        out.anon_last_kb = proc_kb(status_file(daemon->pid()), "RssAnon:");
        out.rss_last_kb = proc_kb(status_file(daemon->pid()), "VmRSS:");
        if (settle_after) {
            // The blocking pool's threads leave after 10 s without work.
            std::this_thread::sleep_for(std::chrono::seconds(15));
            out.private_idle_kb = private_kb(daemon->pid());
            out.split_idle = parlox::bench::private_split(daemon->pid(), "parloxd");
            out.anon_idle_kb = proc_kb(status_file(daemon->pid()), "RssAnon:");
        }
        dtest::stop_parloxd(*daemon);
        std::sort(took.begin(), took.end());
        out.median_ms = took[took.size() / 2];
        std::printf("desktop, %s: typed \"%s\", stopping parlox toggle -> last character: median %.1f ms "
                    "(min %.1f, max %.1f, %d runs)\n",
                    c.name, out.typed.c_str(), out.median_ms, took.front(), took.back(), c.runs);
        return out;
    }

private:
    // RssAnon, and how much of it is the main heap, the other malloc arenas
    // (64 MB-aligned anonymous mappings) and the rest (stacks, other maps).
    static void print_anonymous(pid_t pid, int dictation) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::string line, name;
        unsigned long long start = 0, end = 0;
        double heap = 0, arenas = 0, other = 0;
        while (std::getline(in, line)) {
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
                std::istringstream fields(line);
                std::string range, perms, offset, dev, inode;
                fields >> range >> perms >> offset >> dev >> inode;
                name.clear();
                std::getline(fields >> std::ws, name);
                start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
                end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
            } else if (line.starts_with("Anonymous:")) {
                const double kb = std::stod(line.substr(10));
                if (name == "[heap]") {
                    heap += kb;
                } else if (name.empty() && start % (64ull << 20) == 0 && end - start <= (64ull << 20)) {
                    arenas += kb;
                } else {
                    other += kb;
                }
            }
        }
        std::printf("dictation %d: RssAnon %.0f kB (main heap %.0f, other arenas %.0f, rest %.0f), private %.0f kB\n",
                    dictation, proc_kb(status_file(pid), "RssAnon:"), heap, arenas, other, private_kb(pid));
        std::fflush(stdout);
    }

    std::optional<Outcome> fail(parlox::testing::ChildProcess& daemon, const char* what) {
        std::fprintf(stderr, "%s; parloxd's log:\n%s\n", what, dtest::stop_parloxd(daemon).c_str());
        return std::nullopt;
    }

    // What the client shows once the line is ended: it hands over whole lines.
    std::string typed() {
        auto opened = inj::system_injector_openers(parlox::testing::desktop_host({{"DISPLAY", x_->display()}}))
                          .xtest(std::chrono::milliseconds(1));
        if (!opened || !(*opened)->type_text("\n", {})) return "<the line could not be ended>";
        std::string line = client_->read(1, std::chrono::seconds(3));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    fs::path speech_;
    fs::path quiet_;
    std::unique_ptr<PulseServer> pulse_;
    std::unique_ptr<parlox::testing::ChildProcess> hum_;  // the silence played all along
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<parlox::testing::XTestClient> client_;
};

}  // namespace

// `--many=N`: only the desktop's many dictations, N of them, with parloxd's
// anonymous memory after each; `--daemon-env=NAME=VALUE` (repeatable) adds to
// parloxd's environment.
int main(int argc, char** argv) {
    int many_only = 0;
    std::vector<std::string> daemon_env;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--many=")) {
            many_only = std::stoi(std::string(arg.substr(7)));
        } else if (arg.starts_with("--daemon-env=")) {
            daemon_env.emplace_back(arg.substr(13));
        } else {
            std::fprintf(stderr, "usage: dictation_bench [--many=N] [--daemon-env=NAME=VALUE]...\n");
            return 2;
        }
    }
    // The moment the whole clip is in hand: everything before is the capture's own stop.
    log::Options lo;
    lo.filter_value = "info,parloxd::http=debug";
    lo.sink = [](std::string_view line) {
        if (line.find("collected ") != std::string_view::npos) g_collected.store(Clock::now().time_since_epoch().count());
        // The request's round trip as the client saw it: the fake's share.
        // In the log's units ("1.25s", "350.00ms", "867.50µs").
        if (auto at = line.find(": HTTP 200 in "); at != std::string_view::npos) {
            const std::string text(line.substr(at + 14));
            std::size_t digits = 0;
            const double value = std::stod(text, &digits);
            const std::string_view unit = std::string_view(text).substr(digits);
            const double per_ms = unit.starts_with("ms") ? 1 : unit.starts_with("s") ? 1e-3 : unit.starts_with("ns") ? 1e6 : 1e3;
            g_round_trip_ms.store(value / per_ms);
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
    auto first_key = std::make_shared<std::atomic<Clock::rep>>(0);
    InProcess road(sidecar.url("/transcribe"), 2, [first_key](std::chrono::nanoseconds) {
        return inj::KeyInjectorPtr(std::make_unique<FirstKeyInjector>(first_key));
    });

    std::vector<double> after_clip, total;
    for (int run = 0; run < (many_only ? 0 : 15); ++run) {
        road.toggle();
        for (std::size_t at = 0; at < clip.size(); at += 800) {
            road.audio.push("mic", std::vector<std::int16_t>(clip.begin() + static_cast<std::ptrdiff_t>(at),
                                                        clip.begin() + static_cast<std::ptrdiff_t>(at + 800)));
        }
        first_key->store(0);
        const auto before = sidecar.requests().size();
        road.toggle();
        if (sidecar.requests().size() != before + 1 || first_key->load() == 0) {
            std::fprintf(stderr, "run %d did not type\n", run);
            return 1;
        }
        total.push_back(ms_between(g_collected.load(), first_key->load()));
        after_clip.push_back(total.back() - g_round_trip_ms.load());
    }
    std::sort(after_clip.begin(), after_clip.end());
    std::sort(total.begin(), total.end());
    if (!many_only) std::printf("clip in hand -> first injected character, without the request's round trip: median %.2f ms "
                "(min %.2f, max %.2f, %zu runs); with it: median %.2f ms\n",
                after_clip[after_clip.size() / 2], after_clip.front(), after_clip.back(), after_clip.size(),
                total[total.size() / 2]);

    const std::string sentence = "Send the quarterly report to Ana now.";  // 37 characters
    const std::vector<EndToEnd> cases = {
        {"300 ms sidecar, key delay 0", std::chrono::milliseconds(300), 0, 11},
        {"300 ms sidecar, default key delay (2 ms)", std::chrono::milliseconds(300), 2, 11},
        {"daemon overhead: sidecar at once, key delay 0", std::chrono::milliseconds(0), 0, 11},
    };
    for (const auto& c : cases) {
        if (!many_only && !end_to_end(c, *utterance, sentence)) return 1;
    }

    const fx::Samples pad = fx::silence(4000);
    auto wav = audio::encode_wav(fx::concat({&pad, &*utterance, &pad}));
    if (!wav) return 1;
    parlox::testing::TempDir files;
    parlox::testing::write_file(files / "speech.wav", std::string(wav->begin(), wav->end()));
    auto quiet = audio::encode_wav(fx::silence(16000 * 60));
    if (!quiet) return 1;
    parlox::testing::write_file(files / "quiet.wav", std::string(quiet->begin(), quiet->end()));
    Desktop desktop;
    if (!desktop.start(files / "speech.wav", files / "quiet.wav")) return 1;
    for (const auto& c : cases) {
        if (!many_only && !desktop.run(c, sentence)) return 1;
    }
    desktop.daemon_env = daemon_env;
    desktop.trace_memory = many_only > 0;
    desktop.settle_after = true;
    const int dictations = many_only ? many_only : 100;
    const std::string many_name = std::to_string(dictations) + " dictations";
    auto many = desktop.run({many_name.c_str(), std::chrono::milliseconds(0), 0, dictations}, sentence);
    if (!many) return 1;
    // Private counts the pages of libraries that no other process maps at
    // the moment, so it moves with the rest of the machine; RssAnon does not.
    std::printf("parloxd after dictation 1: private %.0f kB, anonymous %.0f kB; after dictation %d: private %.0f kB, "
                "anonymous %.0f kB, RSS %.0f kB\n",
                many->private_first_kb, many->anon_first_kb, dictations, many->private_last_kb, many->anon_last_kb,
                many->rss_last_kb);
    std::printf("parloxd idle again 15 s after dictation %d: private %.0f kB, anonymous %.0f kB\n", dictations,
                many->private_idle_kb, many->anon_idle_kb);
    for (const auto& [when, split] : {std::pair{"1", many->split_first}, std::pair{many_name.c_str(), many->split_last},
                                      std::pair{"idling again", many->split_idle}}) {
        std::printf("parloxd private after %s: %.0f kB of its own file, %.0f kB of no file, %.0f kB of libraries\n", when,
                    split.program_kb, split.no_file_kb, split.libraries_kb);
    }
    return 0;
}
