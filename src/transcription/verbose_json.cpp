/*
 * Turns a transcription reply into timed segments in milliseconds and cuts long ones into shorter
 * pieces. parse_verbose_response reads the JSON into optional fields. verbose_words then fills in
 * missing word times from neighbouring words and segment bounds, and both verbose_segments and
 * segment_from_words build on its result. split_segment_at_pauses takes one finished segment,
 * breaks it after sentence ends and at pauses, and passes each run to cut_long for the length
 * limit. The joining functions rebuild text from words with the spacing of a reference text, which
 * matters for scripts written without blanks.
 */
#include "transcription/verbose_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/json_record.hpp"
#include "util/json_stream.hpp"
#include "util/utf8.hpp"

namespace parlox::transcription {

namespace {

namespace rec = json::record;
using json::Value;

constexpr rec::Ctx kVerboseCtx{true};
constexpr std::uint64_t kSplitPauseMs = 1000;
constexpr std::uint64_t kLongestPieceMs = 30'000;

// Null gives an absent list, while an empty array gives a present, empty one; verbose_segments
// treats the two differently. The first element that fails to read ends the whole list with its
// error.
template <typename T, typename ReadOne>
rec::Decoded<std::optional<std::vector<T>>> read_opt_list(const Value& v, ReadOne read_one) {
    if (v.is_null()) return std::optional<std::vector<T>>();
    if (!v.is_array()) return std::unexpected(rec::err_for(kVerboseCtx, json::invalid_type(v, "a sequence"), v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) {
        auto one = read_one(item);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

auto opt_f64 = [](const Value& x) { return rec::read_opt_f64(kVerboseCtx, x); };
auto opt_string = [](const Value& x) { return rec::read_opt_string(kVerboseCtx, x); };
auto f64 = [](const Value& x) { return rec::read_f64(kVerboseCtx, x); };

rec::Decoded<VerboseWord> read_word(const Value& v) {
    if (!v.is_object()) return std::unexpected(rec::err_for(kVerboseCtx, json::invalid_type(v, "struct VerboseWord"), v));
    VerboseWord w;
    std::vector<rec::Field> fields;
    fields.push_back({"word", true, rec::into(w.word, [](const Value& x) { return rec::read_string(kVerboseCtx, x); })});
    fields.push_back({"start", false, rec::into(w.start, opt_f64)});
    fields.push_back({"end", false, rec::into(w.end, opt_f64)});
    if (auto e = rec::take_fields(kVerboseCtx, rec::members_of(v), fields, v.end())) return std::unexpected(*e);
    return w;
}

rec::Decoded<VerboseSegment> read_segment(std::string_view body, const Value& v) {
    if (!v.is_object()) return std::unexpected(rec::err_for(kVerboseCtx, json::invalid_type(v, "struct VerboseSegment"), v));
    VerboseSegment s;
    std::vector<rec::Field> fields;
    fields.push_back({"start", true, rec::into(s.start, f64)});
    fields.push_back({"end", true, rec::into(s.end, f64)});
    fields.push_back({"text", false, rec::into(s.text, opt_string)});
    fields.push_back({"avg_logprob", false, rec::into(s.avg_logprob, opt_f64)});
    fields.push_back({"no_speech_prob", false, rec::into(s.no_speech_prob, opt_f64)});
    // A null speaker counts as absent. A number such as 3 becomes the text "3", cut from the body
    // by the value's offsets, which is why the body is passed down to here.
    fields.push_back({"speaker", false, rec::into(s.speaker, [body](const Value& x) -> rec::Decoded<std::optional<std::string>> {
                          if (x.is_null()) return std::nullopt;
                          if (x.is_string()) return x.as_string();
                          return compact_source(body, x);
                      })});
    if (auto e = rec::take_fields(kVerboseCtx, rec::members_of(v), fields, v.end())) return std::unexpected(*e);
    return s;
}

// The pieces are views into `text`, which must outlive them. Runs of blanks and blanks at either
// end yield no empty pieces: " a  b " gives "a" and "b", so the number of pieces can be compared
// with a number of words.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        // Kept because utf8::next moves `pos` past the character; a piece must end before the
        // blank, not after it.
        const std::size_t at = pos;
        const char32_t cp = utf8::next(text, pos);
        if (utf8::is_white_space(cp)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (utf8::is_white_space(utf8::next(text, pos))) return true;
    }
    return false;
}

// The last scalar value of non-empty valid UTF-8 and where it starts.
std::pair<char32_t, std::size_t> last_char(std::string_view text) {
    // Starts at the last byte and steps back over continuation bytes (10xxxxxx) to the lead byte.
    // For a three-byte mark such as U+3002 at the end, that is two steps. Empty text would wrap
    // the index, so ends_sentence checks for it first.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t pos = at;
    return {utf8::next(text, pos), at};
}

// Peels closing quotes and brackets off the end until another character shows, then tests that
// one. Text ending in a full stop, a quote and a bracket thus still ends a sentence, while text
// made of closing marks alone does not.
bool ends_sentence(std::string_view display) {
    std::string_view t = utf8::trim_end(display);
    static constexpr char32_t kClosing[] = {U'"', U'\'', U')', U']', U'\u2019', U'\u201D', U'\u300D', U'\u300F'};
    static constexpr char32_t kMarks[] = {U'.', U'!', U'?', U'\u2026', U'\u3002', U'\uFF01', U'\uFF1F'};
    while (!t.empty()) {
        const auto [cp, at] = last_char(t);
        if (std::find(std::begin(kClosing), std::end(kClosing), cp) == std::end(kClosing)) {
            return std::find(std::begin(kMarks), std::end(kMarks), cp) != std::end(kMarks);
        }
        t = t.substr(0, at);
    }
    return false;
}

// Overlapping or out-of-order times count as no gap; a plain unsigned subtraction would wrap to a
// huge pause.
std::uint64_t gap(std::uint64_t later_start, std::uint64_t earlier_end) {
    return later_start > earlier_end ? later_start - earlier_end : 0;
}

// Cuts [first, last] of `words` while it lasts more than 30 s: before the
// word after the longest pause, the one nearest the middle among equals
// (the later among equally near ones). Pieces come out in time order.
void cut_long(std::span<const Word> words, std::size_t first, std::size_t last, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    // A run whose end lies before its start has length 0 and stays whole. A single word is also
    // kept whole, however long it lasts, since there is no place to cut inside it.
    const std::uint64_t span = gap(words[last].end_ms, words[first].start_ms);
    if (last == first || span <= kLongestPieceMs) {
        out.emplace_back(first, last);
        return;
    }
    const std::uint64_t middle = words[first].start_ms + span / 2;
    // Candidates begin at the second word, so both halves hold at least one word and the recursion
    // ends.
    std::size_t best = first + 1;
    std::uint64_t best_pause = 0;
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t j = first + 1; j <= last; ++j) {
        const std::uint64_t pause = gap(words[j].start_ms, words[j - 1].end_ms);
        const std::uint64_t s = words[j].start_ms;
        const std::uint64_t distance = s > middle ? s - middle : middle - s;
        // With no pauses in a run from 0 to 40000 ms, the middle is 20000. Words starting at 18000
        // and 22000 are both 2000 away, and `<=` lets the later one win.
        if (pause > best_pause || (pause == best_pause && distance <= best_distance)) {
            best = j;
            best_pause = pause;
            best_distance = distance;
        }
    }
    cut_long(words, first, best - 1, out);
    cut_long(words, best, last, out);
}

// Into the record's own text: value_or("") would trim a temporary.
std::string_view trimmed(const std::optional<std::string>& text) { return text ? utf8::trim(*text) : std::string_view(); }

}  // namespace

std::expected<VerboseResponse, json::Error> parse_verbose_response(std::string_view body) {
    // Read from the text: keys the reply does not know are skipped at any
    // depth, and the array form of the three fields is accepted.
    static constexpr json::stream::FieldSpec kFields[] = {{"text"}, {"segments"}, {"words"}};
    return json::stream::parse_document<VerboseResponse>(body, [body](json::Reader& r, VerboseResponse& out) {
        return json::stream::read_record(r, "struct VerboseResponse", kFields, [&](std::size_t i, json::Reader& rr) {
            // The index is a position in kFields, so the order of names there and the cases here
            // must change together.
            switch (i) {
                case 0: return json::stream::read_value(rr, out.text, opt_string);
                case 1:
                    return json::stream::read_value(rr, out.segments, [body](const Value& x) {
                        return read_opt_list<VerboseSegment>(x, [body](const Value& s) { return read_segment(body, s); });
                    });
                default:
                    return json::stream::read_value(rr, out.words, [](const Value& x) { return read_opt_list<VerboseWord>(x, read_word); });
            }
        });
    });
}

std::uint64_t seconds_to_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double ms = std::round(seconds * 1000.0);  // halves away from zero
    // As a double this constant is 2^64, one above the largest result. Everything from there up,
    // including a product that overflowed to infinity, must be caught here because casting it
    // would be undefined.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// Gives one record per reply word, in the same order, or none at all. Known times are kept and
// missing ones are estimated. If a word ends at 1.4 s, two untimed words follow and the next
// starts at 2.0 s, both untimed words get 1400 to 2000.
std::vector<Word> verbose_words(const VerboseResponse& response) {
    std::vector<Word> out;
    if (!response.words) return out;
    const auto& words = *response.words;
    // A single word with both times is enough to go on; without one there is nothing firm to
    // estimate from, and callers see an empty list.
    if (std::none_of(words.begin(), words.end(), [](const VerboseWord& w) { return w.start && w.end; })) return out;

    std::optional<std::uint64_t> first_start;
    std::optional<std::uint64_t> last_end;
    // The earliest start and latest end are searched over all segments, so their order in the
    // reply does not matter.
    if (response.segments && !response.segments->empty()) {
        for (const auto& s : *response.segments) {
            const auto a = seconds_to_ms(s.start);
            const auto b = seconds_to_ms(s.end);
            first_start = first_start ? std::min(*first_start, a) : a;
            last_end = last_end ? std::max(*last_end, b) : b;
        }
    }
    // The start of the nearest later word that has one, for each position.
    std::vector<std::optional<std::uint64_t>> next_start(words.size() + 1);
    // Runs backwards so each position can take over the answer of the one after it. The extra last
    // slot stays empty, which lets the loop below read i + 1 even for the last word.
    for (std::size_t i = words.size(); i-- > 0;) {
        next_start[i] = words[i].start ? std::optional(seconds_to_ms(*words[i].start)) : next_start[i + 1];
    }

    // Holds only ends that the reply itself gave; estimated ends are not stored, so they do not
    // shift the starts of later words.
    std::optional<std::uint64_t> latest_end;
    out.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        Word o;
        if (w.start) {
            o.start_ms = seconds_to_ms(*w.start);
        } else if (latest_end) {
            o.start_ms = *latest_end;
        } else {
            // No earlier end is known here, so the next known start is used, but not beyond the
            // first segment's start: 800 and 500 give 500.
            o.start_ms = next_start[i + 1].value_or(0);
            if (first_start) o.start_ms = std::min(o.start_ms, *first_start);
        }
        if (w.end) {
            const std::uint64_t end = seconds_to_ms(*w.end);
            // With both times the word's own end stands, even before its start.
            o.end_ms = w.start ? end : std::max(end, o.start_ms);
            latest_end = end;
        } else {
            // The end falls back from the next known start to the last segment end, then to the
            // word's own start. The max below keeps an earlier next start from producing a
            // negative length.
            const std::uint64_t end = next_start[i + 1] ? *next_start[i + 1] : last_end.value_or(o.start_ms);
            o.end_ms = std::max(end, o.start_ms);
        }
        o.text = std::string(utf8::trim(w.word));
        out.push_back(std::move(o));
    }
    return out;
}

// An absent segment list yields one segment made from the whole text, with times 0 to 0 if there
// are no words. A present but empty list yields nothing, even when the reply has text.
std::vector<Segment> verbose_segments(const VerboseResponse& response) {
    std::vector<Word> words = verbose_words(response);
    std::vector<Segment> out;
    if (!response.segments) {
        const std::string_view text = trimmed(response.text);
        if (text.empty()) return out;
        Segment s;
        s.text = std::string(text);
        if (!words.empty()) {
            s.start_ms = words.front().start_ms;
            s.end_ms = words.back().end_ms;
            s.words = std::move(words);
        }
        out.push_back(std::move(s));
        return out;
    }
    for (const auto& vs : *response.segments) {
        const std::string_view text = trimmed(vs.text);
        if (text.empty()) continue;
        // Drops likely silence only when both scores are present and both limits are passed: 0.7
        // with -1.2 is skipped, 0.7 with -0.5 is kept.
        if (vs.no_speech_prob && vs.avg_logprob && *vs.no_speech_prob > 0.6 && *vs.avg_logprob < -1.0) continue;
        Segment s;
        s.text = std::string(text);
        s.start_ms = seconds_to_ms(vs.start);
        // Keeps the end from falling before the start, which std::clamp below relies on: its lower
        // bound must not exceed its upper one.
        s.end_ms = std::max(seconds_to_ms(vs.end), s.start_ms);
        std::vector<Word> inside = words_in_segment(words, s.start_ms, s.end_ms);
        if (!inside.empty()) {
            // Narrows the segment to its words without letting it grow. For a segment of 1000 to
            // 2000 whose words run from 1100 to 2100, the result is 1100 to 2000.
            const std::uint64_t start = std::clamp(inside.front().start_ms, s.start_ms, s.end_ms);
            const std::uint64_t end = std::clamp(inside.back().end_ms, start, s.end_ms);
            s.start_ms = start;
            s.end_ms = end;
            s.words = std::move(inside);
        }
        s.speaker = vs.speaker;
        out.push_back(std::move(s));
    }
    return out;
}

// The reply's own text is preferred because it has the real spacing; the fallback simply puts a
// blank between words.
std::optional<Segment> segment_from_words(const VerboseResponse& response) {
    std::vector<Word> words = verbose_words(response);
    if (words.empty()) return std::nullopt;
    Segment s;
    const std::string_view text = trimmed(response.text);
    if (!text.empty()) {
        s.text = std::string(text);
    } else {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i) s.text += ' ';
            s.text += words[i].text;
        }
    }
    s.start_ms = words.front().start_ms;
    s.end_ms = std::max(words.back().end_ms, s.start_ms);
    s.words = std::move(words);
    return s;
}

