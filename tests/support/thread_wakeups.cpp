/*
 * Takes snapshots of per-thread voluntary context switch counts from /proc and subtracts one
 * snapshot from another. A test takes one before and one after the interval it cares about, then
 * compares them by thread id.
 */
#include "support/thread_wakeups.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace parlox::testing {

namespace {

// The value of a "name:\tvalue" line of a task's status file; -1 without it.
long long task_status_field(const std::filesystem::path& status, std::string_view field) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // The line must begin with the field and have a colon right after it, so
        // "nonvoluntary_ctxt_switches" does not pass for "voluntary_ctxt_switches". stoll skips
        // the tab before the number.
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace

std::vector<ThreadSwitches> thread_switches(pid_t pid, std::initializer_list<std::string_view> names) {
    namespace fs = std::filesystem;
    std::vector<ThreadSwitches> found;
    std::error_code ec;
    // The error code makes a process that does not exist give an empty list instead of an
    // exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        if (names.size() > 0 && std::find(names.begin(), names.end(), name) == names.end()) continue;
        const long long voluntary = task_status_field(task.path() / "status", "voluntary_ctxt_switches");
        // A negative count means the status file could not be read or lacked the field, as when
        // the thread ended after its name was read.
        if (voluntary < 0) continue;
        found.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), name, voluntary});
    }
    return found;
}

std::vector<ThreadSwitches> switches_between(const std::vector<ThreadSwitches>& before,
                                             const std::vector<ThreadSwitches>& after) {
    std::vector<ThreadSwitches> out;
    for (const auto& a : after) {
        auto b = std::find_if(before.begin(), before.end(), [&](const ThreadSwitches& t) { return t.tid == a.tid; });
        // A thread at 12 before and 15 after is reported with 3.
        if (b != before.end()) out.push_back({a.tid, a.name, a.voluntary - b->voluntary});
    }
    return out;
}

}  // namespace parlox::testing
