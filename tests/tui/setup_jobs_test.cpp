// The setup wizard's jobs on the machine, in temporary XDG and contrib/
// trees: the system checks with fake probes, the setup actions with a
// recording command runner, and the service files written in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "build_paths.hpp"
#include "cli/tui/launcher.hpp"
#include "cli/tui/results.hpp"
#include "cli/tui/worker.hpp"
#include "cli/model_files.hpp"
#include "cli/tui_jobs.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tts_backend.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"
#include "support/unknown_user.hpp"

using namespace parlox;
using namespace parlox::cli::tui;
using namespace std::chrono_literals;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;
using service::InitSystem;
using Kind = window::Compositor::Kind;
using parlox::service::UnitExecCheck;
using Flag = std::shared_ptr<std::atomic<bool>>;

namespace {

// Missing parent folders are made first, so a test can place a file deep in a tree in one call;
// folders that already exist are no error.
void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// The mask keeps only the nine rwx bits, so a set-user-ID, set-group-ID or sticky bit would not
// show in a comparison. A symbolic link is followed to its target.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777; }

// The command runner: records every command line, fails those whose program
// and first distinct argument are listed.
struct Runner {
    // Program and arguments are joined with single spaces, so the boundaries between arguments are
    // lost: an argument with a space in it reads like two.
    std::vector<std::string> calls;
    // The key must equal the whole joined line, program and all arguments; a line that only begins
    // with it still succeeds.
    std::map<std::string, std::string> failing;  // command line -> its failure
    // Returns a callable that records into this object through its pointer, so the Runner has to
    // stay in place and outlive whatever holds the callable. An empty optional stands for success,
    // a string for the command's failure text.
    RunCommand run() {
        return [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
            std::string line = program;
            for (const auto& a : args) line += " " + a;
            calls.push_back(line);
            if (auto found = failing.find(line); found != failing.end()) return found->second;
            return std::nullopt;
        };
    }
};

// A machine in a temporary folder: config and data folders, and a contrib/
// tree the shipped-file lookup searches.
struct Machine {
    // Declared before the paths because their initialisers use it; members are initialised in the
    // order of declaration.
    TempDir dir;
    fs::path config = dir / "config";
    // The constructor makes the config and contrib folders but not this one, so an action that
    // writes below it has to create the whole path itself.
    fs::path data = dir / "data";
    fs::path contrib = dir / "contrib";
    // Starts from the hooks the command line itself uses. The constructor replaces the
    // shipped-file lookup alone, so the tests run the other hooks as they are.
    ServiceFiles files = cli::tui_service_files();
    Machine() {
        fs::create_directories(config);
        fs::create_directories(contrib);
        // The lookup captures this object's address, so a Machine must not be moved or copied
        // while its hooks are in use. The status of the link itself is asked for, so a dangling
        // symbolic link in contrib/ still counts as found.
        files.find_shipped = [this](std::string_view relative) -> std::optional<fs::path> {
            const fs::path p = contrib / relative;
            if (fs::exists(fs::symlink_status(p))) return p;
            return std::nullopt;
        };
    }
    // Builds a request whose paths all lie in the temporary tree. The kinds as the tests use them:
    // 0 installs and enables the service, 1 enables it, 2 repoints it, 3 adds the keybinding, 4
    // installs the extension.
    SetupActionRequest request(std::uint8_t kind, InitSystem init = InitSystem::Systemd) const {
        SetupActionRequest r;
        r.kind = kind;
        r.init = init;
        // Without a service manager the request still carries the systemd path, so a refusal for
        // InitSystem::None comes from the manager and not from a missing path.
        r.service_file = init == InitSystem::OpenRc ? config / "rc/init.d/parlox" : config / "systemd/user/parlox.service";
        // The space in the folder name is deliberate test data: it makes a daemon path written
        // without quotes show up as a wrong unit file.
        r.daemon = "/opt/parlox bin/parloxd";
        r.config_dir = config;
        r.data_dir = data;
        return r;
    }
};

// A launcher's parts whose status monitor finds no daemon and waits for its
// channel to close.
LauncherParts quiet_parts() {
    // Both queries fail at once and contact no daemon, so a launcher built from these parts does
    // not depend on what runs on the machine.
    LauncherParts parts;
    parts.daemon.query_info = [](const fs::path&, std::chrono::milliseconds)
        -> std::expected<DaemonInfoReply, DaemonFailure> { return std::unexpected(DaemonFailure{}); };
    parts.daemon.query_status = [](const fs::path&, std::chrono::milliseconds)
        -> std::expected<ipc::ActivityState, DaemonFailure> { return std::unexpected(DaemonFailure{}); };
    // The interval the monitor asks for is ignored and ten seconds are used instead, which keeps
    // status events rare while a test drains the channel.
    parts.wait = [](const WakeUp& wake, std::chrono::milliseconds) { return wake.wait_for(10s); };
    return parts;
}

// Flattens a result to one string so that success and failure compare with the same EXPECT_EQ.
// Each step ends in a newline, an error gets the prefix "error: ", and a success without steps
// gives the empty string.
std::string lines_of(const std::expected<std::vector<std::string>, std::string>& result) {
    if (!result) return "error: " + result.error();
    std::string out;
    for (const auto& line : *result) out += line + "\n";
    return out;
}

}  // namespace

