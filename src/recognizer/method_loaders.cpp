/*
 * Chooses the function that will load a method's networks. The table of eye-aligned methods is
 * searched by implementation name first, then the six-crop loader is asked, and the key-point
 * loader gives the final answer, which may be an empty function. For a method in the table,
 * choosing reads no part file: loading happens when the returned function is called with the parts
 * and settings.
 */
#include "recognizer/method_loaders.h"

#include "recognizer/keypoint_crop_part.h"
#include "recognizer/network_extraction.h"
#include "recognizer/six_crop_part.h"
#include "utils/never_destroyed.h"

namespace murn::vultex {
namespace {

using cnnrimpl::EyeAlignedLayout;
using cnnrimpl::PartFile;
using cnnrimpl::crop_by_eyes::CnnInputParams;
using cnnrimpl::crop_by_eyes::CropSpec;

// One eye-aligned crop of `part0` at crop size `s`, then the heads of `part1` and `part2`
// when the method has them.
EyeAlignedLayout singleCrop(int s, bool heads, bool enciphered) {
    CnnInputParams crop;
    crop.crop_size = s;
    EyeAlignedLayout layout;
    layout.crops = {CropSpec{PartFile{0, enciphered}, crop}};
    // One switch sets both heads, so a row with heads must belong to a method whose small feature
    // size is above zero, or the extraction's constructor refuses it. The two part files below are
    // filled in either way and are read only when these flags are set.
    layout.has_head = layout.has_small_head = heads;
    layout.head = PartFile{1, enciphered};
    layout.small_head = PartFile{2, enciphered};
    return layout;
}

const std::vector<cnnrimpl::MethodLayout<EyeAlignedLayout>>& eyeAlignedMethods() {
    static const qel::utils::NeverDestroyed<const std::vector<cnnrimpl::MethodLayout<EyeAlignedLayout>>> methods({
        {"method6", singleCrop(100, false, false)},   {"method6.2", singleCrop(100, false, false)},
        {"method6.3", singleCrop(70, false, false)},  {"method6.4", singleCrop(100, false, false)},
        {"method6v5", singleCrop(100, true, false)},  {"method6v6", singleCrop(100, true, true)},
        {"method8v6", singleCrop(100, true, true)},
    });
    return *methods;
}

}  // namespace

ExtractionLoader builtInExtractionLoader(const MethodParams& method) {
    if (const EyeAlignedLayout* layout = cnnrimpl::findLayout(eyeAlignedMethods(), method.impl_name)) {
        // The lambda keeps a pointer into the table, which stays valid because the table is
        // constant and never destroyed.
        return [layout](const MethodParams& m, const std::vector<std::string>& parts,
                        const qel::cnn::RuntimeSettings& settings) {
            return cnnrimpl::loadEyeAlignedExtraction(m, *layout, parts, settings);
        };
    }
    if (ExtractionLoader loader = cnnrimpl::sixCropMethodLoader(method)) return loader;
    return cnnrimpl::keyPointMethodLoader(method);
}

}  // namespace murn::vultex
