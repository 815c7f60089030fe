#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "recording/track_end.hpp"
#include "recording/tracks.hpp"
#include "runtime/runtime.hpp"

namespace parlox::testing {

// Stops a recording's captures, then waits for each writer, as the
// recorder's stopper does: one end per track, in order.
inline std::vector<recording::TrackEnd> stop_tracks(runtime::Runtime& rt, recording::OpenedTracks& opened) {
    for (auto& t : opened.captures) {
        auto rest = rt.block_on(t.capture.stop(rt.blocking()));
        EXPECT_TRUE(rest) << rest.error().full_text();
    }
    std::vector<recording::TrackEnd> ends;
    for (auto& t : opened.captures) {
        auto outcome = t.writer.recv_for(std::chrono::milliseconds(10000));
        EXPECT_TRUE(outcome) << "a writer did not finish";
        ends.push_back({outcome ? std::move(*outcome) : fail("no outcome"), t.kind});
    }
    return ends;
}

}  // namespace parlox::testing
