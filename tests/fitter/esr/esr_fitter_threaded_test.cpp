/*
 * Lets four threads share one ESR fitter and checks that the last fit of each equals, point for
 * point, a fit made beforehand on a single thread. The nonzero focal length makes the pose
 * estimation run in the threads too, although only the points are compared.
 */
#include <gtest/gtest.h>
#include "support/temp_path.h"

#include <thread>
#include <vector>

#include "fitter/esr/esr_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/esr_database_writer.h"

namespace {

TEST(EsrFitterThreaded, FourThreadsOnOneFitterMatchOneThread) {
    const std::string path = test_support::uniqueTempPath("esr_threaded_database.bin");
    vultex_test::writeFile(path, vultex_test::esr::bytesOf(vultex_test::esr::esrDatabase({3, 4, 5, 4, 47, 5, 60, 90}, 12)));
    qel::fitter::EsrFitter fitter(path);
    const auto image = imaget::fromMat(image_test::loadPhoto("portrait.jpg"), false, true);
    const cv::Rect& box = fitter_test::kPortraitFace.box;
    const std::vector<cv::Point2f> expected = fitter.fit(image, box, {}, 700)->getPoints();

    std::vector<std::vector<cv::Point2f>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The shifts run from 0 to 5 pixels and differ between threads in the same round, so
            // mixed-up working data would not pass unnoticed for being equal.
            for (int round = 0; round < 3; ++round) fitter.fit(image, box + cv::Point(t + round, 0), {}, 700);
            results[t] = fitter.fit(image, box, {}, 700)->getPoints();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& points : results) EXPECT_EQ(points, expected);
}

}  // namespace
