#include "util/text_mask.hpp"

#include "util/utf8.hpp"

namespace parlox {

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const unsigned char c : value) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::vector<std::string> format_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [k, v] : pairs) out.push_back(k + "=" + percent_encode(v));
    return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (utf8::char_count(secret) < 4) continue;
        std::string out;
        std::size_t pos = 0;
        while (true) {
            const std::size_t hit = text.find(secret, pos);
            if (hit == std::string::npos) break;
            out.append(text, pos, hit - pos);
            out += "***";
            pos = hit + secret.size();
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

}  // namespace parlox
