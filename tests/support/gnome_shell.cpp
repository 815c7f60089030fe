/*
 * Runs a GNOME Shell in a session of its own. The constructor makes the folders, starts both buses
 * and stores the settings; start() then launches the Shell with the same env() and polls it until
 * it answers. From there eval() and screenshot() reach it through call_shell() on the session bus,
 * and end() uses eval() to bring the Shell to a quiet state before SIGTERM. The wait status is
 * kept, so the destructor may call end() again after a test has.
 */
#include "support/gnome_shell.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <sys/wait.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "util/process.hpp"

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One call on the Shell's bus; the reply's (bs), or the bus error. A Shell
// that paints in software on a busy machine may take many seconds.
template <typename... Args>
std::pair<bool, std::string> call_shell(const std::string& address, const std::string& destination,
                                        const std::string& path, const std::string& interface,
                                        const std::string& method, Args&&... args) {
    // Each call opens its own connection, so a failed one leaves nothing behind for the next. With
    // false, the text is either what the Shell replied or the bus error's name and message.
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto proxy = sdbus::createProxy(*connection, destination, path);
        bool ok = false;
        std::string text;
        proxy->callMethod(method)
            .onInterface(interface)
            .withTimeout(std::chrono::seconds(30))
            .withArguments(std::forward<Args>(args)...)
            .storeResultsTo(ok, text);
        return {ok, text};
    } catch (const sdbus::Error& e) {
        return {false, e.getName() + ": " + e.getMessage()};
    }
}

}  // namespace

bool HeadlessGnomeShell::available() {
    return have_program("gnome-shell") && have_program("gsettings") && have_program("gdbus") &&
           DbusDaemon::available();
}

HeadlessGnomeShell::HeadlessGnomeShell(const Options& options) : home_(dir_.path()), monitor_(options.monitor) {
    for (const char* sub : {"data", "config", "cache", "state", "run"}) fs::create_directories(home_ / sub);
    // The runtime folder must belong to its owner alone; `replace` drops the group and other bits
    // that the umask let through.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    // Both buses must be up before the first env() call, which reads their addresses.
    system_ = std::make_unique<DbusDaemon>(DbusDaemon::Options{.system = true, .activation = false});
    session_ = std::make_unique<DbusDaemon>(DbusDaemon::Options{.activation = false});

    std::string sources = "[";
    // The size is above 1 once an entry follows the bracket, so the first gets no comma: us and de
    // give [('xkb', 'us'), ('xkb', 'de')].
    for (const auto& id : options.input_sources) sources += (sources.size() > 1 ? ", " : "") + ("('xkb', '" + id + "')");
    sources += "]";
    // Without animations a Shell on a busy machine spends far less of its
    // time painting (in software) and answers its bus sooner.
    const std::vector<std::vector<std::string>> settings = {
        {"org.gnome.desktop.input-sources", "sources", sources},
        {"org.gnome.desktop.interface", "enable-animations", "false"},
    };
    for (const auto& setting : settings) {
        ProcessOptions set;
        set.argv = {"gsettings", "set"};
        set.argv.insert(set.argv.end(), setting.begin(), setting.end());
        // With the session's own environment the value lands in the private key file that the
        // Shell will read, not in the settings of the user running the tests.
        set.env = env();
        set.timeout = std::chrono::seconds(20);
        const auto done = run_process(set);
        if (!done || !done->success())
            throw std::runtime_error("gsettings could not set " + setting[1] + ": " +
                                     (done ? done->err : done.error().full_text()));
    }
}

HeadlessGnomeShell::~HeadlessGnomeShell() {
    // The Shell first: it would log every bus it lost.
    if (shell_) end();
    session_.reset();
    system_.reset();
}

std::vector<std::string> HeadlessGnomeShell::env() const {
    std::vector<std::string> out = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + data_dir().string(),
        "XDG_CONFIG_HOME=" + config_dir().string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_STATE_HOME=" + (home_ / "state").string(),
        "XDG_RUNTIME_DIR=" + runtime_dir().string(),
        "DBUS_SESSION_BUS_ADDRESS=" + session_->address(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address(),
        "GSETTINGS_BACKEND=keyfile",
    };
    // The only two values taken over from the test's own environment; one that is unset is left
    // out.
    for (const char* name : {"PATH", "LANG"})
        if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
}

