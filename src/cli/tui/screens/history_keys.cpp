/*
 * Turns a key into a change of the HistoryScreen or an answer for the caller. history_handle_key
 * offers the key to the filter being typed first, then to the open entry, then to the list, so a
 * letter typed into the filter does not act as a command. Leave and Clear come from the list
 * alone, and Clear only asks: no entries are removed here. Scrolling relies on the limits the last
 * draw left in the screen.
 */
#include "cli/tui/screens/history_keys.hpp"

#include <algorithm>

#include "cli/tui/widgets/picker.hpp"

namespace parlox::cli::tui {
namespace {

// Stops at 0, where an unsigned subtraction would wrap to a huge value.
std::size_t step_down(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

void scroll_key(HistoryScreen& screen, Key key) {
    // Until a draw has set the limit it is 0, so the scroll stays at the top.
    const std::size_t most = screen.max_scroll.value_or(0);
    const std::size_t page = std::max<std::size_t>(screen.page_height, 1);
    const std::size_t half = std::max<std::size_t>(page / 2, 1);
    std::size_t& s = screen.scroll;
    if (key == key::Up) s = step_down(s, 1);
    else if (key == key::Down) s += 1;
    else if (key == key::First) s = 0;
    else if (key == key::Last) s = most;
    else if (key == key::PageUp) s = step_down(s, page);
    else if (key == key::PageDown) s += page;
    else if (key == key::HalfPageUp) s = step_down(s, half);
    else if (key == key::HalfPageDown) s += half;
    else if (key == key::Esc) {
        screen.open.reset();
        screen.scroll = 0;
        screen.max_scroll.reset();
        return;
    }
    // Downward steps may overshoot and are cut here: from 30, a page of 18 with a limit of 32 ends
    // at 32.
    s = std::min(s, most);
}

HistoryAnswer filter_key(HistoryScreen& screen, Key key) {
    TextInput& input = *screen.filter_input;
    if (key == key::Enter) {
        screen.filter = text_input_value(input);
        screen.filter_input.reset();
    } else if (key == key::Esc) {
        screen.filter.clear();
        screen.filter_input.reset();
    } else {
        text_input_key(input, key);
        // Applied on every key, so the list narrows during typing. The cursor returns to the top
        // because its old position may mean another row.
        screen.filter = text_input_value(input);
    }
    screen.cursor = 0;
    return HistoryAnswer::Nothing;
}

HistoryAnswer list_key(HistoryScreen& screen, Key key) {
    std::size_t& c = screen.cursor;
    HistoryAnswer answer = HistoryAnswer::Nothing;
    if (key == key::Up) c = step_down(c, 1);
    else if (key == key::Down) c += 1;
    else if (key == key::First) c = 0;
    else if (key == key::Last) c = history_visible_entries(screen).size();
    else if (key == key::PageUp) c = step_down(c, 10);
    else if (key == key::PageDown) c += 10;
    else if (key == key::HalfPageUp) c = step_down(c, 5);
    else if (key == key::HalfPageDown) c += 5;
    else if (key == key::Enter) {
        const std::vector<std::size_t> rows = history_visible_entries(screen);
        if (c < rows.size()) {
            // Translates the cursor's place among the passing rows into an index into all entries.
            screen.open = rows[c];
            screen.scroll = 0;
            screen.max_scroll.reset();
            screen.page_height = 10;
        }
    } else if (key == key::Filter) {
        screen.filter_input = text_input_with(screen.filter);
    } else if (key == key::Clear) {
        answer = HistoryAnswer::Clear;
    } else if (key == key::Esc) {
        // With a filter set, the first Esc only clears it and the next one leaves.
        if (screen.filter.empty()) {
            answer = HistoryAnswer::Leave;
        } else {
            screen.filter.clear();
        }
    }
    const std::size_t count = history_visible_entries(screen).size();
    c = std::min(c, count == 0 ? 0 : count - 1);
    return answer;
}

}  // namespace

std::vector<std::size_t> history_visible_entries(const HistoryScreen& screen) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < screen.entries.size(); ++i) {
        if (screen.filter.empty() || words_match(screen.filter, {screen.entries[i].text})) rows.push_back(i);
    }
    return rows;
}

HistoryAnswer history_handle_key(HistoryScreen& screen, Key key) {
    if (screen.filter_input) return filter_key(screen, key);
    if (screen.open) {
        scroll_key(screen, key);
        return HistoryAnswer::Nothing;
    }
    return list_key(screen, key);
}

}  // namespace parlox::cli::tui
