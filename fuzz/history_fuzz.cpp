// Random bytes into the history line parser. Whatever parses is written as a
// line that parses back to an equal entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "ipc/payloads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto entry = parlox::ipc::parse_history_entry(input);
    if (!entry) return 0;
    const std::string line = parlox::ipc::history_entry_line(*entry);
    fuzz_check(line.find('\n') == std::string::npos);
    auto again = parlox::ipc::parse_history_entry(line);
    fuzz_check(again.has_value() && *again == *entry);
    (void)parlox::ipc::debug_string(*entry);
    return 0;
}