// Each block gets its own Machine, so a file left by one case cannot be found by the next. The
// arguments are the manager, the service file, the daemon, an optional folder for the tunables,
// and the hooks.
TEST(InstallServiceFiles, WritesRepointsOrCopiesTheServiceFile) {
    {
        Machine m;
        EXPECT_EQ(lines_of(install_service_files(InitSystem::None, m.config / "x", "/p", std::nullopt, m.files)),
                  "error: no service manager to write a service for");
    }
    {
        // Nothing shipped: the unit is made, with the quoted daemon.
        Machine m;
        const fs::path unit = m.config / "systemd/user/parlox.service";
        // The expected empty string means success with nothing to tell: the list of notes is
        // empty, and a failure would have begun with "error: ".
        EXPECT_EQ(lines_of(install_service_files(InitSystem::Systemd, unit, "/opt/parlox bin/parloxd", std::nullopt,
                                                 m.files)),
                  "");
        EXPECT_NE(read_file(unit).find("ExecStart=\"/opt/parlox bin/parloxd\"\n"), std::string::npos);
        // Counts the entries of the unit's folder. Exactly one means that writing the unit left no
        // temporary file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
    }
    {
        // A shipped unit keeps its own lines and is pointed at this parloxd.
        Machine m;
        // Carriage returns, the leading "-" and the --verbose argument are there to be carried
        // through: the line endings come out as plain newlines, while the prefix and the argument
        // survive around the replaced program.
        put(m.contrib / "parlox.service", "[Service]\r\nExecStart=-/usr/bin/parloxd --verbose\r\nNice=5\n");
        const fs::path unit = m.config / "systemd/user/parlox.service";
        // An older unit is already in place. The result below holds nothing of it, so the install
        // starts from the shipped file and overwrites the installed one.
        put(unit, "old unit\n");
        ASSERT_TRUE(install_service_files(InitSystem::Systemd, unit, "/opt/parloxd", std::nullopt, m.files));
        // The new path is quoted although it has no space in it.
        EXPECT_EQ(read_file(unit), "[Service]\nExecStart=-\"/opt/parloxd\" --verbose\nNice=5\n");
    }
    {
        // OpenRC: the script copied and made executable; new tunables go in
        // private, with their note.
        Machine m;
        put(m.contrib / "openrc/parlox.initd", "#!/sbin/openrc-run\n");
        put(m.contrib / "openrc/parlox.confd", "PARLOX_GROQ_API_KEY=\n");
        const fs::path script = m.config / "rc/init.d/parlox";
        const fs::path tunables = m.config / "rc/conf.d";
        // The tunables argument is a folder, and the file inside it takes the name "parlox". The
        // note names that file; copying the script itself produces no note.
        EXPECT_EQ(lines_of(install_service_files(InitSystem::OpenRc, script, "/p", tunables, m.files)),
                  "installed tunables to " + (tunables / "parlox").string() + "\n");
        EXPECT_EQ(read_file(script), "#!/sbin/openrc-run\n");
        EXPECT_EQ(mode_of(script), 0755u);
        EXPECT_EQ(read_file(tunables / "parlox"), "PARLOX_GROQ_API_KEY=\n");
        // The file has a line for an API key, so other users must not be able to read it. The
        // shipped file's own mode is not carried over.
        EXPECT_EQ(mode_of(tunables / "parlox"), 0600u);
        // The user's tunables stay as they are, and no note.
        put(tunables / "parlox", "PARLOX_GROQ_API_KEY=mine\n");
        ::chmod((tunables / "parlox").c_str(), 0640);
        // The second install runs over a script that already exists and must still succeed. The
        // mode was set to 0640 beforehand so that a reset to 0600 would be noticed as well as
        // changed text.
        EXPECT_EQ(lines_of(install_service_files(InitSystem::OpenRc, script, "/p", tunables, m.files)), "");
        EXPECT_EQ(read_file(tunables / "parlox"), "PARLOX_GROQ_API_KEY=mine\n");
        EXPECT_EQ(mode_of(tunables / "parlox"), 0640u);
    }
    {
        // No script shipped: it is made; no tunables shipped: no note.
        Machine m;
        const fs::path script = m.config / "rc/init.d/parlox";
        EXPECT_EQ(lines_of(install_service_files(InitSystem::OpenRc, script, "/o'p/parloxd", m.config / "rc/conf.d",
                                                 m.files)),
                  "");
        // A single quote cannot stand inside a single-quoted shell string, so it is written as
        // close, escaped quote, reopen: /o'p/parloxd becomes '/o'\''p/parloxd'.
        EXPECT_NE(read_file(script).find("command='/o'\\''p/parloxd'\n"), std::string::npos);
        // With no tunables to copy, not even their folder is created.
        EXPECT_FALSE(fs::exists(m.config / "rc/conf.d"));
    }
    {
        // A folder that cannot be made, and a daemon path that cannot be
        // written into the unit.
        Machine m;
        // A regular file stands where a folder is needed, so creating systemd/user below it fails
        // for every user, root included.
        put(m.config / "systemd", "a file");
        const auto blocked = install_service_files(InitSystem::Systemd, m.config / "systemd/user/parlox.service", "/p",
                                                   std::nullopt, m.files);
        ASSERT_FALSE(blocked);
        // Only the start of the message is compared, because the text after the colon comes from
        // the system.
        EXPECT_TRUE(blocked.error().starts_with("failed to create " + (m.config / "systemd/user").string() + ": "))
            << blocked.error();
        // A newline in the path would end the ExecStart line and begin another one in the unit, so
        // the path is refused.
        const auto bad = install_service_files(InitSystem::Systemd, m.config / "u/parlox.service", "/p\nx", std::nullopt,
                                               m.files);
        ASSERT_FALSE(bad);
        EXPECT_NE(bad.error().find("control characters"), std::string::npos);
        // The check comes before the write, so a refused path leaves no half-made unit behind.
        EXPECT_FALSE(fs::exists(m.config / "u/parlox.service"));
    }
}

