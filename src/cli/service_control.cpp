/*
 * Installs, repoints and judges the user service file that starts the parlox daemon under systemd
 * or OpenRC. Installing leads from a folder lookup through quoting the daemon's path and filling a
 * text template to an atomic write and a file mode; repointing swaps the program inside an
 * existing unit, then has systemd reload. The check goes the other way: it reads a unit's program
 * word back through quoting and specifiers and compares the file it names with the daemon that
 * which finds. Quoting and unquoting have to stay in step, or a unit written here can no longer be
 * judged.
 */
#include "cli/service_control.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"
#include "util/process.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using service::InitSystem;

// Looks at bytes, not characters: the bytes of a multi-byte UTF-8 character are 0x80 or above and
// match neither test. The unsigned type matters, since a signed char would make those bytes
// negative and so less than 0x20.
bool has_control_characters(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Gives the reason a path has to be refused, or none when it can be quoted; both quoting functions
// ask here first. A newline shows why: in a unit it would end the ExecStart= line and turn the
// rest of the path into a line of its own.
std::optional<std::string> unquotable(std::string_view path) {
    if (path.empty()) return std::string("the daemon's path is empty");
    if (!utf8::is_valid(path) || has_control_characters(path)) {
        return "cannot write the daemon's path into the service file safely: it holds control characters or "
               "invalid UTF-8; move parloxd to a path without them";
    }
    return std::nullopt;
}

// Tells whether a blank starts at byte i and puts its length in len, which is left alone when the
// answer is false. i has to be below s.size().
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The ASCII blanks, and the multi-byte spaces through the trimming helper.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        len = 1;
        return true;
    }
    if (c < 0x80) return false;
    // The lead byte gives the length: 0xE2 starts a three-byte character, so bytes i to i + 2 are
    // cut out, and a piece that trims to nothing was a blank.
    std::size_t n = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
    // A character cut off by the end of the text is no blank; without this test substr would hand
    // over a shortened piece.
    if (i + n > s.size()) return false;
    const auto piece = s.substr(i, n);
    if (utf8::trim(piece).empty()) {
        len = n;
        return true;
    }
    return false;
}

// Keeps the prefix characters, drops the old program up to the first blank and copies what follows
// that blank after the new program. ExecStart=-/usr/bin/old --flag with the new word "/opt/d"
// becomes ExecStart=-"/opt/d" --flag. The caller has checked that the line starts with the key,
// which the substr relies on.
std::string rewrite_exec_line(std::string_view line, std::string_view quoted_daemon) {
    std::string_view value = line.substr(std::string_view("ExecStart=").size());
    value = utf8::trim_start(value);
    std::size_t p = 0;
    while (p < value.size() && std::string_view("@-:+!").find(value[p]) != std::string_view::npos) ++p;
    std::string out = "ExecStart=" + std::string(value.substr(0, p)) + std::string(quoted_daemon);
    for (std::size_t i = p; i < value.size();) {
        std::size_t len = 0;
        if (is_unicode_space_at(value, i, len)) {
            // len covers the whole blank, so a multi-byte one leaves no stray bytes behind.
            // Further blanks stay part of the arguments.
            const auto args = value.substr(i + len);
            if (!args.empty()) out += " " + std::string(args);
            break;
        }
        ++i;
    }
    return out;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    // A unit file or an init script: a few KiB, perhaps a link to the package's copy.
    auto bytes = read_file_bytes(path, ReadLimit{1 << 20, LinkRule::Follow});
    if (!bytes) {
        // A code in the generic category is an errno value, which strerror can put into words;
        // other failures bring a reason of their own.
        if (bytes.error().code.category() == std::generic_category()) {
            return std::unexpected(std::string(std::strerror(bytes.error().code.value())));
        }
        return std::unexpected(std::move(bytes.error().reason));
    }
    return std::move(*bytes);
}

}  // namespace

