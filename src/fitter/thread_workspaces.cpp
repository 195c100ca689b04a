/*
 * Keeps a mutex-guarded map from thread id to workspace for each ThreadWorkspaces object.
 * forThisThread creates the entry on a thread's first call and registers the table with the
 * thread-local ThreadEnd, whose destructor removes the entry when the thread ends.
 */
#include "fitter/thread_workspaces.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/thread_exit_destroyed.h"

namespace qel::fitter {

struct ThreadWorkspaces::Table {
    mutable std::mutex lock;
    std::unordered_map<std::thread::id, std::unique_ptr<cnn::Workspace>> workspaces;
};

namespace {

// The tables in which the current thread holds a workspace; when the thread ends, its entries
// are taken out of those that still exist.
struct ThreadEnd {
    // Weak, so a running thread does not keep the table of a destroyed owner alive.
    std::vector<std::weak_ptr<ThreadWorkspaces::Table>> tables;

    void add(const std::shared_ptr<ThreadWorkspaces::Table>& table) {
        // Dropping expired tables keeps the list from growing on a long-lived thread that outlasts
        // many owners.
        tables.erase(std::remove_if(tables.begin(), tables.end(), [](const auto& t) { return t.expired(); }),
                     tables.end());
        tables.push_back(table);
    }

    ~ThreadEnd() {
        const std::thread::id self = std::this_thread::get_id();
        for (const auto& weak : tables) {
            const std::shared_ptr<ThreadWorkspaces::Table> table = weak.lock();
            if (!table) continue;
            // Locals die in reverse order: the guard unlocks first, then the workspace is freed,
            // and last the table reference that keeps the mutex alive is dropped.
            std::unique_ptr<cnn::Workspace> released;  // freed outside the lock
            std::lock_guard<std::mutex> guard(table->lock);
            const auto entry = table->workspaces.find(self);
            if (entry == table->workspaces.end()) continue;
            released = std::move(entry->second);
            table->workspaces.erase(entry);
        }
    }
};

VULTEX_THREAD_EXIT_DESTROYED(thread_local ThreadEnd thread_end;)

}  // namespace

ThreadWorkspaces::ThreadWorkspaces() : table_(std::make_shared<Table>()) {}
ThreadWorkspaces::~ThreadWorkspaces() = default;

cnn::Workspace& ThreadWorkspaces::forThisThread() {
    std::lock_guard<std::mutex> guard(table_->lock);
    std::unique_ptr<cnn::Workspace>& workspace = table_->workspaces[std::this_thread::get_id()];
    if (!workspace) {
        workspace = std::make_unique<cnn::Workspace>();
        thread_end.add(table_);
    }
    // The reference outlives the lock because the map holds pointers: a rehash moves no workspace.
    return *workspace;
}

std::size_t ThreadWorkspaces::count() const {
    std::lock_guard<std::mutex> guard(table_->lock);
    return table_->workspaces.size();
}

}  // namespace qel::fitter
