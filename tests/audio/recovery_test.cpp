/*
 * Exercises the recovery audio functions on real files in temporary folders: naming, saving,
 * writing piece by piece, pruning, finding and reading back. Results are judged by what is on
 * disk, so tests compare folder listings, permission bits and file bytes as well as return values.
 * Tests that check a stamped name pass a fixed time and compute the same stamp in local time.
 * Order by age is controlled by setting modification times by hand, and one fixture sets those
 * against the names so that sorting by name cannot pass for sorting by time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "audio/recovery.hpp"
#include "audio/wav_fixture.hpp"
#include "support/env_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::audio;
using namespace parlox::audio::testing;
using parlox::testing::env_of;
using parlox::testing::LogCapture;
using parlox::testing::TempDir;
using parlox::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW dates a link itself; without it,
// dating recovery_link.wav in FullDir would overwrite the time of the file it points to. A failed
// ASSERT_EQ leaves just this helper, so the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
    const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Lists everything in the folder, dot files and subfolders included, so a leftover temporary file
// shows up in a comparison. Sorted because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the order of its input, unlike names_in, because that order is what the caller checks.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Goes through localtime_r so the expectation holds in whatever time zone the tests run. The
// result is 19 characters, such as 2025-03-14T09-05-31, which fits the buffer with its terminator.
std::string expected_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
    return buf;
}

// Holds both ends of the 16-bit range, so a sign or clipping error in the round trip would show.
// Its five samples make 10 bytes of data.
const std::vector<std::int16_t> kClip = {1, -2, 3, 32767, -32768};

TEST(RecoveryNames, WhatCountsAsARecoveryFile) {
    struct Case {
        std::string name;
        bool recovery;
    };
    // The part between "recovery_" and ".wav" may be empty, but both ends must be there and match
    // in case, with nothing before the prefix. The byte \xff cannot occur in UTF-8, so that name
    // is refused although its ends fit.
    const std::vector<Case> cases = {
        {"recovery_2025-03-14T09-05-31.wav", true},
        {"recovery_2025-03-14T09-05-31-2.wav", true},
        {"recovery_.wav", true},
        {"recovery_", false},
        {"recovery.wav", false},
        {"recovery_x.WAV", false},
        {"xrecovery_1.wav", false},
        {"recovery_\xff.wav", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_recovery_file_name(c.name), c.recovery) << c.name;
}

// XDG_CACHE_HOME is used as it stands, while HOME gets ".cache" added. The variables are passed in
// as a map, so the expected paths don't depend on the user running the test.
TEST(RecoveryDir, UnderTheCacheHome) {
    EXPECT_EQ(recovery_dir(env_of({{"XDG_CACHE_HOME", "/c"}})), fs::path("/c/parlox/recovery"));
    EXPECT_EQ(recovery_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.cache/parlox/recovery"));
}

TEST(RecoverySave, WritesAPrivateWavNamedByTheLocalTime) {
    TempDir tmp;
    LogCapture logs("info");
    // None of these three levels exists yet, so the save has to create them all; the loop below
    // checks that each one is private, not just the last.
    const fs::path dir = tmp / "cache/parlox/recovery";
    const auto now = std::chrono::system_clock::from_time_t(1'741'943'131);
    auto path = save_recovery_audio(dir, kClip, kRecoveryKeep, now);
    ASSERT_TRUE(path) << path.error().full_text();
    EXPECT_EQ(path->filename().string(), "recovery_" + expected_stamp(now) + ".wav");
    EXPECT_EQ(path->parent_path(), dir);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{path->filename().string()}) << "a temporary file was left";

    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const fs::path& d : {tmp / "cache", tmp / "cache/parlox", dir}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    const auto bytes = parlox::testing::read_file(*path);
    const auto wav = encode_wav(kClip);
    EXPECT_EQ(bytes, std::string(wav->begin(), wav->end()));
    // 54 bytes are the 44-byte WAV header plus five samples of two bytes.
    EXPECT_TRUE(logs.contains("saved recovery audio to " + path->string() + " (54 bytes)")) << logs.joined_messages();

    auto back = read_recovery_audio(*path);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, kClip);
}

TEST(RecoverySave, HalfWrittenAudioOfAKilledWriterGoesWithTheNextSave) {
    TempDir tmp;
    const fs::path dir = tmp / "cache/parlox/recovery";
    fs::create_directories(dir);
    // Yields a process id that no longer belongs to a running process: the child exits at once,
    // and waiting for it matters because an unreaped child still holds its id. _exit keeps the
    // child from running the test program's exit handlers or flushing its copied output buffers.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = ".recovery-" + std::to_string(gone) + "-0.tmp";
    // The parent of the test process stands in for another running writer, so its file must
    // survive the save that removes the dead one's.
    const std::string live = ".recovery-" + std::to_string(::getppid()) + "-3.tmp";  // a writer at work
    write_file(dir / dead, "RIFF half");
    write_file(dir / live, "RIFF half");
    auto path = save_recovery_audio(dir, kClip, kRecoveryKeep);
    ASSERT_TRUE(path) << path.error().full_text();
    // The temporary name comes first because '.' sorts before 'r'.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{live, path->filename().string()}));
}

TEST(RecoverySave, SavesInOneSecondKeepEveryFile) {
    TempDir tmp;
    const auto now = std::chrono::system_clock::from_time_t(1'741'943'131);
    const std::string stem = "recovery_" + expected_stamp(now);
    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        // Clips of 10, 11 and 12 samples with values 0, 1 and 2, so reading back the wrong file
        // cannot go unnoticed.
        const std::vector<std::int16_t> clip(10 + i, static_cast<std::int16_t>(i));
        auto path = save_recovery_audio(tmp.path(), clip, kRecoveryKeep, now);
        ASSERT_TRUE(path) << path.error().full_text();
        saved.push_back(path->filename().string());
        auto back = read_recovery_audio(*path);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, clip);
    }
    EXPECT_EQ(saved, (std::vector<std::string>{stem + ".wav", stem + "-2.wav", stem + "-3.wav"}));
    // Same files as above in sorted order: '-' sorts before '.', which puts the first save last.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{stem + "-2.wav", stem + "-3.wav", stem + ".wav"}));
}

TEST(RecoveryWriter, WrittenAsItComesTheFileIsFoundOnlyOnceFinished) {
    TempDir tmp;
    const fs::path dir = tmp / "recovery";
    const auto now = std::chrono::system_clock::from_time_t(1'741'943'131);
    const std::vector<std::int16_t> first = {1, 2, 3}, second = {-4, 32767}, tail = {-32768};
    {
        auto writer = RecoveryWriter::open(dir);
        ASSERT_TRUE(writer) << writer.error().full_text();
        ASSERT_TRUE(writer->append(first));
        ASSERT_TRUE(writer->append(second));
        EXPECT_EQ(writer->samples(), 5u);
        // Nothing transcribe-recovery would pick yet; a second save meanwhile takes the name.
        EXPECT_FALSE(find_recovery_audio(dir, std::nullopt));
        // Takes the plain stamped name after the writer was opened but before it finishes. The
        // writer then ends up with "-2", which shows that its name is settled in finish, not in
        // open.
        ASSERT_TRUE(save_recovery_audio(dir, kClip, kRecoveryKeep, now));
        // The tail is appended as the last samples before the file gets its name, giving 3 + 2 + 1
        // = 6 samples in the order they came.
        auto path = writer->finish(tail, kRecoveryKeep, now);
        ASSERT_TRUE(path) << path.error().full_text();
        EXPECT_EQ(path->filename().string(), "recovery_" + expected_stamp(now) + "-2.wav");
        struct stat st {};
        ASSERT_EQ(::stat(path->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::vector<std::int16_t> all = {1, 2, 3, -4, 32767, -32768};
        const auto wav = encode_wav(all);
        EXPECT_EQ(parlox::testing::read_file(*path), std::string(wav->begin(), wav->end()));
    }
    EXPECT_EQ(names_in(dir).size(), 2u) << "a temporary file was left";

    // A writer dropped unfinished leaves nothing behind.
    {
        auto writer = RecoveryWriter::open(dir);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append(first));
        // The two finished files plus the temporary one of the open writer; the count falls back
        // to two when the scope ends and the writer is destroyed.
        EXPECT_EQ(names_in(dir).size(), 3u);
    }
    EXPECT_EQ(names_in(dir).size(), 2u);
}

TEST(RecoverySave, NoSamplesIsRefusedAndCreatesNothing) {
    TempDir tmp;
    const fs::path dir = tmp / "recovery";
    auto path = save_recovery_audio(dir, {}, kRecoveryKeep);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().full_text(), "no audio samples to save for recovery");
    // The empty clip must be refused before the folder is made.
    EXPECT_FALSE(fs::exists(dir));
}

TEST(RecoverySave, AFolderThatCannotBeMadeNamesItself) {
    TempDir tmp;
    // A regular file where a parent folder is needed makes creation fail whatever the user's
    // permissions.
    write_file(tmp / "file", "x");
    auto path = save_recovery_audio(tmp / "file/recovery", kClip, kRecoveryKeep);
    ASSERT_FALSE(path);
    // Compares the message without its cause, whose wording comes from the system; the next check
    // just requires that a cause is attached.
    EXPECT_EQ(path.error().text(), "failed to create recovery directory: " + (tmp / "file/recovery").string());
    EXPECT_NE(path.error().cause(), nullptr);
}

// Ten recovery files whose modification times run opposite to their names,
// beside things that only look like recovery files.
struct FullDir {
    TempDir tmp;
    std::vector<fs::path> files;  // oldest first
    FullDir() {
        for (int i = 0; i < 10; ++i) {
            // The number in the name falls from 19 to 10 as i rises, while the time below rises by
            // a second each step. files[0] is thus the oldest with the highest name, and files[9]
            // the newest with the lowest.
            const fs::path p = tmp / ("recovery_2020-01-01T00-00-" + std::to_string(10 + (9 - i)) + ".wav");
            const auto wav = encode_wav(kClip).value();
            write_file(p, std::string(wav.begin(), wav.end()));
            set_mtime(p, 1'600'000'000 + i, i == 0 ? 0 : 500);
            files.push_back(p);
        }
        write_file(tmp / "notes.wav", "x");
        write_file(tmp / "recovery_old.txt", "x");
        // This folder and the link below have names that fit the pattern, so telling them apart
        // takes a look at the file type.
        fs::create_directory(tmp / "recovery_dir.wav");
        fs::create_symlink(files[0], tmp / "recovery_link.wav");
        // Dated one second after the epoch, older than all ten recovery files, so a prune that
        // counted these entries would pick them first. The link is dated after its creation, which
        // would otherwise leave it with the current time.
        set_mtime(tmp / "notes.wav", 1);
        set_mtime(tmp / "recovery_dir.wav", 1);
        set_mtime(tmp / "recovery_link.wav", 1);
    }
};

TEST(RecoveryPrune, TheEleventhSaveRemovesExactlyTheOldest) {
    FullDir d;
    auto listed = list_recovery_files(d.tmp.path());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, d.files);

    LogCapture logs("info");
    // Ten files plus this one make eleven, and one removal brings them back to ten. The new file
    // carries the current time, so it is the newest, and files[0] is the one to go.
    auto path = save_recovery_audio(d.tmp.path(), kClip, kRecoveryKeep);
    ASSERT_TRUE(path) << path.error().full_text();
    EXPECT_FALSE(fs::exists(d.files[0]));
    for (std::size_t i = 1; i < d.files.size(); ++i) EXPECT_TRUE(fs::exists(d.files[i])) << d.files[i];
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_EQ(logs.count("removed old recovery file"), 1u);
    EXPECT_TRUE(logs.contains("removed old recovery file " + d.files[0].string())) << logs.joined_messages();
    for (const char* other : {"notes.wav", "recovery_old.txt", "recovery_dir.wav", "recovery_link.wav"}) {
        // Looks at the entry itself. recovery_link.wav points to files[0], which was just removed,
        // so a plain exists call would follow the link and report false.
        EXPECT_TRUE(fs::exists(fs::symlink_status(d.tmp / other))) << other;
    }
}

TEST(RecoveryPrune, EqualTimesFallBackToTheName) {
    TempDir tmp;
    // Created out of alphabetical order, so the sorted result cannot come from the order of
    // creation.
    for (const char* name : {"recovery_b.wav", "recovery_c.wav", "recovery_a.wav"}) {
        write_file(tmp / name, "x");
        set_mtime(tmp / name, 1'700'000'000, 250);
    }
    auto listed = list_recovery_files(tmp.path());
    ASSERT_TRUE(listed);
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"recovery_a.wav", "recovery_b.wav", "recovery_c.wav"}));
    // Keeping one removes from the front of the listed order, so the last name, recovery_c.wav,
    // stays.
    prune_recovery_files(tmp.path(), 1);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"recovery_c.wav"});
}

TEST(RecoveryPrune, AMissingFolderIsQuiet) {
    TempDir tmp;
    LogCapture logs("info");
    prune_recovery_files(tmp / "missing", 10);
    EXPECT_TRUE(logs.lines().empty()) << logs.joined_messages();
}

TEST(RecoveryFind, TheNewestOrTheNamedFile) {
    FullDir d;
    auto newest = find_recovery_audio(d.tmp.path(), std::nullopt);
    ASSERT_TRUE(newest) << newest.error().full_text();
    // files.back() has the lowest name of the ten, so choosing by name would return files[0]
    // instead.
    EXPECT_EQ(*newest, d.files.back());

    const std::string name = d.files[3].filename().string();
    auto by_name = find_recovery_audio(d.tmp.path(), name);
    ASSERT_TRUE(by_name) << by_name.error().full_text();
    // A requested file comes back as its resolved path, hence the comparison with the canonical
    // form; the "." inserted in the path below has to vanish the same way.
    EXPECT_EQ(*by_name, fs::canonical(d.files[3]));
    auto by_path = find_recovery_audio(d.tmp.path(), (d.tmp / "." / name).string());
    ASSERT_TRUE(by_path) << by_path.error().full_text();
    EXPECT_EQ(*by_path, fs::canonical(d.files[3]));
}

TEST(RecoveryFind, RefusalsNameTheRecoveryFolder) {
    FullDir d;
    TempDir outside;
    write_file(outside / "recovery_2020-01-01T00-00-00.wav", "x");
    fs::create_directory(d.tmp / "sub");
    write_file(d.tmp / "sub/recovery_1.wav", "x");
    fs::create_symlink(outside / "recovery_2020-01-01T00-00-00.wav", d.tmp / "recovery_out.wav");
    const std::string dir = d.tmp.path().string();
    // The candidate is the full path that was tried: a bare name appears joined to the folder, a
    // path as it was given.
    const auto refused = [&](const std::string& candidate) {
        return "not a recovery file: " + candidate + " (recovery audio lives in " + dir + ")";
    };
    // Begins with the recovery folder's own path yet leads out of it through "..", so comparing
    // prefixes would let it pass. It reaches the other folder because both temporary folders share
    // a parent.
    const std::string escape = dir + "/../" + outside.path().filename().string() + "/recovery_2020-01-01T00-00-00.wav";
    struct Case {
        std::string name;
        std::string error;
    };
    // A name that doesn't exist gets its own message; the other entries exist but resolve outside
    // the folder, have the wrong name, are not regular files or lie in a subfolder.
    const std::vector<Case> cases = {
        {"recovery_missing.wav", "no recovery file recovery_missing.wav in " + dir},
        {escape, refused(escape)},
        {"recovery_out.wav", refused(dir + "/recovery_out.wav")},
        {"notes.wav", refused(dir + "/notes.wav")},
        {"recovery_dir.wav", refused(dir + "/recovery_dir.wav")},
        {dir + "/sub/recovery_1.wav", refused(dir + "/sub/recovery_1.wav")},
    };
    for (const auto& c : cases) {
        auto found = find_recovery_audio(d.tmp.path(), c.name);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().full_text(), c.error);
    }
}

TEST(RecoveryFind, NothingSavedYet) {
    TempDir tmp;
    // A folder that is missing and one that is empty give the same answer.
    for (const fs::path& dir : {tmp / "missing", tmp.path()}) {
        auto found = find_recovery_audio(dir, std::nullopt);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().full_text(), "no recovery audio in " + dir.string());
    }
}

TEST(RecoveryRead, OtherFormatsAreNotRecoveryAudio) {
    TempDir tmp;
    const fs::path stereo = tmp / "recovery_stereo.wav";
    // Valid WAV data that differs from the expected format in channels and rate, so the refusal
    // has to come from the format check and not from parsing.
    const auto bytes = make_wav({.channels = 2, .rate = 44100, .data = Bytes(16)});
    write_file(stereo, std::string(bytes.begin(), bytes.end()));
    auto read = read_recovery_audio(stereo);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full_text(), stereo.string() +
                                            " is not recovery audio: expected 16000 Hz, 1 channel, 16-bit integer, "
                                            "found 44100 Hz, 2 channels, 16-bit integer");

    const fs::path broken = tmp / "recovery_broken.wav";
    // Four bytes are too short for a whole RIFF header, so even the right opening letters are
    // reported as no header.
    write_file(broken, "RIFF");
    read = read_recovery_audio(broken);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full_text(), "failed to read " + broken.string() + ": not a WAV file: no RIFF header");

    read = read_recovery_audio(tmp / "recovery_none.wav");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "failed to read " + (tmp / "recovery_none.wav").string());

    // Covers what the messages above don't: the word "float" and a 32-bit width. "channel" stays
    // singular for one.
    EXPECT_EQ(describe_wav_format({1, 48000, 32, SampleKind::Float}), "48000 Hz, 1 channel, 32-bit float");
}

}  // namespace
