/*
 * Simulates a sound server and ALSA in memory, with the test playing the part of the hardware. A
 * factory yields a host, the host yields device handles, and a handle's build follows the script
 * queued for its device and registers a stream; push, fail_stream and pull_output then run that
 * stream's callbacks on the calling thread. Everything shares one State through shared_ptr, so
 * hosts, handles and streams may outlive the FakeAudio. State's mutex guards the world and each
 * StreamState's mutex guards one stream; the code here takes them one after the other, never
 * nested.
 */
#include "support/fake_audio_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace parlox::testing {

using audio::Clock;
using audio::HostError;
using audio::HostErrorKind;
using audio::HostResult;

namespace {

// Shared by a FakeStream and the world's list of streams. `device` and `config` are set before the
// state is listed and stay unchanged, so `device` is read without this mutex; the callbacks and
// flags need it.
struct StreamState {
    std::mutex mutex;
    std::string device;
    audio::StreamConfig config;
    audio::InputCallback input;
    audio::OutputCallback output;
    audio::StreamErrorCallback error;
    bool playing = false;
    bool alive = true;
};

}  // namespace

struct FakeAudio::State {
    mutable std::mutex mutex;
    std::condition_variable released_cv;
    // Lets waiting NeverStart builds go on. It stays true until script_build queues another such
    // build.
    bool released = false;

    std::vector<FakeDevice> sources_and_sinks;
    // Decides whether connecting succeeds, while `socket_present` is only what the socket check
    // reports. They are independent, so a test can offer a socket whose server refuses.
    bool server_up = true;
    bool socket_present = true;
    int generation = 0;  // connections of older generations are dead
    int connects = 0;
    std::optional<std::string> default_sink;

    struct AlsaEntry {
        FakeDevice device;
        // When false, devices() leaves the entry out, but it can still be opened by name.
        bool listed = true;
    };
    std::vector<AlsaEntry> alsa;
    std::optional<std::string> alsa_default;
    bool alsa_available = true;

    // Scripts per device name, used first in, first out, one for each build attempt.
    std::map<std::string, std::deque<FakeBuild>> scripts;
    std::vector<FakeBuildRecord> builds;
    // Holds a stream from its successful build until its FakeStream is destroyed, whether or not
    // it was started.
    std::vector<std::shared_ptr<StreamState>> streams;
    std::map<std::string, std::size_t> played_out;

    // Returns copies of the pointers so that callers can run callbacks without holding the world's
    // mutex. A stream destroyed in the meantime still has valid state, with `alive` false.
    std::vector<std::shared_ptr<StreamState>> streams_of(const std::string& device) {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<StreamState>> out;
        for (const auto& s : streams) {
            if (s->device == device) out.push_back(s);
        }
        return out;
    }
};

namespace {

using State = FakeAudio::State;

class FakeStream final : public audio::Stream {
public:
    FakeStream(std::shared_ptr<State> world, std::shared_ptr<StreamState> s) : world_(std::move(world)), s_(std::move(s)) {}
    // Locking the stream's mutex waits for a running callback to finish, and clearing `alive`
    // prevents later ones. The callbacks are moved to locals so that whatever they captured is
    // destroyed after both locks are released. The mutex is not recursive, so a stream must not be
    // destroyed from inside its own callback.
    ~FakeStream() override {
        audio::InputCallback in;
        audio::OutputCallback out;
        audio::StreamErrorCallback err;
        {
            std::lock_guard lock(s_->mutex);
            s_->alive = false;
            in = std::move(s_->input);
            out = std::move(s_->output);
            err = std::move(s_->error);
        }
        std::lock_guard lock(world_->mutex);
        std::erase(world_->streams, s_);
    }
    HostResult<void> play() override {
        std::lock_guard lock(s_->mutex);
        // Streams are built paused; until this is set, push and pull_output pass over them.
        s_->playing = true;
        return {};
    }
    void play_out(Clock::duration) override {
        std::lock_guard lock(world_->mutex);
        // Returns at once without waiting for any audio. The count is kept by device name in the
        // world, so it survives the stream.
        ++world_->played_out[s_->device];
    }

private:
    std::shared_ptr<State> world_;
    std::shared_ptr<StreamState> s_;
};

// Keeps a copy of the device as it was when looked up. Removing the device from the world later
// does not affect the handle, which can still build streams.
class FakeDeviceHandle final : public audio::Device {
public:
    // `generation` of the sound-server connection it came from; none on ALSA.
    FakeDeviceHandle(std::shared_ptr<State> world, FakeDevice spec, std::optional<int> generation)
        : world_(std::move(world)), spec_(std::move(spec)), generation_(generation) {}