// None stands for two cases: no service manager, or no configuration folder to be found. OpenRC is
// what remains after the tests, so a new InitSystem value would land on its path.
std::optional<fs::path> service_file_path(InitSystem init, const EnvLookup& env) {
    if (init == InitSystem::None) return std::nullopt;
    auto config = xdg::config_home(env);
    if (!config) return std::nullopt;
    if (init == InitSystem::Systemd) return *config / "systemd/user" / service::kSystemdUnit;
    return *config / "rc/init.d" / service::kOpenRcService;
}

// Going byte by byte works because the four special characters are ASCII and do not occur inside a
// multi-byte UTF-8 character. /opt/50%/d comes out as "/opt/50%%/d", double quotes included.
// unquoted_program and expand_specifiers undo these escapes, so a change here needs one there.
std::expected<std::string, std::string> quote_for_unit(std::string_view path) {
    if (auto refused = unquotable(path)) return std::unexpected(*refused);
    std::string out = "\"";
    for (char c : path) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::expected<std::string, std::string> quote_for_shell(std::string_view path) {
    if (auto refused = unquotable(path)) return std::unexpected(*refused);
    std::string out = "'";
    for (char c : path) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word opened again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Lines that are not rewritten are copied. A last line without a newline gains one, but a text
// that ends in a newline gains no blank line, since the loop stops at the end: "a" and "a\n" both
// give "a\n".
std::string repoint_unit_text(std::string_view unit, std::string_view quoted_daemon) {
    std::string out;
    std::size_t start = 0;
    while (start < unit.size()) {
        std::size_t end = unit.find('\n', start);
        std::string_view line = unit.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("ExecStart=")) out += rewrite_exec_line(line, quoted_daemon);
        else out += line;
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A failure is worded from the first source that has something to say: why the program could not
// run, the last non-blank line of its error output, its exit code, or else that it was killed.
std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto r = run_process(opts);
    if (!r) {
        const Error* cause = r.error().cause();
        return "cannot run " + program + ": " + (cause ? cause->text() : r.error().text());
    }
    if (r->success()) return std::nullopt;
    std::string joined = program + " ";
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    // Error output can hold arbitrary bytes, so it is decoded leniently before it is split. Of the
    // two lines "warning" and "Unit not found", the second is the one kept.
    std::istringstream lines(utf8::decode_lossy(r->err));
    std::string line, last;
    while (std::getline(lines, line)) {
        const auto t = utf8::trim(line);
        if (!t.empty()) last = std::string(t);
    }
    if (!last.empty()) return joined + ": " + cut_quoted_text(std::move(last));
    if (r->exit_code) return joined + " exited " + std::to_string(*r->exit_code);
    return joined + " was killed";
}

// Fits systemd units alone, as it quotes for a unit and reloads through systemctl. Quoting and
// reading come before the write, so a refused path or an unreadable unit changes nothing on disk.
std::expected<void, std::string> repoint_service(const fs::path& unit, const fs::path& daemon, const RunCommand& run) {
    auto quoted = quote_for_unit(daemon.native());
    if (!quoted) return std::unexpected(quoted.error());
    auto text = read_text_file(unit);
    if (!text) return std::unexpected("failed to read " + unit.string() + ": " + text.error());
    // Through a temporary file and a rename: a crash leaves the old unit whole.
    if (auto w = write_atomic(unit, repoint_unit_text(*text, *quoted)); !w) {
        return std::unexpected("failed to write service file: " + w.error().message());
    }
    // systemd works from the units it has loaded, so the new text counts after a reload; a running
    // daemon is not restarted by it. When the reload fails, the file has already been replaced and
    // stays so.
    if (auto failed = run("systemctl", {"--user", "daemon-reload"})) return std::unexpected(*failed);
    return {};
}

// Without a default in the switch a compiler can warn when InitSystem gains a value; the return
// after it covers a value outside the enumerators.
std::string_view manager_name(InitSystem init) {
    switch (init) {
        case InitSystem::Systemd: return "systemd";
        case InitSystem::OpenRc: return "OpenRC";
        case InitSystem::None: return "no service manager";
    }
    return "no service manager";
}

}  // namespace parlox::cli

namespace parlox::cli {

// The path goes in verbatim, so it has to come from quote_for_unit: a raw path with a blank would
// be split into program and arguments. Restart=on-failure with RestartSec=3 brings the daemon back
// three seconds after a crash, while a clean exit stays down.
std::string systemd_unit_text(std::string_view quoted_daemon) {
    return "[Unit]\n"
           "Description=parlox dictation daemon\n"
           "After=graphical-session.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + std::string(quoted_daemon) + "\n"
           "Restart=on-failure\n"
           "RestartSec=3\n"
           "PassEnvironment=HYPRLAND_INSTANCE_SIGNATURE NIRI_SOCKET SWAYSOCK WAYLAND_DISPLAY DISPLAY "
           "XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::string openrc_script_text(std::string_view quoted_daemon) {
    // The raw string is broken at command= to let the shell-quoted path in. In the script,
    // supervise-daemon waits 3 s before a restart and allows 5 of them within 60 s. start_pre
    // gathers the session's variables before the daemon starts and keeps those already set: the
    // copy loop skips non-empty ones, and the later blocks test for empty. The order matters, as
    // the guesses from sockets and folders step in where the compositor's environment gave
    // nothing.
    return R"SH(#!/sbin/openrc-run
# parlox dictation daemon: OpenRC user service

description="parlox dictation daemon"
command=)SH" + std::string(quoted_daemon) + R"SH(
supervisor="supervise-daemon"
respawn_delay=3
respawn_max=5
respawn_period=60

: "${parloxd_log_dir:=${XDG_STATE_HOME:-$HOME/.local/state}/parlox}"
output_log="${parloxd_log_dir}/parloxd.log"
error_log="${parloxd_log_dir}/parloxd.log"

# conf.d variables are sourced, not exported: the ones parloxd reads from its
# own environment are exported again, or they would be silently lost.
for _var in PARLOX_LOG PARLOX_DEEPGRAM_API_KEY PARLOX_GROQ_API_KEY PARLOX_OPENAI_API_KEY \
    PARLOX_ASR_SIDECAR_API_KEY XKB_DEFAULT_LAYOUT XKB_DEFAULT_VARIANT; do
    eval "_val=\${$_var:-}"
    [ -n "$_val" ] && export "$_var"
done
unset _var _val

start_pre() {
    checkpath -d -m 0700 "$parloxd_log_dir" || return 1
    _rt="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"

    # OpenRC scrubs the environment: take the session's from the compositor.
    for _name in Hyprland sway niri gnome-shell kwin_wayland labwc river; do
        _pid=$(pgrep -u "$(id -u)" -x "$_name" | head -n 1)
        [ -n "$_pid" ] && break
    done
    if [ -n "$_pid" ] && [ -r "/proc/$_pid/environ" ]; then
        for _var in DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XAUTHORITY; do
            eval "_cur=\${$_var:-}"
            [ -n "$_cur" ] && continue
            _val=$(tr '\0' '\n' < "/proc/$_pid/environ" | sed -n "s/^$_var=//p" | head -n 1)
            [ -n "$_val" ] && export "$_var=$_val"
        done
    fi

    # The Wayland display: the first wayland-N socket.
    if [ -z "${WAYLAND_DISPLAY:-}" ]; then
        for _s in "$_rt"/wayland-[0-9]*; do
            [ -S "$_s" ] && { export WAYLAND_DISPLAY="${_s##*/}"; break; }
        done
    fi

    # Hyprland's instance: the newest folder under hypr/.
    if [ -z "${HYPRLAND_INSTANCE_SIGNATURE:-}" ] && [ -d "$_rt/hypr" ]; then
        _sig=$(ls -t "$_rt/hypr" 2>/dev/null | head -n 1)
        [ -n "$_sig" ] && export HYPRLAND_INSTANCE_SIGNATURE="$_sig"
    fi

    # X11 for Xwayland clients: the display argument of the user's Xwayland.
    if [ -z "${DISPLAY:-}" ]; then
        _xpid=$(pgrep -u "$(id -u)" -x Xwayland | head -n 1)
        if [ -n "$_xpid" ]; then
            _d=$(tr '\0' '\n' < "/proc/$_xpid/cmdline" | grep -E '^:[0-9]+$' | head -n 1)
            [ -n "$_d" ] && export DISPLAY="$_d"
        fi
    fi

    # The compositors' IPC sockets.
    if [ -z "${SWAYSOCK:-}" ]; then
        for _s in "$_rt"/sway-ipc.*.sock; do [ -S "$_s" ] && { export SWAYSOCK="$_s"; break; }; done
    fi
    if [ -z "${NIRI_SOCKET:-}" ]; then
        for _s in "$_rt"/niri.*.sock; do [ -S "$_s" ] && { export NIRI_SOCKET="$_s"; break; }; done
    fi

    # The session bus at its usual place.
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$_rt/bus" ]; then
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$_rt/bus"
    fi
}
)SH";
}

// A missing folder or an unquotable path returns before anything is created. The service manager
// is not told about the new file here, neither to reload nor to enable it.
std::expected<std::filesystem::path, std::string> install_service_file(service::InitSystem init,
                                                                       const std::filesystem::path& daemon,
                                                                       const EnvLookup& env) {
    const auto path = service_file_path(init, env);
    if (!path) return std::unexpected(std::string("no service manager or no configuration folder to install into"));
    // Past the test above init is Systemd or OpenRc, so a two-way choice is enough here and below.
    // The two quotings cannot be exchanged: %% means one percent sign to systemd but two to a
    // shell.
    const auto quoted = init == service::InitSystem::Systemd ? quote_for_unit(daemon.native())
                                                             : quote_for_shell(daemon.native());
    if (!quoted) return std::unexpected(quoted.error());
    const std::string text =
        init == service::InitSystem::Systemd ? systemd_unit_text(*quoted) : openrc_script_text(*quoted);
    std::error_code ec;
    // A folder that already exists is no error to create_directories, so a repeated install gets
    // through.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("failed to create " + path->parent_path().string() + ": " + ec.message());
    // Written whole beside the old file, then renamed over it.
    if (auto w = write_atomic(*path, text); !w) {
        return std::unexpected("failed to write " + path->string() + ": " + w.error().message());
    }
    // OpenRC runs its script as a program through the #! line and needs the execute bits, while a
    // unit is just read. The mode is set after the rename, so an error here leaves the new file in
    // place.
    const auto mode = init == service::InitSystem::OpenRc ? std::filesystem::perms(0755) : std::filesystem::perms(0644);
    std::filesystem::permissions(*path, mode, ec);
    if (ec) return std::unexpected("failed to set the mode of " + path->string() + ": " + ec.message());
    return *path;
}

}  // namespace parlox::cli

