#pragma once
// Checks that keep every coordinate and size of a sample finite and within
// ±kMaxSampleCoordinate, so that no later integer conversion meets NaN or overflows.
#include <cstdint>
#include <string>

#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace murn::vultex {

bool isBoundedCoordinate(double value);
// Fails with `code` and "<context>: coordinate out of range" unless `value` is bounded.
void requireBoundedCoordinate(double value, std::uint32_t code, const std::string& context);
// Centre and size bounded, angle finite.
void requireBoundedRectangle(const cv::RotatedRect& rrect, std::uint32_t code, const std::string& context);
// Every point's x and y bounded, z finite.
void requireBoundedPoints(const qel::fitter::QelKeyPoints& set, std::uint32_t code, const std::string& context);

}  // namespace murn::vultex