// Runs the service actions from a table: each case sends one request through the recording runner,
// then compares the flattened result and the exact sequence of commands. The repoint that needs an
// installed unit follows separately.
TEST(SetupAction, ServiceInstallEnableAndRepoint) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        InitSystem init;
        // When false, the request's service file is cleared before the call, as on a machine where
        // no folder for it was found.
        bool path;
        std::map<std::string, std::string> failing;
        std::string want;  // "{unit}" stands for the service file
        // Compared as a whole, in order, so an extra, missing or swapped command fails the case;
        // an empty list means nothing may be run.
        std::vector<std::string> calls;
    };
    // Serves both as the command expected in the calls and as the hint in the error text, so what
    // the user is told to type is the same line that failed.
    const std::string enable = "systemctl --user enable --now parlox.service";
    const std::string rc_add = "rc-update --user add parlox default";
    // Not all failures weigh the same. A failing daemon-reload is passed over and the enable still
    // runs, while a failing rc-update stops the sequence: the calls then hold that one command,
    // and the error names both commands joined with "&&".
    const std::vector<Case> cases = {
        {"install", 0, InitSystem::Systemd, true, {},
         "installed the service at {unit}\nenabled and started it\n",
         {"systemctl --user daemon-reload", enable}},
        {"install without a folder", 0, InitSystem::Systemd, false, {}, "error: no folder to install the service into", {}},
        {"install without a manager", 0, InitSystem::None, true, {}, "error: no service manager to write a service for",
         {}},
        {"install, the enable fails: its error alone", 0, InitSystem::Systemd, true, {{enable, "boom"}},
         "error: boom; you can do it by hand: " + enable, {"systemctl --user daemon-reload", enable}},
        {"a failing daemon-reload does not stop the enable", 1, InitSystem::Systemd, true,
         {{"systemctl --user daemon-reload", "no bus"}}, "enabled and started the service\n",
         {"systemctl --user daemon-reload", enable}},
        {"OpenRC: rc-service only after rc-update", 1, InitSystem::OpenRc, true, {{rc_add, "nope"}},
         "error: nope; you can do it by hand: " + rc_add + " && rc-service --user parlox start", {rc_add}},
        {"OpenRC enable", 1, InitSystem::OpenRc, true, {}, "enabled and started the service\n",
         {rc_add, "rc-service --user parlox start"}},
        {"no manager to enable", 1, InitSystem::None, true, {}, "error: no service manager; you can do it by hand: parloxd &",
         {}},
        {"repoint without a folder", 2, InitSystem::Systemd, false, {}, "error: no folder to install the service into",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        // Each case gets a fresh runner with no recorded calls and its own table of failures.
        Runner runner{.failing = c.failing};
        SetupActionRequest request = m.request(c.kind, c.init);
        if (!c.path) request.service_file.reset();
        const auto result = worker_setup_action(request, m.files, runner.run());
        std::string want = c.want;
        // Six is the length of "{unit}". The path is there to be read because the one case with
        // the placeholder also keeps its service file.
        if (auto at = want.find("{unit}"); at != std::string::npos) want.replace(at, 6, request.service_file->string());
        EXPECT_EQ(lines_of(result), want);
        EXPECT_EQ(runner.calls, c.calls);
        // A failed enable after the install leaves the file in place.
        if (c.kind == 0 && c.path && c.init != InitSystem::None) {
            // The enable runs after the file is written and its failure undoes nothing, so the
            // user can follow the hint in the error without installing again.
            EXPECT_TRUE(fs::exists(*request.service_file));
        }
    }

    // A repoint rewrites the installed unit and reloads the manager.
    Machine m;
    const SetupActionRequest request = m.request(2);
    // contrib/ is empty here, so the rewrite has to work on the unit already installed. Its other
    // line stays and just the program in ExecStart changes.
    put(*request.service_file, "[Service]\nExecStart=/usr/bin/parloxd\n");
    Runner runner;
    // The message shows the daemon's path plain, while the unit holds it in quotes.
    EXPECT_EQ(lines_of(worker_setup_action(request, m.files, runner.run())),
              "repointed the service at /opt/parlox bin/parloxd\n");
    EXPECT_EQ(read_file(*request.service_file), "[Service]\nExecStart=\"/opt/parlox bin/parloxd\"\n");
    // The manager has to read the changed unit again, but a repoint neither enables nor starts the
    // service.
    EXPECT_EQ(runner.calls, std::vector<std::string>{"systemctl --user daemon-reload"});
}

TEST(SetupAction, CompositorKeybinding) {
    Machine m;
    Runner runner;
    // Every call builds a new request of kind 3 against the same Machine, so the config files
    // written by one call are what the next one finds.
    auto bind = [&](std::optional<window::Compositor> compositor) {
        SetupActionRequest request = m.request(3);
        request.compositor = std::move(compositor);
        return lines_of(worker_setup_action(request, m.files, runner.run()));
    };
    EXPECT_EQ(bind(std::nullopt), "error: no compositor found");
    // A compositor of kind None is answered just like an absent one.
    EXPECT_EQ(bind(window::Compositor{Kind::None, {}}), "error: no compositor found");
    EXPECT_EQ(bind(window::Compositor{Kind::Gnome, {}}), "error: parlox does not write GNOME's config");
    // For a compositor without a kind of its own the message uses the name that was detected.
    EXPECT_EQ(bind(window::Compositor{Kind::Other, "kde"}), "error: parlox does not write kde's config");

    // Sway without its file: reported, and nothing is created.
    const fs::path sway = m.config / "sway/config";
    // The file is read before anything is written, so a missing config stops the action. Creating
    // one could hide the configuration Sway would otherwise fall back to.
    EXPECT_EQ(bind(window::Compositor{Kind::Sway, {}}),
              "error: failed to read " + sway.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(sway));

    put(sway, "set $mod Mod4\n");
    const std::string added = "added Mod+W to " + sway.string() + ". Reload Sway (Mod+Shift+C) to use it.\n";
    EXPECT_EQ(bind(window::Compositor{Kind::Sway, {}}), added);
    EXPECT_EQ(bind(window::Compositor{Kind::Sway, {}}), added);  // asked twice: the same answer, one line
    // The user's line is kept, a blank line sets the addition apart, and the binding appears once
    // although the action was asked for twice.
    EXPECT_EQ(read_file(sway),
              "set $mod Mod4\n\n# parlox: voice-to-text dictation\nbindsym $mod+w exec parlox toggle\n");

    // Hyprland: a file that names "parlox toggle" anywhere is left alone.
    const fs::path hypr = m.config / "hypr/hyprland.conf";
    put(hypr, "# parlox toggle is bound elsewhere\n");
    // The answer is the usual success text although nothing was written: finding the words "parlox
    // toggle" counts as already bound, even in a comment.
    EXPECT_EQ(bind(window::Compositor{Kind::Hyprland, {}}),
              "added Super+W to " + hypr.string() +
                  ". Hyprland does not reload by itself: run hyprctl reload to use it.\n");
    EXPECT_EQ(read_file(hypr), "# parlox toggle is bound elsewhere\n");
    // The keybinding action runs no command at all; reloading the compositor is left to the user,
    // as the messages say.
    EXPECT_TRUE(runner.calls.empty());
}

