/*
 * Looks at the machine and changes it for the setup steps: device access, the user service, the
 * dictation key and the GNOME Shell extension. No state is kept between calls, so each answer
 * comes from the file system as it is at that moment. Programs are started only through the
 * caller's RunCommand, where an empty optional means success; uinput_fix_commands just returns
 * argument lists and starts nothing. For the key, keybinding_status finds the config file itself
 * while add_keybinding is handed one, and both search it for the same text, so they agree on
 * whether the binding is there.
 */
#include "cli/tui/screens/machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "config/profile_files.hpp"
#include "util/error.hpp"
#include "util/file_bytes.hpp"

namespace parlox::cli::tui {
namespace fs = std::filesystem;
using service::InitSystem;
using Kind = window::Compositor::Kind;

namespace {

// Joins the failure and the command to type into one error, as in "no service manager; you can do
// it by hand: parloxd &".
std::expected<void, std::string> by_hand(std::string failure, std::string_view command) {
    return std::unexpected(std::move(failure) + "; you can do it by hand: " + std::string(command));
}

}  // namespace

// Opens the device and closes it again without writing a byte. There is no O_CREAT, so a missing
// device comes out as Failed with the system's reason and no plain file is left in its place.
UinputAccess probe_device_write(const fs::path& device) {
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return {UinputAccess::Kind::Writable, {}};
    }
    // Saved at once, because the calls that build the message below may overwrite errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) return {UinputAccess::Kind::PermissionDenied, {}};
    // The system's words alone: a person reads this row.
    return {UinputAccess::Kind::Failed, "cannot open " + device.string() + ": " + std::strerror(err)};
}

UinputAccess uinput_writable() { return probe_device_write("/dev/uinput"); }

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_nixos() { return path_exists("/etc/NIXOS"); }

// The first line gives the input group read and write access, which is why uinput_fix_commands
// also adds the user to that group. The second sets the same access through an ACL, only where
// setfacl exists. The text must stay free of single quotes, since it is placed between them in a
// shell command.
const std::string_view kUinputRule =
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", MODE=\"0660\", GROUP=\"input\", TAG+=\"uaccess\", "
    "OPTIONS+=\"static_node=uinput\"\n"
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TEST==\"/usr/bin/setfacl\", "
    "RUN+=\"/usr/bin/setfacl -m g:input:rw /dev/$name\"";

namespace {

// What useradd takes on any distribution: letters, digits, ".", "_", "-",
// a trailing "$", and no "-" first (usermod would read an option).
bool is_user_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A "$" passes only as the last character: "host$" is accepted, "a$b" is refused at index
        // 1.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || (c == '$' && i + 1 == name.size());
        if (!ok) return false;
    }
    return name != "." && name != "..";
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, std::string> uinput_fix_commands(
    const std::optional<fs::path>& rule_file, std::string_view user, bool nixos) {
    // Tested before the name, so NixOS yields an empty list, not an error, whatever `user` holds.
    if (nixos) return std::vector<std::vector<std::string>>{};
    if (!is_user_name(user)) {
        return std::unexpected("cannot add " + std::string(user) + " to the input group: not a user name");
    }
    std::vector<std::vector<std::string>> commands;
    if (rule_file) {
        commands.push_back({"sudo", "cp", rule_file->string(), "/etc/udev/rules.d/"});
    } else {
        // The redirection sits inside the bash that sudo starts, so root opens the rules file;
        // outside it, the caller's own rights would apply. The single quotes keep bash from
        // expanding $name, which udev fills in itself.
        commands.push_back(
            {"sudo", "bash", "-c", "echo '" + std::string(kUinputRule) + "' > /etc/udev/rules.d/99-parlox.rules"});
    }
    // The order matters: the rule must be in place before udev reloads its rules, and reloaded
    // before the trigger replays device events against them.
    commands.push_back({"sudo", "udevadm", "control", "--reload-rules"});
    commands.push_back({"sudo", "udevadm", "trigger"});
    // The name is one argument of its own; it never reaches a shell.
    commands.push_back({"sudo", "usermod", "-aG", "input", std::string(user)});
    return commands;
}

