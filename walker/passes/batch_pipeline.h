// A pass's work in batches: each batch read either by a worker, when the
// system holds its bytes in memory already, or else by the calling thread, in
// batch order, so that the disk is read in the order the batches lie; parsed
// on worker threads, and handed over in order. Each batch has one owner at a
// time: the one that reads it, the worker that parses it, and accept, which
// takes them over one after the other in batch order, so what a pass builds
// never depends on the number of threads, nor on what was in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Batches are used again once accepted, so their buffers keep their room.
// offer(i): on a thread of its own, in order of i, a little ahead of the
// reads, and before batch i is tried or read (read-ahead hints go here, so
// that asking for them costs the reading thread nothing). tryRead(i, batch): on a worker, fills
// batch i from what needs no disk read; false leaves it to read(i, batch),
// on the calling thread, in order of i; read's false stops the pass.
// parse(i, batch): on a worker. accept(i, batch): in order of i; false stops
// the pass. At most inFlight batches are offered and not yet accepted at
// once. What one of them throws stops the pass and is thrown again on the
// calling thread, once every worker has ended. pass(i): on the calling
// thread, in order of i, once batch i is tried and before it is read there,
// whether it was read from memory or not: for reads that must keep their
// place among the batches' (what the disk then sees is in volume order).
struct NoPass {
    void operator()(size_t) const {}
};

template <typename Batch, typename Offer, typename TryRead, typename Read, typename Parse, typename Accept,
          typename Pass = NoPass>
void RunBatchPipeline(size_t count, unsigned threads, size_t inFlight, Offer offer, TryRead tryRead, Read read,
                      Parse parse, Accept accept, Pass pass = {})
{
    if (inFlight == 0) inFlight = 1;
    if (threads <= 1) {
        // One thread gains nothing from reading what is cached apart.
        Batch batch;
        size_t offered = 0;
        for (size_t i = 0; i < count; ++i) {
            for (; offered < count && offered < i + inFlight; ++offered) offer(offered);
            pass(i);
            if (!read(i, batch)) return;
            parse(i, batch);
            if (!accept(i, batch)) return;
        }
        return;
    }
    // Offered: a worker is to try it from memory; Returned: it was not all
    // there, the calling thread reads it; Filled: read, to be parsed.
    enum class State { Empty, Offered, Returned, Filled, Parsed };
    std::mutex mutex;
    std::condition_variable forWorkers;  // workers wait here
    std::condition_variable forReader;   // the calling thread waits here
    std::vector<std::unique_ptr<Batch>> batches(count);
    std::vector<std::unique_ptr<Batch>> spare;
    std::vector<State> states(count, State::Empty);
    std::vector<size_t> toParse;  // read by the calling thread, in order
    size_t nextToParse = 0, offered = 0, nextToTry = 0, nextToAccept = 0, unaccepted = 0;
    size_t hinted = 0, resolving = 0;  // offer has run for [0, hinted); the reader is at resolving
    std::condition_variable forHinter;
    bool readingDone = false, stopped = false, accepting = false;
    std::exception_ptr failure;

    // With the lock held.
    auto stop = [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = thrown;
        stopped = true;
        forWorkers.notify_all();
        forReader.notify_all();
        forHinter.notify_all();
    };
    // Parses batch i and accepts what is ready in order; the lock held on
    // entry and on return.
    auto parseAndAccept = [&](std::unique_lock<std::mutex>& lock, size_t i) {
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
        if (!stopped && nextToAccept != acceptedBefore) forReader.notify_one();
    };
    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            forWorkers.wait(lock, [&] {
                return stopped || nextToParse < toParse.size() || nextToTry < offered || readingDone;
            });
            if (stopped) return;
            if (nextToParse < toParse.size()) {
                parseAndAccept(lock, toParse[nextToParse++]);
                continue;
            }
            if (nextToTry >= offered) return;  // reading done, nothing left
            const size_t i = nextToTry++;
            lock.unlock();
            bool read = false;
            try {
                read = tryRead(i, *batches[i]);
            } catch (...) {
                lock.lock();
                stop(std::current_exception());
                return;
            }
            lock.lock();
            if (!read) {
                states[i] = State::Returned;
                forReader.notify_one();
                continue;
            }
            states[i] = State::Filled;
            parseAndAccept(lock, i);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    std::thread hinter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (hinted < count) {
            forHinter.wait(lock, [&] { return stopped || hinted < resolving + inFlight; });
            if (stopped) return;
            const size_t next = hinted;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                offer(next);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            if (thrown) {
                stop(thrown);
                return;
            }
            ++hinted;
            forReader.notify_one();
        }
    });

    for (size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        resolving = i;
        forHinter.notify_one();
        for (;;) {
            // As many offered as there is room for, in order, once hinted.
            while (!stopped && offered < hinted && unaccepted < inFlight) {
                std::unique_ptr<Batch> batch;
                if (!spare.empty()) {
                    batch = std::move(spare.back());
                    spare.pop_back();
                } else {
                    batch = std::make_unique<Batch>();
                }
                batches[offered] = std::move(batch);
                states[offered] = State::Offered;
                ++offered;
                ++unaccepted;
                forWorkers.notify_one();
            }
            if (stopped || (i < offered && states[i] != State::Offered)) break;
            forReader.wait(lock);
        }
        if (stopped) break;
        const bool returned = states[i] == State::Returned;
        lock.unlock();
        bool more = true;
        std::exception_ptr thrown;
        try {
            pass(i);
            if (returned) more = read(i, *batches[i]);
        } catch (...) {
            thrown = std::current_exception();
            more = false;
        }
        lock.lock();
        if (!more) {
            stop(thrown);
            break;
        }
        if (!returned) continue;  // read from memory
        states[i] = State::Filled;
        toParse.push_back(i);
        forWorkers.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        readingDone = true;
        if (hinted < count) stop(nullptr);  // stopped early: the hints ahead are not needed
        forWorkers.notify_all();
    }
    hinter.join();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}
