#pragma once
// A processing block whose run is the caller's function, for tests of code that owns a block.
#include <functional>
#include <utility>

#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace vultex_test {

class FunctionBlock : public qel::modules::ProcessingBlock {
public:
    explicit FunctionBlock(std::function<void(qel::data::context::v2::Context&)> run) : run_(std::move(run)) {}
    void process(qel::data::context::v2::Context& context) override { run_(context); }

private:
    std::function<void(qel::data::context::v2::Context&)> run_;
};

}  // namespace vultex_test
