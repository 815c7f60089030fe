#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::log {

// Most to least verbose.
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The environment variable that holds the user's filter text.
inline constexpr const char* kFilterVariable = "PARLOX_LOG";
inline constexpr const char* kDefaultFilter = "info,pulseaudio=off";

// Comma-separated directives: a level for everything ("info"), or a target
// prefix with a level ("parloxd::audio=debug", "pulseaudio=off"). The longest
// matching prefix wins; without a match and without a plain level, nothing is
// logged.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    bool enabled(std::string_view target, Level level) const;

private:
    struct Directive {
        std::string target;          // empty: the default directive
        std::optional<Level> level;  // none: off
    };
    std::vector<Directive> directives_;
};

// The filter text to use for the variable's value (unset: none).
std::string log_filter(const std::optional<std::string>& value);

using Sink = std::function<void(std::string_view line)>;

struct Options {
    std::optional<std::string> filter_value;  // the variable's value
    bool color = true;
    std::FILE* stream = stdout;
    Sink sink;  // when set, lines go here instead of the stream
};

// Installs the process-wide log. The filter falls back to the default silently.
void init(const Options& options);
// Options from the environment: PARLOX_LOG, and NO_COLOR set non-empty turns colour off.
Options options_from_env(std::FILE* stream);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message);
// One formatted line without the end-of-line, as written (colours included).
std::string format_line(Level level, std::string_view target, std::string_view message, bool color);

// What the templates below call: the filter is asked, and the line made,
// under one look at the log's settings; the message is formatted straight
// into the line.
void write_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write_formatted(Level::Trace, target, f, fmt::make_format_args(args...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write_formatted(Level::Debug, target, f, fmt::make_format_args(args...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write_formatted(Level::Info, target, f, fmt::make_format_args(args...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write_formatted(Level::Warn, target, f, fmt::make_format_args(args...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write_formatted(Level::Error, target, f, fmt::make_format_args(args...));
}

}  // namespace parlox::log
