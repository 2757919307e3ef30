// The batch pipeline's order and ownership, whatever the page cache holds and
// however many threads share the work: the passes' results rest on them.
#include "walker/passes/batch_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Counted {
    explicit Counted(std::atomic<int>& made) { ++made; }
};

// Batch buffers are made on demand; counting them shows they are used again.
std::atomic<int> gBatchesMade{0};

struct TestBatch {
    TestBatch() : counted(gBatchesMade) {}
    Counted counted;
    size_t index = SIZE_MAX;
    bool filled = false;
    bool parsed = false;
};

enum class Event { Hint, Try, Read };

struct Log {
    std::mutex mutex;
    std::vector<std::pair<Event, size_t>> events;
    std::vector<size_t> reads, accepted;
    void Add(Event event, size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(event, i);
        if (event == Event::Read) reads.push_back(i);
    }
};

struct Case {
    const char* name;
    size_t count;
    size_t inFlight;
    size_t cachedEvery;          // 0: nothing cached; 1: everything; k: every k-th batch
    size_t coldFrom = SIZE_MAX;  // and nothing from this batch on
    bool hintsBringIn = false;   // a batch hinted is in memory when tried, as read-ahead makes it
};

const Case kCases[] = {
    {"empty", 0, 3, 1},
    {"one batch, cold", 1, 3, 0},
    {"all cached", 40, 3, 1},
    {"none cached", 40, 3, 0},
    {"every second cached", 41, 4, 2},
    {"every third cached", 40, 2, 3},
    {"one in flight", 17, 1, 2},
    {"cached, then cold from batch 10", 40, 3, 1, 10},
    {"cold, each batch brought in by its hint", 40, 3, 0, SIZE_MAX, true},
};

// In memory before its hint: a hint finds it there, and so does its try.
bool IsCached(const Case& c, size_t i) { return i < c.coldFrom && c.cachedEvery != 0 && i % c.cachedEvery == 0; }

}  // namespace

TEST(BatchPipeline, ReadsInOrderAcceptsEachOnceInOrderAndHintsBeforeTheRead)
{
    for (const Case& c : kCases) {
        for (unsigned threads : {1u, 2u, 3u, 6u}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            gBatchesMade = 0;
            Log log;
            std::vector<std::atomic<bool>> hinted(c.count);
            RunBatchPipeline<TestBatch>(
                c.count, threads, c.inFlight,
                [&](size_t i) {
                    log.Add(Event::Hint, i);
                    hinted[i] = true;
                    return !IsCached(c, i);
                },
                [&](size_t i, TestBatch& batch) {
                    log.Add(Event::Try, i);
                    if (!IsCached(c, i) && !(c.hintsBringIn && hinted[i])) return false;
                    batch.index = i;
                    batch.filled = true;
                    batch.parsed = false;
                    return true;
                },
                [&](size_t i, TestBatch& batch) {
                    log.Add(Event::Read, i);
                    batch.index = i;
                    batch.filled = true;
                    batch.parsed = false;
                    return true;
                },
                [&](size_t i, TestBatch& batch) {
                    EXPECT_EQ(batch.index, i);
                    EXPECT_TRUE(batch.filled);
                    batch.parsed = true;
                },
                [&](size_t i, TestBatch& batch) {
                    EXPECT_EQ(batch.index, i);
                    EXPECT_TRUE(batch.parsed);
                    batch.filled = false;
                    log.accepted.push_back(i);  // in order, one at a time
                    return true;
                });
            std::vector<size_t> all(c.count), expectedReads;
            for (size_t i = 0; i < c.count; ++i) {
                all[i] = i;
                if (threads <= 1 || (!IsCached(c, i) && !c.hintsBringIn)) expectedReads.push_back(i);
            }
            EXPECT_EQ(log.accepted, all);
            EXPECT_EQ(log.reads, expectedReads);
            EXPECT_LE(gBatchesMade.load(), static_cast<int>(std::max<size_t>(1, c.inFlight)));
            // A batch is hinted, if at all, before it is tried or read; when
            // nothing is cached every batch is hinted, as a cold disk needs,
            // and so is every batch offered once one was missing. A hint that
            // finds its batch in memory is the last while nothing is missing.
            std::vector<int> hintedAt(c.count, -1), usedAt(c.count, -1);
            for (size_t e = 0; e < log.events.size(); ++e) {
                const auto [event, i] = log.events[e];
                if (event == Event::Hint) {
                    EXPECT_EQ(hintedAt[i], -1) << "hinted twice: " << i;
                    hintedAt[i] = static_cast<int>(e);
                } else if (usedAt[i] == -1) {
                    usedAt[i] = static_cast<int>(e);
                }
            }
            const bool threaded = threads > 1;
            size_t hints = 0;
            for (size_t i = 0; i < c.count; ++i) {
                hints += hintedAt[i] != -1;
                if (hintedAt[i] != -1) {
                    EXPECT_LT(hintedAt[i], usedAt[i]) << "batch " << i;
                }
                const bool missingBefore = c.coldFrom != SIZE_MAX && i > c.coldFrom + c.inFlight;
                if (c.cachedEvery == 0 || !threaded || missingBefore) {
                    EXPECT_NE(hintedAt[i], -1) << "batch " << i;
                }
            }
            if (threaded && c.count > 0 && c.cachedEvery == 1 && c.coldFrom == SIZE_MAX) {
                EXPECT_EQ(hints, 1u);
            }
        }
    }
}

