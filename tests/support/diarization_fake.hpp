#pragma once

// Stand-ins for the services a recording's voices go to, answering from the
// loud stretches of the WAV they were sent: the diarization sidecar (each
// stretch a turn, the voices taking turns: "SPEAKER_00", "SPEAKER_01", ...)
// and the timed transcription (each stretch a segment). For
// FakeHttpServer::reply_by.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace parlox::testing {

// Seconds (start, end) of the loud stretches of the request's "file" part;
// stretches less than `gap_ms` of quiet apart are one.
std::vector<std::pair<double, double>> loud_stretches(const FakeHttpServer::Request& request, unsigned gap_ms);

FakeHttpServer::Reply energy_turns_reply(const FakeHttpServer::Request& request, std::size_t voices = 2,
                                         unsigned gap_ms = 400);

// {"segments": [...]} with one segment per stretch, the texts in order (the
// last one again when they run out).
FakeHttpServer::Reply energy_segments_reply(const FakeHttpServer::Request& request,
                                            const std::vector<std::string>& texts, unsigned gap_ms = 400);

}  // namespace parlox::testing
