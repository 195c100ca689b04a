#pragma once
// The pipeline's blackboard: a property tree of boost::any values under top-level keys.
// put stores a copy (a cv::Mat copy shares its pixels: never write into a matrix read from
// here), get returns a copy. A missing key throws boost::property_tree::ptree_bad_path,
// a value of another type boost::bad_any_cast. Only the pipeline's sources include this.
//
// Keys: "image" (cv::Mat, gray 8-bit picture), "image@in" (cv::Mat, float network input),
// "window" (cv::Rect_<float>), "firstStageResults" (RegionProposals), "fpnTensors"
// (std::vector<FPNTensor>), "firstStageTensors" (std::shared_ptr<utils::TFLiteProxy>),
// "results" (std::vector<Detection>).
#include "detector/mask_rcnn/processing_block.h"

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace boost::property_tree {

// Stores values of one type in boost::any and reads them back by any_cast.
template <class T>
struct any_translator {
    using internal_type = boost::any;
    using external_type = T;

    boost::optional<T> get_value(const boost::any& value) const { return boost::any_cast<T>(value); }
    boost::optional<boost::any> put_value(const T& value) const { return boost::any(value); }
};

}  // namespace boost::property_tree

namespace qel::processing {

template <class T>
void put(Blackboard& blackboard, const std::string& key, const T& value) {
    blackboard.put(key, value, boost::property_tree::any_translator<T>());
}

template <class T>
T get(const Blackboard& blackboard, const std::string& key) {
    return blackboard.get<T>(key, boost::property_tree::any_translator<T>());
}

}  // namespace qel::processing
