#pragma once

// Records read straight from the strict reader's text, the way serde's derived
// deserializers read them: the members of a record are taken one by one, a
// known one by its own reader, and a member the record does not know is
// stepped over without building anything and at any depth. Leaf values are
// parsed whole and decoded with the typed reads of json_record. Large records
// (a meeting's whole transcript) are read without a tree of the file, and the
// nesting limit counts only what is read.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace parlox::json::stream {

using Failure = std::optional<json::Error>;

// A borrowed callable: nothing copied or allocated; it lives as long as the
// callable it was made from (a lambda passed straight to the call that uses it).
template <typename Sig>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
    FnRef(F&& f)  // NOLINT(google-explicit-constructor): used like std::function
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// One field of a record, in the record's declaration order (the order of its
// array form).
struct FieldSpec {
    std::string_view name;
    bool required = false;
};

// Reads the value of field `index` at the reader's place.
using TakeField = FnRef<Failure(std::size_t index, Reader& r)>;
// Reads one element of a list at the reader's place.
using TakeElement = FnRef<Failure(Reader& r)>;

// A record at the reader's place. `type_name` is the expected part of the
// messages ("struct TrackMeta"). Object form: members in text order, a known
// one given twice is "duplicate field" (its second value unread), unknown ones
// are skipped, then the first required field not seen is "missing field".
// Array form: the field values in declaration order; when it ends early the
// first required field left is "invalid length <its index>, expected <type>
// with N elements"; more elements than fields is "trailing characters". Any
// other value is "invalid type: ..., expected <type>". At most 64 fields.
Failure read_record(Reader& r, std::string_view type_name, std::span<const FieldSpec> fields, TakeField take);

// A JSON array whose elements `each` reads in turn; anything else (null too)
// is "invalid type: ..., expected a sequence".
Failure read_list(Reader& r, TakeElement each);

// Reads the value of the member `key` at the reader's place.
using TakeEntry = FnRef<Failure(const std::string& key, Reader& r)>;

// A JSON object of entries (a map), each member's value read by `each` in
// text order, duplicates included; anything else is "invalid type: ...,
// expected a map".
Failure read_map(Reader& r, TakeEntry each);

// Steps over one value of any depth (syntax still checked).
Failure skip(Reader& r);

// One whole value (its nesting counted) decoded by `decode`, a function from
// a json::Value to record::Decoded<T>, into `out`.
template <typename T, typename Decode>
Failure read_value(Reader& r, T& out, Decode&& decode) {
    Value v;
    json::Error err;
    if (!r.parse_value(v, err)) return err;
    auto decoded = decode(v);
    if (!decoded) return std::move(decoded.error());
    out = std::move(*decoded);
    return std::nullopt;
}

// null reads as none; anything else through `read(r, T&)`.
template <typename T, typename Read>
Failure read_optional(Reader& r, std::optional<T>& out, Read&& read) {
    if (r.skip_ws() == 'n') {
        Value v;
        json::Error err;
        if (!r.parse_value(v, err)) return err;
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto e = read(r, value)) return e;
    out = std::move(value);
    return std::nullopt;
}

// A whole text read by `read(r, T&)`; only white space may follow.
template <typename T, typename Read>
std::expected<T, json::Error> parse_document(std::string_view text, Read&& read) {
    Reader r(text);
    T out{};
    if (auto e = read(r, out)) return std::unexpected(std::move(*e));
    json::Error err;
    if (!r.end(err)) return std::unexpected(std::move(err));
    return out;
}

}  // namespace parlox::json::stream
