/*
 * Holds the state-side half of the interface: it builds the App, moves its screen stack, answers
 * questions about the state and draws the frame. The constructor leaves Home at the bottom of the
 * stack, and top() then decides which input mode, poll wait, theme and renderer apply. An open
 * dialog overrides the screen's input mode and is painted last. Apart from the constructor and the
 * push and pop helpers, the functions that take an App only read it, so they can be called at any
 * point between keys and events.
 */
#include "cli/tui/app.hpp"

#include <algorithm>
#include <stdexcept>

#include "cli/tui/screens/home.hpp"
#include "cli/tui/widgets/dialog.hpp"
#include "cli/tui/widgets/frame.hpp"
#include "cli/tui/widgets/meter.hpp"
#include "config/load.hpp"
#include "ipc/features.hpp"
#include "ipc/socket_path.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::cli::tui {

namespace fs = std::filesystem;

std::string_view screen_name(Screen screen) {
    switch (screen) {
    case Screen::Home: return "Home";
    case Screen::Config: return "Config";
    case Screen::Setup: return "Setup";
    case Screen::Mic: return "Mic";
    case Screen::Recordings: return "Recordings";
    case Screen::Profiles: return "Profiles";
    case Screen::ProfileConfig: return "ProfileConfig";
    case Screen::History: return "History";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new screen has no name here.
    return "Screen";
}

// Walks HOME and the path side by side, one component at a time, so a shared text prefix is not
// enough. With HOME=/home/u, /home/u/.config gives ~/.config, while /home/u2/x comes back whole
// because u2 differs from u.
std::string home_display(const fs::path& path, const EnvSnapshot& env) {
    const std::string whole = utf8::decode_lossy(path.string());
    const std::string* home = env_value(env, "HOME");
    if (!home || home->empty()) return whole;
    const fs::path base(*home);
    auto p = path.begin();
    for (auto h = base.begin(); h != base.end(); ++h) {
        if (h->empty()) continue;  // a trailing slash
        if (p == path.end() || *p != *h) return whole;
        ++p;
    }
    // Only the components after HOME are left; none means the path is HOME itself, shown as a bare
    // ~.
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest.empty() ? std::string("~") : "~/" + utf8::decode_lossy(rest.string());
}

TuiPaths tui_paths(const EnvSnapshot& env) {
    const EnvLookup lookup = snapshot_lookup(env);
    TuiPaths paths;
    paths.files = config_paths(lookup);
    paths.socket = ipc::socket_path(lookup);
    // Without a config home the display text keeps its default from TuiPaths; the data folder
    // below works the same way.
    if (auto dir = xdg::config_home(lookup)) paths.config_dir = home_display(*dir, env);
    paths.data_home = xdg::data_home(lookup);
    if (paths.data_home) paths.data_dir = home_display(*paths.data_home, env);
    paths.state_home = xdg::state_home(lookup);
    return paths;
}

App::App(bool for_setup, ConfigScreen editor, TuiPaths where, EnvSnapshot environment, service::InitSystem init)
    : config(std::move(editor)),
      paths(std::move(where)),
      env(std::move(environment)),
      opened_for_setup(for_setup),
      init_system(init) {
    // Home must go in first: top() throws on an empty stack, and pop_screen refuses to take Home
    // off.
    stack.push_back(Screen::Home);
    if (!opened_for_setup) stack.push_back(Screen::Config);
    // Whether whisper.cpp is in does not matter here, only meeting recording.
    const std::vector<std::string> features = ipc::compiled_features(false);
    // Set before recordings_screen_new, which takes the flag to build the list's first state.
    recordings_listable = std::find(features.begin(), features.end(), "recording") != features.end();
    recordings = recordings_screen_new(recordings_listable);
}

Screen App::top() const {
    if (stack.empty()) throw std::logic_error("the stack always holds Home");
    return stack.back();
}

namespace {

// The first match wins: an open picker hides a capture, and a capture hides plain typing.
InputMode editor_mode(const ConfigScreen& editor) {
    if (config_open_picker(editor)) return InputMode::PickerOpen;
    if (config_open_capture(editor)) return InputMode::CaptureOpen;
    if (config_typing(editor)) return InputMode::Typing;
    return InputMode::Normal;
}

bool key_test_running(const ConfigScreen& editor) {
    for (const auto& [key, test] : editor.key_tests) {
        if (test.running) return true;
    }
    return false;
}

}  // namespace

// The dialog is tested first because it takes the keys whatever screen lies under it. A screen
// whose optional state is absent falls back to Normal instead of reading an empty optional.
InputMode top_screen_mode(const App& app) {
    if (app.dialog) return InputMode::DialogOpen;
    switch (app.top()) {
    case Screen::Home: return InputMode::Normal;
    case Screen::Config:
    case Screen::Mic: return editor_mode(app.config);
    case Screen::ProfileConfig: return app.profile_config ? editor_mode(*app.profile_config) : InputMode::Normal;
    case Screen::Setup:
        if (!app.setup) return InputMode::Normal;
        if (setup_picker_open(*app.setup)) return InputMode::PickerOpen;
        return editor_mode(app.setup->editor);
    case Screen::Recordings:
        if (recordings_picker_open(app.recordings)) return InputMode::PickerOpen;
        return recordings_typing(app.recordings) ? InputMode::Typing : InputMode::ListKeys;
    case Screen::Profiles: return profiles_typing(app.profiles) ? InputMode::Typing : InputMode::ProfileListKeys;
    case Screen::History: return history_typing(app.history) ? InputMode::Typing : InputMode::ListKeys;
    }
    return InputMode::Normal;
}

// Decision: pending vocabulary edits count as unsaved for config.toml's
// editor too, so that quitting never drops added words without asking.
bool has_unsaved_changes(const ConfigScreen& editor) {
    if (config_documents_differ(editor)) return true;
    if (!editor.vocabulary_editor) return false;
    const VocabularyEditor& words = *editor.vocabulary_editor;
    if (!words.pending.empty()) return true;
    // Looks for words that were not there at loading: loaded {a, b} with current {a, b, c} finds
    // no c and returns true.
    for (const std::string& word : words.current) {
        if (std::find(words.loaded.begin(), words.loaded.end(), word) == words.loaded.end()) return true;
    }
    return false;
}

namespace {

// The Mic screen or the wizard's microphone step shows a meter that has
// given no level yet: the ticks time its opening.
bool meter_awaits_level(const App& app) {
    const bool shown = app.top() == Screen::Mic || (app.top() == Screen::Setup && app.setup && app.setup->meter_running);
    // The wait ends with the first level or with an error, whichever comes first; job 0 means no
    // meter was started, so nothing is awaited.
    return shown && app.meter_job != 0 && !(app.meter && (app.meter->level || app.meter->error));
}

}  // namespace

// Apart from the meter, these checks ignore which screen is on top, so a key test or a profile
// switch keeps the ticks coming after the person has moved elsewhere.
bool is_animating(const App& app) {
    if (meter_awaits_level(app)) return true;
    if (key_test_running(app.config)) return true;
    if (app.profile_config && key_test_running(*app.profile_config)) return true;
    if (app.setup && setup_busy(*app.setup)) return true;
    return app.profiles.pending.has_value();
}

// The shortest wait goes to a live meter: 33 ms is about 30 turns a second. Elsewhere it is 100 ms
// while something moves or the wizard downloads, and 200 ms at rest. A download is tested apart
// from is_animating so that its progress gets the faster rate either way.
std::chrono::milliseconds poll_timeout(const App& app) {
    using std::chrono::milliseconds;
    const bool animating = is_animating(app);
    const bool setup_downloading = app.setup && app.setup->download.has_value();
    switch (app.top()) {
    case Screen::Mic: return milliseconds(33);
    case Screen::Setup:
        if (app.setup) {
            if (setup_on_mic_step(*app.setup)) return milliseconds(33);
            return animating || setup_downloading ? milliseconds(100) : milliseconds(200);
        }
        // Setup on top without a wizard leaves the switch for the general rule below.
        break;
    default: break;
    }
    return animating || setup_downloading ? milliseconds(100) : milliseconds(200);
}

bool status_full(const App& app) { return app.status && std::holds_alternative<daemon_status::Info>(*app.status); }

bool daemon_answers(const App& app) {
    return app.status && (std::holds_alternative<daemon_status::Info>(*app.status) ||
                          std::holds_alternative<daemon_status::StateOnly>(*app.status));
}

bool daemon_not_running(const App& app) {
    return app.status && std::holds_alternative<daemon_status::NotRunning>(*app.status);
}

void push_screen(App& app, Screen screen) { app.stack.push_back(screen); }

// The screen is remembered before the pop, since the cursor row depends on the one that closed:
// leaving Mic puts it on row 2. These numbers must match the order of Home's rows.
void pop_screen(App& app) {
    const Screen top = app.top();
    if (top == Screen::Home) return;
    app.stack.pop_back();
    switch (top) {
    case Screen::Setup: app.home_cursor = 0; break;
    case Screen::Config: app.home_cursor = 1; break;
    case Screen::Mic: app.home_cursor = 2; break;
    case Screen::Recordings: app.home_cursor = 3; break;
    case Screen::Profiles: app.home_cursor = 4; break;
    case Screen::History: app.home_cursor = 5; break;
    default: break;  // ProfileConfig goes back to Profiles
    }
}

// The wizard and the profile editor supply the theme from their own documents while on top. The
// reference points into the App, so it must not be kept after that editor is reset.
const config::Config& theme_config(const App& app) {
    const Screen top = app.top();
    if (top == Screen::Setup && app.setup) return app.setup->editor.document.config();
    if (top == Screen::ProfileConfig && app.profile_config) return app.profile_config->document.config();
    return app.config.document.config();
}

void draw_app(const App& app, tuikit::Buffer& buffer, const DrawContext& context) {
    const tuikit::Rect area = buffer.area();
    // Returns before the screen and the dialog, so neither has to lay itself out in a tiny area.
    if (too_small(area)) {
        draw_too_small(buffer, area, context);
        return;
    }
    switch (app.top()) {
    case Screen::Home: home_render(app, buffer, area, context); break;
    case Screen::Config: draw_config_screen(app, buffer, area, context); break;
    case Screen::Setup: setup_render(app, buffer, area, context); break;
    case Screen::Mic: draw_mic_test(app, buffer, area, context); break;
    case Screen::Recordings: recordings_render(app, buffer, area, context); break;
    case Screen::Profiles: profiles_render(app, buffer, area, context); break;
    case Screen::ProfileConfig:
        if (app.profile_config) draw_config_screen(app, buffer, area, context);
        break;
    case Screen::History: history_screen(app, buffer, area, context); break;
    }
    // Drawn after the screen so that the popup covers it. The text is laid out four columns
    // narrower than the area: 76 in an 80-column terminal.
    if (app.dialog) {
        const auto lines = dialog_lines(*app.dialog, context, tuikit::sat_sub(area.width, 4));
        draw_popup(buffer, area, context, dialog_title(*app.dialog), lines);
    }
}

}  // namespace parlox::cli::tui
