// A pass's work in batches: read in order on the calling thread, parsed on
// worker threads, and handed over in order. Each batch has one owner at a
// time: the reader fills it, one worker parses it, and accept takes it over,
// one batch after the other in batch order, so what a pass builds never
// depends on the number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Batches are used again once accepted, so their buffers keep their room.
// read(i, batch): fills batch i; false stops the pass. parse(i, batch): on a
// worker. accept(i, batch): in order of i; false stops the pass. At most
// inFlight batches are read and not yet accepted at once. What one of them
// throws stops the pass and is thrown again on the calling thread, once every
// worker has ended.
template <typename Batch, typename Read, typename Parse, typename Accept>
void RunBatchPipeline(size_t count, unsigned threads, size_t inFlight, Read read, Parse parse, Accept accept)
{
    if (threads <= 1) {
        Batch batch;
        for (size_t i = 0; i < count; ++i) {
            if (!read(i, batch)) return;
            parse(i, batch);
            if (!accept(i, batch)) return;
        }
        return;
    }
    enum class State { Empty, Filled, Parsed };
    std::mutex mutex;
    std::condition_variable readyToParse;  // workers wait here
    std::condition_variable roomToRead;    // the reader waits here
    std::vector<std::unique_ptr<Batch>> batches(count);
    std::vector<std::unique_ptr<Batch>> spare;
    std::vector<State> states(count, State::Empty);
    size_t readCount = 0, nextToParse = 0, nextToAccept = 0, unaccepted = 0;
    bool readingDone = false, stopped = false, accepting = false;
    std::exception_ptr failure;

    // With the lock held.
    auto stop = [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = thrown;
        stopped = true;
        readyToParse.notify_all();
        roomToRead.notify_all();
    };
    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            readyToParse.wait(lock, [&] { return stopped || nextToParse < readCount || readingDone; });
            if (stopped || nextToParse >= readCount) return;
            const size_t i = nextToParse++;
            lock.unlock();
            try {
                parse(i, *batches[i]);
            } catch (...) {
                lock.lock();
                stop(std::current_exception());
                return;
            }
            lock.lock();
            states[i] = State::Parsed;
            const size_t acceptedBefore = nextToAccept;
            while (!accepting && !stopped && nextToAccept < count && states[nextToAccept] == State::Parsed) {
                accepting = true;
                const size_t j = nextToAccept;
                lock.unlock();
                bool more = false;
                std::exception_ptr thrown;
                try {
                    more = accept(j, *batches[j]);
                } catch (...) {
                    thrown = std::current_exception();
                }
                lock.lock();
                spare.push_back(std::move(batches[j]));
                accepting = false;
                ++nextToAccept;
                --unaccepted;
                if (!more) stop(thrown);
            }
            if (!stopped && nextToAccept != acceptedBefore) roomToRead.notify_one();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            roomToRead.wait(lock, [&] { return stopped || unaccepted < inFlight; });
            if (stopped) break;
            if (!spare.empty()) {
                batch = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!batch) batch = std::make_unique<Batch>();
        bool more = false;
        std::exception_ptr thrown;
        try {
            more = read(i, *batch);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!more) {
            stop(thrown);
            break;
        }
        batches[i] = std::move(batch);
        states[i] = State::Filled;
        ++readCount;
        ++unaccepted;
        readyToParse.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        readingDone = true;
        readyToParse.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}
