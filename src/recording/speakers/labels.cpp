/*
 * Labels the words of a segment by voice and cuts the segment where the label changes.
 * split_segment_by_speaker drives this: it asks word_speaker_label for each word, fills the gaps,
 * groups neighbours with equal labels into runs and then looks for a way to share the text out
 * among them. When the source holds turns, words and whole segments are both matched by time
 * through best_turn. When the text cannot be divided, the segment stays whole under one label.
 */
#include "recording/speakers/labels.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "transcription/verbose_json.hpp"
#include "util/utf8.hpp"

namespace parlox::recording {

namespace {

using transcription::Segment;
using transcription::Word;
using Label = std::optional<std::string>;

// A reversed span counts as zero; the unsigned subtraction would otherwise wrap to a huge length.
std::uint64_t span_ms(std::uint64_t start, std::uint64_t end) { return end > start ? end - start : 0; }

bool letter_or_digit(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    // The alphabetic property does not cover digits, so the number categories are added: "7" and
    // "½" are both kept.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Letters and digits only, lower-cased: "Hello," and "hello" compare equal.
std::string letters_and_digits(std::string_view text) {
    const std::string valid = utf8::decode_lossy(text);
    std::string kept;
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t cp = utf8::next(valid, pos);
        if (letter_or_digit(cp)) utf8::append(kept, cp);
    }
    return utf8::to_lower(kept);
}

// Splits at white space. The views point into `text`, which has to outlive them and stay
// unchanged. Leading, trailing and repeated spaces give no empty entries.
std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    constexpr std::size_t kNoWord = std::string_view::npos;
    std::size_t begin = kNoWord;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utf8::next(text, pos);
        if (utf8::is_white_space(cp)) {
            if (begin != kNoWord) out.push_back(text.substr(begin, at - begin));
            begin = kNoWord;
        } else if (begin == kNoWord) {
            begin = at;
        }
    }
    if (begin != kNoWord) out.push_back(text.substr(begin));
    return out;
}

Label segment_label(const Segment& segment, const SpeakerSource& source) {
    if (source.kind == SpeakerSource::Kind::BackendLabels) return segment.speaker;
    if (const Turn* t = best_turn(source.turns, segment.start_ms, segment.end_ms)) return t->speaker;
    return std::nullopt;
}

// The label with the most word time, the first of equals; none without labels.
Label most_talk(std::span<const Word> words) {
    // A list in order of first appearance, not a map: together with the strict comparison below,
    // this lets the earlier label win a tie.
    std::vector<std::pair<std::string, std::uint64_t>> totals;
    for (const Word& w : words) {
        if (!w.speaker) continue;
        auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == *w.speaker; });
        if (it == totals.end()) {
            totals.emplace_back(*w.speaker, span_ms(w.start_ms, w.end_ms));
        } else {
            it->second += span_ms(w.start_ms, w.end_ms);
        }
    }
    Label best;
    std::uint64_t most = 0;
    for (const auto& [label, ms] : totals) {
        // The `!best` test matters when the labelled words all have zero length: no total exceeds
        // 0, yet the first label is still taken.
        if (!best || ms > most) {
            best = label;
            most = ms;
        }
    }
    return best;
}

}  // namespace

// A reversed span is treated as the single point `start_ms`. A point overlaps nothing, so it falls
// to the second loop: 500 to 500 inside a turn of 0 to 1000 has a gap of 0 there and gets that
// turn. The result points into `turns`, or is null.
const Turn* best_turn(std::span<const Turn> turns, std::uint64_t start_ms, std::uint64_t end_ms) {
    const std::uint64_t end = std::max(start_ms, end_ms);
    const Turn* best = nullptr;
    std::uint64_t best_overlap = 0;
    for (const Turn& t : turns) {
        const std::uint64_t lo = std::max(t.start_ms, start_ms);
        const std::uint64_t hi = std::min(t.end_ms, end);
        if (hi > lo && hi - lo > best_overlap) {
            best = &t;
            best_overlap = hi - lo;
        }
    }
    if (best) return best;
    constexpr std::uint64_t kNearestMs = 1000;
    std::uint64_t best_gap = 0;
    for (const Turn& t : turns) {
        const std::uint64_t before = start_ms > t.end_ms ? start_ms - t.end_ms : 0;
        const std::uint64_t after = t.start_ms > end ? t.start_ms - end : 0;
        // For a turn in proper order at most one of the two distances is above zero, so the larger
        // is the real gap. For a span of 2000 to 2400, a turn ending at 1300 is 700 away and one
        // starting at 2900 is 500 away, so the second wins; one ending at 900 is 1100 away and out
        // of reach.
        const std::uint64_t gap = std::max(before, after);
        if (gap > kNearestMs) continue;
        if (!best || gap < best_gap) {
            best = &t;
            best_gap = gap;
        }
    }
    return best;
}

