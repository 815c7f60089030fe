// The small records that effects, dialogs and screen outcomes carry between
// the screens and the work done for them: which editor a key test is for,
// what to list, what to send to parloxd about a recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "ipc/command.hpp"
#include "service/service_manager.hpp"
#include "window/compositor.hpp"

namespace parlox::cli::tui {

// Which configuration editor something is for.
enum class EditorKind : std::uint8_t { Main = 0, Setup = 1, Profile = 2 };

// What a choices job lists.
enum class ChoiceKind : std::uint8_t { InputDevices = 0, ModelFiles = 1 };

// One key test: the setting's key, the value to test and what else the test
// needs (the back end's URL, ...).
struct KeyTestRequest {
    std::string key;
    std::string value;
    std::vector<std::string> arguments;
    friend bool operator==(const KeyTestRequest&, const KeyTestRequest&) = default;
};

// The kinds of verdict a key test gives; the row shows the kind, the notice
// the text.
enum class VerdictKind : std::uint8_t {
    Valid, Rejected, Limited, Unreachable, Unexpected, NoKey, NotAKey, Model, NotAModel, ModelProblem, NotTestable,
};

// What a key test found: the key works, or why not.
struct KeyTestVerdict {
    bool ok = false;
    std::string text;
    VerdictKind kind = VerdictKind::Valid;
    std::string from_variable;  // the key came from this environment variable
    friend bool operator==(const KeyTestVerdict&, const KeyTestVerdict&) = default;
};

// A `recording` request to parloxd with the recording's label as the screen
// shows it (for the answers' words).
struct RecordingRequest {
    ipc::cmd::Recording request;
    std::string label;
    friend bool operator==(const RecordingRequest&, const RecordingRequest&) = default;
};

// The modification time of a `recording.json`: a new one means new content.
struct Stamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Asks the content job for one recording as its record stood at `stamp`.
struct ReaderContentRequest {
    std::string id;
    std::filesystem::path dir;
    std::optional<Stamp> stamp;
    friend bool operator==(const ReaderContentRequest&, const ReaderContentRequest&) = default;
};

// Where the recordings list finds its folder: `[recording] dir` of the
// configuration file, read again at every listing, else the data folder's.
struct RecordingListSettings {
    std::filesystem::path config_file;
    std::optional<std::filesystem::path> data_home;
    std::optional<std::filesystem::path> home;
    friend bool operator==(const RecordingListSettings&, const RecordingListSettings&) = default;
};

// What the setup wizard's system checks look at.
struct SystemCheckRequest {
    bool keybinding = true;  // the compositor's keybinding too
    bool extension = true;   // the overlay extension too (only on GNOME)
    std::filesystem::path config_dir;  // XDG_CONFIG_HOME
    std::filesystem::path data_dir;    // XDG_DATA_HOME
    friend bool operator==(const SystemCheckRequest&, const SystemCheckRequest&) = default;
};

// A setup action: 0 install the user service, 1 enable it, 2 repoint it,
// 3 append the compositor keybinding, 4 install the overlay extension.
struct SetupActionRequest {
    std::uint8_t kind = 0;
    std::vector<std::string> inputs;  // the keybinding lines, the file, ...
    service::InitSystem init = service::InitSystem::None;
    std::optional<std::filesystem::path> service_file;
    std::filesystem::path daemon;  // the parloxd the service starts
    std::optional<window::Compositor> compositor;
    std::string parlox = "parlox";  // the program the keybinding runs
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    friend bool operator==(const SetupActionRequest&, const SetupActionRequest&) = default;
};

// The setup wizard's test of its current step (a key, a sidecar, a sample).
struct SetupTestRequest {
    std::uint64_t id = 0;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> settings;  // dotted key, value
    // The read-aloud sample: the answers' [tts] and the providers' keys.
    config::TtsConfig tts;
    std::optional<std::string> groq_key;
    std::optional<std::string> openai_key;
    std::optional<std::string> deepgram_key;
    friend bool operator==(const SetupTestRequest&, const SetupTestRequest&) = default;
};

}  // namespace parlox::cli::tui