    HostResult<std::string> name() const override {
        if (spec_.unreadable_name) return audio::host_fail(HostErrorKind::Other, "the fake name cannot be read");
        return spec_.name;
    }
    std::optional<std::string> description() const override {
        if (spec_.description.empty()) return std::nullopt;
        return spec_.description;
    }
    std::string display_name() const override {
        // Only sound-server devices show their description here; an ALSA device shows its name
        // even when it has one.
        return generation_ && !spec_.description.empty() ? spec_.description : spec_.name;
    }
    bool can_capture() const override { return spec_.capture; }
    bool can_play() const override { return spec_.playback; }
    HostResult<std::vector<audio::SupportedConfig>> supported_input_configs() const override {
        // Capabilities need a live connection, whereas the names and the description are answered
        // from the copy even after it is lost.
        if (auto dead = connection_lost()) return std::unexpected(*dead);
        return spec_.configs;
    }
    HostResult<audio::StreamConfig> default_output_config() const override {
        return audio::StreamConfig{2, 48000, audio::SampleFormat::F32, audio::BufferSize::device_default()};
    }

    HostResult<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig& config,
                                                                   audio::InputCallback data,
                                                                   audio::StreamErrorCallback error,
                                                                   std::optional<Clock::duration> limit) override {
        // The direction not in use gets a null callback, which is how push and pull_output tell
        // input streams from output streams.
        return build(config, std::move(data), nullptr, std::move(error), limit);
    }
    HostResult<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig& config,
                                                                    audio::OutputCallback data,
                                                                    audio::StreamErrorCallback error,
                                                                    std::optional<Clock::duration> limit) override {
        return build(config, nullptr, std::move(data), std::move(error), limit);
    }

private:
    // Locks the world's mutex itself, so callers must not already hold it. ALSA handles carry no
    // generation and cannot lose a connection.
    std::optional<HostError> connection_lost() const {
        if (!generation_) return std::nullopt;
        std::lock_guard lock(world_->mutex);
        if (world_->server_up && *generation_ == world_->generation) return std::nullopt;
        return HostError{HostErrorKind::Disconnected, "Connection terminated"};
    }

    // Common path for both directions: record the attempt, take its script, check the connection,
    // act out the script, then register the stream. Failures return before registration, so they
    // leave no stream behind.
    HostResult<std::unique_ptr<audio::Stream>> build(const audio::StreamConfig& config, audio::InputCallback in,
                                                      audio::OutputCallback out, audio::StreamErrorCallback error,
                                                      std::optional<Clock::duration> limit) {
        FakeBuild script;
        {
            std::lock_guard lock(world_->mutex);
            // Recording and taking the script come before the connection check, so an attempt over
            // a dead connection still shows in builds() and uses up its script. With nothing
            // queued, a default FakeBuild applies.
            world_->builds.push_back(FakeBuildRecord{spec_.name, config, limit});
            auto& queue = world_->scripts[spec_.name];
            if (!queue.empty()) {
                script = queue.front();
                queue.pop_front();
            }
        }
        if (auto dead = connection_lost()) return std::unexpected(*dead);
        switch (script.kind) {
            case FakeBuild::Kind::Start:
                break;
            case FakeBuild::Kind::Fail:
                return std::unexpected(script.error);
            case FakeBuild::Kind::FailFixedBuffer:
                // Fails only a request for a fixed buffer. A retry with the default buffer size is
                // a new attempt and takes the next script in the queue, not this one again.
                if (config.buffer.is_fixed()) return std::unexpected(script.error);
                break;
            case FakeBuild::Kind::FailAfterLimit:
                // Sleeps with no lock held, so the rest of the fake stays usable. Without a limit
                // the failure comes at once.
                std::this_thread::sleep_for(limit.value_or(Clock::duration::zero()));
                return std::unexpected(script.error);
            case FakeBuild::Kind::NeverStart: {
                std::unique_lock lock(world_->mutex);
                // The wait gives up the mutex, so release_builds can get in from another thread.
                // After a release, or after 30 seconds without one, the build goes on and succeeds
                // as a late start.
                world_->released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return world_->released; });
                break;
            }
        }
        auto s = std::make_shared<StreamState>();
        s->device = spec_.name;
        s->config = config;
        s->input = std::move(in);
        s->output = std::move(out);
        s->error = std::move(error);
        {
            std::lock_guard lock(world_->mutex);
            // Listed only once every field is filled in, because from here other threads can find
            // the stream.
            world_->streams.push_back(s);
        }
        return std::unique_ptr<audio::Stream>(std::make_unique<FakeStream>(world_, std::move(s)));
    }

    std::shared_ptr<State> world_;
    FakeDevice spec_;
    std::optional<int> generation_;
};

