// An App on a temporary configuration folder, a launcher that records what
// it is asked to start, and a terminal stand-in for the hand-overs.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tui/app.hpp"
#include "cli/tui/effects.hpp"
#include "cli/tui/launcher.hpp"
#include "config_files.hpp"
#include "tuikit/text.hpp"

namespace parlox::cli::tui::testing {

// Every operation as a line: "start_meter 1 default".
class RecordingLauncher final : public JobLauncher {
public:
    // Lines are kept in the order of the calls, so a test can compare both what was asked and
    // when. Arguments that an override leaves unnamed are not recorded.
    std::vector<std::string> calls;

    void list_choices(ChoiceKind what) override { add("list_choices " + std::to_string(int(what))); }
    void restart_daemon_job(bool anyway) override { add(anyway ? "restart anyway" : "restart"); }
    // The configuration is dropped, and of the request the setting's name goes into the line, not
    // the key being tested.
    void test_key(EditorKind which, config::Config, KeyTestRequest test) override {
        add("test_key " + std::to_string(int(which)) + " " + test.key);
    }
    void download_model(std::string model, std::filesystem::path, std::uint64_t job) override {
        add("download_model " + model + " " + std::to_string(job));
    }
    void cancel_download(std::uint64_t job) override { add("cancel_download " + std::to_string(job)); }
    void cancel_all_downloads() override { add("cancel_all_downloads"); }
    void start_meter(std::uint64_t job, std::string device, config::AudioConfig) override {
        add("start_meter " + std::to_string(job) + " " + device);
    }
    void stop_meter() override { add("stop_meter"); }
    void run_system_checks(SystemCheckRequest) override { add("run_system_checks"); }
    void run_setup_action(SetupActionRequest action) override {
        // The kind is written as its number, so a test's expected line has to use the same number.
        add("run_setup_action " + std::to_string(action.kind));
    }
    void run_setup_test(SetupTestRequest) override { add("run_setup_test"); }
    void cancel_setup_test() override { add("cancel_setup_test"); }
    void start_recordings_loader(RecordingListSettings) override { add("start_recordings_loader"); }
    void reload_recordings() override { add("reload_recordings"); }
    void stop_recordings_loader() override { add("stop_recordings_loader"); }
    void load_recording(ReaderContentRequest request) override { add("load_recording " + request.id); }
    void recording_action(RecordingRequest action) override {
        // A request without an id still gives a line, one that ends in the space after the name.
        add("recording_action " + action.request.id.value_or(""));
    }
    void load_history(std::filesystem::path) override { add("load_history"); }
    void clear_history_job() override { add("clear_history_job"); }
    void list_profiles_job(config::ProfilePaths) override { add("list_profiles_job"); }
    void switch_profile_job(std::string name, config::ProfilePaths) override { add("switch_profile_job " + name); }
    void poke_monitor() override { add("poke_monitor"); }

private:
    void add(std::string call) { calls.push_back(std::move(call)); }
};

// Counts the hand-overs; taking back can be made to fail.
class FakeHandOver final : public HandOver {
public:
    int released = 0;
    int taken_back = 0;
    bool fail = false;

    void release() override { ++released; }
    std::expected<void, std::string> take_back() override {
        // The attempt is counted before the failure is decided, so released and taken_back stay
        // comparable when taking back fails.
        ++taken_back;
        if (fail) return std::unexpected(std::string("the terminal is gone"));
        return {};
    }
};

class AppTest : public ConfigFolder {
protected:
    // HOME and PATH both lead into the temporary folder, so a lookup through this snapshot finds
    // the programs a test has put into bin and not those of the machine. The base class is
    // constructed first, which is why dir can be used here.
    EnvSnapshot snapshot{{"HOME", dir.path().string()}, {"PATH", (dir / "bin").string()}};

    // The socket, data and state paths are also in the temporary folder, which keeps a test away
    // from a running daemon and from the person's own files.
    TuiPaths tui() const {
        TuiPaths p;
        p.files = paths;
        p.socket = dir / "parlox.sock";
        p.data_home = dir / "data";
        p.state_home = dir / "state";
        return p;
    }

    // config.toml written first, so that the editor has a file (not the
    // defaults of a missing one).
    App make_app(bool for_setup = false, service::InitSystem init = service::InitSystem::Systemd,
                 const std::string& text = "[general]\nlanguage = \"en\"\n") {
        write_config(text);
        // The editor is loaded from the text written just above; swapping the two lines would load
        // the previous content.
        return App(for_setup, config_editor_new(load()), tui(), snapshot, init);
    }

    // Changes the document as an edit on the form would, without keys. ASSERT_TRUE needs a
    // function returning void, and its failure ends this helper, not the test that called it.
    static void edit(ConfigScreen& editor, const std::string& key, tomldoc::Value value) {
        auto set = toml_set_path(editor.document, key, std::move(value));
        ASSERT_TRUE(set) << set.error();
    }

    // The wizard starts from config.toml as it is now, so call this after make_app or
    // write_config. It fills in the loaded configuration directly instead of going through
    // setup_open.
    SetupScreen wizard() const {
        SetupOpened opened;
        opened.load.loaded = load();
        return setup_screen_new(std::move(opened));
    }

    // The document is the one loaded from config.toml; no profile file is read. Setting profile is
    // what turns the ordinary editor into a profile's.
    ConfigScreen profile_editor(const std::string& name) const {
        ConfigScreen editor = config_editor_new(load());
        editor.profile = ProfileEdit{};
        editor.profile->name = name;
        return editor;
    }
};

inline std::string name_of(const Effect& effect) { return std::string(effect_name(effect)); }

// The names of an effect's members in order (one name for a lone effect).
inline std::vector<std::string> names_of(const Effect& effect) {
    if (const auto* batch = effect.get<effect::Batch>()) {
        std::vector<std::string> names;
        // Members are named one level deep: a batch within a batch would appear under its own
        // name, not as its members.
        for (const Effect& member : batch->effects) names.push_back(name_of(member));
        return names;
    }
    // No effect gives an empty list, so a test can write {} for "nothing happens".
    if (effect.is_none()) return {};
    return {name_of(effect)};
}

// The App's notice, "(none)" (plain) when it has none.
inline Notice notice_of(const App& app) { return app.notice.value_or(Notice{"(none)", Role::Plain}); }

// A styled line's text alone.
inline std::string text_of(const tuikit::Line& line) {
    std::string text;
    for (const tuikit::Span& span : line.spans) text += span.content;
    return text;
}

}  // namespace parlox::cli::tui::testing
