#pragma once

// What the readers and writers of the recording's files share: the typed reads
// of one value at the reader's place, and a writer of our own. nlohmann is not
// used for writing: it widens a float to double (-38.1f would come out as
// -38.099998474121094) and throws on a string that is not UTF-8.
// Internal to src/recording, but for the writer: the command line writes its
// listing of the store with it too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record.hpp"
#include "util/json_record.hpp"
#include "util/json_stream.hpp"

namespace parlox::recording::parts {

using json::Reader;
using json::stream::Failure;

// Errors carry the position of the value they are about.
inline constexpr json::record::Ctx kCtx{true};

Failure read_string(Reader& r, std::string& out);
Failure read_opt_string(Reader& r, std::optional<std::string>& out);
Failure read_bool(Reader& r, bool& out);
Failure read_opt_bool(Reader& r, std::optional<bool>& out);
Failure read_u32(Reader& r, std::uint32_t& out);
Failure read_opt_u32(Reader& r, std::optional<std::uint32_t>& out);
Failure read_u64(Reader& r, std::uint64_t& out);
Failure read_i64(Reader& r, std::int64_t& out);
// Any JSON number, to the nearest 32-bit float.
Failure read_level(Reader& r, float& out);
Failure read_opt_level(Reader& r, std::optional<float>& out);
// RFC 3339 text with an offset (a blank may separate date and time), given
// the local zone's offset.
Failure read_time(Reader& r, Time& out);
Failure read_opt_time(Reader& r, std::optional<Time>& out);
Failure read_string_list(Reader& r, std::vector<std::string>& out);

// The record's enums: a written value, or an object whose one key is one and
// whose value is null.
template <typename E>
Failure read_enum(Reader& r, E& out);
template <typename E>
Failure read_opt_enum(Reader& r, std::optional<E>& out) {
    return json::stream::read_optional(r, out, [](Reader& rr, E& e) { return read_enum(rr, e); });
}

// A list of records, each read by `read_one(Reader&, T&)`.
template <typename T, typename ReadOne>
Failure read_list_of(Reader& r, std::vector<T>& out, ReadOne&& read_one) {
    out.clear();
    return json::stream::read_list(r, [&](Reader& rr) -> Failure {
        out.emplace_back();
        return read_one(rr, out.back());
    });
}

// JSON text, pretty (two spaces a level, ": ", empty containers as [] and {})
// or compact. Members and elements are written in call order.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; its value follows.
    JsonWriter& key(std::string_view name);

    // Escapes only '"', '\\' and control characters (\b \f \n \r \t, else
    // \u00xx); bytes that are not UTF-8 become U+FFFD, so that the text
    // always reads back.
    void string(std::string_view s);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void boolean(bool v);
    void null();
    // The shortest text that reads back as this float, with ".0" on a whole
    // value (as every other JSON we write shows one); not finite: null.
    void level(float v);
    // The same, but a value that is not finite is written as 0.
    void finite_level(float v);
    void time(const Time& t);

    void opt_string(const std::optional<std::string>& s) { s ? string(*s) : null(); }
    void opt_level(const std::optional<float>& v) { v ? level(*v) : null(); }
    void opt_time(const std::optional<Time>& t) { t ? time(*t) : null(); }
    template <typename E>
    void name(E value) {
        string(wire_name(value));
    }
    void string_list(const std::vector<std::string>& list);

    std::string take() { return std::move(out_); }

private:
    void before_value();
    void next_item();
    void newline_indent();
    void quoted(std::string_view s);

    bool pretty_;
    bool after_key_ = false;
    std::vector<bool> has_items_;  // per open container
    std::string out_;
};

}  // namespace parlox::recording::parts
