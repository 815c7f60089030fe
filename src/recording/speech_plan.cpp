/*
 * Finds the speech in a track, packs it into chunks for transcription and maps the answer's times
 * back. On the way out, detect_speech makes padded regions from block flags, and plan_chunks lays
 * them out as pieces, calling split_long_audio for a region over the limit. On the way back,
 * speech_windows picks the piece for each word or segment and shifts its times by that piece's
 * offset and start. Both ways rest on the same pieces, so the chunk given to speech_windows must
 * be the one that was planned, with its pieces in rising offset order.
 */
#include "recording/speech_plan.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <string>
#include <string_view>

#include "transcription/verbose_json.hpp"

namespace parlox::recording {

using transcription::Segment;
using transcription::Word;

namespace {

constexpr std::uint64_t kPadBlocks = 3;
constexpr std::uint64_t kJoinBlocks = 10;
constexpr std::uint64_t kMinSpeechBlocks = 3;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow before it can happen; the result then stays at the
    // largest value and still works as a limit.
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

std::uint64_t piece_end(const ChunkPiece& p) { return p.offset + p.len; }

// Chunk samples of a millisecond time; saturating.
std::uint64_t chunk_samples_of(std::uint64_t ms) { return ms > (std::uint64_t{1} << 60) ? kMax : ms * 16; }

std::uint64_t overlap(const ChunkPiece& p, std::uint64_t a, std::uint64_t b) {
    if (b > a) {
        const std::uint64_t lo = std::max(a, p.offset);
        const std::uint64_t hi = std::min(b, piece_end(p));
        return hi > lo ? hi - lo : 0;
    }
    // An empty or reversed span counts as one sample when its start lies in the piece. A word
    // whose start and end are equal is thus still placed instead of being dropped for having no
    // overlap.
    return a >= p.offset && a < piece_end(p) ? 1 : 0;
}

struct Placement {
    std::size_t piece = 0;
    std::uint64_t overlap = 0;
};

// Picks the piece by the span's midpoint first, then moves to another only if that one overlaps
// the span more. `pieces` must not be empty, as the fallback is the last index; speech_windows
// checks this before it calls.
Placement best_piece(std::span<const ChunkPiece> pieces, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t c = b < a ? a : a + (b - a) / 2;
    std::size_t choice = pieces.size() - 1;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (c < pieces[k].offset) {
            if (k == 0) {
                choice = 0;
            } else {
                // Between piece k-1 and k: the nearer one, the earlier on a tie.
                const std::uint64_t last = piece_end(pieces[k - 1]) == 0 ? 0 : piece_end(pieces[k - 1]) - 1;
                // Distance from the last sample of the earlier piece. With a piece ending at
                // 16,000, the next starting at 32,000 and the midpoint at 24,000, `before` is
                // 24,000 - 15,999 = 8,001 and `after` is 8,000, so the later piece is taken.
                const std::uint64_t before = c > last ? c - last : 0;
                const std::uint64_t after = pieces[k].offset - c;
                choice = before <= after ? k - 1 : k;
            }
            break;
        }
        if (c < piece_end(pieces[k])) {
            choice = k;
            break;
        }
    }
    // The overlap may be 0 here, for a span that lies wholly in the silence between pieces;
    // callers drop such a placement.
    Placement best{choice, overlap(pieces[choice], a, b)};
    // Gives an empty span a width of one sample, so that the skip test below does not pass over
    // the piece it starts in.
    const std::uint64_t hi = std::max(b, a == kMax ? a : a + 1);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k].offset >= hi || piece_end(pieces[k]) <= a) continue;
        const std::uint64_t o = overlap(pieces[k], a, b);
        // Only a strictly larger overlap wins, so on a tie the piece at the midpoint keeps the
        // span.
        if (o > best.overlap) best = {k, o};
    }
    return best;
}

