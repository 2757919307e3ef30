// A pass's work in batches: each batch read either by a worker, when the
// system holds its bytes in memory already, or else by the calling thread, in
// batch order, so that the disk is read in the order the batches lie; parsed
// on worker threads, and handed over in order. Each batch has one owner at a
// time: the one that reads it, the worker that parses it, and accept, which
// takes them over one after the other in batch order, so what a pass builds
// never depends on the number of threads, nor on what was in memory.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "walker/passes/stage_times.h"

// Batches are used again once accepted, so their buffers keep their room.
// hint(i): on a thread of its own, in order of i, a little ahead of the
// reads, and before batch i is tried or read (read-ahead hints go here, so
// that asking for them costs the reading thread nothing). It returns false
// when the batch was in memory before it was hinted: the hints after it are
// then passed over, each only a cost to the system looking through what it
// holds, until a batch is not found in memory. tryRead(i, batch): on a worker,
// fills batch i from what needs no disk read; false leaves it to read(i,
// batch), on the calling thread, in order of i; read's false stops the pass.
// parse(i, batch): on a worker. accept(i, batch): in order of i; false stops
// the pass. At most inFlight batches are offered and not yet parsed at once,
// and parsedAhead more may wait parsed for their turn to be accepted: a batch
// slow to parse then holds back its acceptance, not the other workers (parse
// can hand its input's buffer on, see SparePool, so that the batches waiting
// hold only what they made of it). What one of them throws stops the pass
// and is thrown again on the calling thread, once every worker has ended.
// pass(i): on the calling thread, in order of i, once batch i is tried and
// before it is read there, whether it was read from memory or not: for reads
// that must keep their place among the batches' (what the disk then sees is
// in volume order).
//
// A thread is woken only when there is work it alone can do: the calling
// thread when the first batch not yet tried or read was left to it, the
// hinter when a hint is due, a worker when it is idle and a batch waits.
// Whoever holds the lock when there is room offers the next batches, so a
// worker that accepts one goes on to the next without a handoff. With a
// pass, the calling thread is also woken for each batch read from memory;
// a pass that has Due(i) (called with the lock held, while the calling
// thread waits) wakes it only when the passes up to batch i have anything
// to do, the rest then called with the next that has, or at the end.
// With waits.stages, the workers' time waiting (idle, or for the lock) and the
// calling thread's at their join are added to waits.stage, for the bench's
// stage table (the hinter and the reader wait by design while the page cache
// serves the workers).
struct NoPass {
    void operator()(size_t) const {}
};

// Whether the passes up to batch i have anything to do: always, unless the
// pass says otherwise.
template <typename Pass>
bool PassDue(const Pass& pass, size_t i)
{
    if constexpr (requires { pass.Due(i); })
        return pass.Due(i);
    else
        return true;
}

// Buffers handed from the batches parsed to those still to read, on any
// thread: the batches waiting parsed for their turn keep none.
template <typename Buffer>
class SparePool {
public:
    // One handed back before, or a new one.
    Buffer Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        Buffer buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    void Give(Buffer& buffer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(buffer));
        buffer = Buffer{};
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Buffer> spare_;
};

template <typename Batch, typename Hint, typename TryRead, typename Read, typename Parse, typename Accept,
          typename Pass = NoPass>
