/*
 * Lists the config profiles and switches between them: the blocking functions build a text or an
 * error text, and the coroutines print it and choose the status. A listing asks the daemon what it
 * runs on and compares that with the remembered profile and the files on disk. A switch goes to
 * the daemon first. Only if none is running does it look for a restart under way, and then it
 * sends the request again, gives up, or switches without the daemon.
 */
#include "cli/commands/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "cli/daemon_client.hpp"
#include "cli/messages.hpp"
#include "config/profile.hpp"
#include "config/profile_files.hpp"
#include "config/profile_names.hpp"
#include "ipc/command_traits.hpp"
#include "ipc/socket_path.hpp"
#include "runtime/blocking.hpp"

namespace parlox::cli {
namespace {

namespace fs = std::filesystem;

// "cannot read <path>: <why>", the innermost reason when there is one.
std::string file_failure(std::string_view verb, const fs::path& path, const Error& e) {
    const Error* cause = e.cause();
    return "cannot " + std::string(verb) + " " + path.string() + ": " + (cause ? cause->text() : e.text());
}

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts. An lstat that fails for another reason, such as a folder that may not be searched,
// reads as absent.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::expected<std::string, std::string> switch_outcome(const ipc::Response& r) {
    if (auto* p = std::get_if<ipc::reply::Profile>(&r)) {
        if (!p->switching) return "already on " + p->active;
        return config::switch_notice(p->active, p->skipped);
    }
    if (auto* e = std::get_if<ipc::reply::Error>(&r)) return std::unexpected(e->message);
    return std::unexpected("unexpected daemon response: " + ipc::debug_string(r));
}

std::string switch_failure(const ipc::Command& request, const IpcError& e) {
    switch (e.kind) {
        // Reached only after the second attempt of request_profile_switch, because a first
        // NotRunning goes to wait_for_restart instead.
        case IpcError::Kind::NotRunning: return kStillRestarting;
        case IpcError::Kind::Closed:
            // A daemon that does not know a command may simply close the connection, so for such
            // commands this is told as a version mismatch; for the others the plain error text
            // stands.
            if (ipc::command_traits(request).may_be_unknown_to_older_daemon) return version_mismatch_text(std::nullopt);
            break;
        default: break;
    }
    return e.text();
}

runtime::Task<int> list_profiles(const CommandEnv& env) {
    // Only a full answer is used; no answer is not worth a word, but a socket
    // of another user is.
    auto reply = co_await query_info(env.socket, std::chrono::milliseconds(2000));
    if (!reply && reply.error().kind == IpcError::Kind::ForeignPeer) co_return env.failure(Error(reply.error().text()));
    std::optional<ipc::DaemonInfo> info;
    if (reply) {
        // Another kind of answer leaves `info` empty, and the listing is then built as if the
        // daemon had not replied.
        if (const auto* full = std::get_if<ipc::DaemonInfo>(&*reply)) info = *full;
    }
    const auto paths = config::profile_paths(env.vars);
    auto listing = co_await runtime::run_blocking(env.pool, [&] { return cmd_profile(paths, info); });
    if (!listing) co_return env.error(listing.error());
    for (const auto& w : listing->warnings) env.err << painted(style::yellow, "warning:", env.styled) << " " << w << "\n";
    env.err << std::flush;
    for (const auto& line : listing->lines) env.out << line << "\n";
    env.out << std::flush;
    co_return 0;
}

runtime::Task<int> switch_profile(std::optional<std::string> target, const CommandEnv& env) {
    const auto paths = config::profile_paths(env.vars);
    auto result = co_await runtime::run_blocking(
        env.pool, [&] { return request_profile_switch(paths, env.socket, target); });
    if (!result) co_return env.error(result.error());
    env.out << *result << "\n" << std::flush;
    co_return 0;
}

}  // namespace

runtime::Task<int> run_command(cmd::Profile args, const CommandEnv& env) {
    if (!args.target || *args.target == "list") return list_profiles(env);
    // An empty target is how request_profile_switch is asked for the next profile, so the word is
    // not passed on as a name.
    if (*args.target == "next") args.target.reset();
    return switch_profile(std::move(args.target), env);
}

