/*
 * Implements three subcommands around the running daemon: its state, its profile and its restart.
 * The status and profile arms put daemon queries on the blocking pool and await them, then write
 * the collected lines to the standard streams. The profile listing is assembled from the files on
 * disk, the remembered choice and, when there is one, the daemon's answer; it works without that
 * answer too. Restarting is synchronous and ends the process.
 */
#include "cli/daemon_arms.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/daemon_client.hpp"
#include "cli/process_end.hpp"
#include "cli/reply_printing.hpp"
#include "cli/service_control.hpp"
#include "config/load.hpp"
#include "config/profile.hpp"
#include "config/profile_names.hpp"
#include "ipc/socket_path.hpp"
#include "service/service_manager.hpp"

namespace parlox::cli {

std::vector<std::string> status_lines(const InfoReply& reply, bool styled) {
    std::vector<std::string> lines;
    if (const auto* state = std::get_if<ipc::ActivityState>(&reply)) {
        lines.push_back(format_activity_state(*state, styled));
        return lines;
    }
    const auto& info = std::get<ipc::DaemonInfo>(reply);
    lines.push_back(info.state ? format_activity_state(*info.state, styled) : std::string("unknown"));
    // The profile line is for a terminal only; piped output stays a single line.
    if (styled) {
        if (info.profile_error) lines.push_back(*info.profile_error);
        else if (info.profile) lines.push_back("profile: " + *info.profile);
    }
    return lines;
}

asio::awaitable<Status> run_status_arm(CliRuntime& runtime) {
    const bool styled = stdout_is_terminal();
    auto reply = co_await run_on_pool(runtime.blocking, [] { return daemon_info(std::nullopt); });
    if (!reply) {
        if (reply.error().kind == IpcError::Kind::NotRunning) daemon_not_running_error();
        if (reply.error().kind == IpcError::Kind::Daemon) exit_with_error(reply.error().detail);
        co_return fail(reply.error().text());
    }
    for (const auto& line : status_lines(*reply, styled)) std::cout << line << "\n";
    std::cout.flush();
    co_return Status{};
}

bool valid_profile_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Spelled as ranges rather than isalnum, which depends on the locale and must not be given
        // a negative char. So work-2 passes, while Work, a.b and a/b do not.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

// Only a failed directory listing is an error; other trouble becomes a warning or a note on a row,
// so one bad profile does not hide the rest.
std::expected<ProfileListingText, std::string> cmd_profile(const config::ProfilePaths& paths,
                                                           const std::optional<ipc::DaemonInfo>& info) {
    auto listing = config::list_profiles(paths.profiles);
    if (!listing) {
        const Error* cause = listing.error().cause();
        return std::unexpected("cannot read " + paths.profiles.string() + ": " +
                               (cause ? cause->text() : listing.error().text()));
    }
    ProfileListingText out;
    for (const auto& [file, why] : listing->skipped) out.warnings.push_back(config::skipped_profile_message(file, why));

    std::optional<std::string> active;
    // Three results: a read error adds a warning and leaves active empty, an empty value means
    // base, and a name is kept even when its file is gone.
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
            // No profile means base on both sides, so the two can be compared as names. A daemon
            // without a profile and a remembered work give: parloxd runs on base; work applies
            // when it restarts.
            const std::string running = info->profile.value_or("base");
            const std::string pending = active.value_or("base");
            if (running != pending) {
                out.lines.push_back("parloxd runs on " + running + "; " + pending + " applies when it restarts");
            }
        }
    }

    // Starts at the length of "base". With the profiles de and meeting the width is 7, so de gets
    // five spaces of padding before its note; the subtraction below cannot wrap because width is
    // at least each name's size.
    std::size_t width = 4;
    for (const auto& name : listing->profiles) width = std::max(width, name.size());
    out.lines.push_back(std::string(active ? " " : "*") + " base");

    std::optional<std::string> unchecked;
    for (const auto& name : listing->profiles) {
        std::optional<std::string> note;
        auto load = config::load_config_for_profile(paths, name, true);
        if (!load) {
            // A failed load is not blamed on the profile: the first message is kept for one
            // warning after the loop and the row goes out without a note. A profile's own faults
            // arrive in profile_error instead.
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

namespace {
struct SwitchRequest {
    SwitchRequest(config::ProfilePaths p, std::optional<std::string> n) : paths(std::move(p)), name(std::move(n)) {}
    config::ProfilePaths paths;
    std::optional<std::string> name;
};
}  // namespace

asio::awaitable<Status> run_profile_arm(CliRuntime& runtime, std::optional<std::string> target) {
    const auto paths = config::profile_paths();
    // The words list and next belong to the command, so they cannot pick a profile of that name
    // here.
    if (!target || *target == "list") {
        const bool styled = stdout_is_terminal();
        // The time limit keeps a daemon that does not answer from holding up the listing, which
        // can do without it.
        auto reply = co_await run_on_pool(runtime.blocking, [] {
            return daemon_info(std::chrono::milliseconds(2000));
        });
        // Only a full answer is used; no answer is not worth a word.
        auto info = std::make_shared<std::optional<ipc::DaemonInfo>>();
        if (reply) {
            if (const auto* full = std::get_if<ipc::DaemonInfo>(&*reply)) *info = *full;
        }
        auto listing = cmd_profile(paths, *info);
        if (!listing) exit_with_error(listing.error());
        for (const auto& w : listing->warnings) {
            std::cerr << (styled ? std::string(style::yellow) + "warning:" + std::string(style::reset) : "warning:")
                      << " " << w << "\n";
        }
        std::cerr.flush();
        for (const auto& line : listing->lines) std::cout << line << "\n";
        std::cout.flush();
        co_return Status{};
    }
    // Held on the heap: g++ 12 mishandles conditional temporaries in coroutines.
    auto request = std::make_shared<SwitchRequest>(paths, target);
    // An absent name stands for the next profile in the switch request.
    if (*target == "next") request->name.reset();
    auto result = co_await run_on_pool(runtime.blocking, [request] {
        return request_profile_switch(request->paths, ipc::socket_path(), request->name);
    });
    if (!result) exit_with_error(result.error());
    std::cout << *result << "\n" << std::flush;
    co_return Status{};
}

void run_restart_arm() {
    const auto init = service::detect_init_system();
    const int code = cmd_restart(init, service::default_host(), stdout_is_terminal(), std::cout, std::cerr);
    end_process(code);
}

}  // namespace parlox::cli
