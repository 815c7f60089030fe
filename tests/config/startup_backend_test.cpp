// Whether the loaded configuration names any transcription back end: the
// start-up's last word on configuration before the daemon runs on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/startup_load.hpp"
#include "config/validate_backend.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::config;
using parlox::testing::TempDir;
using parlox::testing::write_file;

// What makes a back end count differs by section. A local section is enough by itself, even when
// empty; others need a key, from the file or a variable, or a url. A key of spaces counts but a
// sidecar url of spaces does not, and a variable that is empty or not UTF-8 is no key.
TEST(StartupBackend, AnyConfiguredBackEndCounts) {
    struct Case {
        const char* name;
        const char* text;
        std::map<std::string, std::string> keys;  // key variables of the environment
        bool configured;
    };
    const Case cases[] = {
        {"empty file, no variables", "", {}, false},
        {"empty file, groq variable", "", {{"PARLOX_GROQ_API_KEY", "gsk"}}, true},
        {"empty variable", "", {{"PARLOX_OPENAI_API_KEY", ""}}, false},
        {"variable not UTF-8", "", {{"PARLOX_DEEPGRAM_API_KEY", "\xFF"}}, false},
        {"empty local-vosk section", "[local-vosk]\n", {}, true},
        {"local alias", "[local]\n", {}, true},
        {"groq section without a key", "[groq]\n", {}, false},
        {"key of spaces counts", "[deepgram]\napi_key = \"  \"\n", {}, true},
        {"sidecar url of spaces", "[asr-sidecar]\nurl = \"   \"\n", {}, false},
        {"sidecar default url", "[asr-sidecar]\n", {}, true},
        {"realtime without url", "[openai-compatible-realtime]\n", {}, false},
        {"realtime with url", "[openai-compatible-realtime]\nurl = \"ws://h\"\n", {}, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A copy, as the folders are added to it and the row is const.
        std::map<std::string, std::string> vars = c.keys;
        vars["XDG_CONFIG_HOME"] = (dir / "config").string();
        vars["XDG_STATE_HOME"] = (dir / "state").string();
        const EnvLookup env = parlox::testing::env_of(vars);
        std::filesystem::create_directories(dir / "config" / "parlox");
        // The path comes from the same environment the loader gets, so both mean the same file.
        write_file(config_path(env), c.text);
        const StartupConfig loaded = load_startup_config(env);
        // A warning could mean that defaults replaced the row's text. The message is built only on
        // failure, so front() is not called on an empty list.
        ASSERT_TRUE(loaded.warnings.empty()) << c.name << ": " << loaded.warnings.front();
        // The environment is passed again because a key there counts without any section in the
        // file.
        EXPECT_EQ(has_transcription_backend(loaded.config, env), c.configured) << c.name;
    }
    EXPECT_EQ(kNoBackendWarning, "No transcription backend configured. Run 'parlox setup' to get started.");
}
