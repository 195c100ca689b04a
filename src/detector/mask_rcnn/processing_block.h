#pragma once
// The stage interface of the Mask R-CNN pipeline: each stage reads named values from the
// run's blackboard and writes its own back (keys and types in blackboard.h).
#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace boost {
class any;
}

namespace qel::processing {

using Blackboard = boost::property_tree::basic_ptree<std::string, boost::any>;

class ProcessingBlock {
public:
    virtual ~ProcessingBlock() = default;
    // Failures are exceptions; the blackboard is then discarded by the caller.
    virtual void process(Blackboard& blackboard) = 0;
};

}  // namespace qel::processing