TEST(SetupAction, OverlayExtension) {
    const std::string uuid(kOverlayExtensionUuid);
    {
        Machine m;
        Runner runner;
        // contrib/ holds no extension, so the action fails before the shell tool is called and the
        // list of commands stays empty.
        const auto result = worker_setup_action(m.request(4), m.files, runner.run());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("the extension is not in contrib/ here: install parlox from a clone of "));
        EXPECT_TRUE(runner.calls.empty());
    }
    // Covers both ends of the enable step. The files are copied first, so a failing enable is
    // still a success result whose line says what remains to be done.
    for (const bool enables : {true, false}) {
        SCOPED_TRACE(enables);
        Machine m;
        put(m.contrib / "gnome-shell-extension" / uuid / "metadata.json", "{}");
        // A file in a subfolder shows that the copy goes down the whole tree and not just its top
        // level.
        put(m.contrib / "gnome-shell-extension" / uuid / "src/extension.js", "// js");
        Runner runner;
        if (!enables) runner.failing["gnome-extensions enable " + uuid] = "no shell";
        const fs::path folder = m.data / "gnome-shell/extensions" / uuid;
        const std::string want =
            enables ? "installed and enabled the extension at " + folder.string() +
                          "; log out and back in if it does not show\n"
                    : "installed the extension at " + folder.string() +
                          ", but enabling it failed (no shell): run gnome-extensions enable " + uuid + "\n";
        EXPECT_EQ(lines_of(worker_setup_action(m.request(4), m.files, runner.run())), want);
        EXPECT_EQ(read_file(folder / "src/extension.js"), "// js");
        // Holds in both rounds: the check looks at the data folder, so a copied but not enabled
        // extension counts as installed.
        EXPECT_TRUE(extension_installed(m.data));
    }
}

// Replaces every probe with one that notes its name, then runs the checks with different
// environment snapshots. The first run fixes the order of the probes; the later runs change just
// the desktop part.
TEST(SystemChecks, ProbesInOrderThenTheDesktop) {
    Machine m;
    std::vector<std::string> order;
    SystemProbes probes;
    probes.init_system = [&] { order.push_back("init"); return InitSystem::Systemd; };
    probes.uinput_writable = [&] {
        order.push_back("uinput");
        return UinputAccess{UinputAccess::Kind::PermissionDenied, {}};
    };
    probes.find_daemon_binary = [&](InitSystem) {
        order.push_back("daemon");
        // The unit runs the first path while the second is the expected one. The checks below want
        // the second as the daemon and the first kept as what the unit runs now.
        return UnitExecCheck{UnitExecCheck::Kind::RunsOther, "/old/parloxd", "/usr/bin/parloxd"};
    };
    probes.service_file_path = [&](InitSystem init) {
        order.push_back("file");
        // The manager found by the first probe is handed on to the later ones, which is why the
        // init probe has to come first.
        EXPECT_EQ(init, InitSystem::Systemd);
        return std::optional<fs::path>("/u/parlox.service");
    };
    probes.service_is_enabled = [&](InitSystem) { order.push_back("enabled"); return true; };
    probes.service_is_active = [&](InitSystem) { order.push_back("active"); return false; };
    probes.parloxd_on_path = [&] { order.push_back("parloxd"); return std::optional<fs::path>(); };
    probes.parlox_on_path = [&] { order.push_back("parlox"); return std::optional<fs::path>("/usr/bin/parlox"); };
    const SystemCheckRequest what{.config_dir = m.config, .data_dir = m.data};

    // The empty map is the environment snapshot. The desktop is read from it and not from the
    // process, so the result does not depend on the session the tests run in.
    const auto bare = worker_system_checks(what, {}, probes);
    EXPECT_EQ(order, (std::vector<std::string>{"init", "uinput", "daemon", "file", "enabled", "active", "parloxd",
                                               "parlox"}));
    EXPECT_EQ(bare.uinput.kind, UinputAccess::Kind::PermissionDenied);
    // A unit that starts another parloxd is repointed at the expected one.
    EXPECT_EQ(bare.daemon, fs::path("/usr/bin/parloxd"));
    EXPECT_EQ(bare.unit.runs, "/old/parloxd");
    EXPECT_EQ(bare.service_file, fs::path("/u/parlox.service"));
    EXPECT_TRUE(bare.enabled);
    EXPECT_FALSE(bare.active);
    EXPECT_FALSE(bare.parloxd_on_path);
    EXPECT_EQ(bare.parlox_on_path, fs::path("/usr/bin/parlox"));
    // No compositor: no keybinding state, the extension not looked at.
    EXPECT_EQ(bare.compositor.kind, Kind::None);
    EXPECT_FALSE(bare.keybinding);
    EXPECT_FALSE(bare.extension_installed);

    put(m.config / "sway/config", "bindsym $mod+w exec parlox toggle\n");
    // SWAYSOCK in the snapshot is enough to choose Sway; no socket has to exist at that path. The
    // binding is then looked for in the config folder of the request.
    const auto sway = worker_system_checks(what, {{"SWAYSOCK", "/run/sway.sock"}}, probes);
    ASSERT_TRUE(sway.keybinding);
    EXPECT_EQ(*sway.keybinding, (KeybindingStatus{KeybindingStatus::Kind::Present, m.config / "sway/config"}));
    EXPECT_FALSE(sway.extension_installed);

    // XDG_CURRENT_DESKTOP is a list separated by colons, so GNOME has to be recognised as one
    // entry among others.
    const auto gnome = worker_system_checks(what, {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, probes);
    EXPECT_EQ(gnome.keybinding, (KeybindingStatus{KeybindingStatus::Kind::NotApplicable, {}}));
    // Compares with false instead of testing the optional: an empty one means the extension was
    // not looked at, while a held false means it was looked for and not found.
    EXPECT_EQ(gnome.extension_installed, false);
    // An empty folder with the extension's identifier as its name already counts as installed; no
    // file in it is needed.
    fs::create_directories(m.data / "gnome-shell/extensions" / std::string(kOverlayExtensionUuid));
    EXPECT_EQ(worker_system_checks(what, {{"XDG_CURRENT_DESKTOP", "GNOME"}}, probes).extension_installed, true);
    // With the extension check switched off the field stays empty, even on GNOME with the folder
    // in place.
    EXPECT_FALSE(worker_system_checks({.extension = false, .config_dir = m.config, .data_dir = m.data},
                                      {{"XDG_CURRENT_DESKTOP", "GNOME"}}, probes)
                     .extension_installed);
}

TEST(SystemChecks, TheCommandLinesProbesAnswerNoneWhereWhichFindsNothing) {
    TempDir dir;
    const fs::path which = dir / "which";
    write_file(which, "#!/bin/sh\n[ \"$1\" = parlox ] && { echo /opt/bin/parlox; exit 0; }\nexit 1\n");
    ::chmod(which.c_str(), 0755);
    service::ServiceHost host;
    host.which = which.string();
    host.run_root = dir / "run";  // no service manager
    const SystemProbes probes = cli::tui_system_probes(host);
    EXPECT_EQ(probes.init_system(), InitSystem::None);
    // The script's exit code 1 has to come out as an empty optional, not as an empty path.
    EXPECT_FALSE(probes.parloxd_on_path());
    EXPECT_EQ(probes.parlox_on_path(), fs::path("/opt/bin/parlox"));
    // Without a service manager there is no service file path, and the service counts as not
    // running.
    EXPECT_FALSE(probes.service_file_path(InitSystem::None));
    EXPECT_FALSE(probes.service_is_active(InitSystem::None));
}

TEST(DeviceProbe, WritableMissingOrRefused) {
    TempDir dir;
    const fs::path file = dir / "device";
    write_file(file, "");
    // An ordinary file takes the place of the device: the probe judges whether the path opens for
    // writing, not what kind of file it is.
    EXPECT_EQ(probe_device_write(file).kind, UinputAccess::Kind::Writable);
    EXPECT_EQ(probe_device_write(dir / "none"),
              (UinputAccess{UinputAccess::Kind::Failed,
                            "cannot open " + (dir / "none").string() + ": No such file or directory"}));
    // Root may open a file whatever its mode bits say, so the refusal can be provoked here only as
    // an ordinary user. The next test covers the case for root.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0400);
        EXPECT_EQ(probe_device_write(file).kind, UinputAccess::Kind::PermissionDenied);
    }
}

