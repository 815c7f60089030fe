#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/host.hpp"
#include "util/error.hpp"

// Which host an input is reached through, the listing of input devices, and
// the turning of a configured name into an input the capture can open. Every
// call here blocks on the hosts: call it from a thread or the blocking pool.
namespace parlox::audio {

// A failed sound-server connection for a capture is not tried again for this long.
inline constexpr std::chrono::seconds kPulseRetryInterval{30};
// The capture's limit for its start report; named in the time-out texts.
inline constexpr std::chrono::seconds kCaptureStartLimit{5};
// Sound-server sources take this long at most to build a stream.
inline constexpr std::chrono::seconds kPulseBuildLimit{3};
inline constexpr std::uint32_t kAlsaPeriodFrames = 800;    // 50 ms at 16 kHz
inline constexpr std::uint32_t kPulsePeriodFrames = 1600;  // 100 ms at 16 kHz

struct InputDeviceInfo {
    std::string name;
    std::string description;  // the name again when the host has none
    bool is_alsa = false;
    friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

struct ListedInput {
    InputDeviceInfo info;
    DeviceHandle device;
};

struct InputLookup {
    std::optional<ListedInput> found;
    std::vector<InputDeviceInfo> candidates;  // sound-server devices first, in host order
    bool from_cached_connection = false;
};

struct InputSource {
    enum class Kind { SystemDefault, SystemDefaultFallback, Named };
    Kind kind = Kind::SystemDefault;
    std::string name;  // Named only
    bool is_alsa = false;  // Named only: an ALSA device rather than a sound-server source

    static InputSource system_default() { return {}; }
    static InputSource fallback() { return InputSource{Kind::SystemDefaultFallback, {}, false}; }
    static InputSource named(std::string name, bool is_alsa) { return InputSource{Kind::Named, std::move(name), is_alsa}; }
    bool is_system_default() const { return kind != Kind::Named; }
    // "system default (ALSA)", "PulseAudio source nullA.monitor", ...
    std::string display() const;
};

// Everything a capture needs to open one input.
struct InputSpec {
    DeviceHandle device;
    InputSource source;
    BufferSize buffer;
    std::optional<Clock::duration> build_timeout;
    bool reconnect_on_failure = false;
};

// The outcome of asking for the sound server.
struct PulseHostOutcome {
    enum class Kind { Fresh, Cached, Unavailable };
    Kind kind = Kind::Unavailable;
    HostHandle host;
};

struct PulseInputs {
    std::vector<ListedInput> inputs;
    bool from_cached_connection = false;
};

// The process's sound-server connection cache and the last `[audio] device`
// name warned about. Listings and captures share one connection; a failed
// connection for a capture holds off new attempts for 30 s. Tests make their
// own with a fake host and a manual clock; the daemon uses process_audio_devices().
class AudioDevices {
public:
    using ClockFn = std::function<Clock::time_point()>;
    explicit AudioDevices(HostFactories hosts, ClockFn clock = [] { return Clock::now(); });

    // `listing` is set when the call only lists or checks (start-up, device
    // lists), clear when a capture is about to open.
    PulseHostOutcome pulse_host(bool listing);
    void mark_pulse_failed(bool listing);
    void forget_pulse_host();
    // Ends the hold-off after a failed connection: a running capture that
    // lost its stream tries the server again at its own pace, and says so
    // itself (the next failed connection is only a debug line).
    void forget_pulse_failure();
    // False when a sound server was in use and no longer answers (its socket
    // went, or connecting to it fails); true otherwise, also on a machine
    // without one. Connects afresh, leaving the cache alone; blocks.
    bool sound_server_reachable();

    PulseInputs list_pulse_inputs(bool listing);
    InputLookup find_input_device(std::string_view name, bool listing);
    Result<InputSpec> open_default_input(const InputSource& source);
    // A name not found falls back to the system default with a warning.
    Result<InputSpec> resolve_input_device(std::string_view name, bool listing);
    // A name not found is an error naming the valid choices.
    Result<InputSpec> resolve_input_device_strict(std::string_view name);
    // The monitor source of the sound server's default output.
    Result<std::string> system_audio_source(bool reconnect);
    // What start-up and the failed-start message show; never fails.
    std::vector<InputDeviceInfo> list_input_devices(std::string_view configured);

private:
    HostResult<HostHandle> open_alsa() const;
    InputSpec named_spec(ListedInput input, bool from_cached_connection) const;

    HostFactories hosts_;
    ClockFn clock_;
    std::mutex cache_mutex_;
    HostHandle cached_;
    std::optional<Clock::time_point> last_failure_;
    bool socket_seen_ = false;  // a sound-server socket could be tried at some time
    bool retrying_for_capture_ = false;  // the next failure is a capture's retry
    std::mutex warned_mutex_;
    std::optional<std::string> last_warned_;
};

// The one the daemon uses, on the real hosts. Never destroyed, so that a
// capture thread left behind can still reach it.
const std::shared_ptr<AudioDevices>& process_audio_devices();

// Empty or "default" once trimmed (exactly, lower case).
bool is_system_default_name(std::string_view name);
// Nothing when the device's name cannot be read.
std::optional<InputDeviceInfo> input_device_info(const Device& device, bool is_alsa);
std::vector<ListedInput> list_alsa_inputs(Host& alsa);
// Sound-server names before descriptions before ALSA names before ALSA
// descriptions; exact, case-sensitive, on the trimmed name.
std::optional<std::size_t> match_input_name(std::string_view wanted, const std::vector<InputDeviceInfo>& devices);
// The sound-server names when there is one, otherwise every name.
std::vector<std::string> valid_input_names(const std::vector<InputDeviceInfo>& devices);
Result<std::string> monitor_source_of(Host& pulse, const Device& output);
// Why a capture gave no start report within kCaptureStartLimit.
Error start_timeout_error(std::string_view name, bool recording);
// The advice at the end of a device's failure text.
std::string_view device_hint(bool recording);

// The process's AudioDevices.
Result<InputSpec> resolve_input_device(std::string_view name, bool listing);
Result<InputSpec> resolve_input_device_strict(std::string_view name);
Result<std::string> system_audio_source(bool reconnect);
std::vector<InputDeviceInfo> list_input_devices(std::string_view configured);

}  // namespace parlox::audio