namespace parlox::cli {

namespace {

// `which`'s trimmed answer when it ran and succeeded (possibly empty), else
// none. Every wait on a process has a limit: past 2 s it counts as failed.
std::optional<std::string> which_answer(const std::string& name, const service::ServiceHost& host) {
    // which ends its answer with a newline, and without the trimming that would become part of the
    // path.
    auto r = run_process(ProcessOptions{.argv = {host.which, name}, .timeout = std::chrono::seconds(2)});
    if (!r || !r->success()) return std::nullopt;
    return std::string(utf8::trim(utf8::decode_lossy(r->out)));
}

}  // namespace

std::optional<std::filesystem::path> which_path(const std::string& name, const service::ServiceHost& host) {
    auto answer = which_answer(name, host);
    // Success with nothing printed names no program.
    if (!answer || answer->empty()) return std::nullopt;
    return std::filesystem::path(*answer);
}

std::string which_program(const std::string& name, const service::ServiceHost& host) {
    if (auto answer = which_answer(name, host)) return *answer;
    // Without a home folder the text starts with a plain ~, which nothing here expands. The result
    // is then not an absolute path, and unit_exec_check makes no comparison with it.
    const auto home = xdg::home_dir(host.env);
    return ((home ? *home : std::filesystem::path("~")) / ".local/bin" / name).string();
}

// A query that cannot be run counts as not active.
bool service_is_active(service::InitSystem init, const service::ServiceHost& host) {
    switch (init) {
        case service::InitSystem::Systemd: {
            auto r = run_process(ProcessOptions{.argv = {host.systemctl, "--user", "is-active", service::kSystemdUnit},
                                                .timeout = host.query_timeout});
            // The printed word decides, not the exit status: "activating" and "failed" both give
            // false.
            return r && utf8::trim(utf8::decode_lossy(r->out)) == "active";
        }
        case service::InitSystem::OpenRc: {
            // For OpenRC the exit status is the answer, zero standing for a started service.
            auto r = service::run_service_command(host.rc_service, {"--user", service::kOpenRcService, "status"},
                                                  host.query_timeout);
            return r && r->success();
        }
        case service::InitSystem::None: return false;
    }
    return false;
}

}  // namespace parlox::cli