std::optional<std::string> word_speaker_label(const SpeakerSource& source, const Word& word) {
    switch (source.kind) {
        case SpeakerSource::Kind::None:
            return std::nullopt;
        case SpeakerSource::Kind::BackendLabels:
            return word.speaker;
        case SpeakerSource::Kind::Turns:
            break;
    }
    if (const Turn* t = best_turn(source.turns, word.start_ms, word.end_ms)) return t->speaker;
    return std::nullopt;
}

std::vector<Segment> split_segment_by_speaker(Segment segment, const SpeakerSource& source) {
    // Labels that came with the segment are cleared as well, so a track without a speaker source
    // comes out unlabelled.
    if (source.kind == SpeakerSource::Kind::None) {
        segment.speaker.reset();
        if (segment.words) {
            for (Word& w : *segment.words) w.speaker.reset();
        }
        return {std::move(segment)};
    }
    // The fallback for a segment without words, or one where no word got a label of its own.
    Label label = segment_label(segment, source);
    if (!segment.words || segment.words->empty()) {
        segment.speaker = std::move(label);
        return {std::move(segment)};
    }
    std::vector<Word>& words = *segment.words;
    std::vector<Label> labels;
    labels.reserve(words.size());
    for (const Word& w : words) labels.push_back(word_speaker_label(source, w));
    const auto first = std::find_if(labels.begin(), labels.end(), [](const Label& l) { return l.has_value(); });
    if (first == labels.end()) {
        std::fill(labels.begin(), labels.end(), label);
    } else {
        // Gaps take the label before them; the words before the first label take it.
        Label last = *first;
        // Labels of none, A, none, B become A, A, A, B.
        for (Label& l : labels) {
            if (l) last = l;
            else l = last;
        }
    }
    for (std::size_t i = 0; i < words.size(); ++i) words[i].speaker = labels[i];

    // Runs of one label: [begin, end) word ranges.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // A voice that comes back opens a new run: labels A, A, B, A give [0,2), [2,3) and [3,4).
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (runs.empty() || labels[i] != labels[runs.back().first]) runs.emplace_back(i, i + 1);
        else runs.back().second = i + 1;
    }
    if (runs.size() == 1) {
        segment.speaker = labels.front();
        return {std::move(segment)};
    }

    // These views refer to `segment.text`, so that string must not be moved or changed until the
    // pieces are built.
    const std::vector<std::string_view> tokens = unicode_words(segment.text);
    // Tokens match when they pair up one to one with the words, ignoring case and punctuation.
    // "Hello, world." fits the words "hello" and "world", and the pieces then keep the punctuation
    // of the text.
    bool by_tokens = tokens.size() == words.size();
    for (std::size_t i = 0; by_tokens && i < words.size(); ++i) {
        by_tokens = letters_and_digits(tokens[i]) == letters_and_digits(words[i].text);
    }
    // The second way serves text that white space does not divide like the words: if joining all
    // the words gives back the trimmed text exactly, joining a part of them is taken as that
    // part's text.
    const bool by_words = !by_tokens && transcription::join_words(segment.text, words) == utf8::trim(segment.text);
    // Neither way fits, so the text stays in one piece under the label with the most word time.
    // The words keep their own labels.
    if (!by_tokens && !by_words) {
        segment.speaker = most_talk(words);
        return {std::move(segment)};
    }
    std::vector<Segment> out;
    out.reserve(runs.size());
    for (const auto& [begin, end] : runs) {
        Segment piece;
        const std::span<const Word> run(words.data() + begin, end - begin);
        if (by_tokens) {
            for (std::size_t i = begin; i < end; ++i) {
                if (i > begin) piece.text += ' ';
                piece.text += tokens[i];
            }
        } else {
            piece.text = transcription::join_words(segment.text, run);
        }
        piece.speaker = labels[begin];
        piece.words = std::vector<Word>(run.begin(), run.end());
        // Times come from the run's own words. The end is raised to the start if the last word
        // ends before the first begins.
        piece.start_ms = run.front().start_ms;
        piece.end_ms = std::max(run.back().end_ms, piece.start_ms);
        out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace parlox::recording
