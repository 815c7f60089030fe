#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "recording_devices.hpp"
#include "support/dbus_daemon.hpp"
#include "support/fake_gnome_shell.hpp"
#include "xkbtype/host.hpp"
#include "xkbtype/keyboard.hpp"

namespace parlox::testing {

// One input source of the keymap "us,ru", as the extension reports it.
nlohmann::json gnome_source(const std::string& id, std::uint32_t group);

// A GNOME Wayland session on a private bus. Its keyboard object keeps a
// configuration: Snapshot answers it, Select(id) makes id current when a
// source has it and answers the result.
class GnomeSession {
public:
    // Given what the call would answer, what it answers instead; none leaves
    // it unanswered.
    using Edit = std::function<std::optional<nlohmann::json>(nlohmann::json answer)>;

    // dbus-daemon and gdbus are installed.
    static bool available();
    // With sources us (group 0, active) and ru (group 1).
    explicit GnomeSession(bool serve_keyboard = true);

    std::map<std::string, std::string> env;
    xkbtype::Host host() const;

    void set_config(nlohmann::json config);
    // Changes the answer of the call numbered `index` (from 0, Snapshot first).
    void edit_call(std::size_t index, Edit edit);
    // Changes every answer that edit_call does not.
    void edit_all(Edit edit);

    // "Snapshot", "Select(ru)", ... with the time each arrived.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> calls();
    std::vector<std::string> call_names();

private:
    std::optional<std::string> respond(const FakeGnomeShell::Call& call, std::size_t index);

    DbusDaemon bus_;
    std::mutex mutex_;
    nlohmann::json config_;
    std::map<std::size_t, Edit> edits_;
    Edit all_;
    std::unique_ptr<FakeGnomeShell> shell_;
};

// A uinput keyboard over the recording sink; its key events and clipboard
// texts land in one log with the times they happened.
struct RecordedKeyboard {
    using Entry = std::pair<std::chrono::steady_clock::time_point, std::string>;

    explicit RecordedKeyboard(const xkbtype::Host& host);

    std::shared_ptr<xkbtype::testing::Timeline> timeline = std::make_shared<xkbtype::testing::Timeline>();
    std::shared_ptr<xkbtype::testing::FakeClipboard> clipboard =
        std::make_shared<xkbtype::testing::FakeClipboard>(timeline);
    xkbtype::testing::RecordingSink* sink = nullptr;
    std::unique_ptr<xkbtype::VirtualKeyboard> keyboard;
    std::shared_ptr<std::vector<Entry>> log = std::make_shared<std::vector<Entry>>();
};

// The keyboard's log and the session's calls in the order they happened.
std::vector<RecordedKeyboard::Entry> merged(const RecordedKeyboard& keys, GnomeSession& session);
// The presses ("+35"), clipboard texts and calls of a merged log.
std::vector<std::string> presses_and_calls(const std::vector<RecordedKeyboard::Entry>& log);

}  // namespace parlox::testing