namespace parlox::cli {
namespace fs = std::filesystem;

namespace {

// Characters systemd accepts in front of the program; they say how to run it and are not part of
// its path. rewrite_exec_line spells out the same set, and the two have to match.
constexpr std::string_view kExecPrefix = "@-:+!";

// The unit's program word with setup's own quoting read back ("\"", "\\"
// inside double quotes); none for any other quoting.
std::optional<std::string> unquoted_program(std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (value.front() == '\'') return std::nullopt;
    // A bare word ends at the first blank and is taken as it stands. A backslash or an inner quote
    // in it would need systemd's wider quoting rules, so the answer is none.
    if (value.front() != '"') {
        const std::size_t end = value.find_first_of(" \t");
        const std::string_view word = value.substr(0, end);
        if (word.find('\\') != std::string_view::npos || word.find('"') != std::string_view::npos) return std::nullopt;
        return std::string(word);
    }
    std::string out;
    // Undoes the escapes of quote_for_unit except %%, which is left for expand_specifiers:
    // "/opt/a%%b$$c" in its quotes gives /opt/a%%b$c.
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            // The word ends at the quote; anything glued to it is quoting we did not write.
            if (i + 1 < value.size() && value[i + 1] != ' ' && value[i + 1] != '\t') return std::nullopt;
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= value.size() || (value[i + 1] != '"' && value[i + 1] != '\\')) return std::nullopt;
            // Takes the escaped character and steps over it, so an escaped quote does not end the
            // word.
            out += value[++i];
            continue;
        }
        if (c == '$') {
            // Our quoting doubles every "$".
            if (i + 1 >= value.size() || value[i + 1] != '$') return std::nullopt;
            out += '$';
            ++i;
            continue;
        }
        out += c;
    }
    return std::nullopt;  // no closing quote
}

