#pragma once
// The six-crop ensemble: six eye-aligned crops of one face (the whole canvas, its centre, the
// two eye windows, the inner centre and the region below the eyes), their networks' outputs
// joined in that order for the head. The two eye windows share one network, the right one
// mirrored. Once loaded it is an eye-aligned main part of six entries.
#include "recognizer/extraction.h"
#include "recognizer/network_extraction.h"

namespace murn::vultex::cnnrimpl {
namespace crop_by_eyes {

// The six crops in run order: part files 0 to 4 (positions 2 and 3 both part file 2).
std::vector<CropSpec> sixCrops(bool enciphered);

}  // namespace crop_by_eyes

// The six crops, the head (part file 5) and, with `small_head`, the small head (part file 6).
EyeAlignedLayout sixCropLayout(bool small_head, bool enciphered);

// The loader of a six-crop method, or an empty function for any other method.
ExtractionLoader sixCropMethodLoader(const MethodParams& method);

}  // namespace murn::vultex::cnnrimpl
