#include "cli/tui/screens/machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "config/profile_files.hpp"
#include "util/error.hpp"
#include "util/file_bytes.hpp"

namespace parlox::cli::tui {
namespace fs = std::filesystem;
using service::InitSystem;
using Kind = window::Compositor::Kind;

namespace {

std::expected<void, std::string> by_hand(std::string failure, std::string_view command) {
    return std::unexpected(std::move(failure) + "; you can do it by hand: " + std::string(command));
}

std::string reason_of(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

UinputAccess probe_device_write(const fs::path& device) {
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return {UinputAccess::Kind::Writable, {}};
    }
    const int err = errno;
    if (err == EACCES || err == EPERM) return {UinputAccess::Kind::PermissionDenied, {}};
    return {UinputAccess::Kind::Failed, "cannot open " + device.string() + ": " + os_error_text(err)};
}

UinputAccess uinput_writable() { return probe_device_write("/dev/uinput"); }

std::expected<void, std::string> enable_service(InitSystem init, const RunCommand& run) {
    switch (init) {
    case InitSystem::Systemd: {
        (void)run("systemctl", {"--user", "daemon-reload"});  // a failed reload does not stop the enable
        if (auto failed = run("systemctl", {"--user", "enable", "--now", "parlox.service"})) {
            return by_hand(*failed, "systemctl --user enable --now parlox.service");
        }
        return {};
    }
    case InitSystem::OpenRc: {
        constexpr std::string_view hand = "rc-update --user add parlox default && rc-service --user parlox start";
        if (auto failed = run("rc-update", {"--user", "add", "parlox", "default"})) return by_hand(*failed, hand);
        if (auto failed = run("rc-service", {"--user", "parlox", "start"})) return by_hand(*failed, hand);
        return {};
    }
    case InitSystem::None: break;
    }
    return by_hand("no service manager", "parloxd &");
}

std::optional<fs::path> find_shipped_file(std::string_view relative) {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return std::nullopt;
    for (fs::path folder = program.parent_path();; folder = folder.parent_path()) {
        const fs::path candidate = folder / "contrib" / relative;
        if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
        if (folder == folder.parent_path()) break;
    }
    return std::nullopt;
}

std::string compositor_name(const window::Compositor& compositor) {
    switch (compositor.kind) {
    case Kind::Hyprland: return "Hyprland";
    case Kind::Sway: return "Sway";
    case Kind::Gnome: return "GNOME";
    case Kind::Other: return compositor.name;
    case Kind::None: break;
    }
    return "no compositor";
}

std::optional<fs::path> compositor_config_path(const window::Compositor& compositor, const fs::path& config_dir) {
    if (compositor.kind == Kind::Hyprland) return config_dir / "hypr/hyprland.conf";
    if (compositor.kind == Kind::Sway) return config_dir / "sway/config";
    return std::nullopt;
}

std::optional<std::string> keybinding_line(const window::Compositor& compositor, std::string_view program) {
    if (compositor.kind == Kind::Hyprland) return "bind = $mainMod, W, exec, " + std::string(program) + " toggle";
    if (compositor.kind == Kind::Sway) return "bindsym $mod+w exec " + std::string(program) + " toggle";
    return std::nullopt;
}

std::expected<fs::path, std::string> add_keybinding(const window::Compositor& compositor, const fs::path& file,
                                                    std::string_view program) {
    const auto line = keybinding_line(compositor, program);
    if (!line) {
        return std::unexpected("parlox does not write " + compositor_name(compositor) +
                               "'s config: bind parlox toggle there yourself");
    }
    auto text = read_file_bytes(file);
    if (!text) return std::unexpected("failed to read " + file.string() + ": " + reason_of(text.error()));
    if (text->find("parlox toggle") != std::string::npos) return file;
    // Appended to the file as it is; never created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("failed to open " + file.string() + ": " + os_error_text(errno));
    const std::string bytes = "\n# parlox: voice-to-text dictation\n" + *line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected("failed to write to " + file.string() + ": " + os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected("failed to write to " + file.string() + ": " + os_error_text(errno));
    return file;
}

KeybindingStatus keybinding_status(const window::Compositor& compositor, const fs::path& config_dir) {
    const auto file = compositor_config_path(compositor, config_dir);
    if (!file) return {KeybindingStatus::Kind::NotApplicable, {}};
    auto text = read_file_bytes(*file);
    if (!text) return {KeybindingStatus::Kind::NoFile, *file};
    if (text->find("parlox toggle") != std::string::npos) return {KeybindingStatus::Kind::Present, *file};
    return {KeybindingStatus::Kind::Missing, *file};
}

std::string overlay_extension_contrib_name() { return "gnome-shell-extension/" + std::string(kOverlayExtensionUuid); }

fs::path overlay_extension_folder(const fs::path& data_dir) {
    return data_dir / "gnome-shell/extensions" / std::string(kOverlayExtensionUuid);
}

bool extension_installed(const fs::path& data_dir) {
    std::error_code ec;
    return fs::exists(overlay_extension_folder(data_dir), ec);
}

std::expected<ExtensionInstall, std::string> install_extension(const std::optional<fs::path>& source,
                                                               const fs::path& data_dir, const RunCommand& run) {
    if (!source) {
        return std::unexpected(std::string("the extension is not in contrib/ here: install parlox from a clone of "
                                           "https://github.com/parlox/parlox, or copy contrib/gnome-shell-extension/ "
                                           "by hand"));
    }
    const fs::path folder = overlay_extension_folder(data_dir);
    if (auto copied = config::copy_dir_recursive(*source, folder); !copied) {
        return std::unexpected("failed to copy the extension to " + folder.string() + ": " + copied.error().full_text());
    }
    return ExtensionInstall{folder, run("gnome-extensions", {"enable", std::string(kOverlayExtensionUuid)})};
}

}  // namespace parlox::cli::tui
