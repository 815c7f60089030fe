// The setup wizard's jobs on the machine: the system checks, which only look,
// and the setup action, which installs, enables or repoints the user service,
// appends the keybinding or installs the overlay extension.
#include <map>

#include "cli/tui/screens/machine.hpp"
#include "cli/tui/worker.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/file_bytes.hpp"

namespace parlox::cli::tui {
namespace fs = std::filesystem;
using service::InitSystem;

namespace {

// Passes on only the number and drops the error category, so the code must hold an errno value, as
// the system errors of std::filesystem do on Linux.
std::string reason_of(const std::error_code& ec) { return os_error_text(ec.value()); }

// The shipped unit, script and tunables are a few KiB.
constexpr ReadLimit kShippedFileLimit{1 << 20, LinkRule::Follow};

// Serves the early exits of both install_service_files and worker_setup_action, which share this
// return type.
std::expected<std::vector<std::string>, std::string> failed(std::string text) {
    return std::unexpected(std::move(text));
}

// The OpenRC tunables go in only when the user has none: they may hold keys,
// so they end private. Every failure here is only a note.
std::vector<std::string> install_tunables(const fs::path& folder, const ServiceFiles& files) {
    const fs::path target = folder / "parlox";
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link at the target counts as the
    // user's file too and is left alone. Following the link would report that nothing is there.
    // The empty list means there is nothing to tell.
    if (fs::exists(fs::symlink_status(target, ec))) return {};
    const auto shipped = files.find_shipped("openrc/parlox.confd");
    if (!shipped) return {};
    fs::create_directories(folder, ec);
    if (ec) return {"could not create " + folder.string() + ": " + reason_of(ec)};
    auto bytes = read_file_bytes(*shipped, kShippedFileLimit);
    if (!bytes) return {"could not install conf.d tunables: " + bytes.error().reason};
    // Written private from its first byte (the temporary file is 0600).
    if (auto written = write_atomic(target, *bytes); !written) {
        return {"could not install conf.d tunables: " + reason_of(written.error())};
    }
    fs::permissions(target, fs::perms(0600), ec);  // already so; a failure changes nothing
    return {"installed tunables to " + target.string()};
}

}  // namespace

SystemCheckResults worker_system_checks(const SystemCheckRequest& what, const EnvSnapshot& env,
                                        const SystemProbes& probes) {
    SystemCheckResults report;
    // The init system is asked for first because four of the probes below take it as their
    // argument.
    report.init = probes.init_system();
    report.uinput = probes.uinput_writable();
    report.unit = probes.find_daemon_binary(report.init);
    report.service_file = probes.service_file_path(report.init);
    report.enabled = probes.service_is_enabled(report.init);
    report.active = probes.service_is_active(report.init);
    // Also the fall-back for report.daemon below. When the unit runs some other binary and the
    // check names the expected one, say /usr/bin/parloxd, that path wins over the one found here.
    report.parloxd_on_path = probes.parloxd_on_path();
    report.parlox_on_path = probes.parlox_on_path();
    // The parloxd a new or repointed service starts.
    report.daemon = report.unit.kind == service::UnitExecCheck::Kind::RunsOther && !report.unit.expected.empty()
                        ? std::optional<fs::path>(report.unit.expected)
                        : report.parloxd_on_path;
    // Detection reads the snapshot passed in, not the live environment of the process.
    report.compositor = window::detect_compositor(std::map<std::string, std::string>(env.begin(), env.end()));
    using Kind = window::Compositor::Kind;
    // Without a compositor, or when the request does not ask, the field keeps its default, which
    // then does not mean that a config was looked at.
    if (report.compositor.kind != Kind::None && what.keybinding) {
        report.keybinding = keybinding_status(report.compositor, what.config_dir);
    }
    if (what.extension && report.compositor.kind == Kind::Gnome) {
        report.extension_installed = extension_installed(what.data_dir);
    }
    return report;
}

// Writes the service file from one of three sources. With no shipped file the text is generated
// around the daemon's path; a shipped systemd unit is repointed to the daemon; a shipped OpenRC
// script is copied byte for byte, so `daemon` plays no part there. The returned lines are notes
// for the person, often none. Enabling the service is left to the caller.
std::expected<std::vector<std::string>, std::string> install_service_files(
    InitSystem init, const fs::path& service_file, const fs::path& daemon,
    const std::optional<fs::path>& tunables_dir, const ServiceFiles& files) {
    // Past this check everything that is not systemd is handled as OpenRC, so a further InitSystem
    // value would need its own branch before it gets here.
    if (init == InitSystem::None) return failed("no service manager to write a service for");
    const bool systemd = init == InitSystem::Systemd;
    const fs::path folder = service_file.parent_path();
    std::error_code ec;
    // A folder that already exists is not an error, so installing a second time passes this step.
    fs::create_directories(folder, ec);
    if (ec) return failed("failed to create " + folder.string() + ": " + reason_of(ec));

    // Every file goes in through a temporary file and a rename: a crash
    // leaves the old service whole.
    const auto shipped = files.find_shipped(systemd ? "parlox.service" : "openrc/parlox.initd");
    if (!shipped) {
        auto text = files.text(init, daemon);
        if (!text) return failed(text.error());
        if (auto written = write_atomic(service_file, *text); !written) {
            return failed("failed to write service file: " + reason_of(written.error()));
        }
    } else if (systemd) {
        // The new text is complete in memory before anything is written: a failed read or repoint
        // leaves the present service file as it was.
        auto unit = read_file_bytes(*shipped, kShippedFileLimit);
        if (!unit) return failed("failed to read service file: " + unit.error().reason);
        auto text = files.repoint_text(*unit, daemon);
        if (!text) return failed(text.error());
        if (auto written = write_atomic(service_file, *text); !written) {
            return failed("failed to write service file: " + reason_of(written.error()));
        }
    } else {
        auto script = read_file_bytes(*shipped, kShippedFileLimit);
        if (!script) return failed("failed to copy service file: " + script.error().reason);
        if (auto written = write_atomic(service_file, *script); !written) {
            return failed("failed to copy service file: " + reason_of(written.error()));
        }
    }
    // A unit is read by systemd, not executed, so it needs neither the execute bit nor the conf.d
    // tunables below.
    if (systemd) return std::vector<std::string>{};

    // OpenRC runs the script as a program. The mode is set after the write because the file that
    // was renamed into place began private, without an execute bit.
    fs::permissions(service_file, fs::perms(0755), ec);
    if (ec) return failed("failed to make init script executable: " + reason_of(ec));
    // Without a tunables folder the install still counts as done; only the conf.d step is left
    // out.
    if (!tunables_dir) return std::vector<std::string>{};
    return install_tunables(*tunables_dir, files);
}

// Runs one step, picked by action.kind: 0 installs and enables, 1 only enables, 2 repoints, 3 adds
// the keybinding, 4 installs the overlay extension. Success gives the lines to show. The first
// failure ends the action with its text, and earlier steps are not undone: in kind 0 a failed
// enable leaves the written service file in place.
std::expected<std::vector<std::string>, std::string> worker_setup_action(const SetupActionRequest& action,
                                                                         const ServiceFiles& files,
                                                                         const RunCommand& run) {
    using Kind = window::Compositor::Kind;
    switch (action.kind) {
    case 0: {
        // The path is optional and is dereferenced below, so this check has to come first.
        if (!action.service_file) return failed("no folder to install the service into");
        auto notes = install_service_files(action.init, *action.service_file, action.daemon,
                                           action.config_dir / "rc/conf.d", files);
        if (!notes) return notes;
        std::vector<std::string> lines{"installed the service at " + action.service_file->string()};
        lines.insert(lines.end(), notes->begin(), notes->end());
        // Enabling comes last since it also starts the service: the script and its tunables must
        // be on disk by then.
        if (auto enabled = enable_service(action.init, run); !enabled) return failed(enabled.error());
        lines.push_back("enabled and started it");
        return lines;
    }
    case 1: {
        if (auto enabled = enable_service(action.init, run); !enabled) return failed(enabled.error());
        return std::vector<std::string>{"enabled and started the service"};
    }
    case 2: {
        if (!action.service_file) return failed("no folder to install the service into");
        // Unlike repoint_text, which the install uses and which only returns text, this call gets
        // the file's path and the command runner.
        if (auto repointed = files.repoint(*action.service_file, action.daemon, run); !repointed) {
            return failed(repointed.error());
        }
        return std::vector<std::string>{"repointed the service at " + action.daemon.string()};
    }
    case 3: {
        // Both ways of adding the binding end in this message. The flag picks the key's name and
        // the reload advice together, so the two always match: true gives Super+W with hyprctl
        // reload, false gives Mod+W with Sway's own shortcut.
        const auto added_words = [](bool hyprland, const fs::path& file) {
            return std::vector<std::string>{
                "added " + std::string(hyprland ? "Super+W" : "Mod+W") + " to " + file.string() + ". " +
                (hyprland ? "Hyprland does not reload by itself: run hyprctl reload to use it."
                          : "Reload Sway (Mod+Shift+C) to use it.")};
        };
        // Exactly two inputs are the line and its file, in that order. With any other count the
        // file is worked out from the compositor further down.
        if (action.inputs.size() == 2) {
            // The line the person agreed to, into the file it was shown with.
            const fs::path file = action.inputs[1];
            auto text = read_file_bytes(file, kCompositorConfigLimit);
            if (!text) return failed("failed to read " + file.string() + ": " + text.error().reason);
            // The file is read again right before the write. If it already mentions the toggle
            // command nothing is appended, so running the action twice does not bind the key
            // twice.
            if (text->find("parlox toggle") == std::string::npos) {
                if (auto appended = append_keybinding_line(file, action.inputs[0]); !appended) {
                    return failed(appended.error());
                }
            }
            // Only the path is known here, so the file's name decides the wording: hyprland.conf
            // gives Hyprland's, another name such as config gives Sway's.
            return added_words(file.filename() == "hyprland.conf", file);
        }
        if (!action.compositor || action.compositor->kind == Kind::None) return failed("no compositor found");
        const window::Compositor& compositor = *action.compositor;
        const auto file = compositor_config_path(compositor, action.config_dir);
        // An empty path marks a compositor whose config is left alone, and the person is told
        // which one it is.
        if (!file) return failed("parlox does not write " + compositor_name(compositor) + "'s config");
        auto added = add_keybinding(compositor, *file, action.parlox);
        if (!added) return failed(added.error());
        return added_words(compositor.kind == Kind::Hyprland, *added);
    }
    case 4: {
        auto installed = install_extension(files.find_shipped(overlay_extension_contrib_name()), action.data_dir, run);
        if (!installed) return failed(installed.error());
        const std::string folder = installed->folder.string();
        // A failed enable is not an error of the action: the files are in place, so the person
        // gets the command to finish by hand.
        if (!installed->enable_error) {
            return std::vector<std::string>{"installed and enabled the extension at " + folder +
                                            "; log out and back in if it does not show"};
        }
        return std::vector<std::string>{"installed the extension at " + folder + ", but enabling it failed (" +
                                        *installed->enable_error + "): run gnome-extensions enable " +
                                        std::string(kOverlayExtensionUuid)};
    }
    // A kind outside 0 to 4, say 7, ends in the error below with its number.
    default: break;
    }
    return failed("unknown setup action " + std::to_string(action.kind));
}

}  // namespace parlox::cli::tui
