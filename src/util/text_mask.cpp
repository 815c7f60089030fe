/*
 * Hides secrets in text bound for logs and messages, and percent-encodes query values.
 * mask_peer_text runs the whole chain: it copies the remembered secrets, adds the caller's,
 * replaces them, masks URL credentials and cuts the result last. remember_secret fills the
 * process-wide list under a mutex, so threads may add and mask at the same time.
 */
#include "util/text_mask.hpp"

#include <algorithm>
#include <mutex>

#include "util/utf8.hpp"

namespace parlox {

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, because a byte from 0x80 up could otherwise be negative and index hex out of
    // range. The two bytes C3 A9 become %C3%A9.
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
        // This also keeps out an empty secret, which find would match at the same position
        // forever.
        if (utf8::char_count(secret) < 4) continue;
        std::string out;
        std::size_t pos = 0;
        while (true) {
            const std::size_t hit = text.find(secret, pos);
            if (hit == std::string::npos) break;
            out.append(text, pos, hit - pos);
            out += "***";
            // The search goes on behind the hit in the old text, so one secret never matches
            // inside the stars it has just written.
            pos = hit + secret.size();
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

namespace {

struct RememberedSecrets {
    std::mutex mutex;
    std::vector<std::string> secrets;
};

// Never destroyed: threads that end after main still mask.
RememberedSecrets& remembered() {
    static auto* r = new RememberedSecrets;
    return *r;
}

void add_form(std::vector<std::string>& forms, std::string form) {
    if (utf8::char_count(form) < 4) return;
    // A secret made only of unreserved characters encodes to itself and is stored once.
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

void add_forms(std::vector<std::string>& forms, std::string_view secret) {
    add_form(forms, std::string(secret));
    add_form(forms, percent_encode(secret));
}

}  // namespace

void remember_secret(std::string_view secret) {
    if (utf8::char_count(secret) < 4) return;
    RememberedSecrets& r = remembered();
    std::lock_guard lock(r.mutex);
    add_forms(r.secrets, secret);
}

std::string cut_quoted_text(std::string text, std::size_t bound) {
    if (text.size() <= bound) return text;
    // With bound 4, "abcéfg" has 7 bytes and the cut would split the two-byte é, so 3 are kept and
    // the note says 4 bytes more. The note comes on top of the bound.
    const std::size_t kept = utf8::truncate_bytes(text, bound).size();
    const std::size_t more = text.size() - kept;
    text.resize(kept);
    text += "\u2026 (" + std::to_string(more) + (more == 1 ? " byte more)" : " bytes more)");
    return text;
}

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where a URL's authority ends in running text: its path, query or
// fragment, white space, or a character that closes a quotation.
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == '`' || c == ')' || c == ']';
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
        if (sep < copied) continue;  // inside a part already masked
        std::size_t scheme = sep;
        while (scheme > 0 && is_scheme_char(text[scheme - 1])) --scheme;
        if (scheme == sep) continue;
        const std::size_t start = sep + 3;
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        // An empty authority has nothing to mask, and end - 1 below would point before it.
        if (end == start) continue;
        const std::size_t at = text.rfind('@', end - 1);
        if (at == std::string_view::npos || at < start) continue;
        const std::string_view userinfo = text.substr(start, at - start);
        const std::size_t colon = userinfo.find(':');
        // Without a colon this stays at the start, so the whole user part is replaced.
        std::size_t secret = start;
        if (colon != std::string_view::npos) {
            secret = start + colon + 1;
        } else if (userinfo.empty()) {
            continue;
        }
        if (secret == at) continue;  // "user:@host": nothing to hide
        out.append(text, copied, secret - copied);
        out += "***";
        // The @ and the host are not copied yet; they go out with the next piece or with the tail
        // after the loop.
        copied = at;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

std::string mask_peer_text(std::string text, const std::vector<std::string>& also) {
    std::vector<std::string> forms;
    {
        RememberedSecrets& r = remembered();
        std::lock_guard lock(r.mutex);
        // Copied so that the lock is not held while a long text is searched.
        forms = r.secrets;
    }
    for (const std::string& secret : also) add_forms(forms, secret);
    // A key that holds another must go first, or its rest stays visible.
    std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Masked first, so that the cut never leaves half a secret standing.
    return cut_quoted_text(mask_url_credentials(mask_secrets(std::move(text), forms)));
}

}  // namespace parlox
