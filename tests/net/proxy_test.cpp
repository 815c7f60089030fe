/*
 * Checks which proxy, if any, a request takes, and how a URL is shortened for display. The choice
 * is tested first as a lookup, with proxy_for given a URL and a map of variables, then end to end,
 * with HttpClient sending through two local servers whose recorded requests show the path taken.
 * The variables are handed over in an EnvMap, so no case has to change the environment of the test
 * process.
 */
#include <gtest/gtest.h>

#include "net/http_fixture.hpp"
#include "support/env_map.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"

using namespace parlox;
using namespace parlox::net;
using namespace parlox::net::testing;
using parlox::testing::env_of;
using parlox::testing::EnvMap;
using parlox::testing::FakeHttpServer;
using parlox::testing::RawHttpServer;

namespace {

TEST(ProxyChoice, VariablesByScheme) {
    struct Case {
        const char* url;
        EnvMap env;
        std::optional<std::string> proxy;
    };
    // A proxy of nullopt means a direct connection. When both spellings are set the lower-case one
    // wins, https does not borrow http_proxy, and an empty value counts as unset, so the lookup
    // moves on to all_proxy.
    const std::vector<Case> cases = {
        {"http://svc.test/x", {{"http_proxy", "http://p:1"}}, "http://p:1"},
        // The upper-case form is ignored for http (it can come from a request header).
        {"http://svc.test/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
        {"https://svc.test/x", {{"HTTPS_PROXY", "http://p:2"}}, "http://p:2"},
        {"https://svc.test/x", {{"https_proxy", "http://a"}, {"HTTPS_PROXY", "http://b"}}, "http://a"},
        {"https://svc.test/x", {{"http_proxy", "http://p:1"}}, std::nullopt},
        {"https://svc.test/x", {{"ALL_PROXY", "socks5://p:3"}}, "socks5://p:3"},
        {"http://svc.test/x", {{"http_proxy", ""}, {"all_proxy", "http://p:4"}}, "http://p:4"},
        {"https://svc.test/x", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_for(c.url, env_of(c.env)), c.proxy) << c.url;
    }
}

TEST(ProxyChoice, LoopbackAndExemptHostsGoDirect) {
    // Both schemes have a proxy here, so a nullopt below can come only from the host being exempt.
    const EnvMap proxied = {{"http_proxy", "http://p:1"}, {"https_proxy", "http://p:1"}};
    for (const char* url : {"http://127.0.0.1:8080/x", "http://127.1.2.3/x", "http://localhost:99/x", "https://LOCALHOST/x",
                            "http://[::1]:5/x", "http://a.localhost/x"}) {
        EXPECT_EQ(proxy_for(url, env_of(proxied)), std::nullopt) << url;
    }
    struct Case {
        const char* no_proxy;
        const char* url;
        bool direct;
    };
    // An entry covers the host itself and its subdomains, and matches at a dot: "vc.test" is a
    // textual suffix of "svc.test" but does not exempt it. The entry with port 443 matches an
    // https URL that names no port, since 443 is the default there.
    const std::vector<Case> cases = {
        {"*", "http://svc.test/", true},
        {"svc.test", "http://svc.test/", true},
        {"svc.test", "http://api.svc.test/", true},
        {".svc.test", "http://api.svc.test/", true},
        {"other.test, svc.test:443", "https://svc.test/", true},
        {"vc.test", "http://svc.test/", false},
        {"api.svc.test", "http://svc.test/", false},
    };
    for (const auto& c : cases) {
        EnvMap env = proxied;
        env["no_proxy"] = c.no_proxy;
        EXPECT_EQ(proxy_for(c.url, env_of(env)).has_value(), !c.direct) << c.no_proxy << " " << c.url;
    }
}

TEST(ProxyChoice, RequestsGoThroughTheProxyOfTheEnvMapAndLoopbackSkipsIt) {
    RawHttpServer proxy({});
    FakeHttpServer direct;
    runtime::Runtime rt;
    HttpClient client(ClientOptions{.env = env_of({{"http_proxy", proxy.url("")}})});

    auto via = rt.block_on(client.send(get("http://transcribe.test/v1/x")));
    ASSERT_TRUE(via) << via.error().full_text();
    EXPECT_EQ(via->body, "ok");
    ASSERT_EQ(proxy.captured().size(), 1u);
    // The request line carries the whole URL, which is how a plain HTTP proxy learns where to
    // forward. The client itself never has to resolve transcribe.test.
    EXPECT_TRUE(proxy.captured()[0].starts_with("GET http://transcribe.test/v1/x HTTP/1.1\r\n")) << proxy.captured()[0];

    auto skipped = rt.block_on(client.send(get(direct.url("/local"))));
    ASSERT_TRUE(skipped) << skipped.error().full_text();
    EXPECT_EQ(direct.requests().size(), 1u);
    // Still one: the same client, with the same variables, went straight to the loopback server.
    EXPECT_EQ(proxy.captured().size(), 1u);
}

TEST(DisplayUrl, DropsCredentialsQueryAndFragment) {
    EXPECT_EQ(display_url("https://u:p@api.test:8443/v1/a?key=s#f"), "https://api.test:8443/v1/a");
    // Port 80 is the default for http and is dropped, while 8443 above is kept.
    EXPECT_EQ(display_url("http://127.0.0.1:80/x"), "http://127.0.0.1/x");
    EXPECT_EQ(display_url("not a url"), "<invalid URL>");
}

}  // namespace
