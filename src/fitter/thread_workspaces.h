#pragma once
// One network workspace per calling thread, owned by a fitter and freed with it, so that
// repeated fits on a thread reuse their buffers and interpreters.
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cnn/workspace.h"

namespace qel::fitter {

class ThreadWorkspaces {
public:
    // The calling thread's workspace; only that thread uses it.
    cnn::Workspace& forThisThread() {
        std::lock_guard<std::mutex> guard(lock_);
        std::unique_ptr<cnn::Workspace>& workspace = workspaces_[std::this_thread::get_id()];
        if (!workspace) workspace = std::make_unique<cnn::Workspace>();
        return *workspace;
    }

private:
    std::mutex lock_;
    std::unordered_map<std::thread::id, std::unique_ptr<cnn::Workspace>> workspaces_;
};

}  // namespace qel::fitter