TEST(DeviceProbe, AChildThatIsNotTheOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir dir;
    // The other user must be able to pass through the folder. Otherwise the refusal could come
    // from the folder and would say nothing about the 0600 file.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path file = dir / "device";
    write_file(file, "");
    ::chmod(file.c_str(), 0600);
    // The callback returns a word instead of asserting, and the comparison is made afterwards on
    // the returned text.
    const std::string seen = parlox::testing::run_as_unknown_user(dir.path(), [&] {
        return probe_device_write(file).kind == UinputAccess::Kind::PermissionDenied ? std::string("denied")
                                                                                    : std::string("other");
    });
    EXPECT_EQ(seen, "denied");
}

TEST(UinputFix, TheRuleIsCopiedOrEchoedAndTheNameIsOneArgument) {
    using Commands = std::vector<std::vector<std::string>>;
    // Both ways of writing the rule continue with the same reload: udev has to read the new rule
    // before the trigger applies it to devices already present.
    const std::vector<std::string> tail_reload = {"sudo", "udevadm", "control", "--reload-rules"};
    auto copied = uinput_fix_commands(fs::path("/src/contrib/99-parlox.rules"), "ada", false);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, (Commands{{"sudo", "cp", "/src/contrib/99-parlox.rules", "/etc/udev/rules.d/"},
                                 tail_reload,
                                 {"sudo", "udevadm", "trigger"},
                                 {"sudo", "usermod", "-aG", "input", "ada"}}));
    auto echoed = uinput_fix_commands(std::nullopt, "first.last-2", false);
    ASSERT_TRUE(echoed);
    ASSERT_EQ(echoed->size(), 4u);
    // Without a shipped file the rule is echoed by a shell started under sudo. The redirection has
    // to be inside that shell, because a redirection outside would open the file as the calling
    // user. The whole script is one argument.
    EXPECT_EQ((*echoed)[0], (std::vector<std::string>{
                                "sudo", "bash", "-c",
                                "echo '" + std::string(kUinputRule) + "' > /etc/udev/rules.d/99-parlox.rules"}));
    // Dots and hyphens inside a name are allowed, and the name arrives unchanged as the last
    // argument of usermod.
    EXPECT_EQ((*echoed)[3].back(), "first.last-2");
    // The shipped file holds the same two lines.
    EXPECT_EQ(read_file(fs::path(PARLOX_SOURCE_DIR) / "contrib/99-parlox.rules"), std::string(kUinputRule) + "\n");

    auto nixos = uinput_fix_commands(std::nullopt, "ada", true);
    ASSERT_TRUE(nixos);
    // An empty list is a success with nothing to run, which is different from the refusals below.
    EXPECT_TRUE(nixos->empty());
    // Each entry breaks the rule in its own way: empty, a leading hyphen that usermod would take
    // for an option, a space, shell characters, a path component and a newline.
    for (const std::string bad : {"", "-oroot", "a b", "a;reboot", "$(id)", "..", "x\ny"}) {
        const auto refused = uinput_fix_commands(std::nullopt, bad, false);
        ASSERT_FALSE(refused) << bad;
        // The name appears in the message exactly as given, even when it is empty or contains a
        // newline.
        EXPECT_EQ(refused.error(), "cannot add " + bad + " to the input group: not a user name");
    }
}

