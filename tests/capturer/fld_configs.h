/*
 * Builds configuration texts as newline-terminated "key: value" lines, each longer body appending
 * its own keys to a shorter one, and formats the error text expected for a rejected value. The
 * bases must stay defined above the bodies that use them, since these strings are initialized in
 * order of definition.
 */
#pragma once
// Capturer configuration bodies shared by the FLD capturer tests, and the value-error text.
#include <string>

namespace capturer_test {

inline const std::string kFld = "capturer_impl_name: fld_capturer\n";
inline const std::string kFrontal = kFld + "capturer_type: frontal\n";
// The rectangle spans x 220 to 460 and y 80 to 330, so it lies inside the 681 x 445 image.
inline const std::string kStatic = kFrontal + "detector_type: static_face\nimage_width: 681\nimage_height: 445\n"
                                       "rect_x: 220\nrect_y: 80\nrect_width: 240\nrect_height: 250\n";
inline const std::string kStaticMesh = kStatic + "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";
// Only a fragment: it names neither a capturer nor a detector, so it is appended to a body that
// does.
inline const std::string kCascadeParams = "min_size: 40\nmax_size: 1000\nmin_neighbors: 3\n";
inline const std::string kProfile = kFld + "detector_type: profile\n" + kCascadeParams +
                             "cascade: share/vultex/cascades/haarcascade_profileface.xml\n";
inline const std::string kRefa = kFrontal + "detector_type: refa\nrefa_filepath: share/vultex/models/none.bin\n"
                                     "refa_id: refa\n";

inline const std::string kUld = kFrontal + "detector_type: uld\nnum_threads: 1\n";
inline const std::string kBlf = kFrontal + "detector_type: blf\nnum_threads: 1\nblf_front_config: conf/front.xml\n"
                                    "blf_back_config: conf/back.xml\n";
inline const std::string kCc4 = kFrontal + "detector_type: cc4\nlbf_detector_file: none.bin\n" + kCascadeParams;
// Starts from kFld because kFrontal would already set capturer_type, giving the key twice.
inline const std::string kCc4WithAngles = kFld + "capturer_type: left_profile\ndetector_type: cc4_with_angles\n"
                                          "lbf_detector_file: none.bin\n" + kCascadeParams;

// The requirement must bring its own leading space: " > 0" gives "It must be > 0 )".
inline std::string valueError(const std::string& expression, const std::string& key, const std::string& requirement,
                              const std::string& code) {
    return "Assertion '" + expression + "' failed (error creating Capturer: wrong value for `" + key + "`. It must be" +
           requirement + " ), error code: " + code + ".";
}

}  // namespace capturer_test
