// Random bytes into libs/toml-doc. A text that parses renders back byte for
// byte; its plain view rendered canonically parses again to an equal view,
// and that canonical text is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tomldoc/format.hpp"
#include "tomldoc/parse.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto doc = tomldoc::parse_document(input);
    if (!doc) {
        check(doc.error().offset <= input.size());
        return 0;
    }
    check(doc->render() == input);

    const tomldoc::Table view = doc->to_table();
    const std::string canonical = tomldoc::render_table(view);
    auto again = tomldoc::parse_table(canonical);
    check(again.has_value() && *again == view);
    check(tomldoc::render_table(*again) == canonical);
    return 0;
}
