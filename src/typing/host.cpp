/*
 * Connects the typing library to the daemon's environment lookup and process runner. The two
 * callbacks in the returned host keep their own copies of the lookup. Each program run translates
 * the library's request into ProcessOptions, builds a new child environment, and translates the
 * result back.
 */
#include "typing/host.hpp"

#include <unistd.h>

#include <algorithm>

#include "util/process.hpp"

extern char** environ;

namespace parlox::typing {
namespace {

// What the programs the library runs (wl-paste, setxkbmap, hyprctl, ...) need
// to find the desktop.
constexpr const char* kDesktopVars[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",     "XDG_RUNTIME_DIR",           "XAUTHORITY",
    "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "HYPRLAND_INSTANCE_SIGNATURE",
};

// Desktop variables are first dropped from the inherited environment, then added from the lookup,
// so no name appears with both values. One that the lookup lacks is absent for the child, even if
// this process has it. Names are compared whole: "DISPLAY=:0" is dropped, "DISPLAY_X=1" stays.
std::vector<std::string> child_env(const EnvLookup& env) {
    std::vector<std::string> out;
    auto is_desktop_var = [](std::string_view entry) {
        auto name = entry.substr(0, entry.find('='));
        return std::any_of(std::begin(kDesktopVars), std::end(kDesktopVars),
                           [&](const char* v) { return name == v; });
    };
    for (char** e = environ; e && *e; ++e)
        if (!is_desktop_var(*e)) out.emplace_back(*e);
    for (const char* name : kDesktopVars)
        if (auto value = env(name)) out.push_back(std::string(name) + "=" + *value);
    return out;
}

}  // namespace

xkbtype::Host make_typing_host(EnvLookup env) {
    xkbtype::Host host;
    host.env = [env](const std::string& name) { return env(name); };
    host.run = [env](const xkbtype::ProgramRun& run) -> xkbtype::Result<xkbtype::ProgramResult> {
        ProcessOptions options;
        options.argv = run.argv;
        options.stdin_data = run.input;
        options.env = child_env(env);
        options.timeout = run.timeout;
        // A clipboard may hold far more than a tool's usual answer.
        options.output_cap = std::size_t{64} << 20;
        options.output = run.leave_background ? OutputMode::DiscardKeepingErrors : OutputMode::Capture;
        auto result = run_process(options);
        // An error here means that run_process itself failed. A non-zero exit code or a time-out
        // is returned as an ordinary result for the library to judge.
        if (!result) return xkbtype::fail(result.error().full_text());
        xkbtype::ProgramResult out;
        out.exit_code = result->exit_code;
        out.timed_out = result->timed_out;
        out.input_incomplete = result->stdin_incomplete;
        out.out = std::move(result->out);
        out.err = std::move(result->err);
        return out;
    };
    return host;
}

}  // namespace parlox::typing
