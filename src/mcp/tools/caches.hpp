#pragma once

// What one server's tool calls keep between them, each value for as long as
// the record's file it came from keeps its identity (device, inode, size,
// modification and change times), so that a later call reads again only
// the records that changed. The calls may run at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "recording/store.hpp"
#include "util/owned_dir.hpp"

namespace parlox::mcp {

// Values by folder name, up to `bound` in all as `weigh` counts them.
template <typename T, std::size_t (*weigh)(const T&)>
class RecordFileCache {
public:
    explicit RecordFileCache(std::size_t bound) : bound_(bound) {}

    // The value kept for the record of `folder` when it is still `file`.
    std::shared_ptr<const T> find(const std::string& folder, const FileIdentity& file) {
        std::lock_guard guard(mutex_);
        auto at = entries_.find(folder);
        if (at == entries_.end()) return nullptr;
        at->second.pass = pass_;
        return at->second.file == file ? at->second.value : nullptr;
    }

    // Kept in place of the folder's older value. A value that would pass
    // the bound empties the cache first; one larger than the bound is not kept.
    void keep(const std::string& folder, const FileIdentity& file, std::shared_ptr<const T> value) {
        std::lock_guard guard(mutex_);
        if (auto at = entries_.find(folder); at != entries_.end()) {
            bytes_ -= weigh(*at->second.value);
            entries_.erase(at);
        }
        const std::size_t weight = weigh(*value);
        if (bytes_ + weight > bound_) {
            entries_.clear();
            bytes_ = 0;
        }
        if (weight > bound_) return;
        bytes_ += weight;
        entries_.emplace(folder, Entry{file, std::move(value), pass_});
    }

    // Lets go of the folders that neither find nor keep named since the
    // last call: a caller that has just named every record drops the gone.
    void drop_unseen() {
        std::lock_guard guard(mutex_);
        for (auto at = entries_.begin(); at != entries_.end();) {
            if (at->second.pass != pass_) {
                bytes_ -= weigh(*at->second.value);
                at = entries_.erase(at);
            } else {
                ++at;
            }
        }
        ++pass_;
    }

    std::size_t weight() const {
        std::lock_guard guard(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        FileIdentity file;
        std::shared_ptr<const T> value;
        std::uint64_t pass = 0;
    };
    mutable std::mutex mutex_;
    std::size_t bound_;
    std::size_t bytes_ = 0;
    std::uint64_t pass_ = 1;
    std::unordered_map<std::string, Entry> entries_;
};

inline std::size_t text_bytes(const std::string& text) { return text.size(); }
inline std::size_t one_record(const recording::RecordingDetails&) { return 1; }

// The words of each transcript searched, folded for matching, 64 MiB of
// them at most.
class TranscriptWords : public RecordFileCache<std::string, text_bytes> {
public:
    explicit TranscriptWords(std::size_t bound = std::size_t{64} << 20) : RecordFileCache(bound) {}
};

// The details of recordings asked for by their folder's name, their
// transcript only counted: a few hundred of them.
class RecordingDetailsCache : public RecordFileCache<recording::RecordingDetails, one_record> {
public:
    explicit RecordingDetailsCache(std::size_t bound = 256) : RecordFileCache(bound) {}
};

struct ToolCaches {
    recording::HeaderCache headers;
    TranscriptWords words;
    RecordingDetailsCache details;
};

}  // namespace parlox::mcp
