// A field or two of a JSON text, for tests that only check what a reply or a
// request holds: the parser is compiled once, here, instead of in every test
// batch that reads one value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::testing {

// The value at `pointer` ("/info/recording", "/messages/1/content"; "" is the
// whole document) of the JSON text `text`: a string as its characters,
// anything else as compact JSON ("true", "20", "[\"a\",\"b\"]"). Nothing when
// the text is not JSON or holds nothing there.
std::optional<std::string> json_value(std::string_view text, std::string_view pointer);

// The member names of the object at `pointer`, in the order of the text;
// empty when there is no object there.
std::vector<std::string> json_keys(std::string_view text, std::string_view pointer);

// The number of elements of the array at `pointer`; 0 when there is none.
std::size_t json_size(std::string_view text, std::string_view pointer);

// `text` as a JSON string, quoted and escaped.
std::string json_quote(std::string_view text);

}  // namespace parlox::testing
