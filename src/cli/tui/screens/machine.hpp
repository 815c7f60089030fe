// The setup wizard's work on the machine: can /dev/uinput be written, enabling
// the user service, the compositor's dictation keybinding, the GNOME Shell
// overlay extension, and the files shipped in contrib/. Plain blocking
// functions; the interface's setup jobs run them on their threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_manager.hpp"
#include "util/file_bytes.hpp"
#include "window/compositor.hpp"

namespace parlox::cli::tui {

// Runs a program with its arguments and waits: none on success, else one line
// that says what went wrong (it names the command line).
using RunCommand = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;

// Whether a device can be opened for writing.
struct UinputAccess {
    enum class Kind : std::uint8_t { Writable, PermissionDenied, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // Failed: "cannot open <path>: <reason>"
    friend bool operator==(const UinputAccess&, const UinputAccess&) = default;
};
UinputAccess probe_device_write(const std::filesystem::path& device);
UinputAccess uinput_writable();  // of /dev/uinput
inline UinputAccess uinput_access() { return uinput_writable(); }

// The file system gives metadata for it, links followed.
bool path_exists(const std::filesystem::path& path);
bool is_nixos();  // /etc/NIXOS exists

// The commands that give `user` access to /dev/uinput through sudo: the udev
// rule copied from `rule_file` (else echoed into place), udev reloaded and
// triggered, the user added to the input group. None on NixOS. A name that
// is empty, starts with "-" or is not a user name is refused.
std::expected<std::vector<std::vector<std::string>>, std::string> uinput_fix_commands(
    const std::optional<std::filesystem::path>& rule_file, std::string_view user, bool nixos = is_nixos());
// The rule's two lines.
extern const std::string_view kUinputRule;

// Enables and starts the user service; a failure names the command to type.
std::expected<void, std::string> enable_service(service::InitSystem init, const RunCommand& run);

// `<relative>` among the files an installed parlox ships
// (`<its folder>/../share/parlox/contrib/`), else `contrib/<relative>` in the
// running program's folder or one above it (a clone or a build). Never the
// current folder: a contrib/ wherever setup runs must not reach sudo or
// GNOME Shell.
std::optional<std::filesystem::path> find_shipped_file(std::string_view relative);
inline std::optional<std::filesystem::path> find_contrib(std::string_view relative) {
    return find_shipped_file(relative);
}

// "Hyprland", "Sway", "GNOME", or another desktop's own name.
std::string compositor_name(const window::Compositor& compositor);
// hypr/hyprland.conf or sway/config in the configuration folder; none for
// other compositors.
std::optional<std::filesystem::path> compositor_config_path(const window::Compositor& compositor,
                                                            const std::filesystem::path& config_dir);
// A compositor's config, read to look for the binding (links followed: such
// files often live in a dotfiles repository).
inline constexpr ReadLimit kCompositorConfigLimit{std::uint64_t{4} << 20, LinkRule::Follow};
std::optional<std::string> keybinding_line(const window::Compositor& compositor, std::string_view program);
// Appends the binding unless the file already holds "parlox toggle"; the file
// is never created. The path, or why not.
std::expected<std::filesystem::path, std::string> add_keybinding(const window::Compositor& compositor,
                                                                 const std::filesystem::path& file,
                                                                 std::string_view program);
// Appends the comment line and `line` to an existing file; the file is
// never created. Used once the person agreed to the line shown.
std::expected<void, std::string> append_keybinding_line(const std::filesystem::path& file, std::string_view line);
struct KeybindingStatus {
    enum class Kind : std::uint8_t { Present, Missing, NoFile, NotApplicable };
    Kind kind = Kind::NotApplicable;
    std::filesystem::path path;
    friend bool operator==(const KeybindingStatus&, const KeybindingStatus&) = default;
};
KeybindingStatus keybinding_status(const window::Compositor& compositor, const std::filesystem::path& config_dir);

// The overlay extension's identifier; its folder is named after it.
inline constexpr std::string_view kOverlayExtensionUuid = "parlox-overlay@parlox";
// Where the extension's source is shipped, relative to contrib/.
std::string overlay_extension_contrib_name();
// gnome-shell/extensions/<uuid> in the data folder.
std::filesystem::path overlay_extension_folder(const std::filesystem::path& data_dir);
bool extension_installed(const std::filesystem::path& data_dir);
// The extension's folder under contrib/, when this program runs from a clone
// or a build of the project.
std::optional<std::filesystem::path> extension_source();
struct ExtensionInstall {
    std::filesystem::path folder;
    std::optional<std::string> enable_error;  // none: enabled
};
// Copies the extension's tree into the data folder and enables it; a failed
// enable is an outcome, not an error.
std::expected<ExtensionInstall, std::string> install_extension(const std::optional<std::filesystem::path>& source,
                                                               const std::filesystem::path& data_dir,
                                                               const RunCommand& run);

}  // namespace parlox::cli::tui