// Takes a chunk time to the track and clamps it to the piece. For a piece with offset 32,000,
// start 160,000 and length 48,000, 3,000 ms is sample 48,000, which is 16,000 into the piece, and
// (160,000 + 16,000) / 16 gives 11,000 ms. A time before or after the piece lands on its first or
// last edge.
std::uint64_t to_track_ms(const ChunkPiece& p, std::uint64_t t_ms) {
    std::uint64_t x = chunk_samples_of(t_ms);
    x = x > p.offset ? x - p.offset : 0;
    x = std::min(x, p.len);
    return (p.start + x) / 16;  // x 1,000 / 16,000
}

Placement place(std::span<const ChunkPiece> pieces, std::uint64_t start_ms, std::uint64_t end_ms) {
    return best_piece(pieces, chunk_samples_of(start_ms), chunk_samples_of(end_ms));
}

Word mapped_word(const ChunkPiece& p, const Word& w) {
    Word out = w;
    out.start_ms = to_track_ms(p, w.start_ms);
    out.end_ms = std::max(to_track_ms(p, w.end_ms), out.start_ms);
    return out;
}

// The parts are views into `text`, which must outlive them. Only ASCII blanks separate; other
// bytes, including those of multi-byte characters, stay inside a word.
std::vector<std::string_view> ascii_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t from = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > from) out.push_back(text.substr(from, i - from));
    }
    return out;
}

}  // namespace

std::uint64_t chunk_length(std::span<const ChunkPiece> pieces) { return pieces.empty() ? 0 : piece_end(pieces.back()); }

