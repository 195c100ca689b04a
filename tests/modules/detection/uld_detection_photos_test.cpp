// The "uld" face detector of the build tree's installation on the shared photos.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "modules/detection/detection_callers.h"
#include "processing_block/factory/block_factory.h"

namespace uld_photos_test {

using qel::data::context::v2::Context;

// The faces the block finds on `name`, in pixels.
std::vector<cv::Rect> facesOn(murn::vultex::zqu::ProcessingBlock& block, const std::string& name) {
    // The photo comes in OpenCV's BGR order, and the swap gives the block RGB; left out, red and
    // blue would trade places in what the network sees.
    const cv::Mat bgr = detector_test::photo(name);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context caller = detection_test::callerWith(rgb);
    block.process(caller);
    std::vector<cv::Rect> faces;
    for (const Context& face : caller.at("objects")) {
        const Context& b = face.at("bbox");
        // Box corners are fractions of the image, x of its width and y of its height, so 0.25 on
        // an image 800 wide is pixel 200.
        const double x1 = b[0].get<double>() * rgb.cols, y1 = b[1].get<double>() * rgb.rows;
        const double x2 = b[2].get<double>() * rgb.cols, y2 = b[3].get<double>() * rgb.rows;
        faces.emplace_back(cv::Point(cvRound(x1), cvRound(y1)), cv::Point(cvRound(x2), cvRound(y2)));
    }
    return faces;
}

// The key table is set up before the block is constructed. A none level leaves "precision_level"
// out of the configuration, so that the block has to fill in its own default.
murn::vultex::zqu::ProcessingBlock uldBlock(Context level) {
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = std::string("uld");
    if (!level.isNone()) config["precision_level"] = level;
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

TEST(UldDetectionPhotos, GroupPhotoAtLevelThree) {
    auto block = uldBlock(Context(3.0));
    // The level goes in as the double 3.0 and must read back from the completed configuration as
    // the integer 3.
    EXPECT_EQ(block.completedConfig().at("precision_level").get<long long>(), 3);
    const detector_test::PhotoFaces& group = detector_test::photoFaces()[0];
    const detector_test::Matches m = detector_test::matchFaces(group.faces, facesOn(block, group.name));
    EXPECT_EQ(m.found, 8);
    // All eight faces must be found, while one box that matches no marked face is tolerated.
    EXPECT_LE(m.false_boxes, 1);
}

TEST(UldDetectionPhotos, SingleFacesAtLevelOne) {
    auto block = uldBlock(Context());
    EXPECT_EQ(block.completedConfig().at("precision_level").get<long long>(), 1);
    // Entry 0 is the group photo used above; the entries after it hold one marked face each.
    for (std::size_t i = 1; i < detector_test::photoFaces().size(); ++i) {
        const detector_test::PhotoFaces& photo = detector_test::photoFaces()[i];
        const detector_test::Matches m = detector_test::matchFaces(photo.faces, facesOn(block, photo.name));
        EXPECT_EQ(m.found, 1) << photo.name;
        EXPECT_EQ(m.false_boxes, 0) << photo.name;
    }
}

}  // namespace uld_photos_test
