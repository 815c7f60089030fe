/*
 * Filters log messages by target and level and writes each accepted one as a line to a sink or a
 * stream. One shared state holds the filter and the output settings; init replaces them, and
 * usable defaults stand there before it runs. Writers hold the state lock only to read and copy
 * what they need, then format without it and output under a second mutex that keeps lines from
 * mixing. Of the two write functions, only write_formatted consults the filter itself.
 */
#include "log/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/time.hpp"
#include "util/utf8.hpp"

namespace parlox::log {
namespace {

// A level word: its level, "off", or not a level at all.
struct LevelWord {
    // Tells an unknown word from "off", since level is empty for both.
    bool valid = false;
    std::optional<Level> level;  // none: off
};

// Case is ignored, so "WARN" and "warn" are the same. The unsigned char parameter matters:
// std::tolower is undefined for negative values.
LevelWord parse_level(std::string_view word) {
    std::string w(word);
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (w == "trace") return {true, Level::Trace};
    if (w == "debug") return {true, Level::Debug};
    if (w == "info") return {true, Level::Info};
    if (w == "warn") return {true, Level::Warn};
    if (w == "error") return {true, Level::Error};
    if (w == "off") return {true, std::nullopt};
    return {};
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Read under a shared lock and replaced under an exclusive lock on state_mutex.
struct State {
    Filter filter;
    bool color = true;
    std::FILE* stream = stdout;
    Sink sink;
};

// A function-local static is built on first use, so logging from another static object's
// constructor works too.
std::shared_mutex& state_mutex() {
    static std::shared_mutex m;
    return m;
}

State& state() {
    static State s = [] {
        State st;
        // Dereferenced without a check, so kDefaultFilter must always parse.
        st.filter = *Filter::parse(kDefaultFilter);
        st.stream = stderr;
        st.color = false;
        return st;
    }();
    return s;
}

// Separate from state_mutex so that a slow stream or sink does not hold up filter checks.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Reads comma-separated directives, each either a level or target=level. Empty parts are skipped,
// but one malformed part rejects the whole text. Empty text gives a filter without directives,
// which enables nothing.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    // The bound includes text.size() so that empty text and a trailing comma give one last empty
    // part; the breaks below end the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = utf8::trim(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) {
            if (end == text.size()) break;
            continue;
        }
        const std::size_t eq = part.find('=');
        Directive d;
        if (eq == std::string_view::npos) {
            // A lone word must be a level: "verbose" is a mistake, not a target.
            const auto lvl = parse_level(part);
            if (!lvl.valid) return std::nullopt;
            // The target stays empty, which makes this the level for targets no other directive
            // matches.
            d.level = lvl.level;
        } else {
            const std::string_view target = utf8::trim(part.substr(0, eq));
            const auto lvl = parse_level(utf8::trim(part.substr(eq + 1)));
            if (!lvl.valid || !valid_target(target)) return std::nullopt;
            d.target = std::string(target);
            d.level = lvl.level;
        }
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& o) { return o.target == d.target; });
        if (same != f.directives_.end()) *same = d;
        else f.directives_.push_back(std::move(d));
        if (end == text.size()) break;
    }
    return f;
}

// The longest matching prefix wins, whatever the order: with "info,net=debug", target "net::http"
// logs from debug and "audio" from info. Prefixes are compared as plain text, so "net" covers
// "network" as well.
bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!d.target.empty() && !target.starts_with(d.target)) continue;
        if (!best || d.target.size() > best->target.size()) best = &d;
    }
    if (!best || !best->level) return false;
    // Relies on Level rising in value from Trace to Error.
    return level >= *best->level;
}

