/*
 * Hands each thread one item per run through two condition variables that share one mutex.
 * runItems copies the items, resets the count of ready threads and wakes them; each thread runs
 * its own item unlocked, then counts itself ready again, while waitForCompletion sleeps until the
 * count is full. Exceptions are stored on the way as engine errors and thrown together to the
 * caller. The constructor uses the same wait to know that its threads have started.
 */
#include "utils/parallel_worker.h"

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "utils/rassert/error.h"
#include "utils/threads_process.h"

namespace murn::vultex::util {
namespace {

using qel::utils::rassert::Error;

constexpr std::uint32_t kItemFailuresCode = 0x8c558697;

// Index-checked access to the per-thread arrays.
template <class T>
T& entry(std::vector<T>& array, std::int32_t i) {
    const auto n = static_cast<std::int32_t>(array.size());
    QEL_ASSERT(i >= 0 && i < n, 0x9b61637f);
    return array[static_cast<std::size_t>(i)];
}

// "0x" and the code in lower-case hexadecimal without leading zeros.
std::string shortCode(std::int32_t code) {
    // Two characters for 0x, up to eight digits and the terminator make 11; code 31 prints as
    // 0x1f.
    char text[11];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
    return text;
}

Error asEngineError(const std::exception_ptr& failure) {
    // Error derives from std::exception, so its handler must come first, or its own code would be
    // replaced by the general one.
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(static_cast<std::int32_t>(0xd27a763eu), std::string("std::exception: '") + e.what() + "'");
    } catch (...) {
        return Error(static_cast<std::int32_t>(0x91f326edu), "exception ...");
    }
}

}  // namespace

// The threads of a worker of two or more threads and the state they share.
struct ParallelWorker::Threads {
    explicit Threads(std::int32_t threads_count);
    ~Threads() { stopAndJoin(); }

    void threadFunc(std::int32_t i);
    void runItems(const std::vector<boost::function<void()>>& work);
    void waitForCompletion();
    void stopAndJoin();

    const std::int32_t _threads_count;
    const ThreadsProcess _process;
    std::atomic<bool> _stop{false};
    std::vector<boost::thread> _threads;  // touched by the owner's thread only
    std::vector<char> _has_work;          // the rest is guarded by _mutex
    std::vector<boost::function<void()>> _work;
    boost::mutex _mutex;
    // Threads that have arrived at the wait since the last reset; a run is over when this equals
    // _threads_count.
    std::int32_t _ready_count = 0;
    boost::condition_variable _work_cond;
    boost::condition_variable _done_cond;
    boost::mutex _errors_mutex;  // never held together with _mutex
    std::vector<Error> _errors;
};

ParallelWorker::Threads::Threads(std::int32_t threads_count) : _threads_count(threads_count) {
    // The arrays grow as threads start, so a count beyond what the system can run fails at the
    // first thread it cannot start rather than in one huge allocation.
    try {
        for (std::int32_t i = 0; i < _threads_count; ++i) {
            {
                // Pushed before thread i starts, so that it finds its entry, and under the lock,
                // because growing the vector may move entries that earlier threads are reading.
                boost::lock_guard<boost::mutex> lock(_mutex);
                _has_work.push_back(false);
            }
            _threads.emplace_back(&Threads::threadFunc, this, i);
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the threads already started
        // are joined here.
        stopAndJoin();
        throw;
    }
    waitForCompletion();
}

void ParallelWorker::Threads::threadFunc(std::int32_t i) {
    while (!_stop) {
        {
            boost::unique_lock<boost::mutex> lock(_mutex);
            // Arrival reports a finished start or a finished item; an error of that item is
            // already stored by then.
            ++_ready_count;
            entry(_has_work, i) = false;
            _done_cond.notify_all();
            while (!entry(_has_work, i)) {
                _work_cond.wait(lock);
                if (_stop) break;
            }
            if (!entry(_has_work, i)) return;
        }
        try {
            // Read without _mutex: _work is replaced or cleared only once all threads are counted
            // ready, and this one is not until its item ends.
            QEL_ASSERT(_work.size() == (size_t) _threads_count, 0xa9e6eff8);
            entry(_work, i)();
        } catch (...) {
            Error error = asEngineError(std::current_exception());
            boost::lock_guard<boost::mutex> lock(_errors_mutex);
            _errors.push_back(std::move(error));
        }
    }
}

void ParallelWorker::Threads::runItems(const std::vector<boost::function<void()>>& work) {
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        // Reset under the same lock that hands out the work; otherwise the full count of the last
        // run would end the wait below at once.
        _ready_count = 0;
        for (auto& has_work : _has_work) has_work = true;
        _work = work;
        _work_cond.notify_all();
    }
    waitForCompletion();
}

void ParallelWorker::Threads::waitForCompletion() {
    QEL_ASSERT(_threads_count > 1, 0x9b8f4e28);
    {
        boost::unique_lock<boost::mutex> lock(_mutex);
        while (_ready_count != _threads_count) _done_cond.wait(lock);
        _work.clear();
    }
    std::string text;
    {
        boost::lock_guard<boost::mutex> lock(_errors_mutex);
        if (_errors.empty()) return;
        text = "Exceptions (" + std::to_string(_errors.size()) + ") in " + std::to_string(_threads_count) +
               " threads: ";
        // The number k is the order in which failures were stored, not the index of the thread.
        for (std::size_t k = 0; k < _errors.size(); ++k)
            text += std::to_string(k) + ": " + shortCode(_errors[k].code) + " '" + _errors[k].message + "' ";
        _errors.clear();
    }
    QEL_ERROR(kItemFailuresCode, text);
}

void ParallelWorker::Threads::stopAndJoin() {
    _stop = true;
    for (auto& thread : _threads) {
        // _stop is set without _mutex, so a thread can test it just before it sleeps and miss a
        // notification; the wake-up is therefore repeated after each join attempt that times out,
        // every 10 ms (10000000 ns).
        while (thread.joinable()) {
            if (thread.try_join_until(boost::chrono::steady_clock::now() + boost::chrono::nanoseconds(10000000)))
                break;
            boost::lock_guard<boost::mutex> lock(_mutex);
            _work_cond.notify_all();
        }
    }
}

ParallelWorker::ParallelWorker(std::int32_t threads_count) : _threads_count(threads_count) {
    QEL_ASSERT(_threads_count > 0, 0x9127a5c4);
    QEL_ASSERT(_threads_count <= 1024, 0x6b2e91d4);
    if (_threads_count > 1) _threads = std::make_unique<Threads>(_threads_count);
}

ParallelWorker::~ParallelWorker() = default;

void ParallelWorker::run(const std::vector<boost::function<void()>>& work) {
    if (work.size() != static_cast<std::size_t>(_threads_count))
        qel::utils::rassert::failAssertion("work.size() == _threads_count", 0x999a41c8);
    if (!_threads) {
        work[0]();
        return;
    }
    _threads->_process.requireHere("the parallel worker");
    _threads->runItems(work);
}

}  // namespace murn::vultex::util
