/*
 * Checks at daemon start whether typing, the configuration and the display session are usable, and
 * logs what it finds rather than stopping the start. The display wait is the one step that changes
 * anything: it polls the systemd user manager and copies missing session variables into the
 * daemon's own environment. Each poll is one import call, and a display variable being set
 * afterwards ends the loop. Environment access, delays and sleeping come in through the options,
 * so the loop can run without touching the real process.
 */
#include "daemon/startup_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "config/agent_config.hpp"
#include "config/validate.hpp"
#include "config/validate_backend.hpp"
#include "log/log.hpp"
#include "service/service_manager.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace parlox::daemon {
namespace {

constexpr const char* kStartupChecksLog = "parloxd::startup";
constexpr int kAttempts = 10;
// Only these names are copied from the user manager; the rest of its environment is ignored.
// Either DISPLAY or WAYLAND_DISPLAY is what ends the wait.
constexpr std::array<const char*, 6> kImported = {"DISPLAY",         "SWAYSOCK",           "XAUTHORITY",
                                                  "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "HYPRLAND_INSTANCE_SIGNATURE"};

constexpr const char* kUinputHelp =
    "Cannot open /dev/uinput \xE2\x80\x94 permission denied.\n"
    "Fix: sudo usermod -aG input $USER\n"
    "# Then log out and log back in\n"
    "Or install the udev rule:\n"
    "sudo install -m644 contrib/99-parlox.rules /etc/udev/rules.d/\n"
    "# On NixOS/Guix, point the rule at your setfacl:\n"
    "command -v setfacl >/dev/null && sudo sed -i \\\n"
    "\"s|/usr/bin/setfacl|$(command -v setfacl)|g\" \\\n"
    "/etc/udev/rules.d/99-parlox.rules\n"
    "sudo udevadm control --reload-rules\n"
    "sudo udevadm trigger";

}  // namespace

void check_uinput_access(const std::filesystem::path& device) {
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        log::info(kStartupChecksLog, "uinput access: ok");
        return;
    }
    // Saved before the log calls, which may overwrite errno.
    const int err = errno;
    // Only a permission problem gets the help text; other errors, such as ENOENT for a missing
    // device, are logged with their number.
    if (err == EACCES || err == EPERM) {
        log::warn(kStartupChecksLog, "{}", kUinputHelp);
        return;
    }
    log::warn(kStartupChecksLog, "Cannot open /dev/uinput: {} (os error {})", std::strerror(err), err);
}

void check_startup_config(const config::Config& config, const EnvLookup& env) {
    // The result holds either a list of warnings or one error. With an error that list is absent,
    // so the agents are validated separately to still get their warnings.
    const auto verdict = config::validate_config(config, false, env);
    if (verdict) {
        for (const auto& w : *verdict) log::warn(kStartupChecksLog, "config: {}", w);
    } else {
        log::error(kStartupChecksLog, "config: {}", verdict.error().text());
        // The agents start whatever else is wrong, skipping the entries these
        // name; a refusal of one points here.
        for (const auto& w : config::validate_agents(config.agents, env).warnings) {
            log::warn(kStartupChecksLog, "config: {}", w);
        }
    }
    // Checked whichever way the validation went, so it can follow an error as well.
    if (!config::any_backend_usable(config, env)) log::warn(kStartupChecksLog, "{}", config::kNoBackendWarning);
}

ProcessEnvironment ProcessEnvironment::real() {
    return {
        .is_set =
            [](const std::string& name) {
                const char* v = std::getenv(name.c_str());
                return v != nullptr && utf8::is_valid(v);
            },
        // Only called during start-up, before any thread that reads the
        // environment exists.
        .set = [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); },
    };
}

std::vector<std::chrono::milliseconds> DisplayEnvironmentOptions::default_delays() {
    using std::chrono::seconds;
    // Nine waits for ten attempts: 1+2+4+8 and five times 10 make 65 seconds, not counting the
    // time the calls themselves take.
    return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(10), seconds(10), seconds(10), seconds(10), seconds(10)};
}