TEST(ShippedFiles, NeverFromTheCurrentFolder) {
    TempDir dir;
    fs::create_directories(dir / "contrib");
    // This name exists only below the folder that is about to become the current one, so finding
    // it could have no other cause.
    write_file(dir / "contrib/only-here.rules", "RUN+=\"/bin/evil\"\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto found = find_contrib("only-here.rules");
    // The current folder belongs to the whole process, so it is put back right after the lookup,
    // before anything is checked and before the temporary folder is removed.
    fs::current_path(before);
    EXPECT_FALSE(found);
    // Beside the program (the clone above the build folder, or the build
    // folder's link to it) it is found.
    EXPECT_EQ(find_contrib("99-parlox.rules"), fs::path(PARLOX_BUILD_CONTRIB_DIR) / "99-parlox.rules");
}

TEST(SetupAction, TheAgreedKeybindingLineGoesIntoTheFileShown) {
    Machine m;
    Runner runner;
    const fs::path sway = m.config / "sway/config";
    // The request names no compositor and no config folder, only the agreed line and the file it
    // was shown for. These two are enough to write the binding and to produce the Sway wording.
    SetupActionRequest request{3, {"bindsym $mod+w exec /usr/bin/parlox toggle", sway.string()}};
    EXPECT_EQ(lines_of(worker_setup_action(request, m.files, runner.run())),
              "error: failed to read " + sway.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(sway));
    put(sway, "set $mod Mod4\n");
    EXPECT_EQ(lines_of(worker_setup_action(request, m.files, runner.run())),
              "added Mod+W to " + sway.string() + ". Reload Sway (Mod+Shift+C) to use it.\n");
    // The agreed line is written word for word, with the full program path, not the plain "exec
    // parlox toggle" that the action writes by itself.
    EXPECT_EQ(read_file(sway),
              "set $mod Mod4\n\n# parlox: voice-to-text dictation\nbindsym $mod+w exec /usr/bin/parlox toggle\n");
    (void)worker_setup_action(request, m.files, runner.run());  // already there: not twice
    // The first and the last occurrence are at the same position, so the line is in the file once.
    EXPECT_EQ(read_file(sway).find("toggle\n"), read_file(sway).rfind("toggle\n"));
}

// Sends two jobs through a real launcher and reads their outcomes from the channel. The launcher
// is declared after the Machine, the channel and the Runner, so it is destroyed before the objects
// its jobs use.
TEST(Launcher, SetupJobsReportThroughTheChannel) {
    Machine m;
    ResultsChannel results;
    LauncherParts parts = quiet_parts();
    parts.probes.init_system = [] { return InitSystem::None; };
    parts.probes.uinput_writable = [] { return UinputAccess{UinputAccess::Kind::Writable, {}}; };
    parts.probes.find_daemon_binary = [](InitSystem) { return UnitExecCheck{}; };
    parts.probes.service_file_path = [](InitSystem) { return std::optional<fs::path>(); };
    parts.probes.service_is_enabled = [](InitSystem) { return false; };
    parts.probes.service_is_active = [](InitSystem) { return false; };
    parts.probes.parloxd_on_path = [] { return std::optional<fs::path>(); };
    parts.probes.parlox_on_path = [] { return std::optional<fs::path>(); };
    // The lookup inside these hooks still points at the Machine above, which therefore has to live
    // longer than the launcher.
    parts.service_files = m.files;
    Runner runner;
    parts.run = runner.run();
    auto launcher = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(launcher);
    (*launcher)->run_system_checks({.config_dir = m.config, .data_dir = m.data});
    (*launcher)->run_setup_action(m.request(1, InitSystem::None));
    std::vector<AppEvent> got;
    // A drain may return none, one or several events, so they are gathered over repeated calls
    // until both jobs have reported. Status events come from the monitor and would spoil the
    // count.
    ASSERT_TRUE(parlox::testing::eventually([&] {
        for (auto& e : results.drain()) {
            if (!std::holds_alternative<app_event::Status>(e)) got.push_back(std::move(e));
        }
        return got.size() == 2;
    }));
    // Two flags instead of fixed positions, because the two jobs may finish in either order.
    bool checks = false, action = false;
    for (const auto& e : got) {
        if (const auto* done = std::get_if<app_event::SystemChecksDone>(&e)) {
            checks = true;
            EXPECT_EQ(done->results.uinput.kind, UinputAccess::Kind::Writable);
        }
        if (const auto* installed = std::get_if<app_event::ServiceInstalled>(&e)) {
            action = true;
            // The event carries the kind of the request, here 1 for enabling, which tells the
            // receiver which action ended.
            EXPECT_EQ(installed->action, 1);
            EXPECT_EQ(installed->steps.error(), "no service manager; you can do it by hand: parloxd &");
        }
    }
    EXPECT_TRUE(checks && action);
}

// ---- the read-aloud test ----

namespace {

using parlox::testing::FakeTtsBackend;

struct SpeechFake {
    std::vector<std::optional<std::string>> keys;   // what each build was given
    std::vector<config::TtsConfig> configs;
    // Shared with every backend built from this object, so a test can still read what was asked
    // after the backend itself is gone.
    std::shared_ptr<FakeTtsBackend::Record> record = std::make_shared<FakeTtsBackend::Record>();
    // Atomic because playback may be tried on a job's thread while the test reads the count.
    std::atomic<int> outputs_opened{0};
    // By default the synthesis fails with a known text, so a test about the choice of key ends
    // quickly and without reaching playback.
    FakeTtsBackend::Script script{.error = "stop here"};
    // The callbacks hold this object's address, so it has to outlive every job that uses them. The
    // script is read when a backend is built, so a later change to it reaches the next build.
    SampleSpeech speech() {
        SampleSpeech s;
        s.backend = [this](const config::TtsConfig& tts,
                           std::optional<std::string> key) -> Result<std::unique_ptr<tts::TtsBackend>> {
            configs.push_back(tts);
            keys.push_back(std::move(key));
            return std::make_unique<FakeTtsBackend>(script, record);
        };
        s.playback = audio::default_playback_env();
        // Counts the attempt and then refuses it, so a test can tell whether playback was reached
        // without making a sound.
        s.playback.open_alsa = [this]() -> audio::HostResult<audio::HostHandle> {
            ++outputs_opened;
            return std::unexpected(audio::HostError{audio::HostErrorKind::Other, "no sound here"});
        };
        return s;
    }
};

// Each job gets its own flag, since one that has been set would cancel the next job as well.
Flag new_cancel() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

TEST(ReadAloudTest, TheKeyComesFromTheAnswersOrTheEnvironment) {
    struct Case {
        const char* name;
        std::string backend;
        std::optional<std::string> tts_key;
        EnvSnapshot env;
        std::optional<std::string> want;
    };
    // The order these cases pin down: a non-empty [tts] key, then the provider's variable if it is
    // not empty, then the key from the provider's section. With "dg-env" in the variable and
    // "tts-own" in [tts], "tts-own" wins; with an empty variable, "dg-section" does.
    const std::vector<Case> cases = {
        {"deepgram: the variable", "deepgram", std::nullopt, {{"PARLOX_DEEPGRAM_API_KEY", "dg-env"}}, "dg-env"},
        {"deepgram: an empty variable gives the section's", "deepgram", std::nullopt,
         {{"PARLOX_DEEPGRAM_API_KEY", ""}}, "dg-section"},
        {"deepgram-streaming is Deepgram", "deepgram-streaming", std::nullopt, {}, "dg-section"},
        {"[tts] api_key first", "deepgram", "tts-own", {{"PARLOX_DEEPGRAM_API_KEY", "dg-env"}}, "tts-own"},
        {"an empty [tts] key is passed over", "openai", "", {{"PARLOX_OPENAI_API_KEY", "oa-env"}}, "oa-env"},
        {"openai-realtime is OpenAI", "openai-realtime", std::nullopt, {}, "oa-section"},
        {"any other name is Groq", "groq", std::nullopt, {{"PARLOX_GROQ_API_KEY", "gq-env"}}, "gq-env"},
        {"Groq's section", "openrouter-whatever", std::nullopt, {}, "gq-section"},
        {"tts-sidecar looks for no provider key", "tts-sidecar", std::nullopt,
         {{"PARLOX_GROQ_API_KEY", "gq-env"}, {"PARLOX_OPENAI_API_KEY", "oa-env"}}, std::nullopt},
        {"openai-compat: only its own key", "openai-compat", "mine", {{"PARLOX_OPENAI_API_KEY", "oa-env"}}, "mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupTestRequest answers;
        answers.tts.backend = c.backend;
        answers.tts.api_key = c.tts_key;
        // All three sections are filled with different keys, so a key taken from the wrong
        // provider is visible in the comparison.
        answers.groq_key = "gq-section";
        answers.openai_key = "oa-section";
        answers.deepgram_key = "dg-section";
        SpeechFake fake;
        const auto result = worker_setup_test(answers, c.env, new_cancel(), fake.speech());
        // The scripted failure coming back proves that the backend was built and asked to speak,
        // so the recorded key is the one really used.
        EXPECT_EQ(result, (SetupTestResult{SetupTestResult::Kind::Failed, "stop here"}));
        // Stops the test here if no backend was built, because the next lines read the first
        // entry.
        ASSERT_EQ(fake.keys.size(), 1u);
        EXPECT_EQ(fake.keys[0], c.want);
        EXPECT_EQ(fake.configs[0].backend, c.backend);
    }
}

TEST(ReadAloudTest, FailuresAreOneLine) {
    SetupTestRequest answers;
    answers.tts.backend = "no-such-speech";
    // Uses the real backend factory, not the fake, so the error is the one a user gets for an
    // unknown backend name.
    const auto unknown = worker_setup_test(answers, {}, new_cancel(), real_sample_speech());
    EXPECT_EQ(unknown.kind, SetupTestResult::Kind::Failed);
    EXPECT_NE(unknown.error.find("no-such-speech"), std::string::npos) << unknown.error;
    EXPECT_EQ(unknown.error.find('\n'), std::string::npos);

    SpeechFake fake;
    fake.script = FakeTtsBackend::Script{.error = "the server said:\nno\r\nmore"};
    // Carriage return and newline are each replaced by one space: "\n" leaves one space before
    // "no", and "\r\n" leaves two before "more".
    EXPECT_EQ(worker_setup_test(answers, {}, new_cancel(), fake.speech()).error, "the server said: no  more");
    EXPECT_EQ(fake.record->texts, std::vector<std::string>{kSampleSentence});

    // Audio that cannot be played: the playback's text.
    fake.script = FakeTtsBackend::Script{.pieces = {parlox::testing::loud_wav(2400)}};
    const auto unplayed = worker_setup_test(answers, {}, new_cancel(), fake.speech());
    EXPECT_EQ(unplayed.kind, SetupTestResult::Kind::Failed);
    // Synthesis succeeds this time and the output fails, so the text has to come from the playback
    // side; the count below shows that the output was tried once.
    EXPECT_NE(unplayed.error.find("no sound here"), std::string::npos) << unplayed.error;
    EXPECT_EQ(fake.outputs_opened.load(), 1);
}

// The job runs on its own thread against a synthesis scripted to last a minute, and the flag is
// set once that synthesis has begun. The worker has to return early and never open an output.
TEST(ReadAloudTest, ACancelWhileSynthesisingPlaysNothing) {
    SpeechFake fake;
    fake.script = FakeTtsBackend::Script{.delay = 60s, .pieces = {parlox::testing::loud_wav(2400)}};
    const Flag cancel = new_cancel();
    std::optional<SetupTestResult> result;
    std::thread job([&] { result = worker_setup_test({}, {}, cancel, fake.speech()); });
    // Waits until the backend has received the text. A cancel set earlier could end the job before
    // it reached the synthesis, and the test would then prove less. The record is shared with the
    // job's thread, hence the lock.
    ASSERT_TRUE(parlox::testing::eventually([&] {
        const std::lock_guard lock(fake.record->m);
        return !fake.record->texts.empty();
    }));
    const auto asked = std::chrono::steady_clock::now();
    cancel->store(true);
    // The result is written by the job's thread without a lock, so it may be read only after the
    // join.
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // not the synthesis's minute
    EXPECT_EQ(result, (SetupTestResult{SetupTestResult::Kind::Cancelled, {}}));
    EXPECT_EQ(fake.outputs_opened.load(), 0);
    // Polled rather than read once, since the backend may note the cancel slightly after the
    // worker has returned.
    EXPECT_TRUE(parlox::testing::eventually([&] { return fake.record->synthesis_cancelled.load() == 1; }));
}

TEST(Launcher, ASecondReadAloudTestStopsTheFirst) {
    SpeechFake fake;
    fake.script = FakeTtsBackend::Script{.delay = 60s};
    // The setup job refers to this object from the launcher's threads, so it is declared before
    // the launcher and destroyed after it.
    const SampleSpeech speech = fake.speech();
    ResultsChannel results;
    LauncherParts parts = quiet_parts();
    std::vector<std::uint64_t> started;
    std::mutex m;
    parts.setup_test = [&](const SetupTestRequest& test, const EnvSnapshot& env, const Flag& cancel) {
        {
            const std::lock_guard lock(m);
            started.push_back(test.id);
        }
        // The second job must start with a flag of its own; sharing the one set to stop the first
        // would cancel it at once.
        if (test.id == 2) {
            EXPECT_FALSE(cancel->load());
        }
        return worker_setup_test(test, env, cancel, speech);
    };
    auto launcher = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(launcher);
    (*launcher)->run_setup_test({.id = 1});
    // The first job has to be in its synthesis before the second is asked for, so that there is
    // something running to stop.
    ASSERT_TRUE(parlox::testing::eventually([&] {
        const std::lock_guard lock(fake.record->m);
        return fake.record->texts.size() == 1;
    }));
    (*launcher)->run_setup_test({.id = 2});
    std::vector<app_event::SamplePlayed> played;
    ASSERT_TRUE(parlox::testing::eventually([&] {
        for (auto& e : results.drain()) {
            if (auto* p = std::get_if<app_event::SamplePlayed>(&e)) played.push_back(std::move(*p));
        }
        return !played.empty();
    }));
    // Only the first job can have ended: the second is held for a minute by the scripted delay
    // until it is cancelled below.
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].job, 1u);
    EXPECT_TRUE(played[0].cancelled);
    // Being stopped is not an error: the event is marked as cancelled and its result still tests
    // as good.
    EXPECT_TRUE(played[0].result);
    (*launcher)->cancel_setup_test();
    ASSERT_TRUE(parlox::testing::eventually([&] {
        for (auto& e : results.drain()) {
            if (auto* p = std::get_if<app_event::SamplePlayed>(&e)) played.push_back(std::move(*p));
        }
        return played.size() == 2;
    }));
    EXPECT_EQ(played[1].job, 2u);
    EXPECT_TRUE(played[1].cancelled);
    EXPECT_EQ(fake.outputs_opened.load(), 0);
}

// ---- listings: model files, recordings ----

TEST(ModelFiles, RegularGgmlFilesByPathOrWhyNone) {
    TempDir home;
    // Only the path is formed here; the folder does not exist yet, which gives the first of the
    // three messages.
    const fs::path models = home / ".local/share/parlox/models";
    const auto missing = cli::list_model_files(models, home.path());
    EXPECT_EQ(missing.error(), "no models in ~/.local/share/parlox/models yet: parlox setup downloads one");
    fs::create_directories(models);
    EXPECT_EQ(cli::list_model_files(models, home.path()).error(),
              "no ggml-*.bin in ~/.local/share/parlox/models: parlox setup downloads one");
    // Without a home folder nothing can be shortened to "~", so the message shows the full path.
    EXPECT_EQ(cli::list_model_files(models, std::nullopt).error(),
              "no ggml-*.bin in " + models.string() + ": parlox setup downloads one");
    write_file(models / "ggml-tiny.bin", "1234");
    write_file(models / "ggml-base.en.bin", "12");
    // This and the next entries must not be listed: a partial download with another ending, a
    // prefix in capitals, a symbolic link to a valid model, and a folder with a matching name.
    write_file(models / "ggml-base.en.bin.part", "1");
    write_file(models / "GGML-small.bin", "1");
    fs::create_symlink(models / "ggml-tiny.bin", models / "ggml-link.bin");
    fs::create_directories(models / "ggml-dir.bin");
    const auto listed = cli::list_model_files(models, home.path());
    ASSERT_TRUE(listed) << listed.error();
    // Sorted by path and not by creation, so base.en comes before tiny although it was written
    // later. The numbers are the sizes in bytes of the contents written above.
    EXPECT_EQ(*listed, (std::vector<cli::ModelFileEntry>{{models / "ggml-base.en.bin", 2}, {models / "ggml-tiny.bin", 4}}));

    // A folder that is a file cannot be read.
    write_file(home / "file", "");
    const auto unreadable = cli::list_model_files(home / "file", home.path());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("cannot read ~/file: ")) << unreadable.error();
}


