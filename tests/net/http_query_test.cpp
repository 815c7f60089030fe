/*
 * Checks how query pairs become the text of a URL, first through form_encode alone and then on the
 * request line that a raw server captures. A last test makes sure that a failed request does not
 * repeat the pairs in its error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_fixture.hpp"
#include "support/raw_http_server.hpp"

using namespace parlox;
using namespace parlox::net;
using namespace parlox::net::testing;
using parlox::testing::RawHttpServer;

namespace {

// Cuts the captured bytes at the first CRLF. Without one, find gives npos and the whole text comes
// back.
std::string request_line(const std::string& captured) { return captured.substr(0, captured.find("\r\n")); }

TEST(HttpQuery, FormEncodingOfPairs) {
    struct Case {
        QueryPairs pairs;
        std::string encoded;
    };
    // Order and repeated names are kept, and an empty value still gets its "=". A space becomes
    // "+", so a real plus has to become %2B. Other bytes are escaped one at a time, which turns
    // the two UTF-8 bytes of é into %C3%A9. The characters *-._ stay as they are, but ~ does not,
    // unlike in plain URL escaping.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"model", "nova-3"}, {"language", ""}}, "model=nova-3&language="},
        {{{"keyterm", "a b"}, {"keyterm", "a b"}}, "keyterm=a+b&keyterm=a+b"},
        {{{"k", "\xC3\xA9"}}, "k=%C3%A9"},
        {{{"k", "*-._~"}}, "k=*-._%7E"},
        {{{"k", "a&b=c+d%/?#"}}, "k=a%26b%3Dc%2Bd%25%2F%3F%23"},
        {{{"a key", "v"}}, "a+key=v"},
        {{{"k", std::string("\x00\x7F\xFF", 3)}}, "k=%00%7F%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(form_encode(c.pairs), c.encoded);
    }
}

TEST(HttpQuery, PairsFollowTheUrlsOwnQueryOnTheRequestLine) {
    struct Case {
        std::string path;
        std::string line;
    };
    // The first pair is joined with "?" if the URL has no query yet and with "&" if it has one; a
    // second "?" would become part of the value of "fixed".
    const std::vector<Case> cases = {
        {"/v1/listen", "POST /v1/listen?model=nova-3&keyterm=a+b&keyterm=%C3%A9 HTTP/1.1"},
        {"/v1/listen?fixed=1", "POST /v1/listen?fixed=1&model=nova-3&keyterm=a+b&keyterm=%C3%A9 HTTP/1.1"},
    };
    runtime::Runtime rt;
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new server for each case, so the captured request at index 0 belongs to this case.
        RawHttpServer server({});
        Request r = post_bytes(server.url(c.path), 16);
        r.query = {{"model", "nova-3"}, {"keyterm", "a b"}, {"keyterm", "\xC3\xA9"}};
        auto answer = rt.block_on(client.send(std::move(r)));
        ASSERT_TRUE(answer) << answer.error().full_text();
        ASSERT_TRUE(server.wait_for_requests(1));
        EXPECT_EQ(request_line(server.captured().at(0)), c.line);
    }
}

// The query may hold the user's own words; failures never show it.
TEST(HttpQuery, FailuresDoNotShowThePairs) {
    runtime::Runtime rt;
    HttpClient client;
    RawHttpServer server({.mode = RawHttpServer::Mode::CloseWithoutAnswer});
    Request r = post_bytes(server.url("/v1/listen"), 16);
    r.query = {{"keyterm", "private phrase"}};
    auto answer = rt.block_on(client.send(std::move(r)));
    ASSERT_FALSE(answer);
    const std::string text = answer.error().full_text();
    // The path has to stay in the message, so hiding the pairs must not be done by dropping the
    // whole URL.
    EXPECT_NE(text.find("/v1/listen"), std::string::npos) << text;
    EXPECT_EQ(text.find("private"), std::string::npos) << text;
}

}  // namespace
