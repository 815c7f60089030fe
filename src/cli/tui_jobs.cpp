#include "cli/tui_jobs.hpp"

#include "cli/commands/profile.hpp"
#include "audio/capture.hpp"
#include "audio/device.hpp"
#include "cli/daemon_client.hpp"

namespace parlox::cli {
namespace {

tui::DaemonFailure failure(const IpcError& error) {
    using Kind = tui::DaemonFailure::Kind;
    switch (error.kind) {
    case IpcError::Kind::NotRunning: return {Kind::NotRunning, error.text()};
    case IpcError::Kind::Closed: return {Kind::Closed, error.text()};
    case IpcError::Kind::TimedOut: return {Kind::TimedOut, error.text()};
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
    for (auto& device : audio::list_input_devices("")) {
        found.push_back(tui::FoundSource{std::move(device.name), std::move(device.description)});
    }
    return found;
}

namespace {

class AudioMeterCapture final : public tui::MeterCapture {
public:
    AudioMeterCapture(audio::CaptureHandle handle, runtime::Receiver<audio::AudioChunk> audio)
        : handle_(std::move(handle)), audio_(std::move(audio)) {}
    std::vector<std::int16_t> take() override {
        std::vector<std::int16_t> samples;
        while (auto chunk = audio_.try_recv()) samples.insert(samples.end(), chunk->begin(), chunk->end());
        return samples;
    }

private:
    audio::CaptureHandle handle_;
    runtime::Receiver<audio::AudioChunk> audio_;
};

}  // namespace

tui::MeterDevices tui_meter_devices() {
    tui::MeterDevices devices;
    devices.describe = [](const std::string& device) {
        for (const auto& info : audio::list_input_devices(device)) {
            if (info.name == device) return info.description;
        }
        return device;
    };
    devices.open = [](const std::string& device)
        -> std::expected<std::unique_ptr<tui::MeterCapture>, std::string> {
        auto handle = audio::spawn_capture(audio::CaptureRequest{.device = device});
        if (!handle) return std::unexpected(handle.error().full_text());
        auto audio = handle->take_audio();
        if (!audio) return std::unexpected(std::string("the capture gave no audio channel"));
        return std::make_unique<AudioMeterCapture>(std::move(*handle), std::move(*audio));
    };
    return devices;
}

}  // namespace parlox::cli
