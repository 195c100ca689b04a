#pragma once
// ULD model files for the tests: two .tflite networks whose [1, priors, 6] rows are fixed
// (every row zero except those given), whatever the image.
#include <string>
#include <vector>

namespace detector_test {

struct UldRow {
    int prior;
    float score, dx, dy, dw, dh;  // the background value is 1 - score
};

struct UldFile {
    int width = 320, height = 240;
    int priors = 4420;  // rows each network gives
    std::vector<UldRow> first, second;
};

std::string uldFileBytes(const UldFile& file, const std::string& key_name);

}  // namespace detector_test