// Tied to the generation current when it connected. drop_connections cuts it off for good, while
// set_server_up(false) cuts it off only until the server is up again.
class FakePulseHost final : public audio::Host {
public:
    FakePulseHost(std::shared_ptr<State> world, int generation) : world_(std::move(world)), generation_(generation) {}

    std::string_view host_name() const override { return "fake PulseAudio"; }

    HostResult<std::vector<audio::DeviceHandle>> devices() override {
        std::lock_guard lock(world_->mutex);
        if (auto dead = lost_locked()) return std::unexpected(*dead);
        std::vector<audio::DeviceHandle> out;
        for (const auto& d : world_->sources_and_sinks) out.push_back(handle(d));
        return out;
    }
    HostResult<audio::DeviceHandle> device_by_name(const std::string& name) override {
        std::lock_guard lock(world_->mutex);
        if (auto dead = lost_locked()) return std::unexpected(*dead);
        for (const auto& d : world_->sources_and_sinks) {
            if (d.name == name) return handle(d);
        }
        return audio::host_fail(HostErrorKind::NotFound, "No such entity");
    }
    HostResult<std::optional<audio::DeviceHandle>> default_input_device() override {
        // No default source is modelled: the answer is success without a device, even on a lost
        // connection.
        return std::optional<audio::DeviceHandle>{};
    }
    HostResult<std::optional<audio::DeviceHandle>> default_output_device() override {
        std::lock_guard lock(world_->mutex);
        if (auto dead = lost_locked()) return std::unexpected(*dead);
        // No default set, and a default naming a device that is absent, both count as success
        // without a device. Only a lost connection is an error.
        if (!world_->default_sink) return std::optional<audio::DeviceHandle>{};
        for (const auto& d : world_->sources_and_sinks) {
            if (d.name == *world_->default_sink) return std::optional<audio::DeviceHandle>(handle(d));
        }
        return std::optional<audio::DeviceHandle>{};
    }

private:
    // The caller must hold the world's mutex, unlike with FakeDeviceHandle::connection_lost.
    std::optional<HostError> lost_locked() const {
        if (world_->server_up && generation_ == world_->generation) return std::nullopt;
        return HostError{HostErrorKind::Disconnected, "Connection terminated"};
    }
    audio::DeviceHandle handle(const FakeDevice& d) const {
        return std::make_shared<FakeDeviceHandle>(world_, d, generation_);
    }

    std::shared_ptr<State> world_;
    int generation_;
};

class FakeAlsaHost final : public audio::Host {
public:
    explicit FakeAlsaHost(std::shared_ptr<State> world) : world_(std::move(world)) {}

    std::string_view host_name() const override { return "fake ALSA"; }