std::vector<SpeechRegion> detect_speech(std::span<const std::uint8_t> flags, std::uint64_t samples) {
    // Rounds a partial last block up without adding to `samples` first, which could overflow.
    // Blocks without a flag are left out.
    const std::uint64_t n = std::min<std::uint64_t>(samples / kBlockSamples + (samples % kBlockSamples ? 1 : 0),
                                                    flags.size());
    struct Run {
        std::uint64_t s, e, speech;
    };
    std::vector<Run> runs;
    for (std::uint64_t i = 0; i < n;) {
        if (flags[i] != 1) {
            ++i;
            continue;
        }
        std::uint64_t j = i;
        while (j < n && flags[j] == 1) ++j;
        const std::uint64_t s = i >= kPadBlocks ? i - kPadBlocks : 0;
        const std::uint64_t e = std::min(j + kPadBlocks, n);
        // Compares the padded runs, and adds rather than subtracts because they may overlap.
        // Speech in blocks 10 to 12 is padded to end at 16. Speech from block 28 starts padded at
        // 25, below 26, and joins; from block 29 it starts at 26 and opens a new run.
        if (!runs.empty() && s < runs.back().e + kJoinBlocks) {
            runs.back().e = e;
            // Counts flagged blocks only, not padding or the gap, so the minimum below is measured
            // on speech itself. Short bursts that were joined are added up: three single blocks
            // close together are kept.
            runs.back().speech += j - i;
        } else {
            runs.push_back({s, e, j - i});
        }
        i = j;
    }
    std::vector<SpeechRegion> out;
    for (const Run& r : runs) {
        if (r.speech < kMinSpeechBlocks) continue;
        // The end of a run may reach past a partial last block, so it is cut to the samples there
        // are.
        out.push_back({r.s * kBlockSamples, std::min(r.e * kBlockSamples, samples)});
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_long_audio(std::span<const double> levels,
                                                                      std::span<const std::uint8_t> flags,
                                                                      std::uint64_t length, std::uint32_t rate,
                                                                      std::uint32_t max_secs) {
    const std::uint64_t block = std::max<std::uint64_t>(rate / 10, 1);
    // At least one block, so that a small limit still lets the loop advance.
    const std::uint64_t max = std::max(sat_mul(rate, max_secs), block);
    // The stretch at the end of a piece in which a cut is looked for, in blocks. At 16,000 Hz and
    // 600 s a block is 1,600 samples, a piece has at most 6,000 blocks and the window is 600, so
    // cuts are sought from block 5,400 of the piece on.
    const std::uint64_t window = std::max<std::uint64_t>(std::min(max / 2, sat_mul(rate, 60)) / block, 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t cur = 0;
    while (cur < length) {
        if (length - cur <= max) {
            out.emplace_back(cur, length);
            break;
        }
        const std::uint64_t j = max / block;
        std::uint64_t l = j > window ? j - window : 0;
        if (l == 0) l = 1;
        const std::uint64_t first = cur / block + l;
        const std::uint64_t end = cur / block + j;
        std::optional<std::uint64_t> cut;
        // Pauses are used only when the flags cover the whole window; otherwise the cut falls back
        // to the levels.
        if (end <= flags.size()) {
            std::uint64_t best_start = 0, best_len = 0;
            for (std::uint64_t b = first; b < end;) {
                if (flags[b] != 0) {
                    ++b;
                    continue;
                }
                std::uint64_t e = b;
                while (e < end && flags[e] == 0) ++e;
                if (e - b >= best_len) {  // the later run among equals
                    best_start = b;
                    best_len = e - b;
                }
                b = e;
            }
            // The middle of the pause, so that both sides keep some silence: a pause of 10 blocks
            // from 5,600 is cut at 5,605.
            if (best_len > 0) cut = best_start + best_len / 2;
        }
        if (!cut) {
            // With a window of one block, or levels that end before it does, there is nothing to
            // compare and the earliest permitted block is taken.
            if (end <= first + 1 || end > levels.size()) {
                cut = first;
            } else {
                std::uint64_t quietest = first;
                for (std::uint64_t b = first + 1; b < end; ++b) {
                    // A total order, so that even a NaN level has a defined place. Among equals
                    // the later block wins, which makes the piece longer.
                    if (std::strong_order(levels[b], levels[quietest]) <= 0) quietest = b;
                }
                cut = quietest;
            }
        }
        // `l` is at least 1 and the cut is not before `first`, so `next` moves at least one block
        // ahead and the loop ends. Starting from 0 in whole blocks also keeps `cur / block` exact.
        const std::uint64_t next = cur + (l + (*cut - first)) * block;
        out.emplace_back(cur, next);
        cur = next;
    }
    return out;
}

std::vector<Chunk> plan_chunks(std::span<const SpeechRegion> regions, std::span<const double> levels,
                               std::span<const std::uint8_t> flags, std::optional<std::uint32_t> max_secs) {
    std::optional<std::uint64_t> limit;
    if (max_secs) limit = std::max(sat_mul(*max_secs, kTrackRate), kBlockSamples);
    std::vector<Chunk> chunks;
    Chunk current;
    const auto put = [&](std::uint64_t start, std::uint64_t len) {
        std::uint64_t offset = current.empty() ? 0 : piece_end(current.back()) + kPieceGapSamples;
        // The second of silence counts towards the limit. With 30 s allowed (480,000 samples) and
        // a chunk ending at 320,000, a piece of 160,000 would start at 336,000 and end at 496,000,
        // so it opens a new chunk at offset 0.
        if (limit && !current.empty() && offset + len > *limit) {
            chunks.push_back(std::move(current));
            // A vector that was moved from has no guaranteed content; clearing it makes it empty
            // for the next chunk.
            current.clear();
            offset = 0;
        }
        current.push_back({offset, start, len});
    };
    for (const SpeechRegion& r : regions) {
        const std::uint64_t len = r.end > r.start ? r.end - r.start : 0;
        if (max_secs && len > sat_mul(*max_secs, kTrackRate)) {
            const std::uint64_t from = r.start / kBlockSamples;
            // The splitter counts blocks from the region's first sample, so levels and flags are
            // shifted to start there. The size check is needed because a subspan from beyond the
            // end is undefined.
            const auto lv = from < levels.size() ? levels.subspan(from) : std::span<const double>();
            const auto fl = from < flags.size() ? flags.subspan(from) : std::span<const std::uint8_t>();
            for (const auto& [a, b] : split_long_audio(lv, fl, len, kTrackRate, *max_secs)) {
                put(r.start + a, b > a ? b - a : 0);
            }
        } else {
            put(r.start, len);
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

std::vector<Segment> speech_windows(std::span<const ChunkPiece> pieces, const Segment& segment) {
    if (pieces.empty()) return {};
    if (!segment.words || segment.words->empty()) {
        const Placement at = place(pieces, segment.start_ms, segment.end_ms);
        // Text placed wholly in the silence between pieces belongs to no speech of the track and
        // is dropped.
        if (at.overlap == 0) return {};
        Segment out;
        out.text = segment.text;
        out.speaker = segment.speaker;
        out.start_ms = to_track_ms(pieces[at.piece], segment.start_ms);
        out.end_ms = std::max(to_track_ms(pieces[at.piece], segment.end_ms), out.start_ms);
        return {std::move(out)};
    }
    const std::vector<Word>& words = *segment.words;
    struct Placed {
        std::size_t index;
        std::size_t piece;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Placement at = place(pieces, words[i].start_ms, words[i].end_ms);
        if (at.overlap > 0) placed.push_back({i, at.piece});
    }
    if (placed.empty()) return {};
    // When all words are in one piece, the segment's own text and times can be kept. One dropped
    // word is enough to rebuild the segment from the words that remain.
    const bool one_piece = placed.size() == words.size() &&
                           std::all_of(placed.begin(), placed.end(),
                                       [&](const Placed& p) { return p.piece == placed.front().piece; });
    if (one_piece) {
        const ChunkPiece& p = pieces[placed.front().piece];
        Segment out;
        out.text = segment.text;
        out.speaker = segment.speaker;
        out.start_ms = to_track_ms(p, segment.start_ms);
        out.end_ms = std::max(to_track_ms(p, segment.end_ms), out.start_ms);
        out.words.emplace();
        for (const Word& w : words) out.words->push_back(mapped_word(p, w));
        return {std::move(out)};
    }
    const std::vector<std::string_view> tokens = ascii_words(segment.text);
    // With as many blank-separated parts as words, part i belongs to word i, and the pieces of
    // text keep the spelling and punctuation of the segment. Otherwise join_words makes the text
    // from the group's unmapped words.
    const bool by_tokens = tokens.size() == words.size();
    std::vector<Segment> out;
    // Each run of neighbouring words in the same piece becomes a segment: words in pieces 0, 0, 1
    // give two. A word that was not placed is absent from `placed` and so does not break a run.
    for (std::size_t g = 0; g < placed.size();) {
        std::size_t h = g;
        while (h < placed.size() && placed[h].piece == placed[g].piece) ++h;
        const ChunkPiece& p = pieces[placed[g].piece];
        Segment s;
        s.speaker = segment.speaker;
        s.words.emplace();
        std::vector<Word> originals;
        for (std::size_t k = g; k < h; ++k) {
            const Word& w = words[placed[k].index];
            originals.push_back(w);
            s.words->push_back(mapped_word(p, w));
            if (by_tokens) {
                if (k > g) s.text += ' ';
                s.text += tokens[placed[k].index];
            }
        }
        if (!by_tokens) s.text = transcription::join_words(segment.text, originals);
        s.start_ms = s.words->front().start_ms;
        s.end_ms = std::max(s.words->back().end_ms, s.start_ms);
        out.push_back(std::move(s));
        g = h;
    }
    return out;
}

std::vector<std::uint8_t> unpack_marks(std::span<const std::uint8_t> mask, std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint8_t> out;
    if (end <= first) return out;
    out.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        const std::uint64_t byte = k / 8;
        // Bits past the end of the mask read as 0, so the result has `end - first` entries even
        // for a short mask. Mark 10, for example, is bit 2 of byte 1.
        out.push_back(byte < mask.size() ? static_cast<std::uint8_t>((mask[byte] >> (k % 8)) & 1U) : 0);
    }
    return out;
}

}  // namespace parlox::recording
