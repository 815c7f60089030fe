/*
 * Chooses the proxy for a URL from environment variables and renders URLs for messages. Both
 * public functions start from parse_url and work on its parts, not on the raw text. The proxy
 * choice runs from exemption to selection: a loopback host or a no_proxy match ends it before a
 * proxy variable is read. No state is kept, so the environment is consulted again on each call.
 */
#include <algorithm>
#include <cctype>

#include "net/http_client.hpp"
#include "util/url.hpp"

namespace parlox::net {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // A variable set to the empty string counts as unset, so the search goes on to the next
        // name.
        if (auto v = env(name); v && !v->empty()) return v;
    }
    return std::nullopt;
}

bool is_loopback(std::string_view host) {
    // The digits-and-dots test below keeps a name such as 127.example.com from passing as
    // loopback.
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
    // The parser gives IPv4 hosts in dotted-decimal form.
    return host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

// no_proxy: "*" for every host, else names (a leading dot allowed) that match
// the host or one of its parent domains; a ":port" suffix is ignored.
bool exempt(std::string_view host, std::string_view list) {
    std::size_t at = 0;
    while (at <= list.size()) {
        auto end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = lower(list.substr(at, end - at));
        at = end + 1;
        // For a blank entry both searches give npos: this erase empties it, and the next becomes
        // erase(0), since npos + 1 wraps to 0.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() != '[') {
            if (auto colon = entry.rfind(':'); colon != std::string::npos) entry.erase(colon);
        }
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The dot check keeps matches on label boundaries: for entry example.com, api.example.com
        // has '.' at 15 - 11 - 1 = 3 and matches, while badexample.com has 'd' at index 2 and does
        // not.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view url, const EnvLookup& env) {
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return std::nullopt;
    const std::string& host = *parsed->host;
    if (is_loopback(host)) return std::nullopt;
    if (auto list = first_set(env, {"no_proxy", "NO_PROXY"}); list && exempt(host, *list)) return std::nullopt;
    // Only the lower-case http_proxy: a CGI program gets HTTP_PROXY from a
    // request header.
    if (parsed->scheme == "http") return first_set(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
    if (parsed->scheme == "https") return first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    return std::nullopt;
}

std::string display_url(std::string_view url) {
    auto parsed = parse_url(url);
    // The input is not echoed, as an unparsed URL may still hold credentials.
    if (!parsed) return "<invalid URL>";
    std::string out = parsed->scheme + ":";
    if (parsed->host) {
        out += "//" + *parsed->host;
        if (parsed->port) out += ":" + std::to_string(*parsed->port);
    }
    return out + parsed->path;
}

}  // namespace parlox::net
