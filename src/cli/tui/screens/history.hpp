// The History screen: past dictations, newest first, filtered and read one
// by one. The rows are read and their times formatted once per opening, by
// the history job; drawing only filters and lays them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "ipc/payloads.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// One dictation as the screen shows it.
struct HistoryRow {
    std::string when;  // "Mar  4 09:15" this year, "Mar  4 2025" before
    std::string time;  // "%Y-%m-%d %H:%M:%S", local
    std::string backend;
    std::string language;
    std::string text;
    double duration_secs = 0;
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// What the history job read.
struct HistoryEntries {
    bool kept = true;  // the history is written at all
    std::vector<HistoryRow> entries;
    std::optional<std::string> error;
    // False for the newest entries sent ahead of the rest: the whole list
    // follows, the same rows first.
    bool complete = true;
};

struct HistoryScreen {
    bool loaded = false;
    bool complete = true;  // loaded, and not just the newest rows sent ahead
    bool kept = true;
    std::vector<HistoryRow> entries;  // newest first
    std::optional<std::string> error;  // the file could not be read
    std::string filter;
    std::optional<TextInput> filter_input;  // the filter being typed
    std::size_t cursor = 0;  // among the rows that pass the filter
    std::optional<std::size_t> open;  // index into `entries` of the one shown whole
    std::size_t scroll = 0;
    // Written by every draw: the largest useful scroll and the body lines the
    // detail had room for, and the list rows the list had.
    mutable std::optional<std::size_t> max_scroll;
    mutable std::size_t page_height = 10;
    mutable std::optional<std::size_t> list_rows_shown;
    bool clearing = false;  // a clear-history request is with parloxd
};

enum class HistoryAnswer : std::uint8_t { Nothing = 0, Leave = 1, Clear = 2 };

HistoryAnswer history_handle_key(HistoryScreen& screen, Key key);
// Entries dropped, cursor at the top, no filter, no entry open.
void history_reset(HistoryScreen& screen);
bool history_typing(const HistoryScreen& screen);

// The indices of the rows whose text passes the filter, in order.
std::vector<std::size_t> filter_nodes(const std::vector<HistoryRow>& rows, const HistoryScreen& screen);
// The first line that is not blank, or "".
std::string first_text_line(std::string_view text);
// "4.2s" under a minute, else "1m 30s".
std::string duration_text(double seconds);
// Both times local: "%b %e %H:%M" within the year of `now`, else "%b %e %Y".
std::string when_label(const ipc::LocalTime& at, std::chrono::system_clock::time_point now);
HistoryRow build_history_row(ipc::HistoryEntry entry, std::chrono::system_clock::time_point now);
// The whole file, newest first; a missing file is an empty list and a
// damaged line costs only its entry. When the file holds more than
// `first_count` entries (not 0), `first` gets the newest `first_count` rows
// as soon as they are read, before the older ones are.
std::expected<std::vector<HistoryRow>, std::string> load_history_rows(
    const std::filesystem::path& file, std::chrono::system_clock::time_point now,
    const std::function<void(const std::vector<HistoryRow>&)>& first = {}, std::size_t first_count = 0);
// `general.history` of the edited config.toml: a boolean decides, else on.
bool history_setting(const App& app);

void history_screen(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
