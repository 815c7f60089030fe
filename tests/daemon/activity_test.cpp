/*
 * Drives `apply_activity_event` through every pairing of five states and seven events and compares
 * each result with a hand-written table of eleven moves. The other 24 pairs must be refused, leave
 * the state alone and report the pair they refused. A second test pins the exact wording of some
 * refusals. The function changes the state through its reference argument, so each check starts
 * from a fresh copy.
 */
#include "daemon/activity.hpp"

#include <gtest/gtest.h>

#include <map>

namespace parlox::daemon {
namespace {

using S = ActivityState;
using E = ActivityEvent;

// The whole table: every pair not listed is refused.
TEST(ActivityTransitions, FollowTheTableAndRefuseEverythingElse) {
    const std::map<std::pair<S, E>, S> allowed = {
        {{S::Idle, E::Toggle}, S::Recording},
        {{S::Idle, E::SpeakStart}, S::Synthesizing},
        {{S::Idle, E::RetryStart}, S::Transcribing},
        {{S::Recording, E::Toggle}, S::Transcribing},
        {{S::Recording, E::Cancel}, S::Idle},
        {{S::Transcribing, E::TranscriptionDone}, S::Idle},
        {{S::Synthesizing, E::SpeakPlaying}, S::Speaking},
        {{S::Synthesizing, E::Cancel}, S::Idle},
        {{S::Synthesizing, E::SpeakDone}, S::Idle},
        {{S::Speaking, E::Cancel}, S::Idle},
        {{S::Speaking, E::SpeakDone}, S::Idle},
    };
    // The bounds are the numeric values of the first and last enumerators: 0 to 4 for states, 0 to
    // 6 for events. A new enumerator stays untested until its bound is raised.
    for (int s = 0; s <= 4; ++s) {
        for (int e = 0; e <= 6; ++e) {
            const auto from = static_cast<S>(s);
            const auto event = static_cast<E>(e);
            SCOPED_TRACE(::testing::Message() << "state " << s << " event " << event_name(event));
            S state = from;
            const auto moved = apply_activity_event(state, event);
            const auto it = allowed.find({from, event});
            if (it == allowed.end()) {
                // This has to stop the test on failure, because the lines below read `error()`,
                // which must not be read when a value is present.
                ASSERT_FALSE(moved.has_value());
                EXPECT_EQ(state, from);  // unchanged on refusal
                EXPECT_EQ(moved.error().from, from);
                EXPECT_EQ(moved.error().event, event);
            } else {
                ASSERT_TRUE(moved.has_value());
                EXPECT_EQ(state, it->second);
            }
        }
    }
}

TEST(ActivityTransitions, RefusalsNameTheStateAndTheEvent) {
    struct Case {
        S from;
        E event;
        const char* text;
    };
    // Cancel is refused in two of these cases: when idle, and while transcribing, which only
    // `TranscriptionDone` can end.
    const Case cases[] = {
        {S::Idle, E::Cancel, "invalid state transition from idle on cancel"},
        {S::Transcribing, E::Cancel, "invalid state transition from transcribing on cancel"},
        {S::Speaking, E::Toggle, "invalid state transition from speaking on toggle"},
        {S::Recording, E::TranscriptionDone, "invalid state transition from recording on transcription_done"},
        {S::Synthesizing, E::RetryStart, "invalid state transition from synthesizing on retry_start"},
        {S::Idle, E::SpeakPlaying, "invalid state transition from idle on speak_playing"},
        {S::Idle, E::SpeakDone, "invalid state transition from idle on speak_done"},
        {S::Recording, E::SpeakStart, "invalid state transition from recording on speak_start"},
    };
    for (const auto& c : cases) {
        S state = c.from;
        const auto moved = apply_activity_event(state, c.event);
        ASSERT_FALSE(moved.has_value()) << c.text;
        EXPECT_EQ(moved.error().message(), c.text);
    }
}

}  // namespace
}  // namespace parlox::daemon
