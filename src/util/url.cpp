// A hand-written subset of the WHATWG URL parser: no Debian library parses URLs
// the way browsers do (scheme lower-casing, slash folding for special schemes,
// default-port removal), and the checks that use it need exactly that.
#include "util/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace parlox {
namespace {

// Used by the port accessor and by parse_url, which drops a port equal to this value. Other
// schemes, file among them, give none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Steers parse_url and parse_host: for these schemes a backslash counts as a slash, the path
// starts with "/", and a host outside brackets is percent-decoded and may be read as IPv4.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Applied directly to hosts of non-special schemes. Those are not decoded, so '%' is allowed here.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Applied after percent-decoding, when a '%' still present comes from a broken or doubled escape:
// "%2541" decodes once to "%41" and is refused.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives -1 for a non-digit. ipv4_number uses it for all three bases and itself refuses digits that
// are not below the base.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One IPv4 part in decimal, 0x hex or 0 octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    // The length tests keep a lone "0" decimal, while "010" gives 8 and "0x10" gives 16. A bare
    // "0x" counts as zero.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Stopping here keeps v far from 64-bit overflow however many digits follow. The returned
        // value is above 2^32, so parse_ipv4 refuses it in any position.
        if (v > 0xFFFFFFFFull * 256) return std::uint64_t{0x1FFFFFFFFFull};  // clearly too large
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const auto dot = h.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); })) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = h.find('.', start);
        const auto part = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto n = ipv4_number(part);
        // An empty part is not a number either, so "1..2" fails here.
        if (!n) return fail("invalid IPv4 address");
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Has to come before the limit below: with more than five parts, 5 - parts.size() would wrap
    // around and the shift would be out of range.
    if (parts.size() > 4) return fail("invalid IPv4 address");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return fail("invalid IPv4 address");
    }
    // The last part may use the remaining bytes: below 2^32 when it stands alone, 2^24 after one
    // part, 2^16 after two and 256 after three.
    const std::uint64_t limit = 1ull << (8 * (5 - parts.size()));
    if (parts.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t v = parts.back();
    // Earlier parts take the bytes from the top down. For "127.1" this adds 127 << 24 to 1.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) v += parts[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Checks the text between the brackets by counting 16-bit groups; it builds no address, so
// parse_host keeps the given spelling.
bool valid_ipv6(std::string_view s) {
    // Hex groups separated by ":", at most one "::", an optional dotted IPv4 tail.
    if (s.empty()) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        compressed = true;
        i = 2;
        if (i == s.size()) return true;
    } else if (s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t j = i;
        while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j])) && j - i < 4) ++j;
        // The digits just scanned belong to a dotted tail, so parsing restarts at i, the start of
        // this group. The tail must reach the end of the text and counts as two groups, being 32
        // bits wide.
        if (j < s.size() && s[j] == '.') {
            auto v4 = parse_ipv4(s.substr(i));
            if (!v4 || std::count(s.begin() + static_cast<long>(i), s.end(), '.') != 3) return false;
            groups += 2;
            i = s.size();
            break;
        }
        // No hex digit where a group has to start, as in ":::" or "1::g".
        if (j == i) return false;
        ++groups;
        i = j;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        // A second colon directly after the separator is the "::", allowed once and also at the
        // very end. A single colon at the end is refused in the branch below.
        if (i < s.size() && s[i] == ':') {
            if (compressed) return false;
            compressed = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;
        }
    }
    // "::" stands for at least one group, so at most seven may be written beside it. Without it
    // all eight are needed.
    return compressed ? groups < 8 : groups == 8;
}