// ---- the model download ----

TEST(Launcher, AModelDownloadReportsItsEndAndACancelLeavesNothing) {
    TempDir root;
    std::string body(200'000, 'x');
    const char magic[4] = {0x6C, 0x6D, 0x67, 0x67};
    // Overwrites the first four bytes in place, so the body keeps its length of 200,000.
    std::copy(std::begin(magic), std::end(magic), body.begin());
    parlox::testing::FakeHttpServer server;
    // Queued first, so the first download gets the complete file and the second gets the slow one.
    server.queue({.content_type = "application/octet-stream", .body = body});
    // The second answer trickles until the cancel.
    parlox::testing::FakeHttpServer::Reply trickle{.content_type = "application/octet-stream"};
    // 400 chunks, 70,000 bytes and then 399 times 4,096, make 1,704,304 bytes. At 10 ms a chunk
    // that takes about four seconds, long enough for the cancel to arrive in the middle.
    for (int i = 0; i < 400; ++i) trickle.chunks.push_back(i == 0 ? body.substr(0, 70'000) : std::string(4096, 'y'));
    trickle.chunk_interval = 10ms;
    server.queue(trickle);
    ResultsChannel results;
    LauncherParts parts = quiet_parts();
    // Points the downloads at the local server, so the test needs no network.
    parts.model_base = server.url("/models/");
    auto launcher = launcher_new(results.sender(), std::move(parts));
    ASSERT_TRUE(launcher);
    const fs::path folder = root / "models";
    std::vector<app_event::DownloadProgress> got;
    // Draining removes events from the channel, so every progress message is kept in the list and
    // the whole list is searched for the end of the given job. The messages gathered stay
    // available to the checks that follow.
    const auto wait_end = [&](std::uint64_t job) {
        return parlox::testing::eventually([&] {
            for (auto& e : results.drain()) {
                if (auto* p = std::get_if<app_event::DownloadProgress>(&e)) got.push_back(*p);
            }
            return std::any_of(got.begin(), got.end(),
                               [&](const auto& p) { return p.job == job && p.message.ended; });
        });
    };
    (*launcher)->download_model("test-model", folder, 7);
    ASSERT_TRUE(wait_end(7));
    // Refers to an element of the list, so it must not be used after the list is cleared below.
    const DownloadMessage& done = got.back().message;
    // The file name is built from the model's name, here "test-model", and the download creates
    // the folder itself, as the test never does.
    EXPECT_EQ(done.path, (folder / "ggml-test-model.bin").string());
    EXPECT_FALSE(done.error);
    EXPECT_EQ(read_file(folder / "ggml-test-model.bin"), body);

    // Drops the first job's messages; otherwise the next wait would be satisfied by them before
    // the second download had reported anything.
    got.clear();
    (*launcher)->download_model("other-model", folder, 8);
    ASSERT_TRUE(parlox::testing::eventually([&] {
        for (auto& e : results.drain()) {
            if (auto* p = std::get_if<app_event::DownloadProgress>(&e)) got.push_back(*p);
        }
        return !got.empty();
    }));
    (*launcher)->cancel_download(8);
    ASSERT_TRUE(wait_end(8));
    // A cancelled download ends with neither an error nor a path, which sets it apart from both a
    // failure and a finished file.
    EXPECT_FALSE(got.back().message.error);
    EXPECT_FALSE(got.back().message.path);
    EXPECT_EQ(cli::list_model_files(folder, std::nullopt).value().size(), 1u);
    // Counts every entry, not just those the model listing accepts, because that listing would
    // pass over a partial file by its name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);  // no partial file of the cancelled one
}