TEST(BatchPipeline, StopsWhereAStepSaysSoAndThrowsWhatAStepThrew)
{
    enum class Failing { AcceptFalse, ReadFalse, ParseThrows, TryThrows, HintThrows, AcceptThrows };
    const std::pair<Failing, const char*> failings[] = {
        {Failing::AcceptFalse, "accept false"}, {Failing::ReadFalse, "read false"},
        {Failing::ParseThrows, "parse throws"}, {Failing::TryThrows, "try throws"},
        {Failing::HintThrows, "hint throws"},   {Failing::AcceptThrows, "accept throws"},
    };
    constexpr size_t kCount = 30, kAt = 11;
    for (const auto& named : failings) {
        const Failing failing = named.first;
        const char* name = named.second;
        for (unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(name) + ", threads " + std::to_string(threads));
            std::vector<size_t> accepted;
            auto run = [&] {
                RunBatchPipeline<TestBatch>(
                    kCount, threads, 3,
                    [&](size_t i) {
                        if (failing == Failing::HintThrows && i == kAt) throw std::runtime_error("hint");
                        return true;
                    },
                    [&](size_t i, TestBatch&) {
                        if (failing == Failing::TryThrows && i == kAt) throw std::runtime_error("try");
                        return i % 2 == 0;
                    },
                    [&](size_t i, TestBatch&) { return !(failing == Failing::ReadFalse && i == kAt); },
                    [&](size_t i, TestBatch&) {
                        if (failing == Failing::ParseThrows && i == kAt) throw std::runtime_error("parse");
                    },
                    [&](size_t i, TestBatch&) {
                        if (failing == Failing::AcceptThrows && i == kAt) throw std::runtime_error("accept");
                        accepted.push_back(i);
                        return !(failing == Failing::AcceptFalse && i == kAt);
                    });
            };
            // One thread reads every batch itself and tries none.
            const bool throws = failing == Failing::ParseThrows || (failing == Failing::TryThrows && threads > 1) ||
                                failing == Failing::HintThrows || failing == Failing::AcceptThrows;
            if (throws) {
                EXPECT_THROW(run(), std::runtime_error);
            } else {
                EXPECT_NO_THROW(run());
            }
            // Never past the failing batch, and every batch before it in order
            // where the failure lies in that batch's own steps.
            if (failing == Failing::TryThrows && threads <= 1) {
                EXPECT_EQ(accepted.size(), kCount);
                continue;
            }
            ASSERT_LE(accepted.size(), kAt + 1);
            for (size_t k = 0; k < accepted.size(); ++k) EXPECT_EQ(accepted[k], k);
            if (failing == Failing::AcceptFalse) { EXPECT_EQ(accepted.size(), kAt + 1); }
            if (failing == Failing::AcceptThrows) { EXPECT_EQ(accepted.size(), kAt); }
        }
    }
}

// The bench's stage table counts the workers' waits: a batch slow to parse
// holds the others' acceptance, so the workers that finish theirs wait. The
// counting changes nothing of what is read and accepted, and one thread,
// which never waits, counts nothing.
TEST(BatchPipeline, CountsTheWorkersWaitsForTheStageTable)
{
    constexpr size_t kCount = 24;
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        StageTimes times;
        std::vector<size_t> accepted;
        RunBatchPipeline<TestBatch>(
            kCount, threads, threads + 1, [](size_t) { return false; },
            [](size_t i, TestBatch& batch) {
                batch.index = i;
                return true;
            },
            [](size_t i, TestBatch& batch) {
                batch.index = i;
                return true;
            },
            [](size_t i, TestBatch&) {
                if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            },
            [&](size_t i, TestBatch& batch) {
                EXPECT_EQ(batch.index, i);
                accepted.push_back(i);
                return true;
            },
            NoPass{}, StageWaits{&times, Stage::MftWait});
        std::vector<size_t> all(kCount);
        for (size_t i = 0; i < kCount; ++i) all[i] = i;
        EXPECT_EQ(accepted, all);
        if (threads == 1) {
            EXPECT_EQ(times.WallSeconds(Stage::MftWait), 0.0);
        } else {
            EXPECT_GT(times.WallSeconds(Stage::MftWait), 0.010);
        }
    }
}

