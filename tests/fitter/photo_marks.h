#pragma once
// Hand marks on the shared photos: face boxes (on the group photo the green frames' middle
// lines), the pupils where both are visible and clear of the frames, the side that clearly
// turned faces look to, and a square of plain background per photo.
#include <opencv2/core/types.hpp>

namespace fitter_test {

enum class Turn { kNone, kImageLeft, kImageRight };

struct FaceMark {
    cv::Rect box;
    bool pupils_marked;
    cv::Point2f left_pupil;   // on the image's left
    cv::Point2f right_pupil;
    Turn turn;
};

inline const FaceMark kPortraitFace{{237, 95, 215, 235}, true, {289, 169}, {392, 169}, Turn::kNone};
inline const cv::Rect kPortraitBackground{20, 20, 120, 120};

inline const FaceMark kGroupFaces[] = {
    {{182, 114, 23, 22}, true, {188, 121.5f}, {199, 121.5f}, Turn::kNone},
    {{380, 111, 24, 23}, false, {}, {}, Turn::kNone},
    {{320, 154, 18, 18}, false, {}, {}, Turn::kNone},
    {{506, 138, 28, 26}, false, {}, {}, Turn::kNone},  // glasses frames hide the pupils
    {{126, 198, 22, 21}, false, {}, {}, Turn::kImageRight},
    {{178, 209, 20, 20}, false, {}, {}, Turn::kNone},
    {{258, 203, 20, 19}, false, {}, {}, Turn::kNone},
    {{332, 203, 27, 26}, false, {}, {}, Turn::kImageLeft},
};
inline const cv::Rect kGroupBackground{555, 15, 40, 40};

}  // namespace fitter_test
