/*
 * Keeps a JSON record of the processes that turns run in, so that a restarted daemon can find and
 * stop what an earlier one left behind. remember and forget change the list under the mutex and
 * then post a job that writes it whole. sweep reads the old file, sorts each entry by process id,
 * start time and environment mark, signals those still the turn's, and puts survivors back on the
 * list. It has to read the file before any remember or forget, since their writes replace the
 * earlier records. The object must be owned by a shared_ptr, which the posted jobs share.
 */
#include "agent/process/direct_turns.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/random_bytes.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/file_bytes.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace parlox::agent {

namespace {

namespace rec = json::record;

constexpr const char* kDirectTurnsLog = "parloxd::agent";
constexpr std::string_view kDirectTurnsFile = "turn-processes.json";
// A few entries of a name and three numbers.
constexpr ReadLimit kDirectTurnsLimit{1 << 20, LinkRule::Refuse};
constexpr rec::Ctx kDirectTurnsCtx{.positions = true};

// The fields are bound to locals by reference and filled by take_record, so turn and pid must
// outlive that call.
rec::Decoded<DirectTurn> read_direct_turn(const json::Value& v) {
    DirectTurn turn;
    std::uint64_t pid = 0;
    const auto text = [](const json::Value& x) { return rec::read_string(kDirectTurnsCtx, x); };
    const auto number = [](const json::Value& x) { return rec::read_u64(kDirectTurnsCtx, x); };
    std::vector<rec::Field> fields;
    fields.push_back({"agent", true, rec::into(turn.agent, text)});
    fields.push_back({"pid", true, rec::into(pid, number)});
    fields.push_back({"start_time", true, rec::into(turn.leader.start_time, number)});
    fields.push_back({"boot", true, rec::into(turn.boot, text)});
    fields.push_back({"mark", false, rec::into(turn.mark, text)});
    if (auto err = rec::take_record(kDirectTurnsCtx, v, "struct DirectTurn", fields)) return std::unexpected(*err);
    // Read as 64 bits and checked before the cast: a larger number would not fit pid_t, and 0, 1
    // or a negative id has a special meaning to kill.
    if (pid < 2 || pid > 0x7FFFFFFF) return std::unexpected(rec::err_for(kDirectTurnsCtx, "pid out of range", v));
    turn.leader.pid = static_cast<pid_t>(pid);
    return turn;
}

rec::Decoded<std::vector<DirectTurn>> read_direct_turn_list(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(rec::err_for(kDirectTurnsCtx, json::invalid_type(v, "a sequence"), v));
    std::vector<DirectTurn> out;
    for (const json::Value& item : v.items()) {
        auto turn = read_direct_turn(item);
        // One bad entry rejects the whole list, and sweep then looks for none of the turns.
        if (!turn) return std::unexpected(turn.error());
        out.push_back(std::move(*turn));
    }
    return out;
}

// Each marked process by itself: never the group as a whole, which may hold
// another program's processes too. Never our own process nor its group.
void signal_leftover(const std::filesystem::path& proc_root, const DirectTurn& turn, int signal) {
    if (turn.leader.pid < 2 || turn.leader.pid == ::getpid() || turn.leader.pid == ::getpgrp()) return;
    // Looked up anew for each signal, so processes that ended or lack the mark are left out. The
    // result of kill is ignored, since a process may end between the lookup and the call.
    for (const pid_t pid : turn_processes(proc_root, turn)) {
        if (pid > 1 && pid != ::getpid()) ::kill(pid, signal);
    }
}

// The form an entry has in a process's environment, NAME=value, so that it can be compared as a
// whole.
std::string mark_entry(const DirectTurn& turn) { return std::string(kTurnMarkVariable) + "=" + turn.mark; }

}  // namespace

std::filesystem::path direct_turns_path(const std::filesystem::path& agents_json) {
    return agents_json.parent_path() / kDirectTurnsFile;
}

// The keys must stay the ones read_direct_turn asks for, or the next daemon cannot read what this
// one wrote.
std::string direct_turns_json(const std::vector<DirectTurn>& turns) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DirectTurn& turn : turns) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["agent"] = turn.agent;
        j["pid"] = turn.leader.pid;
        j["start_time"] = turn.leader.start_time;
        j["boot"] = turn.boot;
        j["mark"] = turn.mark;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["version"] = 1;
    file["turns"] = std::move(list);
    // Agent names are ASCII by the configuration's rules; the boot id is hex.
    return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<std::vector<DirectTurn>, std::string> parse_direct_turns(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    std::uint32_t version = 0;
    std::vector<DirectTurn> turns;
    std::vector<rec::Field> fields;
    fields.push_back({"version", true, rec::into(version, [](const json::Value& v) {
                          return rec::read_u32(kDirectTurnsCtx, v);
                      })});
    fields.push_back({"turns", true, rec::into(turns, read_direct_turn_list)});
    if (auto err = rec::take_record(kDirectTurnsCtx, *value, "struct DirectTurns", fields)) {
        return std::unexpected(err->text());
    }
    return turns;
}

