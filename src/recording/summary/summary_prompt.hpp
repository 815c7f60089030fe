#pragma once

// What the summary model is sent: the transcript as prompt lines, cut into
// parts when long (notes on each part, then a summary of the notes), the
// context header and the three prompt forms. Transcript and notes stand in
// tags as data the model is told not to obey.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "recording/record.hpp"

namespace parlox::recording {

// A summary needs more words than this.
inline constexpr std::size_t kSummaryMinWords = 50;
inline constexpr std::size_t kSummaryPartMinSize = 16000;
inline constexpr std::size_t kSummaryMaxParts = 20;
// Characters of one transcript line given to the model.
inline constexpr std::size_t kSummaryLineLimit = 1500;

// Whitespace-separated words over the text of all segments.
std::size_t transcript_word_count(const RecordingMeta& meta);
// Whether the model may title the recording: not when the user titled it.
bool wants_llm_title(const RecordingMeta& meta);

// Up to three lines, each ending in a line feed: "Title: " (only a title the
// user gave), "Recorded: " with the start and the minutes, "Speakers: ".
std::string summary_context_header(const RecordingMeta& meta);

// "[HH:MM:SS] name: text", name and text made safe for the prompt.
std::string format_prompt_line(std::uint64_t start_ms, std::string_view name, std::string_view text);
std::vector<std::string> summary_lines(const RecordingMeta& meta);

// The lines in parts of whole lines, each line followed by a line feed: a
// part holds at least `min_size` characters' worth unless it is the last,
// and the size grows by a quarter (plus one) until at most `max_parts` come
// out. A line longer than the size is a part of its own, never cut.
std::vector<std::string> split_transcript_parts(std::span<const std::string> lines,
                                                std::size_t min_size = kSummaryPartMinSize,
                                                std::size_t max_parts = kSummaryMaxParts);

// The three prompt forms: system message then user message.
std::vector<llm::ChatMessage> summary_prompt(std::string_view instruction, bool want_title, std::string_view header,
                                             std::string_view transcript);
std::vector<llm::ChatMessage> summary_part_prompt(std::string_view instruction, std::size_t part, std::size_t parts,
                                                  std::string_view transcript);
std::vector<llm::ChatMessage> summary_notes_prompt(std::string_view instruction, bool want_title,
                                                   std::string_view header, std::span<const std::string> notes);

}  // namespace parlox::recording
