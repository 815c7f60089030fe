#include "shell_fixture.hpp"

#include <sys/wait.h>

#include "cli/tui/requests.hpp"
#include "cli/tui/screens/machine.hpp"
#include "cli/tui/worker.hpp"
#include "cli/tui_jobs.hpp"
#include "support/eventually.hpp"
#include "util/process.hpp"

namespace parlox::testing {

void ShellWithExtension::start(const HeadlessGnomeShell::Options& options) {
    if (!HeadlessGnomeShell::available())
        GTEST_SKIP() << "gnome-shell is not installed (scripts/install-deps: gnome-shell, libglib2.0-bin, dbus)";
    shell_ = std::make_unique<HeadlessGnomeShell>(options);

    // The setup wizard's install action: the extension found in contrib/
    // above this program (a clone's build), gnome-extensions run in the
    // session's environment, which has no Shell yet and so writes the setting.
    cli::tui::SetupActionRequest install;
    install.kind = 4;
    install.data_dir = shell_->data_dir();
    const auto env = shell_->env();
    const cli::tui::RunCommand run = [&env](const std::string& program, const std::vector<std::string>& args)
        -> std::optional<std::string> {
        ProcessOptions o;
        o.argv = {program};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = env;
        auto ran = run_process(o);
        if (!ran) return ran.error().full_text();
        if (!ran->success()) return program + " " + ran->describe() + ": " + ran->err;
        return std::nullopt;
    };
    auto lines = cli::tui::worker_setup_action(install, cli::tui_service_files(), run);
    ASSERT_TRUE(lines) << lines.error();
    installed_ = *lines;

    shell_->start();
    // Enabled is not yet running: the entry loads parlox.js asynchronously,
    // and a parloxd started before it subscribes has its first states unseen.
    ASSERT_TRUE(eventually(
        [&] {
            const auto loaded = eval(
                "const e = imports.ui.main.extensionManager.lookup('parlox-overlay@parlox');"
                "e?.stateObj?._parlox ? 'loaded' : 'loading'");
            return loaded == "loaded";
        },
        std::chrono::seconds(60)))
        << shell_->log();
}

void ShellWithExtension::TearDown() {
    if (shell_ && shell_->pid() > 0) {
        EXPECT_TRUE(ends_cleanly());
    }
}

::testing::AssertionResult ShellWithExtension::ends_cleanly() {
    const std::size_t before = shell_->log().size();
    const int status = shell_->end();
    const std::string log = shell_->log();
    const std::string after = log.size() > before ? log.substr(before) : std::string();
    // Ours touched after the Shell destroyed it, or a failure of ours.
    const bool quiet = after.find("parlox") == std::string::npos && after.find("disposed") == std::string::npos;
    if (HeadlessGnomeShell::ended_cleanly(status) && quiet) return ::testing::AssertionSuccess();
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    return ::testing::AssertionFailure() << "the Shell ended with " << how << "; after SIGTERM it wrote:\n" << after;
}

nlohmann::json ShellWithExtension::eval(const std::string& script) {
    std::string error;
    auto value = shell_->eval(script, &error);
    EXPECT_TRUE(value) << script << "\n" << error << "\n" << shell_->log();
    // undefined comes back as an empty text
    if (!value || value->empty()) return nullptr;
    return nlohmann::json::parse(*value, nullptr, false);
}

std::string ShellWithExtension::extension_state() {
    const auto state = eval(
        "const e = imports.ui.main.extensionManager.lookup('parlox-overlay@parlox');"
        "e ? `${e.state} ${e.error}`.trim() : 'missing'");
    return state.is_string() ? state.get<std::string>() : state.dump();
}

}  // namespace parlox::testing
