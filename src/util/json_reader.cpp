#include "util/json_reader.hpp"

namespace parlox::json {
std::string Error::text() const {
    if (!pos_.known()) return message_;
    return message_ + " at line " + std::to_string(pos_.line) + " column " + std::to_string(pos_.column);
}
std::expected<Value, Error> parse(std::string_view, Options) { return std::unexpected(Error("todo")); }
}  // namespace parlox::json
