/*
 * Runs one fitter from four threads at once on a shared image and demands exactly the points a
 * single-threaded fit gave beforehand. The randomised weights make the result depend on the
 * model's trees.
 */
#include <gtest/gtest.h>
#include "support/temp_path.h"

#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fitter/lbf/lbf_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/lbf_model_writer.h"

namespace {

namespace writer = vultex_test::lbf;

TEST(LbfFitterThreaded, FourThreadsOnOneFitterMatchOneThread) {
    writer::ModelSection model = writer::consistentModel(writer::paramsBlock(68, writer::face68(), 2, 4, 3),
                                                         writer::paramsBlock(29, writer::face68(), 1, 1, 1),
                                                         {{-30, 20, 0}, {-10, 20, 0}, {10, 20, 0}, {30, 20, 0},
                                                          {0, 15, 10}, {-10, -15, 8}, {10, -15, 8}, {0, -18, 14}});
    writer::randomise(model, 9);
    const std::string path = test_support::uniqueTempPath("lbf_threaded_model.bin");
    writer::writeFile(path, writer::bytesOf(writer::fitterFile(model, writer::face68())));
    qel::fitter::LbfFitter fitter(path);
    const auto image = imaget::fromMat(image_test::loadPhoto("portrait.jpg"), false, true);
    const cv::Rect& box = fitter_test::kPortraitFace.box;
    const std::vector<cv::Point2f> expected = fitter.fit(image, box, {}, 0)->getPoints();

    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::vector<cv::Point2f>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The warm-up fits use boxes shifted by 0 to 5 px, different between threads in the
            // same round. State leaking between calls could then disturb the final fit on the
            // original box.
            for (int round = 0; round < 3; ++round) fitter.fit(image, box + cv::Point(t + round, 0), {}, 0);
            results[t] = fitter.fit(image, box, {}, 0)->getPoints();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& points : results) EXPECT_EQ(points, expected);
}

}  // namespace
