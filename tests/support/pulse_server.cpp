/*
 * Runs a private pulseaudio as a child process and drives it with the usual client tools. launch()
 * builds the command line and polls until the server answers; restart() goes through it again with
 * the same folder, so the socket address holds. run() waits for a tool and returns its output,
 * while play() and the recorder are children that work in the background. stop() and crash() both
 * add the server's standard error to log_ before they drop process_, and a null process_ means
 * that no server is held.
 */
#include "support/pulse_server.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "audio/wav.hpp"
#include "support/eventually.hpp"

namespace parlox::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool PulseServer::available() { return have_program("pulseaudio") && have_program("pactl"); }

PulseServer::PulseServer(SinkClocks clocks) : clocks_(clocks) {
    fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace);
    launch();
}

// Replaces process_ and leaves the outcome in ready_. The order of the -L and -F arguments is the
// order in which the server acts on them, so sinks come first, then the default, then the socket.
void PulseServer::launch(const std::optional<std::string>& default_sink) {
    ready_ = false;
    ChildProcess::Options o;
    // With -n the server skips its default script and loads only the modules named here. Not
    // daemonizing keeps it our direct child, so signals and waits reach the server itself, and the
    // idle time of -1 keeps it up while no client is connected.
    o.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
              "--log-target=stderr"};
    // In the shared case each mono sink feeds one channel of "room": nullA the left, nullB the
    // right. remix=no keeps the sound of one out of the other's channel.
    const std::vector<std::string> sinks =
        clocks_ == SinkClocks::Apart
            ? std::vector<std::string>{"module-null-sink sink_name=nullA sink_properties=device.description=FakeMic",
                                       "module-null-sink sink_name=nullB"}
            : std::vector<std::string>{
                  "module-null-sink sink_name=room channels=2 channel_map=front-left,front-right",
                  "module-remap-sink sink_name=nullA master=room channels=1 channel_map=mono "
                  "master_channel_map=front-left remix=no sink_properties=device.description=FakeMic",
                  "module-remap-sink sink_name=nullB master=room channels=1 channel_map=mono "
                  "master_channel_map=front-right remix=no"};
    for (const std::string& sink : sinks) {
        o.argv.push_back("-L");
        o.argv.push_back(sink);
    }
    if (default_sink) {
        // A script: the command line only loads modules.
        const fs::path script = dir_ / "default-sink.pa";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before the server starts.
        std::ofstream(script) << "set-default-sink " << *default_sink << "\n";
        o.argv.push_back("-F");
        o.argv.push_back(script.string());
    }
    // Clients last: none sees the server before its sinks and default are in place.
    o.argv.push_back("-L");
    o.argv.push_back("module-native-protocol-unix");
    o.extra_env = env();
    o.extra_env.push_back("HOME=" + dir_.path().string());
    // No session bus of the machine's.
    o.extra_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
    o.capture_stderr = true;
    process_ = std::make_unique<ChildProcess>(o);
    // Generous: twelve tests and two busy loops on two cores start a
    // server in seconds, not in the tenth of a second of a quiet machine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A server that exits during startup ends the wait at once instead of using up the 30 s;
    // ready_ then stays false.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        if (run({"pactl", "info"}, 5s)) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::crash() {
    if (!process_) return;
    process_->signal(SIGCONT);
    process_->signal(SIGKILL);
    (void)process_->wait(5s);
    // Read before process_ is dropped, as the pipe belongs to it; log_ keeps growing over
    // restarts.
    log_ += process_->read_all_stderr(100ms);
    process_.reset();
    ready_ = false;
}

// A server that still runs is killed, not stopped in order; after stop() or crash() there is none,
// and this only launches.
bool PulseServer::restart(const std::optional<std::string>& default_sink) {
    if (process_) crash();
    launch(default_sink);
    return ready_;
}

// The native protocol module puts its socket at pulse/native below XDG_RUNTIME_DIR, which env()
// points at dir_.
std::string PulseServer::server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

void PulseServer::link_into(const std::filesystem::path& runtime_dir) const {
    // libpulse refuses a linked folder for its own: only the socket is linked.
    const std::filesystem::path pulse = runtime_dir / "pulse";
    std::filesystem::create_directories(pulse);
    std::filesystem::permissions(pulse, std::filesystem::perms::owner_all);
    // Throws if the link is already there, so call this once per runtime folder. The link holds a
    // path, not the socket itself, and so still fits after a restart.
    std::filesystem::create_symlink(dir_ / "pulse" / "native", pulse / "native");
}

std::vector<std::string> PulseServer::env() const {
    return {"XDG_RUNTIME_DIR=" + dir_.path().string(), "PULSE_SERVER=" + server()};
}

void PulseServer::export_to_process() const {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::setenv("PULSE_SERVER", server().c_str(), 1);
}

std::string PulseServer::log() {
    if (process_) log_ += process_->read_all_stderr(100ms);
    return log_;
}

void PulseServer::signal(int sig) {
    if (!process_) return;
    process_->signal(sig);
    // A stop is not immediate: held once every thread has stopped.
    if (sig == SIGSTOP) (void)eventually([&] { return process_stopped(process_->pid()); });
}

