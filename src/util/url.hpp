#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace parlox {

// The part of the WHATWG URL Standard that configuration checks need: scheme,
// credentials, host, port, path, query and fragment of an absolute URL.
// Error texts are fixed phrases and never repeat the input (it may hold a password).
struct Url {
    std::string scheme;  // lower-cased
    std::string username;
    std::string password;
    std::optional<std::string> host;  // lower-cased for special schemes; "[...]" for IPv6
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    std::optional<std::uint16_t> port_or_known_default() const;
    // The URL with any password replaced by "***".
    std::string redacted() const;
};

Result<Url> parse_url(std::string_view input);

// Every %XX with two hex digits as its byte; anything else as it stands.
std::string percent_decode(std::string_view text);

}  // namespace parlox
