// The system checks' rows: what each probe found, worded for the person,
// with the fix space runs on it.
#include "cli/tui/screens/setup/wizard.hpp"
#include "util/env.hpp"
#include "util/xdg.hpp"

namespace parlox::cli::tui {

using namespace setup_wizard;

namespace {

using CKind = window::Compositor::Kind;
using BKind = KeybindingStatus::Kind;
using UKind = UinputAccess::Kind;
using XKind = service::UnitExecCheck::Kind;

// Turns the probe results stored in w.checks into rows of title, text and state, some carrying a
// fix to run. setup_take_checks stores a new set of results and keeps the cursor in range;
// setup_system_checks then builds the rows afresh on each call, so they follow the current wizard
// state. Each topic has its own row function, and fixes that need paths or the init system get
// them from action_for. Of the three states, the manual one marks rows that offer no fix.
constexpr std::uint8_t kOk = 0, kAttention = 1, kManual = 2;

// Shown in place of the udev rule fix when w.nixos is set, whether access was denied or the probe
// failed for another reason.
constexpr std::string_view kNixosAdvice =
    "In your NixOS configuration, set hardware.uinput.enable = true; and users.users.<name>.extraGroups = "
    "[ \"uinput\" ]; (replace <name> with your user). Run sudo nixos-rebuild switch, then log out and back in.";

// Leaves the fix unset; callers that offer one add it to the returned row.
CheckRow row(std::string label, std::string text, std::uint8_t state) {
    CheckRow r;
    r.title = std::move(label);
    r.text = std::move(text);
    r.state = state;
    return r;
}

// The request every service and extension job gets: where things are on
// this machine as the probe saw it.
SetupActionRequest action_for(const SetupScreen& w, const SystemCheckResults& c, std::uint8_t kind) {
    // Looks variables up in the wizard's environment snapshot, so the paths match the environment
    // the rest of the setup reads.
    const EnvLookup env = snapshot_lookup(w.environment);
    SetupActionRequest action;
    // As used below: 0 installs the service, 1 starts or enables it, 2 repoints its unit, 3 adds
    // the keybinding and 4 installs the GNOME extension.
    action.kind = kind;
    action.init = c.init;
    action.service_file = c.service_file;
    // Repointing must use the daemon the unit check expected. Other jobs take the daemon the probe
    // found, then the one on PATH; with neither, the field keeps its initial value.
    if (kind == 2 && c.unit.kind == XKind::RunsOther) {
        action.daemon = c.unit.expected;
    } else if (c.daemon) {
        action.daemon = *c.daemon;
    } else if (c.parloxd_on_path) {
        action.daemon = *c.parloxd_on_path;
    }
    action.compositor = c.compositor;
    action.parlox = keybinding_program(c.parlox_on_path);
    // An unresolved config or data directory becomes an empty path, so whoever runs the action
    // must be ready for one.
    action.config_dir = xdg::config_home(env).value_or(std::filesystem::path());
    action.data_dir = xdg::data_home(env).value_or(std::filesystem::path());
    return action;
}

CheckRow job_row(const SetupScreen& w, const SystemCheckResults& c, std::string label, std::string text,
                 std::uint8_t kind) {
    CheckRow r = row(std::move(label), std::move(text), kAttention);
    CheckFix fix;
    fix.kind = CheckFix::Kind::RunSetupJob;
    fix.action = action_for(w, c, kind);
    r.fix = std::move(fix);
    return r;
}

CheckRow uinput_row(const SetupScreen& w, const SystemCheckResults& c) {
    switch (c.uinput.kind) {
    case UKind::Writable: return row("uinput", "/dev/uinput can be written: parlox can type", kOk);
    case UKind::PermissionDenied: {
        if (w.nixos) return row("uinput", std::string(kNixosAdvice), kAttention);
        // Group membership is picked up at login, so access can still be denied right after the
        // rule goes in. The row then asks for a new login instead of offering the same fix again.
        if (w.udev_rule_installed) {
            return row("uinput", "the rule is in: log out and back in for the input group", kAttention);
        }
        CheckRow r = row("uinput",
                         "permission denied: space installs the udev rule and joins the input group (sudo asks "
                         "for your password)",
                         kAttention);
        CheckFix fix;
        fix.kind = CheckFix::Kind::InstallUdevRule;
        r.fix = std::move(fix);
        // Marks the fix as one that will ask for a password through sudo.
        r.runs_sudo = true;
        return r;
    }
    case UKind::Failed: break;
    }
    if (w.nixos) return row("uinput", std::string(kNixosAdvice), kAttention);
    return row("uinput", c.uinput.message, kManual);
}

// Checks for an init system first, since without one no service job can run. A unit running
// another program is reported next, even if it is active; only then does it matter whether the
// service is running or enabled.
CheckRow service_row(const SetupScreen& w, const SystemCheckResults& c, bool manual_daemon) {
    if (c.init == service::InitSystem::None) {
        return row("service", "neither systemd nor OpenRC: start parloxd & from your session", kManual);
    }
    const std::string daemon = c.daemon ? home_shortened(w, *c.daemon) : std::string("parloxd");
    switch (c.unit.kind) {
    case XKind::NotInstalled:
        return job_row(w, c, "service",
                       "not installed: space installs the " +
                           std::string(c.init == service::InitSystem::Systemd ? "systemd" : "OpenRC") +
                           " service and starts it",
                       0);
    case XKind::RunsOther:
        return job_row(w, c, "service",
                       "runs " + c.unit.runs + ", not " + home_shortened(w, c.unit.expected) + ": space repoints it",
                       2);
    case XKind::Fine:
        if (c.active) return row("service", "running " + daemon, kOk);
        break;
    // An unreadable unit counts as fine while it is running. If it is stopped, the row still
    // offers to start it, with a note that its ExecStart is not changed.
    case XKind::CannotTell:
        if (c.active) {
            return row("service", "running; setup cannot read what its unit runs, so it leaves the unit as it is",
                       kOk);
        }
        break;
    }
    // Reached only when the service is not active. An enabled unit needs just a start; one that is
    // not enabled gets both through the same job.
    std::string text = c.enabled ? "installed, not running: space starts it"
                                 : "installed, not enabled: space enables and starts it";
    if (c.unit.kind == XKind::CannotTell) text += " (its ExecStart is left as it is)";
    if (manual_daemon) text += "; a parloxd started by hand runs now, so stop it first (pkill parloxd)";
    return job_row(w, c, "service", std::move(text), 1);
}

CheckRow keybinding_row(const SetupScreen& w, const SystemCheckResults& c) {
    if (c.compositor.kind == CKind::None) {
        return row("keybinding", "no compositor found: bind parlox toggle in yours", kManual);
    }
    // A missing probe result is treated as a default-constructed status, so the switch below still
    // has a kind to work on.
    const KeybindingStatus status = c.keybinding.value_or(KeybindingStatus{});
    const std::string file = home_shortened(w, status.path);
    switch (status.kind) {
    case BKind::Present: return row("keybinding", file + " binds parlox toggle", kOk);
    case BKind::Missing: {
        const std::string key = c.compositor.kind == CKind::Sway ? "Mod+W" : "Super+W";
        CheckRow r = row("keybinding", file + " binds no parlox toggle: space adds " + key, kAttention);
        // The fix is attached only if a line can be written for this compositor; otherwise the row
        // shows without one. The line and the file are stored twice, in the fix itself and in
        // action.inputs, where the line comes first and the path second.
        if (auto line = keybinding_line(c.compositor, keybinding_program(c.parlox_on_path))) {
            CheckFix fix;
            fix.kind = CheckFix::Kind::AppendKeybinding;
            fix.action = action_for(w, c, 3);
            fix.lines = {*line};
            fix.file = status.path;
            fix.action.inputs = {*line, status.path.string()};
            r.fix = std::move(fix);
        }
        return r;
    }
    case BKind::NoFile:
        // With no file to append to, the row only shows the line to add, using the plain program
        // name instead of the path found.
        return row("keybinding", "no " + file + ": add " + keybinding_line(c.compositor, "parlox").value_or(""),
                   kManual);
    case BKind::NotApplicable: break;
    }
    return row("keybinding", "bind parlox toggle in " + compositor_name(c.compositor) + "'s keyboard shortcuts",
               kManual);
}

}  // namespace

// Gives the program text for the binding line. A path is used only if it consists of letters,
// digits and "/._+-", so it needs no quoting: "/usr/bin/parlox" is kept, while "/opt/my
// apps/parlox" falls back to "parlox" because of the space.
std::string keybinding_program(const std::optional<std::filesystem::path>& parlox) {
    if (!parlox || parlox->empty()) return "parlox";
    const std::string text = parlox->string();
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '+' || c == '-';
        if (!plain) return "parlox";
    }
    return text;
}