// "%%" and "%h" put in; none for any other specifier or "%h" without a home.
std::optional<std::string> expand_specifiers(std::string_view program, const std::optional<fs::path>& home) {
    // Works on the word after unquoting. With the home /home/u, %h/bin/d gives /home/u/bin/d, and
    // /opt/50%%/d gives /opt/50%/d.
    std::string out;
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (program[i] != '%') {
            out += program[i];
            continue;
        }
        if (i + 1 >= program.size()) return std::nullopt;
        const char spec = program[++i];
        if (spec == '%') {
            out += '%';
        } else if (spec == 'h' && home) {
            out += home->string();
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// An absolute path has to exist as it is; another one is tried in the search folders in turn, and
// the first hit wins, so their order decides between two copies. An error while looking counts as
// not there.
std::optional<fs::path> resolve_program(const fs::path& program, const std::vector<fs::path>& search) {
    std::error_code ec;
    if (program.is_absolute()) return fs::exists(program, ec) ? std::optional(program) : std::nullopt;
    for (const fs::path& folder : search) {
        const fs::path candidate = folder / program;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ExecStart> parse_exec_start(std::string_view line) {
    constexpr std::string_view key = "ExecStart=";
    if (!line.starts_with(key)) return std::nullopt;
    std::string_view value = line.substr(key.size());
    while (!value.empty() && kExecPrefix.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
    // Quotes are not read here, so a quoted program keeps its quote marks; unit_exec_check uses
    // the result to find the line and reads the program with unquoted_program.
    // ExecStart=-/usr/bin/d -v gives /usr/bin/d and -v.
    const std::size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos) return ExecStart{std::string(value), {}};
    return ExecStart{std::string(value.substr(0, blank)), std::string(utf8::trim_start(value.substr(blank)))};
}

UnitExecCheck unit_exec_check(InitSystem init, const fs::path& unit, const fs::path& expected,
                              const std::optional<fs::path>& home, const std::vector<fs::path>& search) {
    using Kind = UnitExecCheck::Kind;
    std::error_code ec;
    // symlink_status looks at the link itself, so a unit link whose target is gone still counts as
    // installed and ends as CannotTell when the read fails.
    if (!fs::exists(fs::symlink_status(unit, ec))) return {Kind::NotInstalled, {}, {}};
    // An OpenRC script is not looked into: its being there is enough.
    if (init == InitSystem::OpenRc) return {Kind::Fine, {}, {}};
    auto text = read_text_file(unit);
    if (!text) return {Kind::CannotTell, {}, {}};

    std::optional<std::string> written;
    std::size_t start = 0;
    // The first ExecStart= line with a program decides, and the search stops there. A bare
    // ExecStart= is passed over; a unit with no other leaves written unset and ends as CannotTell.
    while (start <= text->size()) {
        const std::size_t end = text->find('\n', start);
        std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos
                                                                                                 : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto exec = parse_exec_start(line); exec && !exec->program.empty()) {
            // Decision: setup's own double quoting is read back, so the units
            // it writes can be judged; other quoting cannot.
            std::string_view value = line.substr(std::string_view("ExecStart=").size());
            while (!value.empty() && kExecPrefix.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
            written = unquoted_program(value);
            if (!written) return {Kind::CannotTell, {}, {}};
            break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!written || written->empty()) return {Kind::CannotTell, {}, {}};
    const auto expanded = expand_specifiers(*written, home);
    if (!expanded) return {Kind::CannotTell, {}, {}};

    // With no daemon to compare against there is nothing to report: which may have printed
    // nothing, or the fallback path may not exist.
    if (!expected.is_absolute() || !fs::exists(expected, ec)) return {Kind::Fine, {}, {}};
    const auto resolved = resolve_program(*expanded, search);
    // Compares files, not spellings, so a link to the expected daemon is Fine. A program that
    // resolves to nothing counts as RunsOther.
    if (resolved && fs::equivalent(*resolved, expected, ec)) return {Kind::Fine, {}, {}};
    // The program is reported as the unit spells it, specifiers included, not in its expanded
    // form.
    return {Kind::RunsOther, *written, expected.string()};
}

std::vector<fs::path> service_search_folders(const service::ServiceHost& host) {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
    auto r = run_process(
        ProcessOptions{.argv = {host.systemd_path, "search-binaries-default"}, .timeout = std::chrono::seconds(2)});
    // The output is tested for valid UTF-8 instead of being decoded leniently, since a replaced
    // byte would name a different folder.
    if (r && r->success() && utf8::is_valid(r->out) && !utf8::trim(r->out).empty()) {
        path = std::string(utf8::trim(r->out));
    }
    std::vector<fs::path> folders;
    std::size_t start = 0;
    // The piece after the last colon is added before the loop ends, so the result has at least one
    // entry: "/a:/b" gives /a and /b.
    while (true) {
        const std::size_t colon = path.find(':', start);
        folders.emplace_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return folders;
}

UnitExecCheck find_daemon_binary(InitSystem init, const service::ServiceHost& host) {
    const auto unit = service_file_path(init, host.env);
    if (!unit) return {};
    const fs::path daemon = which_program("parloxd", host);
    // Both outside queries, which and systemd-path, finish before unit_exec_check looks at the
    // unit, so they also run when no unit is installed and for OpenRC.
    return unit_exec_check(init, *unit, daemon, xdg::home_dir(host.env), service_search_folders(host));
}

}  // namespace parlox::cli