// Does nothing without a process, so the destructor may follow an explicit stop() or a crash().
void PulseServer::stop() {
    if (!process_) return;
    process_->signal(SIGCONT);  // a held server ends on SIGTERM
    process_->stop(3s);
    log_ += process_->read_all_stderr(100ms);
    process_.reset();
}

std::optional<std::string> PulseServer::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
    ChildProcess::Options o;
    o.argv = argv;
    o.extra_env = env();
    o.capture_stdout = true;
    ChildProcess tool(o);
    // The output is drained before the wait, so a tool that prints much cannot block on a full
    // pipe. The limit is given to the read and then again to the wait.
    std::string out = tool.read_all_stdout(limit);
    const auto status = tool.wait(limit);
    // A timeout, an end by a signal and a nonzero exit code all give none. A tool that succeeds
    // without printing gives an empty string, which is why pactl() asks only has_value().
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

bool PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).has_value();
}

std::optional<std::string> PulseServer::load_module(const std::string& module,
                                                   const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl", "load-module", module};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run(argv);
    if (!out) return std::nullopt;
    // Keeps the first line without its line end: "23\n" gives "23".
    std::string index = out->substr(0, out->find_first_of("\r\n"));
    if (index.empty()) return std::nullopt;
    return index;
}

bool PulseServer::wait_until_running(const std::string& sink, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed call counts as an empty list, so the loop tries again until the limit.
        const auto sinks = run({"pactl", "list", "short", "sinks"}, 5s);
        std::istringstream lines(sinks.value_or(""));
        // The tabs on both sides make the name match whole: "nullA" does not match a sink called
        // "nullA2". The state is the last column, hence the test on the line's end.
        for (std::string line; std::getline(lines, line);) {
            // "<index>\t<name>\t<driver>\t<spec>\t<state>"
            if (line.find("\t" + sink + "\t") != std::string::npos && line.ends_with("RUNNING")) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::unique_ptr<ChildProcess> PulseServer::play(const fs::path& wav, const std::string& sink,
                                               std::chrono::milliseconds latency) const {
    ChildProcess::Options o;
    // A null sink renders in blocks as long as its clients' lowest latency
    // (2 s without one): a short one keeps what it plays in step with the clock.
    o.argv = {"paplay", "--latency-msec=" + std::to_string(latency.count()), "-d", sink, wav.string()};
    o.extra_env = env();
    return std::make_unique<ChildProcess>(o);
}

std::vector<std::int16_t> PulseServer::monitor_while(const std::string& sink, const std::function<void()>& during,
                                                    std::chrono::milliseconds tail) const {
    // 16000 mono samples a second of two bytes each, so 32000 bytes of the recording are one
    // second.
    constexpr std::uintmax_t kBytesPerSecond = 16000 * 2;
    TempDir dir;
    const fs::path silence = dir / "silence.wav";
    {
        // 960000 zero samples, one minute at 16 kHz. The waits below, `during` and the tail have
        // to fit into it, since the sink may go idle once the keeper ends.
        auto wav = audio::encode_wav(std::vector<std::int16_t>(16000 * 60, 0));
        // The enclosing block closes this stream, so the file is complete before paplay opens it.
        std::ofstream out(silence, std::ios::binary);
        out.write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    }
    auto keeper = play(silence, sink);
    EXPECT_TRUE(wait_until_running(sink)) << "the keeper's silence did not start " << sink;

    const fs::path recorded = dir / "monitor.raw";
    ChildProcess::Options o;
    // Raw output has no header, so the file's size alone tells how much audio has arrived.
    o.argv = {"parec",          "--latency-msec=20", "-d",    sink + ".monitor", "--format=s16le",
              "--channels=1", "--rate=16000",      "--raw", recorded.string()};
    o.extra_env = env();
    ChildProcess recorder(o);
    // Gives 0 while the recorder has not yet created the file.
    const auto size = [&] {
        std::error_code ec;
        const auto n = fs::file_size(recorded, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    // Waits for 3200 bytes, a tenth of a second. A failed expectation here does not return: the
    // function goes on and hands back what was recorded.
    EXPECT_TRUE(eventually([&] { return size() >= kBytesPerSecond / 10; })) << "the recorder never started";
    const auto started = std::chrono::steady_clock::now();
    // What was recorded before `during` stays in the result, so its first sample lies earlier than
    // the start of `during`.
    const auto at_start = size();
    during();
    const auto wanted = std::chrono::duration<double>(std::chrono::steady_clock::now() - started + tail).count();
    // Time is turned into bytes: with 3200 at the start, one second of `during` and a tail of 0.3
    // s, the goal is 3200 + 1.3 * 32000 = 44800.
    const auto goal = at_start + static_cast<std::uintmax_t>(wanted * double(kBytesPerSecond));
    EXPECT_TRUE(eventually([&] { return size() >= goal; }, 20s)) << "the recorder fell behind";
    recorder.signal(SIGTERM);
    recorder.stop();
    keeper->stop();

    std::ifstream in(recorded, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an odd last byte, half a sample. The bytes are then copied unchanged,
    // which takes a little-endian host for s16le.
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

}  // namespace parlox::testing
