#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "audio/wav.hpp"
#include "runtime/runtime.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "transcription/openai_rest.hpp"

namespace parlox::transcription::testing {

using parlox::testing::FakeHttpServer;

// A runtime for the back end's calls and the waits of its retries, recorded
// instead of slept.
struct BackendRig {
    runtime::Runtime rt;
    std::vector<Wait> waits;

    HttpBackendDeps deps(EnvLookup env = parlox::testing::env_of({})) {
        HttpBackendDeps d;
        d.pool = &rt.blocking();
        d.env = std::move(env);
        d.sleep = [this](Wait w) -> runtime::Task<void> {
            waits.push_back(w);
            co_return;
        };
        return d;
    }
    template <typename T>
    T run(runtime::Task<T> task) {
        return rt.block_on(std::move(task));
    }
};

inline FakeHttpServer::Reply reply(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// A WAV of `samples` of a loud square wave: speech for the RMS gate.
inline audio::Bytes loud_wav(std::size_t samples) {
    std::vector<std::int16_t> s(samples);
    for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    return *audio::encode_wav(s);
}

// Parts as "name=value" (text) or "name:file_name:content_type" (files).
inline std::vector<std::string> part_list(const FakeHttpServer::Request& r) {
    std::vector<std::string> out;
    for (const auto& p : r.parts) {
        if (!p.file_name.empty()) out.push_back(p.name + ":" + p.file_name + ":" + p.content_type);
        else out.push_back(p.name + "=" + p.data);
    }
    return out;
}

inline TranscribeOptions options(std::string model, std::string language = "en",
                                 std::optional<std::string> prompt = std::nullopt) {
    TranscribeOptions o;
    o.model = std::move(model);
    o.language = std::move(language);
    o.prompt = std::move(prompt);
    o.vad = config::VadKind::Rms;
    return o;
}

// The error's message, and how the retry loop sorts it: retryable with the
// server's wait, or final with its status.
inline void expect_sorted(const Error& e, int status, const std::string& message, bool retryable, Wait wait) {
    EXPECT_EQ(e.full_text(), message);
    const auto* again = e.find_detail<RetryableHttpError>();
    const auto* final_status = e.find_detail<HttpStatusError>();
    if (retryable) {
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->status, status);
        EXPECT_EQ(again->retry_after, wait);
    } else {
        ASSERT_NE(final_status, nullptr);
        EXPECT_EQ(final_status->status, status);
    }
}

}  // namespace parlox::transcription::testing
