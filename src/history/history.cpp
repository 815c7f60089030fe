#include "history/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <cerrno>
#include <string>
#include <system_error>

#include "log/log.hpp"
#include "util/append_line.hpp"
#include "util/file_bytes.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/xdg.hpp"

namespace parlox::history {

namespace {

constexpr const char* kHistoryLog = "parlox::history";
constexpr std::size_t kReadBuffer = 8192;
// One dictation's entry is a few KiB at most; a longer line is not one.
constexpr std::size_t kHistoryLineLimit = 1 << 20;

Error no_data_dir() { return Error(std::string(xdg::kNoDataDirectory), ErrorKind::Io); }

bool only_white_space(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (!utf8::is_white_space(utf8::next(line, pos))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> history_path(const EnvLookup& env) {
    // Without a data directory there is no place to keep the history: a
    // relative "~/.local/share" would land in the working directory.
    auto data = xdg::data_home(env);
    if (!data) return std::nullopt;
    return *data / "parlox" / "history.jsonl";
}

Status append_history(const HistoryEntry& entry, const EnvLookup& env) {
    auto path = history_path(env);
    if (!path) return std::unexpected(no_data_dir());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        return std::unexpected(Error::from_errno("cannot create " + path->parent_path().string(), ec.value()));
    }
    // Private (0600): the file holds everything the user dictated.
    return append_line(*path, ipc::history_entry_line(entry));
}

Result<std::vector<HistoryEntry>> read_history(std::uint64_t limit, const EnvLookup& env) {
    auto path = history_path(env);
    if (!path) return std::vector<HistoryEntry>{};
    return read_history_file(*path, limit);
}

Status clear_history(const EnvLookup& env) {
    auto path = history_path(env);
    if (!path) return {};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(Error::from_errno("cannot remove " + path->string(), errno));
    }
    return {};
}

Result<std::vector<HistoryEntry>> read_history_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Appended to by us alone: a link, a FIFO or a device there is not ours.
    auto fd = open_regular_file(path, LinkRule::Refuse);
    if (!fd) {
        if (fd.error().missing()) return std::vector<HistoryEntry>{};
        if (fd.error().code.category() == std::generic_category()) {
            // A folder opens and fails its first read: that is what it says.
            const int err = fd.error().code.value();
            return std::unexpected(Error::from_errno((err == EISDIR ? "cannot read " : "cannot open ") + path.string(), err));
        }
        return std::unexpected(Error("cannot open " + path.string(), ErrorKind::Io).with_cause(fd.error().reason));
    }

    // Only the newest `limit` entries are kept while reading: the file has no
    // size limit, its reader's memory has.
    std::deque<HistoryEntry> entries;
    bool warned_long = false;
    auto take_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto e = parse_history_line(line);
        if (!e || limit == 0) return;
        entries.push_back(std::move(*e));
        if (entries.size() > limit) entries.pop_front();
    };
    std::string pending;
    bool cut = false;  // the line read now is over the bound: dropped up to its end
    auto line_ends = [&] {
        if (cut) {
            if (!warned_long) {
                log::warn(kHistoryLog, "skipping a history entry longer than {}", byte_bound_text(kHistoryLineLimit));
                warned_long = true;
            }
        } else {
            take_line(pending);
        }
        pending.clear();
        cut = false;
    };
    auto add = [&](std::string_view part) {
        if (cut) return;
        if (pending.size() + part.size() > kHistoryLineLimit) {
            cut = true;
            pending.clear();
            return;
        }
        pending.append(part);
    };
    char buffer[kReadBuffer];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("cannot read " + path.string(), errno));
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
            add(chunk.substr(0, nl));
            line_ends();
            chunk.remove_prefix(nl + 1);
        }
        add(chunk);
    }
    if (!pending.empty() || cut) line_ends();

    return std::vector<HistoryEntry>(entries.rbegin(), entries.rend());
}

std::optional<HistoryEntry> parse_history_line(std::string_view line) {
    if (!utf8::is_valid(line) || only_white_space(line)) return std::nullopt;
    auto entry = ipc::parse_history_entry(line);
    if (!entry) {
        log::warn(kHistoryLog, "skipping malformed history entry: {}", entry.error().message());
        return std::nullopt;
    }
    return std::move(*entry);
}

}  // namespace parlox::history
