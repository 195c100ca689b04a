/*
 * Runs batches of work items on long-lived workers through a counted handshake. The caller stores
 * the items, raises every ready flag and resets the done count under one mutex, then sleeps until
 * the count reaches the number of workers. A worker counts itself in each time it comes back to
 * wait, so its first arrival tells the constructor that it is up and later arrivals tell run that
 * its item has ended. Item failures collect under a second mutex and are raised on the calling
 * thread once all workers have reported.
 */
#include "modules/recognition/thread_pool.h"

#include <cerrno>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>

namespace qel::modules {

namespace {

std::atomic<std::int32_t> gFirstFailingStart{-1};

}  // namespace

void ThreadPool::failThreadStartsFromForTesting(std::int32_t index) { gFirstFailingStart = index; }

// The first `extra` workers each shift later ranges by one job. For 10 jobs over 4 workers, worker
// 2 begins at 2 * 2 + 2 = 6 and ends at 8. With fewer jobs than workers the last ranges are empty.
// `workers` must not be zero.
JobRange jobRange(std::int64_t total, std::int32_t workers, std::int32_t worker) {
    const std::int64_t base = total / workers;
    const std::int64_t extra = total % workers;
    const std::int64_t begin = worker * base + (worker < extra ? worker : extra);
    return {begin, begin + base + (worker < extra ? 1 : 0)};
}

ThreadPool::ThreadPool(std::int32_t threads_count) : _threads_count(threads_count) {
    QEL_ASSERT(_threads_count > 0, 0x9127a5c4);
    if (_threads_count == 1) {
        _threads.resize(1);
        _ready.assign(1, false);
        return;
    }
    _stop = false;
    _done_count = 0;
    std::int32_t started = 0;
    try {
        // Threads are added as they start: a count the system cannot run costs no memory for
        // the ones that never start.
        _threads.reserve(static_cast<std::size_t>(_threads_count));
        // Sized before the first start, since a new worker writes its own flag as soon as it runs.
        _ready.assign(static_cast<std::size_t>(_threads_count), false);
        for (; started < _threads_count; ++started) startWorker(started);
    } catch (const std::exception& error) {
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread ends the process, so the started workers are joined here.
        stopWorkers();
        utils::rassert::failWithText("could not start the matcher's threads: " + std::to_string(started) + " of " +
                                         std::to_string(_threads_count) + " started (" + error.what() + ")",
                                     0x9127a5c5);
    }
    waitForWorkers();
}

ThreadPool::~ThreadPool() {
    if (_threads_count == 1) {
        return;
    }
    stopWorkers();
}

void ThreadPool::startWorker(std::int32_t index) {
    const std::int32_t failing = gFirstFailingStart.load();
    if (failing >= 0 && index >= failing) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread not started");
    }
    _threads.emplace_back(&ThreadPool::workerLoop, this, index);
}

// Wakes every started worker and joins it; workers not started have no thread to join.
void ThreadPool::stopWorkers() {
    _stop = true;
    for (std::thread& thread : _threads) {
        if (!thread.joinable()) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done_count = 0;
            _work_cv.notify_all();
        }
        thread.join();
    }
}

void ThreadPool::workerLoop(std::int32_t index) {
    while (!_stop) {
        try {
            std::unique_lock<std::mutex> lock(_mutex);
            // Reached after a failed item too, once the failure is stored, so the caller neither
            // waits forever nor misses the error.
            ++_done_count;
            _ready[index] = false;
            _done_cv.notify_all();
            // _stop is tested under the lock before every wait: the destructor notifies under
            // the same lock, so a worker that reaches this point late cannot miss its wake-up.
            while (!_ready[index]) {
                if (_stop) {
                    return;
                }
                _work_cv.wait(lock);
            }
            // Items run without the lock, so they can overlap. Reading _work is still sound
            // because it changes only while every worker has counted in.
            lock.unlock();
            QEL_ASSERT(_work.size() == (size_t) _threads_count, 0xa9e6eff8);
            _work[index]();
        } catch (const utils::rassert::Error& error) {
            std::lock_guard<std::mutex> lock(_exceptions_mutex);
            _exceptions.push_back(error);
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> lock(_exceptions_mutex);
            _exceptions.emplace_back(static_cast<std::int32_t>(0xd27a763e),
                                     std::string("std::exception: '") + error.what() + "'");
        } catch (...) {
            std::lock_guard<std::mutex> lock(_exceptions_mutex);
            _exceptions.emplace_back(static_cast<std::int32_t>(0x91f326ed), "exception ...");
        }
    }
}

void ThreadPool::run(const std::vector<std::function<void()>>& work) {
    if (work.size() != static_cast<std::size_t>(_threads_count)) {
        utils::rassert::failAssertion("work.size() == _threads_count", 0x999a41c8);
    }
    if (_threads_count == 1) {
        work.front()();
        return;
    }
    _process.requireHere("the matcher's thread pool");
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Reset under the same lock that raises the flags. The full count of the previous batch
        // would otherwise let waitForWorkers return at once.
        _done_count = 0;
        _ready.assign(_ready.size(), true);
        _work = work;
        _work_cv.notify_all();
    }
    waitForWorkers();
}

void ThreadPool::waitForWorkers() {
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _done_cv.wait(lock, [this] { return _done_count == _threads_count; });
        _work.clear();
    }
    std::lock_guard<std::mutex> lock(_exceptions_mutex);
    if (_exceptions.empty()) {
        return;
    }
    std::ostringstream text;
    text << "Exceptions (" << _exceptions.size() << ") in " << _threads_count << " threads: ";
    for (std::size_t i = 0; i < _exceptions.size(); ++i) {
        text << i << ": 0x" << std::hex << static_cast<std::uint32_t>(_exceptions[i].code) << std::dec << " '"
             << _exceptions[i].message << "' ";
    }
    // Emptied before the error is raised, so the next batch does not report these failures again.
    _exceptions.clear();
    QEL_ERROR(0x8c558697, text.str());
}

}  // namespace qel::modules