std::string log_filter(const std::optional<std::string>& value) {
    if (!value || !utf8::is_valid(*value)) return kDefaultFilter;
    const std::string_view trimmed = utf8::trim(*value);
    if (trimmed.empty()) return kDefaultFilter;
    // A mention of pulseaudio anywhere leaves the user's filter as written; otherwise "debug"
    // becomes "debug,pulseaudio=off".
    if (trimmed.find("pulseaudio") != std::string_view::npos) return std::string(trimmed);
    return std::string(trimmed) + ",pulseaudio=off";
}

Options options_from_env(std::FILE* stream) {
    Options o;
    if (const char* v = std::getenv(kFilterVariable)) o.filter_value = std::string(v);
    const char* nc = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset and leaves colour on.
    o.color = !(nc && *nc);
    o.stream = stream;
    return o;
}

void init(const Options& options) {
    auto filter = Filter::parse(log_filter(options.filter_value));
    // A malformed filter is replaced by the default as a whole; its valid parts are not kept.
    if (!filter) filter = Filter::parse(kDefaultFilter);
    // Taken after parsing, so loggers wait only for the assignments.
    std::unique_lock lock(state_mutex());
    State& s = state();
    s.filter = std::move(*filter);
    s.color = options.color;
    s.stream = options.stream;
    s.sink = options.sink;
}

bool enabled(std::string_view target, Level level) {
    std::shared_lock lock(state_mutex());
    return state().filter.enabled(target, level);
}

namespace {

// The time stamp, level and target that open a line.
std::string line_start(Level level, std::string_view target, std::size_t message_size, bool color) {
    // Both tables are indexed by the level's value and must follow the order of the enum. The
    // padding of INFO and WARN keeps the columns aligned.
    static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    static constexpr const char* colors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    const auto i = static_cast<std::size_t>(level);
    // Put together piece by piece rather than through a format string: one
    // line is logged for every request the daemon serves.
    std::string line;
    // Only a capacity hint; a longer line still grows as needed.
    line.reserve(64 + target.size() + message_size);
    if (color) line += "\x1b[2m";
    timefmt::append_rfc3339_utc(line, std::chrono::system_clock::now(), 6);
    if (color) {
        line += "\x1b[0m ";
        line += colors[i];
        line += names[i];
        line += "\x1b[0m \x1b[2m";
        line += target;
        line += ":\x1b[0m ";
    } else {
        line += ' ';
        line += names[i];
        line += ' ';
        line += target;
        line += ": ";
    }
    return line;
}

// A copy of the output settings, so a line can be finished after the state lock is released even
// if init changes them meanwhile.
struct Output {
    Sink sink;
    std::FILE* stream = nullptr;
    bool color = false;
};

// Under the caller's lock.
Output output_locked() {
    const State& s = state();
    return Output{s.sink, s.stream, s.color};
}

// A sink gets the line without a line break and runs under write_mutex, which is not recursive, so
// it must not log itself.
void emit(const Output& out, std::string line) {
    std::lock_guard guard(write_mutex());
    if (out.sink) {
        out.sink(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out.stream);
    // Flushed per line so that a message is not left in the buffer if the process dies.
    std::fflush(out.stream);
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message, bool color) {
    std::string line = line_start(level, target, message.size(), color);
    line += message;
    return line;
}

// Writes regardless of the filter; enabled() is the separate check.
void write(Level level, std::string_view target, std::string_view message) {
    Output out;
    {
        std::shared_lock lock(state_mutex());
        out = output_locked();
    }
    emit(out, format_line(level, target, message, out.color));
}

void write_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    Output out;
    {
        std::shared_lock lock(state_mutex());
        // Checked before any formatting, so a disabled message costs only the lock and the lookup.
        // The same lock covers the copy below, so filter and output come from the same init.
        if (!state().filter.enabled(target, level)) return;
        out = output_locked();
    }
    std::string line = line_start(level, target, format.size() + 32, out.color);
    // Formats straight onto the line start, which saves a separate string for the message.
    fmt::vformat_to(std::back_inserter(line), format, args);
    emit(out, std::move(line));
}

}  // namespace parlox::log
