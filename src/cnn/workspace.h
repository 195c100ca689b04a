#pragma once
// One caller's scratch state for network runs: a best-fit pool of aligned buffers reused
// from run to run, the TensorFlow Lite interpreters cache that adapters fill, and the threads
// the caller lets its runs use.
// A pooled buffer is free when the pool holds its only reference. Not thread-safe: a
// workspace and the tensors using it belong to one thread at a time.
#include "cnn/aligned_floats.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::cnn {

class ITFLiteInterpretersCache;

class Workspace {
public:
    // A free pooled buffer of at least `count` floats: the smallest that fits; otherwise the
    // largest free one too small is replaced by a new exact buffer; otherwise the pool grows.
    std::shared_ptr<AlignedFloats> acquire(std::uint64_t count);

    std::shared_ptr<ITFLiteInterpretersCache> interpreters_cache;
    // Above 0: runs through this workspace use at most this many threads (ONNX models),
    // fewer than their settings give when other work holds the other cores.
    int run_threads = 0;
    std::vector<std::shared_ptr<AlignedFloats>> buffers;
};

}  // namespace qel::cnn
