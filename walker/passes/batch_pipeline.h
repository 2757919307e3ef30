// A pass's work in batches: read in order on the calling thread, parsed on
// worker threads, and handed over in order. Each batch has one owner at a
// time: the reader fills it, one worker parses it, and accept takes it over,
// one batch after the other in batch order, so what a pass builds never
// depends on the number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// read(i, batch): fills batch i; false stops the pass. parse(i, batch): on a
// worker. accept(i, batch): in order of i; false stops the pass. At most
// inFlight batches are read and not yet accepted at once.
template <typename Batch, typename Read, typename Parse, typename Accept>
void RunBatchPipeline(size_t count, unsigned threads, size_t inFlight, Read read, Parse parse, Accept accept)
{
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) {
            Batch batch;
            if (!read(i, batch)) return;
            parse(i, batch);
            if (!accept(i, batch)) return;
        }
        return;
    }
    enum class State { Empty, Filled, Parsed };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Batch>> batches(count);
    std::vector<State> states(count, State::Empty);
    size_t readCount = 0, nextToParse = 0, nextToAccept = 0, unaccepted = 0;
    bool readingDone = false, stopped = false, accepting = false;

    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopped || nextToParse < readCount || readingDone; });
            if (stopped || nextToParse >= readCount) return;
            const size_t i = nextToParse++;
            lock.unlock();
            parse(i, *batches[i]);
            lock.lock();
            states[i] = State::Parsed;
            while (!accepting && !stopped && nextToAccept < count && states[nextToAccept] == State::Parsed) {
                accepting = true;
                const size_t j = nextToAccept;
                lock.unlock();
                const bool more = accept(j, *batches[j]);
                batches[j].reset();
                lock.lock();
                accepting = false;
                ++nextToAccept;
                --unaccepted;
                if (!more) stopped = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

    for (size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stopped || unaccepted < inFlight; });
            if (stopped) break;
        }
        auto batch = std::make_unique<Batch>();
        const bool more = read(i, *batch);
        std::lock_guard<std::mutex> lock(mutex);
        if (!more) {
            stopped = true;
            break;
        }
        batches[i] = std::move(batch);
        states[i] = State::Filled;
        ++readCount;
        ++unaccepted;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        readingDone = true;
        changed.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
}