// Empty when the id cannot be read; sweep then skips its boot comparison and relies on start times
// and marks.
std::string current_boot_id() {
    const auto text = read_file_bytes("/proc/sys/kernel/random/boot_id", ReadLimit{256, LinkRule::Follow});
    if (!text) return {};
    return std::string(utf8::trim(*text));
}

// 16 random bytes as 32 hex digits. The two-digit padding keeps the length fixed: byte 10 gives
// "0a".
std::string new_turn_mark() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random_bytes(bytes);
    std::string mark;
    for (const std::uint8_t b : bytes) mark += fmt::format("{:02x}", b);
    return mark;
}

std::vector<pid_t> turn_processes(const std::filesystem::path& proc_root, const DirectTurn& turn) {
    std::vector<pid_t> found;
    const pid_t pid = turn.leader.pid;
    // Without a mark nothing can be told to be the turn's, so nothing is found and nothing gets
    // signalled.
    if (pid < 2 || turn.mark.empty()) return found;
    const std::string entry = mark_entry(turn);
    // The group: the child, when it lives, is in it as its leader.
    for (const pid_t member : living_group_members(proc_root, pid, turn.leader.start_time)) {
        // Being in the group is not enough: a member counts when its environment holds this turn's
        // mark, which children inherit unless they are started with another environment.
        if (process_environment_has(proc_root, member, entry)) found.push_back(member);
    }
    return found;
}

// Decides from what runs now, so the answer can change between two calls; sweep asks again before
// each signal. The order of the tests matters: the leader's identity first, then marked members,
// then whether the group exists at all.
Leftover leftover_of(const std::filesystem::path& proc_root, const DirectTurn& turn) {
    const pid_t pid = turn.leader.pid;
    if (pid < 2) return Leftover::Gone;
    if (const auto leader = read_process_status(proc_root, pid)) {
        // The id was given out again: recorded start 500, now 900. The system does not reuse an id
        // while a process group still carries it, so no member of the old group can be left
        // either.
        if (leader->start_time != turn.leader.start_time) return Leftover::Reused;
    }
    if (!turn_processes(proc_root, turn).empty()) return Leftover::Ours;
    // The child is gone (or a zombie nobody reaps), and nothing with its
    // mark stayed: whatever lives in a group of that id is not the turn's.
    if (::kill(-pid, 0) != 0 && errno == ESRCH) return Leftover::Gone;
    return group_has_living_member(proc_root, pid) ? Leftover::Foreign : Leftover::Gone;
}

DirectTurns::DirectTurns(std::filesystem::path file, std::shared_ptr<const ServiceAccess> access)
    : file_(std::move(file)), access_(std::move(access)), boot_(current_boot_id()) {}

void DirectTurns::remember(const std::string& agent, ProcessId leader, std::string mark) {
    {
        std::lock_guard lock(mutex_);
        turns_.push_back(DirectTurn{agent, leader, boot_, std::move(mark)});
    }
    // Called after the lock is released, because the posted job takes the same mutex.
    write_later();
}

void DirectTurns::forget(ProcessId leader) {
    {
        std::lock_guard lock(mutex_);
        // Compares the whole ProcessId rather than the bare pid, so a later turn that got the same
        // number keeps its entry.
        std::erase_if(turns_, [&](const DirectTurn& t) { return t.leader == leader; });
    }
    write_later();
}

bool DirectTurns::first_reach_note() {
    std::lock_guard lock(mutex_);
    // The flag is swapped under the lock, so exactly one caller gets true, even when several ask
    // at once.
    return !std::exchange(noted_, true);
}