// `run` returns a value only on failure, so each `if (auto failed = ...)` enters its branch when
// the command went wrong.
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
        // Both steps are named even when only the second failed, so the hint is complete on its
        // own.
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
    // The link gives the running binary's real location, independent of the current folder and of
    // how the program was started.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return std::nullopt;
    // Added to the walk up for an installed parlox (make install, the
    // package): <prefix>/bin/parlox ships them in <prefix>/share/parlox/contrib.
    // Looked at first, so that a contrib/ folder of something else above
    // /usr/local/bin or ~/.local/bin never stands in for them.
    const fs::path installed = program.parent_path().parent_path() / "share/parlox/contrib" / relative;
    if (fs::exists(fs::symlink_status(installed, ec))) return installed;
    // Climbs from the program's folder to the root. For /src/parlox/build/parlox it tries
    // /src/parlox/build/contrib, then /src/parlox/contrib, /src/contrib and /contrib.
    for (fs::path folder = program.parent_path();; folder = folder.parent_path()) {
        const fs::path candidate = folder / "contrib" / relative;
        // symlink_status does not follow a final link, so a link counts as found even when its
        // target is gone.
        if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
        // The root is its own parent; without this test the loop would never end.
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

// Covers the same two compositors as compositor_config_path. With the program /usr/bin/parlox,
// Sway gets "bindsym $mod+w exec /usr/bin/parlox toggle"; $mod and $mainMod are variables the
// person's config has to define.
std::optional<std::string> keybinding_line(const window::Compositor& compositor, std::string_view program) {
    if (compositor.kind == Kind::Hyprland) return "bind = $mainMod, W, exec, " + std::string(program) + " toggle";
    if (compositor.kind == Kind::Sway) return "bindsym $mod+w exec " + std::string(program) + " toggle";
    return std::nullopt;
}

std::expected<void, std::string> append_keybinding_line(const fs::path& file, std::string_view line) {
    // Appended to the file as it is; never created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("failed to open " + file.string() + ": " + os_error_text(errno));
    // The leading newline keeps the comment from being glued to a last line that has no line end.
    const std::string bytes = "\n# parlox: voice-to-text dictation\n" + std::string(line) + "\n";
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in. The value is taken before
            // close, which could replace it.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected("failed to write to " + file.string() + ": " + os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected("failed to write to " + file.string() + ": " + os_error_text(errno));
    return {};
}

std::expected<fs::path, std::string> add_keybinding(const window::Compositor& compositor, const fs::path& file,
                                                    std::string_view program) {
    // Settled before the file is touched: an unsupported compositor is refused without reading or
    // writing anything.
    const auto line = keybinding_line(compositor, program);
    if (!line) {
        return std::unexpected("parlox does not write " + compositor_name(compositor) +
                               "'s config: bind parlox toggle there yourself");
    }
    auto text = read_file_bytes(file, kCompositorConfigLimit);
    if (!text) return std::unexpected("failed to read " + file.string() + ": " + text.error().reason);
    // Finding the text is a success that writes nothing, so adding the binding again for a program
    // path ending in "parlox" leaves a single entry.
    if (text->find("parlox toggle") != std::string::npos) return file;
    if (auto appended = append_keybinding_line(file, *line); !appended) return std::unexpected(appended.error());
    return file;
}

KeybindingStatus keybinding_status(const window::Compositor& compositor, const fs::path& config_dir) {
    const auto file = compositor_config_path(compositor, config_dir);
    if (!file) return {KeybindingStatus::Kind::NotApplicable, {}};
    auto text = read_file_bytes(*file, kCompositorConfigLimit);
    // Any failed read ends here, not only a missing file.
    if (!text) return {KeybindingStatus::Kind::NoFile, *file};
    if (text->find("parlox toggle") != std::string::npos) return {KeybindingStatus::Kind::Present, *file};
    return {KeybindingStatus::Kind::Missing, *file};
}

std::string overlay_extension_contrib_name() { return "gnome-shell-extension/" + std::string(kOverlayExtensionUuid); }

fs::path overlay_extension_folder(const fs::path& data_dir) {
    return data_dir / "gnome-shell/extensions" / std::string(kOverlayExtensionUuid);
}

std::optional<fs::path> extension_source() { return find_shipped_file(overlay_extension_contrib_name()); }

// Tells only that the folder exists, not that GNOME Shell has the extension enabled.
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
    // Runs only after a complete copy, since there must be an extension to enable. Its failure
    // travels in enable_error beside the folder, so the caller can report both.
    return ExtensionInstall{folder, run("gnome-extensions", {"enable", std::string(kOverlayExtensionUuid)})};
}

}  // namespace parlox::cli::tui
