/*
 * Turns a configured input name into something a capture can open, trying the PulseAudio host
 * first for a named device and ALSA after it. find_input_device matches the name against the
 * listed sources and named_spec attaches the buffer size and limits that suit the host. A default
 * name ends in open_default_input, and so does an unknown one, except in the strict form, which
 * returns an error. pulse_host hands out one cached connection; a caller that sees it break has to
 * drop it before asking again. cache_mutex_ guards the connection state, warned_mutex_ the last
 * name warned about.
 */
#include "audio/device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::audio {

namespace {

constexpr const char* kDeviceLog = "parloxd::audio";

constexpr const char* kArecordHint = " (or an ALSA PCM name from `arecord -L`)";

std::string joined_valid_names(const std::vector<InputDeviceInfo>& candidates) {
    return fmt::format("{}", fmt::join(valid_input_names(candidates), ", "));
}

// Keeps the order, so an index that match_input_name finds in the result also addresses the
// ListedInput it came from.
std::vector<InputDeviceInfo> infos_of(const std::vector<ListedInput>& inputs) {
    std::vector<InputDeviceInfo> out;
    out.reserve(inputs.size());
    for (const auto& i : inputs) out.push_back(i.info);
    return out;
}

}  // namespace

std::string InputSource::display() const {
    switch (kind) {
        case Kind::SystemDefault: return "system default (ALSA)";
        case Kind::SystemDefaultFallback: return "system default (ALSA, fallback)";
        case Kind::Named: return (is_alsa ? "ALSA device " : "PulseAudio source ") + name;
    }
    // Reached only if kind holds a value outside the enumerators; every case above returns.
    return {};
}

bool is_system_default_name(std::string_view name) {
    const auto t = utf8::trim(name);
    return t.empty() || t == "default";
}

std::optional<InputDeviceInfo> input_device_info(const Device& device, bool is_alsa) {
    auto name = device.name();
    if (!name) return std::nullopt;
    auto description = device.description();
    // The name is copied because it may be used twice: a device named "mic" without a description
    // gets "mic" in both fields.
    InputDeviceInfo info{*name, description ? std::move(*description) : *name, is_alsa};
    return info;
}

std::vector<ListedInput> list_alsa_inputs(Host& alsa) {
    auto devices = alsa.devices();
    if (!devices) {
        log::debug(kDeviceLog, "failed to list ALSA input devices: {}", devices.error().message);
        return {};
    }
    std::vector<ListedInput> out;
    for (auto& d : *devices) {
        if (!d->can_capture()) continue;
        auto info = input_device_info(*d, true);
        if (!info) continue;
        out.push_back(ListedInput{std::move(*info), std::move(d)});
    }
    return out;
}

std::optional<std::size_t> match_input_name(std::string_view wanted, const std::vector<InputDeviceInfo>& devices) {
    const auto w = utf8::trim(wanted);
    // One scan over one host's devices, comparing one field. Of two equal entries the earlier in
    // the list wins.
    const auto pass = [&](bool alsa, bool by_description) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& d = devices[i];
            if (d.is_alsa != alsa) continue;
            if ((by_description ? d.description : d.name) == w) return i;
        }
        return std::nullopt;
    };
    // Each pass covers the whole list before a weaker kind of match is tried. With an ALSA device
    // named "mic" at index 0 and a sound-server source described as "mic" at index 1, the result
    // is 1: the second pass finds it before the third looks at ALSA names.
    for (const auto& [alsa, by_description] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        if (auto hit = pass(alsa, by_description)) return hit;
    }
    return std::nullopt;
}

std::vector<std::string> valid_input_names(const std::vector<InputDeviceInfo>& devices) {
    std::vector<std::string> pulse;
    std::vector<std::string> all;
    for (const auto& d : devices) {
        if (!d.is_alsa) pulse.push_back(d.name);
        all.push_back(d.name);
    }
    return pulse.empty() ? all : pulse;
}

Result<std::string> monitor_source_of(Host& pulse, const Device& output) {
    auto name = output.name();
    if (!name) return fail("cannot read the default output device name: " + name.error().message);
    // An output named "nullA" gives "nullA.monitor". The name is only constructed here, so the
    // lookup below has to confirm that it exists and can capture.
    const std::string monitor = *name + ".monitor";
    auto found = pulse.device_by_name(monitor);
    if (found && (*found)->can_capture()) return monitor;
    return fail(fmt::format("the default output device {} has no monitor source ({} not found)", *name, monitor));
}

std::string_view device_hint(bool recording) {
    return recording ? "check the [recording] mic_device and system_device settings" : "set [audio] device = \"default\"";
}

