#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/error.hpp"

// The audio layer: hosts (a PulseAudio-protocol sound server, ALSA) that list
// devices and build streams on them. Everything above it (device choice,
// capture, playback) sees only these interfaces, so tests run on a fake host.
namespace parlox::audio {

using Clock = std::chrono::steady_clock;

enum class SampleFormat { I16, F32 };
std::string_view sample_format_name(SampleFormat format);

// The period a stream asks for: a fixed number of frames, or what the device
// prefers. A fixed request gives the data callback periods of exactly that
// many frames; an input stream dropped in the middle of a period may hand over
// what it holds of it as a last, shorter one.
struct BufferSize {
    std::optional<std::uint32_t> fixed_frames;

    static BufferSize fixed(std::uint32_t frames) { return BufferSize{frames}; }
    static BufferSize device_default() { return BufferSize{}; }
    bool is_fixed() const { return fixed_frames.has_value(); }
    // "a fixed buffer of 800 frames", "the device's default buffer"
    std::string describe() const;
    friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 16000;
    SampleFormat format = SampleFormat::I16;
    BufferSize buffer;
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The rate and channels of an input as the host has it.
struct InputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    friend bool operator==(const InputFormat&, const InputFormat&) = default;
};

// One family of configurations a device accepts natively.
struct SupportedConfig {
    std::uint16_t min_channels = 1;
    std::uint16_t max_channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::I16;

    bool accepts(std::uint16_t channels, std::uint32_t rate, SampleFormat f) const {
        return f == format && channels >= min_channels && channels <= max_channels && rate >= min_rate &&
               rate <= max_rate;
    }
};

enum class HostErrorKind {
    Unavailable,   // no server answers (refused, timed out)
    Disconnected,  // the server went away, or input/output on the connection failed
    NotFound,      // no such device
    Unsupported,   // the device refuses the request
    Other,
};

struct HostError {
    HostErrorKind kind = HostErrorKind::Other;
    std::string message;

    // Only these drop a sound-server connection.
    bool is_connection_error() const {
        return kind == HostErrorKind::Unavailable || kind == HostErrorKind::Disconnected;
    }
    Error to_error() const { return Error(message); }
};

template <typename T>
using HostResult = std::expected<T, HostError>;

inline std::unexpected<HostError> host_fail(HostErrorKind kind, std::string message) {
    return std::unexpected(HostError{kind, std::move(message)});
}

// One period of input as the host delivers it: interleaved samples in the
// stream's format (only the matching span is filled).
struct InputPeriod {
    std::span<const std::int16_t> i16;
    std::span<const float> f32;
    std::uint16_t channels = 1;
    Clock::time_point captured_at;  // when its last sample was captured, as near as the host can tell
};

// One period of output for the callback to fill (interleaved).
struct OutputPeriod {
    std::span<std::int16_t> i16;
    std::span<float> f32;
    std::uint16_t channels = 1;
};

// Callbacks run on the host's own thread: they must not block.
using InputCallback = std::function<void(const InputPeriod&)>;
using OutputCallback = std::function<void(OutputPeriod&)>;
using StreamErrorCallback = std::function<void(const HostError&)>;

// A built stream. Dropping it stops it: once the destructor has returned, no
// callback runs any more and the callbacks themselves are destroyed.
class Stream {
public:
    virtual ~Stream() = default;
    virtual HostResult<void> play() = 0;
    // A playback stream takes no more periods and waits, at most `limit`,
    // until the device has played what it was given, so that closing it
    // cuts nothing off however busy the machine is. Hosts that cannot tell
    // return at once.
    virtual void play_out(Clock::duration limit) { (void)limit; }
};

class Device {
public:
    virtual ~Device() = default;
    // The host's name of the device: the source or sink name on the sound
    // server, the PCM name on ALSA.
    virtual HostResult<std::string> name() const = 0;
    virtual std::optional<std::string> description() const = 0;
    // What the logs call it: a source's description, an ALSA PCM name.
    virtual std::string display_name() const = 0;
    virtual bool can_capture() const = 0;
    virtual bool can_play() const = 0;
    virtual HostResult<std::vector<SupportedConfig>> supported_input_configs() const = 0;
    // What the input itself delivers, before any conversion to what a stream
    // asks for; none when the host cannot tell.
    virtual std::optional<InputFormat> native_input_format() const { return std::nullopt; }
    // What a playback stream should ask for when the caller has no preference.
    virtual HostResult<StreamConfig> default_output_config() const = 0;
    // `limit` bounds the wait for the stream to be ready, where the host waits.
    virtual HostResult<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                    StreamErrorCallback error,
                                                                    std::optional<Clock::duration> limit) = 0;
    virtual HostResult<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                     StreamErrorCallback error,
                                                                     std::optional<Clock::duration> limit) = 0;
};

using DeviceHandle = std::shared_ptr<Device>;

class Host {
public:
    virtual ~Host() = default;
    virtual std::string_view host_name() const = 0;
    // Every device, in the host's order, capturing or not.
    virtual HostResult<std::vector<DeviceHandle>> devices() = 0;
    // A device by its exact name, listed or not (a raw ALSA PCM name); NotFound
    // when there is none.
    virtual HostResult<DeviceHandle> device_by_name(const std::string& name) = 0;
    virtual HostResult<std::optional<DeviceHandle>> default_input_device() = 0;
    virtual HostResult<std::optional<DeviceHandle>> default_output_device() = 0;
};

using HostHandle = std::shared_ptr<Host>;

// How the device layer reaches the hosts; the real ones come from
// system_host_factories(), tests pass a fake's.
struct HostFactories {
    // Whether a sound-server socket is there to try at all.
    std::function<bool()> pulse_socket_available;
    std::function<HostResult<HostHandle>()> connect_pulse;
    std::function<HostResult<HostHandle>()> open_alsa;
};

// The sound server's limit for every wait of the protocol client.
inline constexpr std::chrono::seconds kPulseWaitLimit{5};

// A socket can be tried when PULSE_SERVER is set and not empty or
// $XDG_RUNTIME_DIR/pulse/native exists.
bool pulse_socket_can_be_tried(const EnvLookup& env);
// The server the connection names: PULSE_SERVER when it is not empty; when
// it is set but empty, the session's own socket
// ("unix:$XDG_RUNTIME_DIR/pulse/native"), as libpulse would try when it is
// unset; else empty, for libpulse's default.
std::string pulse_server_to_try(const EnvLookup& env);
// Removes PULSE_SERVER from the process's environment when it is empty, so
// that libpulse, which ALSA's default device also goes through, looks for
// the session's server as when it is unset instead of finding none in the
// empty value. Only at start-up, before any thread.
void drop_empty_pulse_server();
// Connects to pulse_server_to_try, without ever starting a sound server.
HostResult<HostHandle> connect_pulse_host(const EnvLookup& env);
HostResult<HostHandle> open_alsa_host();

HostFactories system_host_factories(EnvLookup env = process_env_lookup());

}  // namespace parlox::audio
