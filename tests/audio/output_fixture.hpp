#pragma once

#include "support/fake_audio_host.hpp"

namespace parlox::audio::testing {

// ALSA's `default` as the fake host's default output (48 kHz stereo float).
inline void add_default_output(parlox::testing::FakeAudio& audio) {
    parlox::testing::FakeDevice out;
    out.name = "default";
    out.capture = false;
    out.playback = true;
    audio.add_alsa(out);
    audio.set_alsa_default("default");
}

}  // namespace parlox::audio::testing
