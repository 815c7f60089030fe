// Random bytes into libs/toml-doc. A text that parses renders back byte for
// byte; its plain view rendered canonically parses again to an equal view,
// and that canonical text is a fixed point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tomldoc/format.hpp"
#include "tomldoc/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto doc = tomldoc::parse_document(input);
    if (!doc) {
        fuzz_check(doc.error().offset <= input.size());
        return 0;
    }
    fuzz_check(doc->render() == input);

    const tomldoc::Table view = doc->to_table();
    const std::string canonical = tomldoc::render_table(view);
    auto again = tomldoc::parse_table(canonical);
    fuzz_check(again.has_value() && *again == view);
    fuzz_check(tomldoc::render_table(*again) == canonical);
    return 0;
}
