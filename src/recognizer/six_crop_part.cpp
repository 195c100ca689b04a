/*
 * Describes the six-crop methods as data and wraps that description in a loader. sixCrops lists
 * the crops, sixCropLayout adds the heads, and sixCropMethodLoader picks the variant by method
 * name and returns a function that passes the layout to loadEyeAlignedExtraction.
 */
#include "recognizer/six_crop_part.h"

#include <cstring>

#include "recognizer/method_params.h"

namespace murn::vultex::cnnrimpl {
namespace crop_by_eyes {

std::vector<CropSpec> sixCrops(bool enciphered) {
    // (part file, crop size, shift x, shift y, mirrored) on the 200 x 200 canvas.
    const struct {
        int part, size, shift_x, shift_y;
        bool mirror;
    } crops[] = {{0, 100, 0, 0, false}, {1, 70, 0, 0, false}, {2, 60, 35, 35, false},
                 {2, 60, -35, 35, true}, {3, 42, 0, 0, false}, {4, 45, 0, -42, false}};
    std::vector<CropSpec> specs;
    // The order of this table is the run order and so the order in which outputs are joined;
    // moving a row would feed the head a different arrangement.
    for (const auto& c : crops) {
        CnnInputParams crop;
        crop.crop_size = c.size;
        crop.shift_x = c.shift_x;
        crop.shift_y = c.shift_y;
        crop.mirror = c.mirror;
        specs.push_back(CropSpec{PartFile{c.part, enciphered}, crop});
    }
    return specs;
}

}  // namespace crop_by_eyes

EyeAlignedLayout sixCropLayout(bool small_head, bool enciphered) {
    EyeAlignedLayout layout;
    layout.crops = crop_by_eyes::sixCrops(enciphered);
    layout.has_head = true;
    layout.head = PartFile{5, enciphered};
    layout.has_small_head = small_head;
    layout.small_head = PartFile{6, enciphered};
    return layout;
}

ExtractionLoader sixCropMethodLoader(const MethodParams& method) {
    // (method, small head, enciphered)
    static const struct {
        const char* impl;
        bool small_head, enciphered;
    } methods[] = {{"method7", false, false}, {"method7v2", false, false}, {"method7v3", true, false},
                   {"method7v6", true, true}};
    for (const auto& row : methods) {
        // The whole name must match, so method7 does not catch method7v2.
        if (std::strcmp(row.impl, method.impl_name) != 0) continue;
        const EyeAlignedLayout layout = sixCropLayout(row.small_head, row.enciphered);
        // The layout is captured by value, because the loader outlives this call.
        return [layout](const MethodParams& m, const std::vector<std::string>& parts,
                        const qel::cnn::RuntimeSettings& settings) {
            return loadEyeAlignedExtraction(m, layout, parts, settings);
        };
    }
    // Callers must test for this empty loader before calling it.
    return {};
}

}  // namespace murn::vultex::cnnrimpl
