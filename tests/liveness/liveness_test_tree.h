#pragma once
// An installation tree for liveness tests: the project's configuration files and the build
// tree's model set (capturer_tree.h), the liveness factories on its files, and the default
// capturer's one face of a shared photo.
#include <memory>
#include <string>
#include <vector>

#include "capturer/capturer_tree.h"
#include "liveness/liveness_factories.h"
#include "raw_sample/raw_sample.h"

namespace liveness_test {

const std::string kModels = VULTEX_BINARY_DIR "/share/vultex/models/";

class LivenessTree : public capturer_test::CapturerTree {
public:
    LivenessTree() { copyInstalledConf(); }

    // The 2D estimator of an installed file (or one written with write()) with overrides.
    std::unique_ptr<murn::vultex::Liveness2DEstimatorImpl> liveness2D(const std::string& name,
                                                                     std::vector<const char*> keys = {},
                                                                     std::vector<double> values = {}) const {
        return murn::vultex::createLiveness2DEstimator(confPath(name).c_str(), static_cast<std::int32_t>(keys.size()),
                                                       keys.data(), values.data());
    }

    // The default capturer's faces of the shared photo `name`.
    capturer_test::Samples photoFaces(const std::string& name) {
        if (!default_) default_ = open("common_capturer_uld_mesh.xml");
        return capturer_test::captureEncoded(*default_, capturer_test::photoFile(name));
    }

private:
    std::unique_ptr<murn::vultex::Capturer> default_;
};

}  // namespace liveness_test
