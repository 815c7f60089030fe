/*
 * Keeps written WAV bytes in a shared State, after an optional delay, and fails the one append or
 * overwrite whose number the test chose.
 */
#include "support/fake_wav_sink.hpp"

#include <algorithm>
#include <thread>

namespace parlox::testing {

Status FakeWavSink::append(audio::ByteView bytes) {
    if (state_->delay.count() > 0) std::this_thread::sleep_for(state_->delay);
    std::lock_guard lock(state_->mutex);
    ++state_->appends;
    // The counter has already moved on, so 2 fails the second call only, and that call stores
    // nothing. An unset number never matches.
    if (state_->fail_append == state_->appends) {
        return std::unexpected(*Error::from_errno({}, state_->error_number).cause());
    }
    if (state_->keep) state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    state_->appended_bytes += bytes.size();
    return {};
}

Status FakeWavSink::overwrite(std::uint64_t offset, audio::ByteView bytes) {
    if (state_->delay.count() > 0) std::this_thread::sleep_for(state_->delay);
    std::lock_guard lock(state_->mutex);
    ++state_->overwrites;
    if (state_->fail_overwrite == state_->overwrites) {
        return std::unexpected(*Error::from_errno({}, state_->error_number).cause());
    }
    if (!state_->keep) return {};
    // Writing past the end grows the buffer: 4 bytes at offset 8 of 10 make it 12. A gap would be
    // filled with zeros.
    if (offset + bytes.size() > state_->bytes.size()) state_->bytes.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), state_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

}  // namespace parlox::testing
