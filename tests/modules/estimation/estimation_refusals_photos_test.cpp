// The installed estimation blocks on the group photo's faces ("uld" at precision level 3, fitted
// by "mesh"), given what no face has: boxes of corners that are not finite. Each block refuses,
// the caller's Context as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modules/estimation/installed_blocks.h"
#include "support/engine_error.h"
#include "support/same_tree.h"

namespace estimation_refusals_photos_test {

using qel::data::context::v2::Context;
using estimation_test::installedBlock;

Context groupFaces() {
    return estimation_test::fittedFaces(detector_test::photo("group_photo.jpg"));
}

// A first face whose box has a corner that is not finite: every block that cuts by the box
// refuses it instead of taking the image edge for the corner.
TEST(EstimationRefusalsPhotos, BoxesOfCornersThatAreNotFiniteAreRefused) {
    Context faces = groupFaces();
    ASSERT_GT(faces.at("objects").size(), 0u);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> boxes = {{-inf, -inf, inf, inf}, {0.1, 0.1, inf, 0.5}, {0.1, nan, 0.3, 0.5}};
    const struct {
        const char* unit;
        const char* modification;
    } blocks[] = {{"AGE_ESTIMATOR", "light"},  {"GENDER_ESTIMATOR", "light"},     {"EMOTION_ESTIMATOR", "light"},
                  {"MASK_ESTIMATOR", "light"}, {"GLASSES_ESTIMATOR", "anyglasses"}};
    for (const auto& b : blocks) {
        murn::vultex::zqu::ProcessingBlock block = installedBlock(b.unit, b.modification, 1);
        for (const std::vector<double>& box : boxes) {
            SCOPED_TRACE(std::string(b.unit) + ", box " + ::testing::PrintToString(box));
            Context ctx = faces;
            Context& bbox = ctx["objects"][0]["bbox"];
            for (std::size_t i = 0; i < 4; ++i) bbox[std::int64_t(i)] = box[i];
            const Context before = ctx;
            EXPECT_TRUE(vultex_test::errorOf([&] { block.process(ctx); }).raised);
            EXPECT_TRUE(vultex_test::sameTree(ctx, before));
        }
    }
}

}  // namespace estimation_refusals_photos_test