Error start_timeout_error(std::string_view name, bool recording) {
    const auto secs = kCaptureStartLimit.count();
    if (is_system_default_name(name)) {
        return Error(fmt::format("the default audio input device did not start within {} s; check that the microphone "
                                 "is connected and the sound server is running",
                                 secs));
    }
    return Error(fmt::format("audio device {} did not start within {} s; {}", name, secs, device_hint(recording)));
}

AudioDevices::AudioDevices(HostFactories hosts, ClockFn clock) : hosts_(std::move(hosts)), clock_(std::move(clock)) {
    // Records the state at construction, so that a server which goes away before the first
    // connection still counts as lost in sound_server_reachable.
    socket_seen_ = hosts_.pulse_socket_available && hosts_.pulse_socket_available();
}

PulseHostOutcome AudioDevices::pulse_host(bool listing) {
    // Checked before the lock: without a socket the caller does not wait for another's connection
    // attempt, and the cache, hold-off and retry flag stay as they are.
    if (!hosts_.pulse_socket_available()) return {};
    // Held across the attempt: concurrent callers wait for one connection.
    std::lock_guard lock(cache_mutex_);
    socket_seen_ = true;
    // The cached handle is returned without a probe, so a dead connection shows only when the
    // caller uses it.
    if (cached_) return PulseHostOutcome{PulseHostOutcome::Kind::Cached, cached_};
    // After a failure at 100 s, a call at 129 s returns Unavailable without connecting, and one at
    // 130 s tries again.
    if (last_failure_ && clock_() - *last_failure_ < kPulseRetryInterval) return {};
    auto host = hosts_.connect_pulse();
    // Cleared whether or not the attempt worked, so one call of forget_pulse_failure quiets one
    // attempt and not those after it.
    const bool quiet = std::exchange(retrying_for_capture_, false);
    if (host) {
        // Copied before the move below; the other way round, the cache would be given a moved-from
        // handle.
        cached_ = *host;
        last_failure_.reset();
        return PulseHostOutcome{PulseHostOutcome::Kind::Fresh, std::move(*host)};
    }
    if (quiet) {
        // The capture that tries every few seconds says so itself.
        log::debug(kDeviceLog, "PulseAudio host unavailable ({})", host.error().message);
        last_failure_ = clock_();
    } else if (listing) {
        // last_failure_ is not set here, so a failed listing does not make the next capture wait
        // out the retry interval.
        log::warn(kDeviceLog, "PulseAudio host unavailable ({}); listing ALSA devices only, recording will try again",
                  host.error().message);
    } else {
        log::warn(kDeviceLog, "PulseAudio host unavailable ({}); using ALSA devices only, retrying in {} s",
                  host.error().message, kPulseRetryInterval.count());
        last_failure_ = clock_();
    }
    return {};
}

// For a connection that broke in use: unlike forget_pulse_host it also starts the hold-off, unless
// the call was a listing.
void AudioDevices::mark_pulse_failed(bool listing) {
    std::lock_guard lock(cache_mutex_);
    cached_.reset();
    if (!listing) last_failure_ = clock_();
}

void AudioDevices::forget_pulse_host() {
    std::lock_guard lock(cache_mutex_);
    cached_.reset();
}

void AudioDevices::forget_pulse_failure() {
    std::lock_guard lock(cache_mutex_);
    // Both fields change under one lock, so pulse_host cannot see the hold-off ended without the
    // flag that lowers its warning to a debug line.
    last_failure_.reset();
    retrying_for_capture_ = true;
}

bool AudioDevices::sound_server_reachable() {
    if (!hosts_.pulse_socket_available()) {
        std::lock_guard lock(cache_mutex_);
        // Without a socket the answer depends on the past: false if one was seen before, true if
        // none was.
        return !socket_seen_;
    }
    {
        // Released again before connecting, so a slow attempt here does not hold up callers of
        // pulse_host.
        std::lock_guard lock(cache_mutex_);
        socket_seen_ = true;
    }
    auto host = hosts_.connect_pulse();
    // An error of another kind is taken as a sign that the server answered, so it counts as
    // reachable.
    return host || !host.error().is_connection_error();
}