    HostResult<std::vector<audio::DeviceHandle>> devices() override {
        std::lock_guard lock(world_->mutex);
        std::vector<audio::DeviceHandle> out;
        for (const auto& e : world_->alsa) {
            // Passing no generation makes the handle independent of the sound server's state.
            if (e.listed) out.push_back(std::make_shared<FakeDeviceHandle>(world_, e.device, std::nullopt));
        }
        return out;
    }
    HostResult<audio::DeviceHandle> device_by_name(const std::string& name) override {
        std::lock_guard lock(world_->mutex);
        // Unlisted entries are found here too; a null handle means that no entry has the name.
        if (auto d = find_locked(name)) return d;
        return audio::host_fail(HostErrorKind::NotFound, "no ALSA PCM named " + name);
    }
    HostResult<std::optional<audio::DeviceHandle>> default_input_device() override {
        std::lock_guard lock(world_->mutex);
        if (!world_->alsa_default) return std::optional<audio::DeviceHandle>{};
        return std::optional<audio::DeviceHandle>(find_locked(*world_->alsa_default));
    }
    HostResult<std::optional<audio::DeviceHandle>> default_output_device() override {
        // One default serves both directions. The call takes the lock itself, so locking here as
        // well would deadlock.
        return default_input_device();
    }

private:
    audio::DeviceHandle find_locked(const std::string& name) const {
        for (const auto& e : world_->alsa) {
            if (e.device.name == name) return std::make_shared<FakeDeviceHandle>(world_, e.device, std::nullopt);
        }
        return nullptr;
    }

    std::shared_ptr<State> world_;
};

}  // namespace

FakeAudio::FakeAudio() : state_(std::make_shared<State>()) {}

// Frees builds still waiting on other threads, which would otherwise sit out their 30 seconds.
// They keep State alive through their own pointers.
FakeAudio::~FakeAudio() { release_builds(); }

// The factories capture the shared state rather than `this`, so they stay usable after the
// FakeAudio is gone.
audio::HostFactories FakeAudio::factories() const {
    audio::HostFactories f;
    f.pulse_socket_available = [w = state_] {
        std::lock_guard lock(w->mutex);
        return w->socket_present;
    };
    f.connect_pulse = [w = state_]() -> HostResult<audio::HostHandle> {
        std::lock_guard lock(w->mutex);
        // Counted before the server check, so connect_attempts() includes refused connections.
        ++w->connects;
        if (!w->server_up) return audio::host_fail(HostErrorKind::Unavailable, "Connection refused");
        return std::make_shared<FakePulseHost>(w, w->generation);
    };
    f.open_alsa = [w = state_]() -> HostResult<audio::HostHandle> {
        std::lock_guard lock(w->mutex);
        if (!w->alsa_available) return audio::host_fail(HostErrorKind::Unavailable, "no ALSA here");
        return std::make_shared<FakeAlsaHost>(w);
    };
    return f;
}

// Each call makes a separate AudioDevices, but all of them see the same fake world.
std::shared_ptr<audio::AudioDevices> FakeAudio::devices(audio::AudioDevices::ClockFn clock) const {
    return std::make_shared<audio::AudioDevices>(factories(), std::move(clock));
}

void FakeAudio::add_source(FakeDevice device) {
    // The direction flags are overwritten, whatever the caller set in the device.
    device.capture = true;
    device.playback = false;
    std::lock_guard lock(state_->mutex);
    state_->sources_and_sinks.push_back(std::move(device));
}

void FakeAudio::add_sink(const std::string& name, const std::string& description) {
    FakeDevice d;
    d.name = name;
    d.description = description;
    d.capture = false;
    d.playback = true;
    std::lock_guard lock(state_->mutex);
    state_->sources_and_sinks.push_back(std::move(d));
}

// Takes the name out of both the sound server's list and ALSA's. Open streams are not closed; a
// test that wants them to fail calls fail_stream.
void FakeAudio::remove_device(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->sources_and_sinks, [&](const FakeDevice& d) { return d.name == name; });
    std::erase_if(state_->alsa, [&](const State::AlsaEntry& e) { return e.device.name == name; });
}

void FakeAudio::set_server_up(bool up) {
    std::lock_guard lock(state_->mutex);
    state_->server_up = up;
}

void FakeAudio::set_socket_present(bool present) {
    std::lock_guard lock(state_->mutex);
    state_->socket_present = present;
}

