#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "image_test_data.h"

using namespace imaget;

namespace {

constexpr int kThreads = 8;

// Runs `request` on kThreads threads released together; returns the data pointers they got.
template <class Request>
std::set<const void*> concurrently(Request request) {
    std::vector<const void*> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            got[i] = request();
        });
    for (auto& t : threads) t.join();
    return {got.begin(), got.end()};
}

}  // namespace

// Each lazily made form is built once: every thread receives the same pixels.
// OpenCV runs sequentially here, so that the thread checker sees only the threads of the test.
TEST(ImageTThreaded, FormsAreMadeOnceUnderConcurrentRequests) {
    const int opencv_threads = cv::getNumThreads();
    cv::setNumThreads(0);
    const cv::Size size(320, 240);
    std::vector<std::uint8_t> frame = image_test::randomFrame(size.height, size.width, 3);
    cv::Mat photo(size, CV_8UC3);
    cv::randu(photo, 0, 256);
    for (int round = 0; round < 10; ++round) {
        auto yuv = fromIRawImage(frame.data(), size.width, size.height, irawimage::FORMAT_YUV_NV21, false, "test");
        EXPECT_EQ(concurrently([&] { return static_cast<const void*>(yuv->getBGR().data); }).size(), 1u);
        EXPECT_EQ(concurrently([&] { return static_cast<const void*>(yuv->getGray().data); }).size(), 1u);
        EXPECT_EQ(concurrently([&] { return static_cast<const void*>(makeOwned(yuv).get()); }).size(), 1u);

        auto bgr = fromMat(photo, false, false);
        EXPECT_EQ(concurrently([&] { return static_cast<const void*>(bgr->getGray().data); }).size(), 1u);
        // Readers of one source at once: crops and warps only read it.
        concurrently([&] {
            return static_cast<const void*>(
                warpAffine(false, yuv, cv::Matx23f(0.5f, 0, 10, 0, 0.5f, 10), cv::Size(64, 64), true, 1,
                           cv::BORDER_CONSTANT, cv::Scalar())
                    .get());
        });
    }
    cv::setNumThreads(opencv_threads);
}