PulseInputs AudioDevices::list_pulse_inputs(bool listing) {
    // Two rounds at most: the second happens only when a cached connection turns out broken in the
    // first.
    for (int attempt = 0;; ++attempt) {
        auto outcome = pulse_host(listing);
        if (outcome.kind == PulseHostOutcome::Kind::Unavailable) return {};
        const bool cached = outcome.kind == PulseHostOutcome::Kind::Cached;
        auto devices = outcome.host->devices();
        if (devices) {
            PulseInputs out;
            // False in the second round even if another thread has cached a new connection
            // meanwhile, since the old one has already been replaced.
            out.from_cached_connection = cached && attempt == 0;
            for (auto& d : *devices) {
                if (!d->can_capture()) continue;
                if (auto info = input_device_info(*d, false)) out.inputs.push_back(ListedInput{std::move(*info), d});
            }
            return out;
        }
        const auto& e = devices.error();
        if (e.is_connection_error() && cached && attempt == 0) {
            log::debug(kDeviceLog, "cached PulseAudio connection failed ({}), reconnecting", e.message);
            // Without this, pulse_host would hand back the same broken connection.
            forget_pulse_host();
            continue;
        }
        log::debug(kDeviceLog, "failed to list PulseAudio input devices: {}", e.message);
        // Other errors leave the connection cached and start no hold-off.
        if (e.is_connection_error()) mark_pulse_failed(listing);
        return {};
    }
}

HostResult<HostHandle> AudioDevices::open_alsa() const { return hosts_.open_alsa(); }

