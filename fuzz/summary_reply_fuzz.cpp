// Random bytes as the summary model's reply, and as a title and a summary of
// their own. A reply read has a summary that is not blank and is already in
// its final form, and a title only when one was asked for, clean and short;
// cleaning a title or normalizing a summary twice changes nothing more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "recording/summary/summary_reply.hpp"
#include "util/utf8.hpp"

namespace {

using namespace parlox;
using namespace parlox::recording;

void check_reply(std::string_view input, bool want_title) {
    auto reply = parse_summary_reply(input, want_title);
    if (!reply) {
        fuzz_check(!reply.error().full_text().empty());
        return;
    }
    fuzz_check(!utf8::trim(reply->summary).empty());
    fuzz_check(normalize_summary_markdown(reply->summary) == reply->summary);
    if (!reply->title) return;
    fuzz_check(want_title);
    fuzz_check(clean_title(*reply->title) == reply->title);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A reply is a string the strict JSON reader took from the model's
    // response, so valid UTF-8, which the text helpers rely on.
    if (!utf8::is_valid(input)) return 0;
    check_reply(input, true);
    check_reply(input, false);

    if (auto title = clean_title(input)) {
        fuzz_check(!title->empty() && utf8::trim(*title) == *title);
        fuzz_check(clean_title(*title) == title);
    }
    const std::string summary = normalize_summary_markdown(input);
    fuzz_check(normalize_summary_markdown(summary) == summary);
    (void)mend_inner_quotes(mend_control_characters(input));
    return 0;
}