std::vector<Segment> split_segment_at_pauses(Segment segment) {
    if (!segment.words || segment.words->size() < 2) return {std::move(segment)};
    // Refers into `segment`, so that may be moved away only where the words are no longer read.
    const std::vector<Word>& words = *segment.words;
    const std::size_t n = words.size();

    const auto pieces = split_white_space(segment.text);
    // Equal counts pair each text piece with the word at the same index. The pieces are then used
    // for display, since they can carry punctuation that the word texts lack.
    const bool matched = pieces.size() == n;
    bool may_break = matched;
    // With unequal counts, the words must rebuild the text exactly before sentence ends and pauses
    // are used. Otherwise only the length limit can cut.
    if (!matched) may_break = join_words(segment.text, words) == utf8::trim(segment.text);

    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool ends = i + 1 == n;
        if (!ends && may_break) {
            const std::string_view display = matched ? pieces[i] : std::string_view(words[i].text);
            // A pause of exactly 1000 ms breaks: a word ending at 2400 is cut from one starting at
            // 3400, but not from one starting at 3399.
            ends = ends_sentence(display) || gap(words[i + 1].start_ms, words[i].end_ms) >= kSplitPauseMs;
        }
        if (ends) {
            runs.emplace_back(first, i);
            first = i + 1;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> cut;
    for (const auto& [a, b] : runs) cut_long(words, a, b, cut);
    // Nothing was cut, so the segment goes back with its own text and times rather than ones
    // rebuilt from words.
    if (cut.size() == 1) return {std::move(segment)};

    std::vector<Segment> out;
    out.reserve(cut.size());
    for (const auto& [a, b] : cut) {
        Segment s;
        // Both indices are inclusive, hence the + 1.
        const std::span<const Word> part(words.data() + a, b - a + 1);
        if (matched) {
            for (std::size_t i = a; i <= b; ++i) {
                if (i > a) s.text += ' ';
                s.text += pieces[i];
            }
        } else {
            s.text = join_words(segment.text, part);
        }
        s.start_ms = part.front().start_ms;
        s.end_ms = std::max(part.back().end_ms, s.start_ms);
        s.speaker = segment.speaker;
        s.words = std::vector<Word>(part.begin(), part.end());
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

// Each neighbouring pair is looked up anywhere in the reference. With "don't stop" and the words
// "don", "'t" and "stop", the first pair is found run together and gets no blank, the second is
// found spaced. A pair found neither way gets a blank only if the reference contains white space.
template <typename TextAt>
std::string join_by(std::string_view reference, std::size_t count, TextAt text_at) {
    std::string out;
    const bool spaced_reference = has_white_space(reference);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& word = text_at(i);
        if (i > 0) {
            const std::string& prev = text_at(i - 1);
            const bool spaced_pair = reference.find(prev + " " + word) != std::string_view::npos;
            const bool run_together = reference.find(prev + word) != std::string_view::npos;
            if (spaced_pair || (spaced_reference && !run_together)) out += ' ';
        }
        out += word;
    }
    return out;
}

}  // namespace

std::string join_words(std::string_view reference, std::span<const Word> words) {
    return join_by(reference, words.size(), [&](std::size_t i) -> const std::string& { return words[i].text; });
}

// Neighbours are taken from the index list, so indices 2 and 5 are joined as a pair. Each index
// must lie within `words`.
std::string join_words_at(std::string_view reference, std::span<const std::size_t> indices, std::span<const Word> words) {
    return join_by(reference, indices.size(), [&](std::size_t i) -> const std::string& { return words[indices[i]].text; });
}

// `v` must have been parsed from this same `body`, because its offsets are used to cut the source
// text.
std::string compact_source(std::string_view body, const Value& v) {
    const std::string_view src = body.substr(v.begin_offset(), v.end_offset() - v.begin_offset());
    std::string out;
    bool in_string = false;
    bool escaped = false;
    for (char c : src) {
        if (in_string) {
            out += c;
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the string and blanks after it are still kept.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace parlox::transcription