InputLookup AudioDevices::find_input_device(std::string_view name, bool listing) {
    const std::string wanted(utf8::trim(name));
    InputLookup lookup;
    auto pulse = list_pulse_inputs(listing);
    lookup.from_cached_connection = pulse.from_cached_connection;
    std::vector<ListedInput> listed = std::move(pulse.inputs);

    const auto take = [&](std::size_t index) {
        // Moved out, then erased, so that no emptied entry reaches candidates; after a hit these
        // are the other devices listed so far.
        lookup.found = std::move(listed[index]);
        listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // A hit among the sound-server sources ends the search, and ALSA is not opened at all.
    if (auto hit = match_input_name(wanted, infos_of(listed))) {
        take(*hit);
    } else if (auto alsa = open_alsa(); !alsa) {
        log::debug(kDeviceLog, "ALSA audio host unavailable: {}", alsa.error().message);
    } else {
        // Appended behind the sound-server entries, which have already failed to match, so a hit
        // in the second search is an ALSA device.
        for (auto& input : list_alsa_inputs(**alsa)) listed.push_back(std::move(input));
        if (auto again = match_input_name(wanted, infos_of(listed))) {
            take(*again);
        } else if (auto raw = (*alsa)->device_by_name(wanted); raw && (*raw)->can_capture()) {
            // Accepts a PCM name that ALSA can open but that the listing did not contain.
            if (auto info = input_device_info(**raw, true)) lookup.found = ListedInput{std::move(*info), *raw};
        }
    }
    lookup.candidates = infos_of(listed);
    return lookup;
}

Result<InputSpec> AudioDevices::open_default_input(const InputSource& source) {
    auto alsa = open_alsa();
    if (!alsa) return fail("ALSA audio host unavailable: " + alsa.error().message);
    auto device = (*alsa)->default_input_device();
    // Either the query failed, or it worked and found no device. The text is the same, but only a
    // failed query has a cause to attach.
    if (!device || !*device) {
        Error e("no default audio input device found");
        if (!device) e.with_cause(device.error().message);
        return std::unexpected(std::move(e));
    }
    return InputSpec{std::move(**device), source, BufferSize::fixed(kAlsaPeriodFrames), std::nullopt, false};
}

InputSpec AudioDevices::named_spec(ListedInput input, bool from_cached_connection) const {
    InputSpec spec;
    spec.device = std::move(input.device);
    spec.source = InputSource::named(input.info.name, input.info.is_alsa);
    // An ALSA input ignores from_cached_connection, which describes the sound-server connection
    // used for the listing, and keeps the spec's defaults of no build limit and no reconnect.
    if (input.info.is_alsa) {
        spec.buffer = BufferSize::fixed(kAlsaPeriodFrames);
    } else {
        spec.buffer = BufferSize::fixed(kPulsePeriodFrames);
        spec.build_timeout = kPulseBuildLimit;
        spec.reconnect_on_failure = from_cached_connection;
    }
    return spec;
}

Result<InputSpec> AudioDevices::resolve_input_device(std::string_view name, bool listing) {
    if (is_system_default_name(name)) return open_default_input(InputSource::system_default());
    auto lookup = find_input_device(name, listing);
    if (lookup.found) {
        {
            std::lock_guard lock(warned_mutex_);
            // A device that is found again clears the remembered name, so losing it later warns
            // once more.
            last_warned_.reset();
        }
        return named_spec(std::move(*lookup.found), lookup.from_cached_connection);
    }
    bool warn = false;
    {
        std::lock_guard lock(warned_mutex_);
        // Captures that repeat the same missing name warn once; a different name warns again.
        warn = last_warned_ != name;
        // A listing warns without silencing the next capture.
        if (!listing) last_warned_ = std::string(name);
    }
    if (warn) {
        log::warn(kDeviceLog, "[audio] device \"{}\" not found, using the system default. Valid names: {}{}", name,
                  joined_valid_names(lookup.candidates), kArecordHint);
    }
    return open_default_input(InputSource::fallback());
}

Result<InputSpec> AudioDevices::resolve_input_device_strict(std::string_view name) {
    if (is_system_default_name(name)) return open_default_input(InputSource::system_default());
    // Treated as a capture, so a failed connection here starts the hold-off. last_warned_ is left
    // alone, as the caller gets the error itself.
    auto lookup = find_input_device(name, false);
    if (lookup.found) return named_spec(std::move(*lookup.found), lookup.from_cached_connection);
    const auto trimmed = utf8::trim(name);
    if (lookup.candidates.empty()) {
        return fail(fmt::format("audio device \"{}\" not found. no input devices were listed; use an ALSA PCM name "
                                "from `arecord -L`",
                                trimmed));
    }
    return fail(fmt::format("audio device \"{}\" not found. Valid names: {}{}", trimmed,
                            joined_valid_names(lookup.candidates), kArecordHint));
}

Result<std::string> AudioDevices::system_audio_source(bool reconnect) {
    auto outcome = pulse_host(false);
    if (outcome.kind == PulseHostOutcome::Kind::Unavailable) {
        return fail("no PulseAudio server reachable (PipeWire needs pipewire-pulse), so system audio cannot be recorded");
    }
    // A failed query reads as "no default output": on a cached connection
    // that the server dropped, reconnecting is what helps.
    bool connection_lost = false;
    // Null stands both for a failed query and for a server without a default output;
    // connection_lost singles out a broken connection.
    const auto default_output = [&connection_lost](Host& host) -> DeviceHandle {
        auto sink = host.default_output_device();
        if (!sink) {
            log::debug(kDeviceLog, "cannot ask for the default output device: {}", sink.error().message);
            connection_lost = sink.error().is_connection_error();
            return nullptr;
        }
        return sink->value_or(nullptr);
    };
    if (auto sink = default_output(*outcome.host)) return monitor_source_of(*outcome.host, *sink);
    constexpr const char* kNoDefault = "the PulseAudio server reports no default output device";
    // A dropped connection is always given one new try, as a listing does;
    // `reconnect` asks for one on a connection that still answers.
    if (outcome.kind != PulseHostOutcome::Kind::Cached || !(reconnect || connection_lost)) return fail(kNoDefault);
    log::debug(kDeviceLog, "no default sink on the cached PulseAudio connection, reconnecting");
    // Only a cached connection gets this far, and it must be dropped or the next pulse_host would
    // return it again. The second attempt is the last.
    forget_pulse_host();
    auto again = pulse_host(false);
    if (again.kind == PulseHostOutcome::Kind::Unavailable) return fail("PulseAudio server went away");
    if (auto sink = default_output(*again.host)) return monitor_source_of(*again.host, *sink);
    return fail(kNoDefault);
}

std::vector<InputDeviceInfo> AudioDevices::list_input_devices(std::string_view configured) {
    const auto alsa_inputs = [&]() -> std::vector<InputDeviceInfo> {
        auto alsa = open_alsa();
        if (!alsa) {
            log::debug(kDeviceLog, "ALSA audio host unavailable: {}", alsa.error().message);
            return {};
        }
        return infos_of(list_alsa_inputs(**alsa));
    };
    if (is_system_default_name(configured)) return alsa_inputs();
    auto pulse = infos_of(list_pulse_inputs(true).inputs);
    // ALSA names appear only when the sound server offers no inputs, so the two hosts are not
    // mixed in one list.
    return pulse.empty() ? alsa_inputs() : pulse;
}

const std::shared_ptr<AudioDevices>& process_audio_devices() {
    // Initialisation of a function-local static is thread-safe, so threads that race on the first
    // call share one instance.
    static const auto* devices = new std::shared_ptr<AudioDevices>(std::make_shared<AudioDevices>(system_host_factories()));
    return *devices;
}

Result<InputSpec> resolve_input_device(std::string_view name, bool listing) {
    return process_audio_devices()->resolve_input_device(name, listing);
}

Result<InputSpec> resolve_input_device_strict(std::string_view name) {
    return process_audio_devices()->resolve_input_device_strict(name);
}

Result<std::string> system_audio_source(bool reconnect) { return process_audio_devices()->system_audio_source(reconnect); }

std::vector<InputDeviceInfo> list_input_devices(std::string_view configured) {
    return process_audio_devices()->list_input_devices(configured);
}

}  // namespace parlox::audio