// Empty means try again: the call failed, timed out, or left no display variable set. Variables
// copied by such an attempt stay set, so a later successful attempt does not list them again. The
// returned text can itself be empty when the display variable was already there.
std::optional<std::string> import_session_environment(const DisplayEnvironmentOptions& options) {
    auto r = run_process({.argv = {options.systemctl, "--user", "show-environment"}, .timeout = options.call_timeout});
    if (!r || r->timed_out || !r->success()) return std::nullopt;
    const std::string text = utf8::decode_lossy(r->out);
    std::string names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline; the end of the text then closes it, and start moves
        // past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Split at the first equals sign only, so XAUTHORITY=/tmp/a=b gives the value /tmp/a=b.
        // Lines without one are skipped.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name(line.substr(0, eq));
        bool wanted = false;
        for (const char* v : kImported) wanted = wanted || name == v;
        // A variable the daemon already has wins over the manager's value, even when it is set but
        // empty.
        if (!wanted || options.env.is_set(name)) continue;
        options.env.set(name, std::string(line.substr(eq + 1)));
        if (!names.empty()) names += ", ";
        names += name;
    }
    if (options.env.is_set("WAYLAND_DISPLAY") || options.env.is_set("DISPLAY")) return names;
    return std::nullopt;
}

void wait_for_display_environment(const DisplayEnvironmentOptions& options) {
    if (options.env.is_set("WAYLAND_DISPLAY") || options.env.is_set("DISPLAY")) {
        log::debug(kStartupChecksLog, "compositor environment already available");
        return;
    }
    // Only systemd's user manager can be asked, so under another init system polling would be
    // useless and the wait ends at once.
    if (service::detect_init_system(options.run_root) != service::InitSystem::Systemd) {
        log::warn(kStartupChecksLog,
                  "no display server in environment and no systemd user environment to import from \xE2\x80\x94 "
                  "clipboard and window tracking will not work. If you start parloxd from a service manager, it "
                  "must pass the compositor environment through.");
        return;
    }
    log::info(kStartupChecksLog, "compositor env vars not set \xE2\x80\x94 polling systemd user environment");
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Checked before each attempt, so a stop that cut the sleep short returns here without
        // another call or a warning.
        if (options.stop.stop_requested()) return;
        if (auto names = import_session_environment(options)) {
            log::info(kStartupChecksLog, "imported compositor environment from systemd (attempt {}): {}", attempt, *names);
            return;
        }
        if (attempt == kAttempts) {
            log::warn(kStartupChecksLog,
                      "compositor environment not available after {} attempts \xE2\x80\x94 clipboard and window "
                      "tracking may not work",
                      kAttempts);
            return;
        }
        const auto idx = static_cast<std::size_t>(attempt - 1);
        // A schedule shorter than nine entries is continued with waits of 10 seconds.
        const auto delay = idx < options.delays.size() ? options.delays[idx] : std::chrono::milliseconds(10000);
        // Written as the schedule's whole seconds, whatever a test shortened it to.
        const auto defaults = DisplayEnvironmentOptions::default_delays();
        // The index is at most 8 here, because the tenth attempt has already returned, so it stays
        // within the nine default delays.
        const auto shown = std::chrono::duration_cast<std::chrono::seconds>(defaults[idx]).count();
        log::info(kStartupChecksLog, "compositor env not available (attempt {}/{}) \xE2\x80\x94 retrying in {}s", attempt,
                  kAttempts, shown);
        if (options.sleep) {
            options.sleep(delay);
        } else {
            std::mutex m;
            std::condition_variable_any woken;
            std::unique_lock lk(m);
            // The predicate is never true, so only the elapsed delay or a stop request ends this
            // wait; a spurious wakeup goes back to waiting.
            woken.wait_for(lk, options.stop, delay, [] { return false; });
        }
    }
}

}  // namespace parlox::daemon
