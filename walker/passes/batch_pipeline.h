// A pass's work in batches: read and parsed on several threads, and handed
// over in order. Each batch has one owner at a time: a thread claims it, in
// batch order, reads it and parses it, and accept takes it over, one batch
// after the other in batch order, so what a pass builds never depends on the
// number of threads. Reads begin in batch order, so a disk is read front to
// back, but several are in flight at once, and the copies out of the page
// cache are spread over the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Batches are used again once accepted, so their buffers keep their room.
// claim(i, batch): one at a time, in order of i, what must be read in order;
// true when batch i needs no more reads. read(i, batch): its other reads,
// begun after claim(i) returns. parse(i, batch).
// accept(i, batch): in order of i; false stops the pass. At most inFlight
// batches are claimed and not yet accepted at once. threads workers and the
// calling thread do the work. What one of them throws stops the pass and is
// thrown again on the calling thread, once every worker has ended.
template <typename Batch, typename Claim, typename Read, typename Parse, typename Accept>
void RunBatchPipeline(size_t count, unsigned threads, size_t inFlight, Claim claim, Read read, Parse parse,
                      Accept accept)
{
    if (threads <= 1) {
        Batch batch;
        for (size_t i = 0; i < count; ++i) {
            if (!claim(i, batch)) read(i, batch);
            parse(i, batch);
            if (!accept(i, batch)) return;
        }
        return;
    }
    std::mutex mutex;
    std::condition_variable room;  // for a batch to take
    std::vector<std::unique_ptr<Batch>> batches(count);
    std::vector<std::unique_ptr<Batch>> spare;
    std::vector<bool> parsed(count, false);
    size_t nextToTake = 0, nextToAccept = 0;
    bool stopped = false, accepting = false;
    // The batch whose read may begin next: a read waits for the one before it
    // to begin, not to end, so that a disk sees them in order.
    std::atomic<size_t> readTurn{0};
    std::atomic<bool> halted{false};
    std::exception_ptr failure;

    // With the lock held.
    auto stop = [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = thrown;
        stopped = true;
        halted.store(true);
        room.notify_all();
    };
    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            room.wait(lock, [&] { return stopped || nextToTake >= count || nextToTake - nextToAccept < inFlight; });
            if (stopped || nextToTake >= count) return;
            const size_t i = nextToTake++;
            std::unique_ptr<Batch> batch;
            if (!spare.empty()) {
                batch = std::move(spare.back());
                spare.pop_back();
            }
            // Claimed with the lock held: claims keep batch order, and a read
            // begins only after the claims before it.
            bool whole = false;
            try {
                if (!batch) batch = std::make_unique<Batch>();
                whole = claim(i, *batch);
            } catch (...) {
                stop(std::current_exception());
                return;
            }
            lock.unlock();
            while (readTurn.load(std::memory_order_acquire) != i && !halted.load(std::memory_order_relaxed))
                std::this_thread::yield();
            if (halted.load()) return;
            try {
                readTurn.store(i + 1, std::memory_order_release);
                if (!whole) read(i, *batch);
                parse(i, *batch);
            } catch (...) {
                lock.lock();
                stop(std::current_exception());
                return;
            }
            lock.lock();
            batches[i] = std::move(batch);
            parsed[i] = true;
            while (!accepting && !stopped && nextToAccept < count && parsed[nextToAccept]) {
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
                room.notify_one();
                if (!more) stop(thrown);
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}