void RunBatchPipeline(size_t count, unsigned threads, size_t inFlight, Hint hint, TryRead tryRead, Read read,
                      Parse parse, Accept accept, Pass pass = {}, StageWaits waits = {}, size_t parsedAhead = 0)
{
    auto waiting = [&] { return StageTimer(waits.stages, waits.stage); };
    constexpr bool kPasses = !std::is_same_v<Pass, NoPass>;
    if (inFlight == 0) inFlight = 1;
    // Hints reach the batches read at once and, where parsing goes ahead, the
    // one the first worker to finish takes next.
    const size_t hintAhead = parsedAhead > 0 ? inFlight + 1 : inFlight;
    if (threads <= 1) {
        // One thread gains nothing from reading what is cached apart.
        Batch batch;
        size_t hinted = 0;
        for (size_t i = 0; i < count; ++i) {
            for (; hinted < count && hinted < i + hintAhead; ++hinted) hint(hinted);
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
    std::condition_variable forHinter;
    std::vector<std::unique_ptr<Batch>> batches(count);
    std::vector<std::unique_ptr<Batch>> spare;
    std::vector<State> states(count, State::Empty);
    std::vector<size_t> toParse;  // read by the calling thread, in order
    size_t nextToParse = 0, offered = 0, nextToTry = 0, nextToAccept = 0, unaccepted = 0, unparsed = 0;
    // [0, resolved): tried from memory or read; [0, hinted): hinted or passed
    // over; the hinter is at hinted while hinting.
    size_t resolved = 0, hinted = 0;
    size_t passed = 0;  // [0, passed): pass called
    unsigned idleWorkers = 0;
    bool hinting = false, hinterWaiting = false, readerWaiting = false;
    // A hint found its batch in memory, and no batch tried since was missing.
    // Not a batch found in memory: that a hint brought there.
    bool passOverHints = false;
    bool readingDone = false, stopped = false, accepting = false;
    std::exception_ptr failure;
    // The lock taken again, the time it takes counted as waiting.
    auto relock = [&](std::unique_lock<std::mutex>& lock) {
        const StageTimer contended = waiting();
        lock.lock();
    };

    // The rest with the lock held.
    auto stop = [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = thrown;
        stopped = true;
        forWorkers.notify_all();
        forReader.notify_all();
        forHinter.notify_all();
    };
    auto hintDue = [&] { return !passOverHints && hinted < count && hinted < resolved + hintAhead; };
    auto wakeHinter = [&] {
        if (hinterWaiting && hintDue()) forHinter.notify_one();
    };
    auto readerHasWork = [&] {
        return resolved == count || (resolved < offered && states[resolved] == State::Returned) ||
               (kPasses && passed < resolved && PassDue(pass, resolved - 1));
    };
    // As many offered as there is room for, in order, once hinted.
    auto offerMore = [&] {
        while (!stopped && offered < count && unparsed < inFlight && unaccepted < inFlight + parsedAhead) {
            if (offered == hinted) {
                if (hinting || !passOverHints) break;  // the hinter's to do
                ++hinted;
            }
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
            ++unparsed;
            if (idleWorkers > 0) forWorkers.notify_one();
        }
    };
    // The batches tried or read before the first still to be: the hinter and
    // the calling thread woken if that gives them work.
    auto resolve = [&] {
        while (resolved < offered && (states[resolved] == State::Filled || states[resolved] == State::Parsed))
            ++resolved;
        if (readerWaiting && readerHasWork()) forReader.notify_one();
        wakeHinter();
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
        relock(lock);
        states[i] = State::Parsed;
        --unparsed;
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
            relock(lock);
            spare.push_back(std::move(batches[j]));
            accepting = false;
            ++nextToAccept;
            --unaccepted;
            if (!more) stop(thrown);
        }
        offerMore();
    };
    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        relock(lock);
        for (;;) {
            while (!(stopped || nextToParse < toParse.size() || nextToTry < offered || readingDone)) {
                ++idleWorkers;
                const StageTimer idle = waiting();
                forWorkers.wait(lock);
                --idleWorkers;
            }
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
            relock(lock);
            if (!read) passOverHints = false;
            states[i] = read ? State::Filled : State::Returned;
            resolve();
            if (read) parseAndAccept(lock, i);
        }
    };
    // Made here, on the calling thread, as many as may be in flight: a batch
    // made on a worker would lie in that thread's heap, and hold there the
    // room the workers' buffers freed beneath it.
    for (size_t k = 0; k < std::min(count, inFlight + parsedAhead); ++k) spare.push_back(std::make_unique<Batch>());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    std::thread hinter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (!stopped && !readingDone && !hintDue()) {
                hinterWaiting = true;
                forHinter.wait(lock);
                hinterWaiting = false;
            }
            if (stopped || readingDone) return;
            const size_t next = hinted;
            hinting = true;
            lock.unlock();
            std::exception_ptr thrown;
            bool needed = true;
            try {
                needed = hint(next);
            } catch (...) {
                thrown = std::current_exception();
            }
            relock(lock);
            hinting = false;
            if (thrown) {
                stop(thrown);
                return;
            }
            ++hinted;
            if (!needed) passOverHints = true;
            offerMore();
        }
    });

    {
        std::unique_lock<std::mutex> lock(mutex);
        offerMore();
        wakeHinter();
        for (;;) {
            while (!stopped && !readerHasWork()) {
                readerWaiting = true;
                forReader.wait(lock);
                readerWaiting = false;
            }
            if (stopped) break;
            // The passes of the batches before the first left to be read
            // here, and its own; none called for one that is not.
            const bool toRead = resolved < count && resolved < offered && states[resolved] == State::Returned;
            const size_t passTo = toRead ? resolved + 1 : resolved;
            if (resolved == count && (!kPasses || passed == count)) break;
            const size_t i = resolved;
            size_t next = passed;
            lock.unlock();
            bool more = true;
            std::exception_ptr thrown;
            try {
                for (; kPasses && next < passTo; ++next) pass(next);
                if (toRead) more = read(i, *batches[i]);
            } catch (...) {
                thrown = std::current_exception();
                more = false;
            }
            relock(lock);
            passed = next;
            if (!more) {
                stop(thrown);
                break;
            }
            if (!toRead) continue;
            states[i] = State::Filled;
            toParse.push_back(i);
            if (idleWorkers > 0) forWorkers.notify_one();
            resolve();
        }
        readingDone = true;
        if (hinted < count) stop(nullptr);  // stopped early: the hints ahead are not needed
        forWorkers.notify_all();
        forHinter.notify_all();
    }
    {
        const StageTimer joining = waiting();
        hinter.join();
        for (std::thread& worker : workers) worker.join();
    }
    if (failure) std::rethrow_exception(failure);
}
