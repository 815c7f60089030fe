/*
 * Turns the text of a Deepgram answer into typed structs. Each public parse function parses the
 * JSON once and hands the root value to `record`, which works down through one small reader per
 * nested struct. The field table in each reader ties a key and its required mark to a member of
 * the struct being filled. The first failure at any depth becomes the error of the whole parse, so
 * a caller gets a complete struct or none.
 */
#include "transcription/deepgram/messages.hpp"

#include <utility>

#include "util/json_record.hpp"

namespace parlox::transcription {

namespace {

namespace rec = json::record;
using json::Value;

constexpr rec::Ctx kDeepgramCtx{true};

template <typename T>
using Decoded = rec::Decoded<T>;

// Readers are plain functions and small lambdas, so that a field's
// std::function holds them without an allocation per record.
template <typename T, typename ReadOne>
Decoded<std::vector<T>> read_list(const Value& v, ReadOne read_one) {
    // Null is not an array, so it fails here too. A list that may be null needs `opt` around its
    // reader, as "utterances" has.
    if (!v.is_array()) return std::unexpected(rec::err_for(kDeepgramCtx, json::invalid_type(v, "a sequence"), v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value& item : v.items()) {
        auto one = read_one(item);
        // One bad item fails the whole list; the items read so far are dropped, not returned as a
        // short list.
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

template <typename T>
auto list_of(Decoded<T> (*read_one)(const Value&)) {
    // Binds the item reader now and takes the value later. The result has the same one-argument
    // shape as `text` or `seconds`, so it can go inside `opt`, as in
    // opt(list_of<Utterance>(utterance)).
    return [read_one](const Value& v) { return read_list<T>(v, read_one); };
}

// An optional field: null or missing is absent.
template <typename Reader>
auto opt(Reader reader) {
    // The return type is spelled out because the three returns differ in type and could not be
    // deduced. It wraps what the reader yields: opt(speaker) gives a
    // Decoded<std::optional<std::uint32_t>>.
    return [reader](const Value& v) -> Decoded<std::optional<typename decltype(reader(v))::value_type>> {
        if (v.is_null()) return std::nullopt;
        auto r = reader(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*r);
    };
}

Decoded<std::string> text(const Value& v) { return rec::read_string(kDeepgramCtx, v); }
Decoded<double> seconds(const Value& v) { return rec::read_f64(kDeepgramCtx, v); }
Decoded<std::uint32_t> speaker(const Value& v) { return rec::read_u32(kDeepgramCtx, v); }
Decoded<bool> flag(const Value& v) { return rec::read_bool(kDeepgramCtx, v); }

// One record: `fields_of` lists the fields of a fresh T, in table order.
template <typename T, typename FieldsOf>
Decoded<T> record(const Value& v, std::string_view type_name, FieldsOf fields_of) {
    T out;
    // The table's targets are members of `out`, so `out` has to exist first and stay in place
    // until take_record is done.
    std::vector<rec::Field> fields = fields_of(out);
    if (auto e = rec::take_record(kDeepgramCtx, v, type_name, fields)) return std::unexpected(std::move(*e));
    return out;
}

using Fields = std::vector<rec::Field>;

Decoded<DeepgramParagraphs> paragraphs(const Value& v) {
    return record<DeepgramParagraphs>(v, "struct DeepgramParagraphs", [](DeepgramParagraphs& p) {
        // Not required: a missing transcript stays empty, and the REST side then falls back to the
        // alternative's own transcript.
        return Fields{{"transcript", false, rec::into(p.transcript, text)}};
    });
}

Decoded<DeepgramAlternative> alternative(const Value& v) {
    return record<DeepgramAlternative>(v, "struct DeepgramAlternative", [](DeepgramAlternative& a) {
        // Here the transcript is required, so one alternative without it fails the whole answer.
        // The utterance structs below let theirs be missing.
        return Fields{{"transcript", true, rec::into(a.transcript, text)},
                      {"paragraphs", false, rec::into(a.paragraphs, opt(paragraphs))}};
    });
}

// DeepgramChannel and StreamingChannel: the same shape under two names.
template <typename Channel>
Decoded<Channel> alternatives_channel(const Value& v, std::string_view type_name) {
    return record<Channel>(v, type_name, [](Channel& c) {
        return Fields{{"alternatives", true, rec::into(c.alternatives, list_of<DeepgramAlternative>(alternative))}};
    });
}
Decoded<DeepgramChannel> channel(const Value& v) {
    return alternatives_channel<DeepgramChannel>(v, "struct DeepgramChannel");
}
Decoded<StreamingChannel> streaming_channel(const Value& v) {
    return alternatives_channel<StreamingChannel>(v, "struct StreamingChannel");
}

Decoded<DeepgramResults> results(const Value& v) {
    return record<DeepgramResults>(v, "struct DeepgramResults", [](DeepgramResults& r) {
        // The key must be there, but an empty array is accepted, so callers have to check
        // `channels` before taking its front.
        return Fields{{"channels", true, rec::into(r.channels, list_of<DeepgramChannel>(channel))}};
    });
}

Decoded<UtteranceWord> word(const Value& v) {
    return record<UtteranceWord>(v, "struct UtteranceWord", [](UtteranceWord& w) {
        // Row order matters as well as the keys, because a record may come as an array: ["hi",
        // "Hi,", 0.5, 0.9, 0] fills word, punctuated_word, start, end and speaker in that order.
        // Moving a row changes how such a record reads.
        return Fields{{"word", true, rec::into(w.word, text)},
                      {"punctuated_word", false, rec::into(w.punctuated_word, opt(text))},
                      {"start", true, rec::into(w.start, seconds)},
                      {"end", true, rec::into(w.end, seconds)},
                      {"speaker", false, rec::into(w.speaker, opt(speaker))}};
    });
}

Decoded<Utterance> utterance(const Value& v) {
    return record<Utterance>(v, "struct Utterance", [](Utterance& u) {
        // Only the times are required. A missing transcript stays empty, which makes
        // utterances_to_segments skip the utterance.
        return Fields{{"start", true, rec::into(u.start, seconds)},
                      {"end", true, rec::into(u.end, seconds)},
                      {"transcript", false, rec::into(u.transcript, text)},
                      {"speaker", false, rec::into(u.speaker, opt(speaker))},
                      {"words", false, rec::into(u.words, list_of<UtteranceWord>(word))}};
    });
}

Decoded<UtteranceAlternative> utterance_alternative(const Value& v) {
    return record<UtteranceAlternative>(v, "struct UtteranceAlternative", [](UtteranceAlternative& a) {
        return Fields{{"transcript", false, rec::into(a.transcript, text)},
                      {"words", false, rec::into(a.words, list_of<UtteranceWord>(word))}};
    });
}

Decoded<UtteranceChannel> utterance_channel(const Value& v) {
    return record<UtteranceChannel>(v, "struct UtteranceChannel", [](UtteranceChannel& c) {
        return Fields{
            {"alternatives", false, rec::into(c.alternatives, list_of<UtteranceAlternative>(utterance_alternative))}};
    });
}

Decoded<UtteranceResults> utterance_results(const Value& v) {
    return record<UtteranceResults>(v, "struct UtteranceResults", [](UtteranceResults& r) {
        // `opt` keeps a missing or null list apart from an empty one. The first sends
        // utterances_to_segments to `channels`; the second means no segments at all.
        return Fields{{"utterances", false, rec::into(r.utterances, opt(list_of<Utterance>(utterance)))},
                      {"channels", false, rec::into(r.channels, list_of<UtteranceChannel>(utterance_channel))}};
    });
}

// The whole text as one record.
template <typename T, typename FieldsOf>
std::expected<T, json::Error> parse_whole(std::string_view body, std::string_view type_name, FieldsOf fields_of) {
    auto doc = json::parse(body);
    // Broken JSON and JSON of the wrong shape both come back as json::Error, so callers handle
    // them in one place.
    if (!doc) return std::unexpected(std::move(doc.error()));
    return record<T>(*doc, type_name, fields_of);
}

}  // namespace

std::expected<DeepgramResponse, json::Error> parse_deepgram_response(std::string_view body) {
    return parse_whole<DeepgramResponse>(body, "struct DeepgramResponse", [](DeepgramResponse& r) {
        // Required, so that a JSON object without "results" is an error and does not pass for an
        // empty transcript.
        return Fields{{"results", true, rec::into(r.results, results)}};
    });
}

std::expected<UtteranceResponse, json::Error> parse_utterance_response(std::string_view body) {
    return parse_whole<UtteranceResponse>(body, "struct UtteranceResponse", [](UtteranceResponse& r) {
        return Fields{{"results", true, rec::into(r.results, utterance_results)}};
    });
}

std::expected<DeepgramErrorResponse, json::Error> parse_deepgram_error(std::string_view body) {
    return parse_whole<DeepgramErrorResponse>(body, "struct DeepgramErrorResponse", [](DeepgramErrorResponse& r) {
        return Fields{{"err_msg", false, rec::into(r.err_msg, text)}, {"err_code", false, rec::into(r.err_code, text)}};
    });
}

std::expected<StreamingResult, json::Error> parse_streaming_result(std::string_view text_frame) {
    return parse_whole<StreamingResult>(text_frame, "struct StreamingResult", [](StreamingResult& r) {
        // Only "type" is required. A message with neither of the other keys still reads, with
        // is_final false and no channel, and the streaming side then chooses by type.
        return Fields{{"type", true, rec::into(r.type, text)},
                      {"is_final", false, rec::into(r.is_final, flag)},
                      {"channel", false, rec::into(r.channel, opt(streaming_channel))}};
    });
}

}  // namespace parlox::transcription
