/*
 * Checks that agents.json is written in the background in a way that leaves the newest snapshot on
 * disk. A StoreWriter numbers each persist request with a generation; its jobs take turns at a
 * WriterCell, which calls the save function unless that generation or a later one has already been
 * written. Saves stands in for that function, so a test can hold a save, make it fail, or see
 * which snapshots reached it. The last group of tests calls the cell directly to fix the order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/store.hpp"
#include "agent/store_writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace parlox;
using namespace parlox::agent;
using namespace std::chrono_literals;
using parlox::testing::LogCapture;
using parlox::testing::read_file;
using parlox::testing::TempDir;
using parlox::testing::write_file;

namespace {

using Clock = std::chrono::steady_clock;

// A store told apart by its version.
AgentStore snapshot(std::uint32_t mark) {
    AgentStore store;
    store.version = mark;
    store.agents.emplace("web", new_record("codex", "/srv/web", UtcTime{} + std::chrono::seconds(mark)));
    return store;
}

// Gives 0 for a file that loads with a warning. A missing file loads without one and so yields the
// default version 1.
std::uint32_t version_on_disk(const std::filesystem::path& file) {
    auto loaded = load_agent_store(file);
    return loaded.warning ? 0 : loaded.store.version;
}

// The save function the writer calls: records each snapshot it is given,
// writes it for real, and can be held inside the save or made to fail.
class Saves {
public:
    // The function keeps a pointer to this object, so Saves must outlive any writer that holds it.
    // The entry is recorded and announced before a hold or a failure, which lets a test wait for a
    // save that has begun but not ended.
    SaveFunction function() {
        return [this](const std::optional<std::filesystem::path>& path, const AgentStore& store) -> Status {
            std::unique_lock lk(m_);
            entered_.push_back(store.version);
            cv_.notify_all();
            if (store.version == held_) {
                // "Never returns" until the test lets go (bounded, so a broken
                // test cannot hang the suite).
                cv_.wait_for(lk, 60s, [&] { return released_; });
            }
            if (store.version == failing_) return fail("disk full");
            lk.unlock();
            return save_agent_store(path, store);
        };
    }
    // hold and fail_on take no lock; call them before the save concerned is started. Zero means
    // none, so 0 is not a usable mark.
    void hold(std::uint32_t version) { held_ = version; }
    void fail_on(std::uint32_t version) { failing_ = version; }
    void release() {
        std::lock_guard lk(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool wait_entered(std::uint32_t version) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, 30s, [&] { return std::find(entered_.begin(), entered_.end(), version) != entered_.end(); });
    }
    std::vector<std::uint32_t> entered() {
        std::lock_guard lk(m_);
        return entered_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> entered_;
    std::uint32_t held_ = 0;
    std::uint32_t failing_ = 0;
    bool released_ = false;
};

// Wraps a plain call in a task so that block_on can run it on the runtime.
runtime::Task<void> call(std::function<void()> f) {
    f();
    co_return;
}

runtime::Task<Clock::duration> timed_drain(StoreWriter& writer, runtime::Deadline deadline) {
    const auto start = Clock::now();
    auto drained = writer.drain(deadline);
    co_await std::move(drained);
    co_return Clock::now() - start;
}

// Destruction runs in reverse order of declaration, so writer_, jobs_ and rt_ go before saves_ and
// the temporary folder they use. The destructor releases a held save first; without that, joining
// the jobs would wait out its 30 seconds.
class AgentStoreWriter : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "parlox" / "agents.json";
    Saves saves_;
    // A loop thread of its own: the writes go on while the test waits for a save to begin.
    runtime::Runtime rt_{runtime::Runtime::Options{.own_thread = true}};
    runtime::TaskGroup jobs_{rt_.executor(), "agents.json writes"};
    StoreWriter writer_{rt_.blocking(), jobs_, file_, saves_.function()};

    ~AgentStoreWriter() override {
        saves_.release();
        (void)rt_.block_on(jobs_.join(Clock::now() + 30s));
    }

    void persist(std::uint32_t mark) {
        rt_.block_on(call([&] { writer_.persist_store(snapshot(mark)); }));
    }
    bool all_done() { return rt_.block_on(jobs_.join(Clock::now() + 30s)); }
};

TEST_F(AgentStoreWriter, ASlowWriteIsFollowedByTheNewerSnapshot) {
    saves_.hold(1);
    persist(1);
    // Without this wait the second job could get its turn first and the first would be skipped as
    // stale, so entered() would not be 1 then 2.
    ASSERT_TRUE(saves_.wait_entered(1));
    persist(2);  // waits for the writing turn
    saves_.release();
    ASSERT_TRUE(all_done());
    EXPECT_EQ(saves_.entered(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(version_on_disk(file_), 2u);
    EXPECT_EQ(writer_.store_generation(), 2u);
    EXPECT_EQ(writer_.written_generation(), 2u);
}

TEST_F(AgentStoreWriter, DrainRightAfterAChangeLeavesItOnDisk) {
    persist(1);
    persist(5);
    rt_.block_on(call([&] { writer_.persist_store(snapshot(9)); }));
    (void)rt_.block_on(timed_drain(writer_, Clock::now() + 15s));
    EXPECT_EQ(version_on_disk(file_), 9u);
    // Generations count requests and not marks: 1, 5 and 9 are the first, second and third, so the
    // last one written is 3. The saves that ran are not checked, since older ones may be skipped.
    EXPECT_EQ(writer_.written_generation(), 3u);
    EXPECT_EQ(jobs_.size(), 0u);
    // Drain closes nothing.
    persist(10);
    ASSERT_TRUE(all_done());
    EXPECT_EQ(version_on_disk(file_), 10u);
}

TEST_F(AgentStoreWriter, ASaveThatNeverReturnsIsAbandonedAtTheBound) {
    LogCapture log("warn");
    saves_.hold(1);
    persist(1);
    ASSERT_TRUE(saves_.wait_entered(1));
    persist(2);
    // The deadline lies well past kDrainLimit, so it is the writer's own limit that ends the wait.
    // Two writes are given up: the one held inside the save and the one waiting for its turn.
    const auto waited = rt_.block_on(timed_drain(writer_, Clock::now() + 60s));
    EXPECT_GE(waited, StoreWriter::kDrainLimit);
    EXPECT_LT(waited, 30s);
    EXPECT_TRUE(log.contains("agents: gave up waiting for 2 write(s) of " + file_.string())) << log.joined_messages();

    // An earlier deadline is the bound.
    const auto at_once = rt_.block_on(timed_drain(writer_, Clock::now()));
    EXPECT_LT(at_once, 1500ms);

    // The aborted job that was waiting for its turn never writes.
    saves_.release();
    ASSERT_TRUE(all_done());
    EXPECT_EQ(saves_.entered(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(writer_.written_generation(), 1u);
}

TEST_F(AgentStoreWriter, FailuresAreLoggedWithTheirCausesAndAPathMadeReadable) {
    LogCapture log("warn");
    runtime::TaskGroup jobs(rt_.executor(), "writes");
    // A file stands where the folder should be; the path holds a stray byte.
    write_file(dir_.path() / "blocked", "");
    const auto bad = dir_.path() / "blocked" / "d\xff" / "agents.json";
    StoreWriter writer(rt_.blocking(), jobs, bad);
    rt_.block_on(call([&] { writer.persist_store(snapshot(1)); }));
    ASSERT_TRUE(rt_.block_on(jobs.join(Clock::now() + 30s)));
    const std::string shown = (dir_.path() / "blocked").string() + "/d\xef\xbf\xbd";
    EXPECT_TRUE(log.contains(" WARN parloxd::agent: agents: cannot write " + shown +
                             "/agents.json: cannot create " + shown + ": Not a directory"))
        << log.joined_messages();
    EXPECT_EQ(writer.written_generation(), 0u);

    StoreWriter nowhere(rt_.blocking(), jobs, std::nullopt);
    rt_.block_on(call([&] { nowhere.persist_store(snapshot(1)); }));
    ASSERT_TRUE(rt_.block_on(jobs.join(Clock::now() + 30s)));
    EXPECT_TRUE(log.contains(
        "agents: cannot write agents.json: cannot find the data directory: set XDG_DATA_HOME or HOME"))
        << log.joined_messages();
}

// The jobs may run in any order; the cell is driven directly to order them.
class AgentWriterCell : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "agents.json";
    Saves saves_;
    SaveFunction save_ = saves_.function();
    WriterCell cell_;

    WriterCell::Outcome write(std::uint64_t generation) {
        return cell_.write(generation, file_, snapshot(static_cast<std::uint32_t>(generation)), save_);
    }
};

TEST_F(AgentWriterCell, WhenTheSecondFinishesFirstTheFirstIsSkipped) {
    EXPECT_EQ(write(2), WriterCell::Outcome::Written);
    // Only a generation above the last written one is saved. After 2, both 1 and a repeated 2 are
    // stale, and neither reaches the save function.
    EXPECT_EQ(write(1), WriterCell::Outcome::Stale);
    EXPECT_EQ(write(2), WriterCell::Outcome::Stale);
    EXPECT_EQ(saves_.entered(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(version_on_disk(file_), 2u);
    EXPECT_EQ(cell_.written_generation(), 2u);
}

TEST_F(AgentWriterCell, WhenTheSecondFailsTheFirstStillWritesAndTheThirdThen) {
    LogCapture log("warn");
    saves_.fail_on(2);
    EXPECT_EQ(write(2), WriterCell::Outcome::Failed);
    // A failure does not raise the written generation. It stays 0, so 1 is still newer and gets
    // written, and 3 after it.
    EXPECT_EQ(cell_.written_generation(), 0u);
    EXPECT_TRUE(log.contains("agents: cannot write " + file_.string() + ": disk full")) << log.joined_messages();
    EXPECT_EQ(write(1), WriterCell::Outcome::Written);
    EXPECT_EQ(version_on_disk(file_), 1u);
    EXPECT_EQ(write(3), WriterCell::Outcome::Written);
    EXPECT_EQ(version_on_disk(file_), 3u);
    EXPECT_EQ(cell_.written_generation(), 3u);
}

TEST_F(AgentWriterCell, AThrowingSaveIsAFailureAndFreesTheTurn) {
    LogCapture log("warn");
    const SaveFunction throwing = [](const std::optional<std::filesystem::path>&, const AgentStore&) -> Status {
        throw std::runtime_error("out of memory");
    };
    // The exception must become a Failed outcome with its text logged. If it left the turn taken,
    // the write of generation 2 below would not get in.
    EXPECT_EQ(cell_.write(1, file_, snapshot(1), throwing), WriterCell::Outcome::Failed);
    EXPECT_TRUE(log.contains("agents: cannot write " + file_.string() + ": out of memory")) << log.joined_messages();
    EXPECT_EQ(write(2), WriterCell::Outcome::Written);
}

TEST_F(AgentWriterCell, AStoppedJobGivesUpItsTurn) {
    std::stop_source stop;
    stop.request_stop();
    // The stop is seen before the save function is called, so no entry is recorded and no file
    // appears.
    EXPECT_EQ(cell_.write(1, file_, snapshot(1), save_, stop.get_token()), WriterCell::Outcome::Abandoned);
    EXPECT_TRUE(saves_.entered().empty());
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
