/*
 * Works out from the environment whether a PulseAudio socket is worth trying and which server to
 * name, and packs the check and the host openers into HostFactories. Both lookups treat an empty
 * PULSE_SERVER as unset and turn to XDG_RUNTIME_DIR. Only drop_empty_pulse_server bypasses
 * EnvLookup and changes the process's own environment.
 */
#include "audio/host.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace parlox::audio {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "i16";
        case SampleFormat::F32: return "f32";
    }
    return "i16";
}

std::string BufferSize::describe() const {
    if (fixed_frames) return fmt::format("a fixed buffer of {} frames", *fixed_frames);
    return "the device's default buffer";
}

bool pulse_socket_can_be_tried(const EnvLookup& env) {
    if (auto server = env("PULSE_SERVER"); server && !server->empty()) return true;
    auto runtime_dir = env("XDG_RUNTIME_DIR");
    if (!runtime_dir || runtime_dir->empty()) return false;
    // With an error_code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*runtime_dir) / "pulse" / "native", ec);
}

std::string pulse_server_to_try(const EnvLookup& env) {
    const std::optional<std::string> server = env("PULSE_SERVER");
    if (!server || !server->empty()) return server.value_or("");
    // Set but empty counts as unset, yet libpulse would read the empty value
    // itself and find no server in it: name the session's socket instead.
    const std::optional<std::string> runtime_dir = env("XDG_RUNTIME_DIR");
    if (!runtime_dir || runtime_dir->empty()) return "";
    return "unix:" + (std::filesystem::path(*runtime_dir) / "pulse" / "native").string();
}

void drop_empty_pulse_server() {
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server == '\0') ::unsetenv("PULSE_SERVER");
}

HostFactories system_host_factories(EnvLookup env) {
    HostFactories f;
    // The two Pulse lambdas hold their own copies of env, so they outlive this call and look the
    // variables up each time they run.
    f.pulse_socket_available = [env] { return pulse_socket_can_be_tried(env); };
    f.connect_pulse = [env] { return connect_pulse_host(env); };
    f.open_alsa = [] { return open_alsa_host(); };
    return f;
}

}  // namespace parlox::audio
