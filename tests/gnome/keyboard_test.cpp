// The extension's keyboard object in a real GNOME Shell with the sources us
// and de: what it reports, the switches it makes, and parloxd's uinput
// keyboard typing a German text through it, each run under its own source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "gnome_session.hpp"
#include "shell_fixture.hpp"
#include "support/env_map.hpp"
#include "support/eventually.hpp"
#include "typing/host.hpp"
#include "util/process.hpp"
#include "xkbtype/layout_control.hpp"

namespace parlox::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

class GnomeShellKeyboard : public ShellWithExtension {
protected:
    void SetUp() override { start({.input_sources = {"us", "de"}}); }

    // The typing side's environment: a GNOME Wayland session on the Shell's bus.
    EnvMap session() const {
        return {{"XDG_CURRENT_DESKTOP", "GNOME"},
                {"WAYLAND_DISPLAY", shell_->wayland_display()},
                {"DBUS_SESSION_BUS_ADDRESS", shell_->bus_address()},
                {"XKB_DEFAULT_LAYOUT", "us"},
                {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    }

    // One method call as parloxd makes it, through gdbus (with more time: a
    // Shell on a busy machine is slow); the reply's JSON.
    json call(const std::string& method, const std::optional<std::string>& argument = std::nullopt) {
        ProcessOptions o;
        o.argv = {"gdbus", "call", "--session", "--timeout", "20", "--dest", "org.gnome.Shell", "--object-path",
                  "/org/parlox/Keyboard", "--method", "org.parlox.Keyboard." + method};
        if (argument) o.argv.push_back(*argument);
        o.env = shell_->env();
        o.timeout = std::chrono::seconds(30);
        auto ran = run_process(o);
        if (!ran || !ran->success()) {
            ADD_FAILURE() << method << ": " << (ran ? ran->err : ran.error().full_text());
            return nullptr;
        }
        // ([byte 0x7b, ...],)
        std::string bytes;
        for (std::size_t at = ran->out.find("0x"); at != std::string::npos; at = ran->out.find("0x", at + 2))
            bytes.push_back(static_cast<char>(std::stoi(ran->out.substr(at + 2, 2), nullptr, 16)));
        return json::parse(bytes, nullptr, false);
    }

    std::string current_source() {
        const auto id = eval("imports.ui.status.keyboard.getInputSourceManager().currentSource.id");
        return id.is_string() ? id.get<std::string>() : id.dump();
    }
};

TEST_F(GnomeShellKeyboard, ReportsSwitchesAndTypesGermanUnderItsSource) {
    // Installed and enabled by the install step, and running in the Shell.
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_TRUE(installed_[0].starts_with("installed and enabled the extension at " +
                                          (shell_->data_dir() / "gnome-shell/extensions/parlox-overlay@parlox").string()))
        << installed_[0];
    EXPECT_EQ(extension_state(), "1");
    // The legacy entry loads the logic a moment after it is enabled.
    ASSERT_TRUE(eventually([&] {
        ProcessOptions o;
        o.argv = {"gdbus", "introspect", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/parlox/Keyboard"};
        o.env = shell_->env();
        auto ran = run_process(o);
        return ran && ran->success() && ran->out.find("org.parlox.Keyboard") != std::string::npos;
    }, 20s)) << shell_->log();

    // Snapshot: both sources, each the group of one keymap the Shell applies.
    const json snapshot = call("Snapshot");
    ASSERT_TRUE(snapshot.is_object()) << snapshot;
    EXPECT_EQ(snapshot["current"], "us");
    Strings ids;
    for (const auto& s : snapshot["sources"]) ids.push_back(s.value("id", "?"));
    EXPECT_EQ(ids, (Strings{"us", "de"}));
    EXPECT_EQ(snapshot["sources"][1]["group"], 1) << snapshot;

    // Select: the reply and the Shell follow; an unknown id changes nothing,
    // so the reply's current tells the caller.
    struct Step {
        std::string id;
        std::string current;
    };
    for (const Step& step : {Step{"de", "de"}, Step{"fr", "de"}, Step{"us", "us"}}) {
        SCOPED_TRACE(step.id);
        const json reply = call("Select", step.id);
        EXPECT_EQ(reply["current"], step.current) << reply;
        EXPECT_EQ(reply["sources"], snapshot["sources"]);
        EXPECT_EQ(current_source(), step.current);
    }

    // parloxd's snapshot builds the de keymap from what the extension said:
    // z and y swapped, ü where us has [.
    const auto host = typing::make_typing_host(env_of(session()));
    auto sources = xkbtype::gnome_layout_snapshot(host);
    ASSERT_TRUE(sources) << sources.error().full_text();
    ASSERT_EQ(sources->ids, (Strings{"us", "de"}));
    EXPECT_EQ(sources->active, 0u);
    EXPECT_EQ(sources->keymaps[1].chars.at(U'z').first.code, 21);
    EXPECT_EQ(sources->keymaps[1].chars.at(U'ü').first.code, 26);
    EXPECT_EQ(sources->keymaps[0].chars.at(U'z').first.code, 44);

    // Typing: the Shell notes each switch with the monotonic time, which the
    // recorded keys share.
    eval("globalThis.parloxSwitches = [];"
         "imports.ui.status.keyboard.getInputSourceManager().connect('current-source-changed', m => "
         "  globalThis.parloxSwitches.push([imports.gi.GLib.get_monotonic_time(), m.currentSource.id])); 1");
    RecordedKeyboard keys(host);
    ASSERT_TRUE(keys.keyboard);
    keys.log->clear();
    auto outcome = keys.keyboard->type_text("Grüße aus Zürich", {});
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, xkbtype::TypeOutcome::done());

    auto log = *keys.log;
    for (const auto& change : eval("globalThis.parloxSwitches")) {
        const std::chrono::microseconds at(change.at(0).get<std::int64_t>());
        log.emplace_back(std::chrono::steady_clock::time_point(at), "Select(" + change.at(1).get<std::string>() + ")");
    }
    std::stable_sort(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Tried first (de, then back), then "Gr" under us, the rest under de
    // (z on the key us has y on), and us again at the end.
    EXPECT_EQ(presses_and_calls(log),
              (Strings{"Select(de)", "Select(us)",
                       "+42", "+34", "+19",
                       "Select(de)",
                       "+26", "+12", "+18", "+57", "+30", "+22", "+31", "+57", "+42", "+21", "+26", "+19", "+23",
                       "+46", "+35",
                       "Select(us)"}));
    EXPECT_EQ(current_source(), "us");
}

}  // namespace
}  // namespace parlox::testing
