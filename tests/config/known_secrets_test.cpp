#include <gtest/gtest.h>

#include <algorithm>

#include "config/known_secrets.hpp"
#include "support/env_map.hpp"

using namespace parlox;
using namespace parlox::config;

TEST(KnownSecrets, KeysOfEverySectionTheKeyVariablesAndUrlCredentials) {
    Config c;
    c.groq = GroqConfig{.api_key = "gk-1"};
    c.openai = OpenAiConfig{};
    c.openai->api_key = "ok-2";
    c.deepgram = DeepgramConfig{};
    c.deepgram->api_key = "dk-3";
    c.asr_sidecar = AsrSidecarConfig{};
    c.asr_sidecar->api_key = "sk-4";
    c.asr_sidecar->url = "http://side:p%40ss@127.0.0.1:9/transcribe";
    c.llm = LlmConfig{};
    c.llm->api_key = "lk-5";
    c.tts = TtsConfig{};
    c.tts->api_key = "tk-6";
    c.openai_compatible_realtime = OpenAiCompatibleRealtimeConfig{};
    c.openai_compatible_realtime->url = "ws://127.0.0.1:9/v1/realtime";
    const auto env = parlox::testing::env_of({{"PARLOX_OPENAI_API_KEY", "env-7"}, {"PARLOX_ASR_SIDECAR_API_KEY", ""}});
    auto secrets = known_secrets(c, env);
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"dk-3", "env-7", "gk-1", "lk-5", "ok-2", "p%40ss", "p@ss", "side",
                                                 "sk-4", "tk-6"}));
    EXPECT_TRUE(known_secrets(Config{}, parlox::testing::env_of({})).empty());
}
