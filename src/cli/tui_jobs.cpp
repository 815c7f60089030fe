/*
 * Binds the interface's jobs to the command line's areas through function objects. Each builder
 * makes one piece, such as the daemon calls, the level meter, the system probes or the service
 * files, and tui_launcher_parts gathers them into one LauncherParts. Errors leave as the
 * interface's own failure type or as plain text. What the callables need is captured by value, so
 * they can run after their builder has returned.
 */
#include "cli/tui_jobs.hpp"

#include "cli/commands/profile.hpp"
#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "cli/daemon_client.hpp"
#include "cli/model_files.hpp"
#include "cli/service_control.hpp"
#include "util/xdg.hpp"

namespace parlox::cli {
namespace {

tui::DaemonFailure failure(const IpcError& error) {
    using Kind = tui::DaemonFailure::Kind;
    switch (error.kind) {
    case IpcError::Kind::NotRunning: return {Kind::NotRunning, error.text()};
    case IpcError::Kind::Closed: return {Kind::Closed, error.text()};
    case IpcError::Kind::TimedOut: return {Kind::TimedOut, error.text()};
    // A new IpcError kind lands here until it gets a case of its own, so callers cannot tell it
    // from other failures except by its text.
    default: return {Kind::Other, error.text()};
    }
}

}  // namespace

tui::DaemonCalls tui_daemon_calls() {
    tui::DaemonCalls calls;
    calls.query_info = [](const std::filesystem::path& socket, std::chrono::milliseconds limit)
        -> std::expected<tui::DaemonInfoReply, tui::DaemonFailure> {
        auto answer = query_info_blocking(socket, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        // The lambda is generic so that one body covers each alternative of the client's variant.
        return std::visit([](auto& reply) { return tui::DaemonInfoReply(std::move(reply)); }, *answer);
    };
    calls.query_status = [](const std::filesystem::path& socket, std::chrono::milliseconds limit)
        -> std::expected<ipc::ActivityState, tui::DaemonFailure> {
        auto answer = query_status(socket, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        return *answer;
    };
    calls.send = [](const std::filesystem::path& socket, const ipc::Command& command, std::chrono::milliseconds limit)
        -> std::expected<ipc::Response, tui::DaemonFailure> {
        auto answer = send_command_blocking(socket, command, limit);
        if (!answer) return std::unexpected(failure(answer.error()));
        return std::move(*answer);
    };
    calls.wait_for_restart = [](const std::filesystem::path& socket, const std::filesystem::path& active_profile) {
        // The qualified name is needed for the reader more than the compiler: the member being
        // assigned and the client's function share it. The three outcomes map one to one.
        switch (cli::wait_for_restart(socket, active_profile)) {
        case RestartWait::Back: return tui::RestartWaitResult::Back;
        case RestartWait::StillRestarting: return tui::RestartWaitResult::StillRestarting;
        case RestartWait::NotRestarting: break;
        }
        return tui::RestartWaitResult::NotRestarting;
    };
    return calls;
}

std::vector<tui::FoundSource> tui_input_devices() {
    std::vector<tui::FoundSource> found;
    // The sound server's inputs; ALSA's only when it offers none (an empty
    // name would list ALSA's alone, hiding the server's).
    for (auto& listed : audio::process_audio_devices()->list_pulse_inputs(true).inputs) {
        found.push_back(tui::FoundSource{std::move(listed.info.name), std::move(listed.info.description)});
    }
    // One server input is enough to end the search, so the list never mixes the two sources.
    if (!found.empty()) return found;
    for (auto& device : audio::list_input_devices("")) {
        found.push_back(tui::FoundSource{std::move(device.name), std::move(device.description)});
    }
    return found;
}

namespace {

// One open capture as the meter sees it. The meter polls take() for samples and asks ended()
// whether more can come; the object owns both the capture handle and the receiving end of its
// audio.
class AudioMeterCapture final : public tui::MeterCapture {
public:
    AudioMeterCapture(audio::CaptureHandle handle, runtime::Receiver<audio::AudioChunk> audio)
        : handle_(std::move(handle)), audio_(std::move(audio)) {}
    // Empties the queue and joins the chunks in order: two waiting chunks of 160 samples give 320,
    // and none waiting gives an empty vector.
    std::vector<std::int16_t> take() override {
        std::vector<std::int16_t> samples;
        while (true) {
            auto chunk = audio_.try_take();
            if (!chunk) {
                // try_take fails both when nothing is waiting and when the channel is closed, and
                // only the latter is the end. Samples gathered earlier in the same call are still
                // returned, so use them before acting on ended().
                ended_ = chunk.error() == runtime::RecvError::Closed;
                break;
            }
            samples.insert(samples.end(), chunk->begin(), chunk->end());
        }
        return samples;
    }
    // Tells what the last take() saw. It stays false until take() has run into the closed channel.
    bool ended() const override { return ended_; }
    // The input's own format; the sound server converts it to the
    // capture's 16 kHz mono. A host that cannot tell gives the capture's.
    std::uint32_t sample_rate() const override {
        const auto format = handle_.input_format();
        return format ? format->sample_rate : audio::kCaptureRate;
    }
    // Falls back in step with sample_rate(): with no known input format the two together describe
    // the capture's own mono stream.
    std::uint16_t channels() const override {
        const auto format = handle_.input_format();
        return format ? format->channels : std::uint16_t{1};
    }

private:
    // Kept for as long as the receiver, since the format is asked of it at each call.
    audio::CaptureHandle handle_;
    runtime::Receiver<audio::AudioChunk> audio_;
    bool ended_ = false;
};

}  // namespace

tui::MeterDevices tui_meter_devices() {
    tui::MeterDevices devices;
    devices.describe = [](const std::string& device) {
        // The listing may hold other devices, so the name must match exactly. With no match the
        // name itself serves as the description.
        for (const auto& info : audio::list_input_devices(device)) {
            if (info.name == device) return info.description;
        }
        return device;
    };
    devices.open = [](const std::string& device)
        -> std::expected<std::unique_ptr<tui::MeterCapture>, std::string> {
        auto handle = audio::spawn_capture(audio::CaptureRequest{.device = device});
        if (!handle) return std::unexpected(handle.error().full_text());
        // The receiver is taken out before the handle is moved into the capture object, as the
        // moved-from handle must not be asked for it.
        auto audio = handle->take_audio();
        if (!audio) return std::unexpected(std::string("the capture gave no audio channel"));
        return std::make_unique<AudioMeterCapture>(std::move(*handle), std::move(*audio));
    };
    devices.list = [] {
        std::vector<std::string> names;
        // Built on tui_input_devices, so the meter offers the same devices in the same order,
        // including the fall-back to ALSA.
        for (const tui::FoundSource& source : tui_input_devices()) names.push_back(source.name);
        return names;
    };
    return devices;
}

// Nothing is checked here: each probe looks when it is called, so a repeated check sees the
// machine as it is by then. The probes copy what they need from `host`, because the reference may
// be to a default argument that is gone when they run.
tui::SystemProbes tui_system_probes(const service::ServiceHost& host) {
    tui::SystemProbes probes;
    probes.init_system = [root = host.run_root] { return service::detect_init_system(root); };
    probes.uinput_writable = [] { return tui::uinput_writable(); };
    probes.find_daemon_binary = [host](service::InitSystem init) { return find_daemon_binary(init, host); };
    probes.service_file_path = [env = host.env](service::InitSystem init) { return service_file_path(init, env); };
    probes.service_is_enabled = [host](service::InitSystem init) { return service::service_is_enabled(init, host); };
    probes.service_is_active = [host](service::InitSystem init) { return service_is_active(init, host); };
    // `which` alone: a fall-back path would claim a program that is not there.
    probes.parloxd_on_path = [host] { return which_path("parloxd", host); };
    probes.parlox_on_path = [host] { return which_path("parlox", host); };
    return probes;
}

tui::ServiceFiles tui_service_files() {
    tui::ServiceFiles files;
    files.text = [](service::InitSystem init,
                    const std::filesystem::path& daemon) -> std::expected<std::string, std::string> {
        // A unit and a shell script quote differently, hence the two branches. Quoting can refuse
        // a path, and then no text is made at all.
        if (init == service::InitSystem::Systemd) {
            auto quoted = quote_for_unit(daemon.native());
            if (!quoted) return std::unexpected(quoted.error());
            return systemd_unit_text(*quoted);
        }
        // Any init system other than systemd gets the OpenRC script, so the caller has to rule out
        // None first, as install_service_files does.
        auto quoted = quote_for_shell(daemon.native());
        if (!quoted) return std::unexpected(quoted.error());
        return openrc_script_text(*quoted);
    };
    // Text in, text out: the daemon's path is quoted here and no file is touched.
    files.repoint_text = [](std::string_view unit,
                            const std::filesystem::path& daemon) -> std::expected<std::string, std::string> {
        auto quoted = quote_for_unit(daemon.native());
        if (!quoted) return std::unexpected(quoted.error());
        return repoint_unit_text(unit, *quoted);
    };
    // Takes the path unquoted, unlike repoint_unit_text above.
    files.repoint = [](const std::filesystem::path& unit, const std::filesystem::path& daemon,
                       const tui::RunCommand& run) { return repoint_service(unit, daemon, run); };
    files.find_shipped = [](std::string_view relative) { return tui::find_shipped_file(relative); };
    return files;
}

tui::ModelFileLister tui_model_files(const EnvLookup& env) {
    return [env]() -> std::expected<std::vector<tui::ModelFile>, std::string> {
        // Worked out at each listing, not when the lister is made. With a data home of /d the
        // folder is /d/parlox/models.
        const auto data = xdg::data_home(env);
        if (!data) return std::unexpected(std::string("cannot find the models folder: neither HOME nor XDG_DATA_HOME is set"));
        auto listed = list_model_files(*data / "parlox/models", xdg::home_dir(env));
        if (!listed) return std::unexpected(std::move(listed.error()));
        std::vector<tui::ModelFile> files;
        for (const auto& entry : *listed) files.push_back(tui::ModelFile{entry.path.string(), entry.size});
        return files;
    };
}

// The builders are called without arguments, so they use their defaults: the process environment
// and the default service host.
tui::LauncherParts tui_launcher_parts() {
    tui::LauncherParts parts;
    parts.daemon = tui_daemon_calls();
    parts.list_inputs = tui_input_devices;
    parts.meter = tui_meter_devices();
    parts.read_recordings = tui_recordings_reader();
    parts.load_recording = tui_recording_loader();
    parts.list_model_files = tui_model_files();
    // Read once, while the parts are put together; a later change of the variable is not seen.
    parts.model_base = model_base_url(process_env_lookup()("PARLOX_MODEL_BASE_URL"));
    parts.probes = tui_system_probes();
    parts.service_files = tui_service_files();
    parts.run = run_command_output;
    // The speech source is made once here and its copy in the callable serves each test run. The
    // cancel flag is shared with the caller and handed on as it is.
    parts.setup_test = [speech = tui::real_sample_speech()](const tui::SetupTestRequest& answers,
                                                           const tui::EnvSnapshot& env,
                                                           const std::shared_ptr<std::atomic<bool>>& cancel) {
        return tui::worker_setup_test(answers, env, cancel, speech);
    };
    return parts;
}

}  // namespace parlox::cli