// Takes the host without credentials and port, and must not be given an empty one for a special
// scheme unless failure is wanted.
Result<std::string> parse_host(std::string_view raw, bool special) {
    if (raw.starts_with('[')) {
        if (!raw.ends_with(']') || !valid_ipv6(raw.substr(1, raw.size() - 2))) return fail("invalid IPv6 address");
        return lower(raw);
    }
    if (!special) {
        for (unsigned char c : raw) {
            if (forbidden_host_char(c)) return fail("invalid host character");
        }
        return std::string(raw);
    }
    // Decoding comes before the character check so that an escape cannot bring in a delimiter:
    // "a%2Fb" becomes "a/b" and is refused.
    const std::string decoded = percent_decode(raw);
    if (decoded.empty()) return fail("empty host");
    for (unsigned char c : decoded) {
        if (forbidden_domain_char(c)) return fail("invalid domain character");
    }
    std::string host = lower(decoded);
    // From here a host that looks numeric is either a valid address or an error; it never falls
    // through to being a name.
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoded
        // bytes are not scanned again.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool Url::special() const { return is_special(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port) return port;
    return default_port(scheme);
}

std::string Url::redacted() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":***";
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // Everything below works on this cleaned copy. The views taken from it end with the call, so
    // each field of the result gets its own string.
    std::string s;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    }

    Url url;
    std::size_t i = 0;
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return fail("relative URL without a base");
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Whatever precedes the first colon is the scheme if its characters fit: "localhost:80" parses
    // as scheme "localhost" with path "80" and no host.
    if (i >= s.size() || s[i] != ':') return fail("relative URL without a base");
    url.scheme = lower(std::string_view(s).substr(0, i));
    ++i;
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(s).substr(i);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last '@' ends the credentials and the first ':' inside them ends the user name:
        // "u:p@x@h" gives user "u", password "p@x" and host "h". Both are stored without decoding.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            const auto colon = userinfo.find(':');
            url.username = std::string(userinfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
            if (authority.empty()) return fail("empty host");
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        // The port colon is the last one outside IPv6 brackets.
        const auto bracket = authority.rfind(']');
        const auto colon = authority.rfind(':');
        // In "[::1]" the last colon lies before the bracket and belongs to the address; in
        // "[::1]:8080" it lies after it and starts the port.
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            host_text = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
        // An empty host is an error for special schemes other than file. Elsewhere it is stored as
        // an empty string, which differs from no host, but only without a port or user name beside
        // it.
        if (host_text.empty()) {
            if (special && url.scheme != "file") return fail("empty host");
            if (port_text || !url.username.empty()) return fail("empty host");
            url.host = std::string();
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            url.host = std::move(*host);
            if (url.scheme == "file" && *url.host == "localhost") url.host = std::string();
        }
        if (port_text && !port_text->empty()) {
            unsigned value = 0;
            const auto* b = port_text->data();
            const auto* e = b + port_text->size();
            const auto r = std::from_chars(b, e, value);
            // from_chars stops at the first non-digit, so the pointer test refuses "80x". The
            // range test keeps the cast below from cutting the value.
            if (r.ec != std::errc() || r.ptr != e || value > 65535) return fail("invalid port number");
            // A scheme without a default compares unequal to any number, so its port is kept.
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    } else if (special) {
        url.host = std::string();  // file: without "//"
    }

    std::size_t q = rest.find('?');
    std::size_t h = rest.find('#');
    // A '?' after the '#' belongs to the fragment: "/a#b?c" has fragment "b?c" and no query.
    if (q != std::string_view::npos && h != std::string_view::npos && q > h) q = std::string_view::npos;
    const std::size_t path_end = std::min(q, h);
    std::string path(rest.substr(0, path_end));
    // Only the path is changed, since query and fragment were cut off before; backslashes in those
    // stay. An empty path becomes "/".
    if (special) {
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    }
    url.path = std::move(path);
    if (q != std::string_view::npos) {
        const std::size_t qend = h == std::string_view::npos ? rest.size() : h;
        url.query = std::string(rest.substr(q + 1, qend - q - 1));
    }
    if (h != std::string_view::npos) url.fragment = std::string(rest.substr(h + 1));
    return url;
}

}  // namespace parlox