std::vector<CheckRow> setup_system_checks(const SetupScreen& w, bool manual_daemon) {
    if (!w.checks) return {};
    const SystemCheckResults& c = *w.checks;
    std::vector<CheckRow> rows{uinput_row(w, c), service_row(w, c, manual_daemon), keybinding_row(w, c)};
    // The value is optional: unset adds no row, true adds a finished one and false adds one with
    // the install job. The list therefore has three or four rows once results are in.
    if (c.extension_installed) {
        if (*c.extension_installed) {
            rows.push_back(row("GNOME ext.", "the overlay's GNOME Shell extension is installed", kOk));
        } else {
            rows.push_back(job_row(w, c, "GNOME ext.", "GNOME draws the overlay with an extension: space installs it", 4));
        }
    }
    return rows;
}

void setup_take_checks(SetupScreen& w, SystemCheckResults results) {
    w.checks = std::move(results);
    w.checks_received = true;
    // The results must be stored before counting, because the count is taken from w.checks. With
    // three rows a cursor at 3 moves back to 2; the zero case keeps n - 1 from wrapping around.
    const std::size_t n = setup_check_count(w);
    w.checks_cursor = n == 0 ? 0 : std::min(w.checks_cursor, n - 1);
}

// Builds all the rows just to count them. Leaving out manual_daemon is fine here, as it changes
// only the service row's text and not the number of rows.
std::size_t setup_check_count(const SetupScreen& w) { return setup_system_checks(w).size(); }

}  // namespace parlox::cli::tui
