#pragma once
// The T1 photo's face as the installed mesh capturer finds it, and the installed 2D liveness
// estimator ("the_two", liveness_2d_estimator_v2.xml) over the build tree's models.
#include <memory>
#include <stdexcept>

#include "capturer/capturer_tree.h"
#include "liveness/liveness_factories.h"
#include "raw_sample/raw_sample.h"

namespace liveness_test {

struct Installed2DFace {
    capturer_test::CapturerTree tree;
    std::unique_ptr<murn::vultex::RawSample> face;
    std::unique_ptr<murn::vultex::Liveness2DEstimatorImpl> estimator;

    Installed2DFace() {
        tree.copyInstalledConf();
        const auto capturer = tree.open("common_capturer_uld_mesh.xml");
        capturer_test::Samples faces =
            capturer_test::captureEncoded(*capturer, capturer_test::photoFile("liveness_image_T1.jpg"));
        if (faces.size() != 1) throw std::runtime_error("the T1 photo should hold one face");
        face = std::move(faces.front());
        estimator = murn::vultex::createLiveness2DEstimator(tree.confPath("liveness_2d_estimator_v2.xml").c_str(), 0,
                                                            nullptr, nullptr);
    }
};

}  // namespace liveness_test
