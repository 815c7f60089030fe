/*
 * Turns a numeric HTTP status into text through a fixed table searched from front to back. One
 * function gives the bare phrase, empty when the code is not listed; the other builds on it to
 * give number and phrase together, with a placeholder for unlisted codes. The table is constant,
 * so calls share no mutable state.
 */
#include "net/status_text.hpp"

#include <algorithm>
#include <array>

namespace parlox::net {

namespace {

struct Phrase {
    std::uint16_t status;
    const char* text;
};
// The array's length is deduced from the rows, so adding one needs no count changed. The lookup
// does not rely on the ascending order, but if a status were listed twice, only the first row
// would be found.
constexpr std::array kPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and callers may keep
// it. An empty view is the sign for an unlisted code, which means that no row may have an empty
// text.
std::string_view reason_phrase(std::uint16_t status) {
    const auto* it = std::find_if(kPhrases.begin(), kPhrases.end(), [status](const Phrase& p) { return p.status == status; });
    return it != kPhrases.end() ? std::string_view(it->text) : std::string_view();
}

std::string status_text(std::uint16_t status) {
    const std::string_view phrase = reason_phrase(status);
    // The number is kept even when the phrase is unknown: 404 gives "404 Not Found", 306 gives
    // "306 <unknown status code>".
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace parlox::net
