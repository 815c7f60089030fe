/*
 * Follows a log filter from its text to its effect: an optional setting becomes a filter string,
 * the string is parsed into directives, and these decide whether a target may log at a level. The
 * last test checks the layout of a finished line.
 */
#include <gtest/gtest.h>

#include <regex>

#include "log/log.hpp"
#include "support/log_capture.hpp"

using namespace parlox::log;

TEST(LogFilter, TextFromTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::string filter;
    };
    // The pulseaudio=off directive is added unless the text already holds that word in lower case,
    // even inside a longer target such as pulseaudio_source. Blank or invalid text gives way to
    // the whole default.
    const Case cases[] = {
        {std::nullopt, "info,pulseaudio=off"},
        {"", "info,pulseaudio=off"},
        {"   \t ", "info,pulseaudio=off"},
        {"debug", "debug,pulseaudio=off"},
        {"  warn  ", "warn,pulseaudio=off"},
        {"pulseaudio=debug", "pulseaudio=debug"},
        {"info,parloxd::audio::pulseaudio_source=trace", "info,parloxd::audio::pulseaudio_source=trace"},
        {"PulseAudio=debug", "PulseAudio=debug,pulseaudio=off"},  // the test is case-sensitive
        {std::string("debug\xFF"), "info,pulseaudio=off"},        // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(log_filter(c.value), c.filter) << c.value.value_or("<unset>");
    EXPECT_EQ(std::string(kDefaultFilter).size(), 19u);
}

TEST(LogFilter, DirectivesDecideByLongestPrefix) {
    struct Probe {
        std::string target;
        Level level;
        bool enabled;
    };
    struct Case {
        std::string filter;
        std::vector<Probe> probes;
    };
    // In the second case parloxd::audio::capture fits both parloxd and parloxd::audio; the longer
    // one is off, so even an error is dropped. sdbus fits neither and falls back to the plain
    // warn.
    const Case cases[] = {
        {"info,pulseaudio=off",
         {{"parloxd::startup", Level::Info, true},
          {"parloxd::startup", Level::Debug, false},
          {"pulseaudio", Level::Error, false},
          {"pulseaudio::context", Level::Warn, false}}},
        {"warn,parloxd=debug,parloxd::audio=off",
         {{"parloxd::startup", Level::Debug, true},
          {"parloxd::startup", Level::Trace, false},
          {"parloxd::audio::capture", Level::Error, false},
          {"sdbus", Level::Info, false},
          {"sdbus", Level::Warn, true}}},
        // Without a plain level, only named targets log.
        {"parloxd=trace", {{"parloxd::x", Level::Trace, true}, {"other", Level::Error, false}}},
        // "off" alone silences everything.
        {"off", {{"parloxd::x", Level::Error, false}}},
        {"ERROR", {{"parloxd", Level::Error, true}, {"parloxd", Level::Warn, false}}},
        // The later of two directives for one target wins.
        {"debug,info", {{"x", Level::Debug, false}, {"x", Level::Info, true}}},
    };
    for (const auto& c : cases) {
        const auto f = Filter::parse(c.filter);
        // Stops here on a failed parse, since the probes dereference f.
        ASSERT_TRUE(f) << c.filter;
        for (const auto& p : c.probes) {
            EXPECT_EQ(f->enabled(p.target, p.level), p.enabled) << c.filter << " / " << p.target;
        }
    }
}

TEST(LogFilter, TextsThatDoNotParse) {
    // A word without an equals sign must be a level, so "parloxd" alone fails; a target may be
    // neither empty nor hold a blank.
    for (const char* bad : {"verbose", "parloxd", "parloxd=loud", "=debug", "info,a b=debug", "parloxd=debug=info"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
}

TEST(LogFilter, UnparsableFilterFallsBackToTheDefaultSilently) {
    // "verbose" does not parse, as shown above, so the default applies: debug is under info and
    // pulseaudio is off. One line of three remains, which also rules out a logged complaint about
    // the filter.
    const parlox::testing::LogCapture log("verbose");
    debug("parloxd::t", "hidden");
    info("parloxd::t", "shown");
    info("pulseaudio", "hidden too");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("shown"), std::string::npos);
}

TEST(LogLine, FormatWithAndWithoutColour) {
    const std::string plain = format_line(Level::Warn, "parloxd::startup", "hello 5 chars", false);
    // The whole line has to match, so a stray colour code would fail it. Two blanks stand before
    // WARN.
    EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN parloxd::startup: hello 5 chars)")))
        << plain;
    const std::string colored = format_line(Level::Error, "t", "m", true);
    // The escape for red must touch the level name, with no padding between them.
    EXPECT_NE(colored.find("\x1b[31mERROR"), std::string::npos);
}
