// A one-hour meeting's utterances reply (5 MB, words and speakers) read
// strictly and turned into segments.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "transcription/deepgram/rest.hpp"
#include "util/json_reader.hpp"

namespace {

std::string meeting_reply() {
    std::string out = R"({"metadata":{"request_id":"r","duration":3600.0},"results":{"utterances":[)";
    double t = 0;
    // Size ends the loop, not the clock, so the times are not held to the duration given above.
    // The check falls between utterances, so the reply ends slightly over 5 MiB.
    for (int u = 0; out.size() < (std::size_t{5} << 20); ++u) {
        if (u > 0) out += ',';
        // Speakers take turns, 0 to 3, so neighbouring utterances never share one.
        const int speaker = u % 4;
        std::string words;
        std::string transcript;
        const double start = t;
        for (int w = 0; w < 30; ++w) {
            if (w > 0) {
                words += ',';
                transcript += ' ';
            }
            // Varies the words without randomness: utterance 2, word 5 gives "word67", and numbers
            // wrap at 977.
            const std::string word = fmt::format("word{}", (u * 31 + w) % 977);
            words += fmt::format(
                R"({{"word":"{0}","start":{1:.3f},"end":{2:.3f},"confidence":0.98,"speaker":{3},)"
                R"("speaker_confidence":0.81,"punctuated_word":"{0}{4}"}})",
                word, t, t + 0.28, speaker, w == 29 ? "." : "");
            // Takes the bare word; the full stop is added when the utterance is written, matching
            // the last word's punctuated form.
            transcript += word;
            t += 0.31;
        }
        out += fmt::format(
            R"({{"start":{:.3f},"end":{:.3f},"confidence":0.97,"channel":0,"transcript":"{}.","words":[{}],)"
            R"("speaker":{},"id":"u{}"}})",
            start, t, transcript, words, speaker, u);
        // Leaves half a second between utterances: the first runs from 0 to 9.3 s, the second
        // starts at 9.8 s.
        t += 0.5;
    }
    return out + "]}}";
}

void BM_utterances_to_segments(benchmark::State& state) {
    const std::string body = meeting_reply();
    for (auto _ : state) {
        auto segments = parlox::transcription::utterances_to_segments(body);
        if (!segments) state.SkipWithError(segments.error().full_text().c_str());
        benchmark::DoNotOptimize(segments);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_utterances_to_segments)->Unit(benchmark::kMillisecond);

// Times the JSON parse alone on the same body, as a measure to hold the full conversion against.
void BM_parse_only(benchmark::State& state) {
    const std::string body = meeting_reply();
    for (auto _ : state) {
        auto doc = parlox::json::parse(body);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_parse_only)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
