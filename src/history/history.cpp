#include "history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

Status visit_history_file(const std::filesystem::path& path, std::uint64_t limit,
                          const std::function<void(HistoryEntry&&)>& each, std::size_t block) {
    // Appended to by us alone: a link, a FIFO or a device there is not ours.
    auto fd = open_regular_file(path, LinkRule::Refuse);
    if (!fd) {
        if (fd.error().missing()) return {};
        if (fd.error().code.category() == std::generic_category()) {
            // A folder opens and fails its first read: that is what it says.
            const int err = fd.error().code.value();
            return std::unexpected(Error::from_errno((err == EISDIR ? "cannot read " : "cannot open ") + path.string(), err));
        }
        return std::unexpected(Error("cannot open " + path.string(), ErrorKind::Io).with_cause(fd.error().reason));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::from_errno("cannot read " + path.string(), errno));

    // The file is read from its end, block by block, and no further back than
    // the newest `limit` entries: their cost does not grow with the history.
    // Appends made meanwhile lie past the size taken here and are left for
    // the next read.
    std::uint64_t taken = 0;
    bool warned_long = false;
    std::string line;  // the line being gathered, its end first read
    bool cut = false;  // it is over the bound: dropped back to its start
    auto line_starts = [&] {
        if (cut) {
            if (!warned_long) {
                log::warn(kHistoryLog, "skipping a history entry longer than {}", byte_bound_text(kHistoryLineLimit));
                warned_long = true;
            }
        } else {
            std::string_view text = line;
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (auto e = parse_history_line(text)) {
                each(std::move(*e));
                ++taken;
            }
        }
        line.clear();
        cut = false;
    };
    auto add = [&](std::string_view part) {
        if (cut || part.empty()) return;
        if (line.size() + part.size() > kHistoryLineLimit) {
            cut = true;
            line.clear();
            return;
        }
        line.insert(0, part);
    };
    std::string buffer(std::max<std::size_t>(block, 1), '\0');
    auto end = static_cast<std::uint64_t>(st.st_size);
    while (end > 0 && taken < limit) {
        const std::uint64_t start = end > buffer.size() ? end - buffer.size() : 0;
        const auto want = static_cast<std::size_t>(end - start);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd->get(), buffer.data() + got, want - got, static_cast<off_t>(start + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::from_errno("cannot read " + path.string(), errno));
            }
            if (n == 0) return std::unexpected(Error("cannot read " + path.string() + ": it shrank while it was read", ErrorKind::Io));
            got += static_cast<std::size_t>(n);
        }
        std::string_view chunk(buffer.data(), want);
        for (std::size_t nl; taken < limit && (nl = chunk.rfind('\n')) != std::string_view::npos;) {
            add(chunk.substr(nl + 1));
            line_starts();
            chunk.remove_suffix(chunk.size() - nl);
        }
        add(chunk);
        end = start;
    }
    if (end == 0 && taken < limit && (!line.empty() || cut)) line_starts();
    return {};
}

Result<std::vector<HistoryEntry>> read_history_file(const std::filesystem::path& path, std::uint64_t limit) {
    std::vector<HistoryEntry> entries;
    auto read = visit_history_file(path, limit, [&](HistoryEntry&& e) { entries.push_back(std::move(e)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return entries;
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
