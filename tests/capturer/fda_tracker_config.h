#pragma once
// The configuration keys of an FDA tracker with the mesh fitter and the ULD detector of the
// build tree's model set (networks on one thread), waiting for a detection at least every
// 5 frames.
#include <string>

namespace capturer_test {

inline const std::string kUldMeshTracker =
    "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n"
    "fda_max_weak_count_wait: 30\nfda_max_bad_count_wait: 6\nfda_good_threshold: 0.9\n"
    "fda_continue_tracking_threshold: 0.4\nfda_bad_visibility_threshold: 0.0\n"
    "detector_sub_type: uld\nuld_part1_filepath: share/vultex/models/uld_part1.bin\n"
    "uld_part2_filepath: share/vultex/models/uld_part2.bin\nuld_part3_filepath: share/vultex/models/uld_part3.bin\n"
    "uld1_id: uld-part1\nuld2_id: uld-part2\nuld3_id: uld-part3\nmin_size: 0.05\nscore_threshold: 0.7\n"
    "coarse_score_threshold: 0.7\nmask_score_threshold: 0.7\nnms_iou_threshold: 0.3\nnum_threads: 1\n"
    "move_detection_threshold: 8\nmax_detection_period: 5\n";

}  // namespace capturer_test
