/*
 * Runs one mesh fitter from four threads at once and checks that each thread's last fit equals,
 * point for point, a fit made beforehand on a single thread. The shifted fits before it give
 * working data shared between calls a chance to spoil the result.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fitter/cnn_fitter.h"
#include "fitter/fitter_models.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"

using namespace qel::fitter;

namespace {

TEST(CnnFitterThreaded, FourThreadsOnOneMeshFitterMatchOneThread) {
    fitter_test::ModelFolder folder;
    CNNFitter fitter(1, folder.install(1, fitter_test::meshNetwork(), "mesh.bin"), false, false);
    const ImagePtr image = imaget::fromMat(fitter_test::loadPhoto("portrait.jpg"), false, true);
    const cv::Rect& box = fitter_test::kPortraitFace.box;
    const std::vector<cv::Point3f> expected = fitter.fit(image, box, {}, 0.f)->getPoints3d();

    // Sized before the threads start, so each thread writes only its own element and the vector is
    // not reallocated under them.
    std::vector<std::vector<cv::Point3f>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread also shifts the box, so that the crops differ between threads.
            for (int round = 0; round < 3; ++round) fitter.fit(image, box + cv::Point(t + round, 0), {}, 0.f);
            results[t] = fitter.fit(image, box, {}, 0.f)->getPoints3d();
        });
    for (std::thread& thread : threads) thread.join();
    for (const auto& points : results) EXPECT_EQ(points, expected);
}

}  // namespace