void DirectTurns::write_later() {
    // Each write takes the list as it is then: the last one to run leaves
    // the latest list, whatever order the pool runs them in.
    access_->pool->post([self = shared_from_this()](std::stop_token) {
        // Held through the write as well, so two jobs cannot overlap on the file; remember and
        // forget wait meanwhile.
        std::lock_guard lock(self->mutex_);
        // An empty list is stored as no file at all, which sweep takes as nothing to do. Removing
        // a file that is already absent sets no error.
        if (self->turns_.empty()) {
            std::error_code ec;
            std::filesystem::remove(self->file_, ec);
            if (ec) log::warn(kDirectTurnsLog, "agents: cannot remove {}: {}", path_text(self->file_), ec.message());
            return;
        }
        std::error_code ec;
        // The error is not looked at here: without the directory the write below fails and gives
        // the warning.
        std::filesystem::create_directories(self->file_.parent_path(), ec);
        auto written = write_atomic(self->file_, direct_turns_json(self->turns_));
        if (!written) {
            log::warn(kDirectTurnsLog, "agents: cannot write {}: {}", path_text(self->file_),
                      os_error_text(written.error().value()));
        }
    });
}

runtime::Task<void> DirectTurns::sweep() {
    const std::filesystem::path& proc_root = access_->tools.proc_root;
    auto reading = runtime::run_blocking(*access_->pool, [file = file_] { return read_file_bytes(file, kDirectTurnsLimit); });
    auto text = co_await std::move(reading);
    if (!text) {
        // A missing file is the normal case after all turns were forgotten, so it gets no warning.
        if (!text.error().missing()) {
            log::warn(kDirectTurnsLog, "agents: cannot read {}: {}", path_text(file_), text.error().reason);
        }
        co_return;
    }
    auto recorded = parse_direct_turns(*text);
    if (!recorded) {
        log::warn(kDirectTurnsLog, "agents: {} is not valid, so no earlier turn is looked for: {}", path_text(file_),
                  recorded.error());
        // Replaces the invalid file with the current list, or removes it when the list is empty,
        // so the next start does not meet it again.
        write_later();
        co_return;
    }

    std::vector<DirectTurn> leftovers;
    // With an unknown current boot every entry goes on to the checks below.
    for (DirectTurn& turn : *recorded) {
        // Start times count from the boot: another boot's numbers say nothing.
        if (!boot_.empty() && turn.boot != boot_) continue;
        switch (leftover_of(proc_root, turn)) {
            case Leftover::Gone: break;
            case Leftover::Reused:
                log::info(kDirectTurnsLog, "agents: process {} of an earlier turn of '{}' is another program now; left alone",
                          turn.leader.pid, turn.agent);
                break;
            case Leftover::Foreign:
                log::info(kDirectTurnsLog,
                          "agents: process group {} of an earlier turn of '{}' holds only another program's processes "
                          "now; left alone",
                          turn.leader.pid, turn.agent);
                break;
            case Leftover::Ours:
                log::info(kDirectTurnsLog,
                          "agents: stopping what an earlier turn of '{}' left running without a scope (process group {})",
                          turn.agent, turn.leader.pid);
                // Moved after the log line, which still needs the agent's name. Entries of the
                // other kinds are not collected, so the write at the end drops them from the file.
                leftovers.push_back(std::move(turn));
                break;
        }
    }

    // Passed by reference, with leftovers, into the awaited task; both live in this coroutine's
    // frame, which outlasts the await.
    const auto still_ours = [&proc_root](const DirectTurn& turn) { return leftover_of(proc_root, turn) == Leftover::Ours; };
    auto stopping = signal_until_ended(
        escalating_steps(access_->timings.stop_waits), access_->timings.poll,
        [&] { return std::ranges::none_of(leftovers, still_ours); },
        [&](const StopStep& step) {
            for (const DirectTurn& turn : leftovers) {
                // Tested again at each step, because a turn may have ended since the step before
                // and its id may belong to another program by now.
                if (!still_ours(turn)) continue;
                log::debug(kDirectTurnsLog, "agents: {} to process group {} of an earlier turn", step.name, turn.leader.pid);
                signal_leftover(proc_root, turn, step.signal);
            }
        });
    co_await std::move(stopping);

    // What outlived every step stays on record, so that the sweep of the next start tries again.
    std::vector<DirectTurn> kept;
    for (DirectTurn& turn : leftovers) {
        if (!still_ours(turn)) continue;
        log::warn(kDirectTurnsLog, "agents: something in process group {} of an earlier turn of '{}' did not exit",
                  turn.leader.pid, turn.agent);
        kept.push_back(std::move(turn));
    }
    {
        std::lock_guard lock(mutex_);
        // Turns remembered while the sweep was waiting are already in the list; the older ones go
        // in front and replace nothing: kept A and present B become A, B.
        turns_.insert(turns_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    // Needed even when nothing was kept, since the file still names the entries dropped above.
    write_later();
}

}  // namespace parlox::agent