// Batches parsed ahead of their turn: a slow batch holds back its own
// acceptance, while the other workers go on parsing the ones after it, never
// more than inFlight of them read and not yet parsed at once, nor more than
// inFlight + parsedAhead made.
TEST(BatchPipeline, ParsesAheadOfASlowBatchWithinItsBounds)
{
    constexpr size_t kCount = 40, kSlow = 5, kInFlight = 3, kAhead = 4;
    for (unsigned threads : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        gBatchesMade = 0;
        std::atomic<int> unparsed{0}, mostUnparsed{0};
        std::atomic<size_t> parsedPastSlow{0};
        std::atomic<bool> slowAccepted{false};
        std::vector<size_t> accepted;
        auto filled = [&](size_t i, TestBatch& batch) {
            const int now = ++unparsed;
            for (int most = mostUnparsed; now > most && !mostUnparsed.compare_exchange_weak(most, now);) {
            }
            batch.index = i;
            return true;
        };
        RunBatchPipeline<TestBatch>(
            kCount, threads, kInFlight, [](size_t) { return false; }, filled, filled,
            [&](size_t i, TestBatch& batch) {
                EXPECT_EQ(batch.index, i);
                // The slow batch waits for the others to fill the room past it (or gives up).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (i == kSlow && threads > 1 && parsedPastSlow < kInFlight + kAhead - 1 &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (i > kSlow && !slowAccepted) ++parsedPastSlow;
                --unparsed;
            },
            [&](size_t i, TestBatch& batch) {
                EXPECT_EQ(batch.index, i);
                accepted.push_back(i);
                if (i == kSlow) slowAccepted = true;
                return true;
            },
            NoPass{}, {}, kAhead);
        std::vector<size_t> all(kCount);
        for (size_t i = 0; i < kCount; ++i) all[i] = i;
        EXPECT_EQ(accepted, all);
        EXPECT_LE(mostUnparsed.load(), static_cast<int>(kInFlight));
        EXPECT_LE(gBatchesMade.load(), static_cast<int>(kInFlight + kAhead));
        // All the room past the slow batch is used while it is parsed.
        if (threads > 1) {
            EXPECT_EQ(parsedPastSlow.load(), kInFlight + kAhead - 1);
        }
    }
}

// A pass that says when it is due: every pass still called once, in order,
// and each before its batch is read on the calling thread, whether the pass
// is always due, never, or only from some batch on.
namespace {

struct DuePass {
    std::vector<size_t>* passes;
    size_t dueFrom;
    bool Due(size_t i) const { return i >= dueFrom; }
    void operator()(size_t i) const { passes->push_back(i); }
};

}  // namespace

TEST(BatchPipeline, CallsEachPassInOrderBeforeItsReadWhenItIsDueOrNot)
{
    constexpr size_t kCount = 30;
    for (size_t dueFrom : {size_t{0}, size_t{12}, SIZE_MAX}) {
        for (unsigned threads : {1u, 2u, 4u}) {
            SCOPED_TRACE("due from " + std::to_string(dueFrom) + ", threads " + std::to_string(threads));
            std::vector<size_t> passes, passesAtRead, reads;
            RunBatchPipeline<TestBatch>(
                kCount, threads, 3, [](size_t) { return false; },
                [](size_t i, TestBatch& batch) {
                    batch.index = i;
                    return i % 4 != 0;  // every fourth left to the calling thread
                },
                [&](size_t i, TestBatch& batch) {
                    reads.push_back(i);
                    passesAtRead.push_back(passes.size());
                    batch.index = i;
                    return true;
                },
                [](size_t, TestBatch&) {}, [](size_t, TestBatch&) { return true; }, DuePass{&passes, dueFrom});
            std::vector<size_t> all(kCount);
            for (size_t i = 0; i < kCount; ++i) all[i] = i;
            EXPECT_EQ(passes, all);
            for (size_t k = 0; k < reads.size(); ++k) EXPECT_EQ(passesAtRead[k], reads[k] + 1) << "read " << reads[k];
        }
    }
}
