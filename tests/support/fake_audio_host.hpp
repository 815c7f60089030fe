#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.hpp"
#include "audio/host.hpp"

namespace parlox::testing {

// One scripted device of either fake host.
struct FakeDevice {
    std::string name;
    std::string description;  // empty: the host gives none
    bool capture = true;
    bool playback = false;
    bool unreadable_name = false;
    std::vector<audio::SupportedConfig> configs = {audio::SupportedConfig{1, 2, 8000, 48000, audio::SampleFormat::I16}};
};

// What the next build on a device does.
struct FakeBuild {
    enum class Kind {
        Start,
        Fail,             // fails at once with `error`
        FailFixedBuffer,  // fails with `error` only when a fixed buffer is asked for
        FailAfterLimit,   // fails with `error` once the build limit has passed
        NeverStart,       // blocks until the next release_builds(), then starts
    };
    Kind kind = Kind::Start;
    audio::HostError error{audio::HostErrorKind::Other, "the fake device refused"};
};

struct FakeBuildRecord {
    std::string device;
    audio::StreamConfig config;
    std::optional<audio::Clock::duration> limit;
};

// A sound server and an ALSA host in memory. The tests push input periods
// and pull output from the streams built on them, on the test's own thread,
// which stands for the host's callback thread.
class FakeAudio {
public:
    FakeAudio();
    ~FakeAudio();  // lets any never-starting build go
    FakeAudio(const FakeAudio&) = delete;
    FakeAudio& operator=(const FakeAudio&) = delete;

    audio::HostFactories factories() const;
    // An AudioDevices of its own on these hosts.
    std::shared_ptr<audio::AudioDevices> devices(audio::AudioDevices::ClockFn clock = [] {
        return audio::Clock::now();
    }) const;

    // The sound server.
    void add_source(FakeDevice device);
    void add_sink(const std::string& name, const std::string& description = "");
    void remove_device(const std::string& name);
    void set_server_up(bool up);             // down: connecting is refused
    void set_socket_present(bool present);   // absent: nothing is tried at all
    void drop_connections();                 // the connections made so far fail as disconnected
    void set_default_sink(std::optional<std::string> name);
    int connect_attempts() const;

    // ALSA.
    void add_alsa(FakeDevice device, bool listed = true);  // unlisted: reachable by its raw PCM name
    void set_alsa_default(std::optional<std::string> name);
    void set_alsa_available(bool available);

    // Builds, in order per device; without a script a build starts.
    void script_build(const std::string& device, FakeBuild build);
    void release_builds();
    std::vector<FakeBuildRecord> builds() const;

    // Streams. Each returns how many playing streams of the device it reached.
    std::size_t push(const std::string& device, const std::vector<std::int16_t>& samples,
                     audio::Clock::time_point at = audio::Clock::now());
    std::size_t fail_stream(const std::string& device, const audio::HostError& error);
    // `frames` frames of the device's playing output stream, as floats; none
    // when no output stream plays there.
    std::optional<std::vector<float>> pull_output(const std::string& device, std::size_t frames);
    std::size_t live_streams(const std::string& device) const;
    // How many of the device's streams were asked to play out what they
    // hold before being closed.
    std::size_t played_out(const std::string& device) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace parlox::testing
