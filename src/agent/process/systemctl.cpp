/*
 * Runs systemctl for the user manager on the blocking pool and folds the outcomes into either its
 * output or one line of failure text. A failed start, the time limit, cut output and a non-zero
 * exit are told apart in that order, so a killed run is reported as a timeout and not by its exit
 * status. The second function answers whether a folder is a cgroup v2 root and remembers it.
 */
#include "agent/process/systemctl.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "util/process.hpp"
#include "util/text_mask.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

std::string systemctl_text(const std::string& bytes) { return utf8::is_valid(bytes) ? bytes : utf8::decode_lossy(bytes); }

// The operating system's words for why systemctl did not start.
std::string start_error_text(const Error& error) {
    // An errno gives the most exact words; a bare NotFound is worded as ENOENT, and other errors
    // fall back to their innermost message.
    if (const int e = error.os_error()) return std::system_category().message(e);
    if (error.kind() == ErrorKind::NotFound) return std::system_category().message(ENOENT);
    return error.innermost().message();
}

}  // namespace

runtime::Task<SystemctlResult> systemctl_user(std::shared_ptr<const ServiceAccess> access,
                                              std::vector<std::string> args) {
    // Copied before the loop below moves the arguments out, as the timeout text still needs it.
    const std::string first = args.empty() ? std::string() : args.front();
    const auto limit = access->timings.systemctl_limit;
    ProcessOptions options;
    options.argv.reserve(args.size() + 2);
    options.argv.push_back(access->tools.systemctl);
    options.argv.emplace_back("--user");
    for (auto& arg : args) options.argv.push_back(std::move(arg));
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    options.output_cap = kSystemctlOutputCap;

    // run_process kills and reaps the whole group at the limit.
    auto running = runtime::run_blocking(*access->pool, [&options] { return run_process(options); });
    // The job refers to options by reference; that holds because options lives in this coroutine's
    // frame, which waits here for the result.
    Result<ProcessResult> ran = co_await std::move(running);
    if (!ran) co_return std::unexpected("systemctl: " + start_error_text(ran.error()));
    if (ran->timed_out) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return std::unexpected("systemctl --user " + first + " did not answer in " + std::to_string(seconds) +
                                  " seconds");
    }
    if (ran->out_truncated || ran->err_truncated) co_return std::unexpected(std::string("systemctl: output over 4 MiB"));
    if (!ran->success()) co_return std::unexpected(cut_quoted_text(std::string(utf8::trim(systemctl_text(ran->err)))));
    co_return systemctl_text(ran->out);
}

bool cgroup_v2_present(const std::filesystem::path& cgroup_root) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, bool> known;
    // Held during the probe as well, so two first callers do not both look. A "no" is kept like a
    // "yes" for the life of the process.
    std::lock_guard lock(mutex);
    const auto found = known.find(cgroup_root);
    if (found != known.end()) return found->second;
    std::error_code ec;
    const bool present = std::filesystem::exists(cgroup_root / "cgroup.controllers", ec) && !ec;
    known.emplace(cgroup_root, present);
    return present;
}

}  // namespace parlox::agent
