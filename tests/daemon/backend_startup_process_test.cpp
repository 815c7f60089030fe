// The transcription back end the daemon builds at start-up, as its log shows.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_fixture.hpp"

namespace parlox::daemon::testing {
namespace {

namespace fs = std::filesystem;
using parlox::testing::write_file;

// Starts the daemon on `config`, waits until it serves, stops it and
// returns its log.
std::string start_with(const DaemonHome& home, const std::string& config) {
    // The configuration has to be on disk before the process starts, since the back end is chosen
    // during start-up.
    const fs::path dir = home.root() / "config" / "parlox";
    fs::create_directories(dir);
    write_file(dir / "config.toml", config);
    auto env = home.env("info");
    // Empty values count as unset: the machine's keys stay out.
    for (const char* name : {"PARLOX_GROQ_API_KEY", "PARLOX_OPENAI_API_KEY", "PARLOX_ASR_SIDECAR_API_KEY"}) {
        env.push_back(std::string(name) + "=");
    }
    return run_until_serving(env, home.socket());
}

std::size_t at(const std::string& log, const std::string& text) { return log.find(text); }

}  // namespace

TEST(DaemonBackend, StartUpBuildsTheConfiguredBackEnd) {
    // The in_order texts must turn up in the log in this order, with other lines allowed between
    // them; the absent texts must turn up nowhere.
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> in_order;
        std::vector<std::string> absent;
    };
    // In the sidecar row the user part and the query are cut from the logged URL, while scheme,
    // host, port and path stay. In the last row the case of the name counts: 'Groq' is unknown,
    // and the fallback is announced by its warning without the two lines the first row expects.
    const std::vector<Case> cases = {
        {"Groq without a key", "[general]\nbackend = \"groq\"\n",
         {"WARN parloxd::transcription: no Groq API key configured",
          "INFO parloxd::transcription: using Groq transcription backend"},
         {}},
        {"the sidecar URL without its secrets",
         "[general]\nbackend = \"asr-sidecar\"\n[asr-sidecar]\nurl = \"http://u:p@127.0.0.1:18765/transcribe?key=x\"\n",
         {"using ASR sidecar transcription backend (http://127.0.0.1:18765/transcribe)"},
         {"u:p@", "key=x"}},
        {"a name with a capital letter", "[general]\nbackend = \"Groq\"\n",
         {"WARN parloxd::transcription: unknown backend 'Groq', falling back to groq"},
         {"no Groq API key configured", "using Groq transcription backend"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHome home;
        const std::string log = start_with(home, c.config);
        std::size_t last = 0;
        for (const auto& line : c.in_order) {
            // The search goes on from the last match, so a text that stands only before it in the
            // log fails the case.
            const std::size_t pos = log.find(line, last);
            // Has to end the test: npos would be no usable start for the next search.
            ASSERT_NE(pos, std::string::npos) << line << "\n" << log;
            last = pos;
        }
        for (const auto& text : c.absent) EXPECT_EQ(at(log, text), std::string::npos) << text << "\n" << log;
    }
}

}  // namespace parlox::daemon::testing
