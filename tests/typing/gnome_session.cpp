/*
 * Simulates a GNOME session on a private bus and records what a keyboard does there. Calls
 * reaching the fake shell go to respond(), which updates the configuration, lets a test's edit
 * change the answer and returns it as JSON. The configuration and the edits are shared between the
 * test and that callback under one mutex. RecordedKeyboard logs key and clipboard entries with
 * steady_clock times, the clock type of the session's calls, so merged() can put both in one
 * order.
 */
#include "gnome_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/env_map.hpp"
#include "support/child_process.hpp"
#include "typing/host.hpp"
#include "xkbtype/uinput.hpp"

namespace parlox::testing {

nlohmann::json gnome_source(const std::string& id, std::uint32_t group) {
    // Every source names the same two layouts, and the group alone selects one: 0 is us, 1 is ru.
    // The single comma in variants stands for two empty variants, one per layout.
    return {{"id", id}, {"layouts", "us,ru"}, {"variants", ","}, {"model", "pc105"}, {"options", ""},
            {"group", group}};
}

bool GnomeSession::available() { return DbusDaemon::available() && have_program("gdbus"); }

GnomeSession::GnomeSession(bool serve_keyboard) {
    // Set before the shell is created, since its callback reads config_ as soon as a call arrives.
    config_ = {{"sources", {gnome_source("us", 0), gnome_source("ru", 1)}}, {"current", "us"}};
    env = {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
           {"WAYLAND_DISPLAY", "wayland-gnome-test"},
           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
           {"XKB_DEFAULT_LAYOUT", "us"}};
    if (serve_keyboard)
        shell_ = std::make_unique<FakeGnomeShell>(
            bus_.address(), [this](const FakeGnomeShell::Call& call, std::size_t index) { return respond(call, index); });
}

xkbtype::Host GnomeSession::host() const { return typing::make_typing_host(env_of(env)); }

void GnomeSession::set_config(nlohmann::json config) {
    std::lock_guard g(mutex_);
    config_ = std::move(config);
}

// The index counts Snapshot and Select calls together. A second edit for the same index replaces
// the first.
void GnomeSession::edit_call(std::size_t index, Edit edit) {
    std::lock_guard g(mutex_);
    edits_[index] = std::move(edit);
}

void GnomeSession::edit_all(Edit edit) {
    std::lock_guard g(mutex_);
    all_ = std::move(edit);
}

std::optional<std::string> GnomeSession::respond(const FakeGnomeShell::Call& call, std::size_t index) {
    // Held while the edit runs as well, so an Edit must not call set_config, edit_call or edit_all
    // on the same session: the mutex is not recursive and the call would block.
    std::lock_guard g(mutex_);
    if (call.method == "Select") {
        const auto& sources = config_["sources"];
        // An id that no source has leaves current as it was, and the caller sees the old one in
        // the answer.
        if (std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s["id"] == *call.argument; }))
            config_["current"] = *call.argument;
    }
    // A copy, so an edit changes the reply and not the stored state. If the reply to Select(ru) is
    // edited to say us, config_ still has ru as current for the next call.
    std::optional<nlohmann::json> answer = config_;
    if (auto edit = edits_.find(index); edit != edits_.end())
        answer = edit->second(*answer);
    else if (all_)
        answer = all_(*answer);
    // No final NUL: with one gdbus would print the reply as a byte string.
    if (!answer) return std::nullopt;
    return answer->dump();
}

std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> GnomeSession::calls() {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> out;
    // A session made without the keyboard object has no shell and reports no calls.
    if (!shell_) return out;
    for (const auto& call : shell_->calls())
        out.emplace_back(call.at, call.argument ? call.method + "(" + *call.argument + ")" : call.method);
    return out;
}

std::vector<std::string> GnomeSession::call_names() {
    std::vector<std::string> names;
    for (auto& [at, name] : calls()) names.push_back(name);
    return names;
}

RecordedKeyboard::RecordedKeyboard(const xkbtype::Host& host) {
    auto owned = std::make_unique<xkbtype::testing::RecordingSink>(timeline);
    // Taken before the unique_ptr is moved into the options, so that tests can still set a failing
    // write on the sink.
    sink = owned.get();
    xkbtype::UinputOptions options;
    // A path that does not exist, so no real input device can be opened by mistake.
    options.device_path = "/nonexistent/uinput";
    options.sink = std::move(owned);
    options.clipboard = clipboard;
    auto opened = xkbtype::open_uinput_keyboard(host, std::chrono::nanoseconds(0), std::move(options));
    EXPECT_TRUE(opened) << opened.error().full_text();
    if (opened) keyboard = std::move(*opened);
    // Set after opening, so the log starts with what happens later. The hook holds its own
    // shared_ptr to the log and does not refer to this object.
    timeline->also = [log = log](const std::string& entry) { log->emplace_back(std::chrono::steady_clock::now(), entry); };
}

std::vector<RecordedKeyboard::Entry> merged(const RecordedKeyboard& keys, GnomeSession& session) {
    auto out = *keys.log;
    for (auto& call : session.calls()) out.push_back(std::move(call));
    // Stable, so at equal times the keyboard's entries stay ahead of the calls.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::vector<std::string> presses_and_calls(const std::vector<RecordedKeyboard::Entry>& log) {
    std::vector<std::string> out;
    for (const auto& [at, entry] : log)
        if (!entry.starts_with("-")) out.push_back(entry);
    return out;
}

}  // namespace parlox::testing
