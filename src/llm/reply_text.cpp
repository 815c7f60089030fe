/*
 * Turns a model's reply into plain text ready to type. Line breaks are normalised first, because
 * the fence check looks for LF alone; then the fence is removed and the rest trimmed. The fence
 * check returns a view into its argument, so that text must outlive the result.
 */
#include "llm/reply_text.hpp"

#include <unicode/uchar.h>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace parlox::llm {

namespace {

constexpr const char* kReplyTextLog = "parloxd::llm";
constexpr std::string_view kFence = "```";

// Letters and numbers of any script count, not just ASCII, so tags such as "c++" and "objective-c"
// pass.
bool is_tag_char(char32_t cp) {
    if (cp == U'#' || cp == U'+' || cp == U'-' || cp == U'.' || cp == U'_') return true;
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Empty text passes, which lets a bare fence line without a tag through.
bool is_tag(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_tag_char(utf8::next(text, pos))) return false;
    }
    return true;
}

}  // namespace

std::string_view strip_reply_fences(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    if (!t.starts_with(kFence)) return text;
    const std::string_view rest = t.substr(kFence.size());
    const std::size_t lf = rest.find('\n');
    // A one-line reply such as ```ls``` has no fence line of its own and stays whole.
    if (lf == std::string_view::npos) return text;
    const std::string_view fence_line = rest.substr(0, lf);
    // A second fence on the first line means inline code, not the opening of a block.
    if (fence_line.find(kFence) != std::string_view::npos) return text;
    const std::string_view tag = utf8::trim(fence_line);
    if (!is_tag(tag)) {
        log::warn(kReplyTextLog, "llm: fenced reply carries content on the fence line; leaving the fence in place rather than "
                           "dropping it");
        log::debug(kReplyTextLog, "fence line: {}", tag);
        return text;
    }
    // For "```sh\nls\n```\n" the body is "ls\n```" and the inner text "ls\n".
    const std::string_view body = utf8::trim_end(rest.substr(lf + 1));
    if (body.size() < kFence.size() || !body.ends_with(kFence)) return text;
    const std::string_view inner = body.substr(0, body.size() - kFence.size());
    // A further fence inside means several blocks; cutting only the outer pair would leave stray
    // fences in the text.
    if (inner.find(kFence) != std::string_view::npos) return text;
    return inner;
}

std::string split_llm_reply_lines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            lines += text[i];
            continue;
        }
        lines += '\n';
        // Skips the LF of a CR LF pair so it gives one break: "a\r\nb\rc" becomes "a\nb\nc".
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    // The copy is needed because the trimmed view points into the local string.
    return std::string(utf8::trim(strip_reply_fences(lines)));
}

}  // namespace parlox::llm
