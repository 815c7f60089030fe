#include <gtest/gtest.h>

#include "util/url.hpp"

using namespace parlox;

TEST(Url, ParsesWhatConfigurationChecksNeed) {
    struct Case {
        std::string in;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765/transcribe", "http", "127.0.0.1", 8765, "/transcribe"},
        {"  \tHTTPS://OpenRouter.AI/api/v1\n ", "https", "openrouter.ai", std::nullopt, "/api/v1"},
        {"wss://example.com:443/realtime?x=1", "wss", "example.com", std::nullopt, "/realtime"},  // default port dropped
        {"ws://localhost:8000", "ws", "localhost", 8000, "/"},
        {"http:\\\\host\\a\\b", "http", "host", std::nullopt, "/a/b"},  // backslashes fold for special schemes
        {"http:example.com/x", "http", "example.com", std::nullopt, "/x"},
        {"http://[::1]:9000/", "http", "[::1]", 9000, "/"},
        {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/"},
        {"ht\ntp://exa\tmple.com/", "http", "example.com", std::nullopt, "/"},
        {"ftp://user:pw@files.example/", "ftp", "files.example", std::nullopt, "/"},
        {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt, "someone@example.com"},
        {"file:///tmp/x", "file", "", std::nullopt, "/tmp/x"},
    };
    for (const auto& c : cases) {
        const auto u = parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->scheme, c.scheme) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
    }
}

TEST(Url, RefusesWithTextsThatNeverEchoTheInput) {
    struct Case {
        std::string in, error;
    };
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"example.com/path", "relative URL without a base"},
        {"1http://x", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user:hunter2@/", "empty host"},
        {"http://host:99999/", "invalid port number"},
        {"http://host:12ab/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://ex%25ample/", "invalid domain character"},
        {"http://256.1.1.1/", "invalid IPv4 address"},
    };
    for (const auto& c : cases) {
        const auto u = parse_url(c.in);
        ASSERT_FALSE(u) << c.in;
        EXPECT_EQ(u.error().text(), c.error) << c.in;
    }
}

TEST(Url, RedactedFormHidesThePassword) {
    const auto u = parse_url("https://bob:s3cret-token@api.example.com:8443/v1?q=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->password, "s3cret-token");
    EXPECT_EQ(u->redacted(), "https://bob:***@api.example.com:8443/v1?q=1");
    EXPECT_EQ(u->port_or_known_default(), 8443);
    EXPECT_EQ(parse_url("wss://x/")->port_or_known_default(), 443);
}
