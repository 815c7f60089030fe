#pragma once

// Recordings on disk for tests of the store and of its readers: records
// written as the daemon writes them, or any bytes in their place.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "recording/record.hpp"
#include "recording/record_json.hpp"
#include "support/temp_dir.hpp"

namespace parlox::testing {

inline recording::Time record_time(const char* rfc3339) {
    auto t = recording::Time::parse_rfc3339_fixed(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(recording::Time{});
}

// A done record of that id and start.
inline recording::RecordingMeta stored_record(std::string id, const char* started,
                                              recording::RecordingPhase status = recording::RecordingPhase::Done) {
    recording::RecordingMeta m;
    m.id = std::move(id);
    m.started_at = record_time(started);
    m.status = status;
    return m;
}

// The folder <root>/<name> with `bytes` as its recording.json.
inline std::filesystem::path put_record_bytes(const std::filesystem::path& root, const std::string& name,
                                              const std::string& bytes) {
    const auto folder = root / name;
    std::filesystem::create_directories(folder);
    write_file(folder / "recording.json", bytes);
    return folder;
}

// The record in the folder named by its id.
inline std::filesystem::path put_record(const std::filesystem::path& root, const recording::RecordingMeta& meta) {
    return put_record_bytes(root, meta.id, recording::write_recording_meta(meta));
}

inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace parlox::testing
