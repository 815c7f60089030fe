// The History screen: past dictations, newest first, filtered and read one
// by one. Until the screen is built, the stand-in keeps only what the core
// reads and writes, takes no key and draws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/keys.hpp"
#include "cli/tui/widgets/input.hpp"
#include "cli/tui/widgets/mod.hpp"
#include "ipc/payloads.hpp"
#include "tuikit/buffer.hpp"

namespace parlox::cli::tui {

struct App;

// What the history job read.
struct HistoryEntries {
    bool kept = true;  // the history is written at all
    std::vector<ipc::HistoryEntry> entries;
    std::optional<std::string> error;
};

struct HistoryScreen {
    bool loaded = false;
    bool kept = true;
    std::vector<ipc::HistoryEntry> entries;
    std::string filter;
    std::optional<TextInput> filter_input;  // the filter being typed
    std::size_t cursor = 0;
    std::optional<std::size_t> open;  // the entry shown whole
    std::size_t scroll = 0;
    std::optional<std::size_t> max_scroll;
    std::size_t page_height = 10;
    bool clearing = false;  // a clear-history request is with parloxd
};

enum class HistoryAnswer : std::uint8_t { Nothing = 0, Leave = 1, Clear = 2 };

HistoryAnswer history_handle_key(HistoryScreen& screen, Key key);
// Entries dropped, cursor at the top, no filter, no entry open.
void history_reset(HistoryScreen& screen);
bool history_typing(const HistoryScreen& screen);

void history_screen(const App& app, tuikit::Buffer& buffer, const tuikit::Rect& area, const DrawContext& context);

}  // namespace parlox::cli::tui
