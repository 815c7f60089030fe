// The interface's background jobs: each runs on a job thread of the launcher,
// blocks as long as it must, and reports through the results channel. What
// they ask of parloxd goes through `DaemonCalls`, which the command line fills
// with its daemon client (this area sits below it), so tests can use fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <variant>
#include <vector>

#include "cli/tui/env_snapshot.hpp"
#include "cli/tui/event.hpp"
#include "cli/tui/results.hpp"
#include "config/load.hpp"
#include "ipc/command.hpp"
#include "ipc/payloads.hpp"
#include "ipc/response.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli::tui {

// Why parloxd gave no answer.
struct DaemonFailure {
    enum class Kind : std::uint8_t { NotRunning, Closed, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string text;  // the failure's own words
};

using DaemonInfoReply = std::variant<ipc::DaemonInfo, ipc::ActivityState>;
enum class RestartWaitResult : std::uint8_t { NotRestarting, Back, StillRestarting };

// The daemon client as the jobs see it. Every call blocks for at most its limit.
struct DaemonCalls {
    // `info`, falling back to `status` for a daemon that predates it.
    std::function<std::expected<DaemonInfoReply, DaemonFailure>(const std::filesystem::path&, std::chrono::milliseconds)>
        query_info;
    std::function<std::expected<ipc::ActivityState, DaemonFailure>(const std::filesystem::path&,
                                                                   std::chrono::milliseconds)>
        query_status;
    // An `error` reply is a reply.
    std::function<std::expected<ipc::Response, DaemonFailure>(const std::filesystem::path&, const ipc::Command&,
                                                              std::chrono::milliseconds)>
        send;
    // After a switch found nothing listening: is a restart under way.
    std::function<RestartWaitResult(const std::filesystem::path& socket, const std::filesystem::path& active_profile)>
        wait_for_restart;
};

// A wake-up channel: empty messages, many senders, one receiver; it closes
// when the last sender goes.
class WakeUp {
    struct State;

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state);
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender();  // closes the channel
        bool send() const;

    private:
        std::shared_ptr<State> state_;
    };
    enum class Wait : std::uint8_t { Woken, TimedOut, Closed };

    WakeUp();
    std::unique_ptr<Sender> sender() const;  // one sender per channel
    // Waits up to `limit`; a pending wake-up is taken at once.
    Wait wait_for(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<State> state_;
};

// How a long-lived job waits on its wake-up channel; tests replace it to run
// in virtual time.
using WakeWait = std::function<WakeUp::Wait(const WakeUp&, std::chrono::milliseconds)>;
WakeWait real_wake_wait();

// Polls parloxd and sends each change of its status, until the wake-up
// channel closes or the interface is gone.
void run_status_monitor(const ResultsChannel::Sender& events, const std::filesystem::path& socket,
                        const DaemonCalls& calls, const WakeUp& wake, const WakeWait& wait);

// Restarts parloxd through the service manager unless that would cut
// someone's work off.
RestartOutcome restart_daemon(const std::filesystem::path& socket, service::InitSystem init, bool anyway,
                              const DaemonCalls& calls, const service::ServiceHost& host);

// The clear-history and recording-command jobs' result: nothing when parloxd
// did it, else the words.
std::expected<void, std::string> clear_history(const std::filesystem::path& socket, service::InitSystem init,
                                               const DaemonCalls& calls);
RecordingActionReply recording_command(const std::filesystem::path& socket, service::InitSystem init,
                                       const RecordingRequest& action, const DaemonCalls& calls);

// Asks parloxd to switch profiles; without it, switches in the files.
ProfileSwitchAnswer switch_profile(const std::filesystem::path& socket, const std::string& name,
                                   const config::ProfilePaths& paths, const DaemonCalls& calls);

// The downloaded speech models, or why there are none to show.
using ModelFileLister = std::function<std::expected<std::vector<ModelFile>, std::string>()>;
// The input devices for the choices job, listed under `audio_lock()`.
using InputLister = std::function<std::vector<FoundSource>()>;
// Serialises the listing of input devices and the meter's opening of one.
std::mutex& audio_lock();
// The choices job: devices (an empty list is an error) or model files.
FoundChoiceList list_choices(ChoiceKind what, const InputLister& inputs, const ModelFileLister& model_files);