std::expected<ProfileListingText, std::string> cmd_profile(const config::ProfilePaths& paths,
                                                           const std::optional<ipc::DaemonInfo>& info) {
    auto listing = config::list_profiles(paths.profiles);
    if (!listing) return std::unexpected(file_failure("read", paths.profiles, listing.error()));
    ProfileListingText out;
    for (const auto& [file, why] : listing->skipped) out.warnings.push_back(config::skipped_profile_message(file, why));

    std::optional<std::string> active;
    if (auto read = config::read_active_profile(paths.state); !read) {
        out.warnings.push_back(read.error());
    } else if (*read) {
        active = *read;
        const auto& names = listing->profiles;
        if (std::find(names.begin(), names.end(), *active) == names.end()) {
            out.warnings.push_back("the active profile " + *active + " has no file (" +
                                   config::profile_file_label(*active) + "): parloxd starts on base");
        }
    }

    if (info) {
        if (info->profile_error) {
            out.lines.push_back(*info->profile_error);
        } else {
            // No profile means base on both sides. With the daemon on base and "work" remembered,
            // the line reads "parloxd runs on base; work applies when it restarts".
            const std::string running = info->profile.value_or("base");
            const std::string pending = active.value_or("base");
            if (running != pending) {
                out.lines.push_back("parloxd runs on " + running + "; " + pending + " applies when it restarts");
            }
        }
    }

    // Starts at the length of "base". With profiles "work" and "travel" it becomes 6, so a note on
    // "work" comes after 2 spaces of padding and the fixed 2.
    std::size_t width = 4;
    for (const auto& name : listing->profiles) width = std::max(width, name.size());
    // Base gets the star whenever `active` is empty, also when the state could not be read. A
    // remembered profile without a file leaves no row starred.
    out.lines.push_back(std::string(active ? " " : "*") + " base");

    std::optional<std::string> unchecked;
    for (const auto& name : listing->profiles) {
        std::optional<std::string> note;
        auto load = config::load_config_for_profile(paths, name, true);
        if (!load) {
            // Only the first load failure is kept, for a single warning after the loop; the
            // profile is still listed, without a note.
            if (!unchecked) unchecked = load.error();
        } else if (load->profile_error) {
            note = "broken: " + *load->profile_error;
        } else if (!load->stripped.empty()) {
            std::string keys;
            for (const auto& k : load->stripped) keys += (keys.empty() ? "" : ", ") + k;
            note = "base only, ignored: " + keys;
        }
        std::string row = std::string(active == name ? "*" : " ") + " ";
        if (note) {
            row += name + std::string(width - name.size(), ' ') + "  (" + *note + ")";
        } else {
            row += name;
        }
        out.lines.push_back(std::move(row));
    }
    if (unchecked) out.warnings.push_back("the profiles were not checked: " + *unchecked);
    if (listing->profiles.empty()) {
        out.lines.push_back("no profiles yet: add one as " + (paths.profiles / "<name>.toml").string());
    }
    return out;
}

RestartWait wait_for_restart(const fs::path& socket, const fs::path& active_profile_file,
                             const RestartPolling& polling) {
    if (!path_exists(ipc::restart_marker_path_for(socket))) {
        struct stat st {};
        if (::stat(active_profile_file.c_str(), &st) != 0) return RestartWait::NotRestarting;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = std::chrono::system_clock::now();
        // A time in the future gives a negative age, which would pass the window test below and
        // look like a fresh change.
        if (changed > now) return RestartWait::NotRestarting;
        if (now - changed >= config::kProfileRestartWindow) return RestartWait::NotRestarting;
    }
    const auto deadline = std::chrono::steady_clock::now() + polling.deadline;
    for (;;) {
        // Any reply means the daemon is back, even an error reply. The deadline is tested only
        // after a failed attempt, so one attempt is made even with a deadline of zero. With the
        // defaults, a check just before 3 s still allows a 100 ms pause and an attempt of up to 1
        // s, about 4.1 s in all.
        if (send_command_blocking(socket, ipc::cmd::Status{}, polling.attempt_limit)) return RestartWait::Back;
        if (std::chrono::steady_clock::now() >= deadline) return RestartWait::StillRestarting;
        std::this_thread::sleep_for(polling.interval);
    }
}

std::expected<std::string, std::string> request_profile_switch(const config::ProfilePaths& paths,
                                                               const fs::path& socket,
                                                               const std::optional<std::string>& target,
                                                               const RestartPolling& polling) {
    const ipc::Command request = ipc::cmd::SwitchProfile{target};
    constexpr auto kLimit = std::chrono::seconds(10);
    auto r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    // Only a daemon that was not running leads on to the wait; after any other failure the request
    // is not sent a second time.
    if (r.error().kind != IpcError::Kind::NotRunning) return std::unexpected(switch_failure(request, r.error()));
    switch (wait_for_restart(socket, paths.state, polling)) {
        case RestartWait::NotRestarting: return config::profile_switch(paths, target);
        case RestartWait::StillRestarting: return std::unexpected(std::string(kStillRestarting));
        case RestartWait::Back: break;
    }
    // The daemon has answered a poll by now, so the request goes out once more and this result is
    // final.
    r = send_command_blocking(socket, request, kLimit);
    if (r) return switch_outcome(*r);
    return std::unexpected(switch_failure(request, r.error()));
}

}  // namespace parlox::cli
