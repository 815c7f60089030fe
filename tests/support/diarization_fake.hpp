#pragma once

// A stand-in diarization sidecar's answer: the loud stretches of the WAV it
// was sent, each a turn, the voices taking turns ("SPEAKER_00", "SPEAKER_01",
// ...). For FakeHttpServer::reply_by.

#include <cstddef>

#include "support/fake_http_server.hpp"

namespace parlox::testing {

// Stretches at least `gap_ms` of quiet apart are separate turns; `voices`
// labels go round.
FakeHttpServer::Reply energy_turns_reply(const FakeHttpServer::Request& request, std::size_t voices = 2,
                                         unsigned gap_ms = 400);

}  // namespace parlox::testing