// A running capture for the meter: the samples (16 kHz mono) that came
// since the last call. Dropping it stops the capture.
class MeterCapture {
public:
    virtual ~MeterCapture() = default;
    // Every sample waiting, without waiting for more.
    virtual std::vector<std::int16_t> take() = 0;
    // The capture stopped: nothing more will come.
    virtual bool ended() const { return false; }
    // What the input was opened with.
    virtual std::uint32_t sample_rate() const { return 16000; }
    virtual std::uint16_t channels() const { return 1; }
};
struct MeterDevices {
    // The device as the sound server describes it.
    std::function<std::string(const std::string& device)> describe;
    std::function<std::expected<std::unique_ptr<MeterCapture>, std::string>(const std::string& device)> open;
    // The input devices' names, shown when the device does not open.
    std::function<std::vector<std::string>()> list;
};
// About one reading per this much audio.
inline constexpr std::size_t kMeterChunk = 528;  // 33 ms at 16 kHz
// RMS in dBFS, -120 for silence.
float rms_dbfs(std::span<const std::int16_t> samples);
// Describes and opens the device (under `audio_lock()`), says how it opened,
// then sends a level and the window's figures per 33 ms of audio until
// `stop` is set; every reading carries `job`. `energy`: [audio] vad names
// the RMS detector.
void run_meter(const ResultsChannel::Sender& events, std::uint64_t job, const std::string& device,
               const std::atomic<bool>& stop, const MeterDevices& devices, bool energy = false);

// The system checks' eight probes, in the order they run.
struct SystemProbes {
    std::function<service::InitSystem()> init_system;
    std::function<UinputAccess()> uinput_writable;
    // What the installed unit starts, judged against the parloxd on PATH.
    std::function<service::UnitExecCheck(service::InitSystem)> find_daemon_binary;
    std::function<std::optional<std::filesystem::path>(service::InitSystem)> service_file_path;
    std::function<bool(service::InitSystem)> service_is_enabled;
    std::function<bool(service::InitSystem)> service_is_active;
    std::function<std::optional<std::filesystem::path>()> parloxd_on_path;
    std::function<std::optional<std::filesystem::path>()> parlox_on_path;
};

// Looks at the machine for the setup wizard; never fails: what a probe found
// goes into the report as it came.
SystemCheckResults worker_system_checks(const SystemCheckRequest& what, const EnvSnapshot& env,
                                        const SystemProbes& probes);

// What the setup action needs of the service files and the service manager.
struct ServiceFiles {
    // The systemd unit or the OpenRC script that starts `daemon`.
    std::function<std::expected<std::string, std::string>(service::InitSystem, const std::filesystem::path& daemon)>
        text;
    // A shipped unit pointed at `daemon`.
    std::function<std::expected<std::string, std::string>(std::string_view unit, const std::filesystem::path& daemon)>
        repoint_text;
    // An installed unit rewritten to start `daemon`, and the manager reloaded.
    std::function<std::expected<void, std::string>(const std::filesystem::path& unit,
                                                   const std::filesystem::path& daemon, const RunCommand& run)>
        repoint;
    std::function<std::optional<std::filesystem::path>(std::string_view relative)> find_shipped;
};

// Puts the service file in place (and the OpenRC tunables, never over the
// user's): the notes (at most one), or why not.
std::expected<std::vector<std::string>, std::string> install_service_files(
    service::InitSystem init, const std::filesystem::path& service_file, const std::filesystem::path& daemon,
    const std::optional<std::filesystem::path>& tunables_dir, const ServiceFiles& files);

// Installs, enables or repoints the user service, appends the keybinding or
// installs the overlay extension: the lines that say what was done, or the
// error. Service commands go through `run`.
std::expected<std::vector<std::string>, std::string> worker_setup_action(const SetupActionRequest& action,
                                                                         const ServiceFiles& files,
                                                                         const RunCommand& run);

// The dictation history as rows, newest first, their times formatted against
// now; a missing file is an empty history. A history longer than
// history_first_rows has its newest rows handed to `first` (not complete)
// before the whole list is read.
inline constexpr std::size_t history_first_rows = 500;
HistoryEntries read_history_entries(const std::filesystem::path& file,
                                    const std::function<void(HistoryEntries&&)>& first = {});

// parloxd's recording status (`recording` status, 1 s); none for any other
// answer or a failure.
std::optional<ipc::RecordingStatus> query_recording_status(const std::filesystem::path& socket,
                                                           const DaemonCalls& calls);
// The recordings loader's list read; it asks `status` only when some
// recording may be changing.
using RecordingsReader = std::function<RecordingsList(const RecordingListSettings&, const RecordingStatusQuery& status)>;
// Reads the list every 2 s and at once after a wake-up; sends it when it
// changed. Ends when the channel closes or the interface is gone.
void run_recordings_loader(const ResultsChannel::Sender& events, const RecordingListSettings& settings,
                           const RecordingsReader& read, const RecordingStatusQuery& status, const WakeUp& wake,
                           const WakeWait& wait);
// The one-recording loader's read of a recording folder (load_reader_content).
using RecordingLoader = std::function<ReaderContent(const std::filesystem::path& dir)>;

}  // namespace parlox::cli::tui