void HeadlessGnomeShell::start(std::chrono::milliseconds limit) {
    // Its chatter goes to a file: a pipe nobody reads would stall it.
    std::vector<std::string> argv = {"env", "-i"};
    for (auto& e : env()) argv.push_back(std::move(e));
    // After `sh -c`, the first argument becomes $0, here the log file, and the rest become the
    // command. Because of `exec` the Shell replaces sh and keeps its process id, so pid() and
    // signals mean the Shell itself.
    argv.insert(argv.end(), {"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", (home_ / "shell.log").string(), "gnome-shell",
                             "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor_, "--unsafe-mode"});
    shell_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = std::move(argv)});

    const auto deadline = Clock::now() + limit;
    std::string error;
    // Failures are expected while the Shell comes up, so they are retried every 100 ms until the
    // limit passes or the process ends. The limit is checked between tries, and one try may itself
    // take up to 30 seconds.
    while (!eval("1", &error)) {
        if (Clock::now() > deadline || !shell_->running())
            throw std::runtime_error("gnome-shell did not answer Eval (" + error + "):\n" + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    answered_ = true;
    for (const auto& entry : fs::directory_iterator(runtime_dir())) {
        const auto name = entry.path().filename().string();
        // Accepts a socket such as wayland-0 and skips its wayland-0.lock. The folder is private
        // to this session, so no other compositor's socket turns up here.
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket())
            wayland_display_ = entry.path().string();
    }
}

std::optional<std::string> HeadlessGnomeShell::eval(const std::string& script, std::string* error) const {
    auto [ok, text] = call_shell(session_->address(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                 "Eval", script);
    // `error` is written on failure alone; after a success it keeps what it held before.
    if (ok) return text;
    if (error) *error = text;
    return std::nullopt;
}

int HeadlessGnomeShell::end(std::chrono::milliseconds limit) {
    if (ended_) return *ended_;
    // A Shell that was never started gives 0, which ended_cleanly() accepts.
    if (!shell_) return 0;
    const auto deadline = Clock::now() + limit;
    // Repeats a script until its JSON value is true, the deadline passes or the Shell is gone.
    // Both scripts below share the one deadline, so a slow first leaves less for the second.
    const auto closed = [&](const char* script) {
        while (Clock::now() < deadline && shell_->running()) {
            if (eval(script) == "true") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    // The overview opens once start-up is over, so that comes first.
    if (answered_) {
        closed("!imports.ui.main.layoutManager._startingUp");
        // Hides the overview again on each try; the value of the last expression tells whether it
        // is gone and no modal grab is left.
        closed("const m = imports.ui.main; m.overview.hide(); m.modalCount === 0 && !m.overview.visible");
    }
    shell_->signal(SIGTERM);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The scripts may have used up the limit, so the Shell still gets at least one second to exit:
    // with 200 ms left the wait is 1000 ms, with 5 seconds left it is 5 seconds.
    if (auto status = shell_->wait(std::max(left, std::chrono::milliseconds(1000)))) {
        ended_ = *status;
    } else {
        ended_ = shell_->stop(std::chrono::milliseconds(0));
    }
    return *ended_;
}

// A Shell ended by a signal fails the first test, whatever the signal was.
bool HeadlessGnomeShell::ended_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<fs::path> HeadlessGnomeShell::screenshot(const std::string& name, std::string* error) const {
    const fs::path file = home_ / (name + ".png");
    // The two false arguments leave out the mouse pointer and the flash. The path returned is the
    // one the Shell reports, not the one asked for.
    auto [ok, text] = call_shell(session_->address(), "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                 "org.gnome.Shell.Screenshot", "Screenshot", false, false, file.string());
    if (ok) return fs::path(text);
    if (error) *error = text;
    return std::nullopt;
}

std::string HeadlessGnomeShell::log() const {
    std::error_code ec;
    // Before start() there is no log yet, which gives an empty string instead of an error.
    if (!fs::exists(home_ / "shell.log", ec)) return {};
    return read_file(home_ / "shell.log");
}

}  // namespace parlox::testing
