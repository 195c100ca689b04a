// Capturer creation through the service's export: the configuration checks of the FLD and
// cascade capturers reach the caller with their own codes and texts and the export's wrap code.
#include <gtest/gtest.h>

#include "api_base/api_object.h"
#include "capturer/capturer_tree.h"
#include "capturer/fld_configs.h"
#include "support/engine_error.h"
#include "support/project_conf.h"
#include "vultex/vultex.h"

namespace {

using namespace capturer_test;
using vultex_test::EngineError;

// The error of one creation through the export, its wrap-code suffix checked and removed.
// The keys are overridden with `values`, or with 0 when none are given.
EngineError create(const char* path, const std::vector<const char*>& keys = {}, std::vector<double> values = {}) {
    // The export takes one count for both arrays, so `values` needs as many entries as `keys`.
    // With `{"num_threads"}` and no values this makes `{0}`. A caller that does pass values must
    // match the lengths itself.
    if (values.empty()) values.assign(keys.size(), 0);
    // Starts null and is handed to both calls below, so a non-null pointer afterwards means that
    // an error was reported.
    void* exception = nullptr;
    // Any configuration folder will do: nothing is read under the service's root here.
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    // The path goes through untouched, which lets a test send null. Both override arrays are
    // borrowed from the vectors of this function, which live until it returns.
    void* capturer = VULTEX_FN(VultexService_createCapturerE)(service, path, static_cast<std::int32_t>(keys.size()),
                                                             keys.data(), values.data(), &exception);
    // Both handles are released before the error is looked at, so the returns below have only the
    // exception left to care for. The capturer handle is passed on as the export returned it, also
    // after a refused creation.
    VULTEX_FN(apiObject_destructor)(capturer);
    VULTEX_FN(apiObject_destructor)(service);
    // No row of the table expects code 0, so a creation that unexpectedly succeeds shows up as a
    // failed comparison and not as a crash on a null exception.
    if (!exception) return {0, "no error", false};
    // Code and text are copied out here because the exception that holds them is destroyed next.
    // The cast to unsigned lets codes above 0x7fffffff, such as 0xdeeb387a, compare equal to the
    // literals of the table.
    EngineError error{static_cast<std::uint32_t>(VULTEX_FN(apiException_code)(exception)),
                      VULTEX_FN(apiException_what)(exception)};
    VULTEX_FN(apiObject_destructor)(exception);
    // Follows the engine's own text, which already ends with its error code and a dot, hence the
    // leading space. The SDK version is part of the string, so it has to change together with the
    // version the library reports.
    const std::string suffix = " wrap code: 0x7c7b4c95. sdk version: 3.25.0.";
    // The length is compared first because the sizes are unsigned: for a message shorter than the
    // suffix the subtraction would wrap to a huge position and `compare` would throw. The
    // comparison is anchored at the end, so a wrap code in the middle of a text does not count. On
    // a mismatch the whole message is returned behind a marker, which keeps it readable in the
    // test output.
    if (error.message.size() < suffix.size() || error.message.compare(error.message.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {error.code, "no wrap code: " + error.message};
    // Cuts from the end, so what remains finishes with the engine's part, for example `error code:
    // 0x8a47181d.`, and can be compared with the table as a whole.
    error.message.resize(error.message.size() - suffix.size());
    return error;
}

// Takes the paths that `tree.write` returns. The pointer overload stays separate because a
// `std::string` cannot be built from null; `create(nullptr)` and `create("fld.yml")` both resolve
// to that one.
EngineError create(const std::string& path, const std::vector<const char*>& keys = {},
                   const std::vector<double>& values = {}) {
    // `c_str()` gives a `const char*`, so this reaches the other overload and does not call
    // itself. That overload takes `values` by copy, which is why it can fill in zeros without
    // touching the caller's vector.
    return create(path.c_str(), keys, values);
}

// The rows pin down the order of the checks as well as their codes, since a configuration with
// several gaps reports the first one met. The `kCc4WithAngles` rows show it: without
// `scale_factor` the code is 0x5658e202, with 1.1 the missing `lbf_threshold` is reported as
// 0xad6fd58d, and with that set to 0.5 the next code is 0x813e31fb. Moving a check in the engine
// can therefore change the expected code of rows that seem unrelated.
TEST(CapturerCreation, EdgeCasesThroughTheExport) {
    // One tree serves the whole test: the rows share the name `fld.yml`, and the override cases
    // further down add `uld.yml` and `refa.yml`.
    CapturerTree tree;
    // Several rows sit right at a limit. With `scale_factor` 2e8 a 22-pixel window grows to 4.4e9,
    // above the int maximum of 2147483647, while a 10-pixel window grows to 2e9 and passes on to
    // the next error. A face at `rect_x` 640 with width 10 starts one column after the last
    // column, 639, of a 640-pixel image, so the overlap has no area. In the `blf_auto` rows 2 *
    // 320 equals the resolution of 640 and selects `back.xml`, while 2 * 321 = 642 exceeds it and
    // selects `front.xml`.
    const struct {
        // The complete content of the configuration file. The shared prefix supplies the keys that
        // earlier checks need, and the lines appended to it bring the case under test; each
        // appended line ends with a newline so that further keys can follow.
        std::string body;
        // What `create` returns after the wrap suffix is gone. Spelled-out texts are the exact
        // engine wording, including its odd spacing and joined words such as `begreater`, so they
        // must not be tidied here alone.
        EngineError error;
    } cases[] = {
        {"capturer_impl_name: fda_tracker_capturer\n",  // the FDA fitter by default, without its file
         {0xdeeb387a, "Assertion '!config.isEmpty(\"fda_file\")' failed (error creating FDATracker: fda_file not set. "
                      "Check config ), error code: 0xdeeb387a."}},
        {kRefa + "nms_iou_threshold: 0.3\ncoarse_score_threshold: 0.5\n", {0xf48969e0, ""}},  // no model file
        {"capturer_impl_name: cascade_capturer\ncascade: [fld.yml]\n", {0x3c1f7a52, ""}},
        {kFld + "detector_type: static_face\n",
         {0x29ca2af4, "Error 'error creating Capturer: wrong value for `capturer_type`. It must be`frontal`, "
                      "`left_profile` or `right_profile`', error code: 0x29ca2af4."}},
        {kFld + "capturer_type: Frontal\n", {0x29ca2af4, ""}},
        {kFrontal, {0x89dd94c8, "Error 'error creating Capturer: wrong detector_type \"\"', error code: 0x89dd94c8."}},
        {kFrontal + "detector_type: CC\n", {0x89dd94c8, ""}},
        {kFrontal + "detector_type: qel_tracker\n", {0x102c0055, ""}},
        // The detection block's factory refuses an unknown modification, an unknown version.
        {kFrontal + "detector_type: pb_fd\nmodification: none\n", {0x836504b2, ""}},
        {kFrontal + "detector_type: pb_fd\nmodification: uld\nversion: 7\n", {0x836504b3, ""}},
        {kFrontal + "detector_type: cvc\n" + kCascadeParams,
         {0xbaf1458a, "Error 'error creating Capturer: cvc_tracker available only on Linux', error code: 0xbaf1458a."}},
        {kFrontal + "detector_type: cvc_tracker\n", {0xbaf1458a, ""}},
        {kFrontal + "detector_type: blf\n", {0x6e1b3c86, valueError("num_threads > 0", "num_threads", "greater than 0",
                                                                    "0x6e1b3c86")}},
        {kFrontal + "detector_type: uld\nnum_threads: -2\n", {0x85dbe76e, ""}},
        // Cascade parameters, checked before any file is opened.
        {kFrontal + "detector_type: cc\nmin_size: 40\nmax_size: 100\n",
         {0x102c0055, valueError("min_neighbors > 0", "min_neighbors", "greater than 0", "0x102c0055")}},
        {kFrontal + "detector_type: profile\nmin_size: 0\nmax_size: 100\nmin_neighbors: 3\n", {0x602d46c1, ""}},
        {kFrontal + "detector_type: cc2\nmin_size: 40\nmax_size: 40\nmin_neighbors: 3\n",
         {0x86ad08c7, valueError("max_size > min_size", "max_size", "greater than `min_size`", "0x86ad08c7")}},
        {kFrontal + "detector_type: cc\n" + kCascadeParams,
         {0x1d22dfd6, "Assertion '!cascade.empty()' failed (error creating Capturer: cascade not specified ), error "
                      "code: 0x1d22dfd6."}},
        {kFrontal + "detector_type: cc2\n" + kCascadeParams + "cascade: share/vultex/cascades/x.xml\n",
         {0x1d22dfd6, ""}},
        // Static face.
        {kFrontal + "detector_type: static_face\nimage_height: 0\n",
         {0x672a4541, valueError("image_width > 0", "image_width", "greater than 0", "0x672a4541")}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\n", {0x8a6e4e65, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_height: 5\n",
         {0x22ed44c4, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_width: 5\n",
         {0x83f742df, ""}},
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_x: 640\nrect_width: 10\n"
                    "rect_height: 10\n",
         {0xa577d40a, "Assertion '(image_rect & face_rect).area() > 0' failed (error creating Capturer: face rect out "
                      "of image ), error code: 0xa577d40a."}},
        // x + width beyond 2^31: summed in 64 bits, no overlap.
        {kFrontal + "detector_type: static_face\nimage_width: 640\nimage_height: 480\nrect_x: 2147483600\n"
                    "rect_width: 2147483600\nrect_height: 10\n",
         {0xa577d40a, ""}},
        // Fitters and the processed size.
        {kStatic, {0x1d22dfd6, "Assertion '!fitter_type.empty()' failed (error creating Capturer: fitter_type not "
                               "specified ), error code: 0x1d22dfd6."}},
        {kStatic + "fitter_type: MESH\n", {0x1334456e, "Error 'error creating Capturer: wrong fitter_type \"MESH\"', "
                                                       "error code: 0x1334456e."}},
        {kStatic + "fitter_type: mesh\n", {0x1d22dfd6, ""}},
        {kStatic + "fitter_type: fda\n", {0x1d22dfd6, ""}},
        {kStatic + "fitter_type: singlelbf\n", {0x1d22dfd6, ""}},
        {kStaticMesh + "max_processed_width: -1\n",
         {0xaad95172, valueError("max_processed_size.width >= 0", "max_processed_width", "at least 0", "0xaad95172")}},
        {kStaticMesh + "max_processed_height: -1\n", {0x9173ed8b, ""}},
        {kStaticMesh + "iris_enabled: 1\niris_config_filepath: conf/vultex/none.yml\n",
         {0x8a47181d, "Assertion '!iris_file.empty()' failed, error code: 0x8a47181d."}},
        // A folder is no configuration file either.
        {kStaticMesh + "iris_enabled: 1\n", {0x8a47181d, ""}},
        {kFrontal + "detector_type: blf\nnum_threads: 1\nblf_auto: 1\n", {0x6f7885e2, ""}},
        // Network detector packs.
        {kRefa + "score_threshold: -0.5\n",
         {0x6af90580, valueError("score_threshold >= 0", "score_threshold", "at least 0", "0x6af90580")}},
        {kRefa + "min_size: 0\nmax_size: 100\n",
         {0x9bc911e8, valueError("min_size > 0", "min_size", "greater than 0", "0x9bc911e8")}},
        {kRefa + "min_size: 100\nmax_size: 100\n",
         {0x33e7d0f1, valueError("max_size > min_size", "max_size", "greater than min_size", "0x33e7d0f1")}},
        {kRefa + "min_size: 10\nmax_size: large\n", {0x33e7d0f1, ""}},
        {kRefa + "min_size: small\nmax_size: 100\n", {0x9bc911e8, ""}},
        {kRefa + "coarse_score_threshold: 0.5\n",
         {0x2becbc26, "Assertion 'nms_iou_threshold > 0' failed (error creating Capturer: wrong parameter in config -  "
                      "nms_iou_threshold ), error code: 0x2becbc26."}},
        {kRefa + "nms_iou_threshold: 0.4\n", {0x5861c757, ""}},
        {kUld + "coarse_score_threshold: 0.5\n",
         {0x6a5e143f, "Assertion 'nms_iou_threshold > 0' failed (error creating Capturer: wrong parameter in config -  "
                      "nms_iou_threshold ), error code: 0x6a5e143f."}},
        {kUld + "nms_iou_threshold: 0.3\n", {0x6eefba80, ""}},
        {kUld + "nms_iou_threshold: 0.3\ncoarse_score_threshold: 0.5\n", {0x96ef80ba, ""}},
        {kBlf + "score_threshold: 0.6\n",
         {0xcb6725d1, "Assertion 'results.get<double>(\"coarse_score_threshold\") > 0' failed (error creating Capturer: "
                      "wrong value for `coarse_score_threshold`. It must begreater than 0 ), error code: 0xcb6725d1."}},
        {kBlf + "coarse_score_threshold: 0.5\nscore_threshold: 0.5\n",
         {0xd04ba25f, "Assertion 'results.get<double>(\"score_threshold\") > results.get<double>(\"coarse_score_"
                      "threshold\")' failed (error creating Capturer: wrong value for `score_threshold`. It must "
                      "begreater than coarse_score_threshold ), error code: 0xd04ba25f."}},
        {kBlf + "coarse_score_threshold: 0.5\nscore_threshold: 0.6\n", {0x6bffe83d, ""}},
        // blf_auto: the short-range file only when faces are wider than half the resolution.
        {kBlf + "blf_auto: 1\nresolution_width: 640\nmin_face_size: 320\n",
         {0x6f7885e2, "Assertion 'file_storage.isOpened()' failed (Cannot open blf config 'conf/back.xml'. System error "
                      "description: No such file or directory ), error code: 0x6f7885e2."}},
        {kBlf + "blf_auto: 1\nresolution_width: 640\nmin_face_size: 321\n",
         {0x6f7885e2, "Assertion 'file_storage.isOpened()' failed (Cannot open blf config 'conf/front.xml'. System error "
                      "description: No such file or directory ), error code: 0x6f7885e2."}},
        // LBF detector options.
        {kCc4 + "scale_factor: 1\n",
         {0x7692885e, valueError("scale_factor > 1", "scale_factor", "greater than 1", "0x7692885e")}},
        {kCc4 + "scale_factor: 1e300\n",
         {0x4a965392,
          valueError("qel::detector::cascade::isUsableScaleFactor(scale_factor, lbf_original_size, max_size)",
                     "scale_factor", "finite, with at most 1000 scan levels and the second window within the int range",
                     "0x4a965392")}},
        {kCc4 + "scale_factor: 2e8\n", {0x4a965392, ""}},  // 22-pixel windows
        {kCc4 + "scale_factor: 1.0000001\n", {0x4a965392, ""}},  // 32 million levels from 22 to 1000 pixels
        {kCc4 + "scale_factor: 2e8\nlbf_original_size: 10\n", {0x8a5a6372, ""}},  // passes: no engine file
        {kCc4WithAngles + "scale_factor: 2e8\nlbf_threshold: 0.5\nlbf_original_size: 22\n", {0xb5569586, ""}},
        {kCc4 + "one_face: True\n",
         {0x85c1450a, valueError("one_face == \"true\" || one_face == \"false\"", "one_face", "`true` or `false",
                                 "0x85c1450a")}},
        {kCc4 + "lbf_original_size: 0\n", {0xe300d5cf, ""}},
        {kCc4WithAngles, {0x5658e202, "Assertion '!config.isEmpty(\"scale_factor\")' failed (error creating Capturer: "
                                      "scale_factor not set ), error code: 0x5658e202."}},
        {kCc4WithAngles + "scale_factor: 0.9\n", {0x9927459d, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\none_face: yes\n", {0x3e13defd, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\n",
         {0xad6fd58d, "Assertion '!config.isEmpty(\"lbf_threshold\")' failed, error code: 0xad6fd58d."}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\n", {0x813e31fb, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: -3\n", {0x32944535, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\n",
         {0xb1c4e109, valueError("max_processed_width > 0", "max_processed_width", "greater than 0", "0xb1c4e109")}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\nmax_processed_width: 9\n",
         {0xc7321a76, ""}},
        {kCc4WithAngles + "scale_factor: 1.1\nlbf_threshold: 0.5\nlbf_original_size: 22\nmax_processed_width: 9\n"
                          "max_processed_height: 9\nfitter_type: esr\n",
         {0x5073501a, "Error 'error creating Capturer: wrong fitter_type \"esr\"', error code: 0x5073501a."}},
    };
    for (const auto& c : cases) {
        // Every row uses the same file name, so a body cannot rely on keys from the row before it.
        const std::string path = tree.write("fld.yml", c.body);
        // The body is printed on failure because the path is the same for all rows. A failed row
        // does not stop the ones after it.
        EXPECT_EQ(create(path), c.error) << c.body;
    }
    // An override reaches the ULD thread check.
    const std::string uld = tree.write("uld.yml", kUld);
    // No value is given, so `create` sends 0. The code is the one that the table expects for
    // `num_threads: -2` with the `uld` detector. The file alone would get as far as the
    // `nms_iou_threshold` check, so the refusal comes from the override.
    EXPECT_EQ(create(uld, {"num_threads"}).code, 0x85dbe76eu);
    // A minimum size that is not a number is refused even without a maximum size.
    const std::string refa = tree.write("refa.yml", kRefa + "min_size: 40\n");
    // The file itself holds a usable 40, so the refusal is caused by the override. A comparison
    // with NaN is false, which makes `min_size > 0` fail.
    EXPECT_EQ(create(refa, {"min_size"}, {NAN}),
              (EngineError{0x9bc911e8, valueError("min_size > 0", "min_size", "greater than 0", "0x9bc911e8")}));
    // Infinity would satisfy a plain `> 0` on a double, yet it has to be refused with the same
    // code as NaN.
    EXPECT_EQ(create(refa, {"min_size"}, {INFINITY}).code, 0x9bc911e8u);
    // -5 gets past the size check, and creation stops at the next gap of `refa.yml`, the unset
    // `nms_iou_threshold`. The code is the same as in the table row that lacks this key.
    EXPECT_EQ(create(refa, {"min_size"}, {-5}).code, 0x2becbc26u);  // unchecked without a maximum size
    // A null path, then the file errors of the factory.
    EXPECT_EQ(create(nullptr),
              (EngineError{0x9281c888, "Assertion 'ini_file != __null' failed (error creating Capturer: got NULL instead "
                                       "of the path to the configuration file ), error code: 0x9281c888."}));
    // A bare name and not the path returned by `tree.write`, so the `fld.yml` left in the tree by
    // the table does not satisfy it.
    EXPECT_EQ(create("fld.yml").code, 0x9a9b427fu);
}

}  // namespace
