#include "cli/tui/effects.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "cli/tui/screens/config.hpp"
#include "cli/tui/screens/profiles.hpp"
#include "cli/tui/screens/setup.hpp"
#include "config/defaults.hpp"
#include "config/load.hpp"
#include "config/write.hpp"
#include "history/history.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {
namespace {

namespace fs = std::filesystem;

// Held while another program owns the terminal.
std::mutex& terminal_lock() {
    static std::mutex lock;
    return lock;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

bool executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool on_path(const EnvSnapshot& env, std::string_view name) {
    const std::string* dirs = env_value(env, "PATH");
    if (!dirs) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs->find(':', start);
        const std::string dir = dirs->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && executable_file(fs::path(dir) / name)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The program runs with the terminal; the terminal comes back afterwards.
Result<Result<ProcessResult>> hand_over(EffectContext& context, const std::function<Result<ProcessResult>()>& run) {
    const std::lock_guard lock(terminal_lock());
    context.terminal.release();
    Result<ProcessResult> result = run();
    if (auto back = context.terminal.take_back(); !back) {
        Error fatal("cannot reopen the terminal");
        fatal.with_cause(back.error());
        return std::unexpected(std::move(fatal));
    }
    return result;
}

Result<ProcessResult> run_in_terminal(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.output = OutputMode::Terminal;
    options.timeout = kNoTimeLimit;  // the person edits as long as they like
    return run_process(options);
}

// The editor on `path`: none when it ran, else the message.
Result<std::optional<std::string>> edit_file(EffectContext& context, const App& app, const fs::path& path) {
    const auto editor = choose_editor(app.env);
    if (!editor) return std::optional<std::string>(editor.error());
    // The editor text may carry its own arguments; the path reaches it as one
    // argument whatever it holds.
    auto ran = hand_over(context, [&] {
        return run_in_terminal({context.programs.sh, "-c", *editor + " \"$1\"", "sh", path.string()});
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!*ran) return std::optional<std::string>("cannot run " + *editor + ": " + ran->error().full_text());
    const ProcessResult& result = **ran;
    if (result.exit_code && (*result.exit_code == 126 || *result.exit_code == 127)) {
        return std::optional<std::string>(*editor + " did not start (sh exit " + std::to_string(*result.exit_code) +
                                          "): set $VISUAL or $EDITOR to an editor that is installed");
    }
    return std::optional<std::string>();
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Decision: the name is the login name of the real user id, not USER, which
// can name another account; without one nothing is run.
Result<std::vector<std::string>> fix_uinput(EffectContext& context) {
    const std::optional<std::string> user = context.login_name ? context.login_name() : real_user_login_name();
    if (!user) {
        return std::vector<std::string>{"no login name for user id " + std::to_string(::getuid()) +
                                        ", so nothing was run"};
    }
    // The shipped rule is looked for beside the program only: a rule file in
    // the current folder would go into /etc through sudo.
    auto listed = uinput_fix_commands(find_contrib("99-parlox.rules"), *user);
    if (!listed) return std::vector<std::string>{listed.error() + ", so nothing was run"};
    if (listed->empty()) return std::vector<std::string>{};
    const auto& commands = *listed;
    std::vector<std::string> failures;
    auto ran = hand_over(context, [&]() -> Result<ProcessResult> {
        const auto print = [&](std::string_view text) {
            if (context.print) context.print(text);
        };
        print("\nparlox setup: giving " + *user + " access to /dev/uinput. sudo may ask for your password.\n");
        for (const std::vector<std::string>& command : commands) {
            if (command.empty()) continue;
            print("$ " + joined(command) + "\n");
            std::vector<std::string> argv = command;
            if (argv.front() == "sudo") argv.front() = context.programs.sudo;
            auto result = run_in_terminal(std::move(argv));
            if (!result) {
                failures.push_back("cannot run " + command.front() + ": " + result.error().full_text());
            } else if (!result->success()) {
                const std::string first = command.size() > 1 ? command[1] : std::string();
                failures.push_back(command.front() + " " + first + " (" + result->describe() + ")");
            }
        }
        return ProcessResult{};
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return failures;
}

ConfigScreen* editor_for(App& app, EditorKind which) {
    switch (which) {
    case EditorKind::Main: return &app.config;
    case EditorKind::Setup: return app.setup ? &app.setup->editor : nullptr;
    case EditorKind::Profile: return app.profile_config ? &*app.profile_config : nullptr;
    }
    return nullptr;
}

// The meter's settings: the [audio] keys of the file as loaded, or the defaults.
config::AudioConfig meter_settings(const App& app) {
    auto loaded = config::decode_config_table(app.config.document.loaded());
    return loaded ? loaded->audio : config::AudioConfig{};
}

std::string profile_error_text(const WriteFailure& failure) { return failure.text; }

}  // namespace

std::optional<std::string> real_user_login_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
        found->pw_name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

std::expected<std::string, std::string> choose_editor(const EnvSnapshot& env) {
    for (const char* name : {"VISUAL", "EDITOR"}) {
        if (const std::string* value = env_value(env, name); value && !blank(*value)) return *value;
    }
    for (const char* name : {"nvim", "vim", "vi", "nano"}) {
        if (on_path(env, name)) return std::string(name);
    }
    return std::unexpected(std::string("no editor found: set $VISUAL or $EDITOR"));
}

Status run_effect_queue(Effect first, const std::function<Result<Effect>(Effect)>& step) {
    std::deque<Effect> queue;
    if (!first.is_none()) queue.push_back(std::move(first));
    while (!queue.empty()) {
        Effect next = std::move(queue.front());
        queue.pop_front();
        if (auto* batch = std::get_if<effect::Batch>(&next.kind)) {
            for (Effect& member : batch->effects) {
                if (!member.is_none()) queue.push_back(std::move(member));
            }
            continue;
        }
        auto follow = step(std::move(next));
        if (!follow) return std::unexpected(std::move(follow.error()));
        if (!follow->is_none()) queue.push_back(std::move(*follow));
    }
    return {};
}

Status run_effect(EffectContext& context, App& app, Effect effect) {
    return run_effect_queue(std::move(effect), [&](Effect next) -> Result<Effect> {
        auto event = carry_out(context, app, next);
        if (!event) return std::unexpected(std::move(event.error()));
        if (!*event) return Effect{};
        return handle_event(app, std::move(**event));
    });
}

Result<std::optional<AppEvent>> carry_out(EffectContext& context, App& app, const Effect& effect) {
    using Out = std::optional<AppEvent>;
    JobLauncher& jobs = context.launcher;
    const EnvLookup env = snapshot_lookup(app.env);
    const ConfigPaths& files = app.paths.files;

    if (const auto* e = effect.get<effect::ListChoices>()) {
        jobs.list_choices(e->what);
    } else if (effect.is<effect::TakeTerminalBack>()) {
        if (auto back = context.terminal.take_back(); !back) {
            Error fatal("cannot reopen the terminal");
            fatal.with_cause(back.error());
            return std::unexpected(std::move(fatal));
        }
    } else if (effect.is<effect::WriteConfig>() || effect.is<effect::WriteConfigOver>()) {
        const ConfigScreen& editor = app.config;
        const bool over = effect.is<effect::WriteConfigOver>();
        return Out(app_event::ConfigWritten{
            write_config_edits(editor.document, editor.vocabulary, editor.snapshot, nullptr, files, over, env)});
    } else if (effect.is<effect::Restart>() || effect.is<effect::ForceRestart>()) {
        jobs.restart_daemon_job(effect.is<effect::ForceRestart>());
    } else if (effect.is<effect::EditConfig>()) {
        auto edited = edit_file(context, app, files.config);
        if (!edited) return std::unexpected(std::move(edited.error()));
        if (*edited) return Out(app_event::Error{std::move(**edited)});
        return Out(app_event::ConfigReadAgain{reread_config(files, env)});
    } else if (effect.is<effect::ReadConfig>()) {
        return Out(app_event::ConfigReadAgain{reread_config(files, env)});
    } else if (effect.is<effect::Quit>()) {
        app.quit = true;
    } else if (const auto* e = effect.get<effect::TestKey>()) {
        if (const ConfigScreen* editor = editor_for(app, e->which)) {
            jobs.test_key(e->which, editor->document.config(), e->test);
        }
    } else if (const auto* e = effect.get<effect::DownloadModel>()) {
        const fs::path folder = fs::path(config::default_local_whisper_model_path(env)).parent_path();
        jobs.download_model(e->model, folder, e->job);
    } else if (const auto* e = effect.get<effect::CancelDownload>()) {
        jobs.cancel_download(e->job);
    } else if (const auto* e = effect.get<effect::SaveDevice>()) {
        const KeyValues values{{"audio.device", FormItem(tomldoc::Value(e->device))}};
        return Out(app_event::DeviceSaved{write_config_key(values, app.config.snapshot, false, files, e->over, env)});
    } else if (const auto* e = effect.get<effect::StartMeter>()) {
        jobs.start_meter(e->job, e->device, meter_settings(app));
    } else if (effect.is<effect::StopMeter>()) {
        jobs.stop_meter();
    } else if (effect.is<effect::OpenSetupWizard>()) {
        return Out(app_event::SetupOpenedEvent{setup_open(files)});
    } else if (const auto* e = effect.get<effect::WriteSetup>()) {
        if (!app.setup) return Out();
        const KeyValues values = setup_answer_items(*app.setup);
        // The review promised it: the file as it is goes to config.toml.bak,
        // once nothing changed on disk and the answers validate.
        auto written = write_config_key(values, app.setup->editor.snapshot, true, files, e->over, env,
                                        app.setup->editor.document.held);
        if (!written) return Out(app_event::SetupWrittenEvent{std::unexpected(std::move(written.error()))});
        std::vector<std::string> keys;
        for (const auto& [key, value] : values) keys.push_back(key);
        return Out(app_event::SetupWrittenEvent{SetupWritten{std::move(*written), std::move(keys)}});
    } else if (const auto* e = effect.get<effect::RunSystemChecks>()) {
        jobs.run_system_checks(e->what);
    } else if (const auto* e = effect.get<effect::SetupAction>()) {
        if (app.setup) jobs.run_setup_action(e->action);
    } else if (effect.is<effect::FixUinput>()) {
        auto failures = fix_uinput(context);
        if (!failures) return std::unexpected(std::move(failures.error()));
        return Out(app_event::UdevRuleInstalled{std::move(*failures)});
    } else if (const auto* e = effect.get<effect::RunSetupTest>()) {
        jobs.run_setup_test(e->test);
    } else if (effect.is<effect::CancelSetupTest>()) {
        jobs.cancel_setup_test();
    } else if (const auto* e = effect.get<effect::StartRecordingsLoader>()) {
        jobs.start_recordings_loader(e->settings);
    } else if (effect.is<effect::ReloadRecordings>()) {
        jobs.reload_recordings();
    } else if (effect.is<effect::StopRecordingsLoader>()) {
        jobs.stop_recordings_loader();
    } else if (const auto* e = effect.get<effect::LoadRecording>()) {
        jobs.load_recording(e->request);
    } else if (const auto* e = effect.get<effect::SendRecordingAction>()) {
        jobs.recording_action(e->action);
    } else if (effect.is<effect::LoadHistory>()) {
        if (auto file = history::history_path(env)) jobs.load_history(*file);
    } else if (effect.is<effect::SendClearHistory>()) {
        jobs.clear_history_job();
    } else if (effect.is<effect::LoadProfiles>()) {
        jobs.list_profiles_job(files.profiles);
    } else if (effect.is<effect::WatchStatus>()) {
        jobs.poke_monitor();
    } else if (const auto* e = effect.get<effect::SwitchProfile>()) {
        jobs.switch_profile_job(e->name, files.profiles);
    } else if (const auto* e = effect.get<effect::MakeProfile>()) {
        auto made = profile_write(files.profiles, e->name);
        if (!made) return Out(app_event::ProfileMade{std::unexpected(std::move(made.error()))});
        return Out(app_event::ProfileMade{e->name});
    } else if (const auto* e = effect.get<effect::DeleteProfileFile>()) {
        auto deleted = profile_delete(files.profiles, e->name);
        if (!deleted) return Out(app_event::ProfileDeleted{std::unexpected(std::move(deleted.error()))});
        return Out(app_event::ProfileDeleted{e->name});
    } else if (const auto* e = effect.get<effect::LoadProfileEditor>()) {
        return Out(app_event::ProfileOpened{e->name, rebuild_config_state(files, e->name, env), e->keep_notice});
    } else if (effect.is<effect::WriteProfile>()) {
        if (!app.profile_config || !app.profile_config->profile) return Out();
        const ConfigScreen& editor = *app.profile_config;
        auto written = write_config_edits(editor.document, editor.vocabulary, editor.snapshot, &*editor.profile, files,
                                          false, env);
        if (!written) {
            return Out(app_event::ProfileWrittenEvent{std::unexpected(profile_error_text(written.error()))});
        }
        if (auto* profile = std::get_if<ProfileWritten>(&*written)) {
            return Out(app_event::ProfileWrittenEvent{std::move(*profile)});
        }
        return Out(app_event::ProfileWrittenEvent{std::unexpected(std::string("not a profile"))});
    } else if (const auto* e = effect.get<effect::EditProfileFile>()) {
        auto path = config::profile_path(files.profiles, e->name);
        if (!path) return Out(app_event::ProfileReadAgain{e->name, std::unexpected(std::move(path.error()))});
        auto edited = edit_file(context, app, *path);
        if (!edited) return std::unexpected(std::move(edited.error()));
        if (*edited) return Out(app_event::ProfileReadAgain{e->name, std::unexpected(std::move(**edited))});
        return Out(app_event::ProfileReadAgain{e->name, {}});
    }
    return Out();
}

}  // namespace parlox::cli::tui
