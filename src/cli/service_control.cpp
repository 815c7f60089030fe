#include "cli/service_control.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "service/waited_restart.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;
using service::InitSystem;

bool has_control_characters(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::optional<std::string> unquotable(std::string_view path) {
    if (path.empty()) return std::string("the daemon's path is empty");
    if (!utf8::is_valid(path) || has_control_characters(path)) {
        return "cannot write the daemon's path into the service file safely: it holds control characters or "
               "invalid UTF-8; move parloxd to a path without them";
    }
    return std::nullopt;
}

bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The ASCII blanks, and the multi-byte spaces through the trimming helper.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        len = 1;
        return true;
    }
    if (c < 0x80) return false;
    std::size_t n = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
    if (i + n > s.size()) return false;
    const auto piece = s.substr(i, n);
    if (utf8::trim(piece).empty()) {
        len = n;
        return true;
    }
    return false;
}

std::string rewrite_exec_line(std::string_view line, std::string_view quoted_daemon) {
    std::string_view value = line.substr(std::string_view("ExecStart=").size());
    value = utf8::trim_start(value);
    std::size_t p = 0;
    while (p < value.size() && std::string_view("@-:+!").find(value[p]) != std::string_view::npos) ++p;
    std::string out = "ExecStart=" + std::string(value.substr(0, p)) + std::string(quoted_daemon);
    for (std::size_t i = p; i < value.size();) {
        std::size_t len = 0;
        if (is_unicode_space_at(value, i, len)) {
            const auto args = value.substr(i + len);
            if (!args.empty()) out += " " + std::string(args);
            break;
        }
        ++i;
    }
    return out;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return buf.str();
}

}  // namespace

std::optional<fs::path> service_file_path(InitSystem init, const EnvLookup& env) {
    if (init == InitSystem::None) return std::nullopt;
    auto config = xdg::config_home(env);
    if (!config) return std::nullopt;
    if (init == InitSystem::Systemd) return *config / "systemd/user" / service::kSystemdUnit;
    return *config / "rc/init.d" / service::kOpenRcService;
}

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
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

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
    std::istringstream lines(utf8::decode_lossy(r->err));
    std::string line, last;
    while (std::getline(lines, line)) {
        const auto t = utf8::trim(line);
        if (!t.empty()) last = std::string(t);
    }
    if (!last.empty()) return joined + ": " + last;
    if (r->exit_code) return joined + " exited " + std::to_string(*r->exit_code);
    return joined + " was killed";
}

std::expected<void, std::string> repoint_service(const fs::path& unit, const fs::path& daemon, const RunCommand& run) {
    auto quoted = quote_for_unit(daemon.native());
    if (!quoted) return std::unexpected(quoted.error());
    auto text = read_text_file(unit);
    if (!text) return std::unexpected("failed to read " + unit.string() + ": " + text.error());
    // Through a temporary file and a rename: a crash leaves the old unit whole.
    if (auto w = write_atomic(unit, repoint_unit_text(*text, *quoted)); !w) {
        return std::unexpected("failed to write service file: " + w.error().message());
    }
    if (auto failed = run("systemctl", {"--user", "daemon-reload"})) return std::unexpected(*failed);
    return {};
}

std::string_view manager_name(InitSystem init) {
    switch (init) {
        case InitSystem::Systemd: return "systemd";
        case InitSystem::OpenRc: return "OpenRC";
        case InitSystem::None: return "no service manager";
    }
    return "no service manager";
}

int cmd_restart(InitSystem init, const service::ServiceHost& host, bool styled, std::ostream& out, std::ostream& err) {
    auto paint = [&](std::string_view colour, const std::string& text) {
        return styled ? std::string(colour) + text + "\x1b[0m" : text;
    };
    out << paint("\x1b[1m", fmt::format("Restarting parlox daemon ({})\u2026", manager_name(init))) << "\n" << std::flush;
    switch (service::restart_service_waiting(init, host)) {
        case service::RestartOutcome::Restarted:
            out << paint("\x1b[32m", "Daemon restarted.") << "\n" << std::flush;
            return 0;
        case service::RestartOutcome::Failed: {
            const std::string command = init == InitSystem::OpenRc ? "rc-service --user parlox restart"
                                                                   : "systemctl --user restart parlox.service";
            err << paint("\x1b[31m", command + " failed.") << "\n" << std::flush;
            return 1;
        }
        case service::RestartOutcome::NotInstalled: break;
    }
    const std::string manual = "pkill parloxd; sleep 0.2; parloxd &";
    std::string message;
    if (init == InitSystem::None) {
        message = "No service manager detected (neither systemd nor OpenRC).\n\nRestart the daemon manually:\n\n  " + manual;
    } else {
        const std::string hint = init == InitSystem::Systemd
                                     ? "systemctl --user enable --now parlox.service"
                                     : "rc-update --user add parlox default && rc-service --user parlox start";
        message = fmt::format(
            "No parlox service installed for {}.\n\nInstall it (run `parlox setup` and accept the service step), "
            "then:\n\n  {}\n\nOr restart the daemon manually:\n\n  {}",
            manager_name(init), hint, manual);
    }
    err << paint("\x1b[33m", message) << "\n" << std::flush;
    return 1;
}

}  // namespace parlox::cli