void FakeAudio::drop_connections() {
    std::lock_guard lock(state_->mutex);
    // Hosts and handles from generation 0 report Disconnected once this is 1, while a new
    // connection is stamped 1 and works.
    ++state_->generation;
}

void FakeAudio::set_default_sink(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->default_sink = std::move(name);
}

int FakeAudio::connect_attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->connects;
}

void FakeAudio::add_alsa(FakeDevice device, bool listed) {
    std::lock_guard lock(state_->mutex);
    state_->alsa.push_back(State::AlsaEntry{std::move(device), listed});
}

void FakeAudio::set_alsa_default(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->alsa_default = std::move(name);
}

void FakeAudio::set_alsa_available(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->alsa_available = available;
}

void FakeAudio::script_build(const std::string& device, FakeBuild build) {
    std::lock_guard lock(state_->mutex);
    // A build scripted to wait waits for the next release, also after an earlier one.
    if (build.kind == FakeBuild::Kind::NeverStart) state_->released = false;
    state_->scripts[device].push_back(std::move(build));
}

void FakeAudio::release_builds() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    // Wakes all waiters, since several builds may be waiting at once.
    state_->released_cv.notify_all();
}

std::vector<FakeBuildRecord> FakeAudio::builds() const {
    std::lock_guard lock(state_->mutex);
    return state_->builds;
}

// Runs the input callbacks before returning, with the stream's mutex held, and returns how many
// streams received the samples. Streams built on the same device each get the full period.
std::size_t FakeAudio::push(const std::string& device, const std::vector<std::int16_t>& samples, Clock::time_point at) {
    std::size_t reached = 0;
    for (const auto& s : state_->streams_of(device)) {
        std::lock_guard lock(s->mutex);
        // `alive` is checked again under the lock because the stream may have been destroyed after
        // streams_of copied the list.
        if (!s->alive || !s->playing || !s->input) continue;
        audio::InputPeriod p;
        p.i16 = samples;
        p.channels = s->config.channels;
        p.captured_at = at;
        s->input(p);
        ++reached;
    }
    return reached;
}

std::size_t FakeAudio::fail_stream(const std::string& device, const HostError& error) {
    std::size_t reached = 0;
    for (const auto& s : state_->streams_of(device)) {
        std::lock_guard lock(s->mutex);
        // `playing` is not required here, so an error also reaches a stream that has not been
        // started.
        if (!s->alive || !s->error) continue;
        s->error(error);
        ++reached;
    }
    return reached;
}

// Asks only the first playing output stream in build order, and returns none when there is no such
// stream. The result holds frames times channels samples: 480 frames in stereo give 960.
std::optional<std::vector<float>> FakeAudio::pull_output(const std::string& device, std::size_t frames) {
    for (const auto& s : state_->streams_of(device)) {
        std::lock_guard lock(s->mutex);
        if (!s->alive || !s->playing || !s->output) continue;
        const std::size_t n = frames * s->config.channels;
        audio::OutputPeriod p;
        p.channels = s->config.channels;
        if (s->config.format == audio::SampleFormat::F32) {
            // The buffer starts at zero, so samples the callback does not write read as silence.
            std::vector<float> out(n, 0.0f);
            p.f32 = out;
            s->output(p);
            return out;
        }
        std::vector<std::int16_t> raw(n, 0);
        p.i16 = raw;
        s->output(p);
        std::vector<float> out;
        out.reserve(n);
        // Scales to the float range so that tests compare one format: 32767 becomes 1.0, and
        // -32768 falls slightly below -1.0.
        for (auto v : raw) out.push_back(static_cast<float>(v) / 32767.0f);
        return out;
    }
    return std::nullopt;
}

// Includes streams that were built but not started, since destruction is what takes a stream off
// the list.
std::size_t FakeAudio::live_streams(const std::string& device) const { return state_->streams_of(device).size(); }

std::size_t FakeAudio::played_out(const std::string& device) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->played_out.find(device);
    // A device that has played nothing has no entry and reports 0.
    return it == state_->played_out.end() ? 0 : it->second;
}

}  // namespace parlox::testing
