#include "transcription/deepgram/messages.hpp"

#include <utility>

#include "util/json_record.hpp"

namespace parlox::transcription {

namespace {

namespace rec = json::record;
using json::Value;

constexpr rec::Ctx kCtx{true};

template <typename T>
using Decoded = rec::Decoded<T>;

// Readers are plain functions and small lambdas, so that a field's
// std::function holds them without an allocation per record.
template <typename T, typename ReadOne>
Decoded<std::vector<T>> read_list(const Value& v, ReadOne read_one) {
    if (!v.is_array()) return std::unexpected(rec::err_for(kCtx, json::invalid_type(v, "a sequence"), v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value& item : v.items()) {
        auto one = read_one(item);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

template <typename T>
auto list_of(Decoded<T> (*read_one)(const Value&)) {
    return [read_one](const Value& v) { return read_list<T>(v, read_one); };
}

// An optional field: null or missing is absent.
template <typename Reader>
auto opt(Reader reader) {
    return [reader](const Value& v) -> Decoded<std::optional<typename decltype(reader(v))::value_type>> {
        if (v.is_null()) return std::nullopt;
        auto r = reader(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*r);
    };
}

Decoded<std::string> text(const Value& v) { return rec::read_string(kCtx, v); }
Decoded<double> seconds(const Value& v) { return rec::read_f64(kCtx, v); }
Decoded<std::uint32_t> speaker(const Value& v) { return rec::read_u32(kCtx, v); }
Decoded<bool> flag(const Value& v) { return rec::read_bool(kCtx, v); }

Decoded<DeepgramParagraphs> paragraphs(const Value& v) {
    DeepgramParagraphs p;
    std::vector<rec::Field> f{{"transcript", false, rec::into(p.transcript, text)}};
    if (auto e = rec::take_record(kCtx, v, "struct DeepgramParagraphs", f)) return std::unexpected(std::move(*e));
    return p;
}

Decoded<DeepgramAlternative> alternative(const Value& v) {
    DeepgramAlternative a;
    std::vector<rec::Field> f{{"transcript", true, rec::into(a.transcript, text)},
                              {"paragraphs", false, rec::into(a.paragraphs, opt(paragraphs))}};
    if (auto e = rec::take_record(kCtx, v, "struct DeepgramAlternative", f)) return std::unexpected(std::move(*e));
    return a;
}

Decoded<DeepgramChannel> channel(const Value& v) {
    DeepgramChannel c;
    std::vector<rec::Field> f{
        {"alternatives", true, rec::into(c.alternatives, list_of<DeepgramAlternative>(alternative))}};
    if (auto e = rec::take_record(kCtx, v, "struct DeepgramChannel", f)) return std::unexpected(std::move(*e));
    return c;
}

Decoded<DeepgramResults> results(const Value& v) {
    DeepgramResults r;
    std::vector<rec::Field> f{{"channels", true, rec::into(r.channels, list_of<DeepgramChannel>(channel))}};
    if (auto e = rec::take_record(kCtx, v, "struct DeepgramResults", f)) return std::unexpected(std::move(*e));
    return r;
}

Decoded<UtteranceWord> word(const Value& v) {
    UtteranceWord w;
    std::vector<rec::Field> f{{"word", true, rec::into(w.word, text)},
                              {"punctuated_word", false, rec::into(w.punctuated_word, opt(text))},
                              {"start", true, rec::into(w.start, seconds)},
                              {"end", true, rec::into(w.end, seconds)},
                              {"speaker", false, rec::into(w.speaker, opt(speaker))}};
    if (auto e = rec::take_record(kCtx, v, "struct UtteranceWord", f)) return std::unexpected(std::move(*e));
    return w;
}

Decoded<Utterance> utterance(const Value& v) {
    Utterance u;
    std::vector<rec::Field> f{{"start", true, rec::into(u.start, seconds)},
                              {"end", true, rec::into(u.end, seconds)},
                              {"transcript", false, rec::into(u.transcript, text)},
                              {"speaker", false, rec::into(u.speaker, opt(speaker))},
                              {"words", false, rec::into(u.words, list_of<UtteranceWord>(word))}};
    if (auto e = rec::take_record(kCtx, v, "struct Utterance", f)) return std::unexpected(std::move(*e));
    return u;
}

Decoded<UtteranceAlternative> utterance_alternative(const Value& v) {
    UtteranceAlternative a;
    std::vector<rec::Field> f{{"transcript", false, rec::into(a.transcript, text)},
                              {"words", false, rec::into(a.words, list_of<UtteranceWord>(word))}};
    if (auto e = rec::take_record(kCtx, v, "struct UtteranceAlternative", f)) return std::unexpected(std::move(*e));
    return a;
}

Decoded<UtteranceChannel> utterance_channel(const Value& v) {
    UtteranceChannel c;
    std::vector<rec::Field> f{
        {"alternatives", false, rec::into(c.alternatives, list_of<UtteranceAlternative>(utterance_alternative))}};
    if (auto e = rec::take_record(kCtx, v, "struct UtteranceChannel", f)) return std::unexpected(std::move(*e));
    return c;
}

Decoded<UtteranceResults> utterance_results(const Value& v) {
    UtteranceResults r;
    std::vector<rec::Field> f{
        {"utterances", false, rec::into(r.utterances, opt(list_of<Utterance>(utterance)))},
        {"channels", false, rec::into(r.channels, list_of<UtteranceChannel>(utterance_channel))}};
    if (auto e = rec::take_record(kCtx, v, "struct UtteranceResults", f)) return std::unexpected(std::move(*e));
    return r;
}

Decoded<StreamingChannel> streaming_channel(const Value& v) {
    StreamingChannel c;
    std::vector<rec::Field> f{
        {"alternatives", true, rec::into(c.alternatives, list_of<DeepgramAlternative>(alternative))}};
    if (auto e = rec::take_record(kCtx, v, "struct StreamingChannel", f)) return std::unexpected(std::move(*e));
    return c;
}

// The whole text as one value of the type `read` makes.
template <typename T, typename Read>
std::expected<T, json::Error> parse_whole(std::string_view body, Read read) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read(*doc);
}

}  // namespace

std::expected<DeepgramResponse, json::Error> parse_deepgram_response(std::string_view body) {
    return parse_whole<DeepgramResponse>(body, [](const Value& v) -> Decoded<DeepgramResponse> {
        DeepgramResponse r;
        std::vector<rec::Field> f{{"results", true, rec::into(r.results, results)}};
        if (auto e = rec::take_record(kCtx, v, "struct DeepgramResponse", f)) return std::unexpected(std::move(*e));
        return r;
    });
}

std::expected<UtteranceResponse, json::Error> parse_utterance_response(std::string_view body) {
    return parse_whole<UtteranceResponse>(body, [](const Value& v) -> Decoded<UtteranceResponse> {
        UtteranceResponse r;
        std::vector<rec::Field> f{{"results", true, rec::into(r.results, utterance_results)}};
        if (auto e = rec::take_record(kCtx, v, "struct UtteranceResponse", f)) return std::unexpected(std::move(*e));
        return r;
    });
}

std::expected<DeepgramErrorResponse, json::Error> parse_deepgram_error(std::string_view body) {
    return parse_whole<DeepgramErrorResponse>(body, [](const Value& v) -> Decoded<DeepgramErrorResponse> {
        DeepgramErrorResponse r;
        std::vector<rec::Field> f{{"err_msg", false, rec::into(r.err_msg, text)},
                                  {"err_code", false, rec::into(r.err_code, text)}};
        if (auto e = rec::take_record(kCtx, v, "struct DeepgramErrorResponse", f)) return std::unexpected(std::move(*e));
        return r;
    });
}

std::expected<StreamingResult, json::Error> parse_streaming_result(std::string_view text_frame) {
    return parse_whole<StreamingResult>(text_frame, [](const Value& v) -> Decoded<StreamingResult> {
        StreamingResult r;
        std::vector<rec::Field> f{{"type", true, rec::into(r.type, text)},
                                  {"is_final", false, rec::into(r.is_final, flag)},
                                  {"channel", false, rec::into(r.channel, opt(streaming_channel))}};
        if (auto e = rec::take_record(kCtx, v, "struct StreamingResult", f)) return std::unexpected(std::move(*e));
        return r;
    });
}

}  // namespace parlox::transcription
