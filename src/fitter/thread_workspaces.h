#pragma once
// One network workspace per calling thread, owned by a fitter, so that repeated fits on a thread
// reuse their buffers and interpreters. A thread's workspace is released when the thread ends
// (or with the fitter, whichever comes first), so fits from many short-lived threads do not
// accumulate workspaces.
#include <cstddef>
#include <memory>

#include "cnn/workspace.h"

namespace qel::fitter {

class ThreadWorkspaces {
public:
    ThreadWorkspaces();
    ~ThreadWorkspaces();
    ThreadWorkspaces(const ThreadWorkspaces&) = delete;
    ThreadWorkspaces& operator=(const ThreadWorkspaces&) = delete;

    // The calling thread's workspace; only that thread uses it, until it ends.
    cnn::Workspace& forThisThread();
    // How many threads hold a workspace now.
    std::size_t count() const;

    struct Table;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace qel::fitter
