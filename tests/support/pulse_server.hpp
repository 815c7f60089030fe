#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

// A private pulseaudio with two null sinks, nullA (described "FakeMic") and
// nullB, whose monitors serve as sources. Its runtime folder and HOME are a
// 0700 temporary folder; it is stopped by its process id.
//
// ALSA's `default` reaches it only while it runs, and ALSA reads its
// configuration once per process: an in-process test starts the server and
// sets the variables (export_to_process) before any thread and any ALSA call.
class PulseServer {
public:
    // pulseaudio and pactl are installed (packages pulseaudio, pulseaudio-utils).
    static bool available();

    // How nullA and nullB render. Apart: two null sinks, each on its own
    // thread and clock, so a busy machine can stall one while the other runs
    // on. Together: the two channels of one hidden null sink "room" (remapped
    // sinks), which stall together, as the outputs of one sound card do.
    enum class SinkClocks { Apart, Together };

    // Waits up to 5 s for `pactl info` to answer; ready() tells whether it did.
    explicit PulseServer(SinkClocks clocks = SinkClocks::Apart);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    // "unix:<dir>/pulse/native"
    std::string server() const;
    // Links `runtime_dir`/pulse/native to the server's socket, so that a
    // client whose XDG_RUNTIME_DIR is `runtime_dir` finds it where libpulse
    // looks when PULSE_SERVER is unset.
    void link_into(const std::filesystem::path& runtime_dir) const;
    // XDG_RUNTIME_DIR and PULSE_SERVER for a child.
    std::vector<std::string> env() const;
    // Sets those two in this process; only before any thread starts.
    void export_to_process() const;
    // What the server wrote to standard error so far, for failure messages.
    std::string log();

    // Ends the server (SIGTERM, then SIGKILL) and waits for it.
    void stop();
    // Kills the server at once (SIGKILL), as a crash does; its clients lose
    // their streams and its socket file stays behind.
    void crash();
    // Starts it again at the same address with the same sinks, as a sound
    // server restarted by an update does; true once `pactl info` answers.
    // The default sink is `default_sink`, set before any client can connect,
    // as a server that restores the user's choice does: a client let in
    // before a later change would see pulseaudio move its streams on the old
    // default's monitor, even one it asked for by name. Else the first again.
    bool restart(const std::optional<std::string>& default_sink = std::nullopt);
    // Sends `sig` to the server: SIGSTOP holds every client's request until
    // SIGCONT, as a sound server that answers slowly does.
    void signal(int sig);

    // A client tool run against the server with a limit; its stdout, or none
    // when it failed.
    std::optional<std::string> run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool pactl(const std::vector<std::string>& args) const;
    // `pactl load-module <module> <args...>`: the new module's index, or none
    // when it failed. The module goes with the server.
    std::optional<std::string> load_module(const std::string& module, const std::vector<std::string>& args = {}) const;
    // Whether `pactl list short sinks` shows the sink RUNNING within the limit.
    // An idle null sink renders nothing, so its monitor gives no audio at all.
    bool wait_until_running(const std::string& sink, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // `paplay --latency-msec=<latency> -d <sink> <file>` in the background. A
    // player that stalls longer than its latency leaves a gap in the sink's
    // audio; a long one rides out a busy machine where a keeper holds the
    // sink's blocks short.
    std::unique_ptr<ChildProcess> play(const std::filesystem::path& wav, const std::string& sink = "nullA",
                                       std::chrono::milliseconds latency = std::chrono::milliseconds(20)) const;
    // What `sink`'s monitor heard (16 kHz mono) while `during` ran. Silence
    // played into the sink all along keeps it rendering in step with the
    // clock (an idle null sink gives its monitor nothing). On a busy machine
    // the recorder starts late and runs behind: `during` begins only once it
    // delivers, and the recording ends once it has caught up with the end of
    // `during` plus `tail`.
    std::vector<std::int16_t> monitor_while(const std::string& sink, const std::function<void()>& during,
                                            std::chrono::milliseconds tail = std::chrono::milliseconds(300)) const;

private:
    void launch(const std::optional<std::string>& default_sink = std::nullopt);

    SinkClocks clocks_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string log_;
    bool ready_ = false;
};

}  // namespace parlox::testing
